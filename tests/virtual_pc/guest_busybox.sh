#!/usr/bin/env bash
# guest_busybox.sh ARCH
# Prints the path of a static busybox for a guest of a foreign architecture
# (arm64, armhf): Debian's busybox-static for it, downloaded with apt-get into
# the cache of guest_kernel.sh and unpacked there (the host's own busybox is
# for the host). Cache: $KARVEN_VPC_CACHE, else ~/.cache/karven-vpc.
set -euo pipefail
shopt -s nullglob
cache=${KARVEN_VPC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/karven-vpc}
arch=${1:?usage: guest_busybox.sh ARCH}
mkdir -p "$cache"

version() { apt-cache policy "busybox-static:$arch" 2>/dev/null | sed -n 's/^ *Candidate: \(.*\)$/\1/p'; }
candidate=$(version)
if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq >&2
  candidate=$(version)
fi
if [ -z "$candidate" ] || [ "$candidate" = "(none)" ]; then
  echo "guest_busybox: apt knows no busybox-static:$arch (dpkg --add-architecture $arch)" >&2
  exit 1
fi

busybox=$cache/busybox-static-${candidate//[:+~]/_}-$arch/busybox
if [ ! -s "$busybox" ]; then
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "busybox-static:$arch=$candidate") >&2
  dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" ./bin/busybox
  mkdir -p "${busybox%/*}"
  mv "$work/bin/busybox" "$busybox.new"
  mv "$busybox.new" "$busybox"
fi
echo "$busybox"
