#!/usr/bin/env bash
# The cost of the exact second stage: kavrin topic with the english-adhoc
# preset (W 4096) ranking by signatures alone (RERANK-DEPTH 0) beside the same
# ranking with its first 1000 entries scored by BM25 over the term file
# (RERANK-DEPTH 1000), on the TREC records bench-index.sh times
# (make-trec-corpus.py: the machine's documentation, 670 MB by default).
#
#   bench-rerank.sh KAVRIN_BINARY [WORKDIR [MEGABYTES [ROUNDS]]]
#
# A work directory that already holds corpus.trec (bench-index.sh's, say)
# keeps it. The corpus is indexed once with the preset plus -FORWARD-PATH
# (8 workers). 200 short topics (2 or 3 words of one record, words of 4
# letters or more outside the stop list, seen in at least 5 and at most 5 % of
# 20,000 sampled records) make a TREC topic file. Each round runs every run
# below on a file of 1 topic and on a file of 201 topics (the same first
# topic and 200 more), the runs in turn, so that a change of load falls on
# all, and on a file of the first 2 topics; the time per topic is the
# difference of the 201- and 2-topic wall times over 199, which leaves out
# start-up (loading the signature file, the statistics and the term file,
# and the bit columns, which are made at the second ranking of a run). What
# the second topic costs beyond a topic (the 2-topic run less the 1-topic
# run and one topic) is printed as the columns' making.
#
# The preset ranks through bit columns (SEARCH-LAYOUT columns); the same
# rankings by the row scan, and the first stage at K 10, are timed beside it.
#
# Printed: the median over the rounds of each run's time per topic, the
# second stage's ratio to signatures alone (target: at most 1.5), the spread
# of the rounds, the median wall time of the 1-topic runs (start-up
# included), the second stage's own time per topic, whether the layouts rank
# alike, the term file's size against the collection's (target: at most
# half) and the machine (cores, AVX2 or AVX-512, the kernels used, the load).
# When libxapian-dev is at hand (installed when run as root), Xapian's BM25
# top 1000 and top 10 over the same records and topics (the peer of
# ../shared/peers/bm25, its per-query time as it measures it) are printed
# beside them, with each run's ratio to the peer at its depth (target at
# K 10: at most 1); XAPIAN=0 leaves them out. A kavrin without the term file
# or the second stage stops the benchmark with its message.
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 4 ] || { echo "usage: bench-rerank.sh KAVRIN_BINARY [WORKDIR [MEGABYTES [ROUNDS]]]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$1" ] || { echo "bench-rerank.sh: $1 is not an executable" >&2; exit 2; }
kavrin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if [ $# -ge 2 ]; then
    mkdir -p "$2"
    work=$(cd "$2" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
megabytes=${3:-670}
rounds=${4:-5}
topics=200
depth=1000
threads=8
peer=$(cd "$root/.." && pwd)/shared/peers/bm25
python=/usr/bin/python3

cd "$work"
[ -s corpus.trec ] || "$python" "$root/bench/make-trec-corpus.py" corpus.trec "$megabytes" >&2
bytes=$(stat -L -c %s corpus.trec)
cp "$root/configs/english-adhoc.txt" "$root/configs/english-stoplist.txt" .
: > config.txt  # the preset and the command line say everything
preset=(-config english-adhoc.txt -TARGET-FORMAT wsj -TARGET-PATH corpus.trec
    -SIGNATURE-PATH rerank.sig -TERMSTATS-PATH rerank.stats -FORWARD-PATH rerank.fwd)

# fail WHAT FILE: the run of WHAT failed; its message and the end.
fail() {
    echo "bench-rerank.sh: $1 failed:" >&2
    tr '\r' '\n' < "$2" | grep -v -e '^[[:space:]]*$' -e '^Reading term stats' >&2 || true
    exit 1
}
# A key kavrin does not know is only a warning to it; here it means the
# second stage is not there to be timed. A stop list that cannot be loaded is
# only a message too, and would time another analysis.
unknown() {
    if grep -q 'unknown configuration key' "$2"; then
        echo "bench-rerank.sh: $1: this kavrin does not know a key of the second stage:" >&2
        grep 'unknown configuration key' "$2" >&2
        exit 1
    fi
    if grep -q 'Unable to load' "$2"; then
        echo "bench-rerank.sh: $1: $(grep -m 1 'Unable to load' "$2")" >&2
        exit 1
    fi
}

echo "indexing $(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }') MB with the preset and a term file ..." >&2
"$kavrin" termstats "${preset[@]}" >/dev/null 2>termstats.err || fail termstats termstats.err
unknown termstats termstats.err
"$kavrin" index "${preset[@]}" -INDEX-THREADING multi -INDEX-THREADS "$threads" >/dev/null 2>index.err ||
    fail "index with FORWARD-PATH" index.err
unknown "index with FORWARD-PATH" index.err
[ -s rerank.fwd ] || { echo "bench-rerank.sh: index wrote no term file rerank.fwd (FORWARD-PATH)" >&2; exit 1; }
records=$(grep -o '[0-9]* signatures written' index.err | head -n 1 | cut -d' ' -f1)

# Topics: 2 or 3 words of one record each (seeded, the same on every run).
"$python" - corpus.trec english-stoplist.txt "$topics" <<'PY'
import random, re, sys
path, stop_path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
stop = set(open(stop_path, encoding="latin-1").read().lower().split())
word = re.compile(rb"[A-Za-z]{4,}")
sample, limit = [], 20000
with open(path, "rb") as f:
    text = []
    for line in f:
        if line.startswith(b"</DOC>"):
            words = {w.lower().decode() for w in word.findall(b"".join(text))} - stop
            sample.append(sorted(words))
            text = []
            if len(sample) == limit:
                break
        elif not line.startswith((b"<DOC>", b"<DOCNO>", b"<TEXT>", b"</TEXT>")):
            text.append(line)
df = {}
for words in sample:
    for w in words:
        df[w] = df.get(w, 0) + 1
ok = lambda w: 5 <= df[w] <= 0.05 * len(sample)
rng = random.Random(20240)
chosen = []
while len(chosen) < count + 1:
    words = [w for w in rng.choice(sample) if ok(w)]
    n = rng.choice((2, 3))
    if len(words) >= n:
        chosen.append(rng.sample(words, n))
def write(name, topics):
    with open(name + ".trec", "w") as f:
        for i, t in enumerate(topics):
            f.write("<top>\n<num> Number: %d\n<title> %s\n</top>\n\n" % (i + 1, " ".join(t)))
    with open(name + ".txt", "w") as f:
        for i, t in enumerate(topics):
            f.write("%d %s\n" % (i + 1, " ".join(t)))
write("topics-1", chosen[:1])
write("topics-2", chosen[:2])
write("topics-n", chosen)
PY

# run MODE-SETTINGS... on TOPICS: wall seconds of one kavrin topic run.
seconds() {
    local file=$1 label=$2
    shift 2
    local start=$EPOCHREALTIME
    "$kavrin" topic "${preset[@]}" -TOPIC-PATH "$file" -TOPIC-OUTPUT-PATH "$label.run" "$@" \
        >/dev/null 2>"$label.err" || fail "topic ($label)" "$label.err"
    local end=$EPOCHREALTIME
    unknown "topic ($label)" "$label.err"
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}

# Xapian: the BM25 peer, on the same records and topics.
have_xapian=0
if [ "${XAPIAN:-1}" != 0 ]; then
    if ! dpkg -s libxapian-dev >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libxapian-dev >/dev/null 2>&1 || true
    fi
    if dpkg -s libxapian-dev >/dev/null 2>&1 && [ -f "$peer/xindex.cc" ]; then
        g++ -O2 "$peer/xindex.cc" -lxapian -o xindex && g++ -O2 "$peer/xsearch.cc" -lxapian -o xsearch &&
            have_xapian=1
    fi
    if [ "$have_xapian" = 1 ] && ! [ -f xapian.db/.done ]; then
        echo "indexing the same records with Xapian (no positions) ..." >&2
        rm -rf xapian.db
        ./xindex xapian.db "$peer/stoplist-134.txt" 0 corpus.trec >/dev/null 2>xindex.err || have_xapian=0
        [ "$have_xapian" = 1 ] && touch xapian.db/.done
    fi
fi

# The kavrin runs timed, one "label|settings" line each: the preset as
# shipped (bit columns) by signatures alone and with the second stage at
# K 1000, the row scan beside it, and the first stage at K 10.
runs=(
    "signatures alone (RERANK-DEPTH 0)|-RERANK-DEPTH 0"
    "second stage (RERANK-DEPTH $depth)|-RERANK-DEPTH $depth"
    "signatures alone, SEARCH-LAYOUT rows|-RERANK-DEPTH 0 -SEARCH-LAYOUT rows"
    "signatures alone, K 10|-RERANK-DEPTH 0 -TOPIC-OUTPUT-K 10"
    "signatures alone, K 10, SEARCH-LAYOUT rows|-RERANK-DEPTH 0 -TOPIC-OUTPUT-K 10 -SEARCH-LAYOUT rows"
)
# Xapian's top 1000 and top 10, beside the runs of that depth.
xapian_depths=("$depth" 10)
declare -A per_topic start second_start
declare -A xapian
for r in $(seq "$rounds"); do
    echo "round $r of $rounds ..." >&2
    for i in "${!runs[@]}"; do
        read -r -a settings <<<"${runs[$i]#*|}"
        s1=$(seconds topics-1.trec "run$i-1" "${settings[@]}")
        s2=$(seconds topics-2.trec "run$i-2" "${settings[@]}")
        sn=$(seconds topics-n.trec "run$i-n" "${settings[@]}")
        per=$(awk -v a="$s2" -v b="$sn" -v n="$topics" 'BEGIN { printf "%.6f", (b - a) / (n - 1) }')
        per_topic[$i]+="$per "
        start[$i]+="$s1 "
        second_start[$i]+="$(awk -v a="$s1" -v b="$s2" -v p="$per" 'BEGIN { printf "%.6f", b - a - p }') "
    done
    if [ "$have_xapian" = 1 ]; then
        for d in "${xapian_depths[@]}"; do
            ./xsearch xapian.db "$peer/stoplist-134.txt" topics-n.txt "$d" xapian.run 1.2 0.75 \
                >/dev/null 2>xsearch.err
            xapian[$d]+="$(sed -n 's/.*mean_ms \([0-9.]*\).*/\1/p' xsearch.err) "
        done
    fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f", (lo > 0 ? 100 * (hi - lo) / lo : 0) }'; }
ms_of() { awk -v s="$(median ${per_topic[$1]})" 'BEGIN { printf "%.3f", s * 1000 }'; }
sig_ms=$(ms_of 0)
rerank_ms=$(ms_of 1)
ratio=$(awk -v a="$rerank_ms" -v b="$sig_ms" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
fwd=$(stat -c %s rerank.fwd)
sig=$(stat -c %s rerank.sig)
share=$(awk -v a="$fwd" -v b="$bytes" 'BEGIN { printf "%.3f", a / b }')
# Whether the second stage changed anything at all, and whether the row scan
# and the columns rank alike.
changed=$(cmp -s run0-n.run run1-n.run && echo "NO: the two run files are identical" || echo yes)
layouts=$(cmp -s run0-n.run run2-n.run && cmp -s run3-n.run run4-n.run && echo yes || echo "NO: the run files differ")

simd=none
grep -qw avx2 /proc/cpuinfo && simd=AVX2
grep -qw avx512bw /proc/cpuinfo && simd="AVX-512 (and AVX2)"
model=$(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')

mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
echo
echo "Machine: $(nproc) cores ($model), $simd; kernels $("$kavrin" version | sed -n 's/.*this run uses \([a-z0-9]*\).*/\1/p'); load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "kavrin $kavrin"
echo "Collection: corpus.trec, $(mb "$bytes") MB, ${records:-?} TREC records of the machine's documentation;"
echo "english-adhoc.txt (W 4096, Porter, stop list, statistics), one search thread, $topics topics of 2-3 words,"
echo "TOPIC-OUTPUT-K 1000 unless said; time per topic = (201 topics - 2 topics) / 199 of wall time, median of $rounds rounds;"
echo "2nd ranking: what the second topic costs beyond a topic (the bit columns are made there)"
echo
secs() { awk -v s="$(median "$@")" 'BEGIN { printf "%.2f", s }'; }
row() { printf '| %-48s | %12s | %9s | %6s | %15s | %18s |\n' "$@"; }
row run "ms per topic" "/ Xapian" spread "1-topic run (s)" "2nd ranking (ms)"
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..50})" -------------- ----------- -------- ----------------- --------------------
for i in "${!runs[@]}"; do
    label=${runs[$i]%%|*}
    d=$depth
    [[ ${runs[$i]} == *"-TOPIC-OUTPUT-K 10"* ]] && d=10
    over=-
    if [ "$have_xapian" = 1 ]; then
        over=$(awk -v a="$(ms_of "$i")" -v x="$(median ${xapian[$d]})" 'BEGIN { printf "%.2f", (x > 0 ? a / x : 0) }')
    fi
    row "$label" "$(ms_of "$i")" "$over" "$(spread ${per_topic[$i]}) %" "$(secs ${start[$i]})" \
        "$(awk -v s="$(median ${second_start[$i]})" 'BEGIN { printf "%.1f", s * 1000 }')"
done
if [ "$have_xapian" = 1 ]; then
    for d in "${xapian_depths[@]}"; do
        row "Xapian BM25, top $d (peer, no positions)" \
            "$(awk -v x="$(median ${xapian[$d]})" 'BEGIN { printf "%.3f", x }')" 1.00 "$(spread ${xapian[$d]}) %" - -
    done
elif [ "${XAPIAN:-1}" != 0 ]; then
    echo
    echo "Xapian: libxapian-dev is not installed and cannot be installed here; its rows are left out"
fi
echo
printf 'the second stage alone: %s ms per topic\n' \
    "$(awk -v a="$rerank_ms" -v b="$sig_ms" 'BEGIN { printf "%.3f", a - b }')"
echo "term file rerank.fwd: $(mb "$fwd") MB = $share of the collection's $(mb "$bytes") MB (signature file: $(mb "$sig") MB)"
echo "second stage reorders the ranking: $changed"
echo "bit columns rank as the rows: $layouts"
echo
check() { awk -v x="$2" 'BEGIN { exit !('"$3"') }' && verdict=met || verdict=MISSED; printf '%-58s %s (%s)\n' "$1" "$verdict" "$2"; }
check "second stage per topic <= 1.5 x signatures alone" "$ratio" "x <= 1.5"
check "term file <= 0.5 x the collection" "$share" "x <= 0.5"
if [ "$have_xapian" = 1 ]; then
    check "signatures alone at K 10 <= Xapian's top 10" \
        "$(awk -v a="$(ms_of 3)" -v x="$(median ${xapian[10]})" 'BEGIN { printf "%.2f", (x > 0 ? a / x : 0) }')" "x <= 1"
fi
