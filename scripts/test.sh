#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the release build,
# the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer,
# every fuzz target for a short while, and the threaded tests under
# ThreadSanitizer. Each stage has a build tree
# of its own with the test suite forced on, so that a tree configured by
# another script (build/ from run-sample.sh) never stands in for it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

launcher=()
# run_ctest DIR EXPECTED [ctest options...]: runs the tests of DIR and fails
# unless ctest ran at least EXPECTED tests (a stage that runs nothing, or
# fewer tests than the suite holds, is a failure, not a pass).
run_ctest() {
    local dir=$1 expected=$2 log
    shift 2
    log=$(mktemp)
    local status=0
    "${launcher[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" || status=$?
    local ran
    ran=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    rm -f "$log"
    [ "$status" -eq 0 ] || return "$status"
    if [ -z "$ran" ] || [ "$ran" -lt "$expected" ] || [ "$ran" -eq 0 ]; then
        echo "test.sh: ctest in $dir ran ${ran:-no} tests, expected at least $expected" >&2
        return 1
    fi
}

# The number of tests the suite binary of DIR holds.
suite_size() {
    "$1/kavrin_tests" --gtest_list_tests | grep -c '^  '
}

# The number of tests ctest would run in DIR with the given options.
ctest_count() {
    local dir=$1
    shift
    ctest --test-dir "$dir" -N "$@" | sed -n 's/^Total Tests: *//p'
}

echo "== format: clang-format 14 (Debian 12's) over src, tests and bench"
# One pinned version: another one formats some constructs differently.
find src tests bench \( -name '*.cpp' -o -name '*.h' \) -not -path 'tests/fixtures/*' -print0 |
    xargs -0 clang-format-14 --dry-run --Werror

echo "== release build"
bash scripts/build.sh build-test -DKAVRIN_TESTS=ON -DKAVRIN_WERROR=ON
run_ctest build-test "$(suite_size build-test)" -LE mpi

echo "== MPI: runs under mpirun with 1 to 4 ranks, byte for byte against one process"
run_ctest build-test "$(ctest_count build-test -L mpi)" -L mpi

echo "== Python signature-file reader against kavrin info"
# Debian's interpreter, where python3-numpy is installed, even when another
# python3 comes first on the PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" tests/python/test_signatures.py build-test/kavrin

echo "== install tree and Debian package"
bash tests/install/check-package.sh build-test

echo "== clang build (warnings are errors here as in the gcc build): every test"
bash scripts/build.sh build-clang -DKAVRIN_TESTS=ON -DKAVRIN_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
run_ctest build-clang "$(suite_size build-clang)" -LE mpi

echo "== the timing programs of bench/ build (they are run by hand, on an idle machine)"
bash scripts/build.sh build-bench -DKAVRIN_BENCH=ON -DKAVRIN_WERROR=ON

echo "== portable kernels only (KAVRIN_NO_INTRINSICS): kernel, distance, term-scan and sample-output tests"
bash scripts/build.sh build-nointr -DKAVRIN_TESTS=ON -DKAVRIN_WERROR=ON -DKAVRIN_NO_INTRINSICS=ON
distance_tests='Kernel|Exhaustive|Docsim|Issl|SearchTest|Feedback|Process|SampleRun'
run_ctest build-nointr "$(ctest_count build-nointr -R "$distance_tests")" -R "$distance_tests"

echo "== aarch64 kernels (NEON), cross-built and run under qemu-user"
if [ "$(uname -m)" = x86_64 ]; then
    bash scripts/build.sh build-aarch64 -DKAVRIN_KERNEL_TESTS_ONLY=ON -DKAVRIN_WERROR=ON \
      -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
      -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ \
      "-DCMAKE_CROSSCOMPILING_EMULATOR=qemu-aarch64;-L;/usr/aarch64-linux-gnu"
    run_ctest build-aarch64 "$(ctest_count build-aarch64)"
else
    echo "not an x86-64 host: the cross stage is skipped (the release build runs this CPU's kernels)"
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DKAVRIN_TESTS=ON -DKAVRIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRIN_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 run_ctest build-asan "$(suite_size build-asan)" -LE mpi

echo "== fuzz smoke: every fuzz target ${FUZZ_SECONDS:-10} s from its seed corpus (clang, libFuzzer, ASan + UBSan)"
# Each run starts from the committed seeds only, so that it does the same
# work on every machine; a crash, leak, timeout or memory blow-up fails it.
rm -rf build-fuzz-smoke/corpus-*
FUZZ_OUT=build-fuzz-smoke bash tests/fuzz/run.sh "${FUZZ_SECONDS:-10}"

echo "== ThreadSanitizer (every test labelled tsan: all but a few slow single-threaded ones)"
bash scripts/build.sh build-tsan -DKAVRIN_TESTS=ON -DKAVRIN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVRIN_SANITIZE=thread
# A new test is labelled by default, so a threaded one cannot miss this
# stage. Kernels that randomise addresses with more bits than the runtime
# expects make it stop with "unexpected memory mapping": run without
# randomisation where setarch (util-linux) may turn it off.
if setarch -R true 2>/dev/null; then launcher=(setarch -R); fi
TSAN_OPTIONS=halt_on_error=1 run_ctest build-tsan "$(ctest --test-dir build-tsan -N -L tsan | sed -n 's/^Total Tests: //p')" -L tsan
