#!/usr/bin/env bash
# Effectiveness of a first try against the english-adhoc preset, on the
# sample collection (sample/qrels.txt) and, when ../shared holds it, the
# public Merchant of Venice test collection.
#   bash bench/presets.sh [path/to/kavrin]
# First try: W 1024, no stemmer, no stop list, no statistics. Preset:
# configs/english-adhoc.txt (W 4096, Porter, stop list, statistics), alone
# and with blind feedback (5 documents, the first 20 re-ranked).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kavrin=$(realpath "${1:-$root/build/kavrin}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

first_try="-CHARMASK alnum -TARGET-FORMAT-FILTER xml -SIGNATURE-WIDTH 1024 -SIGNATURE-DENSITY 21
  -SIGNATURE-METHOD TRADITIONAL -MAX-DOCNAME-LENGTH 64 -SIGNATURE-PATH first.sig
  -SIGNATURE-CACHE-SIZE 64 -TOPIC-OUTPUT-PATH first.run -TOPIC-OUTPUT-K 1000"
preset="-config english-adhoc.txt"
feedback="-PSEUDO-FEEDBACK-SAMPLE 5 -PSEUDO-FEEDBACK-RERANK 20 -TOPIC-OUTPUT-PATH feedback.run"

# measure NAME DOCS TOPICS TOPIC-FORMAT QRELS
measure() {
    local name=$1 docs=$2 topics=$3 format=$4 qrels=$5 dir=$work/$1
    mkdir -p "$dir"
    cp "$root"/configs/english-* "$dir"
    cd "$dir"
    local input="-TARGET-FORMAT wsj -TARGET-PATH $docs -TOPIC-PATH $topics -TOPIC-FORMAT $format"
    # shellcheck disable=SC2086
    {
        "$kavrin" index $first_try $input
        "$kavrin" topic $first_try $input
        "$kavrin" termstats $preset $input
        "$kavrin" index $preset $input
        "$kavrin" topic $preset $input
        "$kavrin" topic $preset $input $feedback
    } 2>/dev/null >/dev/null
    for run in first collection feedback; do
        printf '%-10s %-22s %s\n' "$name" "$run" \
            "$(python3 "$root/bench/evaluate-run.py" "$qrels" "$run.run")"
    done
}

echo "collection run                    effectiveness"
measure sample "$root/sample/collection.trec" "$root/sample/topics.trec" trec "$root/sample/qrels.txt"
merchant=$root/../shared/data/samples/trec
if [ -f "$merchant/terrier-shakespeare-merchant.all.qrels" ]; then
    mkdir -p "$work/merchant-docs"
    cp "$merchant"/terrier-shakespeare-merchant.trec.* "$work/merchant-docs"
    measure merchant "$work/merchant-docs" "$merchant/terrier-shakespeare-merchant.basic.topics" \
        wsj "$merchant/terrier-shakespeare-merchant.all.qrels"
else
    echo "merchant: skipped ($merchant is absent)"
fi
