// The value sampling node: index-space lookups by truncation, world-space trilinear samples,
// strings, the gradient outputs, refused grid types, array positions and point files.
#include "support/grid_source.h"

#include "string_grid.h"

#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <cmath>
#include <fstream>

namespace halvarn::test {
namespace {

using json = nlohmann::json;
using XSI::MATH::CVector3f;

// Not zero, so a background read cannot be mistaken for an output element that was left at zero.
constexpr float kBackground = -1.f;

/// Voxel (i, j, k) holds 100 i + 10 j + k on [-2, 3]^3.
openvdb::FloatGrid::Ptr IndexField() {
    // The grid keeps the default transform of unit voxels, so world and index positions coincide.
    // The field is linear, so interpolated values are easy to work out by hand.
    auto grid = openvdb::FloatGrid::create(kBackground);
    // The range includes negative indices, where truncation and floor pick different voxels.
    for (int i = -2; i <= 3; ++i)
        for (int j = -2; j <= 3; ++j)
            for (int k = -2; k <= 3; ++k) grid->tree().setValue(openvdb::Coord(i, j, k), float(100 * i + 10 * j + k));
    return grid;
}

/// Positions as a per-point list; "nan" and "inf" are allowed through the named type.
json PerPoint(const std::vector<std::array<json, 3>>& points) {
    // Each component is a json value of its own, so numbers and the strings for non-finite values
    // can be mixed within one point.
    json list = json::array();
    for (const auto& p : points) list.push_back({p[0], p[1], p[2]});
    return json{{"type", "vector3"}, {"value", list}};
}

// Connects the node under test to a source whose grid the test supplies. Tests set IndexSpace and
// Positions first, then PullWith evaluates one port with a given grid, and Values reads that
// port's elements. A setting stays in force for later pulls in the same test.
class ValueAtCoordinateTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("at", "VDB_GetValueAtCoordinate");
        // Built on the runtime, so it has to come after the base SetUp that creates it.
        source = std::make_unique<GridSource>(*runtime);
        runtime->Connect(source->Output(), "at.VDBGrid");
    }
    // Replaces the held grid, pulls a single port and empties the log, returning only this node's
    // lines. The grid may be null, which stands for a connected input without a grid.
    std::vector<std::string> PullWith(openvdb::GridBase::Ptr grid, const std::string& port) {
        source->Hold(std::move(grid));
        runtime->Pull({"at." + port});
        return LinesStartingWith(runtime->TakeLog(), "[VDB][GETVALAT]");
    }
    // Reads what the last pull of the port left and does not pull itself. T has to be the element
    // type of that port.
    template <class T>
    std::vector<T> Values(const std::string& port) const {
        return Elements<T>(runtime->Output("at." + port));
    }

    // A member of the derived fixture, so it is destroyed before the runtime in the base.
    std::unique_ptr<GridSource> source;
};

TEST_F(ValueAtCoordinateTest, IndexSpaceTruncatesTowardZeroAndReadsOneVoxel) {
    runtime->Set("at.IndexSpace", true);
    // The first point truncates to voxel (0, 0, 2) and reads 2, where floor would choose (-1, 0,
    // 2) and read -98. The second goes to (-1, 0, 0) and reads -100, the third to (1, 0, 2) and
    // reads 102.
    runtime->Set("at.Positions", PerPoint({{-0.7, 0.2, 2.9},
                                           {-1.2, 0, 0},
                                           {1.9, -0.5, 2.0},
                                           {"nan", 0, 0},      // no voxel: the background
                                           {3e9, 0, 0},
                                           {0, "-inf", 0},
                                           {-2147483648.0, 0, 0},  // the lowest voxel: nothing stored
                                           {50, 50, 50}}));
    // Positions without a voxel are ordinary input: they read the background and log no warning.
    EXPECT_TRUE(PullWith(IndexField(), "FloatData").empty());
    EXPECT_EQ(Values<float>("FloatData"),
              (std::vector<float>{2, -100, 102, kBackground, kBackground, kBackground, kBackground, kBackground}));
}

