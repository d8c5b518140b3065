// The filter node: each Function code on level sets and on other classes, Radius as a width,
// offsets, refused radii and widths, OpenVDB's refusals, and the frame's refusals and change test.
#include "support/upstream_grid.h"

#include <openvdb/openvdb.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace halvarn::test {
namespace {

// Compared whole with the logged line, so the trailing space counts.
const std::string kHelpLine =
    "INFO : [VDB][MORPHOLOGY]: FOG_VOLUME is only allowed to: Offset | MeanValue | Gaussian | MedianValue ";
// Also expected for grids of unknown and staggered class: the wording names FOG_VOLUME, but every
// class tested here other than level set gets this same line.
const std::string kNotOnFog = "WARNING : [VDB][MORPHOLOGY]: This filter type is not allowed on FOG_VOLUME grids!";
const std::string kNotOnLevelSet = "WARNING : [VDB][MORPHOLOGY]: This filter type is not allowed on LEVEL_SET grids!";
const std::string kNotFinite = "WARNING : [VDB][MORPHOLOGY]: Offset Radius is not a finite number, grid passed on unfiltered";

/// Sphere of radius 1 at voxel size 0.1 (a band of 3 voxels) from the sphere node, filtered.
class FilterTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("source", "VDB_Platonic");
        runtime->Set("source.Radius", 1.0);
        runtime->Set("source.BandWidth", 3.0);
        runtime->Set("source.ConvertToFogvolume", false);
        runtime->AddNode("filter", "VDB_MorphologicalFilter");
        runtime->Connect("source.outVDBGrid", "filter.inVDBGrid");
        // Emptied last, because adding the filter node logs its help line and the tests should see
        // only what their own steps log.
        runtime->TakeLog();
    }
    // Only sets parameters; the node runs when Result() pulls it. Leaving out iterations puts the
    // count back to 1, whatever an earlier call set.
    void Filter(int function, double radius, int iterations = 1) {
        runtime->Set("filter.Op", function);
        runtime->Set("filter.Radius", radius);
        runtime->Set("filter.NbInterations", iterations);
    }
    // After a refusal the port still holds the earlier grid, so comparing the returned pointers
    // tells a rebuild from a kept result. The cast gives null for a grid that is not a FloatGrid.
    openvdb::FloatGrid::Ptr Result() {
        runtime->Pull({"filter.outVDBGrid"});
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "filter.outVDBGrid"));
    }
    openvdb::FloatGrid::Ptr Input() {
        runtime->Pull({"source.outVDBGrid"});
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "source.outVDBGrid"));
    }
    // Reads the stored record without pulling, so call Result() first to get the stamp that
    // belongs to the current parameters.
    int64_t Stamp() { return RecordAt(*runtime, "filter.outVDBGrid")->stamp; }
    // Taking the log empties it, so each call covers only the time since the log was last taken.
    // The "Stamped at=" line of a rebuild is not in the list: tests expect an empty list after a
    // filter that succeeded.
    std::vector<std::string> NodeLines() { return WorkLines(runtime->TakeLog(), "MORPHOLOGY"); }
};

// Every level-set code that smooths or re-tracks keeps the sphere's surface within a voxel.
TEST_F(FilterTest, LevelSetFiltersKeepTheSphereWithinAVoxel) {
    const auto input = Input();
    // Codes 0, 9, 10 and 12 are missing because a level set refuses them, and 7 because it is
    // meant to move the surface.
    for (const int function : {1, 2, 3, 4, 5, 6, 8, 11}) {
        Filter(function, 1.0);
        const auto result = Result();
        ASSERT_NE(result, nullptr) << function;
        EXPECT_NEAR(SurfaceRadius(*result), 1.0, 0.1) << function;
        // Without this check a node that merely passed its input on would satisfy the radius,
        // class, name and transform checks.
        EXPECT_FALSE(SameActiveValues(*result, *input)) << function << " filtered nothing";
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET) << function;
        EXPECT_EQ(result->getName(), "PlatonicSphere") << function;
        EXPECT_EQ(result->transform(), input->transform()) << function;
        EXPECT_TRUE(NodeLines().empty()) << function;
    }
    // Code 8 must give the same values as code 1 at the same width. Changing Op between the two
    // pulls makes them separate builds rather than one kept result.
    Filter(1, 1.0);
    const auto mean = Result();
    Filter(8, 1.0);
    EXPECT_TRUE(SameActiveValues(*Result(), *mean));
}

