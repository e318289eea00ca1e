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

# wl_jobs: how many jobs to run at once: the processors this process may run
# on (nproc follows the affinity mask, as under taskset), cut to a CPU quota
# of its cgroup (a container's --cpus, which nproc does not see) and to
# WL_JOBS when that is set. More jobs than cores only slows Wine's tests
# down and pushes them towards their time-outs.
wl_jobs() {
  local jobs quota period
  jobs=$(nproc)
  if [ -r /sys/fs/cgroup/cpu.max ]; then
    read -r quota period </sys/fs/cgroup/cpu.max || true
  elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]; then
    quota=$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)
    period=$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)
  fi
  if [[ "${quota:-max}" =~ ^[0-9]+$ && "${period:-0}" =~ ^[1-9][0-9]*$ ]]; then
    local allowed=$(((quota + period - 1) / period))
    [ "$allowed" -ge 1 ] && [ "$allowed" -lt "$jobs" ] && jobs=$allowed
  fi
  if [[ "${WL_JOBS:-}" =~ ^[1-9][0-9]*$ ]]; then jobs=$WL_JOBS; fi
  echo "$jobs"
}

# wl_build_arch TOOLCHAIN BUILD_DIR [cmake --build arguments...]: configures
# the tree with cmake/TOOLCHAIN.cmake in BUILD_DIR and builds it.
# WL_PEER_DIR, when set, names the other architecture's tree (the mixed-pair
# tests and benchmarks launch its workers). WL_WERROR=ON (scripts/test.sh)
# makes warnings errors; WL_BUILD_TYPE sets CMAKE_BUILD_TYPE (Debug, Release,
# RelWithDebInfo, the default, or MinSizeRel). Unset, each leaves the tree's
# cached choice as it is.
wl_build_arch() {
  local toolchain=$1 dir=$2
  cmake -S "$WL_ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$WL_ROOT/cmake/$toolchain.cmake" \
    ${WL_PEER_DIR:+-DWL_PEER_BUILD="$WL_PEER_DIR"} \
    ${WL_WERROR:+-DWL_WERROR="$WL_WERROR"} \
    ${WL_BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$WL_BUILD_TYPE"} >/dev/null
  cmake --build "$dir" -j"$(wl_jobs)" "${@:3}"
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
# Arguments, if any, are a command that the server runs under (e.g.
# taskset -c 0,1).
WL_WINESERVER_OURS=0
wl_own_wineserver() {
  local rc=0
  "$@" wineserver -p 2>/dev/null || rc=$?
  [ $rc -eq 0 ] && WL_WINESERVER_OURS=1
  return $rc
}

# One persistent wineserver for the whole run keeps each Wine start cheap.
# Arguments, if any, are a command that the server and its first process run
# under.
wl_start_wine() {
  wl_make_prefix
  wl_own_wineserver "$@" || true
  # The first Wine process of a server starts Wine's own services, which live
  # as long as the server and keep whatever output they inherited open: start
  # them here, detached, or ctest would wait on each test's pipe for ever.
  "$@" wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  wl_hold_desktop "$@"
}

# The desktop process (explorer.exe /desktop) is not one of those services:
# the first process that makes a window starts it, it inherits that process's
# stderr, and it lives only while some process uses the desktop. Started by a
# test, it holds that test's output pipe until the last window of the run has
# gone, and ctest waits on the pipe past the test's time-out. The built
# wl_desktop_hold starts it here, detached, and keeps it up for the run; the
# wait for it polls with a generous bound (a loaded machine is slow to start
# it), and a run without a build skips it.
WL_DESKTOP_HOLD_PID=
wl_hold_desktop() {
  local exe="" dir ready waited=0
  for dir in "$WL_BUILD64" "$WL_BUILD"; do
    if [ -f "$dir/bin/wl_desktop_hold.exe" ]; then
      exe="$dir/bin/wl_desktop_hold.exe"
      break
    fi
  done
  [ -n "$exe" ] || return 0
  ready=$(mktemp)
  # A session of its own: its process group (wine's start.exe and the
  # holder) is what wl_stop_wine ends.
  setsid "$@" wine "$exe" </dev/null >"$ready" 2>/dev/null &
  WL_DESKTOP_HOLD_PID=$!
  while ! grep -q ready "$ready" && kill -0 "$WL_DESKTOP_HOLD_PID" 2>/dev/null &&
    [ $waited -lt 1200 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! grep -q ready "$ready"; then
    echo "workerlink: the Wine desktop did not come up; the first test will start it" >&2
  fi
  rm -f "$ready"
}

# Stops the desktop holder, and the wineserver only if this script started it.
wl_stop_wine() {
  if [ -n "$WL_DESKTOP_HOLD_PID" ]; then
    kill -- "-$WL_DESKTOP_HOLD_PID" 2>/dev/null || true
    wait "$WL_DESKTOP_HOLD_PID" 2>/dev/null || true
    WL_DESKTOP_HOLD_PID=
  fi
  if [ "$WL_WINESERVER_OURS" = 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    WL_WINESERVER_OURS=0
  fi
}
