#!/usr/bin/env bash
# Fuzzes the portable core natively: clang's libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer, built twice, for i386 and for x86_64, as the
# DLL is (size_t, pointers and VARIANTs differ). Installs what it needs.
#
#   scripts/fuzz.sh --smoke          every target of each width for 20 s (CI-sized: about 5 minutes)
#   scripts/fuzz.sh --long [SECONDS] every target of each width for SECONDS (default 1800)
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
# ships them); without them only the x86_64 targets are built.
arches=(i386 x86_64)
rt="$(clang -print-resource-dir)/lib/linux"
for lib in fuzzer asan ubsan_standalone; do
  if [ ! -f "$rt/libclang_rt.$lib-i386.a" ]; then
    echo "fuzz: $rt/libclang_rt.$lib-i386.a is missing: building x86_64 only"
    arches=(x86_64)
    break
  fi
done

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0

# --- build -----------------------------------------------------------------
# build_arch ARCH: builds that width's targets into $build/native-ARCH and
# lists those that built in $build/targets-ARCH.
build_arch() {
  local arch="$1" m32=OFF dir="$build/native-$1"
  [ "$arch" = i386 ] && m32=ON
  CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$dir" -DWL_FUZZ_M32=$m32 >/dev/null
  # Target by target, so that one that no longer builds (its sources are
  # being changed) is reported and the others still run.
  cmake --build "$dir" -j"$(nproc)" --target make_seeds >/dev/null
  [ -f "$dir/CMakeFiles/make_com_seeds.dir/build.make" ] &&
    { cmake --build "$dir" -j"$(nproc)" --target make_com_seeds >/dev/null 2>&1 || true; }
  : >"$build/targets-$arch"
  while IFS= read -r t; do
    [ -n "$t" ] || continue
    if cmake --build "$dir" -j"$(nproc)" --target "$t" >"$build/build-$arch-$t.log" 2>&1; then
      echo "$t" >>"$build/targets-$arch"
    else
      echo "fuzz: $t ($arch) does not build (see $build/build-$arch-$t.log)"
      status=1
    fi
  done <"$dir/targets.txt"
}

mkdir -p "$build"
for arch in "${arches[@]}"; do build_arch "$arch"; done

# Seeds are made afresh by the library's own writers on every run; the wire
# is one format, so the first width's writers make them for both.
first="$build/native-${arches[0]}"
rm -rf "$build/seeds"
"$first/make_seeds" "$build/seeds"
[ -x "$first/make_com_seeds" ] && "$first/make_com_seeds" "$build/seeds/com"

# --- replay ----------------------------------------------------------------
for arch in "${arches[@]}"; do
  while IFS= read -r t; do
    name="${t%_fuzzer}"
    inputs=()
    for dir in "$root/fuzz/regressions/$name" "$build/seeds/$name"; do
      [ -d "$dir" ] && while IFS= read -r -d '' f; do inputs+=("$f"); done \
        < <(find "$dir" -type f -print0 | sort -z)
    done
    [ "${#inputs[@]}" -eq 0 ] && continue
    if "$build/native-$arch/$t" -runs=1 "${inputs[@]}" >"$build/replay-$arch-$name.log" 2>&1; then
      echo "fuzz: $t ($arch) replayed ${#inputs[@]} kept inputs and seeds"
    else
      echo "fuzz: $t ($arch) FAILED on a kept input (see $build/replay-$arch-$name.log)"
      status=1
    fi
  done <"$build/targets-$arch"
done
[ "$seconds" -eq 0 ] && exit $status

# --- fuzz ------------------------------------------------------------------
# One target of one width; leaves its summary line in
# $build/summary-<arch>-<target>. The corpus is shared by both widths.
fuzz_one() {
  local arch="$1" t="$2" name="${2%_fuzzer}"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$arch/$name"
  local log="$build/fuzz-$arch-$name.log" rc execs result
  mkdir -p "$corpus" "$artifacts"
  local extra=("$build/seeds/$name")
  [ -d "$root/fuzz/regressions/$name" ] && extra+=("$root/fuzz/regressions/$name")
  set +e
  "$build/native-$arch/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${extra[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ $rc -eq 0 ]; then result="ok"; else result="CRASH (rc $rc, $log, input in $artifacts/)"; fi
  printf '%-7s %-16s %12s execs  %5ss  %6s corpus  %s\n' "$arch" "$t" "${execs:-?}" "$seconds" \
    "$(find "$corpus" -type f | wc -l)" "$result" >"$build/summary-$arch-$name"
  return $rc
}

# The smoke run goes target by target so that its length is known; a long
# run uses one core per target when there are enough.
rm -f "$build"/summary-*
jobs=()
for arch in "${arches[@]}"; do
  while IFS= read -r t; do jobs+=("$arch $t"); done <"$build/targets-$arch"
done
if [ "$mode" = --long ] && [ "$(nproc)" -gt "${#jobs[@]}" ]; then
  pids=()
  for j in "${jobs[@]}"; do fuzz_one $j & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
else
  for j in "${jobs[@]}"; do fuzz_one $j || status=1; done
fi

echo "fuzz: $(date -u +%Y-%m-%dT%H:%MZ), targets built for ${arches[*]}, host $(uname -m) with $(nproc) cores"
for f in "$build"/summary-*; do printf '  %s' "$(cat "$f")"; echo; done
exit $status
}

main "$@"
