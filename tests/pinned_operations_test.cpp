// The operation nodes against the OpenVDB calls they are made of. For each node family a table of
// settings: every row runs through the node and through the bare calls on the same small grids,
// and the two results must agree bit for bit: type, class, background, transform, leaves and active
// tiles, the active topology and every value, active or not. Only the morph with the HJWENO5 scheme
// is compared within a tolerance (see there).
#include "operations/noise_generators.h"
#include "support/expected_noise.h"
#include "support/grid_source.h"
#include "support/level_set_probe.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/Filter.h>
#include <openvdb/tools/GridTransformer.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetAdvect.h>
#include <openvdb/tools/LevelSetFilter.h>
#include <openvdb/tools/LevelSetMorph.h>
#include <openvdb/tools/LevelSetRebuild.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>
#include <openvdb/tools/MeshToVolume.h>
#include <openvdb/tools/VelocityFields.h>
#include <openvdb/tools/VolumeToMesh.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

namespace halvarn::test {
namespace {

using json = nlohmann::json;
using openvdb::FloatGrid;
using openvdb::Vec3SGrid;
namespace math = openvdb::math;
namespace tools = openvdb::tools;

/// Port values of one row, by script name.
using Ports = std::vector<std::pair<std::string, json>>;

/// The narrowest band OpenVDB's older mesh converter would build, in voxels: it raised both half
/// widths to this, and the nodes keep doing so on OpenVDB 10, which no longer does.
constexpr float kNarrowestBand = 1.000001f;

template <class T>
bool SameBits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
std::string Text(const T& value) {
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}

/// Equal bits, or for floats, when a tolerance is given, a difference within it.
template <class T>
bool Agree(const T& a, const T& b, float tolerance) {
    if constexpr (std::is_floating_point_v<T>)
        if (tolerance > 0.f) return std::abs(a - b) <= tolerance;
    return SameBits(a, b);
}

/// The first way in which the node's grid differs from the expected one, leaves and tiles
/// included; empty when it does not.
template <class GridT>
std::string Difference(const GridT& expected, const openvdb::GridBase::Ptr& result, float tolerance = 0.f) {
    if (!result) return "no grid";
    const auto actual = openvdb::gridPtrCast<GridT>(result);
    if (!actual) return "type " + result->type() + ", expected " + expected.type();
    if (actual->getGridClass() != expected.getGridClass())
        return "class " + openvdb::GridBase::gridClassToString(actual->getGridClass());
    if (!SameBits(actual->background(), expected.background()))
        return "background " + Text(actual->background()) + ", expected " + Text(expected.background());
    if (actual->transform() != expected.transform()) return "transform differs";
    if (!actual->tree().hasSameTopology(expected.tree()))
        return "active topology differs: " + Text(actual->activeVoxelCount()) + " active voxels, expected " +
               Text(expected.activeVoxelCount());
    if (actual->tree().leafCount() != expected.tree().leafCount() ||
        actual->tree().activeTileCount() != expected.tree().activeTileCount())
        return "nodes differ: " + Text(actual->tree().leafCount()) + " leaves and " +
               Text(actual->tree().activeTileCount()) + " active tiles, expected " +
               Text(expected.tree().leafCount()) + " and " + Text(expected.tree().activeTileCount());
    const auto values = actual->getConstAccessor();
    for (auto it = expected.cbeginValueAll(); it; ++it) {
        const auto value = values.getValue(it.getCoord());
        if (!Agree(value, *it, tolerance))
            return "value at " + Text(it.getCoord()) + " is " + Text(value) + ", expected " + Text(*it);
    }
    return "";
}

/// The node's log lines, for the message of a failed comparison.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

// The small grids the rows run on.

/// A level-set sphere of radius 1, voxel size 0.1, a band of 3 voxels.
FloatGrid::Ptr Sphere() { return MakeSphere(1.f, openvdb::Vec3f(0.f), 0.1f); }

/// The same sphere as a fog volume: 1 inside (active tiles there), falling to 0 across the band.
FloatGrid::Ptr FogSphere(float radius = 1.f, float voxelSize = 0.1f) {
    FloatGrid::Ptr fog = MakeSphere(radius, openvdb::Vec3f(0.f), voxelSize);
    tools::sdfToFogVolume(*fog);
    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
    return fog;
}

/// The grid with an active tile beside its voxels, of the value 0.5.
FloatGrid::Ptr WithTile(FloatGrid::Ptr grid) {
    grid->tree().addTile(1, openvdb::Coord(64, 0, 0), 0.5f, true);
    return grid;
}

/// A grid of the same values with another class.
FloatGrid::Ptr WithClass(FloatGrid::Ptr grid, openvdb::GridClass gridClass) {
    grid->setGridClass(gridClass);
    return grid;
}

/// A fog volume of gently rising values over a dense box of 32 voxels of 0.1 a side: pruning
/// with a tolerance of 0.1 turns its leaves into tiles.
FloatGrid::Ptr Ramp() {
    FloatGrid::Ptr ramp = FloatGrid::create();
    ramp->setTransform(math::Transform::createLinearTransform(0.1));
    ramp->setGridClass(openvdb::GRID_FOG_VOLUME);
    auto accessor = ramp->getAccessor();
    const openvdb::CoordBBox box(openvdb::Coord(-16), openvdb::Coord(15));
    for (auto ijk = box.begin(); ijk; ++ijk)
        accessor.setValue(*ijk, 0.5f + 0.001f * float((*ijk).x() + (*ijk).y() + (*ijk).z()));
    return ramp;
}

/// A swirling velocity on voxels of 0.15 (not the level sets' 0.1, so that the sampling counts):
/// (1 - 0.4 y, 0.4 x, 0.3) within 1.8 of the origin, (0.5, 0, 0) elsewhere.
Vec3SGrid::Ptr Swirl() {
    auto velocity = Vec3SGrid::create(openvdb::Vec3s(0.5f, 0.f, 0.f));
    velocity->setTransform(math::Transform::createLinearTransform(0.15));
    auto accessor = velocity->getAccessor();
    const openvdb::CoordBBox box(openvdb::Coord(-12), openvdb::Coord(12));
    for (auto ijk = box.begin(); ijk; ++ijk) {
        const openvdb::Vec3d p = velocity->indexToWorld(*ijk);
        accessor.setValue(*ijk, openvdb::Vec3s(float(1.0 - 0.4 * p.y()), float(0.4 * p.x()), 0.3f));
    }
    velocity->setName("swirl");
    return velocity;
}

/// The node with its grid inputs on the sources "a" and "b", run row by row.
class PinnedTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        a = std::make_unique<GridSource>(*runtime, "a");
        b = std::make_unique<GridSource>(*runtime, "b");
    }
    /// Adds the node "node" of the type with the sources on its grid inputs, in order.
    void AddNode(const std::string& type, const std::vector<std::string>& gridInputs) {
        runtime->AddNode("node", type);
        runtime->Connect(a->Output(), "node." + gridInputs.at(0));
        if (gridInputs.size() > 1) runtime->Connect(b->Output(), "node." + gridInputs.at(1));
        runtime->TakeLog();
    }
    /// The node's grid for the inputs (each given a new stamp) and the port values; its log lines
    /// are kept in `lines`.
    openvdb::GridBase::Ptr Run(openvdb::GridBase::Ptr inputA, openvdb::GridBase::Ptr inputB, const Ports& ports) {
        a->Hold(std::move(inputA));
        if (inputB) b->Hold(std::move(inputB));
        for (const auto& [port, value] : ports) runtime->Set("node." + port, value);
        runtime->Pull({"node.outVDBGrid"});
        lines = Lines(runtime->TakeLog());
        return GridAt(*runtime, "node.outVDBGrid");
    }
    std::unique_ptr<GridSource> a, b;
    std::vector<std::string> lines;
};

