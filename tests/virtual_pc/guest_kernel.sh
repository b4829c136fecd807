#!/usr/bin/env bash
# guest_kernel.sh [amd64|arm64|armhf]
# Prints the path of a guest's kernel: the image of Debian's current kernel
# for the architecture (amd64, the virtual PC's, when none is named:
# linux-image-amd64; arm64: linux-image-arm64; armhf: linux-image-armmp-lpae,
# whose LPAE lets QEMU's virt board give it memory above 4 GiB), downloaded
# with apt-get into a cache folder and unpacked there, so the host's own
# kernel and packages stay as they are. Beside the virtual PC's, modules/
# keeps the package's USB modules (the host controllers, usbcore and the USB
# serial drivers) and its list of built-in modules; the rest of a package is
# not kept (the ARM boards need no modules: their UART drivers are built in).
# Cache: $KARVEN_VPC_CACHE, else ~/.cache/karven-vpc.
set -euo pipefail
shopt -s nullglob
cache=${KARVEN_VPC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/karven-vpc}
mkdir -p "$cache"
arch=${1:-amd64}
case $arch in
  amd64) meta=linux-image-amd64 ;;
  arm64) meta=linux-image-arm64:arm64 ;;
  armhf) meta=linux-image-armmp-lpae:armhf ;;
  *)
    echo "guest_kernel: no kernel for $arch (amd64, arm64 or armhf)" >&2
    exit 2
    ;;
esac

# The meta package only depends on the versioned package that holds the image.
image_package() {
  apt-cache depends "$meta" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1
}

package=$(image_package)
if [ -z "$package" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq >&2
  package=$(image_package)
fi
if [ -z "$package" ]; then
  echo "guest_kernel: apt knows no $meta package (for a foreign architecture: dpkg --add-architecture ${arch})" >&2
  exit 1
fi

folder=$cache/${package%%:*}
kernel=$folder/vmlinuz
modules=$folder/modules
if [ "$arch" != amd64 ]; then
  if [ ! -s "$kernel" ]; then
    work=$(mktemp -d "$cache/fetch.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    (cd "$work" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "$package") >&2
    dpkg-deb --fsys-tarfile "$work"/*.deb | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
    images=("$work"/boot/vmlinuz-*)
    if [ ! -f "${images[0]:-}" ]; then
      echo "guest_kernel: $package holds no /boot/vmlinuz-*" >&2
      exit 1
    fi
    mkdir -p "$folder"
    mv "${images[0]}" "$kernel.new"
    mv "$kernel.new" "$kernel"
  fi
  echo "$kernel"
  exit 0
fi
if [ ! -s "$kernel" ] || [ ! -s "$modules/modules.builtin" ]; then
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "$package") >&2
  dpkg-deb -x "$work"/*.deb "$work/unpacked"
  images=("$work"/unpacked/boot/vmlinuz-*)
  image=${images[0]:-}
  if [ ! -f "$image" ]; then
    echo "guest_kernel: $package holds no /boot/vmlinuz-*" >&2
    exit 1
  fi
  # /lib/modules, or /usr/lib/modules in a merged-/usr package.
  trees=("$work"/unpacked/lib/modules/*/ "$work"/unpacked/usr/lib/modules/*/)
  tree=""
  for t in "${trees[@]}"; do
    if [ -s "$t/modules.builtin" ] && [ -d "$t/kernel/drivers/usb" ]; then tree=$t; fi
  done
  if [ -z "$tree" ]; then
    echo "guest_kernel: $package holds no USB modules under /lib/modules" >&2
    exit 1
  fi
  mkdir -p "$folder"
  rm -rf "$modules" "$modules.new"
  mkdir -p "$modules.new/kernel/drivers"
  mv "$tree/kernel/drivers/usb" "$modules.new/kernel/drivers/usb"
  mv "$tree/modules.builtin" "$modules.new/modules.builtin"
  # Moved into place whole: a modules/ folder is always complete.
  mv "$modules.new" "$modules"
  mv "$image" "$kernel.new"
  mv "$kernel.new" "$kernel"
fi
echo "$kernel"
