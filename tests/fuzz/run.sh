#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) with CMake, from the flags the program is built with, and runs
# each for a while; crashes are left under build-fuzz/artifacts/.
#   tests/fuzz/run.sh [seconds-per-target] [target...]
# Targets: every one tests/fuzz/CMakeLists.txt defines (the list is written
# to build-fuzz/fuzz-targets), by default all.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
targets=("$@")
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
mkdir -p "$out"
# -O1 -g with assertions on: fast enough to fuzz, and a crash's stack reads
# as the source does.
cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKAVRIN_FUZZ=ON -DKAVRIN_SANITIZE=address,undefined \
    -DKAVRIN_TESTS=OFF -DKAVRIN_MPI=OFF >"$out/configure.log" 2>&1 ||
    { cat "$out/configure.log" >&2; echo "$0: configuring the fuzz build failed" >&2; exit 1; }
[ ${#targets[@]} -gt 0 ] || mapfile -t targets <"$out/fuzz-targets"
cmake --build "$out" --parallel "${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz-}" ||
    { echo "$0: building the fuzz targets failed" >&2; exit 1; }
mkdir -p "$out/artifacts"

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
