// The three nodes of the main road (mesh to level set, level-set Boolean, grid to mesh) on a torus
// of about 100k triangles, each beside the bare OpenVDB calls it makes on the same data. A node's
// cost over its bare calls is the frame's and the data conversion's; the ratios are printed at the
// end of the run.
#include "node_beside_bare.h"
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/Composite.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/MeshToVolume.h>
#include "volume_to_mesh_instance.h"

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>

namespace {

using namespace halvarn;
using json = nlohmann::json;

constexpr double kVoxelSize = 0.01;
constexpr int kRingsAlong = 224, kPointsAround = 224;  // 2 x 224 x 224 = 100352 triangles
constexpr double kTorusRadius = 1.0, kTubeRadius = 0.3;

struct Torus {
    std::vector<openvdb::Vec3d> points;
    std::vector<openvdb::Vec3I> triangles;
};

Torus MakeTorus() {
    Torus torus;
    const double step = 2.0 * M_PI;
    for (int i = 0; i < kRingsAlong; ++i) {
        const double u = step * i / kRingsAlong;
        for (int j = 0; j < kPointsAround; ++j) {
            const double v = step * j / kPointsAround;
            const double radius = kTorusRadius + kTubeRadius * std::cos(v);
            torus.points.emplace_back(radius * std::cos(u), radius * std::sin(u), kTubeRadius * std::sin(v));
        }
    }
    auto index = [](int i, int j) { return openvdb::Index32((i % kRingsAlong) * kPointsAround + j % kPointsAround); };
    for (int i = 0; i < kRingsAlong; ++i) {
        for (int j = 0; j < kPointsAround; ++j) {
            torus.triangles.emplace_back(index(i, j), index(i + 1, j), index(i + 1, j + 1));
            torus.triangles.emplace_back(index(i, j), index(i + 1, j + 1), index(i, j + 1));
        }
    }
    return torus;
}

const Torus& TheTorus() {
    static const Torus torus = MakeTorus();
    return torus;
}

json TorusDescription() {
    json points = json::array(), triangles = json::array();
    for (const auto& p : TheTorus().points) points.push_back({p[0], p[1], p[2]});
    for (const auto& t : TheTorus().triangles) triangles.push_back({t[0], t[1], t[2]});
    return json{{"points", points}, {"triangles", triangles}};
}

/// The road's graph: torus -> mesh to level set -> Boolean with a sphere -> mesher.
std::unique_ptr<host::Runtime> RoadRuntime() {
    auto runtime = test::LoadedRuntime();
    runtime->AddMesh("torus", TorusDescription());
    runtime->AddNode("toGrid", "VDB_MeshToGrid");
    runtime->Set("toGrid.voxelSize", kVoxelSize);
    runtime->Set("toGrid.ConvertToFogvolume", false);
    runtime->Set("toGrid.BandWidthInVoxels", false);
    runtime->Set("toGrid.extWidth", 3.0);
    runtime->Set("toGrid.intWidth", 3.0);
    runtime->Connect("torus.geometry", "toGrid.geometry");
    runtime->AddNode("sphere", "VDB_Platonic");
    runtime->Set("sphere.Radius", 0.6);
    runtime->Set("sphere.Center", json::array({1.0, 0.0, 0.0}));
    runtime->Set("sphere.voxelSize", kVoxelSize);
    runtime->Set("sphere.BandWidth", 3.0);
    runtime->Set("sphere.ConvertToFogvolume", false);
    runtime->AddNode("csg", "VDB_CSG");
    runtime->Connect("toGrid.outVDBGrid", "csg.inVDBA");
    runtime->Connect("sphere.outVDBGrid", "csg.inVDBB");
    runtime->AddNode("mesher", "VDB_GridToMesh");
    runtime->Set("mesher.IsoVal", 0.0);
    runtime->Connect("csg.outVDBGrid", "mesher.VDBGrid");
    runtime->Pull({"mesher.PointPosition", "mesher.PolygonalDesc"});
    runtime->TakeLog();
    return runtime;
}

host::Runtime& Road() {
    static const std::unique_ptr<host::Runtime> runtime = RoadRuntime();
    return *runtime;
}

openvdb::FloatGrid::Ptr FloatGridAt(const std::string& output) {
    return openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(Road(), output));
}

/// Makes a consumer see a new upstream stamp without the upstream node doing any work.
void TouchUpstream(const std::string& output) { test::RecordAt(Road(), output)->stamp += 1; }

/// The node beside its bare calls (node_beside_bare.h), with OpenVDB's loops on every core
/// (argument 0) or on at most n threads.
template <class Node, class Bare>
void NodeBesideBareCalls(benchmark::State& state, Node&& node, Bare&& bare) {
    std::optional<tbb::global_control> threads;
    if (state.range(0) > 0)
        threads.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
    bench::NodeBesideBareCalls(state, node, bare);
}

// --- mesh to level set ---------------------------------------------------------------------------

void MeshToGrid(benchmark::State& state) {
    host::Runtime& road = Road();
    static int rebuild = 0;  // across the benchmark's runs, so that every name is new
    const auto node = [&] {
        road.Set("toGrid.gridName", "torus" + std::to_string(++rebuild));  // a change: the node rebuilds
        road.CallEvaluate("toGrid", 200);
        road.TakeLog();
    };

    // Like the node, the bare side brings the mesh into index space in every iteration.
    openvdb::FloatGrid::Ptr grid;
    const auto bare = [&] {
        const auto transform = openvdb::math::Transform::createLinearTransform(kVoxelSize);
        std::vector<openvdb::Vec3s> points;
        points.reserve(TheTorus().points.size());
        for (const auto& p : TheTorus().points) points.emplace_back(transform->worldToIndex(p));
        std::vector<openvdb::Vec4I> polygons;
        polygons.reserve(TheTorus().triangles.size());
        for (const auto& t : TheTorus().triangles) polygons.emplace_back(t[0], t[1], t[2], openvdb::util::INVALID_IDX);
        const openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I> mesh(points, polygons);
        grid = openvdb::tools::meshToVolume<openvdb::FloatGrid>(mesh, *transform, 3.f, 3.f);
    };

    NodeBesideBareCalls(state, node, bare);
    state.counters["voxels"] = static_cast<double>(grid->activeVoxelCount());
}

