// The noise node through the host: float grids value by value and tile by tile, vector grids by
// differences, other grids copied, change detection and reseeding, the octave cap and the log.
#include "operations/noise_generators.h"
#include "support/expected_noise.h"
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <limits>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

/// The node's parameters, as set on its ports.
struct Parameters {
    // The defaults equal the port defaults that PortsAreDefinedInTableOrder checks, so a test can
    // change the few members it cares about, hand the struct to Set, and give the same struct to
    // ExpectedFractalNoise for its reference values.
    int noiseType = 0;
    int seed = 12345;
    openvdb::Vec3f scale{1.f, 1.f, 1.f};
    float amount = 1.f, time = 0.f, lacunarity = 2.f, persistence = 0.8f;
    int octaves = 1;
};

// A sphere node feeds the noise node. Tests swap the sphere for their own grid with Feed, set
// ports, pull with Noise or NoiseFloat, and then read the log with NoiseLines. The log accumulates
// between reads, so a test that compares the full list of lines has to drain the earlier ones
// first.
class NoiseTest : public PluginTest {
protected:
    // Also called directly by a test that needs a fresh pair of nodes in the middle of its body.
    // The last step drops the lines logged while the nodes were set up, so that the first
    // NoiseLines holds just what the test caused.
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("source", "VDB_Platonic");
        runtime->AddNode("noise", "VDB_Noise");
        runtime->Connect("source.outVDBGrid", "noise.inVDBGrid");
        runtime->TakeLog();
    }
    // Puts the grid into the source node's output record. The tests that use it set no source
    // parameter afterwards, so the noise node goes on reading the fed grid at later pulls.
    void Feed(openvdb::GridBase::Ptr grid) { ReplaceGridAt(*runtime, "source.outVDBGrid", grid); }
    void Set(const Parameters& p) {
        runtime->Set("noise.NoiseType", p.noiseType);
        runtime->Set("noise.Seed", p.seed);
        runtime->Set("noise.Scale", json::array({p.scale.x(), p.scale.y(), p.scale.z()}));
        runtime->Set("noise.Amount", p.amount);
        runtime->Set("noise.Time", p.time);
        runtime->Set("noise.Lacunarity", p.lacunarity);
        runtime->Set("noise.Persistence", p.persistence);
        runtime->Set("noise.NbOctaves", p.octaves);
    }
    // Evaluates the node and returns the grid in its record. After a refused rebuild that is still
    // the previous grid, or null if there was none, so callers detect a refusal by comparing
    // pointers.
    openvdb::GridBase::Ptr Noise() {
        runtime->Pull({"noise.outVDBGrid"});
        return GridAt(*runtime, "noise.outVDBGrid");
    }
    // The cast gives null both for a null grid and for a grid of another value type, so a null
    // check covers either case.
    openvdb::FloatGrid::Ptr NoiseFloat() { return openvdb::gridPtrCast<openvdb::FloatGrid>(Noise()); }
    // Takes the whole log, so a second call returns just what was logged in between.
    std::vector<std::string> NoiseLines() {
        std::vector<std::string> lines;
        for (std::string line : Lines(runtime->TakeLog())) {
            // Two tags pass: the node's own, and the plain "[VDB]: " of messages such as the one
            // about a grid connected to its own input. Lines of the source node are left out
            // unless they carry one of these.
            if (line.find("[VDB][NOISE]") == std::string::npos && line.find("[VDB]: ") == std::string::npos) continue;
            // The text is cut right behind the label, so "Done in=" and "Stamped at=" remain
            // without their changing values and whole lines can be compared for equality.
            for (const char* numbered : {"Stamped at=", "Done in="})  // drop the figures
                if (const size_t at = line.find(numbered); at != std::string::npos) line.resize(at + std::strlen(numbered));
            lines.push_back(line);
        }
        return lines;
    }
};

// What a rebuild without complaints logs, in this order. Comparing the full list with it also
// proves that no warning came in between.
const std::vector<std::string> kRebuildLines = {"INFO : [VDB][NOISE]: Stamped at=", "INFO : [VDB][NOISE]: Done in="};

// The shift makes a world position differ from index times voxel size. At voxel size 0.1, voxel
// (1, 2, 3) lies at (0.4, 0, 0.35), so noise sampled without the translation would give other
// values.
openvdb::math::Transform::Ptr MovedTransform(double voxelSize) {
    auto transform = openvdb::math::Transform::createLinearTransform(voxelSize);
    transform->postTranslate(openvdb::Vec3d(0.3, -0.2, 0.05));
    return transform;
}

