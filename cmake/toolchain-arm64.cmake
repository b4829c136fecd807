# A build for 64-bit ARM Linux (aarch64) with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries of a multiarch system
# (libncurses-dev:arm64, and libgtest-dev:arm64 for the tests):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(KARVEN_TARGET_TRIPLET aarch64-linux-gnu)
set(KARVEN_TARGET_NAME arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KARVEN_QEMU_USER qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
