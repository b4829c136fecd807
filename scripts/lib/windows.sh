# The Windows end in scripts/test: the MinGW-w64 cross compiler, Wine, and
# the Windows build's tests run under Wine.

# windows_packages: Debian's MinGW-w64 (the POSIX thread model, which
# std::thread needs) and Wine. Without recommends: they would pull in
# wine32 for the foreign architectures, which cannot run here.
windows_packages() {
  need_packages --no-install-recommends g++-mingw-w64-x86-64-posix wine wine64
}

# windows_tests BUILD: the Windows build in BUILD/windows (Release, warnings
# as errors) and its tests under Wine, in a Wine prefix of the build's own
# (BUILD/wine-prefix) with one Wine server for the whole run: a program
# then starts in tens of milliseconds instead of seconds. The server is
# ended however the run ends.
windows_tests() (
  local folder=$1/windows
  WINEPREFIX=$(cd "$1" && pwd)/wine-prefix
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wineserver -p
  wine wineboot -i >/dev/null 2>&1
  cross_build "$folder" toolchain-mingw-w64.cmake
  ctest --test-dir "$folder" --output-on-failure -j2 --timeout 300
)
