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
#   --load=LOAD    the machine to measure on: idle (as it is, the default),
#                  pinned (the wineserver and every process on two processors,
#                  WL_PIN_CPUS, default 0,1), busy (beside one busy loop per
#                  processor), or all (the three in turn, then a table that
#                  sets them side by side: bench-path-loads.md)
#   --delivery=listener  host and workers take the session messages on their
#                  channels' listener threads (SetChannelDelivery); the files
#                  are named bench-path-listener*
#
# The widths part (section 6) pairs each width's host with a worker of its own
# width and one of the other: the 32-bit host's run measures 32 -> 32 beside
# 32 -> 64, then the 64-bit host measures 64 -> 64 beside 64 -> 32
# (bench-path-64.json and .md).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

smoke=0 update_docs=0 trace=1 loads=idle delivery=window
for a in "$@"; do
  case "$a" in
    --smoke) smoke=1 ;;
    --update-docs) update_docs=1 ;;
    --no-trace) trace=0 ;;
    --load=idle|--load=pinned|--load=busy) loads="${a#--load=}" ;;
    --load=all) loads="idle pinned busy" ;;
    --delivery=window|--delivery=listener) delivery="${a#--delivery=}" ;;
    *) echo "usage: $0 [--smoke] [--update-docs] [--no-trace] [--load=idle|pinned|busy|all]" \
         "[--delivery=window|listener]" >&2; exit 2 ;;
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
machine="${cpu:-unknown CPU}, $(nproc) CPUs, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -sr), $(wine --version)"
[ $smoke -eq 1 ] && smoke_args=(--smoke) || smoke_args=()

# bench_path_worker.exe of the other width, relative to the host's bin/.
peer_worker() {
  local rel
  rel="$(realpath --relative-to="$(wl_build_dir "$1")/bin" "$(wl_build_dir "$2")/bin")"
  printf '%s/bench_path_worker.exe' "$rel" | tr / '\\'
}

server_trace=()
if [ $trace -eq 1 ]; then
  echo "workerlink: wineserver trace pass ..."
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if WINEDEBUG=+server,+debugstr wine "$bin/bench_path_host.exe" --trace-pass \
       >"$out/server-trace.log" 2>&1; then
    server_trace=(--server-trace="$(win "$out/server-trace.log")")
  else
    echo "workerlink: the trace pass failed; see $out/server-trace.log" >&2
  fi
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  WL_WINESERVER_OURS=0
fi

# One measured run under load $1, with a wineserver of its own where this
# script may start one (pinned with the rest when the load is "pinned").
measure() {
  local load="$1" name=bench-path pin=() svg=()
  [ "$delivery" = listener ] && name=bench-path-listener
  [ "$load" != idle ] && name="$name-$load"
  [ "$load" = pinned ] && pin=(taskset -c "${WL_PIN_CPUS:-0,1}")
  # No Wine process (winepath included) before the server is claimed.
  wl_stop_wine
  wl_start_wine ${pin[@]+"${pin[@]}"}
  if [ "$load" = pinned ] && [ "$WL_WINESERVER_OURS" != 1 ]; then
    echo "workerlink: a wineserver already runs for $WINEPREFIX: it is not pinned" >&2
  fi
  # The plots come from the run on the machine as it is.
  [ "$load" = idle ] && [ "$delivery" = window ] && svg=(--svg-dir="$(win "$out")")
  local status=0
  echo "workerlink: measured run, load $load (load average $(cut -d' ' -f1-3 /proc/loadavg)) ..."
  ${pin[@]+"${pin[@]}"} wine "$bin/bench_path_host.exe" --load="$load" --delivery="$delivery" \
    --json="$(win "$out/$name.json")" --markdown="$(win "$out/$name.md")" \
    --tsv="$(win "$out/$name.tsv")" ${svg[@]+"${svg[@]}"} --peer-worker="$(peer_worker 32 64)" \
    --machine="$machine, load $(cut -d' ' -f1-3 /proc/loadavg) at start" \
    ${smoke_args[@]+"${smoke_args[@]}"} ${server_trace[@]+"${server_trace[@]}"} || status=$?
  wl_stop_wine
  return $status
}

status=0
for load in $loads; do measure "$load" || status=$?; done

base=bench-path
[ "$delivery" = listener ] && base=bench-path-listener
if [ "$loads" = "idle pinned busy" ]; then
  # Every row of the three runs side by side: each run's figure and its
  # ratio to that run's own baseline.
  awk -F'\t' '
    FNR == 1 { run++; next }
    { key = $1; if (!(key in measure)) { order[++n] = key; measure[key] = $8 }
      cell[key, run] = ($2 == "-" ? "-" : $2 " " $3) " | " $5 ($7 == "-" ? "" : " (" $7 ")") }
    END {
      print "| measure | idle | ratio | pinned to 2 | ratio | beside busy loops | ratio |"
      print "|---|---|---|---|---|---|---|"
      for (i = 1; i <= n; i++) {
        k = order[i]; line = "| " measure[k]
        for (r = 1; r <= 3; r++) line = line " | " ((k, r) in cell ? cell[k, r] : "- | -")
        print line " |"
      }
    }' "$out/$base.tsv" "$out/$base-pinned.tsv" "$out/$base-busy.tsv" \
    >"$out/$base-loads.md" && echo "workerlink: the three loads side by side in $out/$base-loads.md"
fi
# The 64-bit host's widths part, once, on the machine as it is.
wl_stop_wine
wl_start_wine
echo "workerlink: the 64-bit host's widths part ..."
wine "$WL_BUILD64/bin/bench_path_host.exe" --json="$(win "$out/bench-path-64.json")" \
  --markdown="$(win "$out/bench-path-64.md")" --only=widths --peer-worker="$(peer_worker 64 32)" \
  --machine="$machine, load $(cut -d' ' -f1-3 /proc/loadavg) at start" \
  ${smoke_args[@]+"${smoke_args[@]}"} || status=$?
if [ $update_docs -eq 1 ] && [ $smoke -eq 0 ] && [ $status -eq 0 ]; then
  cp "$out"/bench-*.svg "$WL_ROOT/docs/"
  echo "workerlink: plots copied to docs/; paste $out/bench-path.md into docs/benchmarks.md"
fi
echo "workerlink: results in $out (bench-path*.json, .md, .tsv, bench-*.svg)"
exit $status
