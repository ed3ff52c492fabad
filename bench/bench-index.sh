#!/usr/bin/env bash
# Indexing throughput on real English text, beside a bare tokenise pass and
# Xapian: builds a TREC <DOC> collection from the machine's documentation,
# then times termstats, single-threaded indexing with and without term
# statistics, the pipeline at several thread counts and Xapian's
# TermGenerator, and prints one table (median of the runs) with the targets.
# The runs go in rounds of every variant once, and every threaded signature
# file is compared with the single-threaded one.
#
#   bench-index.sh [build-dir] [work-dir] [megabytes] [runs] [reference-kavrin]
#
# Defaults: build-bench (made with -DKAVRIN_BENCH=ON when absent), a fresh
# temporary directory, 670 MB, 3 runs. W = 1024, D = 21, Porter, the
# English stop list of configs/, the default term-vector cache.
# Xapian (python3-xapian, installed when run as root) indexes the first
# 100 MB of the same text once per variant; without it its rows are skipped.
# With a reference binary (an earlier build of kavrin), its pipeline runs at
# 4, 8 and 14 threads are timed too, beside the new ones.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
work=${2:-$(mktemp -d)}
megabytes=${3:-670}
runs=${4:-3}
reference=${5:-}
[ -z "$reference" ] || reference=$(cd "$(dirname "$reference")" && pwd)/$(basename "$reference")
xapian_mb=$(( megabytes < 100 ? megabytes : 100 ))
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ -x "$build/kavrin" ] || bash scripts/build.sh "$build" -DKAVRIN_BENCH=ON -DKAVRIN_TESTS=OFF
kavrin=$(cd "$build" && pwd)/kavrin

