# cross_build FOLDER TOOLCHAIN [OPTION...]: a Release build with warnings as
# errors in FOLDER for the system of cmake/TOOLCHAIN, through ccache when it
# is there; OPTIONs go to cmake.
cross_build() {
  local folder=$1 toolchain=$2
  shift 2
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$folder" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DKARVEN_WERROR=ON "${launcher[@]}" "$@"
  cmake --build "$folder" -j2
}
