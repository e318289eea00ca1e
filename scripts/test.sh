#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a short
# native fuzz run of the portable core (scripts/fuzz.sh --smoke, which replays
# every kept input first), then every test executable under Wine through
# ctest. Extra arguments go to ctest (for example -R serialize or -V);
# WL_SKIP_FUZZ=1 leaves the fuzz run out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

if [ "${WL_SKIP_FUZZ:-0}" != 1 ]; then
  "$here/fuzz.sh" --smoke
fi

wl_configure_and_build
trap wl_stop_wine EXIT
wl_start_wine
cd "$WL_BUILD"
ctest --output-on-failure -j"$(nproc)" "$@"
