# Sourced by scripts/fuzz-short and scripts/fuzz. Builds the libFuzzer targets with clang in
# build/fuzz (AddressSanitizer + UndefinedBehaviorSanitizer, the libraries instrumented for
# coverage too) and names what each fuzzer reads and writes.

# Every fuzzer, by the name of its target without the _fuzz: the profile file reader, and the
# packet decoders (the capture program's recorder and cut, the split into wire datagrams, the
# IPv6 walk, the record stream).
FUZZ_TARGETS=(profile_file frame_recorder header_cut wire_segments ipv6_walk capture_record)

# fuzz_area TARGET: the folder of fuzz/ that holds the target.
fuzz_area() {
    case "$1" in
    profile_file) echo storage ;;
    *) echo packets ;;
    esac
}

# fuzz_seed_corpora TARGET: the inputs kept in the source tree, which the fuzzer only reads:
# the regression corpus (findings of earlier searches, each a file that once broke a decoder,
# and seeds kept from short runs) and, for the profile reader, its test fixtures.
fuzz_seed_corpora() {
    case "$1" in
    profile_file) echo fuzz/storage/corpus tests/storage/fixtures ;;
    *) echo "fuzz/packets/corpus/$1" ;;
    esac
}

# fuzz_options TARGET: options that do not change from one run to the next: a 10 s limit per
# input (a hang is a finding), the memory cap, the largest input tried in bytes, and the
# profile reader's dictionary. Packet inputs are a few frames of at most a few hundred bytes.
fuzz_options() {
    echo -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    case "$1" in
    profile_file) echo -dict=fuzz/storage/profile.dict -max_len=65536 ;;
    *) echo -max_len=1024 ;;
    esac
}

# fuzz_short_runs TARGET: the inputs scripts/fuzz-short tries. The profile reader takes some
# 1000 inputs a second on this 2-core machine (about 40 s); the packet decoders are far
# faster: the recorder some 15,000 a second (about 10 s), the others over 100,000.
fuzz_short_runs() {
    case "$1" in
    profile_file) echo 40000 ;;
    frame_recorder) echo 150000 ;;
    *) echo 500000 ;;
    esac
}

build_fuzz_targets() {
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "error: clang++ is needed for the fuzz build (Debian package clang)" >&2
        exit 1
    fi
    cmake --preset fuzz >/dev/null
    local targets=() target
    for target in "${FUZZ_TARGETS[@]}"; do
        targets+=("${target}_fuzz")
    done
    cmake --build build/fuzz --target "${targets[@]}" -j"${FUZZ_JOBS:-2}"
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

# run_fuzz TARGET LOG ARGS...: runs TARGET's fuzzer with its seed corpora, its options and ARGS
# (the corpus directory it writes first, then further options), its whole output going to LOG,
# and shows the end of that output without the per-input progress lines. Returns the fuzzer's
# exit status: 0, or non-zero on a finding.
run_fuzz() {
    local target=$1 log=$2 status=0
    shift 2
    local out=$1
    shift
    # shellcheck disable=SC2046 # word lists, no spaces in them
    "${FUZZ_LAUNCHER[@]}" "build/fuzz/fuzz/$(fuzz_area "$target")/${target}_fuzz" "$out" \
        $(fuzz_seed_corpora "$target") $(fuzz_options "$target") "$@" >"$log" 2>&1 || status=$?
    grep -v -e '# Uses:' -e '^#[0-9]' "$log" | tail -n 30 || true
    return "$status"
}