TEST_F(ValueAtCoordinateTest, WorldSpaceSamplesAsTheBoxSamplerDoes) {
    // The first three points have all eight surrounding voxels stored, so no background mixes in.
    // The last lies beyond the 32-bit index range and is checked separately, which is why the loop
    // below stops one short.
    const std::vector<openvdb::Vec3d> points = {{0.5, 0, 0}, {0.3, -0.7, 1.2}, {-1.55, 2.5, 0.05}, {1e30, 0, 0}};
    json positions = json::array();
    for (const auto& p : points) positions.push_back({p.x(), p.y(), p.z()});
    runtime->Set("at.Positions", positions);

    const auto floats = IndexField();
    PullWith(floats, "FloatData");
    const auto sampled = Values<float>("FloatData");
    ASSERT_EQ(sampled.size(), points.size());
    EXPECT_EQ(sampled[0], 50.f);  // the mean of voxels (0, 0, 0) and (1, 0, 0)
    // Exact equality on purpose: the node has to reproduce the sampler's own result, not merely
    // come close to it.
    for (size_t i = 0; i + 1 < points.size(); ++i)
        EXPECT_EQ(sampled[i], openvdb::tools::BoxSampler::sample(floats->tree(), openvdb::Vec3d(points[i]))) << i;
    // Beyond the index range the sampler's own floor is undefined; the node reads the background.
    EXPECT_EQ(sampled.back(), floats->background());

    // Integers and booleans as the sampler gives them for their types.
    auto integers = openvdb::Int32Grid::create(0);
    integers->tree().setValue(openvdb::Coord(1, 0, 0), 10);
    integers->tree().setValue(openvdb::Coord(0, 1, 1), 7);
    auto booleans = openvdb::BoolGrid::create(false);
    booleans->tree().setValue(openvdb::Coord(0, 0, 0), true);
    const std::vector<openvdb::Vec3d> near = {{0.55, 0, 0}, {0.55, 0.5, 0}, {0.99, 0, 0}, {0.5, 0.5, 0.5}, {-0.2, 0, 0}};
    positions = json::array();
    for (const auto& p : near) positions.push_back({p.x(), p.y(), p.z()});
    runtime->Set("at.Positions", positions);
    // Each output keeps the elements of its own pull, so both ports can be read after the source
    // has gone on to the next grid.
    PullWith(integers, "LongData");
    PullWith(booleans, "BoolData");
    const auto longs = Values<int32_t>("LongData");
    const auto bools = Values<bool>("BoolData");
    ASSERT_EQ(longs.size(), near.size());
    ASSERT_EQ(bools.size(), near.size());
    // Interpolating 0 and 10 at 0.55 gives 5.5, which becomes 5 in an integer grid; rounding would
    // give 6.
    EXPECT_EQ(longs[0], 5);
    for (size_t i = 0; i < near.size(); ++i) {
        EXPECT_EQ(longs[i], openvdb::tools::BoxSampler::sample(integers->tree(), near[i])) << i;
        EXPECT_EQ(bools[i], openvdb::tools::BoxSampler::sample(booleans->tree(), near[i])) << i;
    }
}

TEST_F(ValueAtCoordinateTest, WorldPositionsNotFiniteReadNaNAndFarOnesTheBackground) {
    // Not a number and both infinities, then finite positions beyond the 32-bit index range.
    runtime->Set("at.Positions", PerPoint({{"nan", 0, 0}, {0, "inf", 0}, {0, 0, "-inf"}, {1e30, 0, 0}, {0, -3e38, 0}}));
    // Splits the list: points before this index must read NaN, those from it on the background.
    constexpr size_t kNotFinite = 3;
    const auto isNaN = [](const CVector3f& v) {
        return std::isnan(v.GetX()) && std::isnan(v.GetY()) && std::isnan(v.GetZ());
    };

    const auto floats = IndexField();
    PullWith(floats, "FloatData");
    PullWith(floats, "SDFVector");
    PullWith(floats, "SDFDirectionNorm");
    const auto values = Values<float>("FloatData");
    const auto vectors = Values<CVector3f>("SDFVector");
    const auto directions = Values<CVector3f>("SDFDirectionNorm");
    ASSERT_EQ(values.size(), 5u);
    ASSERT_EQ(vectors.size(), 5u);
    ASSERT_EQ(directions.size(), 5u);
    for (size_t i = 0; i < values.size(); ++i) {
        if (i < kNotFinite) {
            EXPECT_TRUE(std::isnan(values[i])) << i;
            EXPECT_TRUE(isNaN(vectors[i])) << i;
            EXPECT_TRUE(isNaN(directions[i])) << i;
        } else {
            EXPECT_EQ(values[i], kBackground) << i;
            EXPECT_EQ(directions[i], CVector3f(0, 0, 0)) << i;  // a flat field
            // Zero although the background is -1: the vector is the direction scaled by the
            // distance, and the direction is zero here.
            EXPECT_EQ(vectors[i], CVector3f(0, 0, 0)) << i;
        }
    }

    auto vectorGrid = openvdb::Vec3SGrid::create(openvdb::Vec3s(1, 2, 3));
    // A stored voxel at the origin with another value would show if a far or non-finite position
    // were turned into index 0.
    vectorGrid->tree().setValue(openvdb::Coord(0, 0, 0), openvdb::Vec3s(4, 5, 6));
    PullWith(vectorGrid, "Vec3Data");
    const auto sampled = Values<CVector3f>("Vec3Data");
    ASSERT_EQ(sampled.size(), 5u);
    for (size_t i = 0; i < sampled.size(); ++i)
        EXPECT_TRUE(i < kNotFinite ? isNaN(sampled[i]) : sampled[i] == CVector3f(1, 2, 3)) << i;

    // Integers have no NaN: every such position reads the background.
    auto integers = openvdb::Int32Grid::create(-7);
    integers->tree().setValue(openvdb::Coord(0, 0, 0), 5);
    PullWith(integers, "LongData");
    // Parentheses, not braces: five elements of -7 each. The 5 stored at the origin must not
    // appear.
    EXPECT_EQ(Values<int32_t>("LongData"), std::vector<int32_t>(5, -7));
}