/// Two voxels, an active tile at each of the three tile levels, and an inactive voxel and tile.
struct TiledGrid {
    // The level is OpenVDB's tree level: a tile at level 1 spans 8 voxels per axis, at level 2 it
    // spans 128 and at level 3 it spans 4096. The origins used below are multiples of those sizes,
    // so each is its tile's first voxel.
    struct Tile {
        openvdb::Index level;
        openvdb::Coord origin;
        float value;
    };
    const std::vector<std::pair<openvdb::Coord, float>> voxels = {{{1, 2, 3}, 0.25f}, {{-5, 7, 11}, -0.75f}};
    const std::vector<Tile> tiles = {{1, {16, 0, 0}, 0.125f}, {2, {128, 0, 0}, -0.5f}, {3, {4096, 0, 0}, 1.5f}};
    // The inactive voxel shares a leaf with the active voxel (1, 2, 3), and the inactive tile
    // directly follows the active tile at (16, 0, 0). Code that ignored the active state would
    // therefore reach both.
    const openvdb::Coord inactiveVoxel{2, 2, 3}, inactiveTile{24, 0, 0};
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.5f);

    // The transform, name and class differ from OpenVDB's defaults, so a result that lost any of
    // them is noticed. The inactive values 0.1 and 2 differ from the background 0.5 for the same
    // reason.
    TiledGrid() {
        grid->setTransform(MovedTransform(0.1));
        grid->setName("tiled");
        grid->setGridClass(openvdb::GRID_LEVEL_SET);
        for (const auto& [ijk, value] : voxels) grid->tree().setValue(ijk, value);
        grid->tree().setValueOff(inactiveVoxel, 0.1f);
        for (const Tile& tile : tiles) grid->tree().addTile(tile.level, tile.origin, tile.value, true);
        grid->tree().addTile(1, inactiveTile, 2.f, false);
    }
};

// The last voxel the tile covers. For level 1 at (16, 0, 0) the offset is 8 - 1 = 7, which gives
// (23, 7, 7), one short of the inactive tile at x = 24.
openvdb::Coord TileFarCorner(const TiledGrid::Tile& tile) {
    const int dim[] = {1, 8, 128, 4096};
    return tile.origin.offsetBy(dim[tile.level] - 1);
}

TEST_F(NoiseTest, EachActiveValueMovesByAmountTimesTheNoiseAtItsScaledWorldPosition) {
    const TiledGrid input;
    Feed(input.grid);
    // One pass for Worley noise and one for simplex noise, the latter through a code other than 1.
    // Both run on the same nodes, so the second pass is a rebuild over an existing result.
    for (const int noiseType : {0, 3}) {
        Parameters p;
        p.noiseType = noiseType;
        p.seed = 7;
        p.scale = {1.5f, 0.5f, 2.f};
        p.amount = 0.3f;
        p.time = 0.4f;
        p.lacunarity = 1.9f;
        p.persistence = 0.6f;
        p.octaves = 3;
        Set(p);
        const auto result = NoiseFloat();
        ASSERT_NE(result, nullptr);
        const std::string label = "NoiseType " + std::to_string(noiseType);
        EXPECT_EQ(NoiseLines(), kRebuildLines) << label;

        const auto noise = ExpectedFractalNoise(p);
        // The checks below use exact float equality, so this must round where the node does: scale
        // times world position in double, narrowed to float, then the noise times Amount, and the
        // old value added last.
        const auto expected = [&](const openvdb::Coord& ijk, float value) {
            const openvdb::Vec3d world = input.grid->transform().indexToWorld(ijk);
            const float n = noise(float(double(p.scale.x()) * world.x()), float(double(p.scale.y()) * world.y()),
                                  float(double(p.scale.z()) * world.z()));
            return n * p.amount + value;
        };
        for (const auto& [ijk, value] : input.voxels)
            EXPECT_EQ(result->tree().getValue(ijk), expected(ijk, value)) << label << " voxel " << ijk;
        for (const auto& tile : input.tiles) {  // one value, computed at the tile's first voxel
            const float value = expected(tile.origin, tile.value);
            // Guards against a noise of zero at this origin, where the equality checks that follow
            // would also pass on an untouched tile.
            EXPECT_NE(value, tile.value) << label;
            EXPECT_EQ(result->tree().getValue(tile.origin), value) << label << " tile " << tile.origin;
            EXPECT_EQ(result->tree().getValue(TileFarCorner(tile)), value) << label << " tile " << tile.origin;
            // getValueDepth is 3 for a value in a leaf and smaller for tiles: 2 for level 1, 1 for
            // level 2, 0 for level 3. A tile split into smaller nodes would report a greater
            // depth.
            EXPECT_EQ(result->tree().getValueDepth(tile.origin), int(3 - tile.level)) << label << ": not densified";
        }
        EXPECT_EQ(result->tree().getValue(input.inactiveVoxel), 0.1f) << label;
        EXPECT_EQ(result->tree().getValue(input.inactiveTile), 2.f) << label;
        EXPECT_EQ(result->background(), 0.5f) << label;
        EXPECT_EQ(result->activeVoxelCount(), input.grid->activeVoxelCount()) << label;
        EXPECT_EQ(result->tree().leafCount(), input.grid->tree().leafCount()) << label;
        EXPECT_EQ(result->getName(), "tiled") << label;
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET) << label;
        EXPECT_EQ(result->transform(), input.grid->transform()) << label;
    }
    // The input is left as it was.
    for (const auto& [ijk, value] : input.voxels) EXPECT_EQ(input.grid->tree().getValue(ijk), value);
    for (const auto& tile : input.tiles) EXPECT_EQ(input.grid->tree().getValue(tile.origin), tile.value);
}

