#!/bin/sh
# Builds the plug-in and the stand-in host, then runs the example graphs.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
mkdir -p out
build/bin/halvarn-host run examples/demo.json
build/bin/halvarn-host run examples/motion.json
build/bin/halvarn-host command VDBGetFileInfo out/knot_csg0012.vdb
build/bin/halvarn-host run examples/noise.json
build/bin/halvarn-host run examples/access.json
build/bin/halvarn-host command VDBGetFileInfo out/knot_marked0001.vdb
build/bin/halvarn-host run examples/operations.json
