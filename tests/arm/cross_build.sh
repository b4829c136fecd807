#!/usr/bin/env bash
# cross_build.sh ARCH SOURCE BUILD
# The static Release build of karven and karvtest for a board (ARCH arm64 or
# armhf, cmake/toolchain-ARCH.cmake), warnings as errors, in BUILD; packs
# it with cpack and checks the tarball: the two programs, static, for ARCH,
# their manual pages and README. The ARM tests run what this leaves in
# BUILD/transfer and BUILD/selftest.
set -euo pipefail
arch=$1 source=$2 build=$3
case $arch in
  arm64) machine="ARM aarch64" ;;
  armhf) machine="ARM, EABI5" ;;
  *) echo "cross_build: no toolchain for $arch" >&2; exit 2 ;;
esac
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
mkdir -p "$build"
cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchain-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKARVEN_STATIC=ON -DKARVEN_WERROR=ON -DKARVEN_TESTS=OFF \
  "${launcher[@]}" >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j2 --target karven karvtest karven_gzipped
version=$(sed -n 's/^#define KARVEN_VERSION "\(.*\)"$/\1/p' "$source/common/version.h")
name=karven-$version-linux-$arch
rm -f "$build/$name.tar.gz"
(cd "$build" && cpack >/dev/null)  # as README has it: a cross build packs a tarball

fail() { echo "cross_build: $*" >&2; exit 1; }
[ -s "$build/$name.tar.gz" ] || fail "cpack made no $name.tar.gz"
listing=$(tar -tzf "$build/$name.tar.gz" | grep -v '/$' | sort)
expected=$(printf '%s\n' bin/karven bin/karvtest share/doc/karven/README.md \
  share/doc/karven/changelog.gz share/doc/karven/copyright share/man/man1/karven.1.gz \
  share/man/man1/karvtest.1.gz | sed "s|^|$name/|" | sort)
[ "$listing" = "$expected" ] || fail "$name.tar.gz holds:"$'\n'"$listing"$'\n'"not:"$'\n'"$expected"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$build/$name.tar.gz" -C "$unpacked"
for program in karven karvtest; do
  description=$(file -b "$unpacked/$name/bin/$program")
  case $description in
    *"$machine"*) ;;
    *) fail "bin/$program in the tarball is not for $arch: $description" ;;
  esac
  case $description in
    *"statically linked"* | *"static-pie linked"*) ;;
    *) fail "bin/$program in the tarball is not static: $description" ;;
  esac
  case $description in
    *", stripped"*) ;;
    *) fail "bin/$program in the tarball is not stripped: $description" ;;
  esac
done
echo "$name.tar.gz: $(stat -c %s "$build/$name.tar.gz") bytes; karven $(stat -c %s "$unpacked/$name/bin/karven") bytes stripped: $(file -b "$unpacked/$name/bin/karven" | cut -d, -f1-4)"
