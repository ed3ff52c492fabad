#!/usr/bin/env bash
# kavrin beside FAISS on clustered 1024-bit signatures: exhaustive-docsim
# against IndexBinaryFlat and the compute-bound limit of its kernel, docsim
# at several settings against IndexBinaryHNSW (efSearch 32 to 256) and
# IndexBinaryMultiHash (nflip 1/2), with 1 and 8 threads, at 200,000 and
# 800,000 records. FAISS is built from the peer sources beside the repository
# when absent (about 10 minutes) and only run as a separate program.
#   bench/bench-faiss.sh [WORK_DIR]
# Environment: FAISS_DIR (FAISS build, default ../faiss-build beside the
# repository), PEERS_DIR (default ../shared/peers), BUILD_DIR (build-bench),
# SIZES (default "200000:10000 800000:2000", records:queries),
# DOCSIM_SETTINGS (radius:re-rank list for bench-docsim), DOCSIM_ORDER (its
# SEARCH-DOC-ORDER, default block; empty: the default order), HNSW_EF
# (efSearch values, default "32 48 64 96 128 256"), MH_QUERIES (the
# first queries MultiHash answers, default a tenth of them: nflip 2 is slow;
# its recall is over those queries). IndexBinaryFlat runs with its default
# batches of 32 queries and with all queries in one batch, and counts at
# the faster (eight threads gain from one batch: in small ones they mostly
# wait for each other).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
peers=${PEERS_DIR:-$repo/../shared/peers}
faiss_dir=${FAISS_DIR:-$(realpath "$repo/..")/faiss-build}
build=${BUILD_DIR:-build-bench}
work=${1:-$(mktemp -d)}
sizes=${SIZES:-"200000:10000 800000:2000"}
settings=${DOCSIM_SETTINGS:-"1:100,1:1000,2:10,2:30,2:100,2:300,2:1000,3:300,3:1000"}
order=${DOCSIM_ORDER:-block}
efs=${HNSW_EF:-"32 48 64 96 128 256"}
mkdir -p "$work"
work=$(realpath "$work")

[ -f "$peers/build-faiss.sh" ] || { echo "bench-faiss.sh: no FAISS peer in $peers" >&2; exit 1; }
echo "FAISS peer: building in $faiss_dir when absent"
faissbench=$(bash "$peers/build-faiss.sh" "$faiss_dir" | tail -n 1)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_BENCH=ON -DKAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target kavrin bench-docsim >/dev/null
kavrin=$(realpath "$build/kavrin")

for size in $sizes; do
    records=${size%%:*} queries=${size##*:}
    dir="$work/m$records"
    mkdir -p "$dir"
    echo "== $records records, $queries queries"
    "$build/bench-docsim" "$kavrin" "$dir" --records "$records" --queries "$queries" --codes \
        --settings "$settings" ${order:+--order "$order"} | tee "$dir/kavrin.txt"
    codes="$dir/codes.u8" truth="$dir/truth.i32"
    rm -f "$truth" "$dir/faiss.txt"
    faiss() { "$faissbench" "$codes" "$records" "$@" | tee -a "$dir/faiss.txt"; }
    for t in 1 8; do
        faiss search flat "$queries" $t "$truth"  # the first run writes the true distances
        FAISS_QBS=$queries faiss search flat "$queries" $t "$truth"
    done
    mh_queries=${MH_QUERIES:-$((queries / 10))}
    for kind in mh1 mh2; do
        for t in 1 8; do faiss search $kind "$mh_queries" $t "$truth"; done
    done
    faiss build-hnsw "$dir/hnsw.idx" 8
    for ef in $efs; do
        for t in 1 8; do faiss search hnsw$ef "$queries" $t "$truth" "$dir/hnsw.idx"; done
    done
    rm -f "$dir/hnsw.idx" "$codes"
    echo "== side by side, $records records"
    python3 bench/bench-faiss.py "$dir" | tee "$dir/table.txt"
done
