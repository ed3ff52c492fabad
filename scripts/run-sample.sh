#!/usr/bin/env bash
# Installs what is missing, builds kavrin and runs the main job on the sample
# collection in sample/: term statistics, indexing, one query and a topic run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DKAVRIN_TESTS=OFF
kavrin=$PWD/build/kavrin

work=sample/work
rm -rf "$work"
mkdir -p "$work"
cp sample/collection.trec sample/config.txt sample/stoplist.txt sample/topics.txt "$work"
cd "$work"

echo "== termstats: collection term statistics -> sample.stats"
"$kavrin" termstats
echo "== index: signatures -> sample.sig"
"$kavrin" index
echo "== query: \"sourdough bread\" (the mode ranks the query ten times; first list shown)"
"$kavrin" query 2>/dev/null | head -n 5
echo "== topic: topics.txt -> sample.run"
"$kavrin" topic
cat sample.run
