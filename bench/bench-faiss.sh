#!/usr/bin/env bash
# kavrin beside FAISS on clustered 1024-bit signatures: exhaustive-docsim
# against IndexBinaryFlat and the compute-bound limit of its kernel, docsim
# at several settings against IndexBinaryHNSW (efSearch 10 to 2048, q/s
# interpolated at docsim's recall) and IndexBinaryMultiHash (nflip 1/2),
# with 1 and 8 threads, at 200,000 and 1,000,000 records. FAISS is built
# from the peer sources beside the repository when absent (about 10
# minutes) and only run as a separate program.
#   bench/bench-faiss.sh [WORK_DIR]
# The generator writes the records in shuffled order, so the queries (the
# first records, as both peers take them) are a uniform sample of the
# clusters. The peers run interleaved: each round runs kavrin (once per
# kernel) and then FAISS, and each figure counts at its best round; the load
# average is sampled through the run and printed with the table.
# Environment: FAISS_DIR (FAISS build, default ../faiss-build beside the
# repository), PEERS_DIR (default ../shared/peers), BUILD_DIR (build-bench),
# SIZES (default "200000:10000 1000000:5000", records:queries),
# KAVRIN_KERNELS (KAVRIN_KERNEL values, one table each, default
# KAVRIN_KERNEL or "native", the widest kernel the CPU runs; e.g.
# "native avx2"), ROUNDS (default 2),
# DOCSIM_SETTINGS (radius:re-rank list for bench-docsim), DOCSIM_ORDER (its
# SEARCH-DOC-ORDER, default block; empty: the default order), HNSW_EF
# (efSearch values, default "10 16 32 64 128 256 512 1024 2048"),
# MH_QUERIES (the first queries MultiHash answers, default a tenth of them:
# nflip 2 is slow; its recall is over those queries; run in the first round
# only).
# IndexBinaryFlat runs with its default batches of 32 queries and with all
# queries in one batch, and counts at the faster (eight threads gain from
# one batch: in small ones they mostly wait for each other).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
peers=${PEERS_DIR:-$repo/../shared/peers}
faiss_dir=${FAISS_DIR:-$(realpath "$repo/..")/faiss-build}
build=${BUILD_DIR:-build-bench}
work=${1:-$(mktemp -d)}
sizes=${SIZES:-"200000:10000 1000000:5000"}
kernels=${KAVRIN_KERNELS:-${KAVRIN_KERNEL:-native}}
rounds=${ROUNDS:-2}
settings=${DOCSIM_SETTINGS:-"1:100,1:1000,2:10,2:30,2:100,2:300,2:1000,3:300,3:1000"}
order=${DOCSIM_ORDER:-block}
efs=${HNSW_EF:-"10 16 32 64 128 256 512 1024 2048"}
mkdir -p "$work"
work=$(realpath "$work")

[ -f "$peers/build-faiss.sh" ] || { echo "bench-faiss.sh: no FAISS peer in $peers" >&2; exit 1; }
echo "FAISS peer: building in $faiss_dir when absent"
faissbench=$(bash "$peers/build-faiss.sh" "$faiss_dir" | tail -n 1)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_BENCH=ON -DKAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target kavrin bench-docsim >/dev/null
kavrin=$(realpath "$build/kavrin")

faiss_level=$(sed -n 's/^FAISS_OPT_LEVEL:[A-Z]*=//p' "$faiss_dir/build/CMakeCache.txt" 2>/dev/null)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
# Runs a command with KAVRIN_KERNEL set to $1 ("native": unset).
with_kernel() {
    local k=$1; shift
    if [ "$k" = native ]; then env -u KAVRIN_KERNEL "$@"; else KAVRIN_KERNEL=$k "$@"; fi
}

for size in $sizes; do
    records=${size%%:*} queries=${size##*:}
    dir="$work/m$records"
    mkdir -p "$dir"
    rm -rf "$dir/faiss.txt" "$dir/truth.i32" "$dir"/*-[0-9]*/
    { echo "cpu $cpu, $(nproc) cores"; echo "faiss_level ${faiss_level:-unknown}"
      echo "kernels $kernels"; echo "rounds $rounds"; echo "order ${order:-discovery}"; } >"$dir/run.txt"
    (while :; do cut -d ' ' -f 1 /proc/loadavg; sleep 10; done) >"$dir/load.txt" &
    sampler=$!
    trap 'kill $sampler 2>/dev/null || true' EXIT
    echo "== $records records, $queries queries, $rounds rounds"
    codes="$dir/codes.u8" truth="$dir/truth.i32"
    faiss() { "$faissbench" "$codes" "$records" "$@" | tee -a "$dir/faiss.txt"; }
    for round in $(seq "$rounds"); do
        for k in $kernels; do
            run="$dir/$k-$round"
            mkdir -p "$run"
            with_kernel "$k" "$kavrin" version | sed -n 's/.*this run uses //p' >"$run/kernel.txt"
            echo "-- round $round, kavrin kernel $(cat "$run/kernel.txt")"
            # The codes are the same in every run: the first one writes them.
            with_kernel "$k" "$build/bench-docsim" "$kavrin" "$run" --records "$records" \
                --queries "$queries" $([ -f "$codes" ] || echo --codes) \
                --settings "$settings" ${order:+--order "$order"} | tee "$run/kavrin.txt"
            [ -f "$codes" ] || mv "$run/codes.u8" "$codes"
            rm -f "$run/sig.bin" "$run/sig.isl"
        done
        echo "-- round $round, FAISS ($faiss_level)"
        for t in 1 8; do
            faiss search flat "$queries" $t "$truth"  # the first run writes the true distances
            FAISS_QBS=$queries faiss search flat "$queries" $t "$truth"
        done
        if [ "$round" = 1 ]; then
            mh_queries=${MH_QUERIES:-$((queries / 10))}
            for kind in mh1 mh2; do
                for t in 1 8; do faiss search $kind "$mh_queries" $t "$truth"; done
            done
            faiss build-hnsw "$dir/hnsw.idx" 8
        fi
        for ef in $efs; do
            for t in 1 8; do faiss search hnsw$ef "$queries" $t "$truth" "$dir/hnsw.idx"; done
        done
    done
    kill "$sampler"
    rm -f "$dir/hnsw.idx" "$codes"
    echo "== side by side, $records records"
    python3 bench/bench-faiss.py "$dir" | tee "$dir/table.txt"
done
