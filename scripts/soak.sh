#!/usr/bin/env bash
# The soak and crash tests of the suite at their full counts: 1000 kill
# cycles of a monitored pxproxy, 64 threads x 10^4 exports across 10
# reinitialisations, 10^5 writes of the settings file shared with a running
# proxy, and hosts killed while holding the machine-wide objects. The suite
# runs the same tests with small counts.
#   scripts/soak.sh [build folder]   (default: build; built when missing)
# Prints the figures each test reports ("soak: <figure>: <count>").
# RAZOVA_SOAK_FILTER chooses other tests (a gtest filter).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
FILTER=${RAZOVA_SOAK_FILTER:-'MonitorPosixTest.KillCycles*:HostKill.*:StatsSharingTest.*:ManyThreads.*:SettingsFileTest.EveryTruncation*'}
if [ ! -x "$BUILD/razova_tests" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAZOVA_TESTS=ON >/dev/null
    cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)"
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
RAZOVA_SOAK=full "$BUILD/razova_tests" --gtest_filter="$FILTER" 2>&1 | tee "$log" || status=1
echo
echo "figures:"
grep '^soak: ' "$log" | sed 's/^soak: /  /' || true
grep -E '^\[  (PASSED|FAILED) ' "$log" || true
exit $status
