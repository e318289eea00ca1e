# Sourced by the scripts: the Wine environment every run uses.
: "${WINEPREFIX:=$HOME/.wine-workerlink}"
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# Keeps Wine from offering to install Mono and Gecko on first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

WL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WL_BUILD="${WL_BUILD:-$WL_ROOT/build}"

wl_configure_and_build() {
  cmake -S "$WL_ROOT" -B "$WL_BUILD" \
    -DCMAKE_TOOLCHAIN_FILE="$WL_ROOT/cmake/mingw-w64-i686.cmake" >/dev/null
  cmake --build "$WL_BUILD" -j"$(nproc)" "$@"
}

# One persistent wineserver for the whole run keeps each Wine start cheap.
# Arguments, if any, are a command that the server and its first process run
# under (e.g. taskset -c 0,1).
wl_start_wine() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "workerlink: creating the Wine prefix $WINEPREFIX (first run only) ..."
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  "$@" wineserver -p 2>/dev/null || true  # already running for this prefix is fine
  # The first Wine process of a server starts Wine's own services, which live
  # as long as the server and keep whatever output they inherited open: start
  # them here, detached, or ctest would wait on each test's pipe for ever.
  "$@" wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

wl_stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
}
