# Sourced by scripts/fuzz-short and scripts/fuzz. Builds the libFuzzer targets with clang in
# build/fuzz (AddressSanitizer + UndefinedBehaviorSanitizer, the libraries instrumented for
# coverage too) and names what the profile file fuzzer reads and writes.

# Inputs kept in the source tree: the regression corpus (findings of earlier searches, each a
# file that once broke the reader) and the reader's test fixtures. The fuzzer only reads them.
FUZZ_SEED_CORPORA=(fuzz/storage/corpus tests/storage/fixtures)
# Options that do not change from one run to the next: the dictionary, a 10 s limit per input
# (a hang is a finding), the memory cap and the largest input tried, in bytes.
FUZZ_COMMON_OPTIONS=(
    -dict=fuzz/storage/profile.dict -timeout=10 -rss_limit_mb=2048 -max_len=65536
    -print_final_stats=1
)

build_fuzz_target() {
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "error: clang++ is needed for the fuzz build (Debian package clang)" >&2
        exit 1
    fi
    cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ \
        -DRATEWICK_BUILD_FUZZ=ON -DRATEWICK_BUILD_UI=OFF -DRATEWICK_BUILD_TESTS=OFF \
        -DRATEWICK_BUILD_BENCH=OFF -DRATEWICK_SANITIZE=address,undefined \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined" >/dev/null
    cmake --build build/fuzz --target profile_file_fuzz -j"${FUZZ_JOBS:-2}"
}

# What the fuzzer runs under; scripts/fuzz-short sets it (use_fixed_addresses).
FUZZ_LAUNCHER=()

# Runs the fuzzer with address space randomisation turned off (setarch, util-linux), where the
# system allows it. The undefined-behaviour checker's test of an object's dynamic type looks the
# type up in a cache indexed by addresses, and that branch counts as coverage: with randomised
# addresses the same inputs give different coverage from run to run, so a fixed seed would
# still take a different path each time.
use_fixed_addresses() {
    if setarch -R true 2>/dev/null; then
        FUZZ_LAUNCHER=(setarch -R)
    else
        echo "warning: address randomisation cannot be turned off here;" \
            "the inputs tried may differ from run to run" >&2
    fi
}

# run_profile_file_fuzz LOG ARGS...: runs the profile file fuzzer with ARGS (corpus directories
# and options), its whole output going to LOG, and shows the end of that output without the
# per-input progress lines. Returns the fuzzer's exit status: 0, or non-zero on a finding.
run_profile_file_fuzz() {
    local log=$1 status=0
    shift
    "${FUZZ_LAUNCHER[@]}" build/fuzz/fuzz/storage/profile_file_fuzz "$@" >"$log" 2>&1 || status=$?
    grep -v -e '# Uses:' -e '^#[0-9]' "$log" | tail -n 30 || true
    return "$status"
}
