// The level-set motion and class nodes (advection, morphing, class change both ways, rebuild) on
// a level-set sphere of radius 1 at voxel size 0.01 (about 754k voxels), each beside the bare
// OpenVDB calls it is made of, deep copies included. Node and bare calls alternate within each
// iteration; the medians of the iterations' node / bare ratios, in wall and in processor time,
// are printed at the end of the run.
#include "node_beside_bare.h"
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetAdvect.h>
#include <openvdb/tools/LevelSetMorph.h>
#include <openvdb/tools/LevelSetRebuild.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/MeshToVolume.h>
#include <openvdb/tools/VelocityFields.h>
#include "volume_to_mesh_instance.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>

namespace {

using namespace halvarn;
using json = nlohmann::json;

// Spheres of radius 1 are thus 100 voxels in radius, and a band of 3 voxels on each side holds
// about 4 x pi x 100 x 100 x 6 = 754k active voxels.
constexpr double kVoxelSize = 0.01;
// Read by the bare calls alone. MotionRuntime sets no time on the advect and morph nodes, so this
// value has to match the one they run with, or the ratios compare unequal work.
constexpr float kTime = 0.04f;

/// Spheres from the sphere node (A about the origin, B moved by 0.05 along x, a fog of A), a
/// velocity record, and the four nodes wired to them with the anchors' parameters.
std::unique_ptr<host::Runtime> MotionRuntime() {
    auto runtime = test::LoadedRuntime();
    const struct {
        const char* name;
        double centerX;
        bool fog;
    } spheres[] = {{"a", 0.0, false}, {"b", 0.05, false}, {"fog", 0.0, true}};
    for (const auto& sphere : spheres) {
        const std::string name = sphere.name;
        runtime->AddNode(name, "VDB_Platonic");
        runtime->Set(name + ".Radius", 1.0);
        runtime->Set(name + ".Center", json::array({sphere.centerX, 0.0, 0.0}));
        runtime->Set(name + ".voxelSize", kVoxelSize);
        runtime->Set(name + ".BandWidth", 3.0);
        runtime->Set(name + ".ConvertToFogvolume", sphere.fog);
    }
    runtime->AddNode("velocity", "VDB_CreateGrid");
    runtime->Set("velocity.BackgroundValue", json::array({1.0, 0.0, 0.0}));
    runtime->Set("velocity.voxelSize", kVoxelSize);

    runtime->AddNode("advect", "VDB_AdvectLevelSet");  // defaults: second bias, RK2, 3 renormalisations
    runtime->Connect("a.outVDBGrid", "advect.inVDBLSGrid");
    runtime->Connect("velocity.outVDBGrid", "advect.inVDBVELGrid");
    runtime->AddNode("morph", "VDB_Morpher");
    // Goes with FIRST_BIAS in Morpher's bare call; change the two together.
    runtime->Set("morph.AdvectionSpatialScheme", 0);
    runtime->Connect("a.outVDBGrid", "morph.inVDBA");
    runtime->Connect("b.outVDBGrid", "morph.inVDBB");
    runtime->AddNode("toFog", "VDB_ChangeGridClass");
    runtime->Connect("a.outVDBGrid", "toFog.inVDBGrid");
    runtime->AddNode("toLevelSet", "VDB_ChangeGridClass");
    runtime->Set("toLevelSet.SDFtoFOG", false);
    runtime->Connect("fog.outVDBGrid", "toLevelSet.inVDBGrid");
    runtime->AddNode("rebuild", "VDB_RebuildLevelSet");  // defaults: 1.5 x 0.01, raised to 1.000001 voxels
    runtime->Connect("fog.outVDBGrid", "rebuild.inVDBGrid");
    // Evaluates the sources only. Their records must exist before the velocity grid is replaced
    // below and before a benchmark fetches its inputs; the nodes under test first run inside their
    // own benchmarks.
    runtime->Pull({"a.outVDBGrid", "b.outVDBGrid", "fog.outVDBGrid", "velocity.outVDBGrid"});

    // The velocity on the level set's own topology, as a simulation would hand it on.
    const auto a = openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(*runtime, "a.outVDBGrid"));
    const openvdb::Vec3s wind(1.f, 0.f, 0.f);
    // Takes the active voxels of the level set but none of its values. Active and inactive values
    // are both (1, 0, 0), so a sample that reaches outside the band still reads the full wind.
    auto velocity = openvdb::Vec3SGrid::create(
        std::make_shared<openvdb::Vec3STree>(a->tree(), wind, wind, openvdb::TopologyCopy()));
    // The copied topology is in index space, so it covers the sphere's band only under the same
    // transform. The default transform has voxels of size 1 and would spread the band over a
    // sphere of radius 100.
    velocity->setTransform(a->transform().copy());
    // Swaps the grid inside the existing record, so that the bare advection, which looks up this
    // same output, samples the new field too.
    test::RecordAt(*runtime, "velocity.outVDBGrid")->grid = velocity;
    runtime->TakeLog();
    return runtime;
}

