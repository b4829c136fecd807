# A build for 32-bit ARM Linux with hardware floating point (ARMv7, armhf)
# with Debian's cross compiler (g++-arm-linux-gnueabihf) and the armhf
# libraries of a multiarch system (libncurses-dev:armhf):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(KARVEN_TARGET_TRIPLET arm-linux-gnueabihf)
set(KARVEN_TARGET_NAME armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KARVEN_QEMU_USER qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
