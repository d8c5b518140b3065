#!/bin/sh
# Builds the plug-in, the stand-in host and the tests, then runs the tests.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"
