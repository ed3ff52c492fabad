#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for a while; crashes are left under
# build-fuzz/artifacts/.
#   tests/fuzz/run.sh [seconds-per-target] [target...]
# Targets: wsj mediaeval khresmoi newline tar file warc docid (default all).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(wsj mediaeval khresmoi newline tar file warc docid)
out=${FUZZ_OUT:-build-fuzz}
cxx=${CXX:-clang++}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
common="-std=c++20 -O1 -g -DKAVRIN_LIBRARY -Isrc $sanitize"
mkdir -p "$out/obj" "$out/artifacts"

objects=()
for src in src/*.cpp; do
    obj="$out/obj/$(basename "${src%.cpp}").o"
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
        $cxx $common -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
    fi
    objects+=("$obj")
done

for t in "${targets[@]}"; do
    if [ "$t" = docid ]; then
        main=tests/fuzz/fuzz-docid.cpp define=
    else
        main=tests/fuzz/fuzz-reader.cpp define="-DFUZZ_FORMAT=\"$t\""
    fi
    $cxx $common -fsanitize=fuzzer $define "$main" "${objects[@]}" -o "$out/fuzz-$t" \
        -Wl,--wrap=_Z5FatalPKcz -lz -lbz2 -lpthread
done

for t in "${targets[@]}"; do
    corpus="$out/corpus-$t"
    mkdir -p "$corpus"
    seeds=()
    [ -d "tests/fuzz/seeds/$t" ] && seeds=("tests/fuzz/seeds/$t")
    echo "== fuzz-$t for ${seconds}s"
    "$out/fuzz-$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=4096 \
        -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 |
        grep -E "^(#[0-9]+[[:space:]]+DONE|==[0-9]+==|SUMMARY|stat::number_of_executed_units|artifact_prefix|Test unit written)" || true
done
