#!/usr/bin/env bash
# Installs the module with its test dependencies and runs every test: the Python suite and
# the C++ unit tests of the internals (GoogleTest, Debian's libgtest-dev).
set -euo pipefail
VANTREL_EXTRAS=test
source "$(dirname "$0")/setup_venv.sh"

if [ ! -f /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y -qq libgtest-dev >/dev/null
  else
    echo "GoogleTest headers missing: install Debian's libgtest-dev" >&2
    exit 1
  fi
fi
command -v cmake >/dev/null || .venv/bin/pip install -q cmake ninja

status=0
.venv/bin/python -m pytest -q tests || status=1

cmake -S . -B build/cpp-tests -DVANTREL_BUILD_MODULE=OFF -DVANTREL_BUILD_TESTS=ON >/dev/null
cmake --build build/cpp-tests -j "$(nproc)" >/dev/null
./build/cpp-tests/vantrel_cpp_tests --gtest_brief=1 || status=1
exit $status
