// The level-set rebuild node: a fog or level set rebuilt at its iso-surface, the widths scaled by
// the voxel size and raised to the narrowest sound band, the refused widths and input types.
#include "support/level_set_probe.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

const std::string kOut = "rebuild.outVDBGrid";
const std::string kPrefix = "[VDB][REBUILDLS]: ";
// Built from kPrefix, which must be defined above it: strings at namespace scope are initialised
// in the order they are written.
const std::string kNoChanges = "INFO : " + kPrefix + "No changes on input, used prev result";

// The fog volume of a sphere of radius 1 with half width 3 voxels at voxel size 0.1.
class RebuildTest : public GridNodeTest {
protected:
    // The base class gets the output port and the log prefix of the node under test.
    RebuildTest() : GridNodeTest(kOut, kPrefix) {}
    // Some tests call this again inside a loop, to start each case from these same nodes and
    // values.
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("sphere", "VDB_Platonic");
        runtime->Set("sphere.Radius", 1.0);
        runtime->Set("sphere.BandWidth", 3.0);
        runtime->AddNode("rebuild", "VDB_RebuildLevelSet");
        // Both nodes must exist before they are joined. A pull of the rebuild node then takes the
        // sphere as its input.
        runtime->Connect("sphere.outVDBGrid", "rebuild.inVDBGrid");
        runtime->TakeLog();
    }
    // Clears the variable even when a failed assertion leaves a test early, so a small budget
    // cannot leak into the next test.
    void TearDown() override { unsetenv("HALVARN_MEMORY_BUDGET"); }
    openvdb::FloatGrid::Ptr Rebuild() { return Evaluate(); }
    openvdb::FloatGrid::Ptr Input() { return FloatGridOf("sphere.outVDBGrid"); }
};

// The defaults hand 0.15 voxels to the rebuild, raised to 1.000001: background 0.1, not 0.015.
TEST_F(RebuildTest, AFogBecomesALevelSetOfItsIsoSurface) {
    const auto fog = Input();
    // Taken before the pull and compared at the end, to show that the node leaves its input grid
    // as it was.
    const GridSnapshot before(*fog);
    const auto levelSet = Rebuild();
    ASSERT_NE(levelSet, nullptr);
    EXPECT_EQ(levelSet->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(levelSet->getName(), "PlatonicSphere");
    EXPECT_EQ(levelSet->transform(), fog->transform());
    EXPECT_NEAR(levelSet->background(), 0.1, 1e-6);
    // One voxel on each side of a surface 8.5 voxels from the centre gives about 4 * pi * 8.5^2 *
    // 2 = 1816 voxels, close to the expected count.
    EXPECT_NEAR(double(levelSet->activeVoxelCount()), 1832.0, 40.0);
    // The fog rises from 0 at radius 1 to 1 at a depth of 3 voxels, or 0.3. Its value of 0.5 thus
    // lies 0.15 deep, at radius 0.85.
    EXPECT_NEAR(CrossingOnX(*levelSet), 0.85, 0.05);
    EXPECT_EQ(WrongSigns(*levelSet, openvdb::Vec3d(0.0), 0.85, 2.0), 0);
    const auto log = runtime->TakeLog();
    EXPECT_EQ(CountStartingWith(log, kPrefix + "Stamped at="), 1);
    EXPECT_EQ(CountStartingWith(log, kPrefix + "Done in="), 1);
    EXPECT_TRUE(before.Matches(*fog));
}

// Widths that are not a sound band take the narrowest one, as OpenVDB's older converter did.
TEST_F(RebuildTest, UnsoundWidthsGiveTheNarrowestBand) {
    // Switched off, the widths go to the rebuild as they are; switched on, they would first be
    // multiplied by the voxel size of 0.1.
    runtime->Set("rebuild.WidthInVoxels", false);
    runtime->Set("rebuild.ExteriorWidth", 1.000001);
    runtime->Set("rebuild.InteriorWidth", 1.000001);
    const auto narrowest = Rebuild();
    ASSERT_NE(narrowest, nullptr);
    runtime->TakeLog();
    for (const double width : {0.0, -1.0, std::nan("")}) {
        for (const char* port : {"rebuild.ExteriorWidth", "rebuild.InteriorWidth"}) {
            // Both widths return to the narrowest sound value before one is spoiled, so each pass
            // tests a single port.
            runtime->Set("rebuild.ExteriorWidth", 1.000001);
            runtime->Set("rebuild.InteriorWidth", 1.000001);
            runtime->Set(port, width);
            const auto result = Rebuild();
            const std::string label = std::string(port) + " " + std::to_string(width);
            EXPECT_EQ(Lines().size(), 2u) << label;  // stamped, done: no error
            // A new grid although its band is the same: the change test sees the width as given,
            // before it is raised to 1.000001.
            ASSERT_NE(result, narrowest) << label;
            EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET) << label;
            EXPECT_EQ(result->background(), narrowest->background()) << label;
            EXPECT_EQ(result->activeVoxelCount(), narrowest->activeVoxelCount()) << label;
        }
    }
}

