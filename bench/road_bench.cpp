// The three nodes of the main road (mesh to level set, level-set Boolean, grid to mesh) on a torus
// of about 100k triangles, each beside the bare OpenVDB calls it makes on the same data. A node's
// cost over its bare calls is the frame's and the data conversion's; the ratios are printed at the
// end of the run.
#include "counter_table.h"
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/Composite.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/MeshToVolume.h>
#include <openvdb/tools/VolumeToMesh.h>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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

/// Seconds that one call of the function takes.
template <class Function>
double Seconds(Function&& function) {
    const auto start = std::chrono::steady_clock::now();
    function();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Times the node's rebuild and the bare calls alternately in each iteration, so that both see the
/// same machine load. The benchmark's time is the node's; the counters give the bare calls' mean
/// time, the median of the iterations' node / bare ratios and the ratio of the fastest node
/// iteration to the fastest bare one (other work on the machine slows single iterations; both
/// figures leave that out).
template <class Node, class Bare>
void NodeBesideBareCalls(benchmark::State& state, Node&& node, Bare&& bare) {
    // Argument 0: OpenVDB's loops on every core; n: on at most n threads.
    std::optional<tbb::global_control> threads;
    if (state.range(0) > 0)
        threads.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
    double bareSeconds = 0.0;
    double fastestNode = std::numeric_limits<double>::max(), fastestBare = fastestNode;
    std::vector<double> ratios;
    bool nodeFirst = true;
    for (auto _ : state) {
        double nodeTime, bareTime;
        if (nodeFirst) {
            nodeTime = Seconds(node);
            bareTime = Seconds(bare);
        } else {
            bareTime = Seconds(bare);
            nodeTime = Seconds(node);
        }
        nodeFirst = !nodeFirst;
        bareSeconds += bareTime;
        fastestNode = std::min(fastestNode, nodeTime);
        fastestBare = std::min(fastestBare, bareTime);
        ratios.push_back(nodeTime / bareTime);
        state.SetIterationTime(nodeTime);
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["bare_ms"] = benchmark::Counter(1e3 * bareSeconds, benchmark::Counter::kAvgIterations);
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
    state.counters["fastest_ratio"] = fastestNode / fastestBare;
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

    const auto transform = openvdb::math::Transform::createLinearTransform(kVoxelSize);
    std::vector<openvdb::Vec3s> points;
    for (const auto& p : TheTorus().points) points.emplace_back(transform->worldToIndex(p));
    std::vector<openvdb::Vec4I> polygons;
    for (const auto& t : TheTorus().triangles) polygons.emplace_back(t[0], t[1], t[2], openvdb::util::INVALID_IDX);
    const openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I> mesh(points, polygons);
    openvdb::FloatGrid::Ptr grid;
    const auto bare = [&] { grid = openvdb::tools::meshToVolume<openvdb::FloatGrid>(mesh, *transform, 3.f, 3.f); };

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

    const auto grid = FloatGridAt("csg.outVDBGrid");
    std::unique_ptr<openvdb::tools::VolumeToMesh> mesher;
    const auto bare = [&] {
        mesher = std::make_unique<openvdb::tools::VolumeToMesh>(0.0, 0.0);
        (*mesher)(*grid);
    };

    NodeBesideBareCalls(state, node, bare);
    state.counters["points"] = static_cast<double>(mesher->pointListSize());
}

BENCHMARK(MeshToGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)->ArgName("threads")->Arg(0)->Arg(1);
BENCHMARK(CSG)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)->ArgName("threads")->Arg(0)->Arg(1);
BENCHMARK(GridToMesh)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0)->ArgName("threads")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    halvarn::bench::CounterTable table("node / bare calls (goal: at most 1.05)",
                                       {{"median_ratio", "median"}, {"fastest_ratio", "fastest"}});
    return halvarn::bench::RunWithCounterTable(argc, argv, table);
}
