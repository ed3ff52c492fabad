#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for a while; crashes are left under
# build-fuzz/artifacts/.
#   tests/fuzz/run.sh [seconds-per-target] [target...]
# Targets: wsj mediaeval khresmoi newline tar file warc docid config mapping
# stoplist termstats sigfile issl topic-wsj topic-filelist_rf topic-plagdet topic-trec
# rf (default all).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(wsj mediaeval khresmoi newline tar file warc docid config mapping
    stoplist termstats sigfile issl topic-wsj topic-filelist_rf topic-plagdet topic-trec rf)
out=${FUZZ_OUT:-build-fuzz}
cxx=${CXX:-clang++}

# libFuzzer's runtime is in clang's compiler-rt package, which a clang
# install may lack; scripts/install-deps.sh installs it (as root).
links_fuzzers() {
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
        "$cxx" -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null >/dev/null 2>&1
}
if ! links_fuzzers; then
    bash scripts/install-deps.sh
    links_fuzzers || { echo "$0: $cxx cannot link libFuzzer targets: install clang and libclang-rt-dev (scripts/install-deps.sh as root)" >&2; exit 1; }
fi
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
common="-std=c++20 -O1 -g -DKAVRIN_LIBRARY -Isrc $sanitize"
mkdir -p "$out/obj" "$out/artifacts"

# Objects and targets are built $jobs at a time.
jobs=${FUZZ_JOBS:-$(nproc)}
pending=0 build_failed=0
spawn() {
    "$@" &
    pending=$((pending + 1))
    if [ "$pending" -ge "$jobs" ]; then
        wait -n || build_failed=1
        pending=$((pending - 1))
    fi
}
finish() {
    while [ "$pending" -gt 0 ]; do
        wait -n || build_failed=1
        pending=$((pending - 1))
    done
    [ "$build_failed" -eq 0 ] || { echo "$0: building the fuzz targets failed" >&2; exit 1; }
}

objects=()
for src in src/*.cpp; do
    obj="$out/obj/$(basename "${src%.cpp}").o"
    # Each instruction set's distance kernels are built with its own flags.
    isa=()
    case $(basename "$src") in
        kavrin-kernel-avx2.cpp) isa=(-mavx2 -mpopcnt) ;;
        kavrin-kernel-avx512.cpp) isa=(-mavx512f -mavx512vpopcntdq -mpopcnt) ;;
    esac
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find src -name '*.h' -newer "$obj")" ]; then
        spawn $cxx $common "${isa[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
    fi
    objects+=("$obj")
done
finish

for t in "${targets[@]}"; do
    if [ "$t" = docid ]; then
        main=tests/fuzz/fuzz-docid.cpp define=
    elif [ -f "tests/fuzz/fuzz-$t.cpp" ] || [ "${t#topic-}" != "$t" ]; then
        # The targets built on fuzz-run.h.
        main=tests/fuzz/fuzz-$t.cpp define=
        [ "${t#topic-}" = "$t" ] || main=tests/fuzz/fuzz-topic.cpp define="-DFUZZ_TOPIC_FORMAT=\"${t#topic-}\""
    else
        main=tests/fuzz/fuzz-reader.cpp define="-DFUZZ_FORMAT=\"$t\""
    fi
    # A target that includes a module's source leaves out that module's object.
    linked=()
    for obj in "${objects[@]}"; do
        grep -q "^#include \"\.\./\.\./src/$(basename "${obj%.o}").cpp\"" "$main" || linked+=("$obj")
    done
    spawn $cxx $common -fsanitize=fuzzer $define "$main" "${linked[@]}" -o "$out/fuzz-$t" \
        -lz -lbz2 -lpthread
done
finish

# A target that crashes, leaks, runs out of memory or time on one input
# fails the script; the input is left under $out/artifacts/.
failed=()
for t in "${targets[@]}"; do
    corpus="$out/corpus-$t"
    mkdir -p "$corpus"
    seeds=()
    [ -d "tests/fuzz/seeds/$t" ] && seeds=("tests/fuzz/seeds/$t")
    echo "== fuzz-$t for ${seconds}s"
    log="$out/fuzz-$t.log"
    status=0 started=$SECONDS
    "$out/fuzz-$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=4096 -close_fd_mask=3 \
        -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 "$corpus" "${seeds[@]}" >"$log" 2>&1 ||
        status=$?
    grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)" "$log" || true
    echo "   $((SECONDS - started)) s"
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$log" >&2
        echo "fuzz-$t failed with status $status (whole log: $log)" >&2
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "$0: fuzz targets failed: ${failed[*]}; the inputs are under $out/artifacts/" >&2
    exit 1
fi