// Advection and morphing: the schemes by code, the renormalisation settings and serial loops.

template <class Scheme>
struct Code {
    int code;
    Scheme scheme;
};
using Spatial = Code<math::BiasedGradientScheme>;
using Temporal = Code<math::TemporalIntegrationScheme>;

struct MotionRow {
    Spatial spatial;
    Temporal temporal;
    int normCount;
    Spatial trackerSpatial;
    Temporal trackerTemporal;
    bool multithreaded;
    float time;
};

Ports MotionPorts(const MotionRow& row, const std::string& timeName) {
    return {{"AdvectionSpatialScheme", row.spatial.code},   {"AdvectionTemporalScheme", row.temporal.code},
            {"RenormSteps", row.normCount},                 {"RenormSpatialScheme", row.trackerSpatial.code},
            {"RenormTemporalScheme", row.trackerTemporal.code}, {"Multithreaded", row.multithreaded},
            {timeName, row.time}};
}

template <class Tool>
void Configure(Tool& tool, const MotionRow& row) {
    tool.setSpatialScheme(row.spatial.scheme);
    tool.setTemporalScheme(row.temporal.scheme);
    tool.setTrackerSpatialScheme(row.trackerSpatial.scheme);
    tool.setTrackerTemporalScheme(row.trackerTemporal.scheme);
    tool.setNormCount(row.normCount);
    if (!row.multithreaded) tool.setGrainSize(0);
}