// Function 7 moves the surface outward by Radius world units, in half-voxel steps.
TEST_F(FilterTest, LevelSetOffsetMovesTheSurfaceByRadius) {
    // 0.2 is two voxels, or four half-voxel steps, and should give a radius of 1.2; -0.2 should
    // give 0.8. The tolerance of 0.02 is less than one step of 0.05, so a missing or extra step
    // fails.
    for (const double radius : {0.2, -0.2}) {
        Filter(7, radius);
        const auto result = Result();
        ASSERT_NE(result, nullptr);
        EXPECT_NEAR(SurfaceRadius(*result), 1.0 + radius, 0.02) << radius;
    }
}

// Radius becomes a width by truncation; OpenVDB widens anything below 1 to 1. NaN counts as 0
// and the 32-bit range saturates, so huge negative radii filter with width 1 too.
TEST_F(FilterTest, RadiusBecomesAWidthOfAtLeastOne) {
    runtime->Set("source.ConvertToFogvolume", true);
    Filter(1, 1.0, 2);
    const auto widthOne = Result();
    Filter(1, 2.0, 2);
    ASSERT_FALSE(SameActiveValues(*Result(), *widthOne));  // the width shows in the result
    // 1.9 truncates to 1, where rounding would give 2 and fail. 0.5 truncates to 0 and -2.0 stays
    // -2; both are then widened to 1. -3e9 first saturates at -2147483648.
    for (const double radius : {1.9, 0.5, -2.0, std::nan(""), -double(INFINITY), -3e9}) {
        Filter(1, radius, 2);
        const auto result = Result();
        ASSERT_NE(result, nullptr) << radius;
        EXPECT_TRUE(SameActiveValues(*result, *widthOne)) << radius;
        EXPECT_TRUE(NodeLines().empty()) << radius;
    }
}

// Function 0 adds Radius to every active value: to the voxels and to the active tiles alike,
// without turning the tiles into voxels.
TEST_F(FilterTest, VolumeOffsetAddsRadiusToVoxelsAndTiles) {
    auto fog = openvdb::FloatGrid::create(0.f);
    fog->setGridClass(openvdb::GRID_FOG_VOLUME);
    fog->tree().addTile(1, openvdb::Coord(0), 1.f, true);  // an active 8^3 tile
    // This voxel lies outside the tile and gets a leaf of its own, so the grid holds one leaf and
    // one active tile, and both kinds of storage are tested.
    fog->tree().setValue(openvdb::Coord(100, 0, 0), 2.f);
    ReplaceGridAt(*runtime, "source.outVDBGrid", fog);
    Filter(0, 0.5);
    const auto result = Result();
    ASSERT_NE(result, nullptr);
    // Coordinate (3, 4, 5) lies inside the tile, which spans 0 to 7 on each axis: 1 + 0.5 = 1.5.
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(3, 4, 5)), 1.5f);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(100, 0, 0)), 2.5f);
    // Turning the tile into voxels would add a leaf, giving 2 instead of 1, even though all the
    // values would still be right.
    EXPECT_EQ(result->tree().leafCount(), fog->tree().leafCount());
    EXPECT_EQ(result->tree().activeTileCount(), 1u);
    EXPECT_EQ(fog->tree().getValue(openvdb::Coord(3, 4, 5)), 1.f);  // the input is untouched
    EXPECT_EQ(result->getGridClass(), openvdb::GRID_FOG_VOLUME);
}

