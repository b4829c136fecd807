# The Windows end in scripts/test: the MinGW-w64 cross compiler, Wine, and
# the Windows build's tests run under Wine.

# windows_packages: Debian's MinGW-w64 (the POSIX thread model, which
# std::thread needs) and Wine. Without recommends: they would pull in
# wine32 for the foreign architectures, which cannot run here.
windows_packages() {
  need_packages --no-install-recommends g++-mingw-w64-x86-64-posix wine wine64
}

# windows_prefix FOLDER: a Wine prefix in FOLDER/wine-prefix whose COM1 to
# COM9 are the links FOLDER/wine-ports/com1 to com9 (KARVEN_WINE_PORTS),
# which the tests point at the line simulator's pseudo-terminals; Wine
# gives the machine's own serial devices the next numbers. Wine reads the
# ports when its server starts, so they are written before it, afresh each
# time: the key's old values and the links Wine made from them go first.
windows_prefix() {
  local folder n
  folder=$(cd "$1" && pwd)
  export WINEPREFIX=$folder/wine-prefix KARVEN_WINE_PORTS=$folder/wine-ports
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX" "$KARVEN_WINE_PORTS"
  [ -f "$WINEPREFIX/system.reg" ] || wine wineboot -i >/dev/null 2>&1
  {
    echo 'REGEDIT4'
    echo '[-HKEY_LOCAL_MACHINE\Software\Wine\Ports]'
    echo '[HKEY_LOCAL_MACHINE\Software\Wine\Ports]'
    for n in 1 2 3 4 5 6 7 8 9; do echo "\"COM$n\"=\"$KARVEN_WINE_PORTS/com$n\""; done
  } >"$folder/wine-ports.reg"
  wine regedit /S "$folder/wine-ports.reg" >/dev/null 2>&1
  wineserver -k 2>/dev/null || true
  wineserver -w
  rm -f "$WINEPREFIX"/dosdevices/com[0-9]*
}

# windows_tests BUILD: the Windows build in BUILD/windows (Release, warnings
# as errors) and its tests under Wine, in the prefix of windows_prefix with
# one Wine server for the whole run: a program then starts in tens of
# milliseconds instead of seconds. The server is ended however the run
# ends. BUILD's own programs (the Linux karven and the line simulator) are
# the other end of the whole transfers.
windows_tests() (
  local folder=$1/windows
  windows_prefix "$1"
  trap 'wineserver -k 2>/dev/null || true' EXIT
  # Its own log: the server lists every object it holds when it ends.
  wineserver -p </dev/null >/dev/null 2>"$1/wineserver.log"
  # The first Wine program of a server starts Wine's own services, which
  # keep the descriptors they were given: started here with none of ours,
  # they never hold a pipe that ctest or test discovery reads to its end.
  wine wineboot </dev/null >/dev/null 2>&1 || true
  cross_build "$folder" toolchain-mingw-w64.cmake -DKARVEN_LINUX_BUILD="$(cd "$1" && pwd)" || return 1
  ctest --test-dir "$folder" --output-on-failure -j2 --timeout 300
)