std::string Label(const MotionRow& row) {
    return "codes " + Text(row.spatial.code) + "/" + Text(row.temporal.code) + ", " + Text(row.normCount) +
           " renormalisations " + Text(row.trackerSpatial.code) + "/" + Text(row.trackerTemporal.code) +
           (row.multithreaded ? "" : ", serial");
}

// Every code of each table once, each setting away from the tracker's defaults (HJWENO5, TVD RK1,
// 3 renormalisations) in some row.
const MotionRow kAdvections[] = {
    {{1, math::SECOND_BIAS}, {1, math::TVD_RK2}, 1, {1, math::SECOND_BIAS}, {1, math::TVD_RK2}, true, 0.1f},
    {{3, math::WENO5_BIAS}, {2, math::TVD_RK3}, 5, {2, math::THIRD_BIAS}, {2, math::TVD_RK3}, true, 0.1f},
    {{4, math::HJWENO5_BIAS}, {0, math::TVD_RK1}, 2, {3, math::WENO5_BIAS}, {7, math::TVD_RK1}, false, 0.1f},
    {{2, math::THIRD_BIAS}, {-1, math::TVD_RK1}, 0, {0, math::FIRST_BIAS}, {1, math::TVD_RK2}, true, -0.1f},
    {{9, math::FIRST_BIAS}, {1, math::TVD_RK2}, 3, {4, math::HJWENO5_BIAS}, {0, math::TVD_RK1}, true, 0.1f},
};

TEST_F(PinnedTest, AdvectionIsOpenVDBsLevelSetAdvectionWithTheRenormalisationSettings) {
    AddNode("VDB_AdvectLevelSet", {"inVDBLSGrid", "inVDBVELGrid"});
    const FloatGrid::Ptr sphere = Sphere();
    const Vec3SGrid::Ptr velocity = Swirl();
    for (const MotionRow& row : kAdvections) {
        FloatGrid::Ptr expected = sphere->deepCopy();
        using Field = tools::DiscreteField<Vec3SGrid, tools::BoxSampler>;
        const Field field(*velocity);
        tools::LevelSetAdvection<FloatGrid, Field> advection(*expected, field);
        Configure(advection, row);
        advection.advect(0.f, row.time);

        const auto result = Run(sphere, velocity, MotionPorts(row, "AdvectionTimeStep"));
        EXPECT_EQ(Difference(*expected, result), "") << Label(row) << Joined(lines);
        if (result) {
            EXPECT_EQ(result->getName(), sphere->getName());
        }
    }
}

// The morphing tool's own spatial scheme is first bias or HJWENO5; the renormalisation takes all.
const MotionRow kMorphs[] = {
    {{4, math::HJWENO5_BIAS}, {2, math::TVD_RK3}, 1, {1, math::SECOND_BIAS}, {1, math::TVD_RK2}, true, 0.05f},
    {{0, math::FIRST_BIAS}, {1, math::TVD_RK2}, 5, {3, math::WENO5_BIAS}, {2, math::TVD_RK3}, true, 0.05f},
    {{-1, math::FIRST_BIAS}, {0, math::TVD_RK1}, 2, {2, math::THIRD_BIAS}, {0, math::TVD_RK1}, false, 0.05f},
    {{5, math::FIRST_BIAS}, {1, math::TVD_RK2}, 0, {0, math::FIRST_BIAS}, {1, math::TVD_RK2}, true, 0.05f},
};

