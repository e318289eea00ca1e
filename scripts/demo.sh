#!/usr/bin/env bash
# Installs what is missing, builds the demo and runs it under Wine: a window
# with two worker-rendered panels when there is a display ($DISPLAY), else a
# headless run that prints its statistics and writes a snapshot PNG.
# Extra arguments go to demo_host (for example --kill-every 5; see --help).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

echo "workerlink: building the demo in $WL_BUILD ..."
wl_configure_and_build --target demo_host demo_worker >/dev/null
trap wl_stop_wine EXIT
wl_start_wine

host="$WL_BUILD/bin/demo_host.exe"
args=("$@")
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