// Built on the first call and shared by all the benchmarks, so the source grids must stay
// unmodified: three benchmarks start from "a" and two from "fog".
host::Runtime& Motion() {
    static const std::unique_ptr<host::Runtime> runtime = MotionRuntime();
    return *runtime;
}

// Shares ownership of the grid held in the record and copies no voxels. The cast gives null if the
// output holds another grid type.
openvdb::FloatGrid::Ptr FloatGridAt(const std::string& output) {
    return openvdb::gridPtrCast<openvdb::FloatGrid>(test::GridAt(Motion(), output));
}

/// One rebuild of a node: its upstream record gets a new stamp without any work upstream.
auto NodeRebuild(const std::string& upstream, const std::string& node) {
    // Captures the names by value, because the returned lambda outlives the arguments it was made
    // from.
    return [upstream, node] {
        // Without a new stamp the node would find its input unchanged and return early, and the
        // ratio would no longer measure a rebuild.
        test::RecordAt(Motion(), upstream)->stamp += 1;
        Motion().CallEvaluate(node, 101);
        // Empties the log on every pass, so that its lines do not pile up over the iterations.
        Motion().TakeLog();
    };
}

using bench::NodeBesideBareCalls;

void AdvectLevelSet(benchmark::State& state) {
    const auto levelSet = FloatGridAt("a.outVDBGrid");
    const auto velocity = openvdb::gridPtrCast<openvdb::Vec3SGrid>(test::GridAt(Motion(), "velocity.outVDBGrid"));
    using Field = openvdb::tools::DiscreteField<openvdb::Vec3SGrid, openvdb::tools::BoxSampler>;
    // Declared outside the lambda so the voxel count can be read after the runs. Each pass also
    // keeps the previous grid alive until its new copy has been made.
    openvdb::FloatGrid::Ptr result;
    const auto bare = [&] {
        // Advection rewrites its grid in place, so it has to work on a copy; otherwise each pass
        // would start from an already moved sphere.
        result = levelSet->deepCopy();
        const Field field(*velocity);
        openvdb::tools::LevelSetAdvection<openvdb::FloatGrid, Field> advection(*result, field);
        advection.setSpatialScheme(openvdb::math::SECOND_BIAS);
        advection.setTemporalScheme(openvdb::math::TVD_RK2);
        advection.setTrackerSpatialScheme(openvdb::math::SECOND_BIAS);
        advection.setTrackerTemporalScheme(openvdb::math::TVD_RK2);
        advection.setNormCount(3);
        // At wind speed 1 this carries the sphere 0.04 along x, which is four voxels.
        advection.advect(0.f, kTime);
    };
    NodeBesideBareCalls(state, NodeRebuild("a.outVDBGrid", "advect"), bare);
    state.counters["voxels"] = double(result->activeVoxelCount());
}

void Morpher(benchmark::State& state) {
    const auto a = FloatGridAt("a.outVDBGrid"), b = FloatGridAt("b.outVDBGrid");
    openvdb::FloatGrid::Ptr result;
    const auto bare = [&] {
        result = a->deepCopy();
        // The morph only reads its target; this copy is made so that its cost counts on the bare
        // side.
        const openvdb::FloatGrid::Ptr target = b->deepCopy();
        openvdb::tools::LevelSetMorphing<openvdb::FloatGrid> morph(*result, *target);
        morph.setSpatialScheme(openvdb::math::FIRST_BIAS);
        morph.setTemporalScheme(openvdb::math::TVD_RK2);
        morph.setTrackerSpatialScheme(openvdb::math::SECOND_BIAS);
        morph.setTrackerTemporalScheme(openvdb::math::TVD_RK2);
        morph.setNormCount(3);
        morph.advect(0.f, kTime);
    };
    NodeBesideBareCalls(state, NodeRebuild("a.outVDBGrid", "morph"), bare);
    state.counters["voxels"] = double(result->activeVoxelCount());
}