// With the HJWENO5 scheme the morph's values in the plug-in and in this test, both from OpenVDB's
// header code built with the same flags and called in the same order, differ in the last places
// (about 4e-9 near the surface, 3e-8 at 0.27); a wrong scheme or a dropped setting moves them by
// 1e-4 and more. With every other scheme they agree bit for bit.
constexpr float kMorphTolerance = 1e-7f;

TEST_F(PinnedTest, MorphingIsOpenVDBsLevelSetMorphingWithTheRenormalisationSettings) {
    AddNode("VDB_Morpher", {"inVDBA", "inVDBB"});
    const FloatGrid::Ptr source = Sphere();
    // A target on the source's transform is copied; one on other voxels is rebuilt onto the
    // source's voxel size about the origin, with bands of 3 voxels.
    const FloatGrid::Ptr targets[] = {MakeSphere(0.8f, openvdb::Vec3f(0.15f, 0.f, 0.f), 0.1f),
                                      MakeSphere(0.8f, openvdb::Vec3f(0.15f, 0.f, 0.f), 0.07f)};
    for (const FloatGrid::Ptr& target : targets) {
        for (const MotionRow& row : kMorphs) {
            FloatGrid::Ptr expected = source->deepCopy();
            const FloatGrid::Ptr operand =
                target->transform() == source->transform()
                    ? target->deepCopy()
                    : tools::levelSetRebuild(*target, 0.f, 3.f, 3.f,
                                             math::Transform::createLinearTransform(source->voxelSize()[0]).get());
            tools::LevelSetMorphing<FloatGrid> morph(*expected, *operand);
            Configure(morph, row);
            morph.advect(0.f, row.time);
            expected->setGridClass(openvdb::GRID_LEVEL_SET);

            const auto result = Run(source, target, MotionPorts(row, "BlendTime"));
            const std::string label = Label(row) + ", target voxel " + Text(target->voxelSize()[0]);
            const float tolerance = row.spatial.scheme == math::HJWENO5_BIAS ? kMorphTolerance : 0.f;
            EXPECT_EQ(Difference(*expected, result, tolerance), "") << label << Joined(lines);
            if (result) {
                EXPECT_EQ(result->getName(), "morpherResult");
            }
        }
    }
}

// The filter node: each Function code on each side, as the code maps to OpenVDB's filters.

enum class Input { LevelSet, Fog, Unclassed };

struct FilterRow {
    Input input;
    int function;
    double radius;
    int iterations;
    std::function<void(FloatGrid&)> bare;  // nothing for a code the side does not allow
};

std::function<void(FloatGrid&)> OnLevelSet(std::function<void(tools::LevelSetFilter<FloatGrid>&)> call) {
    return [call](FloatGrid& grid) {
        tools::LevelSetFilter<FloatGrid> filter(grid);
        call(filter);
    };
}

std::function<void(FloatGrid&)> OnVolume(std::function<void(tools::Filter<FloatGrid>&)> call) {
    return [call](FloatGrid& grid) {
        tools::Filter<FloatGrid> filter(grid);
        call(filter);
    };
}

using LevelSetFilter = tools::LevelSetFilter<FloatGrid>;
using VolumeFilter = tools::Filter<FloatGrid>;

