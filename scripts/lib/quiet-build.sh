# Sourced by scripts/run. Runs a build with one progress line instead of its output: the whole
# output goes to a log, and is shown only when the build fails.

# quiet_build LOG COMMAND...: runs COMMAND, its output into LOG; on a terminal one line counts
# the steps ("[12/117]" lines of ninja), elsewhere a line at the start and one at the end. On
# failure prints the whole log and returns the command's status.
quiet_build() {
    local log=$1 status=0
    shift
    mkdir -p "$(dirname "$log")"
    local tty=0
    [ -t 1 ] && tty=1
    [ "$tty" -eq 1 ] || echo "Building Ratewick (the whole output goes to $log)..."
    "$@" >"$log" 2>&1 &
    local build=$!
    if [ "$tty" -eq 1 ]; then
        local step
        while kill -0 "$build" 2>/dev/null; do
            step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" 2>/dev/null | tail -n 1 || true)
            printf '\rBuilding Ratewick %s ' "${step:-...}"
            sleep 0.5
        done
        printf '\r\033[K'
    fi
    wait "$build" || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$log"
        echo "The build failed (status $status); its whole output is above and in $log." >&2
        return "$status"
    fi
    echo "Built."
}
