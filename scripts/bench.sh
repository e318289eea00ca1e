#!/usr/bin/env bash
# Installs what is missing, builds, and runs the transport benchmark under
# Wine: TrelmIPC beside raw shared memory, events, a named pipe and memcpy,
# measured in one run, printed as one table with ratios. Extra arguments go
# to transport_bench (--smoke for a quick check, --cpus=A,B to pin both sides).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

wl_configure_and_build --target transport_bench >/dev/null
wl_start_wine
trap wl_stop_wine EXIT
wine "$WL_BUILD/bin/transport_bench.exe" "$@"