python=/usr/bin/python3
if ! "$python" -c 'import xapian' 2>/dev/null && [ "$(id -u)" = 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-xapian >/dev/null 2>&1 || true
fi
have_xapian=0
"$python" -c 'import xapian' 2>/dev/null && have_xapian=1

cd "$work"
[ -s corpus.trec ] || "$python" "$root/bench/make-trec-corpus.py" corpus.trec "$megabytes"
bytes=$(stat -L -c %s corpus.trec)
cp "$root/configs/english-stoplist.txt" stop.txt
cat > config.txt <<EOF
TARGET-FORMAT = wsj
TARGET-PATH = corpus.trec
CHARMASK = alnum
STEMMER = porter
STOPLIST = stop.txt
SIGNATURE-PATH = out.sig
SIGNATURE-WIDTH = 1024
SIGNATURE-DENSITY = 21
SIGNATURE-METHOD = TRADITIONAL
MAX-DOCNAME-LENGTH = 32
TERMSTATS-SIZE = 50000000
TERMSTATS-PATH-OUTPUT = corpus.stats
EOF

# variant NAME COMMAND...: a run to time. Every variant is run once per
# round, $runs rounds, so that a change in the load of a shared machine
# falls on all of them alike; each gets the median wall time with its CPU %
# and the largest peak memory.
names=()
declare -A command lines seconds cpu memory spread
variant() {
    local name=$1
    shift
    names+=("$name")
    command[$name]=$(printf '%q ' "$@")
}

tokenise() { LC_ALL=C tr -cs 'A-Za-z0-9' '\n' < corpus.trec | LC_ALL=C tr 'A-Z' 'a-z' > /dev/null; }
export -f tokenise

# Each index run writes a file of its own, compared below.
index() { variant "$1" "${@:2}" -SIGNATURE-PATH "$1.sig"; }
variant floor bash -c tokenise
variant termstats "$kavrin" termstats
stats=(-TERMSTATS-PATH corpus.stats)
index single "$kavrin" index
index single-stats "$kavrin" index "${stats[@]}"
threads=(1 2 4 8 14)
for t in "${threads[@]}"; do
    index "t$t" "$kavrin" index -INDEX-THREADING multi -INDEX-THREADS "$t"
done
index "t14-stats" "$kavrin" index "${stats[@]}" -INDEX-THREADING multi -INDEX-THREADS 14
for t in 8 14; do
    index "w4096-t$t" "$kavrin" index "${stats[@]}" -SIGNATURE-WIDTH 4096 -INDEX-THREADING multi \
        -INDEX-THREADS "$t"
done
reference_threads=(4 8 14)
if [ -n "$reference" ]; then
    for t in "${reference_threads[@]}"; do
        index "ref-t$t" "$reference" index -INDEX-THREADING multi -INDEX-THREADS "$t"
    done
fi

for _ in $(seq "$runs"); do
    for name in "${names[@]}"; do
        eval "/usr/bin/time -f '%e %P %M' -o time.out ${command[$name]}" >/dev/null 2>run.err || {
            echo "$name failed:" >&2
            cat run.err >&2
            exit 1
        }
        lines[$name]+="$(tail -n 1 time.out)"$'\n'
    done
done
for name in "${names[@]}"; do
    median=$(printf '%s' "${lines[$name]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    seconds[$name]=$(echo "$median" | cut -d' ' -f1)
    cpu[$name]=$(echo "$median" | cut -d' ' -f2 | tr -d %)
    memory[$name]=$(printf '%s' "${lines[$name]}" | cut -d' ' -f3 | sort -n | tail -n 1)
    # How far the slowest run is from the fastest: what the machine's load
    # and the processor a thread landed on do to one variant.
    spread[$name]=$(printf '%s' "${lines[$name]}" | cut -d' ' -f1 | sort -n |
        awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.0f", (low > 0 ? 100 * (high - low) / low : 0) }')
done

identical=yes
for t in "${threads[@]}"; do cmp -s "t$t.sig" single.sig || identical="NO (INDEX-THREADS $t)"; done
cmp -s t14-stats.sig single-stats.sig || identical="NO (INDEX-THREADS 14, statistics)"

xapian_rate=()
if [ "$have_xapian" = 1 ]; then
    for mode in nopositions positions; do
        read -r done secs < <("$python" "$root/bench/bench-xapian.py" corpus.trec stop.txt xapian.db \
            "$xapian_mb" "$mode")
        xapian_rate+=("$(awk -v b="$done" -v s="$secs" 'BEGIN { printf "%.1f", b / 1e6 / s }')")
    done
    rm -rf xapian.db
fi

rate() { awk -v b="$bytes" -v s="${seconds[$1]}" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
floor=$(rate floor)
row() {  # label name
    local r
    r=$(rate "$2")
    printf '| %-48s | %8s | %5s | %7d | %5.2f | %6s |\n' "$1" "$r" "${cpu[$2]}" \
        "$(( ${memory[$2]} / 1024 ))" "$(awk -v r="$r" -v f="$floor" 'BEGIN { print r / f }')" \
        "${spread[$2]} %"
}

printf '\n%.0f MB of TREC records from /usr/share/doc and the man pages; W = 1024, D = 21, Porter,\n' \
    "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')"
printf 'the English stop list, default term-vector cache; median of %d runs (spread: the slowest run against the fastest); %d cores\n\n' "$runs" "$(nproc)"
printf '| %-48s | %8s | %5s | %7s | %5s | %6s |\n' run "MB/s" "CPU %" "peak MB" "floor" spread
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..50})" ---------- ------- --------- ------- \
    --------
row "tokenise + lower-case floor (tr | tr)" floor
row "kavrin termstats" termstats
row "kavrin index, 1 thread, no statistics" single
row "kavrin index, 1 thread, with statistics" single-stats
for t in "${threads[@]}"; do row "kavrin index, INDEX-THREADS $t (no statistics)" "t$t"; done
row "kavrin index, INDEX-THREADS 14 (statistics)" t14-stats
for t in 8 14; do row "kavrin index W = 4096, $t threads (statistics)" "w4096-t$t"; done
if [ -n "$reference" ]; then
    for t in "${reference_threads[@]}"; do
        row "earlier build, INDEX-THREADS $t (no statistics)" "ref-t$t"
    done
fi
if [ "$have_xapian" = 1 ]; then
    printf '| %-48s | %8s | %5s | %7s | %5s | %6s |\n' \
        "Xapian 1 thread, no positions (${xapian_mb} MB)" "${xapian_rate[0]}" 100 - - -
    printf '| %-48s | %8s | %5s | %7s | %5s | %6s |\n' \
        "Xapian 1 thread, positions (${xapian_mb} MB)" "${xapian_rate[1]}" 100 - - -
else
    echo "Xapian: python3-xapian is not installed and cannot be installed here; its rows are skipped"
fi

# The targets, each with its figure.
check() { awk -v x="$2" 'BEGIN { exit !('"$3"') }' && verdict=met || verdict=MISSED; printf '%-62s %s (%s)\n' "$1" "$verdict" "$2"; }
echo
s1=$(rate single-stats)
check "1 thread with statistics >= 60 MB/s" "$s1" "x >= 60"
check "1 thread with statistics >= 0.35 of the floor" "$(awk -v a="$s1" -v f="$floor" 'BEGIN { printf "%.2f", a / f }')" "x >= 0.35"
if [ "$have_xapian" = 1 ]; then
    check "1 thread with statistics >= 12 x Xapian without positions" \
        "$(awk -v a="$s1" -v x="${xapian_rate[0]}" 'BEGIN { printf "%.1f", a / x }')" "x >= 12"
fi
check "termstats >= 0.5 of the floor" "$(awk -v a="$(rate termstats)" -v f="$floor" 'BEGIN { printf "%.2f", a / f }')" "x >= 0.5"
one=$(rate t1)
for t in 2 4 8; do
    check "INDEX-THREADS $t speed-up >= 0.8 x $t over 1 worker" \
        "$(awk -v a="$(rate "t$t")" -v o="$one" 'BEGIN { printf "%.2f", a / o }')" "x >= 0.8 * $t"
done
check "INDEX-THREADS 14 faster than 8" "$(awk -v a="$(rate t14)" -v b="$(rate t8)" 'BEGIN { printf "%.2f", a / b }')" "x > 1"
check "1 worker not slower than single-threaded" "$(awk -v a="$one" -v b="$(rate single)" 'BEGIN { printf "%.2f", a / b }')" "x >= 0.97"
for t in "${threads[@]}"; do
    check "INDEX-THREADS $t CPU <= ($t + 1.2) x 100 %" "${cpu[t$t]}" "x <= ($t + 1.2) * 100"
done
if [ -n "$reference" ]; then
    for t in "${reference_threads[@]}"; do
        check "INDEX-THREADS $t not slower than the reference build" \
            "$(awk -v a="$(rate "t$t")" -v b="$(rate "ref-t$t")" 'BEGIN { printf "%.2f", a / b }')" "x >= 0.97"
    done
fi
check "peak memory, 14 threads <= 2 x 4 threads" \
    "$(awk -v a="${memory[t14]}" -v b="${memory[t4]}" 'BEGIN { printf "%.2f", a / b }')" "x <= 2"
echo "every threaded signature file identical to the single-threaded one: $identical"
