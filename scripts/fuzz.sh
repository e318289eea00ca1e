#!/usr/bin/env bash
# Fuzzes the portable core natively: clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer, 32-bit like the DLL. Installs what it needs.
#
#   scripts/fuzz.sh --smoke          every target for 20 s (CI-sized: under 3 minutes)
#   scripts/fuzz.sh --long [SECONDS] every target for SECONDS (default 1800)
#   scripts/fuzz.sh --replay         only the kept regression inputs and the seeds
#
# Before any fuzzing, every input under fuzz/regressions/<target>/ is replayed
# and must pass. A crash leaves its input under $WL_FUZZ_BUILD/artifacts/ and
# makes the script exit non-zero; keep it in fuzz/regressions/<target>/ once
# the fault is fixed. The working corpus stays in $WL_FUZZ_BUILD/corpus/
# between runs. The summary lists the executions per target.
set -euo pipefail

# The whole script is one function, read before it runs, so that editing the
# file during a long run cannot change what the run does.
main() {

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${WL_FUZZ_BUILD:-$root/build-fuzz}"

mode="${1:---smoke}"
case "$mode" in
  --smoke) seconds=20 ;;
  --long) seconds="${2:-1800}" ;;
  --replay) seconds=0 ;;
  *) echo "usage: $0 [--smoke | --long [SECONDS] | --replay]" >&2; exit 2 ;;
esac

# --- tools -----------------------------------------------------------------
"$root/scripts/setup.sh" fuzz

# 32-bit needs clang's i386 fuzzer and sanitizer runtimes (libclang-rt-14-dev
# ships them); without them the targets are built for x86_64 instead.
m32=ON
rt="$(clang -print-resource-dir)/lib/linux"
for lib in fuzzer asan ubsan_standalone; do
  if [ ! -f "$rt/libclang_rt.$lib-i386.a" ]; then
    echo "fuzz: $rt/libclang_rt.$lib-i386.a is missing: building x86_64 (size_t is 64-bit there)"
    m32=OFF
    break
  fi
done

# --- build -----------------------------------------------------------------
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build/native" -DWL_FUZZ_M32=$m32 >/dev/null
# Target by target, so that one that no longer builds (its sources are
# being changed) is reported and the others still run.
status=0
cmake --build "$build/native" -j"$(nproc)" --target make_seeds >/dev/null
[ -f "$build/native/CMakeFiles/make_com_seeds.dir/build.make" ] &&
  { cmake --build "$build/native" -j"$(nproc)" --target make_com_seeds >/dev/null 2>&1 || true; }
targets=()
while IFS= read -r t; do
  [ -n "$t" ] || continue
  if cmake --build "$build/native" -j"$(nproc)" --target "$t" >"$build/build-$t.log" 2>&1; then
    targets+=("$t")
  else
    echo "fuzz: $t does not build (see $build/build-$t.log)"
    status=1
  fi
done <"$build/native/targets.txt"

# Seeds are made afresh by the library's own writers on every run.
rm -rf "$build/seeds"
"$build/native/make_seeds" "$build/seeds"
[ -x "$build/native/make_com_seeds" ] && "$build/native/make_com_seeds" "$build/seeds/com"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# --- replay ----------------------------------------------------------------
for t in "${targets[@]}"; do
  name="${t%_fuzzer}"
  inputs=()
  for dir in "$root/fuzz/regressions/$name" "$build/seeds/$name"; do
    [ -d "$dir" ] && while IFS= read -r -d '' f; do inputs+=("$f"); done \
      < <(find "$dir" -type f -print0 | sort -z)
  done
  [ "${#inputs[@]}" -eq 0 ] && continue
  if "$build/native/$t" -runs=1 "${inputs[@]}" >"$build/replay-$name.log" 2>&1; then
    echo "fuzz: $t replayed ${#inputs[@]} kept inputs and seeds"
  else
    echo "fuzz: $t FAILED on a kept input (see $build/replay-$name.log)"
    status=1
  fi
done
[ "$seconds" -eq 0 ] && exit $status

# --- fuzz ------------------------------------------------------------------
# One target; leaves its summary line in $build/summary-<target>.
fuzz_one() {
  local t="$1" name="${1%_fuzzer}"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name"
  local log="$build/fuzz-$name.log" rc execs result
  mkdir -p "$corpus" "$artifacts"
  local extra=("$build/seeds/$name")
  [ -d "$root/fuzz/regressions/$name" ] && extra+=("$root/fuzz/regressions/$name")
  set +e
  "$build/native/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${extra[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ $rc -eq 0 ]; then result="ok"; else result="CRASH (rc $rc, $log, input in $artifacts/)"; fi
  printf '%-16s %12s execs  %5ss  %6s corpus  %s\n' "$t" "${execs:-?}" "$seconds" \
    "$(find "$corpus" -type f | wc -l)" "$result" >"$build/summary-$name"
  return $rc
}

# The smoke run goes target by target so that its length is known; a long
# run uses one core per target when there are enough.
rm -f "$build"/summary-*
if [ "$mode" = --long ] && [ "$(nproc)" -gt "${#targets[@]}" ]; then
  pids=()
  for t in "${targets[@]}"; do fuzz_one "$t" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
else
  for t in "${targets[@]}"; do fuzz_one "$t" || status=1; done
fi

if [ $m32 = ON ]; then arch=i386; else arch=x86_64; fi
echo "fuzz: $(date -u +%Y-%m-%dT%H:%MZ), targets built for $arch, host $(uname -m) with $(nproc) cores"
for t in "${targets[@]}"; do printf '  %s' "$(cat "$build/summary-${t%_fuzzer}")"; echo; done
exit $status
}

main "$@"