TEST_F(ValueAtCoordinateTest, StringsAndVectorsReadTheirVoxels) {
    auto strings = StringGrid::create("");
    strings->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    strings->tree().setValue(openvdb::Coord(2, 0, 0), "two");
    strings->tree().setValue(openvdb::Coord(0, 0, 0), "zéro");
    // With voxels of 0.5, 1.2 becomes index 2.4 and reads voxel 2, and -0.3 becomes -0.6 and reads
    // voxel 0. So strings truncate in world space as well, instead of being interpolated. The NaN
    // position reads the background.
    runtime->Set("at.Positions", PerPoint({{1.2, 0, 0}, {-0.3, 0, 0}, {"nan", 0, 0}}));
    PullWith(strings, "StringData");
    const auto& output = runtime->Output("at.StringData");
    ASSERT_EQ(output.strings.size(), 3u);
    EXPECT_EQ(output.strings[0], L"two");
    // The grid holds narrow text and the output wide text; the accented letter must arrive as one
    // character.
    EXPECT_EQ(output.strings[1], L"z\u00e9ro");
    EXPECT_EQ(output.strings[2], L"");

    auto vectors = openvdb::Vec3SGrid::create();
    vectors->tree().setValue(openvdb::Coord(1, 2, 3), openvdb::Vec3s(1, -2, 3));
    runtime->Set("at.IndexSpace", true);
    // The first position truncates to the stored voxel (1, 2, 3); the second reads the zero
    // background.
    runtime->Set("at.Positions", json::array({{1.5, 2.5, 3.5}, {0, 0, 0}}));
    PullWith(vectors, "Vec3Data");
    EXPECT_EQ(Values<CVector3f>("Vec3Data"), (std::vector<CVector3f>{CVector3f(1, -2, 3), CVector3f(0, 0, 0)}));
}