// At voxel size 0.1 the step is 0.05 world units for Worley noise and 5 for simplex noise; the
// raw difference of the two noise values per axis is added, not divided by the step.
TEST_F(NoiseTest, AVectorGridGetsTheNoiseDifferencesAlongEachAxis) {
    // The three entries are a voxel with a mixed vector, a voxel with a zero vector, and the
    // origin of a tile.
    auto input = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.f));
    input->setTransform(MovedTransform(0.1));
    input->setName("velocity");
    const std::vector<std::pair<openvdb::Coord, openvdb::Vec3s>> values = {
        {{1, 2, 3}, {0.5f, -1.f, 2.f}}, {{-7, 0, 4}, {0.f, 0.f, 0.f}}, {{16, 0, 0}, {1.f, 1.f, 1.f}}};
    for (const auto& [ijk, value] : values) input->tree().setValue(ijk, value);
    // The loop above already put voxel (16, 0, 0) into a leaf. Adding a level 1 tile there
    // replaces that leaf with a single active tile, so the third entry tests a tile rather than a
    // voxel.
    input->tree().addTile(1, values[2].first, values[2].second, true);
    Feed(input);

    for (const auto& [noiseType, step] : {std::pair{0, 0.05f}, std::pair{9, 5.0f}}) {
        Parameters p;
        p.noiseType = noiseType;
        p.scale = {0.8f, 1.2f, 1.f};
        p.amount = 2.f;
        p.time = 1.25f;
        p.octaves = 2;
        Set(p);
        const auto result = openvdb::gridPtrCast<openvdb::Vec3SGrid>(Noise());
        ASSERT_NE(result, nullptr);
        const auto noise = ExpectedFractalNoise(p);
        for (const auto& [ijk, value] : values) {
            // Unlike in the float grid test, the world position is narrowed to float before it is
            // scaled. The comparison is exact, so the two tests cannot share one formula.
            const openvdb::Vec3s w(input->transform().indexToWorld(ijk));
            const float x = w.x() * p.scale.x(), y = w.y() * p.scale.y(), z = w.z() * p.scale.z();
            // The step is added to the world position before scaling, so Scale stretches the step
            // too. For Worley noise along x the two samples lie 0.05 * 0.8 = 0.04 to either side
            // of the scaled position.
            const float xPlus = noise((w.x() + step) * p.scale.x(), y, z), xMinus = noise((w.x() - step) * p.scale.x(), y, z);
            const float yPlus = noise(x, (w.y() + step) * p.scale.y(), z), yMinus = noise(x, (w.y() - step) * p.scale.y(), z);
            const float zPlus = noise(x, y, (w.z() + step) * p.scale.z()), zMinus = noise(x, y, (w.z() - step) * p.scale.z());
            const openvdb::Vec3s expected((xPlus - xMinus) * p.amount + value.x(), (yPlus - yMinus) * p.amount + value.y(),
                                          (zPlus - zMinus) * p.amount + value.z());
            EXPECT_EQ(result->tree().getValue(ijk), expected) << "NoiseType " << noiseType << " at " << ijk;
            // At least one component has to move, or a node that merely copied the grid could pass
            // where all the differences are zero.
            EXPECT_NE(result->tree().getValue(ijk), value);
        }
        EXPECT_EQ(result->tree().getValueDepth(values[2].first), 2);  // the tile stays a tile
        EXPECT_EQ(result->getName(), "velocity");
    }
}

