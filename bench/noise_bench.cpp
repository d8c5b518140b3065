// The noise node on a level-set sphere of radius 1 at voxel size 0.01 (753,990 active voxels)
// beside the bare loop it runs: a deep copy, the walk over the active values, indexToWorld, the
// same fractal call and setValue. Simplex and Worley noise at 1 and 4 octaves on the float grid,
// and both at 1 octave (six calls a value) on a float-vector grid of the same topology.
#include "node_beside_bare.h"
#include "operations/noise_generators.h"
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

namespace {

using namespace halvarn;

constexpr float kLacunarity = 2.f, kPersistence = 0.8f, kTime = 0.f, kAmount = 1.f;
constexpr int kWorley = 0, kSimplex = 1;

openvdb::FloatGrid::Ptr Sphere() {
    static const openvdb::FloatGrid::Ptr sphere =
        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.f, openvdb::Vec3f(0.f), 0.01f);
    return sphere;
}

openvdb::Vec3SGrid::Ptr VectorSphere() {
    static const openvdb::Vec3SGrid::Ptr grid = [] {
        auto vectors = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.f));
        vectors->setTransform(Sphere()->transform().copy());
        vectors->tree().topologyUnion(Sphere()->tree());
        for (auto it = vectors->tree().beginValueOn(); it; ++it) it.setValue(openvdb::Vec3s(Sphere()->tree().getValue(it.getCoord())));
        return vectors;
    }();
    return grid;
}

/// A noise node fed with the grid through an upstream record.
struct NoiseNode {
    std::unique_ptr<host::Runtime> runtime = test::LoadedRuntime();

    NoiseNode(openvdb::GridBase::Ptr grid, int noiseType, int octaves) {
        runtime->AddNode("source", "VDB_Platonic");
        runtime->AddNode("noise", "VDB_Noise");
        runtime->Connect("source.outVDBGrid", "noise.inVDBGrid");
        runtime->Set("noise.NoiseType", noiseType);
        runtime->Set("noise.NbOctaves", octaves);
        test::ReplaceGridAt(*runtime, "source.outVDBGrid", grid);
        Rebuild();
    }
    /// A new upstream stamp, so that the node rebuilds.
    void Rebuild() {
        test::RecordAt(*runtime, "source.outVDBGrid")->stamp += 1;
        runtime->CallEvaluate("noise", 101);
        runtime->TakeLog();
    }
};

/// The node's fractal call on generators of the benchmark's own, seeded as the node's are.
struct Fractal {
    int noiseType, octaves;
    SimplexNoise simplex;
    WorleyNoise worley;

    Fractal(int type, int count) : noiseType(type), octaves(count) { simplex.Init(12345); }
    float operator()(float x, float y, float z) {
        return noiseType == kWorley ? worley.Fractal(octaves, kTime, x, y, z, kLacunarity, kPersistence)
                                    : simplex.Fractal(octaves, kTime, x, y, z, kLacunarity, kPersistence);
    }
};

void PerVoxel(benchmark::State& state, const bench::MedianWalls& medians, openvdb::Index64 voxels) {
    state.counters["voxels"] = static_cast<double>(voxels);
    state.counters["node_ns_per_voxel"] = 1e9 * medians.node / static_cast<double>(voxels);
    state.counters["bare_ns_per_voxel"] = 1e9 * medians.bare / static_cast<double>(voxels);
}

// Arguments: noise type, octaves.
void FloatGrid(benchmark::State& state) {
    const int noiseType = static_cast<int>(state.range(0)), octaves = static_cast<int>(state.range(1));
    NoiseNode node(Sphere(), noiseType, octaves);
    Fractal noise(noiseType, octaves);
    openvdb::FloatGrid::Ptr result;
    const auto bare = [&] {
        result = openvdb::gridPtrCast<openvdb::FloatGrid>(Sphere()->deepCopyGrid());
        const openvdb::math::Transform& transform = result->transform();
        for (auto it = result->tree().beginValueOn(); it; ++it) {
            const openvdb::Vec3d world = transform.indexToWorld(it.getCoord());
            const float n = noise(float(world.x()), float(world.y()), float(world.z()));
            it.setValue(n * kAmount + *it);
        }
    };
    const auto medians = bench::NodeBesideBareCalls(state, [&] { node.Rebuild(); }, bare);
    PerVoxel(state, medians, result->activeVoxelCount());
}

// Arguments: noise type; one octave.
void VectorGrid(benchmark::State& state) {
    const int noiseType = static_cast<int>(state.range(0));
    NoiseNode node(VectorSphere(), noiseType, 1);
    Fractal noise(noiseType, 1);
    const float step = static_cast<float>(VectorSphere()->voxelSize().x() * (noiseType == kWorley ? 0.5 : 50.0));
    openvdb::Vec3SGrid::Ptr result;
    const auto bare = [&] {
        result = openvdb::gridPtrCast<openvdb::Vec3SGrid>(VectorSphere()->deepCopyGrid());
        const openvdb::math::Transform& transform = result->transform();
        for (auto it = result->tree().beginValueOn(); it; ++it) {
            const openvdb::Vec3s p(transform.indexToWorld(it.getCoord()));
            const float xPlus = noise(p.x() + step, p.y(), p.z()), xMinus = noise(p.x() - step, p.y(), p.z());
            const float yPlus = noise(p.x(), p.y() + step, p.z()), yMinus = noise(p.x(), p.y() - step, p.z());
            const float zPlus = noise(p.x(), p.y(), p.z() + step), zMinus = noise(p.x(), p.y(), p.z() - step);
            const openvdb::Vec3s value = *it;
            it.setValue(openvdb::Vec3s((xPlus - xMinus) * kAmount + value.x(), (yPlus - yMinus) * kAmount + value.y(),
                                       (zPlus - zMinus) * kAmount + value.z()));
        }
    };
    const auto medians = bench::NodeBesideBareCalls(state, [&] { node.Rebuild(); }, bare);
    PerVoxel(state, medians, result->activeVoxelCount());
}

// Type 0 is Worley noise, 1 simplex noise. The slow cases run a fixed count, for a median of eleven.
BENCHMARK(FloatGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->ArgNames({"type", "octaves"})
    ->Args({kSimplex, 1})->Args({kSimplex, 4})->MinTime(4.0);
BENCHMARK(FloatGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->ArgNames({"type", "octaves"})
    ->Args({kWorley, 1})->Args({kWorley, 4})->Iterations(11);
BENCHMARK(VectorGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->ArgName("type")
    ->Arg(kSimplex)->Arg(kWorley)->Iterations(11);

}  // namespace

int main(int argc, char** argv) { return halvarn::bench::RunWithRatios(argc, argv); }
