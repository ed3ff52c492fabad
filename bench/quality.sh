#!/usr/bin/env bash
# Ranking quality of the english-adhoc preset, run as the README's quick start
# runs it (the preset and its stop list copied to a work directory; termstats,
# index and topic with -config english-adhoc.txt -TARGET-FORMAT wsj
# -TARGET-PATH ... -TOPIC-PATH ...), beside a BM25 baseline (Xapian,
# ../shared/peers/bm25) run on the same collections in the same run.
#
#   bench/quality.sh KAVRIN_BINARY [WORKDIR]
#
# Collections: CACM and CISI from ../shared/data/collections (skipped with a
# message where absent) and the repository's sample (sample/collection.trec,
# sample/topics.trec, sample/qrels.txt). Every run is scored by
# ../shared/peers/bm25/evaluate.py (MAP, P@10, recall@1000 over every judged
# topic, as trec_eval -c scores). Prints a Markdown table on standard output.
#
# Each variant adds -KEY VALUE settings after the preset's (the table below).
# Variants whose index-time settings agree share one termstats + index run;
# keys of the ranking alone (RERANK-*, BM25-*, TOPIC-*, PSEUDO-FEEDBACK-*,
# QUERY-*, SEARCH-*, SIGNATURE-CACHE-SIZE, DUPLICATES_OK) do not make a new
# index, every other key does. A variant whose run fails prints
# "failed: <its first message>" and the others go on; warnings of the runs
# (a misspelt key, say) are listed under the table.
#
# Environment:
#   VARIANTS     the variant table itself, or the path of a file holding it
#                (same syntax as below), in place of the default table
#   COLLECTIONS  which collections, in order (default "cacm cisi sample")
#   BM25_K1, BM25_B  the baseline's parameters (default 1.2 and 0.75)
set -euo pipefail

# The variant table: one variant per line, "name | extra settings"; blank
# lines and lines starting with # are skipped.
DEFAULT_VARIANTS='
first stage             | -RERANK-DEPTH 0
second stage            |
second stage + feedback | -RERANK-FEEDBACK-DOCS 10 -RERANK-FEEDBACK-TERMS 20 -RERANK-FEEDBACK-WEIGHT 0.5
'