// Radius 2.7 is a width of 2 voxels; NbInterations counts on volumes only.
const FilterRow kFilters[] = {
    {Input::LevelSet, 1, 2.7, 3, OnLevelSet([](LevelSetFilter& f) { f.mean(2); })},
    {Input::LevelSet, 2, 2.7, 3, OnLevelSet([](LevelSetFilter& f) { f.gaussian(2); })},
    {Input::LevelSet, 3, 2.7, 3, OnLevelSet([](LevelSetFilter& f) { f.median(2); })},
    {Input::LevelSet, 4, 2.7, 3, OnLevelSet([](LevelSetFilter& f) {
         f.setSpatialScheme(math::FIRST_BIAS);
         f.normalize();
     })},
    {Input::LevelSet, 5, 2.7, 3, OnLevelSet([](LevelSetFilter& f) { f.meanCurvature(); })},
    {Input::LevelSet, 6, 2.7, 3, OnLevelSet([](LevelSetFilter& f) { f.laplacian(); })},
    {Input::LevelSet, 7, 0.15, 3, OnLevelSet([](LevelSetFilter& f) { f.offset(-0.15f); })},
    {Input::LevelSet, 7, -0.15, 3, OnLevelSet([](LevelSetFilter& f) { f.offset(0.15f); })},
    {Input::LevelSet, 8, 2.7, 3, OnLevelSet([](LevelSetFilter& f) { f.mean(2); })},
    {Input::LevelSet, 11, 2.7, 3, OnLevelSet([](LevelSetFilter& f) { f.track(); })},
    {Input::LevelSet, 0, 2.7, 3, nullptr},
    {Input::LevelSet, 9, 2.7, 3, nullptr},
    // "Radius added to every active value": tiles too, which OpenVDB 10's filter skips by default.
    {Input::Fog, 0, 0.5, 3, OnVolume([](VolumeFilter& f) {
         f.setProcessTiles(true);
         f.offset(0.5f);
     })},
    {Input::Fog, 1, 2.7, 3, OnVolume([](VolumeFilter& f) { f.mean(2, 3); })},
    {Input::Fog, 2, 2.7, 2, OnVolume([](VolumeFilter& f) { f.gaussian(2, 2); })},
    {Input::Fog, 3, 1.5, 2, OnVolume([](VolumeFilter& f) { f.median(1, 2); })},
    {Input::Fog, 4, 2.7, 3, nullptr},
    {Input::Unclassed, 1, 1.2, 2, OnVolume([](VolumeFilter& f) { f.mean(1, 2); })},
    {Input::Unclassed, 7, 0.15, 2, nullptr},
};

TEST_F(PinnedTest, EachFilterCodeRunsItsOpenVDBFilter) {
    AddNode("VDB_MorphologicalFilter", {"inVDBGrid"});
    const FloatGrid::Ptr inputs[] = {Sphere(), WithTile(FogSphere()),
                                     WithTile(WithClass(FogSphere(), openvdb::GRID_UNKNOWN))};
    const char* const names[] = {"level set", "fog", "unclassed"};
    for (const FilterRow& row : kFilters) {
        const FloatGrid::Ptr& input = inputs[int(row.input)];
        FloatGrid::Ptr expected = input->deepCopy();
        if (row.bare) row.bare(*expected);

        const auto result =
            Run(input, nullptr, {{"Op", row.function}, {"Radius", row.radius}, {"NbInterations", row.iterations}});
        const std::string label = std::string(names[int(row.input)]) + ", Function " + Text(row.function) +
                                  ", Radius " + Text(row.radius);
        EXPECT_EQ(Difference(*expected, result), "") << label << Joined(lines);
    }
}

// The class change node: OpenVDB's fog conversion one way, a mesh of the 0.5 surface made into a
// level set again the other way.

FloatGrid::Ptr FogThroughMesh(const FloatGrid& fog) {
    tools::VolumeToMesh mesher(0.5, 0.0);
    mesher(fog);
    std::vector<openvdb::Vec3s> points;
    for (size_t n = 0; n < mesher.pointListSize(); ++n)
        points.emplace_back(fog.transform().worldToIndex(openvdb::Vec3d(mesher.pointList()[n])));
    std::vector<openvdb::Vec4I> polygons;
    for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n) {
        const tools::PolygonPool& pool = mesher.polygonPoolList()[n];
        for (size_t i = 0; i < pool.numQuads(); ++i) polygons.push_back(pool.quad(i));
        for (size_t i = 0; i < pool.numTriangles(); ++i)
            polygons.emplace_back(pool.triangle(i)[0], pool.triangle(i)[1], pool.triangle(i)[2],
                                  openvdb::util::INVALID_IDX);
    }
    // The older mesh converter took the band in voxels and raised it to its narrowest band.
    const float width = std::max(kNarrowestBand, float(fog.voxelSize()[0]) * 1.000001f);
    FloatGrid::Ptr levelSet = tools::meshToVolume<FloatGrid>(
        tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I>(points, polygons), fog.transform(),
        width, width, 0);
    levelSet->setGridClass(openvdb::GRID_LEVEL_SET);
    return levelSet;
}

FloatGrid::Ptr LevelSetToFog(const FloatGrid& levelSet) {
    FloatGrid::Ptr fog = levelSet.deepCopy();
    tools::sdfToFogVolume(*fog, std::numeric_limits<float>::max());
    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
    return fog;
}

