# What the toolchain files for Debian's cross compilers share; each sets
# KARVEN_TARGET_TRIPLET, KARVEN_TARGET_NAME (Debian's name of the
# architecture, used in the package names), CMAKE_SYSTEM_PROCESSOR and
# KARVEN_QEMU_USER first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KARVEN_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KARVEN_TARGET_TRIPLET}-g++)
# Multiarch: the target's libraries live in /usr/lib/TRIPLET beside the
# host's, its headers in /usr/include, so the search root stays /. Host
# programs (gzip, python3) are found as usual.
set(CMAKE_LIBRARY_ARCHITECTURE ${KARVEN_TARGET_TRIPLET})
# Tests and the discovery of GoogleTest cases run the target's programs
# under qemu-user (package qemu-user-static) when it is there. No -L: the
# target's loader is at its own multiarch path, and a tree given with -L
# mixed with it hangs.
find_program(KARVEN_CROSS_EMULATOR ${KARVEN_QEMU_USER})
if(KARVEN_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KARVEN_CROSS_EMULATOR})
endif()