TEST_F(ValueAtCoordinateTest, EachOutputRefusesEveryOtherGridType) {
    const auto warning = [](const std::string& text) { return "WARNING : [VDB][GETVALAT]: " + text; };
    // The grids are empty, so the refusal rests on the type alone. Several are the nearest
    // relatives of the accepted type, such as double for float or 64-bit for 32-bit integers,
    // which shows that nothing is converted.
    const struct {
        openvdb::GridBase::Ptr grid;
        const char* port;
        // The expected line for a plain list and for a list of arrays. An empty second text means
        // both are the same; the two SDF outputs differ by a leading space.
        std::string single, array;
    } cases[] = {
        {openvdb::DoubleGrid::create(), "FloatData", warning("Trying to get non-float grid value on float outport!"), ""},
        {openvdb::Vec3DGrid::create(), "Vec3Data", warning("Trying to get non-vec3s grid value on vec3s outport!"), ""},
        {openvdb::Int64Grid::create(), "LongData", warning("Trying to get non-int32 grid value on int32 outport!"), ""},
        {openvdb::FloatGrid::create(), "BoolData", warning("Trying to get non-bool grid value on bool outport!"), ""},
        {openvdb::FloatGrid::create(), "StringData", warning("Trying to get non-string grid value on string outport!"), ""},
        {openvdb::Int32Grid::create(), "SDFVector", warning(" Trying to get non-float grid SDF vector!"),
         warning("Trying to get non-float grid SDF vector!")},
        {openvdb::DoubleGrid::create(), "SDFDirectionNorm", warning(" Trying to get non-float grid SDF direction!"),
         warning("Trying to get non-float grid SDF direction!")},
    };
    for (const auto& c : cases) {
        runtime->Set("at.Positions", json::array({{1, 2, 3}}));
        EXPECT_EQ(PullWith(c.grid, c.port), std::vector<std::string>{c.single}) << c.port;
        // One nesting level more than above: a single sub-array holding one position.
        runtime->Set("at.Positions", json::array({json::array({{1, 2, 3}})}));
        const std::string inArrays = c.array.empty() ? c.single : c.array;
        EXPECT_EQ(PullWith(c.grid, c.port), std::vector<std::string>{inArrays}) << c.port;
        // The sub-array itself must exist, since at() throws otherwise, but a refused grid leaves
        // it without elements.
        EXPECT_EQ(runtime->Output(std::string("at.") + c.port).subArrays.at(0).count, 0u) << c.port;
    }
}

TEST_F(ValueAtCoordinateTest, GradientPointsAwayFromTheSurfaceAndScalesByTheDistance) {
    const auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.f, openvdb::Vec3f(0), 0.1f);
    // One point 0.02 outside the unit sphere, one 0.03 inside it, and one far beyond the narrow
    // band.
    runtime->Set("at.Positions", json::array({{1.02, 0, 0}, {0, -0.97, 0}, {5, 0, 0}}));
    PullWith(sphere, "SDFDirectionNorm");
    PullWith(sphere, "SDFVector");
    const auto directions = Values<CVector3f>("SDFDirectionNorm");
    const auto vectors = Values<CVector3f>("SDFVector");
    ASSERT_EQ(directions.size(), 3u);
    ASSERT_EQ(vectors.size(), 3u);
    EXPECT_NEAR(directions[0].GetX(), 1.f, 1e-4f);
    EXPECT_NEAR(directions[1].GetY(), -1.f, 1e-4f);
    EXPECT_NEAR(vectors[0].GetX(), -0.02f, 2e-3f);  // toward the surface, as long as the distance
    // The inner point has distance -0.03 and gradient -y, so the negated product is -0.03 along y,
    // which again leads to the surface.
    EXPECT_NEAR(vectors[1].GetY(), -0.03f, 2e-3f);
    // Outside the band the field is flat: a zero direction, and zeros of the negated background.
    EXPECT_EQ(directions[2], CVector3f(0, 0, 0));
    // Zero and minus zero compare equal, so the sign bit is checked as well.
    EXPECT_TRUE(std::signbit(vectors[2].GetX()) && std::signbit(vectors[2].GetY()) && vectors[2].GetX() == 0.f);

    // Index space: one voxel to each side of the truncated voxel.
    runtime->Set("at.IndexSpace", true);
    // The first point truncates to voxel (10, 0, 0), which lies on the surface, and its x
    // neighbours 9 and 11 hold about -0.1 and 0.1. The last is the highest index, with no voxel
    // beyond it. In index space a NaN position gives a zero direction, not the NaN of world space.
    runtime->Set("at.Positions", PerPoint({{10.4, 0.7, -0.2}, {"nan", 0, 0}, {2147483647.0, 0, 0}}));
    PullWith(sphere, "SDFDirectionNorm");
    const auto inIndexSpace = Values<CVector3f>("SDFDirectionNorm");
    ASSERT_EQ(inIndexSpace.size(), 3u);
    EXPECT_NEAR(inIndexSpace[0].GetX(), 1.f, 1e-4f);
    EXPECT_EQ(inIndexSpace[1], CVector3f(0, 0, 0));
    EXPECT_EQ(inIndexSpace[2], CVector3f(0, 0, 0));
}

