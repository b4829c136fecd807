# The board end in scripts/test: what it needs, and the arm64 unit tests
# under qemu-user. (The static ARM programs, their transfers under qemu-user
# and the emulated boards are tests of the main build: ctest -L arm.)

# arm_packages: Debian's cross compilers, the arm64 and armhf libraries
# (multiarch), qemu-user, QEMU's ARM machines, and the boards' kernels and
# busybox fetched into the virtual PC's cache.
arm_packages() {
  local sudo="" arch added=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  for arch in arm64 armhf; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      $sudo dpkg --add-architecture "$arch"
      added=yes
    fi
  done
  [ -z "$added" ] || $sudo apt-get update -qq
  need_packages --no-install-recommends g++-aarch64-linux-gnu g++-arm-linux-gnueabihf \
    libncurses-dev:arm64 libncurses-dev:armhf libgtest-dev:arm64 libstdc++6:arm64 \
    qemu-user-static qemu-system-arm file cpio
  local fetch
  for arch in arm64 armhf; do
    for fetch in guest_kernel.sh guest_busybox.sh; do
      tests/virtual_pc/$fetch "$arch" >/dev/null
    done
  done
}

# arm_unit_tests BUILD: the tests built for arm64 (BUILD/arm64-tests,
# dynamic, warnings as errors); the unit tests run through CMake's
# cross-compiling emulator, qemu-aarch64-static, but for those labelled
# qemu-user-lacks. The others start programs of the build, which the
# kernel hands to qemu-user only where binfmt_misc is set up
# (docs/testing.md, the board end).
arm_unit_tests() {
  local folder=$1/arm64-tests
  # A build that fails runs no tests: the tally then counts the stage as
  # failed instead of counting the cases that did build.
  cross_build "$folder" toolchain-arm64.cmake || return 1
  ctest --test-dir "$folder" --output-on-failure -j2 --timeout 300 -L "^unit$" -LE qemu-user-lacks
}
