#!/usr/bin/env bash
# docsim and exhaustive-docsim as the collection grows, beside FAISS
# IndexBinaryHNSW: clustered 1024-bit signatures (bench-docsim's generator,
# records in shuffled order) at 200,000 to 20,000,000 records. Per size:
# createisl time, table size and peak memory; docsim (SEARCH-DOC-ORDER block,
# the fastest of DOCSIM_SETTINGS whose recall@10 reaches 0.9) and
# exhaustive-docsim q/s on 1 and 8 threads over the same number of queries
# at every size (the first records of the shuffled file, a uniform sample),
# recall against exhaustive-docsim on them; HNSW (M 32, built on 8 threads)
# at docsim's recall, interpolated on its efSearch curve, where it fits in
# memory and its build, estimated from the size before, takes at most
# HNSW_MAX_BUILD_S. Prints the table (bench-scale.py) and plots q/s against
# records, log-log, to PNG.
#   bench/bench-scale.sh [WORK_DIR [PNG]]
# Environment: BUILD_DIR (build-bench), FAISS_DIR and PEERS_DIR (as
# bench-faiss.sh), SIZES (records:queries, default "200000:2000
# 1000000:2000 5000000:2000 20000000:2000"), DOCSIM_SETTINGS (default
# "2:30,2:100,2:300,2:1000"), HNSW_EF (default "16 32 64 128 256 512 1024
# 2048": HNSW M 32 built with efConstruction 40 needs large ones past a
# million records), HNSW_MAX_BUILD_S (default 1200), KAVRIN_KERNEL (as
# kavrin reads it).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
peers=${PEERS_DIR:-$repo/../shared/peers}
faiss_dir=${FAISS_DIR:-$(realpath "$repo/..")/faiss-build}
build=${BUILD_DIR:-build-bench}
work=${1:-$(mktemp -d)}
png=${2:-$work/scale-docsim.png}
sizes=${SIZES:-"200000:2000 1000000:2000 5000000:2000 20000000:2000"}
settings=${DOCSIM_SETTINGS:-"2:30,2:100,2:300,2:1000"}
efs=${HNSW_EF:-"16 32 64 128 256 512 1024 2048"}
max_build=${HNSW_MAX_BUILD_S:-1200}
mkdir -p "$work"
work=$(realpath "$work")

[ -f "$peers/build-faiss.sh" ] || { echo "bench-scale.sh: no FAISS peer in $peers" >&2; exit 1; }
faissbench=$(bash "$peers/build-faiss.sh" "$faiss_dir" | tail -n 1)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_BENCH=ON -DKAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target kavrin bench-docsim >/dev/null
kavrin=$(realpath "$build/kavrin")
# Debian's matplotlib belongs to /usr/bin/python3, which a python3 first on
# the PATH (pyenv, a virtual environment) may lack.
python=python3
python3 -c 'import matplotlib' 2>/dev/null || [ ! -x /usr/bin/python3 ] || python=/usr/bin/python3

{ echo "cpu $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), $(nproc) cores"
  echo "faiss_level $(sed -n 's/^FAISS_OPT_LEVEL:[A-Z]*=//p' "$faiss_dir/build/CMakeCache.txt" 2>/dev/null)"
  echo "kernel $("$kavrin" version | sed -n 's/.*this run uses //p')"
  echo "order block"; echo "settings $settings"; } >"$work/run.txt"
(while :; do cut -d ' ' -f 1 /proc/loadavg; sleep 10; done) >"$work/load.txt" &
sampler=$!
trap 'kill $sampler 2>/dev/null || true' EXIT

available_mb() { awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo; }
prev_records="" prev_build=""
for size in $sizes; do
    records=${size%%:*} queries=${size##*:}
    dir="$work/m$records"
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "== $records records, $queries queries ($(date +%T), load $(cut -d ' ' -f 1 /proc/loadavg))"
    "$build/bench-docsim" "$kavrin" "$dir" --records "$records" --queries "$queries" --codes \
        --settings "$settings" --order block | tee "$dir/kavrin.txt"
    rm -f "$dir/sig.bin" "$dir/sig.isl"
    "$python" bench/bench-scale.py truth "$dir/exhaustive-1.out" "$queries" "$dir/truth.i32"
    # faissbench holds the codes twice (its copy and the index's) and the
    # level-0 graph, 64 links of 4 bytes a record; a quarter more for the
    # rest and the page cache.
    need_mb=$(( records * (2 * 128 + 64 * 4) * 5 / 4 / 1048576 ))
    estimate=""
    if [ -n "$prev_build" ]; then
        estimate=$(awk -v t="$prev_build" -v m="$records" -v p="$prev_records" \
            'BEGIN { printf "%.0f", t * m / p * log(m) / log(p) }')
    fi
    if [ "$need_mb" -gt "$(available_mb)" ]; then
        echo "HNSW left out: it needs about $need_mb MB, $(available_mb) MB available" | tee "$dir/note.txt"
    elif [ -n "$estimate" ] && [ "$estimate" -gt "$max_build" ]; then
        echo "HNSW left out: its build would take about $estimate s (from ${prev_build} s at" \
            "$prev_records records), more than $max_build s" | tee "$dir/note.txt"
    else
        faiss() { "$faissbench" "$dir/codes.u8" "$records" "$@" | tee -a "$dir/faiss.txt"; }
        faiss build-hnsw "$dir/hnsw.idx" 8
        prev_build=$(sed -n 's/^hnsw build \([0-9.]*\) s.*/\1/p' "$dir/faiss.txt")
        prev_records=$records
        for ef in $efs; do
            for t in 1 8; do faiss search hnsw$ef "$queries" $t "$dir/truth.i32" "$dir/hnsw.idx"; done
        done
    fi
    rm -f "$dir/hnsw.idx" "$dir/codes.u8"
done
kill "$sampler"
echo "== q/s against records (finished $(date +%T))"
"$python" bench/bench-scale.py "$work" "$png" | tee "$work/table.txt"
