// The grid data access nodes beside the bare OpenVDB loops they are specified to run, on one
// thread: world-space samples and gradient vectors of a level set, values written at positions
// into a copy, and the read-out of a level set's active positions and values. Node and bare loop
// run alternately in every iteration; the figures are medians of the iterations' node / bare
// ratios, in wall time and in processor time.
#include "support/grid_source.h"

#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>

#include "node_beside_bare.h"

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <random>

namespace {

using namespace halvarn;
using json = nlohmann::json;
using XSI::MATH::CVector3f;

constexpr int kPositions = 1000000;
constexpr float kRadius = 10.f;

/// 1M positions near the surface of the sphere of radius 10 (voxel 0.1, half-width 3 voxels):
/// random directions at distances within 0.25 of the radius, so that nearly every sample reads
/// the narrow band's leaves.
const std::vector<openvdb::Vec3f>& Positions() {
    static const std::vector<openvdb::Vec3f> positions = [] {
        std::mt19937 random(1);
        std::normal_distribution<float> direction(0.f, 1.f);
        std::uniform_real_distribution<float> distance(kRadius - 0.25f, kRadius + 0.25f);
        std::vector<openvdb::Vec3f> points(kPositions);
        for (auto& p : points) {
            openvdb::Vec3f d(direction(random), direction(random), direction(random));
            d.normalize();
            p = d * distance(random);
        }
        return points;
    }();
    return positions;
}

json PositionsJson() {
    json list = json::array();
    // Each position becomes a nested array of three numbers, in the order of Positions(), so
    // element i of a node's output belongs to Positions()[i].
    for (const auto& p : Positions()) list.push_back({p.x(), p.y(), p.z()});
    return list;
}

// The half width is counted in voxels: 3 x 0.1 puts the band 0.3 to either side of the surface. A
// radius of 10 is 100 voxels.
openvdb::FloatGrid::Ptr Sphere(float radius) {
    return openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(radius, openvdb::Vec3f(0), 0.1f, 3.f);
}

/// Node and bare loop on one thread, as the bare loops the nodes are held to run on one.
template <class Node, class Bare>
void NodeBesideBareLoop(benchmark::State& state, Node&& node, Bare&& bare) {
    // The limit holds for the whole process, node included, but only while this object lives, so
    // it must be a named local that outlasts the measuring. Graphs set up before this call are not
    // bound by it.
    tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
    bench::NodeBesideBareCalls(state, node, bare);
}

/// A runtime whose source node holds the grid, with one access node connected to it.
struct AccessGraph {
    // Must be declared before source, which is constructed from *runtime; members are initialised
    // in declaration order.
    std::unique_ptr<host::Runtime> runtime = test::LoadedRuntime();
    test::GridSource source{*runtime};

    AccessGraph(openvdb::GridBase::Ptr grid, const std::string& type) {
        source.Hold(std::move(grid));
        runtime->AddNode("node", type);
        runtime->Connect(source.Output(), "node.VDBGrid");
    }
};

// --- sampling -------------------------------------------------------------------------------

AccessGraph& SamplingGraph() {
    static AccessGraph graph = [] {
        AccessGraph made(Sphere(kRadius), "VDB_GetValueAtCoordinate");
        made.runtime->Set("node.Positions", PositionsJson());
        made.runtime->Pull({"node.FloatData"});
        made.runtime->TakeLog();
        return made;
    }();
    return graph;
}

using ConstAccessor = openvdb::tree::ValueAccessor3<const openvdb::FloatTree>;

// Both sides read through one value accessor per pull, as the node does, into buffers that are
// already there (the host's output array is made before the node's evaluation).

void SampleFloats(benchmark::State& state) {
    AccessGraph& graph = SamplingGraph();
    const auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(*graph.runtime, graph.source.Output()));
    std::vector<float> values(kPositions);
    const auto node = [&] { graph.runtime->CallEvaluate("node", 250); };
    const auto bare = [&] {
        const ConstAccessor accessor(grid->tree());
        const openvdb::math::Transform& transform = grid->transform();
        for (size_t i = 0; i < Positions().size(); ++i)
            values[i] = openvdb::tools::BoxSampler::sample(accessor, transform.worldToIndex(openvdb::Vec3d(Positions()[i])));
    };
    NodeBesideBareLoop(state, node, bare);
    const auto output = test::Elements<float>(graph.runtime->Output("node.FloatData"));
    state.counters["differ"] = double(!std::equal(output.begin(), output.end(), values.begin()));
}

