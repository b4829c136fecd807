# A build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix,
# the compilers with the POSIX thread model, which std::thread needs):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
# The programs are linked statically, the C++ and thread runtimes included,
# so karven.exe and karvtest.exe are copied alone, with no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KARVEN_TARGET_TRIPLET x86_64-w64-mingw32)
set(KARVEN_TARGET_NAME x64)
set(CMAKE_C_COMPILER ${KARVEN_TARGET_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KARVEN_TARGET_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KARVEN_TARGET_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KARVEN_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Tests and the discovery of GoogleTest cases run the programs under Wine
# (the 64-bit loader; WINEPREFIX chooses the prefix, scripts/lib/windows.sh
# makes one of the build's own).
find_program(KARVEN_CROSS_EMULATOR wine)
if(KARVEN_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KARVEN_CROSS_EMULATOR})
endif()
