# shellcheck shell=bash
# Sourced by the scripts: the Wine environment every run uses, the builds of
# the two architectures, and the wineserver that a script starts and stops.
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

# wl_build_arch TOOLCHAIN BUILD_DIR [cmake --build arguments...]: configures
# the tree with cmake/TOOLCHAIN.cmake in BUILD_DIR and builds it.
# WL_PEER_DIR, when set, names the other architecture's tree (the mixed-pair
# tests and benchmarks launch its workers).
wl_build_arch() {
  local toolchain=$1 dir=$2
  cmake -S "$WL_ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$WL_ROOT/cmake/$toolchain.cmake" \
    ${WL_PEER_DIR:+-DWL_PEER_BUILD="$WL_PEER_DIR"} >/dev/null
  cmake --build "$dir" -j"$(nproc)" "${@:3}"
}

# wl_build_dir 32|64: the build tree of that width.
wl_build_dir() {
  if [ "$1" = 64 ]; then echo "$WL_BUILD64"; else echo "$WL_BUILD"; fi
}

# wl_configure_and_build_bits 32|64 [cmake --build arguments...]: that
# width's tree, with the other width's tree as its peer.
wl_configure_and_build_bits() {
  local bits=$1
  if [ "$bits" = 64 ]; then
    WL_PEER_DIR="$WL_BUILD" wl_build_arch mingw-w64-x86_64 "$WL_BUILD64" "${@:2}"
  else
    WL_PEER_DIR="$WL_BUILD64" wl_build_arch mingw-w64-i686 "$WL_BUILD" "${@:2}"
  fi
}

# The 32-bit build in $WL_BUILD.
wl_configure_and_build() {
  wl_configure_and_build_bits 32 "$@"
}

wl_make_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "workerlink: creating the Wine prefix $WINEPREFIX (first run only) ..."
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
}

# wl_own_wineserver: starts a persistent wineserver for the prefix. True when
# this script now owns it; false when one already runs there (the user's, or
# another run's: used as it is, and never stopped by us).
WL_WINESERVER_OURS=0
wl_own_wineserver() {
  local rc=0
  wineserver -p 2>/dev/null || rc=$?
  [ $rc -eq 0 ] && WL_WINESERVER_OURS=1
  return $rc
}

# One persistent wineserver for the whole run keeps each Wine start cheap.
wl_start_wine() {
  wl_make_prefix
  wl_own_wineserver || true
  # The first Wine process of a server starts Wine's own services, which live
  # as long as the server and keep whatever output they inherited open: start
  # them here, detached, or ctest would wait on each test's pipe for ever.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

# Stops the wineserver only if this script started it.
wl_stop_wine() {
  if [ "$WL_WINESERVER_OURS" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    WL_WINESERVER_OURS=0
  fi
}