// The same sphere values are relabelled with three classes, so the class alone decides which codes
// are allowed. Codes 1 to 3 filter each of them; code 4, which works on a level set, is refused.
TEST_F(FilterTest, VolumeFiltersSmoothEveryClassButLevelSets) {
    const auto levelSet = Input();
    for (const auto gridClass : {openvdb::GRID_FOG_VOLUME, openvdb::GRID_UNKNOWN, openvdb::GRID_STAGGERED}) {
        // A deep copy, so that changing the class here leaves the level set intact as the base for
        // the next class.
        auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(levelSet->deepCopyGrid());
        grid->setGridClass(gridClass);
        ReplaceGridAt(*runtime, "source.outVDBGrid", grid);
        for (const int function : {1, 2, 3}) {
            Filter(function, 1.0, 1);
            const auto result = Result();
            ASSERT_NE(result, nullptr);
            EXPECT_FALSE(SameActiveValues(*result, *grid)) << function;
            EXPECT_EQ(result->getGridClass(), gridClass) << function;
            EXPECT_TRUE(NodeLines().empty()) << function;
        }
        Filter(4, 1.0);
        EXPECT_TRUE(SameActiveValues(*Result(), *grid));
        EXPECT_EQ(NodeLines(), std::vector<std::string>{kNotOnFog}) << openvdb::GridBase::gridClassToString(gridClass);
    }
}

// A code its side does not allow, or an offset OpenVDB cannot take, passes an unfiltered copy on
// with a new stamp, after the warning.
TEST_F(FilterTest, UnfilteredCopiesAfterAWarning) {
    // The fog flag picks the class the source puts out. The warning is matched as a prefix, so a
    // row may stop before a number whose printed form it does not pin.
    const struct {
        bool fog;
        int function;
        double radius;
        std::string warning;
    } cases[] = {
        {false, 0, 1.0, kNotOnLevelSet},
        {false, 9, 1.0, kNotOnLevelSet},
        {false, 10, 1.0, kNotOnLevelSet},
        {false, 12, 1.0, kNotOnLevelSet},
        {false, -1, 1.0, kNotOnLevelSet},
        {true, 5, 1.0, kNotOnFog},
        {true, 7, 1.0, kNotOnFog},
        {true, 11, 1.0, kNotOnFog},
        {true, -3, 1.0, kNotOnFog},
        {true, 0, std::nan(""), kNotFinite},
        {true, 0, INFINITY, kNotFinite},
        {false, 7, std::nan(""), kNotFinite},
        {false, 7, -INFINITY, kNotFinite},
        // From 2^23 half-voxel steps on, the level-set offset's float distance can stop growing.
        {false, 7, 1e6, "WARNING : [VDB][MORPHOLOGY]: Offset Radius 1e+06 takes 2e+07 half-voxel steps"},
        {false, 7, -1e30, "WARNING : [VDB][MORPHOLOGY]: Offset Radius -1e+30 takes "},
    };
    // For the 1e6 row, half a voxel is 0.05, so the offset takes 1e6 / 0.05 = 2e7 steps, above
    // 2^23 = 8388608.
    for (const auto& c : cases) {
        runtime->Set("source.ConvertToFogvolume", c.fog);
        const auto input = Input();
        // Also sets the iterations back to 1, which is what makes the 2 set below a real change in
        // every row.
        Filter(c.function, c.radius);
        const auto before = Result();
        runtime->TakeLog();
        runtime->Set("filter.NbInterations", 2);  // a change, so that every row rebuilds
        const int64_t stampBefore = Stamp();
        const auto result = Result();
        const std::string label = std::to_string(c.function) + " at " + std::to_string(c.radius);
        ASSERT_NE(result, nullptr) << label;
        EXPECT_NE(result, before) << label;
        // The copy must be a grid of its own: passing the input's pointer on would give equal
        // values but share the grid with the source.
        EXPECT_NE(result, input) << label;
        EXPECT_GT(Stamp(), stampBefore) << label;
        EXPECT_TRUE(SameActiveValues(*result, *input)) << label;
        const auto lines = NodeLines();
        ASSERT_EQ(lines.size(), 1u) << label;
        EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
    }
}

