#!/bin/sh
# Builds the plug-in and the stand-in host, then runs the example graph.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
build/bin/halvarn-host run examples/demo.json
