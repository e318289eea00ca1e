#!/usr/bin/env bash
# The whole-path benchmarks (bench/path): host SendSync/Send, the worker's
# callbacks and pixels, beside raw baselines, through the exported API only.
#
# Builds them, runs a short pass under a wineserver trace (counted between
# markers), then the measured run, which prints one table and writes it as
# JSON, Markdown and SVG plots into $WL_BUILD/bench-path/.
#   --smoke        tiny counts: proves that everything runs, figures mean nothing
#   --update-docs  also write the plots into docs/ (docs/benchmarks.md quotes a run)
#   --no-trace     skip the wineserver trace pass
#
# The widths part (section 6) pairs each width's host with a worker of its own
# width and one of the other: the 32-bit host's run measures 32 -> 32 beside
# 32 -> 64, then the 64-bit host measures 64 -> 64 beside 64 -> 32
# (bench-path-64.json and .md).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

smoke=0 update_docs=0 trace=1
for a in "$@"; do
  case "$a" in
    --smoke) smoke=1 ;;
    --update-docs) update_docs=1 ;;
    --no-trace) trace=0 ;;
    *) echo "usage: $0 [--smoke] [--update-docs] [--no-trace]" >&2; exit 2 ;;
  esac
done

echo "workerlink: building the path benchmarks in $WL_BUILD and $WL_BUILD64 ..."
wl_configure_and_build_bits 32 --target bench_path_host bench_path_worker >/dev/null
wl_configure_and_build_bits 64 --target bench_path_host bench_path_worker >/dev/null
bin="$WL_BUILD/bin"
out="$WL_BUILD/bench-path"
mkdir -p "$out"

# Wine starts its server with request tracing when the first process of the
# server runs with WINEDEBUG=+server, so the trace pass needs a server of its
# own: one that this script starts (and ends) because none runs for the
# prefix. Claimed before any other Wine process (winepath below) starts one.
trap wl_stop_wine EXIT
wl_make_prefix
if ! wl_own_wineserver && [ $trace -eq 1 ]; then
  echo "workerlink: a wineserver already runs for $WINEPREFIX, so the trace pass is" \
    "left out (end that server, or use another WINEPREFIX)" >&2
  trace=0
fi
win() { winepath -w "$1" 2>/dev/null; }

cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
machine="${cpu:-unknown CPU}, $(nproc) CPUs, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -sr), $(wine --version), load $(cut -d' ' -f1-3 /proc/loadavg) at start"

# bench_path_worker.exe of the other width, relative to the host's bin/.
peer_worker() {
  local rel
  rel="$(realpath --relative-to="$(wl_build_dir "$1")/bin" "$(wl_build_dir "$2")/bin")"
  printf '%s/bench_path_worker.exe' "$rel" | tr / '\\'
}
host_args=(--json="$(win "$out/bench-path.json")" --markdown="$(win "$out/bench-path.md")"
           --svg-dir="$(win "$out")" --machine="$machine" --peer-worker="$(peer_worker 32 64)")
host64_args=(--json="$(win "$out/bench-path-64.json")" --markdown="$(win "$out/bench-path-64.md")"
             --machine="$machine" --only=widths --peer-worker="$(peer_worker 64 32)")
[ $smoke -eq 1 ] && host_args+=(--smoke) && host64_args+=(--smoke)

if [ $trace -eq 1 ]; then
  echo "workerlink: wineserver trace pass ..."
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if WINEDEBUG=+server,+debugstr wine "$bin/bench_path_host.exe" --trace-pass \
       >"$out/server-trace.log" 2>&1; then
    host_args+=(--server-trace="$(win "$out/server-trace.log")")
  else
    echo "workerlink: the trace pass failed; see $out/server-trace.log" >&2
  fi
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  WL_WINESERVER_OURS=0
fi
wl_start_wine
status=0
wine "$bin/bench_path_host.exe" "${host_args[@]}" || status=$?
echo "workerlink: the 64-bit host's widths part ..."
wine "$WL_BUILD64/bin/bench_path_host.exe" "${host64_args[@]}" || status=$?
if [ $update_docs -eq 1 ] && [ $smoke -eq 0 ] && [ $status -eq 0 ]; then
  cp "$out"/bench-*.svg "$WL_ROOT/docs/"
  echo "workerlink: plots copied to docs/; paste $out/bench-path.md into docs/benchmarks.md"
fi
echo "workerlink: results in $out (bench-path.json, bench-path.md, bench-*.svg)"
exit $status