TEST_F(PinnedTest, ClassChangesAreOpenVDBsFogConversionOrAMeshOfTheHalfSurface) {
    AddNode("VDB_ChangeGridClass", {"inVDBGrid"});
    FloatGrid::Ptr movedFog = FogSphere();
    movedFog->transform().postTranslate(openvdb::Vec3d(0.31, -0.17, 0.05));  // index and world apart
    const FloatGrid::Ptr coarseFog = FogSphere(20.f, 2.f);  // a band of 2.000002 voxels, above the floor
    const FloatGrid::Ptr sphere = Sphere(), unclassed = WithClass(FogSphere(), openvdb::GRID_UNKNOWN);
    const struct {
        const char* label;
        FloatGrid::Ptr input;
        bool toFog;
        FloatGrid::Ptr expected;
    } kRows[] = {
        {"level set to fog", sphere, true, LevelSetToFog(*sphere)},
        {"unclassed to fog", unclassed, true, LevelSetToFog(*unclassed)},
        {"moved fog to level set", movedFog, false, FogThroughMesh(*movedFog)},
        {"coarse fog to level set", coarseFog, false, FogThroughMesh(*coarseFog)},
        {"unclassed to level set", unclassed, false, FogThroughMesh(*unclassed)},
        {"fog to fog", movedFog, true, movedFog->deepCopy()},
        {"level set to level set", sphere, false, sphere->deepCopy()},
    };
    for (const auto& row : kRows) {
        const auto result = Run(row.input, nullptr, {{"SDFtoFOG", row.toFog}});
        EXPECT_EQ(Difference(*row.expected, result), "") << row.label << Joined(lines);
        if (result) {
            EXPECT_EQ(result->getName(), row.input->getName()) << row.label;
        }
    }
}

// The rebuild node: OpenVDB's level-set rebuild with the widths in voxels or scaled by the voxel
// size, each raised to the narrowest band.

TEST_F(PinnedTest, RebuildIsOpenVDBsLevelSetRebuild) {
    AddNode("VDB_RebuildLevelSet", {"inVDBGrid"});
    const FloatGrid::Ptr fog = FogSphere(), sphere = Sphere();
    const struct {
        const char* label;
        FloatGrid::Ptr input;
        float exterior, interior;
        bool inVoxels;
        float iso;
        float expectedExterior, expectedInterior;  // as the rebuild receives them
    } kRows[] = {
        {"fog, defaults", fog, 1.5f, 1.5f, true, 0.5f, kNarrowestBand, kNarrowestBand},
        {"fog at 0.3", fog, 2.f, 4.f, false, 0.3f, 2.f, 4.f},
        {"level set, widths in voxels", sphere, 3.f, 2.f, false, 0.f, 3.f, 2.f},
        {"level set, widths scaled", sphere, 25.f, 15.f, true, 0.05f, 25.f * 0.1f, 15.f * 0.1f},
    };
    for (const auto& row : kRows) {
        const FloatGrid::Ptr expected =
            tools::levelSetRebuild(*row.input, row.iso, row.expectedExterior, row.expectedInterior);
        const auto result = Run(row.input, nullptr,
                                {{"ExteriorWidth", row.exterior}, {"InteriorWidth", row.interior},
                                 {"WidthInVoxels", row.inVoxels}, {"IsoValue", row.iso}});
        EXPECT_EQ(Difference(*expected, result), "") << row.label << Joined(lines);
        if (result) {
            EXPECT_EQ(result->getName(), row.input->getName()) << row.label;
        }
    }
}

// The resampling node: level sets rebuilt at the new voxel size, other grids resampled trilinearly
// into an empty grid of their type, then pruned on a tolerance.

/// The transform of a VoxelSize port value: the single-precision value widened.
math::Transform::Ptr VoxelTransform(float voxelSize) {
    return math::Transform::createLinearTransform(double(voxelSize));
}

template <class GridT>
typename GridT::Ptr Rebuilt(const GridT& levelSet, float voxelSize, float exterior, float interior) {
    typename GridT::Ptr result =
        tools::levelSetRebuild(levelSet, 0.f, exterior, interior, VoxelTransform(voxelSize).get());
    result->setGridClass(openvdb::GRID_LEVEL_SET);
    return result;
}