TEST_F(ValueAtCoordinateTest, WorldGradientStepsByTheVoxelSizeAlongEveryAxis) {
    // The field x + y over voxels of size (0.1, 0.2, 0.3): with one step h on both axes the
    // differences are 2h and 2h, so the direction is the diagonal.
    auto grid = openvdb::FloatGrid::create(0.f);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(
        openvdb::math::scale<openvdb::math::Mat4d>(openvdb::Vec3d(0.1, 0.2, 0.3))));
    // The rest of the test means nothing unless the three voxel sizes really differ.
    ASSERT_EQ(grid->voxelSize(), openvdb::Vec3d(0.1, 0.2, 0.3));
    for (int i = -5; i <= 5; ++i)
        for (int j = -5; j <= 5; ++j)
            for (int k = -5; k <= 5; ++k) grid->tree().setValue(openvdb::Coord(i, j, k), float(0.1 * i + 0.2 * j));
    // This is index (0.5, 0.5, 0), near the middle of the filled block, so the samples to each
    // side stay among stored values.
    runtime->Set("at.Positions", json::array({{0.05, 0.1, 0.0}}));
    PullWith(grid, "SDFDirectionNorm");
    const auto direction = Values<CVector3f>("SDFDirectionNorm").at(0);
    // A separate step for each axis would give differences of 0.2 and 0.4, and so a direction of
    // about (0.447, 0.894) instead of 0.707 twice.
    EXPECT_NEAR(direction.GetX(), std::sqrt(0.5f), 1e-4f);
    EXPECT_NEAR(direction.GetY(), std::sqrt(0.5f), 1e-4f);
    EXPECT_NEAR(direction.GetZ(), 0.f, 1e-6f);
}

TEST_F(ValueAtCoordinateTest, ArrayPositionsFillTheirOwnSubArrays) {
    runtime->Set("at.IndexSpace", true);
    // Sub-arrays of three, zero and two positions: the empty one must keep its place, so that the
    // last is still found at index 2.
    runtime->Set("at.Positions", json::array({json::array({{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}), json::array(),
                                              json::array({{-1, 0, 0}, {3, 3, 3}})}));
    PullWith(IndexField(), "FloatData");
    const auto& output = runtime->Output("at.FloatData");
    ASSERT_EQ(output.subArrays.size(), 3u);
    EXPECT_EQ(SubArray<float>(output, 0), (std::vector<float>{1, 10, 100}));
    EXPECT_EQ(output.subArrays[1].count, 0u);
    EXPECT_EQ(SubArray<float>(output, 2), (std::vector<float>{-100, 333}));

    // A visible background text shows that the first position of the last sub-array was looked up
    // and not skipped.
    auto strings = StringGrid::create("none");
    strings->tree().setValue(openvdb::Coord(3, 3, 3), "three");
    PullWith(strings, "StringData");
    const auto& texts = runtime->Output("at.StringData");
    ASSERT_EQ(texts.subArrays.size(), 3u);
    EXPECT_EQ(texts.subArrays[2].strings, (std::vector<std::wstring>{L"none", L"three"}));
}

TEST_F(ValueAtCoordinateTest, PositionsFromAPointFile) {
    const std::string folder = TemporaryFolder("value-at-points");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the node reads it.
    std::ofstream(folder + "/points.obj") << "v 0 0 1\nv 1 1 1\nv -2 3 0\n";
    runtime->Set("at.IndexSpace", true);
    runtime->Set("at.Positions", json{{"file", folder + "/points.obj"}, {"attribute", "position"}});
    PullWith(IndexField(), "FloatData");
    // The third vertex, (-2, 3, 0), reads -200 + 30 + 0 = -170, so the signs and the order of the
    // vertices survive the file.
    EXPECT_EQ(Values<float>("FloatData"), (std::vector<float>{1, 111, -170}));
}

TEST_F(ValueAtCoordinateTest, WithoutGridEveryPullLogsTheEmptyInput) {
    runtime->Set("at.Positions", json::array({{0, 0, 0}}));
    // The input is connected here but carries no grid; below it is disconnected, and both cases
    // must log the same line.
    EXPECT_EQ(PullWith(nullptr, "FloatData"), std::vector<std::string>{"INFO : [VDB][GETVALAT]: Empty grid on input"});
    runtime->Disconnect("at.VDBGrid");
    runtime->Pull({"at.SDFVector"});
    // Compares the whole log, not just this node's lines, so nothing else may be logged for a
    // missing input.
    EXPECT_EQ(Lines(runtime->TakeLog()), std::vector<std::string>{"INFO : [VDB][GETVALAT]: Empty grid on input"});
    EXPECT_EQ(runtime->CallEvaluate("at", 249), XSI::CStatus::OK);
    EXPECT_TRUE(runtime->TakeLog().empty());
}

}  // namespace
}  // namespace halvarn::test
