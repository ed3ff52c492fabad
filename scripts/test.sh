#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DKAVRIN_WERROR=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
