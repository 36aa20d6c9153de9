#!/usr/bin/env bash
# One entry for a fresh Debian machine:
#   ./go demo   install what is missing, build the library, the proxy and
#               the host, run a short real session
#   ./go test   install what is missing, build everything with warnings as
#               errors, run the whole test suite (native, then the
#               ASan/UBSan build, then the ThreadSanitizer build), one
#               summary line at the end
#   ./go --help
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)
. scripts/timed.sh
. scripts/timed.sh

need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
    fi
}

build_packages() {
    need_packages cmake ninja-build g++ zlib1g-dev libboost1.81-dev libzstd-dev libbrotli-dev
}

test_packages() {
    # man-db: the manual pages are rendered in a test. libjs-chart.js:
    # bundled into pxhost's live page. iproute2: the child and parent test
    # in two network namespaces.
    need_packages cmake ninja-build g++ zlib1g-dev libboost1.81-dev libzstd-dev libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev curl openssl man-db \
        libjs-chart.js iproute2
}

configure() {  # configure DIR [cmake args...]
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

build() {  # build DIR [cmake args...]: everything, warnings as errors
    local dir=$1; shift
    configure "$dir" -DRAZOVA_TESTS=ON -DRAZOVA_WERROR=ON "$@"
    cmake --build "$dir" -j "$JOBS"
}

run_suite() {  # run_suite DIR
    ctest --test-dir "$1" -j "$JOBS" --output-on-failure --timeout 300
}

run_suite_into() {  # run_suite_into LOG DIR: the suite, its output kept in LOG too
    run_suite "$2" | tee "$1"
}

usage() {
    cat <<'USAGE'
usage: ./go demo [--port N]   install what is missing, build the library, the
                              proxy and pxhost, run a short real session
                              (pxhost demo; its options are passed on)
       ./go test              install what is missing, build everything with
                              warnings as errors and run the whole suite in
                              three legs: native, ASan/UBSan, ThreadSanitizer
       ./go --help            this text
USAGE
}

# One leg of the tests: a banner, the build, the suite; its outcome and
# count in LEG_RESULTS for the summary.
LEG_RESULTS=()
FAILED=0
leg() {  # leg NUMBER NAME DIR [cmake args...] (environment before: env VAR=...)
    local number=$1 name=$2 dir=$3; shift 3
    echo
    echo "=== ./go test: leg $number of 3: $name (in $dir/) ==="
    local log=$TMPDIR/ctest-$number.log status
    if timed "$name build" build "$dir" "$@" && timed "$name suite" run_suite_into "$log" "$dir"; then
        status="passed"
    else
        status="FAILED"
        FAILED=1
    fi
    local counts
    counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log" 2>/dev/null | tail -n1 || true)
    if [ -z "$counts" ]; then
        counts="no test run"
    elif [ "${counts% *}" = 0 ]; then
        counts="${counts#* } tests"
    else
        counts="${counts% *} of ${counts#* } tests failed"
    fi
    LEG_RESULTS+=("$name $status ($counts)")
    echo "=== ./go test: leg $number of 3: $name $status ==="
}

case "${1:-}" in
    -h|--help|help)
        usage
        ;;
    demo)
        shift
        # What the demo runs, and no test suite: quick on a fresh machine.
        build_packages
        configure build -DRAZOVA_TESTS=OFF
        cmake --build build -j "$JOBS" --target razova pxproxy pxhost
        exec ./build/pxhost demo "$@"
        ;;
    test)
        if [ $# -gt 1 ]; then
            echo "./go test: unexpected $2" >&2
            usage >&2
            exit 2
        fi
        test_packages
        # Everything the suites leave in the temporary folder (the
        # sanitizers' files) goes with this folder at the end. The port
        # leases stay machine-wide, so that suites running at the same time
        # (another clone's, say) never take the same port.
        export RAZOVA_TEST_PORT_LEASES="${RAZOVA_TEST_PORT_LEASES:-${TMPDIR:-/tmp}/razova-port-leases}"
        TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/razova-go-test.XXXXXX")
        export TMPDIR
        trap 'rm -rf "$TMPDIR"' EXIT
        leg 1 native build
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
            leg 2 "ASan/UBSan" build-sanitize -DRAZOVA_SANITIZE=ON
        TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1" \
            leg 3 ThreadSanitizer build-tsan -DRAZOVA_TSAN=ON
        echo
        summary=""
        for r in "${LEG_RESULTS[@]}"; do summary+="${summary:+; }$r"; done
        timed_summary
        echo "./go test: $summary"
        exit $FAILED
        ;;
    *)
        if [ -n "${1:-}" ]; then echo "./go: unknown command $1" >&2; else echo "./go: a command is missing" >&2; fi
        usage >&2
        exit 2
        ;;
esac