TEST_F(NoiseTest, OtherValueTypesComeOutAsAnUnchangedCopyWithAWarningAtEveryRebuild) {
    auto doubleGrid = openvdb::DoubleGrid::create(0.5);
    doubleGrid->tree().setValue(openvdb::Coord(1, 2, 3), 0.25);
    auto intGrid = openvdb::Int32Grid::create(3);
    intGrid->tree().setValue(openvdb::Coord(1, 2, 3), 7);
    auto doubleVectorGrid = openvdb::Vec3DGrid::create();
    doubleVectorGrid->tree().setValue(openvdb::Coord(1, 2, 3), openvdb::Vec3d(1, 2, 3));
    const std::vector<std::string> expectedLines = {
        "WARNING : [VDB][NOISE]: Input grid has non-float and non-vec3s data type!", kRebuildLines[0], kRebuildLines[1]};
    // Carried across all three grids, so the stamps have to rise strictly over the six rebuilds
    // and not just within one grid.
    int64_t lastStamp = -1;
    for (const openvdb::GridBase::Ptr& input : {openvdb::GridBase::Ptr(doubleGrid), openvdb::GridBase::Ptr(intGrid),
                                                openvdb::GridBase::Ptr(doubleVectorGrid)}) {
        input->setName("other");
        Feed(input);
        // Moving on to the next grid takes Amount from 2 back to 1, so every pass of this loop
        // changes a parameter and none can be answered with the previous result.
        for (const float amount : {1.f, 2.f}) {  // the first rebuild for the grid, then a changed Amount
            runtime->Set("noise.Amount", amount);
            const auto result = Noise();
            ASSERT_NE(result, nullptr) << input->valueType();
            // Even though no value changes, the output must be a grid of its own and not the input
            // handed through.
            EXPECT_NE(result, input);
            EXPECT_EQ(result->valueType(), input->valueType());
            EXPECT_EQ(result->getName(), "other");
            EXPECT_GT(RecordAt(*runtime, "noise.outVDBGrid")->stamp, lastStamp);
            lastStamp = RecordAt(*runtime, "noise.outVDBGrid")->stamp;
            EXPECT_EQ(NoiseLines(), expectedLines) << input->valueType();
        }
        const auto result = Noise();
        // The cast is null for any type but the grid's own, so exactly the matching branch runs.
        if (auto d = openvdb::gridPtrCast<openvdb::DoubleGrid>(result)) {
            EXPECT_EQ(d->tree().getValue({1, 2, 3}), 0.25);
        } else if (auto i = openvdb::gridPtrCast<openvdb::Int32Grid>(result)) {
            EXPECT_EQ(i->tree().getValue({1, 2, 3}), 7);
        } else if (auto v = openvdb::gridPtrCast<openvdb::Vec3DGrid>(result)) {
            EXPECT_EQ(v->tree().getValue({1, 2, 3}), openvdb::Vec3d(1, 2, 3));
        }
        EXPECT_EQ(result->activeVoxelCount(), 1u);
    }
}

TEST_F(NoiseTest, RebuildsOnlyOnAChangeAndReseedsOnlyOnANewSeed) {
    runtime->Set("source.Radius", 0.5);
    runtime->Set("source.ConvertToFogvolume", false);
    runtime->Set("noise.NoiseType", 1);
    // The results are kept in variables on purpose of the pointer checks: while an old grid is
    // alive, a new one cannot be given its address. An equal pointer therefore means no rebuild, a
    // different one means a rebuild.
    const auto first = NoiseFloat();
    ASSERT_NE(first, nullptr);
    runtime->TakeLog();
    // Walks the active values of the first grid, taking a tile at its origin, and compares
    // exactly. The count at the end catches a second grid with extra active voxels, which the walk
    // alone would miss.
    const auto sameValues = [&](const openvdb::FloatGrid& a, const openvdb::FloatGrid& b) {
        for (auto it = a.cbeginValueOn(); it; ++it)
            if (b.tree().getValue(it.getCoord()) != *it) return false;
        return a.activeVoxelCount() == b.activeVoxelCount();
    };

    const std::vector<std::string> unchanged = {"INFO : [VDB][NOISE]: No changes on input, used prev result"};
    EXPECT_EQ(NoiseFloat(), first);
    EXPECT_EQ(NoiseLines(), unchanged);
    runtime->Set("noise.NbOctaves", 1);  // the default, handed over as 1.0
    EXPECT_EQ(NoiseFloat(), first);
    EXPECT_EQ(NoiseLines(), unchanged);

    // Octaves below 0 are stored as 0, which evaluates one octave.
    runtime->Set("noise.NbOctaves", -5);
    const auto negative = NoiseFloat();
    // The change test sees 0 where 1 was stored, so the node rebuilds although the values come out
    // the same. The following -3 is also stored as 0 and changes nothing.
    EXPECT_NE(negative, first);
    EXPECT_TRUE(sameValues(*negative, *first));
    runtime->Set("noise.NbOctaves", -3);
    EXPECT_EQ(NoiseFloat(), negative);
    // Just the last line is compared, because the log still holds the lines of the rebuild for -5.
    EXPECT_EQ(NoiseLines().back(), unchanged[0]);

    // Any NoiseType but 0 is simplex noise; a new value still rebuilds.
    runtime->Set("noise.NoiseType", 4);
    const auto four = NoiseFloat();
    EXPECT_NE(four, negative);
    EXPECT_TRUE(sameValues(*four, *first));

    // Seed 7 and back to 12345 draws the first permutation again.
    runtime->Set("noise.Seed", 7);
    // Shows that the seed reaches the noise at all. Without it, the return to 12345 below would
    // pass on a node that ignored Seed.
    EXPECT_FALSE(sameValues(*NoiseFloat(), *first));
    runtime->Set("noise.Seed", 12345);
    // Holds only if the permutation depends on the seed alone and not on the draws made for seed 7
    // before.
    EXPECT_TRUE(sameValues(*NoiseFloat(), *first));

    // Amount 0 keeps every value but is still a rebuild.
    runtime->TakeLog();
    runtime->Set("noise.Amount", 0.0);
    const auto zero = NoiseFloat();
    EXPECT_EQ(NoiseLines(), kRebuildLines);
    EXPECT_TRUE(sameValues(*zero, *openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "source.outVDBGrid"))));

    // A new upstream stamp rebuilds.
    runtime->Set("source.Radius", 0.6);
    EXPECT_NE(NoiseFloat(), zero);
    EXPECT_EQ(NoiseLines().back(), kRebuildLines[1]);
}