template <class GridT>
typename GridT::Ptr Resampled(const GridT& grid, float voxelSize, float pruneTolerance = 0.f) {
    typename GridT::Ptr result = GridT::create();
    result->setTransform(VoxelTransform(voxelSize));
    tools::resampleToMatch<tools::BoxSampler>(grid, *result);
    result->setGridClass(openvdb::GRID_FOG_VOLUME);
    if (pruneTolerance != 0.f) result->pruneGrid(pruneTolerance);
    return result;
}

TEST_F(PinnedTest, ResamplingIsOpenVDBsRebuildOrTrilinearResampling) {
    AddNode("VDB_ResampleGrid", {"inVDBGrid"});
    const FloatGrid::Ptr sphere = Sphere(), fog = FogSphere(), ramp = Ramp();
    FloatGrid::Ptr moved = Sphere();
    moved->transform().postRotate(0.3, math::Z_AXIS);
    moved->transform().postTranslate(openvdb::Vec3d(0.31, -0.17, 0.05));
    auto doubleSphere = tools::createLevelSetSphere<openvdb::DoubleGrid>(1.0, openvdb::Vec3d(0.0), 0.1, 3.0);
    doubleSphere->setGridClass(openvdb::GRID_LEVEL_SET);
    const Vec3SGrid::Ptr velocity = Swirl();

    using Check = std::function<std::string(const openvdb::GridBase::Ptr&)>;
    const auto against = [](auto expected) -> Check {
        return [expected](const openvdb::GridBase::Ptr& result) { return Difference(*expected, result); };
    };
    const struct {
        const char* label;
        openvdb::GridBase::Ptr input;
        float voxelSize, pruneTolerance, exterior, interior;
        Check check;
    } kRows[] = {
        {"float level set", sphere, 0.07f, 0.f, 2.f, 3.f, against(Rebuilt(*sphere, 0.07f, 2.f, 3.f))},
        {"moved level set", moved, 0.1f, 0.f, 3.f, 2.f, against(Rebuilt(*moved, 0.1f, 3.f, 2.f))},
        {"narrow bands", sphere, 0.15f, 0.f, 0.5f, -1.f,
         against(Rebuilt(*sphere, 0.15f, kNarrowestBand, kNarrowestBand))},
        {"double level set", doubleSphere, 0.15f, 0.f, 3.f, 2.f, against(Rebuilt(*doubleSphere, 0.15f, 3.f, 2.f))},
        {"fog", fog, 0.15f, 0.f, 2.f, 2.f, against(Resampled(*fog, 0.15f))},
        {"ramp, pruned", ramp, 0.15f, 0.1f, 2.f, 2.f, against(Resampled(*ramp, 0.15f, 0.1f))},
        {"velocity", velocity, 0.2f, 0.f, 2.f, 2.f, against(Resampled(*velocity, 0.2f))},
    };
    for (const auto& row : kRows) {
        const auto result = Run(row.input, nullptr,
                                {{"VoxelSize", row.voxelSize}, {"PruneTol", row.pruneTolerance},
                                 {"extWidth", row.exterior}, {"intWidth", row.interior}});
        EXPECT_EQ(row.check(result), "") << row.label << Joined(lines);
        if (result) {
            EXPECT_EQ(result->getName(), row.input->getName()) << row.label;
        }
    }
}

// The noise node on voxels that are not cubes, against the generators applied as the node is
// described: a float value moves by Amount times the noise at its scaled world position, a vector
// component by Amount times the noise difference across a step of the x voxel size along its axis.

struct NoiseRow {
    int noiseType;
    int seed;
    openvdb::Vec3f scale;
    float amount, time, lacunarity, persistence;
    int octaves;
};

FloatGrid::Ptr NoisyFloats(const FloatGrid& grid, const NoiseRow& row) {
    const auto noise = ExpectedFractalNoise(row);
    FloatGrid::Ptr result = grid.deepCopy();
    for (auto it = result->tree().beginValueOn(); it; ++it) {
        const openvdb::Vec3d world = result->transform().indexToWorld(it.getCoord());
        const float n = noise(float(double(row.scale.x()) * world.x()), float(double(row.scale.y()) * world.y()),
                              float(double(row.scale.z()) * world.z()));
        it.setValue(n * row.amount + *it);
    }
    return result;
}

