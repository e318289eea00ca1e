#!/usr/bin/env bash
# Installs what is missing, builds the demo and runs it under Wine: a window
# with two worker-rendered panels when there is a display ($DISPLAY), else a
# headless run that prints its statistics and writes a snapshot PNG.
# Extra arguments go to demo_host (for example --kill-every 5; see --help).
#
#   --host-bits 32|64   a host of that width whose two panels are drawn by one
#                       32-bit and one 64-bit worker (builds both widths);
#                       without it, a 32-bit host and two 32-bit workers.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

host_bits=32 mixed=0
passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --host-bits)
      case "${2:-}" in
        32|64) host_bits="$2" mixed=1 ;;
        *) echo "usage: $0 [--host-bits 32|64] [demo_host options]" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --host-bits=32|--host-bits=64) host_bits="${1#--host-bits=}" mixed=1; shift ;;
    *) passed+=("$1"); shift ;;
  esac
done
set -- ${passed[@]+"${passed[@]}"}

host_build="$(wl_build_dir "$host_bits")"
if [ $mixed -eq 1 ]; then
  echo "workerlink: building the demo in $WL_BUILD and $WL_BUILD64 ..."
  wl_configure_and_build_bits 32 --target demo_host demo_worker >/dev/null
  wl_configure_and_build_bits 64 --target demo_host demo_worker >/dev/null
else
  echo "workerlink: building the demo in $WL_BUILD ..."
  wl_configure_and_build --target demo_host demo_worker >/dev/null
fi
trap wl_stop_wine EXIT
wl_start_wine

host="$host_build/bin/demo_host.exe"
args=()
if [ $mixed -eq 1 ]; then
  # Panel 0 by the 32-bit worker, panel 1 by the 64-bit one: each named
  # relative to the host's folder, as an application names a worker of the
  # other width that it ships beside its own.
  for bits in 32 64; do
    rel="$(realpath --relative-to="$host_build/bin" "$(wl_build_dir "$bits")/bin")"
    exe="$(printf '%s\\demo_worker.exe' "$rel" | tr / '\\')"
    [ "$rel" = . ] && exe=demo_worker.exe
    if [ "$bits" = 32 ]; then args+=(--worker0 "$exe"); else args+=(--worker1 "$exe"); fi
  done
  echo "workerlink: a $host_bits-bit host; panel 0 drawn by a 32-bit worker, panel 1 by a 64-bit one"
fi
args+=("$@")
headless=0
for a in "$@"; do
  case "$a" in
    --headless) headless=1 ;;
    --help|-h) wine "$host" --help; exit 0 ;;
  esac
done
if [ -z "${DISPLAY:-}" ] && [ $headless -eq 0 ]; then
  echo "workerlink: no display (\$DISPLAY is not set): running the demo headless"
  args=(--headless --frames 240 --kill-after-frames 90 "${args[@]}")
  headless=1
fi

if [ $headless -eq 1 ]; then
  snapshot="$WL_BUILD/demo.png"
  has_snapshot=0
  for a in "${args[@]}"; do [ "$a" = "--snapshot" ] && has_snapshot=1; done
  if [ $has_snapshot -eq 0 ]; then
    args+=(--snapshot "$(winepath -w "$snapshot" 2>/dev/null)")
  fi
  status=0
  wine "$host" "${args[@]}" || status=$?
  if [ $has_snapshot -eq 0 ] && [ -f "$snapshot" ]; then
    echo "workerlink: the snapshot is $snapshot"
  fi
  exit $status
fi

echo "workerlink: the demo window is open: K kills the orange worker, Esc quits"
wine "$host" "${args[@]}"