usage() { echo "usage: bench/quality.sh KAVRIN_BINARY [WORKDIR]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$1" ] || { echo "quality.sh: $1 is not an executable" >&2; exit 2; }
kavrin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if [ $# -ge 2 ]; then
    mkdir -p "$2"
    work=$(cd "$2" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
shared=$(cd "$root/.." && pwd)/shared
peer=$shared/peers/bm25
evaluate=$peer/evaluate.py
k1=${BM25_K1:-1.2}
b=${BM25_B:-0.75}

table=${VARIANTS:-$DEFAULT_VARIANTS}
[ -n "${VARIANTS:-}" ] && [ -f "$VARIANTS" ] && table=$(cat "$VARIANTS")
names=()
settings=()
while IFS= read -r line; do
    line=${line%%$'\r'}
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    [[ $line == *"|"* ]] || { echo "quality.sh: variant line without '|': $line" >&2; exit 2; }
    name=$(echo "${line%%|*}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
    extra=$(echo "${line#*|}" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
    read -ra words <<< "$extra"
    (( ${#words[@]} % 2 == 0 )) || { echo "quality.sh: variant '$name': settings must be -KEY VALUE pairs" >&2; exit 2; }
    for ((i = 0; i < ${#words[@]}; i += 2)); do
        [[ ${words[i]} == -?* ]] || { echo "quality.sh: variant '$name': '${words[i]}' is no -KEY" >&2; exit 2; }
    done
    names+=("$name")
    settings+=("$extra")
done <<< "$table"
[ ${#names[@]} -gt 0 ] || { echo "quality.sh: no variant" >&2; exit 2; }

# The settings of a variant that decide its index (termstats and index).
index_key() {
    local -a words
    read -ra words <<< "$1"
    local key="index:" i
    for ((i = 0; i < ${#words[@]}; i += 2)); do
        local k=${words[i]^^}
        [[ $k =~ ^-(RERANK-|BM25-|TOPIC-|PSEUDO-FEEDBACK-|QUERY-|SEARCH-) ]] && continue
        [[ $k == -SIGNATURE-CACHE-SIZE || $k == -DUPLICATES_OK ]] && continue
        key+="${words[i]} ${words[i + 1]} "
    done
    echo "$key"
}

# The message a failed run ended with: its first line of standard error that
# is neither progress nor a warning (the last line when every line is).
failure() {
    local message
    message=$(tr '\r' '\n' < "$1" | grep -v -e '^[[:space:]]*$' -e '^Reading term stats' \
        -e '^Reading from signature file' -e '^Warning' | head -n 1 || true)
    [ -n "$message" ] || message=$(tr '\r' '\n' < "$1" | grep -v '^[[:space:]]*$' | tail -n 1 || true)
    echo "${message:-no message}"
}

# Text for a table cell: a | would end the cell.
cell() { printf '%s' "$1" | sed 's/|/\\|/g'; }

scores() { python3 "$evaluate" "$1" "$2" | awk '{ print $2, $4, $6 }'; }

# BM25: can the peer run at all?
have_bm25=1
if ! dpkg -s libxapian-dev >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libxapian-dev >/dev/null 2>&1 ||
            { apt-get update -qq >/dev/null 2>&1 &&
                DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libxapian-dev >/dev/null 2>&1; } ||
            have_bm25=0
    else
        have_bm25=0
    fi
fi
[ -x "$peer/bm25-baseline.sh" ] || have_bm25=0

rows=()
notes=()
skipped=()

# measure LABEL DOCS COMPRESSION TOPICS-TREC QRELS BM25-DIR
measure() {
    local label=$1 docs=$2 compression=$3 topics=$4 qrels=$5 bm25dir=$6
    local dir=$work/$label
    rm -rf "$dir"
    mkdir -p "$dir"
    local bm25_map="" bm25_p10 bm25_r
    if [ "$have_bm25" = 1 ]; then
        local out
        if out=$(bash "$peer/bm25-baseline.sh" "$bm25dir" "$k1" "$b" "$work/bm25" 2>"$dir/bm25.err"); then
            read -r bm25_map bm25_p10 bm25_r < <(echo "$out" | sed 's/.*: //' | awk '{ print $2, $4, $6 }')
            rows+=("| $label | BM25 (Xapian, k1 $k1, b $b) | $bm25_map | $bm25_p10 | $bm25_r | $bm25_map | 1.00 |")
        else
            notes+=("$label: the BM25 baseline failed: $(failure "$dir/bm25.err")")
        fi
    fi
    local common=(-config english-adhoc.txt -TARGET-FORMAT wsj -TARGET-FORMAT-COMPRESSION "$compression"
        -TARGET-PATH "$docs" -TOPIC-PATH "$topics")
    declare -A index_dir=() index_error=()
    local v
    for v in "${!names[@]}"; do
        local name=${names[v]}
        local -a extra
        read -ra extra <<< "${settings[v]}"
        local key
        key=$(index_key "${settings[v]}")
        if [ -z "${index_dir[$key]+set}" ]; then
            local idir=$dir/index-${#index_dir[@]}
            index_dir[$key]=$idir
            mkdir -p "$idir"
            cp "$root"/configs/english-adhoc.txt "$root"/configs/english-stoplist.txt "$idir"
            : > "$idir/config.txt"  # the preset and the command line say everything
            local mode
            for mode in termstats index; do
                if ! (cd "$idir" && "$kavrin" "$mode" "${common[@]}" "${extra[@]}") >/dev/null 2>"$idir/$mode.err"; then
                    index_error[$key]="$mode: $(failure "$idir/$mode.err")"
                    break
                fi
            done
            { grep -h '^Warning' "$idir"/*.err 2>/dev/null || true; } | sort -u | while IFS= read -r w; do
                echo "$label, index of '$name': $w"
            done >> "$dir/notes"
        fi
        local idir=${index_dir[$key]}
        local unknown
        # A key no mode reads, or a stop list that cannot be loaded, is only a
        # message to kavrin, but the variant would measure something else:
        # count it as a failure.
        unknown=$({ grep -h -m 1 -e 'unknown configuration key' -e 'Unable to load' "$idir"/termstats.err "$idir"/index.err \
            2>/dev/null || true; } | head -n 1)
        if [ -z "${index_error[$key]:-}" ] && [ -n "$unknown" ]; then
            index_error[$key]="index: $unknown"
        fi
        if [ -n "${index_error[$key]:-}" ]; then
            rows+=("| $label | $name | failed: $(cell "${index_error[$key]}") | | | | |")
            continue
        fi
        if ! (cd "$idir" && "$kavrin" topic "${common[@]}" "${extra[@]}" -TOPIC-OUTPUT-PATH "v$v.run") \
            >/dev/null 2>"$idir/topic-$v.err"; then
            rows+=("| $label | $name | failed: $(cell "$(failure "$idir/topic-$v.err")") | | | | |")
            continue
        fi
        unknown=$({ grep -h -m 1 -e 'unknown configuration key' -e 'Unable to load' "$idir/topic-$v.err" || true; } | head -n 1)
        if [ -n "$unknown" ]; then
            rows+=("| $label | $name | failed: $(cell "$unknown") | | | | |")
            continue
        fi
        { grep -h '^Warning' "$idir/topic-$v.err" || true; } | sort -u | while IFS= read -r w; do
            echo "$label, '$name': $w"
        done >> "$dir/notes"
        local map p10 r ratio="-"
        read -r map p10 r < <(scores "$qrels" "$idir/v$v.run")
        [ -n "$bm25_map" ] && ratio=$(awk -v a="$map" -v b="$bm25_map" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
        rows+=("| $label | $name | $map | $p10 | $r | ${bm25_map:--} | $ratio |")
    done
    if [ -s "$dir/notes" ]; then
        while IFS= read -r w; do notes+=("$w"); done < "$dir/notes"
    fi
}

collections=${COLLECTIONS:-cacm cisi sample}
for c in $collections; do
    case $c in
        sample)
            # The baseline reads "id text" topic lines; the preset ranks by
            # the <title> of each topic, so the baseline gets the titles too
            # (sample/topics.txt holds other wordings of the topics).
            s=$work/collections/sample
            mkdir -p "$s"
            cp "$root/sample/collection.trec" "$s/docs.trec"
            cp "$root/sample/qrels.txt" "$s/qrels.txt"
            python3 - "$root/sample/topics.trec" > "$s/topics.txt" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="latin-1").read()
for block in re.findall(r"<top>(.*?)(?=<top>|\Z)", text, re.S):
    num = re.search(r"<num>\s*(?:Number:)?\s*(\S+)", block)
    title = re.search(r"<title>(.*?)(?=<desc>|<narr>|</title>|</top>|\Z)", block, re.S)
    if num and title:
        print(num.group(1), " ".join(title.group(1).split()))
EOF
            measure sample "$root/sample/collection.trec" none "$root/sample/topics.trec" \
                "$root/sample/qrels.txt" "$s"
            ;;
        *)
            d=$shared/data/collections/$c
            if [ -f "$d/docs.trec.gz" ] && [ -f "$d/topics.trec" ] && [ -f "$d/qrels.txt" ]; then
                measure "$c" "$d/docs.trec.gz" gz "$d/topics.trec" "$d/qrels.txt" "$d"
            else
                skipped+=("$c: skipped ($d holds no docs.trec.gz, topics.trec and qrels.txt)")
            fi
            ;;
    esac
done

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
changed=$(git -C "$root" status --porcelain -- configs 2>/dev/null | awk '{ print $2 }' | tr '\n' ' ')
echo "Ranking quality of \`configs/english-adhoc.txt\` (tree at $commit${changed:+, with uncommitted changes to ${changed% }}),"
echo "$(basename "$kavrin") $kavrin; MAP, P@10 and recall@1000 by \`evaluate.py\` (as \`trec_eval -c\`);"
if [ "$have_bm25" = 1 ]; then
    echo "BM25: Xapian 1.4 through \`../shared/peers/bm25/bm25-baseline.sh\`, run now on the same collections."
else
    echo "BM25: not run (libxapian-dev is not installed and cannot be installed here)."
fi
echo
echo "| collection | variant | MAP | P@10 | R@1000 | BM25 MAP | MAP / BM25 |"
echo "|---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do echo "$r"; done
grep -qiE '^[[:space:]]*RERANK-DEPTH[[:space:]]*=' "$root/configs/english-adhoc.txt" ||
    notes+=("configs/english-adhoc.txt sets no RERANK-DEPTH: a variant that sets none ranks by signatures alone")
if [ ${#skipped[@]} -gt 0 ] || [ ${#notes[@]} -gt 0 ]; then
    echo
    for s in "${skipped[@]}"; do echo "- $s"; done
    for n in "${notes[@]}"; do echo "- $n"; done
fi
echo
echo "Variants:"
echo
for v in "${!names[@]}"; do echo "- ${names[v]}: the preset${settings[v]:+ with \`${settings[v]}\`}"; done
