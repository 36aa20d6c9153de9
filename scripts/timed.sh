# Sourced by ./go and .ci/run: `timed NAME COMMAND...` runs the command and
# prints at its end how long it took, failed or not, and keeps the line for
# `timed_summary`. Its exit status is the command's.
TIMED_LINES=()
TIMED_START=$SECONDS

timed_format() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

timed() {
    local name=$1 start=$SECONDS rc=0
    shift
    "$@" || rc=$?
    local line
    line="$name: $(timed_format $((SECONDS - start)))"
    [ "$rc" -eq 0 ] || line+=" (failed, exit $rc)"
    TIMED_LINES+=("$line")
    echo "== time: $line"
    return "$rc"
}

timed_summary() {
    echo "== times, $(nproc 2>/dev/null || echo '?') CPUs:"
    local line
    for line in "${TIMED_LINES[@]}"; do echo "   $line"; done
    echo "   total: $(timed_format $((SECONDS - TIMED_START)))"
}