// Windows too wide for OpenVDB's integers, or medians whose stencils do not fit the memory
// budget, are refused before any work: the record keeps its grid and stamp.
TEST_F(FilterTest, TooWideFiltersAreRefusedBeforeAnyWork) {
    // A null budget leaves the environment variable unset. Infinity and 3e9 both saturate to
    // 2147483647 before the width check; 1048577 is just one above its limit. Code 3 has a lower
    // limit of its own, 644.
    const struct {
        int function;
        double radius;
        const char* budget;
        std::string warning;
    } cases[] = {
        {1, INFINITY, nullptr,
         "WARNING : [VDB][MORPHOLOGY]: Filter width 2147483647 is above the widest allowed, 1048576, grid not filtered"},
        {2, 3e9, nullptr,
         "WARNING : [VDB][MORPHOLOGY]: Filter width 2147483647 is above the widest allowed, 1048576, grid not filtered"},
        {8, 1048577, nullptr,
         "WARNING : [VDB][MORPHOLOGY]: Filter width 1048577 is above the widest allowed, 1048576, grid not filtered"},
        {3, 700, nullptr,
         "WARNING : [VDB][MORPHOLOGY]: Filter width 700 is above the widest allowed, 644, grid not filtered"},
        {3, 5, "1000", "WARNING : [VDB][MORPHOLOGY]: Not enough memory: the work needs about "},
    };
    for (const auto& c : cases) {
        // Builds a good result first, so there is a grid and a stamp that the refusal could
        // wrongly replace.
        Filter(11, 1.0);
        const auto earlier = Result();
        const int64_t stamp = Stamp();
        runtime->TakeLog();
        if (c.budget) setenv("HALVARN_MEMORY_BUDGET", c.budget, 1);
        Filter(c.function, c.radius);
        const auto result = Result();
        // Unset before any check, because a failing ASSERT leaves the test at once and the small
        // budget would then stay in force for later tests in the process.
        unsetenv("HALVARN_MEMORY_BUDGET");
        EXPECT_EQ(result, earlier) << c.function;
        EXPECT_EQ(Stamp(), stamp) << c.function;
        const auto lines = NodeLines();
        ASSERT_EQ(lines.size(), 1u) << c.function;
        EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
    }
}

// A level-set offset grows the band with the surface: the copy fits the budget, the growth does
// not, and the watchdog stops the filter. The record keeps its grid and stamp, the parameters are
// kept as for any failed rebuild, and the same offset runs once the budget allows and it changes.
TEST_F(FilterTest, AnOffsetThatOutgrowsTheBudgetIsStopped) {
    Filter(11, 1.0);
    const auto earlier = Result();
    const int64_t stamp = Stamp();
    runtime->TakeLog();
    setenv("HALVARN_MEMORY_BUDGET", "30000000", 1);
    Filter(7, 20.0);  // a surface 21 times as far out: about 440 times the band
    EXPECT_EQ(Result(), earlier);
    EXPECT_EQ(Stamp(), stamp);
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"ERROR : [VDB][MORPHOLOGY]: Not enough memory: the work passed "
                                                    "the memory budget of 30000000 bytes"});
    EXPECT_EQ(Result(), earlier);
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"INFO : [VDB][MORPHOLOGY]: No changes on input, used prev result"});

    unsetenv("HALVARN_MEMORY_BUDGET");
    Filter(7, 0.5);
    const auto grown = Result();
    ASSERT_NE(grown, earlier);
    EXPECT_NEAR(SurfaceRadius(*grown), 1.5, 0.1);
}

