#!/usr/bin/env bash
# Strong scaling across MPI ranks on one machine: topic runs over a resident
# signature file divided among the ranks, exhaustive-docsim and index, with
# 1, 2, 4 and 8 ranks pinned to cores and THREADS threads per rank, beside
# the machine's plain memory-read rate at the same number of threads (from
# bench-search). Every run's output is compared with the run without mpirun;
# docsim over per-rank ISSL tables, whose merged lists differ from one
# table's, reports recall@10 against exhaustive-docsim beside one table's.
#
#   bench/bench-scaling.sh [build-dir [work-dir]]
#
# Environment: RECORDS (records of the topic runs, 2,000,000 of W = 1024,
# 177 bytes each), TOPICS (200), K (TOPIC-OUTPUT-K, 1000), THREADS (per
# rank, 1), DOCSIM_RECORDS (200,000), DOCSIM_QUERIES (2,000), INDEX_MB (200),
# RANKS ("1 2 4 8"). Time it alone, under the benchmark lock of the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
work=${2:-$(mktemp -d)}
records=${RECORDS:-2000000}
topics=${TOPICS:-200}
k=${K:-1000}
threads=${THREADS:-1}
docsim_records=${DOCSIM_RECORDS:-200000}
docsim_queries=${DOCSIM_QUERIES:-2000}
index_mb=${INDEX_MB:-200}
rank_counts=${RANKS:-"1 2 4 8"}
mkdir -p "$work"
work=$(cd "$work" && pwd)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_BENCH=ON -DKAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target kavrin bench-search >/dev/null
kavrin=$(cd "$build" && pwd)/kavrin
cores=$(nproc)

echo "machine: $cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); $(mpirun --version | head -n 1)"