// Reseeding draws from a generator of the node's own: the process-wide one is left alone.
TEST_F(NoiseTest, TheProcessWideRandomGeneratorIsLeftAlone) {
    runtime->Set("source.Radius", 0.3);
    // The first number after seeding with 99 is noted, then the generator is seeded again. Any
    // call to std::rand or std::srand during the pulls would make the final std::rand return a
    // different number, barring coincidence.
    std::srand(99);
    const int expected = std::rand();
    std::srand(99);
    // Each seed differs from the one before it, starting from the default 12345, so each pull has
    // to reseed.
    for (const int seed : {7, 0, -1}) {
        runtime->Set("noise.NoiseType", 1);
        runtime->Set("noise.Seed", seed);
        ASSERT_NE(Noise(), nullptr);
    }
    EXPECT_EQ(std::rand(), expected);
}

// Parameters whose noise has no defined value are refused; finite ones whose sums overflow give a
// warning with the number of values that became NaN or infinite, and the record keeps its grid.
TEST_F(NoiseTest, ParametersWithoutADefinedResultGiveFiniteValuesOrAreRefused) {
    auto input = openvdb::FloatGrid::create(0.5f);
    input->setTransform(MovedTransform(0.1));
    // Seven voxels on a slanted line with values from about -0.3 to 0.3. They are all finite, so
    // any NaN or infinity in a result comes from the noise.
    for (int i = -3; i <= 3; ++i) input->tree().setValue(openvdb::Coord(i, 2 * i, 3 + i), 0.1f * i);
    const std::string notFinite = "WARNING : [VDB][NOISE]: Amount, Time and Scale must be finite numbers, grid not changed";
    // Finite wants a grid whose values are all finite, Refused wants no grid and a single warning,
    // and Unchanged wants a grid whose values equal the input exactly.
    enum Outcome { Finite, Refused, Unchanged };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* label;
        // Port names without the node name. Ports not listed keep their defaults, so a row without
        // NoiseType runs Worley noise. NaN and infinity survive because the json object stays in
        // memory; written out as text they would become null.
        json ports;
        Outcome outcome;
    } cases[] = {
        {"Worley, Persistence -1 over 2 octaves", {{"NoiseType", 0}, {"Persistence", -1.0}, {"NbOctaves", 2}}, Unchanged},
        {"simplex, Persistence -1.0001 over 2 octaves", {{"NoiseType", 1}, {"Persistence", -1.0001}, {"NbOctaves", 2}}, Unchanged},
        {"Worley, 200 octaves at Lacunarity 2", {{"NoiseType", 0}, {"NbOctaves", 200}}, Finite},
        {"simplex, 200 octaves at Lacunarity 2", {{"NoiseType", 1}, {"NbOctaves", 200}}, Finite},
        {"Worley, Persistence 10 over 60 octaves", {{"NoiseType", 0}, {"Persistence", 10.0}, {"NbOctaves", 60}}, Finite},
        {"Worley, Time 100 over 26 octaves", {{"NoiseType", 0}, {"Time", 100.0}, {"NbOctaves", 26}}, Finite},
        {"Worley, Time 3e9", {{"NoiseType", 0}, {"Time", 3e9}}, Finite},
        {"simplex, Time 3e9", {{"NoiseType", 1}, {"Time", 3e9}}, Finite},
        {"Worley, Scale 1e10", {{"NoiseType", 0}, {"Scale", {1e10, 1e10, 1e10}}}, Finite},
        {"simplex, Scale 1e10", {{"NoiseType", 1}, {"Scale", {1e10, 1e10, 1e10}}}, Finite},
        {"Worley, Time NaN", {{"NoiseType", 0}, {"Time", nan}}, Refused},
        {"simplex, Time infinite", {{"NoiseType", 1}, {"Time", inf}}, Refused},
        {"Amount NaN", {{"Amount", nan}}, Refused},
        {"Amount -infinite", {{"Amount", -inf}}, Refused},
        {"Scale y infinite", {{"Scale", {1.0, inf, 1.0}}}, Refused},
        {"Scale z NaN", {{"Scale", {1.0, 1.0, nan}}}, Refused},
    };
    for (const auto& c : cases) {
        // Starts each row from default parameters and an empty result record. Without it a refused
        // row would return the grid of the row before instead of null, and ports set by earlier
        // rows would leak in.
        SetUp();
        Feed(input);
        for (const auto& [port, value] : c.ports.items()) runtime->Set("noise." + port, value);
        const auto result = NoiseFloat();
        if (c.outcome == Refused) {
            EXPECT_EQ(result, nullptr) << c.label;
            EXPECT_EQ(NoiseLines(), std::vector<std::string>{notFinite}) << c.label;
            continue;
        }
        ASSERT_NE(result, nullptr) << c.label;
        for (auto it = input->cbeginValueOn(); it; ++it) {
            const float value = result->tree().getValue(it.getCoord());
            if (c.outcome == Unchanged) EXPECT_EQ(value, *it) << c.label;
            else EXPECT_TRUE(std::isfinite(value)) << c.label << ": " << value;
        }
    }

    // Worley noise at Scale 3.4e38 overflows at some positions: the count is the test's own.
    SetUp();
    Feed(input);
    // A good result with default parameters comes first, so that the refusal below has a grid and
    // a stamp to preserve.
    const auto first = NoiseFloat();
    ASSERT_NE(first, nullptr);
    const int64_t stamp = RecordAt(*runtime, "noise.outVDBGrid")->stamp;
    runtime->TakeLog();
    Parameters p;
    // The scaled positions themselves still fit a float. The largest world coordinate is 0.8 in
    // magnitude, at i = -3 on y, and 0.8 * 3.4e38 = 2.72e38 is below the float limit of about
    // 3.403e38. The overflow happens inside the noise.
    p.scale = openvdb::Vec3f(3.4e38f);
    Set(p);
    const auto noise = ExpectedFractalNoise(p);
    int lost = 0;
    for (auto it = input->cbeginValueOn(); it; ++it) {
        const openvdb::Vec3d world = input->transform().indexToWorld(it.getCoord());
        const float n = noise(float(p.scale.x() * world.x()), float(p.scale.y() * world.y()), float(p.scale.z() * world.z()));
        // Adds 1 for each value that is no longer finite. The warning must contain exactly this
        // number, so the sum is formed the same way as in the float grid test, Amount and old
        // value included.
        lost += !std::isfinite(n * p.amount + *it);
    }
    // If nothing overflowed, the expectations below would describe a refusal that has no reason to
    // occur.
    ASSERT_GT(lost, 0);
    EXPECT_EQ(Noise(), first);
    EXPECT_EQ(RecordAt(*runtime, "noise.outVDBGrid")->stamp, stamp);
    EXPECT_EQ(NoiseLines(), std::vector<std::string>{"WARNING : [VDB][NOISE]: The noise made " + std::to_string(lost) +
                                                     " finite values NaN or infinite, grid not changed"});
}

