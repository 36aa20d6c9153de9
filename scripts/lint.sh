#!/usr/bin/env bash
# The pinned habits, checked (installing clang-format, clang-tidy and
# cppcheck when missing); CI runs it, and so may anyone before a commit.
#   format   the files scripts/formatted-files.txt names follow .clang-format
#   includes no include of the library climbs out of its folder ("../"),
#            which would get round the layers' include views
#   tidy     functions of src/, pxproxy/, pxhost/ within the size and
#            complexity limits of .clang-tidy
#   unused   no function without a caller anywhere (cppcheck)
# A finding listed in scripts/lint-exceptions.txt, with its reason, passes;
# an entry that matches nothing any more is reported, so that the list
# shrinks as the code it excuses goes.
#   scripts/lint.sh [format|includes|tidy|unused]...   (default: all four)
# Environment: RAZOVA_LINT_BUILD, the folder of the configure-only build
# whose compile_commands.json clang-tidy reads (default build-lint).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${RAZOVA_LINT_BUILD:-build-lint}
EXCEPTIONS=scripts/lint-exceptions.txt
FORMATTED=scripts/formatted-files.txt
JOBS=$(nproc 2>/dev/null || echo 2)

. scripts/need-packages.sh
need_packages clang-format clang-tidy cppcheck cmake ninja-build g++ zlib1g-dev

# The C and C++ files the project keeps.
sources() { git ls-files -- "$@" | grep -E '\.(c|cpp|h)$' || true; }

failed=0
fail() {
    echo "lint: $*" >&2
    failed=1
}

# Findings as "check path function" lines on stdin; prints those that no
# exception excuses and records which exceptions were used.
used_exceptions=$(mktemp)
trap 'rm -f "$used_exceptions"' EXIT
unexcused() {
    local check path function
    while read -r check path function; do
        if awk -v c="$check" -v p="$path" -v f="$function" \
            '!/^#/ && $1 == c && $2 == p && $3 == f { found = 1 } END { exit !found }' "$EXCEPTIONS"; then
            echo "$check $path $function" >>"$used_exceptions"
        else
            echo "$check $path $function"
        fi
    done
}

check_format() {
    local files
    if grep -qx 'all' "$FORMATTED"; then
        files=$(sources src pxproxy pxhost tests bench include)
    else
        files=$(grep -v '^#' "$FORMATTED" | sed '/^$/d')
    fi
    [ -n "$files" ] || return 0
    # shellcheck disable=SC2086
    clang-format --dry-run -Werror $files || fail "format: run clang-format -i on the files above"
}

check_includes() {
    local found
    found=$(sources src | xargs grep -nE '^\s*#\s*include\s*"[^"]*\.\./' || true)
    [ -z "$found" ] || fail "includes: name headers from the top of their layer, not through ../:
$found"
}

check_tidy() {
    cmake -S . -B "$BUILD" -G Ninja -DRAZOVA_TESTS=OFF >/dev/null
    local found
    found=$(sources src pxproxy pxhost | grep '\.cpp$' | grep -v '/win32/' |
        xargs -P "$JOBS" -n 4 clang-tidy -p "$BUILD" --quiet 2>/dev/null |
        sed -nE "s#^$PWD/##; s/^([^:]+):[0-9]+:[0-9]+: warning: function '([^']+)' .*\[(readability-[a-z-]+)\]$/\3 \1 \2/p" |
        sed -E 's/^readability-function-cognitive-complexity/complexity/; s/^readability-function-size/size/' |
        sort -u | unexcused) || fail "tidy: clang-tidy itself failed; run it by hand on the files above"
    [ -z "$found" ] || fail "tidy: split these functions, or list them with a reason in $EXCEPTIONS:
$found"
}

check_unused() {
    local found
    # Tests are callers, not subjects: their own test bodies are left out.
    # The test macros become plain functions so that calls inside them count.
    found=$(cppcheck -q --enable=unusedFunction --std=c++20 --language=c++ -I src -I include \
        -DRAZOVA_CALL= '-DTEST(a,b)=void a##_##b()' '-DTEST_F(a,b)=void a##_##b()' '-DTEST_P(a,b)=void a##_##b()' \
        --suppress=missingIncludeSystem src pxproxy pxhost tests bench 2>&1 |
        sed -nE "s/^([^:]+):[0-9]+:[0-9]+: style: The function '([^']+)' is never used\..*/unused \1 \2/p" |
        grep -v '^unused tests/' | sort -u | unexcused || true)
    [ -z "$found" ] || fail "unused: remove these functions, or list them with a reason in $EXCEPTIONS:
$found"
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(format includes tidy unused)
for step in "${steps[@]}"; do
    case "$step" in
        format) check_format ;;
        includes) check_includes ;;
        tidy) check_tidy ;;
        unused) check_unused ;;
        *) echo "usage: scripts/lint.sh [format|includes|tidy|unused]..." >&2; exit 2 ;;
    esac
done

# Exceptions of the checks that ran which matched nothing: the code they
# excused has gone or has been fixed; drop them.
if [ ${#steps[@]} -eq 4 ]; then
    stale=$(grep -v '^#' "$EXCEPTIONS" | awk 'NF >= 3 { print $1, $2, $3 }' | sort -u |
        comm -23 - <(sort -u "$used_exceptions") || true)
    [ -z "$stale" ] || echo "lint: these exceptions match nothing any more; remove them from $EXCEPTIONS:
$stale" >&2
fi

[ "$failed" -eq 0 ] && echo "lint: clean"
exit "$failed"
