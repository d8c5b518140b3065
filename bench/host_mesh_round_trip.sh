#!/bin/sh
# halvarn-host on a large mesh beside a bare program that does the same work (read the PLY,
# tools::meshToVolume, tools::volumeToMesh, write the OBJ with printf): three runs each,
# interleaved, then the median ratios host / bare of wall time, processor time and peak memory.
# Both OBJ files are checked to hold the same mesh, float for float.
#
# usage: bench/host_mesh_round_trip.sh [BUILD_FOLDER]   (default: build; halvarn-host and Brisaline
#        built there). Needs a C++ compiler, python3 and /usr/bin/time.
set -eu

source=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$source/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

voxel=0.003   # about 1.1M quads out of 4.5M active voxels
c++ -std=c++17 -O2 -DNDEBUG "$source/bench/bare_mesh_round_trip.cpp" -o "$work/bare" \
    -lopenvdb -ltbb -lImath -lpthread
python3 "$source/examples/make_example_mesh.py" --along 1600 --around 96 "$work" >/dev/null
cat >"$work/graph.json" <<EOF
{
  "nodes": {
    "knot":   {"type": "mesh", "file": "knot.ply"},
    "toGrid": {"type": "VDB_MeshToGrid",
               "ports": {"voxelSize": $voxel, "extWidth": 3.0, "intWidth": 3.0, "BandWidthInVoxels": false,
                         "ConvertToFogvolume": false}},
    "mesher": {"type": "VDB_GridToMesh", "ports": {"IsoVal": 0.0, "Adaptivity": 0.0}}
  },
  "connections": [["knot.geometry", "toGrid.geometry"], ["toGrid.outVDBGrid", "mesher.VDBGrid"]],
  "passes": [
    {"pull": ["mesher.PointPosition", "mesher.PolygonalDesc"],
     "mesh": {"points": "mesher.PointPosition", "polygons": "mesher.PolygonalDesc", "file": "host.obj"}}
  ]
}
EOF

measure() {  # name, run, command...: wall seconds, processor seconds and peak KB into $work/name.run
    name=$1 run=$2
    shift 2
    /usr/bin/time -f "%e %U %S %M" -o "$work/$name.$run" "$@" >/dev/null
}
for run in 1 2 3; do
    if [ $((run % 2)) -eq 1 ]; then
        measure host $run "$build/bin/halvarn-host" run "$work/graph.json"
        measure bare $run "$work/bare" "$work/knot.ply" "$work/bare.obj" $voxel 3
    else
        measure bare $run "$work/bare" "$work/knot.ply" "$work/bare.obj" $voxel 3
        measure host $run "$build/bin/halvarn-host" run "$work/graph.json"
    fi
done

python3 - "$work" <<'EOF'
import statistics, struct, sys
work = sys.argv[1]

def figures(name, run):
    wall, user, system, peak = open("%s/%s.%d" % (work, name, run)).read().split()
    return float(wall), float(user) + float(system), int(peak) / 1024.0

def mesh(path):  # the points as float bits, and the face lines (both files write indices alike)
    points, faces = [], []
    for line in open(path):
        if line.startswith("v "):
            points.append(struct.pack("<3f", *map(float, line.split()[1:])))
        elif line.startswith("f "):
            faces.append(line)
    return points, faces

host_points, host_faces = mesh(work + "/host.obj")
bare_points, bare_faces = mesh(work + "/bare.obj")
if (host_points, host_faces) != (bare_points, bare_faces):
    sys.exit("the two OBJ files do not hold the same mesh")
print("%d points, %d polygons, the same in both files" % (len(host_points), len(host_faces)))

print("run  host: wall s  cpu s  peak MB   bare: wall s  cpu s  peak MB")
ratios = {"wall time": [], "processor time": [], "peak memory": []}
for run in (1, 2, 3):
    host, bare = figures("host", run), figures("bare", run)
    print("%3d  %13.2f %6.2f %8.1f  %13.2f %6.2f %8.1f" % ((run,) + host + bare))
    for key, h, b in zip(ratios, host, bare):
        ratios[key].append(h / b)
for key, values in ratios.items():
    print("median ratio host / bare, %s: %.2f" % (key, statistics.median(values)))
EOF
