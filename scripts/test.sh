#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: a short
# native fuzz run of the portable core for both widths (scripts/fuzz.sh
# --smoke, which replays every kept input first), then both builds, the
# 32-bit one (build/) and the 64-bit one (build-x64/), each with the other as
# its peer, and every test executable of each under Wine through ctest, in
# one 64-bit prefix. Extra arguments go to each ctest (for example
# -R serialize or -V); WL_SKIP_FUZZ=1 leaves the fuzz run out, WL_BITS=32 or
# WL_BITS=64 runs one width's suite alone (its mixed-pair cases still use the
# other width's workers). Warnings are errors here (WL_WERROR=OFF builds
# without); WL_BUILD_TYPE=Release (or Debug, MinSizeRel) builds and runs
# that build type.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WL_WERROR="${WL_WERROR:-ON}"
# msvc: the C surface's MSVC-mode tests (tests/capi) and import libraries.
"$here/setup.sh" build wine msvc
source "$here/env.sh"

if [ "${WL_SKIP_FUZZ:-0}" != 1 ]; then
  "$here/fuzz.sh" --smoke
fi

# Both trees are built before either suite runs: each one's mixed-pair tests
# launch the other's workers.
wl_configure_and_build_bits 32
wl_configure_and_build_bits 64
trap wl_stop_wine EXIT
wl_start_wine
status=0
for bits in ${WL_BITS:-32 64}; do
  echo "workerlink: the $bits-bit suite ($(wl_build_dir "$bits"))"
  (cd "$(wl_build_dir "$bits")" && ctest --output-on-failure -j"$(wl_jobs)" "$@") || status=1
done
exit $status