// On a vector grid the difference step grows with the voxel size: Worley noise at a voxel size of
// 1e30 leaves the range it was made for.
TEST_F(NoiseTest, AVectorGridWhoseNoiseOverflowsIsRefusedWithItsCount) {
    auto input = openvdb::Vec3SGrid::create();
    input->setTransform(openvdb::math::Transform::createLinearTransform(1e30));
    for (int i = 0; i < 4; ++i) input->tree().setValue(openvdb::Coord(i, 1, 2), openvdb::Vec3s(1.f));
    Feed(input);
    runtime->Set("noise.NoiseType", 0);
    // Null because this node has no earlier result to keep.
    EXPECT_EQ(Noise(), nullptr);
    const auto lines = NoiseLines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 makes this a prefix test. The count that follows is left
    // open, since this test does not compute it.
    EXPECT_EQ(lines[0].rfind("WARNING : [VDB][NOISE]: The noise made ", 0), 0u) << lines[0];
}

// The copy is estimated as the deep copy node estimates it, before anything is allocated.
TEST_F(NoiseTest, ACopyAboveTheMemoryBudgetIsRefused) {
    // Built before the budget is set, so there is a result that the refusal has to leave in place.
    const auto first = Noise();
    ASSERT_NE(first, nullptr);
    const int64_t stamp = RecordAt(*runtime, "noise.outVDBGrid")->stamp;
    runtime->TakeLog();
    setenv("HALVARN_MEMORY_BUDGET", "1000", 1);
    // The change is needed to get as far as the memory check: with equal parameters the node would
    // simply reuse its previous result.
    runtime->Set("noise.Amount", 0.5);
    const auto result = Noise();
    // Removed before the first expectation, because a failing ASSERT leaves the function at once
    // and the tiny budget would then stay set for later tests in this process.
    unsetenv("HALVARN_MEMORY_BUDGET");
    EXPECT_EQ(result, first);
    EXPECT_EQ(RecordAt(*runtime, "noise.outVDBGrid")->stamp, stamp);
    const auto lines = NoiseLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR : [VDB][NOISE]: Not enough memory: the work needs about ", 0), 0u) << lines[0];
}

