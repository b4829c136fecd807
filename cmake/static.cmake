# KARVEN_STATIC: programs that need no library on the machine they run on,
# for a board with busybox and little else. Included in place of
# find_package(Curses) by the top CMakeLists.txt.
#
# project() sets the library suffixes afresh, so they are narrowed to the
# archives here rather than in a toolchain file. Debian's ncursesw leaves
# the terminfo routines to libtinfo (FindCurses looks for a tinfow, which
# Debian lacks), so that archive is added by hand.
if(KARVEN_SANITIZE)
  message(FATAL_ERROR "KARVEN_STATIC and KARVEN_SANITIZE cannot go together: "
    "the sanitizer runtimes are shared libraries")
endif()
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(Curses REQUIRED)
find_library(KARVEN_TINFO_ARCHIVE tinfo REQUIRED)
if(NOT KARVEN_TINFO_ARCHIVE IN_LIST CURSES_LIBRARIES)
  list(APPEND CURSES_LIBRARIES ${KARVEN_TINFO_ARCHIVE})
endif()

# Position-independent where the C library has the start-up code for it
# (-static-pie needs glibc's rcrt1.o: Debian has it for amd64 and arm64, not
# for armhf). Elsewhere the programs are static at a fixed address: a plain
# -static drops -pie without a word, so it is said here.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
set(CMAKE_REQUIRED_FLAGS -fPIE)
set(CMAKE_REQUIRED_LIBRARIES ${CURSES_LIBRARIES})
check_cxx_source_compiles([[
#include <curses.h>
int main() { return tigetnum(const_cast<char *>("cols")) == -2; }
]] KARVEN_STATIC_PIE)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(KARVEN_STATIC_PIE)
  # In place of -pie, which would follow a -static-pie given as a link
  # option and win.
  set(CMAKE_CXX_LINK_OPTIONS_PIE -fPIE -static-pie)
else()
  message(STATUS "KARVEN_STATIC: this C library has no -static-pie; "
    "the programs are static at a fixed address (not position-independent)")
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  add_link_options(-static)
endif()
