#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite under Wine.
# Extra arguments go to ctest (for example -R serialize or -V).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/setup.sh"
source "$here/env.sh"

wl_configure_and_build
wl_start_wine
trap wl_stop_wine EXIT
cd "$WL_BUILD"
ctest --output-on-failure -j"$(nproc)" "$@"
