#!/usr/bin/env bash
# One entry for a fresh Debian machine:
#   ./go demo   install what is missing, build the library, the proxy and
#               the host, run a short real session
#   ./go test   install what is missing, build everything with warnings as
#               errors, run the whole test suite (native, then the
#               ASan/UBSan build, then the ThreadSanitizer build)
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)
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
    need_packages cmake ninja-build g++ zlib1g-dev
}

test_packages() {
    need_packages cmake ninja-build g++ zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev curl openssl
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

case "${1:-}" in
    demo)
        # What the demo runs, and no test suite: quick on a fresh machine.
        build_packages
        configure build -DRAZOVA_TESTS=OFF
        cmake --build build -j "$JOBS" --target razova pxproxy pxhost
        exec ./build/pxhost demo
        ;;
    test)
        test_packages
        timed "native build" build build
        timed "native suite" run_suite build
        timed "ASan/UBSan build" build build-sanitize -DRAZOVA_SANITIZE=ON
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
            timed "ASan/UBSan suite" run_suite build-sanitize
        timed "TSan build" build build-tsan -DRAZOVA_TSAN=ON
        TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1" \
            timed "TSan suite" run_suite build-tsan
        timed_summary
        ;;
    *)
        echo "usage: ./go demo | ./go test" >&2
        exit 2
        ;;
esac