void SampleSDFVectors(benchmark::State& state) {
    AccessGraph& graph = SamplingGraph();
    const auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(*graph.runtime, graph.source.Output()));
    std::vector<CVector3f> vectors(kPositions);
    const auto node = [&] { graph.runtime->CallEvaluate("node", 255); };
    const auto bare = [&] {
        const ConstAccessor accessor(grid->tree());
        const openvdb::math::Transform& transform = grid->transform();
        const float h = static_cast<float>(grid->voxelSize().x());
        const auto sample = [&](float x, float y, float z) {
            return openvdb::tools::BoxSampler::sample(accessor, transform.worldToIndex(openvdb::Vec3d(x, y, z)));
        };
        for (size_t i = 0; i < Positions().size(); ++i) {
            const openvdb::Vec3f& p = Positions()[i];
            openvdb::Vec3s g(sample(p.x() + h, p.y(), p.z()) - sample(p.x() - h, p.y(), p.z()),
                             sample(p.x(), p.y() + h, p.z()) - sample(p.x(), p.y() - h, p.z()),
                             sample(p.x(), p.y(), p.z() + h) - sample(p.x(), p.y(), p.z() - h));
            g.normalize(1e-7f);
            const openvdb::Vec3s v = g * -sample(p.x(), p.y(), p.z());
            vectors[i] = CVector3f(v.x(), v.y(), v.z());
        }
    };
    NodeBesideBareLoop(state, node, bare);
    const auto output = test::Elements<CVector3f>(graph.runtime->Output("node.SDFVector"));
    state.counters["differ"] = double(output.size() != vectors.size() ||
                                      std::memcmp(output.data(), vectors.data(), output.size() * sizeof(CVector3f)));
}

// --- writing --------------------------------------------------------------------------------

void SetValues(benchmark::State& state) {
    static AccessGraph graph = [] {
        AccessGraph made(Sphere(kRadius), "VDB_SetValueAtCoordinate");
        made.runtime->Set("node.Positions", PositionsJson());
        json values = json::array();
        for (int i = 0; i < kPositions; ++i) values.push_back(float(i % 7) * 0.25f);
        made.runtime->Set("node.Value", json{{"type", "float"}, {"value", values}});
        made.runtime->Pull({"node.outVDBGrid"});
        made.runtime->TakeLog();
        return made;
    }();
    const auto upstream = openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(*graph.runtime, graph.source.Output()));
    const auto node = [&] {
        test::RecordAt(*graph.runtime, graph.source.Output())->stamp += 1;  // a new upstream stamp: a rebuild
        graph.runtime->CallEvaluate("node", 200);
        graph.runtime->TakeLog();
    };
    openvdb::FloatGrid::Ptr copy;
    const auto bare = [&] {
        copy = openvdb::gridPtrCast<openvdb::FloatGrid>(upstream->deepCopyGrid());
        openvdb::tree::ValueAccessor3<openvdb::FloatTree> accessor(copy->tree());
        for (size_t i = 0; i < Positions().size(); ++i) {
            const openvdb::Vec3d index = copy->transform().worldToIndex(openvdb::Vec3d(Positions()[i]));
            accessor.setValue(openvdb::Coord(int32_t(index.x()), int32_t(index.y()), int32_t(index.z())),
                              float(i % 7) * 0.25f);
        }
    };
    NodeBesideBareLoop(state, node, bare);
    state.SetLabel("no goal: the record keeps every position and value");
    const auto written = openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(*graph.runtime, "node.outVDBGrid"));
    state.counters["voxels"] = double(written->activeVoxelCount());
    state.counters["differ"] = double(written->activeVoxelCount() != copy->activeVoxelCount());
}

// --- read-out -------------------------------------------------------------------------------

void ReadOut(benchmark::State& state) {
    static AccessGraph graph(Sphere(20.f), "VDB_GetGridData");
    graph.runtime->TakeLog();
    const auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(*graph.runtime, graph.source.Output()));
    const auto node = [&] {
        graph.runtime->CallEvaluate("node", 214);
        graph.runtime->CallEvaluate("node", 250);
    };
    // As each pull does: one walk fills an array of the active voxel count, here made once.
    std::vector<CVector3f> positions(grid->activeVoxelCount());
    std::vector<float> values(grid->activeVoxelCount());
    const auto bare = [&] {
        if (grid->activeVoxelCount() != positions.size()) return;
        size_t i = 0;
        for (auto it = grid->tree().cbeginValueOn(); it; ++it, ++i) {
            const openvdb::Vec3d world = grid->indexToWorld(it.getCoord());
            positions[i] = CVector3f(float(world.x()), float(world.y()), float(world.z()));
        }
        if (grid->activeVoxelCount() != values.size()) return;
        i = 0;
        for (auto it = grid->tree().cbeginValueOn(); it; ++it, ++i) values[i] = *it;
    };
    NodeBesideBareLoop(state, node, bare);
    state.counters["voxels"] = double(grid->activeVoxelCount());
    const auto& nodePositions = graph.runtime->Output("node.ActiveVoxelsPosition");
    const auto& nodeValues = graph.runtime->Output("node.FloatData");
    state.counters["differ"] = double(test::SubArray<CVector3f>(nodePositions, 0) != positions ||
                                      test::SubArray<float>(nodeValues, 0) != values);
}

BENCHMARK(SampleFloats)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);
BENCHMARK(SampleSDFVectors)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(10.0);
BENCHMARK(SetValues)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);
BENCHMARK(ReadOut)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    const int result = halvarn::bench::RunWithRatios(argc, argv);
    std::printf("SetValues has no goal: its record keeps every position and value of the evaluation for the change "
                "test, a copy the bare loop does not make.\n");
    return result;
}