TEST_F(RebuildTest, AnInfiniteInteriorFillsTheInsideAndAnInfiniteExteriorIsRefused) {
    runtime->Set("rebuild.InteriorWidth", std::numeric_limits<double>::infinity());
    const auto filled = Rebuild();
    ASSERT_NE(filled, nullptr);
    EXPECT_TRUE(filled->tree().isValueOn(openvdb::Coord(0)));
    // The true depth at the centre is about 0.85. A narrow band would hold only its background
    // distance of about -0.1 there.
    EXPECT_LT(filled->tree().getValue(openvdb::Coord(0)), -0.7f);
    EXPECT_EQ(WrongSigns(*filled, openvdb::Vec3d(0.0), 0.85, 2.0), 0);
    const int64_t stamp = Stamp();
    runtime->TakeLog();

    runtime->Set("rebuild.ExteriorWidth", std::numeric_limits<double>::infinity());
    // The refusal keeps the filled grid and its stamp, and is logged as a warning rather than an
    // error.
    EXPECT_EQ(Rebuild(), filled);
    EXPECT_EQ(Stamp(), stamp);
    EXPECT_EQ(Lines(), std::vector<std::string>{"WARNING : " + kPrefix +
                                                "ExteriorWidth must be finite, got inf: nothing rebuilt"});
    // The refused widths are remembered, so an unchanged second pull reports no changes instead of
    // warning again.
    EXPECT_EQ(Rebuild(), filled);
    EXPECT_EQ(Lines(), std::vector<std::string>{kNoChanges});
}

// Only the widths handed to the rebuild take part in the change test: at voxel size 1 switching
// WidthInVoxels hands on the same widths.
TEST_F(RebuildTest, WidthInVoxelsCountsOnlyThroughTheWidths) {
    // At voxel size 1 a width w is handed on as w either way; at 0.1 it goes from 0.1 * w to w,
    // which counts as a change.
    const struct {
        double voxelSize;
        bool changes;
    } kCases[] = {{1.0, false}, {0.1, true}};
    for (const auto& c : kCases) {
        SetUp();
        runtime->Set("sphere.voxelSize", c.voxelSize);
        // Scaling the radius with the voxel size keeps the sphere at 10 voxels in both cases.
        runtime->Set("sphere.Radius", 10.0 * c.voxelSize);
        Rebuild();
        runtime->TakeLog();
        runtime->Set("rebuild.WidthInVoxels", false);
        Rebuild();
        EXPECT_EQ(Rebuilds(), c.changes ? 1 : 0) << c.voxelSize;
    }
    // These go on from the last case above: voxel size 0.1, radius 1 and unscaled widths. Each
    // change stays in place while the next is made.
    const std::vector<std::pair<std::string, json>> changes = {
        {"rebuild.ExteriorWidth", 2.0}, {"rebuild.InteriorWidth", 2.0}, {"rebuild.IsoValue", 0.4}, {"sphere.Radius", 0.8}};
    for (const auto& [port, value] : changes) {
        runtime->Set(port, value);
        Rebuild();
        EXPECT_EQ(Rebuilds(), 1) << port;
    }
    Rebuild();
    EXPECT_EQ(Lines(), std::vector<std::string>{kNoChanges});
}

TEST_F(RebuildTest, AnIsoValueWithoutASurfaceGivesAnEmptyLevelSet) {
    // As a level set with a band of 3 voxels of 0.1, the input holds values from -0.3 to 0.3, so
    // neither iso value is crossed anywhere.
    runtime->Set("sphere.ConvertToFogvolume", false);
    for (const double iso : {5.0, -5.0}) {
        runtime->Set("rebuild.IsoValue", iso);
        const auto result = Rebuild();
        ASSERT_NE(result, nullptr) << iso;
        // Finding no surface is a result, not a refusal: the node stamps a new, empty level set.
        EXPECT_EQ(Rebuilds(), 1) << iso;
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET) << iso;
        EXPECT_EQ(result->activeVoxelCount(), 0u) << iso;
    }
}

