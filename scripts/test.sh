#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the release build,
# the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

echo "== release build"
bash scripts/build.sh build -DKAVRIN_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DKAVRIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRIN_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (threaded tests)"
bash scripts/build.sh build-tsan -DKAVRIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRIN_SANITIZE=thread
# Every test that starts threads, in the test process or in the binary it
# runs: the indexing pipeline (also while a fault ends the run), the write
# ring, the semaphore, threaded search, and the docsim and exhaustive jobs.
# Kernels that randomise addresses with more bits than the runtime expects
# make it stop with "unexpected memory mapping": run without randomisation
# where setarch (util-linux) may turn it off.
norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi
TSAN_OPTIONS=halt_on_error=1 "${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R 'Thread|Concurrent|Pipeline|Ring|Semaphore|DivideWork|Docsim|Exhaustive\.|Faults\.|FullDisk|SampleTrec'