TEST_F(NoiseTest, NbOctavesIsCappedWithAWarning) {
    runtime->Set("source.Radius", 0.3);
    runtime->Set("source.voxelSize", 0.1);
    Parameters p;
    p.lacunarity = 1.f;  // no octave ever overflows: only the cap ends the sum
    p.persistence = 0.9f;
    p.octaves = 2147483647;
    Set(p);
    const auto result = NoiseFloat();
    ASSERT_NE(result, nullptr);
    // The warning comes before the rebuild lines, and the rebuild still takes place: too many
    // octaves are cut down, not refused.
    EXPECT_EQ(NoiseLines(), (std::vector<std::string>{
                                "WARNING : [VDB][NOISE]: NbOctaves 2147483647 is above the limit, 64 octaves are evaluated",
                                kRebuildLines[0], kRebuildLines[1]}));
    // Changes just the test's copy. The node still has 2147483647 on its port, and its values must
    // match a reference summed over 64 octaves.
    p.octaves = 64;
    const auto noise = ExpectedFractalNoise(p);
    const auto source = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "source.outVDBGrid"));
    for (auto it = source->cbeginValueOn(); it; ++it) {
        const openvdb::Vec3d world = source->transform().indexToWorld(it.getCoord());
        // Scale and Amount are left at 1, so the world position goes in unscaled and the noise is
        // added as it is.
        const float expected = noise(float(world.x()), float(world.y()), float(world.z())) + *it;
        ASSERT_EQ(result->tree().getValue(it.getCoord()), expected) << it.getCoord();
    }

    // Equal to the capped number, so the change test must compare the count after the cap. The
    // single line below also shows that 64 itself draws no warning.
    runtime->Set("noise.NbOctaves", 64);  // the same 64 octaves
    NoiseFloat();
    EXPECT_EQ(NoiseLines(), std::vector<std::string>{"INFO : [VDB][NOISE]: No changes on input, used prev result"});
}

TEST_F(NoiseTest, MissingInputsAndRecordsAreLogged) {
    runtime->Disconnect("noise.inVDBGrid");
    runtime->Pull({"noise.outVDBGrid"});
    // The record exists even though no grid was ever made; it is the grid inside it that is null.
    ASSERT_NE(RecordAt(*runtime, "noise.outVDBGrid"), nullptr);
    EXPECT_EQ(GridAt(*runtime, "noise.outVDBGrid"), nullptr);
    EXPECT_EQ(NoiseLines(), std::vector<std::string>{"INFO : [VDB][NOISE]: Empty grid on input"});

    runtime->Connect("source.outVDBGrid", "noise.inVDBGrid");
    const auto result = Noise();
    ASSERT_NE(result, nullptr);
    const int64_t stamp = RecordAt(*runtime, "noise.outVDBGrid")->stamp;
    runtime->TakeLog();
    // Replaces the connection to the source. The node reports the loop, then treats the input as
    // empty and leaves its earlier grid and stamp alone.
    runtime->Connect("noise.outVDBGrid", "noise.inVDBGrid");  // its own grid
    EXPECT_EQ(Noise(), result);
    EXPECT_EQ(RecordAt(*runtime, "noise.outVDBGrid")->stamp, stamp);
    EXPECT_EQ(NoiseLines(), (std::vector<std::string>{"ERROR : [VDB]: Trying to get selfgrid on inport!",
                                                      "INFO : [VDB][NOISE]: Empty grid on input"}));

    // The order of these calls matters. Init fails while the node's data from its first Init is
    // still there, Term releases it, and the second Term and the evaluation of port 101 then fail
    // for lack of it.
    EXPECT_EQ(runtime->CallInit("noise"), XSI::CStatus::Fail);
    EXPECT_EQ(runtime->CallTerm("noise"), XSI::CStatus::OK);
    EXPECT_EQ(runtime->CallTerm("noise"), XSI::CStatus::Fail);
    EXPECT_EQ(runtime->CallEvaluate("noise", 101), XSI::CStatus::Fail);
    // Succeeds although the data is gone, so an unknown port has to be turned away before the data
    // is looked up. Neither this call nor the successful Term logs a line.
    EXPECT_EQ(runtime->CallEvaluate("noise", 200), XSI::CStatus::OK);  // not its port: nothing to do
    EXPECT_EQ(NoiseLines(), (std::vector<std::string>{
                                "FATAL : [VDB][NOISE]: Fatal, unknow data is present on initialization",
                                "FATAL : [VDB][NOISE]: Fatal, no data on termination",
                                "FATAL : [VDB][NOISE]: Fatal, unable to find cache data on eval"}));
    EXPECT_EQ(runtime->CallInit("noise"), XSI::CStatus::OK);  // leave a record for the host's own Term
}