# Signature files of random bits (names D00000000, ...), wsj topics and a
# wsj text collection of words with a skewed frequency.
/usr/bin/python3 - "$work" "$records" "$docsim_records" "$topics" "$index_mb" <<'PY'
import os, struct, sys
import numpy as np
work, records, docsim_records, topics, index_mb = sys.argv[1], *map(int, sys.argv[2:])
rng = np.random.default_rng(7)
def signatures(path, m, width=1024, n=16):
    header = struct.pack("<6i", 88, 2, n, width, 21, 0) + b"TRADITIONAL".ljust(64, b"\0")
    size = n + 33 + width // 8
    with open(path, "wb") as f:
        f.write(header)
        for first in range(0, m, 500000):
            count = min(500000, m - first)
            rec = np.zeros((count, size), dtype=np.uint8)
            names = np.frombuffer(b"".join(b"D%08d" % i for i in range(first, first + count)), dtype=np.uint8)
            rec[:, :9] = names.reshape(count, 9)
            fields = np.zeros((count, 8), dtype="<i4")
            fields[:, 3] = rng.integers(0, 1000, count)
            fields[:, 4] = 2147483647
            fields[:, 5] = -1
            rec[:, n + 1:n + 33] = fields.view(np.uint8).reshape(count, 32)
            rec[:, n + 33:] = rng.integers(0, 256, (count, width // 8), dtype=np.uint8)
            f.write(rec.tobytes())
signatures(os.path.join(work, "topic.sig"), records)
signatures(os.path.join(work, "docsim.sig"), docsim_records)
# Clusters of near-duplicates (each record its cluster's base with 10 % of
# the bits flipped), where ISSL tables find neighbours.
def clustered(path, m, width=1024, n=16, clusters=2000):
    bases = rng.integers(0, 2, (clusters, width), dtype=np.uint8)
    size = n + 33 + width // 8
    rec = np.zeros((m, size), dtype=np.uint8)
    rec[:, :9] = np.frombuffer(b"".join(b"C%08d" % i for i in range(m)), dtype=np.uint8).reshape(m, 9)
    fields = np.zeros((m, 8), dtype="<i4")
    fields[:, 4], fields[:, 5] = 2147483647, -1
    rec[:, n + 1:n + 33] = fields.view(np.uint8).reshape(m, 32)
    bits = bases[rng.integers(0, clusters, m)] ^ (rng.random((m, width)) < 0.10)
    rec[:, n + 33:] = np.packbits(bits.astype(np.uint8), axis=1, bitorder="little")
    with open(path, "wb") as f:
        f.write(struct.pack("<6i", 88, 2, n, width, 21, 0) + b"TRADITIONAL".ljust(64, b"\0"))
        f.write(rec.tobytes())
clustered(os.path.join(work, "cluster.sig"), docsim_records)
words = [f"w{i}" for i in range(20000)]
def topic_file(path, count):
    with open(path, "w") as f:
        for t in range(count):
            f.write(f"T{t} " + " ".join(words[int(i)] for i in rng.zipf(1.3, 3) % 20000) + "\n")
topic_file(os.path.join(work, "topics-1"), 1)
topic_file(os.path.join(work, "topics-n"), topics + 1)
os.makedirs(os.path.join(work, "docs"), exist_ok=True)
per_file = index_mb * 1000000 // 64
for n in range(64):
    with open(os.path.join(work, "docs", f"part{n:02d}"), "w") as f:
        written, d = 0, 0
        while written < per_file:
            text = " ".join(words[int(i)] for i in rng.zipf(1.2, 300) % 20000)
            doc = f"<DOC>\n<DOCNO> P{n}D{d} </DOCNO>\n{text}\n</DOC>\n"
            f.write(doc)
            written += len(doc)
            d += 1
PY

cat >"$work/config.txt" <<CONF
SIGNATURE-CACHE-SIZE = 4096
TOPIC-FORMAT = wsj
TOPIC-OUTPUT-K = $k
CHARMASK = alnum
STEMMER = none
SEARCH-THREADING = multi
SEARCH-THREADS = $threads
SEARCH-DOC-THREADS = $threads
SEARCH-DOC-TOPK = 10
SIGNATURE-WIDTH = 1024
SIGNATURE-DENSITY = 21
MAX-DOCNAME-LENGTH = 16
SIGNATURE-METHOD = TRADITIONAL
TARGET-PATH = docs
TARGET-FORMAT = wsj
INDEX-THREADING = multi
INDEX-THREADS = $threads
CONF

now() { date +%s.%N; }
# run RANKS ARGS...: the mode alone (RANKS 0) or under mpirun, each rank
# bound to THREADS cores of its own; prints the wall-clock seconds.
run() {
    local ranks=$1 start
    shift
    start=$(now)
    if [ "$ranks" = 0 ]; then
        (cd "$work" && "$kavrin" "$@" >"$work/out" 2>"$work/err")
    else
        (cd "$work" && mpirun --allow-run-as-root --bind-to core --map-by "slot:PE=$threads" \
            -n "$ranks" "$kavrin" "$@" >"$work/out" 2>"$work/err" </dev/null)
    fi
    echo "$(now) - $start" | bc -l
}
same() { cmp -s "$1" "$2" && echo "same output" || echo "OUTPUT DIFFERS"; }
fits() { [ $(( $1 * threads )) -le "$cores" ]; }

echo
echo "== plain memory read (bench-search, $records-record buffer)"
"$build/bench-search" "$records" 16 100 3 1000 10 2>/dev/null |
    sed -n 's/.*plain\( memory\)\? read, \([0-9]*\) threads\?: *\([0-9.]*\) GB\/s.*/\2 thread(s): \3 GB\/s/p'

echo
echo "== topic runs: $records records ($(( records * 177 / 1000000 )) MB), k $k, $threads thread(s) per rank; ms per topic = (time of $((topics + 1)) topics - time of 1) / $topics"
sig=(-SIGNATURE-PATH topic.sig -TOPIC-OUTPUT-PATH run)
t1=$(run 0 topic "${sig[@]}" -TOPIC-PATH topics-1)
tn=$(run 0 topic "${sig[@]}" -TOPIC-PATH topics-n)
cp "$work/run" "$work/run.alone"
alone=$(echo "($tn - $t1) * 1000 / $topics" | bc -l)
printf "alone:    %8.2f ms per topic\n" "$alone"
for ranks in $rank_counts; do
    fits "$ranks" || continue
    t1=$(run "$ranks" topic "${sig[@]}" -TOPIC-PATH topics-1)
    tn=$(run "$ranks" topic "${sig[@]}" -TOPIC-PATH topics-n)
    ms=$(echo "($tn - $t1) * 1000 / $topics" | bc -l)
    [ "$ranks" = 1 ] && one=$ms
    printf "%d ranks: %8.2f ms per topic  %7.1f topics/s  speed-up over 1 rank %5.2f  %s\n" "$ranks" \
        "$ms" "$(echo "1000 / $ms" | bc -l)" "$(echo "$one / $ms" | bc -l)" "$(same "$work/run" "$work/run.alone")"
done

echo
echo "== exhaustive-docsim: $docsim_records records, $docsim_queries queries, k 10, $threads thread(s) per rank (search time at rank 0)"
ds=(exhaustive-docsim -SIGNATURE-PATH docsim.sig -SEARCH-DOC-LAST $((docsim_queries - 1)))
run 0 "${ds[@]}" >/dev/null
cp "$work/out" "$work/docsim.alone"
printf "alone:    %8.0f queries/s\n" "$(echo "$docsim_queries * 1000 / $(sed -n 's/search time \([0-9.]*\)ms/\1/p' "$work/err")" | bc -l)"
for ranks in $rank_counts; do
    fits "$ranks" || continue
    run "$ranks" "${ds[@]}" >/dev/null
    qps=$(echo "$docsim_queries * 1000 / $(sed -n 's/search time \([0-9.]*\)ms/\1/p' "$work/err")" | bc -l)
    [ "$ranks" = 1 ] && one=$qps
    printf "%d ranks: %8.0f queries/s  speed-up over 1 rank %5.2f  %s\n" "$ranks" "$qps" \
        "$(echo "$qps / $one" | bc -l)" "$(same "$work/out" "$work/docsim.alone")"
done

echo
echo "== docsim: $docsim_records clustered records, $docsim_queries queries, k 10, one ISSL table per rank; recall@10 against exhaustive-docsim"
# recall FILE: the share of the exhaustive neighbours in FILE's lists.
recall() {
    /usr/bin/python3 - "$1" "$work/cluster.exhaustive" <<'PY'
import sys
def lists(path):
    out = {}
    for line in open(path):
        f = line.split()
        out.setdefault(f[0], set()).add(f[2])
    return out
found, truth = lists(sys.argv[1]), lists(sys.argv[2])
print("%.4f" % (sum(len(found.get(q, set()) & t) for q, t in truth.items()) / sum(len(t) for t in truth.values())))
PY
}
cl=(-SIGNATURE-PATH cluster.sig -ISL-PATH cluster.isl -SEARCH-DOC-LAST $((docsim_queries - 1)))
run 0 exhaustive-docsim "${cl[@]}" >/dev/null
cp "$work/out" "$work/cluster.exhaustive"
run 0 createisl "${cl[@]}" >/dev/null
run 0 docsim "${cl[@]}" >/dev/null
one_table=$(recall "$work/out")
printf "alone:    %8.0f queries/s  recall@10 %s (one table)\n" \
    "$(echo "$docsim_queries * 1000 / $(sed -n 's/search time \([0-9.]*\)ms/\1/p' "$work/err")" | bc -l)" "$one_table"
for ranks in $rank_counts; do
    fits "$ranks" || continue
    run "$ranks" createisl "${cl[@]}" >/dev/null
    run "$ranks" docsim "${cl[@]}" >/dev/null
    printf "%d ranks: %8.0f queries/s  recall@10 %s merged from %d table(s), one table %s\n" "$ranks" \
        "$(echo "$docsim_queries * 1000 / $(sed -n 's/search time \([0-9.]*\)ms/\1/p' "$work/err")" | bc -l)" \
        "$(recall "$work/out")" "$ranks" "$one_table"
done

echo
echo "== index: $index_mb MB of wsj text in 64 files, $threads worker(s) per rank"
bytes=$(du -sb "$work/docs" | cut -f1)
t=$(run 0 index -SIGNATURE-PATH index.sig)
cp "$work/index.sig" "$work/index.alone"
printf "alone:    %6.2f s  %7.1f MB/s\n" "$t" "$(echo "$bytes / $t / 1000000" | bc -l)"
for ranks in $rank_counts; do
    fits "$ranks" || continue
    t=$(run "$ranks" index -SIGNATURE-PATH index.sig)
    [ "$ranks" = 1 ] && one=$t
    printf "%d ranks: %6.2f s  %7.1f MB/s  speed-up over 1 rank %5.2f  %s\n" "$ranks" "$t" \
        "$(echo "$bytes / $t / 1000000" | bc -l)" "$(echo "$one / $t" | bc -l)" \
        "$(same "$work/index.sig" "$work/index.alone")"
done