// --- level-set Boolean ---------------------------------------------------------------------------

void CSG(benchmark::State& state) {
    host::Runtime& road = Road();
    const auto node = [&] {
        TouchUpstream("toGrid.outVDBGrid");
        road.CallEvaluate("csg", 101);
        road.TakeLog();
    };

    const auto a = FloatGridAt("toGrid.outVDBGrid");
    const auto b = FloatGridAt("sphere.outVDBGrid");
    openvdb::FloatGrid::Ptr result;
    const auto bare = [&] {
        openvdb::FloatGrid::Ptr aCopy = a->deepCopy(), bCopy = b->deepCopy();
        openvdb::tools::csgUnion(*aCopy, *bCopy, true);
        result = aCopy;
    };

    NodeBesideBareCalls(state, node, bare);
    state.counters["voxels"] = static_cast<double>(result->activeVoxelCount());
}

// --- grid to mesh --------------------------------------------------------------------------------

void GridToMesh(benchmark::State& state) {
    host::Runtime& road = Road();
    const auto node = [&] {
        TouchUpstream("csg.outVDBGrid");
        road.CallEvaluate("mesher", 200);  // rebuilds
        road.CallEvaluate("mesher", 201);  // copies the same cache
        road.TakeLog();
    };

    // Like the node, the bare side hands out the points and a polygon description (each polygon's
    // corners, then -2), into buffers it keeps from one iteration to the next.
    const auto grid = FloatGridAt("csg.outVDBGrid");
    std::unique_ptr<openvdb::tools::VolumeToMesh> mesher;
    std::vector<openvdb::Vec3s> points;
    std::vector<int32_t> description;
    const auto bare = [&] {
        mesher = std::make_unique<openvdb::tools::VolumeToMesh>(0.0, 0.0);
        (*mesher)(*grid);
        points.assign(mesher->pointList().get(), mesher->pointList().get() + mesher->pointListSize());
        size_t length = 0;
        for (size_t n = 0; n < mesher->polygonPoolListSize(); ++n)
            length += 4 * mesher->polygonPoolList()[n].numTriangles() + 5 * mesher->polygonPoolList()[n].numQuads();
        description.resize(length);
        int32_t* out = description.data();
        for (size_t n = 0; n < mesher->polygonPoolListSize(); ++n) {
            const openvdb::tools::PolygonPool& pool = mesher->polygonPoolList()[n];
            for (size_t i = 0; i < pool.numTriangles(); ++i) {
                out = std::copy(pool.triangle(i).asPointer(), pool.triangle(i).asPointer() + 3, out);
                *out++ = -2;
            }
            for (size_t i = 0; i < pool.numQuads(); ++i) {
                out = std::copy(pool.quad(i).asPointer(), pool.quad(i).asPointer() + 4, out);
                *out++ = -2;
            }
        }
    };

    NodeBesideBareCalls(state, node, bare);
    state.counters["points"] = static_cast<double>(mesher->pointListSize());
}

// --- grid file read ------------------------------------------------------------------------------

/// The grid file node reading the road's Boolean result (the file check walks the grid's block,
/// then OpenVDB reads it) beside OpenVDB reading the same file. Second argument: the file's
/// compression flags.
void GridFileRead(benchmark::State& state) {
    host::Runtime& road = Road();
    const std::string folder = test::TemporaryFolder("road-read");
    const openvdb::GridBase::Ptr written = test::GridAt(road, "csg.outVDBGrid")->copyGrid();
    written->setName("road");
    openvdb::io::File out(folder + "/road.vdb");
    out.setCompression(static_cast<uint32_t>(state.range(1)));
    out.write({written});
    out.close();

    static int readers = 0;  // across the benchmark's runs, so that every node is new
    const std::string reader = "reader" + std::to_string(++readers);
    road.AddNode(reader, "VDB_GridIO");
    road.Set(reader + ".FilePath", folder);
    road.Set(reader + ".FileName", "road");
    road.Set(reader + ".GridName", "road");
    road.Set(reader + ".Mode", 1);
    const auto node = [&] {
        road.CallEvaluate(reader, 200);
        road.TakeLog();
    };
    openvdb::GridBase::Ptr grid;
    const auto bare = [&] {
        openvdb::io::File file(folder + "/road.vdb");
        file.open(false);
        grid = file.readGrid("road");
        file.close();
    };

    NodeBesideBareCalls(state, node, bare);
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(folder + "/road.vdb")) / 1e6;
    std::filesystem::remove_all(folder);
}

BENCHMARK(MeshToGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)->ArgName("threads")->Arg(0)->Arg(1);
BENCHMARK(CSG)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)->ArgName("threads")->Arg(0)->Arg(1);
BENCHMARK(GridToMesh)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)->ArgName("threads")->Arg(0)->Arg(1);
BENCHMARK(GridFileRead)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)
    ->ArgNames({"threads", "compression"})->Args({0, 6})->Args({0, 3})->Args({0, 0});

}  // namespace

int main(int argc, char** argv) { return halvarn::bench::RunWithRatios(argc, argv); }
