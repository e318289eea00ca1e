#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark suite under Wine,
# each figure beside raw baselines measured in the same run:
#   1. the transport alone (bench/transport): TrelmIPC beside shared-memory
#      spin and event ping-pongs, a named pipe and memcpy;
#   2. the whole path through the exported API (bench/path, scripts/bench-path.sh):
#      SendSync/Send between host and worker, pixels, and how cost grows.
# Options: --smoke (tiny counts, figures mean nothing), --cpus=A,B (pin the
# transport benchmark's two sides), --load=idle|pinned|busy|all (the machine
# both measure on: as it is, pinned to two processors, beside one busy loop
# per processor, or the three in turn), --update-docs and --no-trace (path
# benchmark), --transport-only, --path-only, --bits=32|64 (the transport
# benchmark of one width only; by default both run, the 32-bit one first).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

transport_args=() path_args=() run_transport=1 run_path=1 loads=idle widths="32 64"
for a in "$@"; do
  case "$a" in
    --smoke) transport_args+=("$a"); path_args+=("$a") ;;
    --cpus=*) transport_args+=("$a") ;;
    --update-docs|--no-trace) path_args+=("$a") ;;
    --load=idle|--load=pinned|--load=busy) loads="${a#--load=}"; path_args+=("$a") ;;
    --load=all) loads="idle pinned busy"; path_args+=("$a") ;;
    --transport-only) run_path=0 ;;
    --path-only) run_transport=0 ;;
    --bits=32|--bits=64) widths="${a#--bits=}" ;;
    *) echo "usage: $0 [--smoke] [--cpus=A,B] [--load=idle|pinned|busy|all] [--update-docs] [--no-trace] [--transport-only|--path-only] [--bits=32|64]" >&2
       exit 2 ;;
  esac
done

if [ "$run_transport" = 1 ]; then
  for bits in $widths; do
    wl_configure_and_build_bits "$bits" --target transport_bench >/dev/null
  done
  for bits in $widths; do
  for load in $loads; do
    (
      pin=()
      # Pinned: the wineserver too, as on a two-processor machine.
      [ "$load" = pinned ] && pin=(taskset -c "${WL_PIN_CPUS:-0,1}")
      trap wl_stop_wine EXIT
      wl_start_wine ${pin[@]+"${pin[@]}"}
      if [ "$load" = pinned ] && [ "$WL_WINESERVER_OURS" != 1 ]; then
        echo "workerlink: a wineserver already runs for $WINEPREFIX: it is not pinned" >&2
      fi
      echo "transport_bench, $bits-bit, load $load (load average $(cut -d' ' -f1-3 /proc/loadavg))"
      ${pin[@]+"${pin[@]}"} wine "$(wl_build_dir "$bits")/bin/transport_bench.exe" --load="$load" \
        ${transport_args[@]+"${transport_args[@]}"}
    )
  done
  done
fi
# The path benchmark runs its own wineserver (a traced pass, then the
# measured one), so it comes after the transport run has stopped its server.
if [ "$run_path" = 1 ]; then
  "$here/bench-path.sh" ${path_args[@]+"${path_args[@]}"}
fi
