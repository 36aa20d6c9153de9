#!/usr/bin/env bash
# One entry for a fresh Debian machine:
#   ./go demo   install what is missing, build, run a short real session
#   ./go test   install what is missing, build, run the whole test suite
#               (native, then the sanitizer build)
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)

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

native_packages() {
    need_packages cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
}

build() {  # build DIR [cmake args...]
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

run_suite() {  # run_suite DIR
    ctest --test-dir "$1" -j "$JOBS" --output-on-failure --timeout 300
}

case "${1:-}" in
    demo)
        native_packages
        build build
        exec ./build/pxhost demo
        ;;
    test)
        native_packages
        build build
        run_suite build
        build build-sanitize -DRAZOVA_SANITIZE=ON
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite build-sanitize
        ;;
    *)
        echo "usage: ./go demo | ./go test" >&2
        exit 2
        ;;
esac
