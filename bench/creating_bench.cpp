// The creating nodes' own cost: particles to a level set through the node beside OpenVDB's
// rasteriser called directly on the same particles, and a box filled as tiles or voxel by voxel.
#include "node_beside_bare.h"
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include "particles_to_level_set_instance.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace halvarn;
using json = nlohmann::json;

constexpr size_t kParticleCount = 1000000;
constexpr float kVoxelSize = 0.01f;

/// A million particles in a cube of two units, radii of 1 to 3 voxels.
const ParticleList& MillionParticles() {
    static const ParticleList particles = [] {
        ParticleList p;
        std::mt19937 random(11);
        std::uniform_real_distribution<float> position(-1.f, 1.f), radius(kVoxelSize, 3.f * kVoxelSize);
        for (size_t i = 0; i < kParticleCount; ++i) {
            const openvdb::Vec3s at(position(random), position(random), position(random));
            p.add(at, radius(random));
        }
        return p;
    }();
    return particles;
}

/// The node against the rasteriser called directly on the same particles, iterations
/// interleaved. Like the node's record, the bare caller keeps its last grid until the new one is
/// built.
void ParticlesToGrid(benchmark::State& state) {
    const ParticleList& particles = MillionParticles();
    auto runtime = test::LoadedRuntime();
    runtime->AddNode("particles", "VDB_ParticlesToGrid");
    json positions = json::array(), radii = json::array();
    for (size_t i = 0; i < particles.size(); ++i) {
        openvdb::Vec3R at;
        openvdb::Real radius;
        particles.getPosRad(i, at, radius);
        positions.push_back({float(at[0]), float(at[1]), float(at[2])});
        radii.push_back(float(radius));
    }
    runtime->Set("particles.PointPosition", positions);
    runtime->Set("particles.PointRadius", radii);
    runtime->Set("particles.voxelSize", kVoxelSize);
    runtime->Set("particles.ConvertToFogvolume", false);
    int pass = 0;
    const auto node = [&] {
        runtime->Set("particles.gridName", std::to_string(pass++));  // a change, so every pass rebuilds
        runtime->Pull({"particles.outVDBGrid"});
        runtime->TakeLog();
    };

    openvdb::FloatGrid::Ptr last;
    const auto bare = [&] {
        auto grid = openvdb::FloatGrid::create(2.f * kVoxelSize);
        grid->setTransform(openvdb::math::Transform::createLinearTransform(kVoxelSize));
        grid->setGridClass(openvdb::GRID_LEVEL_SET);
        openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid);
        raster.setRmin(0.0);
        raster.setRmax(1e15f);
        raster.rasterizeSpheres(particles);
        raster.finalize();
        last = grid;
    };

    bench::NodeBesideBareCalls(state, node, bare);
    state.counters["voxels"] = static_cast<double>(last->activeVoxelCount());
}
BENCHMARK(ParticlesToGrid)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(10.0)->ArgName("threads")->Arg(0);

/// A box of 256 voxels a side, filled through the tree (first argument 0) or voxel by voxel (1),
/// on whole nodes (second argument 0: voxels 0 to 255) or across them (1: voxels 1 to 256).
void FillBox256(benchmark::State& state) {
    auto runtime = test::LoadedRuntime();
    runtime->AddNode("box", "VDB_FillBoxGrid");
    runtime->Set("box.BackgroundValue", 0.0);
    runtime->Set("box.FillBoxValue", 1.0);
    runtime->Set("box.Fillbox", true);
    runtime->Set("box.Dense", state.range(0) == 1);
    runtime->Set("box.voxelSize", 1.0);
    const double first = 0.3 + double(state.range(1)), last = 255.5 + double(state.range(1));
    runtime->Set("box.BoxCorners", json::array({{first, first, first}, {0, 0, 0}, {last, last, last}}));
    int pass = 0;
    for (auto _ : state) {
        runtime->Set("box.gridName", std::to_string(pass++));
        runtime->Pull({"box.outVDBGrid"});
        benchmark::DoNotOptimize(test::GridAt(*runtime, "box.outVDBGrid"));
        runtime->TakeLog();
    }
    state.counters["voxels"] = double(test::GridAt(*runtime, "box.outVDBGrid")->activeVoxelCount());
}
BENCHMARK(FillBox256)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return halvarn::bench::RunWithRatios(argc, argv); }
