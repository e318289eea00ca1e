# Sourced by the scripts: the Wine environment every run uses.
#
# One 64-bit prefix (WINEARCH=win64) for everything: 32-bit and 64-bit
# processes run side by side in it under one wineserver, share named objects
# and open each other's sections, as on 64-bit Windows. The 32-bit suite runs
# there too: that is where a 32-bit host usually lives, and the mixed pairs
# need both widths under one server anyway.
: "${WINEPREFIX:=$HOME/.wine-workerlink64}"
export WINEPREFIX
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# Keeps Wine from offering to install Mono and Gecko on first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

WL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The 32-bit (i686) and the 64-bit (x86_64) build trees.
WL_BUILD="${WL_BUILD:-$WL_ROOT/build}"
WL_BUILD64="${WL_BUILD64:-$WL_ROOT/build-x64}"

# wl_build_dir 32|64: the build tree of that width.
wl_build_dir() {
  if [ "$1" = 64 ]; then echo "$WL_BUILD64"; else echo "$WL_BUILD"; fi
}

# wl_configure_and_build_bits 32|64 [cmake --build arguments]: configures that
# width's tree (with the other width's tree as its peer, for the mixed-pair
# tests) and builds it.
wl_configure_and_build_bits() {
  local bits="$1" dir peer toolchain
  shift
  dir="$(wl_build_dir "$bits")"
  if [ "$bits" = 64 ]; then
    peer="$WL_BUILD" toolchain="$WL_ROOT/cmake/mingw-w64-x86_64.cmake"
  else
    peer="$WL_BUILD64" toolchain="$WL_ROOT/cmake/mingw-w64-i686.cmake"
  fi
  cmake -S "$WL_ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DWL_PEER_BUILD="$peer" >/dev/null
  cmake --build "$dir" -j"$(nproc)" "$@"
}

# The 32-bit tree, as the scripts have always built it.
wl_configure_and_build() {
  wl_configure_and_build_bits 32 "$@"
}

# One persistent wineserver for the whole run keeps each Wine start cheap.
wl_start_wine() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "workerlink: creating the Wine prefix $WINEPREFIX (first run only) ..."
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  wineserver -p 2>/dev/null || true  # already running for this prefix is fine
  # The first Wine process of a server starts Wine's own services, which live
  # as long as the server and keep whatever output they inherited open: start
  # them here, detached, or ctest would wait on each test's pipe for ever.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

wl_stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
}
