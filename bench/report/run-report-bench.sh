#!/bin/sh
# The real program's report of 100 profiles with ten years of history each: elapsed time and
# peak resident memory of `ratewick --report` in every format (targets: 0.5 s, 100 MB). The CPU
# time says more than the elapsed time on a machine that others share.
# usage: bench/report/run-report-bench.sh BUILD_DIRECTORY   (e.g. build/dev)
set -eu
build=${1:?usage: $0 BUILD_DIRECTORY}
work=$(mktemp -d "${TMPDIR:-/tmp}/ratewick-report-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/bench/report/report_bench" --make-profiles "$work/profiles"
mkdir -m 700 "$work/run"
for format in text csv json prometheus; do
    (cd "$work" && XDG_RUNTIME_DIR="$work/run" python3 - "$(realpath "$OLDPWD/$build/app/ratewick")" "$format" <<'PY'
import resource, subprocess, sys, time
binary, format = sys.argv[1], sys.argv[2]
started = time.monotonic()
result = subprocess.run([binary, "--report", "--format", format], stdout=subprocess.PIPE)
elapsed = time.monotonic() - started
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%-10s %6.3f s elapsed  %6.3f s CPU  %6.1f MB peak resident  %8d bytes out  exit %d" % (
    format, elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024,
    len(result.stdout), result.returncode))
PY
    )
done
