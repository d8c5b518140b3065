#!/bin/sh
# Installs the Debian packages the build needs, then configures and builds everything.
set -eu
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    g++ cmake ninja-build libopenvdb-dev libopenvdb-tools libboost-dev libboost-iostreams-dev libtbb-dev zlib1g-dev \
    nlohmann-json3-dev libgtest-dev libbenchmark-dev valgrind >/dev/null
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j"${HALVARN_JOBS:-$(sh scripts/jobs.sh 2000)}"