TEST_F(FilterTest, ALevelSetWithNonUniformVoxelsIsRefusedByOpenVDB) {
    Filter(1, 1.0);
    const auto earlier = Result();
    const int64_t stamp = Stamp();
    // The copy keeps its level-set class, so it gets as far as OpenVDB's tracker. Scaling by (1,
    // 2, 1) makes its voxels 0.1 x 0.2 x 0.1; the copy has its own transform, so the earlier
    // result is not stretched.
    auto stretched = openvdb::gridPtrCast<openvdb::FloatGrid>(earlier->deepCopyGrid());
    stretched->transform().postScale(openvdb::Vec3d(1, 2, 1));
    ReplaceGridAt(*runtime, "source.outVDBGrid", stretched);
    EXPECT_EQ(Result(), earlier);
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"ERROR : [VDB][MORPHOLOGY]: RuntimeError: The transform must "
                                                    "have uniform scale for the LevelSetTracker to function"});
    EXPECT_EQ(Stamp(), stamp);
    EXPECT_EQ(Result(), earlier);  // stored: not tried again
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"INFO : [VDB][MORPHOLOGY]: No changes on input, used prev result"});
}

TEST_F(FilterTest, RebuildsOnlyOnANewStampOrParameter) {
    Filter(1, 1.0, 0);
    const auto first = Result();
    runtime->TakeLog();
    const std::string noChange = "INFO : [VDB][MORPHOLOGY]: No changes on input, used prev result";
    // The raw parameter changes from 0 to -4, but both count as 1, so the change test must compare
    // the raised value.
    runtime->Set("filter.NbInterations", -4);  // raised to 1 as 0 was
    EXPECT_EQ(Result(), first);
    runtime->Set("filter.RadiusInVoxels", true);  // not part of the change test
    EXPECT_EQ(Result(), first);
    EXPECT_EQ(NodeLines(), (std::vector<std::string>{noChange, noChange}));

    // The changes build on one another, so their order matters. The last row changes nothing and
    // must still rebuild: NaN never equals itself, so a stored NaN radius differs on every pull.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"iterations", [&] { runtime->Set("filter.NbInterations", 2); }},
        {"radius", [&] { runtime->Set("filter.Radius", 1.5); }},
        {"function", [&] { runtime->Set("filter.Op", 2); }},
        {"class", [&] { runtime->Set("source.ConvertToFogvolume", true); }},
        {"NaN radius, twice", [&] { runtime->Set("filter.Radius", std::nan("")); }},
        {"NaN radius, twice", [] {}},
    };
    for (const auto& [label, change] : changes) {
        // Read without pulling, so this is the grid from before the change. Holding the pointer
        // also keeps its address from being reused by the new grid.
        const auto before = GridAt(*runtime, "filter.outVDBGrid");
        change();
        EXPECT_NE(Result(), before) << label;
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][MORPHOLOGY]: Stamped at="), 1) << label;
    }
}

TEST_F(FilterTest, RefusedInputsLeaveTheRecordAsItWas) {
    const auto earlier = Result();
    runtime->TakeLog();
    ReplaceGridAt(*runtime, "source.outVDBGrid", OneVoxelDoubleGrid());
    // The second pass must warn again: a wrong data type is checked on each pull, unlike the
    // OpenVDB failure above, which is followed by "No changes".
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(Result(), earlier);
        EXPECT_EQ(NodeLines(),
                  std::vector<std::string>{"WARNING : [VDB][MORPHOLOGY]: Invalid grid data type! Float only allowed!"});
    }
    runtime->Disconnect("filter.inVDBGrid");
    EXPECT_EQ(Result(), earlier);
    EXPECT_EQ(NodeLines(), std::vector<std::string>{"INFO : [VDB][MORPHOLOGY]: Empty grid on input"});
}

TEST_F(FilterTest, EveryInstanceLogsItsHelpLineAtInit) {
    // The log is emptied for each node, so a line logged once per process, or twice per node,
    // would fail.
    for (const char* name : {"second", "third"}) {
        runtime->AddNode(name, "VDB_MorphologicalFilter");
        EXPECT_EQ(Lines(runtime->TakeLog()), std::vector<std::string>{kHelpLine}) << name;
    }
}

}  // namespace
}  // namespace halvarn::test