TEST_F(NoiseTest, PortsAreDefinedInTableOrder) {
    const host::NodeDef* node = runtime->FindNode("VDB_Noise");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->displayName, "VDB Noise");
    // The rows are in the order in which the ports are defined, which is not the order of the ids:
    // Noise Type has id 8 but comes second.
    const struct {
        uint32_t id;
        const char *name, *scriptName;
        uint32_t dataType;
        double defaultValue;
    } ports[] = {
        {0, "In VDB Grid", "inVDBGrid", XSI::siICENodeDataCustomType, 0},
        {8, "Noise Type", "NoiseType", XSI::siICENodeDataLong, 0},
        {1, "Seed", "Seed", XSI::siICENodeDataLong, 12345},
        {2, "Scale", "Scale", XSI::siICENodeDataVector3, 1},
        {3, "Amount", "Amount", XSI::siICENodeDataFloat, 1},
        {4, "Time", "Time", XSI::siICENodeDataFloat, 0},
        {5, "Lacunarity", "Lacunarity", XSI::siICENodeDataFloat, 2},
        {6, "Persistence", "Persistence", XSI::siICENodeDataFloat, 0.8},
        {7, "NbOctaves", "NbOctaves", XSI::siICENodeDataLong, 1},
        {101, "Out VDB Grid", "outVDBGrid", XSI::siICENodeDataCustomType, 0},
    };
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(node->ports.size(), std::size(ports));
    for (size_t n = 0; n < std::size(ports); ++n) {
        const host::PortDef& actual = node->ports[n];
        EXPECT_EQ(actual.id, ports[n].id);
        EXPECT_EQ(actual.name, ports[n].name);
        EXPECT_EQ(actual.scriptName, ports[n].scriptName);
        EXPECT_EQ(actual.dataType, ports[n].dataType) << ports[n].name;
        EXPECT_EQ(actual.structure, uint32_t(XSI::siICENodeStructureSingle));
        EXPECT_EQ(actual.context, uint32_t(XSI::siICENodeContextSingleton));
        // A vector default cannot be read as one number, so it is compared with (1, 1, 1) here and
        // the table's 1 is not used. Grid ports have no default to check.
        if (ports[n].dataType == XSI::siICENodeDataVector3) {
            EXPECT_EQ(static_cast<XSI::MATH::CVector3f>(actual.defaultValue), XSI::MATH::CVector3f(1.f, 1.f, 1.f));
        } else if (ports[n].dataType != XSI::siICENodeDataCustomType) {
            // Exact comparison as double: a Persistence default stored as the float 0.8f would
            // widen to about 0.80000001 and fail.
            EXPECT_EQ(static_cast<double>(actual.defaultValue), ports[n].defaultValue) << ports[n].name;
        }
    }
    // The 8 is a position in the list, not a port id. Position 8 is NbOctaves, whose id is 7.
    EXPECT_EQ(node->ports[8].defaultValue.GetType(), XSI::CValue::siDouble);  // NbOctaves, as the host is given it
}

// Returns an empty string if the file cannot be opened, so callers need a check on the content to
// notice a missing file.
std::string FileText(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The main example: the road's level set perturbed by both noises and meshed, unchanged, then at
// another time.
TEST(NoiseExampleTest, TheRoadIsPerturbedByBothNoisesAndMeshed) {
    const std::string folder = TemporaryFolder("noise-example");
    // This test has no fixture, so it loads a runtime of its own.
    auto runtime = LoadedRuntime();
    runtime->RunGraph(ExampleGraphIn("noise.json", folder));
    const auto log = runtime->TakeLog();
    EXPECT_EQ(CountStartingWith(log, "[VDB][NOISE]: Stamped at="), 4);  // both nodes, in two passes
    // One unchanged pass for each of the two nodes. With the four rebuilds above, that makes three
    // passes over the graph.
    EXPECT_EQ(CountStartingWith(log, "[VDB][NOISE]: No changes on input, used prev result"), 2);
    // Severity numbers grow as messages get milder, so "at least info" rules out warnings and
    // errors.
    for (const LogLine& line : log) EXPECT_GE(line.severity, int(XSI::siInfoMsg)) << line.text;  // no warning or error

    const std::string first = FileText(folder + "/road_noise.obj"), later = FileText(folder + "/road_noise_time0.5.obj");
    // Counts lines, so a missing or nearly empty mesh file fails here before the two texts are
    // compared.
    EXPECT_GT(std::count(first.begin(), first.end(), '\n'), 10000);
    EXPECT_GT(later.size(), 0u);
    // The meshes can differ only if the changed time reached the noise and the mesh was written
    // again.
    EXPECT_NE(first, later);
}

}  // namespace
}  // namespace halvarn::test