Vec3SGrid::Ptr NoisyVectors(const Vec3SGrid& grid, const NoiseRow& row) {
    const auto noise = ExpectedFractalNoise(row);
    const float e = float(grid.transform().voxelSize().x() * (row.noiseType == 0 ? 0.5 : 50.0));
    const openvdb::Vec3f s = row.scale;
    Vec3SGrid::Ptr result = grid.deepCopy();
    for (auto it = result->tree().beginValueOn(); it; ++it) {
        const openvdb::Vec3s p(result->transform().indexToWorld(it.getCoord()));
        const float xPlus = noise((p.x() + e) * s.x(), p.y() * s.y(), p.z() * s.z());
        const float xMinus = noise((p.x() - e) * s.x(), p.y() * s.y(), p.z() * s.z());
        const float yPlus = noise(p.x() * s.x(), (p.y() + e) * s.y(), p.z() * s.z());
        const float yMinus = noise(p.x() * s.x(), (p.y() - e) * s.y(), p.z() * s.z());
        const float zPlus = noise(p.x() * s.x(), p.y() * s.y(), (p.z() + e) * s.z());
        const float zMinus = noise(p.x() * s.x(), p.y() * s.y(), (p.z() - e) * s.z());
        const openvdb::Vec3s v = *it;
        it.setValue(openvdb::Vec3s((xPlus - xMinus) * row.amount + v.x(), (yPlus - yMinus) * row.amount + v.y(),
                                   (zPlus - zMinus) * row.amount + v.z()));
    }
    return result;
}

/// Voxels of 0.1 by 0.13 by 0.07, moved off the origin, and an active tile beside the voxels.
template <class GridT>
typename GridT::Ptr OnUnevenVoxels(typename GridT::Ptr grid, const typename GridT::ValueType& tileValue) {
    auto transform = math::Transform::createLinearTransform(1.0);
    transform->preScale(openvdb::Vec3d(0.1, 0.13, 0.07));
    transform->postTranslate(openvdb::Vec3d(0.31, -0.17, 0.05));
    grid->setTransform(transform);
    grid->tree().addTile(1, openvdb::Coord(40, 8, -16), tileValue, true);
    return grid;
}

const NoiseRow kNoises[] = {
    {0, 7, {1.5f, 0.7f, 2.f}, 0.3f, 0.6f, 2.1f, 0.55f, 3},
    {0, 12345, {1.f, 1.f, 1.f}, 1.f, 0.f, 2.f, 0.8f, 1},
    {2, 7, {1.5f, 0.7f, 2.f}, 0.3f, 0.6f, 2.1f, 0.55f, 3},
    {1, 12345, {0.9f, 1.3f, 0.4f}, -2.f, 1.7f, 1.9f, 0.7f, 2},
};

TEST_F(PinnedTest, NoiseOnUnevenVoxelsIsTheGeneratorsAtTheScaledWorldPositions) {
    AddNode("VDB_Noise", {"inVDBGrid"});
    const FloatGrid::Ptr floats = OnUnevenVoxels<FloatGrid>(Sphere(), 0.25f);
    const Vec3SGrid::Ptr vectors = OnUnevenVoxels<Vec3SGrid>(Swirl(), openvdb::Vec3s(0.1f, -0.2f, 0.3f));
    for (const NoiseRow& row : kNoises) {
        const Ports ports = {{"NoiseType", row.noiseType},
                             {"Seed", row.seed},
                             {"Scale", json::array({row.scale.x(), row.scale.y(), row.scale.z()})},
                             {"Amount", row.amount},
                             {"Time", row.time},
                             {"Lacunarity", row.lacunarity},
                             {"Persistence", row.persistence},
                             {"NbOctaves", row.octaves}};
        const std::string label = "noise type " + Text(row.noiseType) + ", seed " + Text(row.seed);
        EXPECT_EQ(Difference(*NoisyFloats(*floats, row), Run(floats, nullptr, ports)), "")
            << "floats, " << label << Joined(lines);
        EXPECT_EQ(Difference(*NoisyVectors(*vectors, row), Run(vectors, nullptr, ports)), "")
            << "vectors, " << label << Joined(lines);
    }
}

}  // namespace
}  // namespace halvarn::test