TEST_F(RebuildTest, OnlyFloatGridsAreRebuilt) {
    const auto earlier = Rebuild();
    for (const openvdb::GridBase::Ptr& grid :
         {openvdb::GridBase::Ptr(openvdb::DoubleGrid::create(0.3)), openvdb::GridBase::Ptr(openvdb::Vec3SGrid::create())}) {
        ReplaceGridAt(*runtime, "sphere.outVDBGrid", grid);
        // The second pass expects the warning again, so a wrong input type is reported at each
        // pull and not remembered as unchanged input.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(Rebuild(), earlier);
            EXPECT_EQ(Lines(),
                      std::vector<std::string>{"WARNING : " + kPrefix + "Invalid grid data type! Float only allowed!"});
        }
    }
    // A missing input is only information, and it too leaves the last good grid at the output.
    runtime->Disconnect("rebuild.inVDBGrid");
    EXPECT_EQ(Rebuild(), earlier);
    EXPECT_EQ(Lines(), std::vector<std::string>{"INFO : " + kPrefix + "Empty levelset grid on input"});
}

// A box of tiles wider than 2^31 voxels: its estimate too is counted without overflow.
TEST_F(RebuildTest, ABoxAcrossTheIndexRangeIsRefused) {
    auto box = openvdb::FloatGrid::create(0.f);
    // Both corners are included, so the box is 2^31 + 1 voxels long, more than a signed 32-bit
    // integer can count. In y and z it spans 4096 voxels, the side of a top-level tile of a
    // FloatGrid.
    box->tree().fill(openvdb::CoordBBox(openvdb::Coord(-(1 << 30), 0, 0), openvdb::Coord(1 << 30, 4095, 4095)), 1.f);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", box);
    // No rebuild came before in this test, so there is no earlier grid to keep and the output
    // stays null.
    EXPECT_EQ(Rebuild(), nullptr);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "Not enough memory: the work needs about ", 0), 0u) << lines[0];
}

TEST_F(RebuildTest, AWidthBeyondTheMemoryBudgetIsRefused) {
    const struct {
        const char* label;
        const char* budget;  // null: the machine's own
        double exteriorWidth;
    } kCases[] = {{"a small budget", "10000", 3.0}, {"10^4 voxels", nullptr, 1e4}};
    for (const auto& c : kCases) {
        SetUp();
        const auto earlier = Rebuild();
        const int64_t stamp = Stamp();
        if (c.budget) setenv("HALVARN_MEMORY_BUDGET", c.budget, 1);
        runtime->Set("rebuild.WidthInVoxels", false);
        runtime->Set("rebuild.ExteriorWidth", c.exteriorWidth);
        runtime->TakeLog();
        EXPECT_EQ(Rebuild(), earlier) << c.label;
        EXPECT_EQ(Stamp(), stamp) << c.label;
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u) << c.label;
        EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "Not enough memory: the work needs about ", 0), 0u)
            << lines[0];
        unsetenv("HALVARN_MEMORY_BUDGET");
        if (!c.budget) continue;
        // Once memory allows, the same inputs are rebuilt.
        const auto rebuilt = Rebuild();
        EXPECT_NE(rebuilt, earlier);
        EXPECT_GT(Stamp(), stamp);
        EXPECT_NEAR(rebuilt->background(), 0.3f, 1e-6f);
    }
}

/// A fog volume of active tiles only: a box of `side` voxels at voxel size 1.
openvdb::FloatGrid::Ptr TileBox(int side) {
    auto box = openvdb::FloatGrid::create(0.f);
    box->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(side - 1)), 1.f, true);
    box->setGridClass(openvdb::GRID_FOG_VOLUME);
    return box;
}

// No value lies on either side of NaN: refused rather than an empty grid. A 1024^3 box of tiles
// takes about 1.7 GB to rebuild, far more than the band of its faces alone (about 0.3 GB).
TEST_F(RebuildTest, ANaNIsoValueAndAFogOfTilesBeyondTheBudgetAreRefused) {
    const auto earlier = Rebuild();
    ASSERT_NE(earlier, nullptr);
    const int64_t stamp = Stamp();
    runtime->TakeLog();
    runtime->Set("rebuild.IsoValue", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(Rebuild(), earlier);
    EXPECT_EQ(Stamp(), stamp);
    EXPECT_EQ(Lines(), std::vector<std::string>{"WARNING : " + kPrefix + "IsoValue is not a number: nothing rebuilt"});

    runtime->Set("rebuild.IsoValue", 0.5);
    ReplaceGridAt(*runtime, "sphere.outVDBGrid", TileBox(1024));
    setenv("HALVARN_MEMORY_BUDGET", "1000000000", 1);
    EXPECT_EQ(Rebuild(), earlier);
    EXPECT_EQ(Stamp(), stamp);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ERROR : " + kPrefix + "Not enough memory: the work needs about ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace halvarn::test
