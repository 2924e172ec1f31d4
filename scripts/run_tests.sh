#!/usr/bin/env bash
# Installs the package with its test dependencies and runs every test: the Python suite, the
# C++ unit tests of the internals (GoogleTest, Debian's libgtest-dev), and under
# AddressSanitizer and UndefinedBehaviorSanitizer the same unit tests, the Python tests of
# caller code running inside fit and predict, of crafted and hostile models and of the
# package's engine against sanitized modules, and a short run of the model reader's fuzz
# harness (clang, whose libFuzzer drives the harness); under ThreadSanitizer the unit tests
# and the Python tests of thread counts. Every step has a time limit, so a test that loops
# fails the run instead of hanging it.
set -euo pipefail
VANTREL_EXTRAS=test
source "$(dirname "$0")/setup_venv.sh"

# Installs a Debian package when run as root; otherwise stops with a hint.
install_or_fail() {
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq "${@:2}" >/dev/null
  else
    echo "$1 missing: install Debian's ${*:2}" >&2
    exit 1
  fi
}
[ -f /usr/include/gtest/gtest.h ] || install_or_fail "GoogleTest headers" libgtest-dev
# clang's sanitizer and libFuzzer run-times come in a package apt only recommends.
command -v clang++ >/dev/null || install_or_fail clang++ clang libclang-rt-dev
command -v cmake >/dev/null || .venv/bin/pip install -q cmake ninja

status=0
.venv/bin/python -m pytest -q tests || status=1

cmake -S . -B build/cpp-tests -DVANTREL_BUILD_MODULE=OFF -DVANTREL_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests -j "$(nproc)" >/dev/null
timeout 600 ./build/cpp-tests/vantrel_cpp_tests --gtest_brief=1 || status=1

san=build/sanitize
cmake -S . -B $san -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_BUILD_TESTS=ON -DVANTREL_SANITIZE=ON \
  -DVANTREL_BUILD_FUZZER=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
cmake --build $san -j "$(nproc)" >/dev/null
timeout 1200 ./$san/vantrel_cpp_tests --gtest_brief=1 || status=1
# The package with its instrumented engine, for the engine's tests (threads, hooks, no lock).
rm -rf $san/site && mkdir -p $san/site/vantrel
cp package/vantrel/*.py $san/_engine*.so $san/site/vantrel/
# The interpreter is not instrumented: the sanitizer run-time has to be loaded first, with the
# C++ run-time whose exceptions it intercepts. Reports go to the terminal (no fd capture).
LD_PRELOAD="$(clang++ -print-file-name=libclang_rt.asan-x86_64.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$san/site:$san" .venv/bin/python -m pytest -q --capture=sys \
  -p no:cacheprovider tests/core/test_reentrancy.py tests/core/test_model_format.py \
  tests/core/test_prediction.py tests/engine/test_package_engine.py tests/package/test_model_file.py \
  tests/package/test_package_persistence.py \
  tests/engine/test_thread_counts.py::test_a_thread_count_is_a_request_bounded_by_the_cpus_and_the_work \
  tests/engine/test_thread_counts.py::test_threads_follow_the_cpus_the_process_may_run_on || status=1
rm -rf $san/corpus && .venv/bin/python fuzz/make_seeds.py $san/corpus
if ! ./$san/model_format_fuzzer -max_total_time=20 -timeout=5 -malloc_limit_mb=64 -seed=1 \
    -artifact_prefix=$san/ $san/corpus >$san/fuzz.log 2>&1; then
  tail -n 40 $san/fuzz.log >&2
  echo "fuzz harness failed; the input that broke it is in $san/" >&2
  status=1
fi
# ThreadSanitizer: the unit tests, then the Python tests of thread counts against the engine and
# core built with it, in an interpreter built with it (tests/engine/tsan_python.cpp says why). The
# run-time dispatch of the hot loops cannot run under it, so they are built for one target;
# the largest problems are left out for time.
tsan=build/tsan
cmake -S . -B $tsan -DCMAKE_CXX_COMPILER=clang++ -DVANTREL_BUILD_TESTS=ON -DVANTREL_SANITIZE=thread \
  -DVANTREL_ISA=baseline -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
cmake --build $tsan -j "$(nproc)" >/dev/null
export TSAN_OPTIONS=halt_on_error=1
timeout 1200 ./$tsan/vantrel_cpp_tests --gtest_brief=1 || status=1
rm -rf $tsan/site && mkdir -p $tsan/site/vantrel
cp package/vantrel/*.py $tsan/_engine*.so $tsan/site/vantrel/
site_packages="$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
PYTHONPATH="$tsan/site:$tsan:$site_packages" timeout 1200 ./$tsan/tsan_python -m pytest -q \
  -p no:cacheprovider -k "not largest" tests/engine/test_thread_counts.py \
  tests/engine/test_package_engine.py::test_two_threads_train_as_sequential_training_does || status=1
exit $status
