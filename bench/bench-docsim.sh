#!/usr/bin/env bash
# Document-similarity benchmark: builds the benchmarks, runs bench-docsim on
# a clustered collection of 200,000 signatures and on the signatures of the
# text files of this machine. bench-faiss.sh runs FAISS beside it.
#   bench/bench-docsim.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
work=${2:-$(mktemp -d)}
mkdir -p "$work"
work=$(realpath "$work")
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRIN_BENCH=ON -DKAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target kavrin bench-docsim
kavrin=$(realpath "$build/kavrin")

echo "== clustered collection"
mkdir -p "$work/clustered"
"$build/bench-docsim" "$kavrin" "$work/clustered" --records 200000 --queries 10000

echo "== text files of this machine, indexed by kavrin"
real="$work/real"
mkdir -p "$real/run"
find /usr/share/doc /usr/share/common-licenses /usr/include /usr/lib/python3* -type f \
    \( -name '*.txt' -o -name '*.h' -o -name '*.py' -o -name 'copyright' -o -name 'README*' \
    -o -path '/usr/share/common-licenses/*' \) -size +200c 2>/dev/null | sort >"$real/files.txt"
tar cf "$real/docs.tar" -T "$real/files.txt" 2>/dev/null || true
cat >"$real/config.txt" <<CONF
SIGNATURE-WIDTH = 1024
SIGNATURE-DENSITY = 21
MAX-DOCNAME-LENGTH = 100
SIGNATURE-METHOD = TRADITIONAL
SIGNATURE-PATH = real.sig
TARGET-PATH = docs.tar
TARGET-FORMAT = tar
DOCID-FORMAT = path
CHARMASK = alpha
CONF
(cd "$real" && "$kavrin" index >/dev/null 2>&1)
"$build/bench-docsim" "$kavrin" "$real/run" --signatures "$real/real.sig" --queries 10000
