#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang (installing clang and
# its libFuzzer runtime when missing) and runs each one, starting from its
# seed corpus in tests/fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds]   each target for that long (default 60)
# Environment:
#   FUZZ_RUNS=N      stop each target after N executions instead of a time
#   FUZZ_JOBS=N      targets run side by side (default: the number of CPUs)
#   FUZZ_TARGETS="a b"  only these targets
#   RAZOVA_FUZZ_BUILD   the build folder (default build-fuzz)
# What each run found stays in <build>/fuzz-out/: the inputs it added
# (corpus/<target>/), its log and any crashing input (<target>.log,
# crash-<target>-*). Exits non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-60}
BUILD=${RAZOVA_FUZZ_BUILD:-build-fuzz}
JOBS=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

. scripts/need-packages.sh
need_packages clang libclang-rt-14-dev cmake ninja-build zlib1g-dev libboost1.81-dev

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DRAZOVA_FUZZ=ON -DRAZOVA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target razova_fuzzers

if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

out="$BUILD/fuzz-out"
mkdir -p "$out"
if [ -n "${FUZZ_RUNS:-}" ]; then limit="-runs=$FUZZ_RUNS"; else limit="-max_total_time=$SECONDS_EACH"; fi

run_one() {  # run_one TARGET: its exit status is the fuzzer's
    local t=$1
    mkdir -p "$out/corpus/$t"
    # New inputs go to the first folder; the seeds in the tree stay as they are.
    "$BUILD/tests/fuzz/$t" "$limit" -print_final_stats=1 -artifact_prefix="$out/crash-$t-" \
        "$out/corpus/$t" "tests/fuzz/corpus/$t" >"$out/$t.log" 2>&1
}
export -f run_one
export BUILD out limit

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}' || status=1

printf '%-28s %14s  %s\n' target executions result
for t in "${targets[@]}"; do
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -n 1)
    if grep -qE 'ERROR: libFuzzer|SUMMARY: .*Sanitizer|check failed' "$out/$t.log"; then
        result="FAILED (see $out/$t.log)"
        status=1
    else
        result=ok
    fi
    printf '%-28s %14s  %s\n' "$t" "${execs:-?}" "$result"
done
exit $status