void LevelSetToFog(benchmark::State& state) {
    const auto levelSet = FloatGridAt("a.outVDBGrid");
    openvdb::FloatGrid::Ptr result;
    const auto bare = [&] {
        result = levelSet->deepCopy();
        // The cutoff is clamped to the band's inner width, so the largest float asks for the whole
        // ramp: with a width of 0.03, a distance of -0.015 becomes 0.5. Everything inside the
        // surface ends up active, so the voxel count covers the interior and not a band.
        openvdb::tools::sdfToFogVolume(*result, std::numeric_limits<float>::max());
    };
    NodeBesideBareCalls(state, NodeRebuild("a.outVDBGrid", "toFog"), bare);
    state.counters["voxels"] = double(result->activeVoxelCount());
}

/// The node's own path: the fog's 0.5 surface meshed, in index space, and converted again.
void FogToLevelSet(benchmark::State& state) {
    const auto fog = FloatGridAt("fog.outVDBGrid");
    openvdb::FloatGrid::Ptr result;
    const auto bare = [&] {
        openvdb::tools::VolumeToMesh mesher(0.5, 0.0);
        mesher(*fog);
        std::vector<openvdb::Vec3s> points(mesher.pointListSize());
        // The mesher returns world-space points, while the mesh adapter below expects index space:
        // a point at x = 1.0 becomes 100.
        for (size_t n = 0; n < points.size(); ++n) points[n] = fog->transform().worldToIndex(mesher.pointList()[n]);
        std::vector<openvdb::Vec4I> polygons;
        for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n) {
            const openvdb::tools::PolygonPool& pool = mesher.polygonPoolList()[n];
            for (size_t i = 0; i < pool.numQuads(); ++i) polygons.push_back(pool.quad(i));
            // Triangles share the four-index list with the quads; the invalid fourth index is what
            // tells the adapter that a polygon has three corners.
            for (size_t i = 0; i < pool.numTriangles(); ++i)
                polygons.emplace_back(pool.triangle(i)[0], pool.triangle(i)[1], pool.triangle(i)[2],
                                      openvdb::util::INVALID_IDX);
        }
        // The adapter refers to both vectors without copying them, so they must outlive the
        // conversion.
        const openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I> mesh(points, polygons);
        // The two widths are in voxels, outside and inside; flags of 0 ask for a signed distance
        // field.
        result = openvdb::tools::meshToVolume<openvdb::FloatGrid>(mesh, fog->transform(), 1.000001f, 1.000001f, 0);
    };
    NodeBesideBareCalls(state, NodeRebuild("fog.outVDBGrid", "toLevelSet"), bare);
    state.counters["voxels"] = double(result->activeVoxelCount());
}

void RebuildLevelSet(benchmark::State& state) {
    const auto fog = FloatGridAt("fog.outVDBGrid");
    openvdb::FloatGrid::Ptr result;
    // Returns a new grid and leaves the fog untouched, so no deep copy is needed. The widths
    // repeat the node's raised default.
    const auto bare = [&] { result = openvdb::tools::levelSetRebuild(*fog, 0.5f, 1.000001f, 1.000001f); };
    NodeBesideBareCalls(state, NodeRebuild("fog.outVDBGrid", "rebuild"), bare);
    state.counters["voxels"] = double(result->activeVoxelCount());
}

// Manual time is needed because one iteration runs both node and bare calls. The counts here are
// odd, so a median is one iteration's own ratio: the fourth of seven in order of size.
BENCHMARK(AdvectLevelSet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(Morpher)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(41);
BENCHMARK(LevelSetToFog)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(101);
BENCHMARK(FogToLevelSet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);
BENCHMARK(RebuildLevelSet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace

int main(int argc, char** argv) { return halvarn::bench::RunWithRatios(argc, argv); }
