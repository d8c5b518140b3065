// The sphere node: level set or fog volume, clamps, refusals and change detection.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// Pulls the output of a single sphere node and judges it by the grid, its record's stamp and the
// lines logged. Pulling is what evaluates the node, so a test sets its inputs first and empties
// the log before the evaluation whose lines it compares. A refused or unchanged evaluation hands
// back the earlier grid, which the tests detect by comparing pointers rather than voxels.
class PlatonicTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("sphere", "VDB_Platonic");
        // Keeps the lines logged while the node is added for the init test, and leaves the log
        // empty for the tests that evaluate.
        initLog = runtime->TakeLog();
    }
    // The cast gives null for a grid that is not a FloatGrid. A non-null result does not prove a
    // rebuild, since a refusal leaves the previous grid in place.
    openvdb::FloatGrid::Ptr Sphere() {
        runtime->Pull({"sphere.outVDBGrid"});
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "sphere.outVDBGrid"));
    }
    std::vector<LogLine> initLog;
};

TEST_F(PlatonicTest, InitLogsItsHelpLine) {
    // The text is compared whole, spelling included, so any edit to the node's help line must be
    // made here too.
    EXPECT_EQ(Lines(initLog), std::vector<std::string>{
        "INFO : [VDB][PLATONIC]: This node simply creates a signle sphere volume eqither sdf of gof for "
        "demonstration purposes. Note, bandwith is in voxels on this example."});
}

TEST_F(PlatonicTest, DefaultsGiveAFogVolumeNamedPlatonicSphere) {
    runtime->Set("sphere.Radius", 1.0);
    const auto grid = Sphere();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
    EXPECT_EQ(grid->getName(), "PlatonicSphere");
    EXPECT_FLOAT_EQ(grid->voxelSize()[0], 0.1f);
    EXPECT_FLOAT_EQ(grid->tree().getValue(openvdb::Coord(0, 0, 0)), 1.f);  // inside
    EXPECT_FLOAT_EQ(grid->background(), 0.f);

    const auto log = runtime->TakeLog();
    ASSERT_EQ(log.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what follows the equals sign is left open.
    EXPECT_EQ(log[0].text.rfind("[VDB][PLATONIC]: Stamped at=", 0), 0u);
    EXPECT_EQ(log[1].text.rfind("[VDB][PLATONIC]: Done in=", 0), 0u);
}

TEST_F(PlatonicTest, LevelSetWhenFogIsOff) {
    runtime->Set("sphere.Radius", 1.0);
    runtime->Set("sphere.Center", json::array({1.0, 2.0, 3.0}));
    runtime->Set("sphere.ConvertToFogvolume", false);
    const auto grid = Sphere();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(grid->getName(), "PlatonicSphere");
    EXPECT_NEAR(grid->background(), 0.15f, 1e-6f);  // 1.5 voxels of 0.1
    // The centre (1, 2, 3) divided by the voxel size 0.1 is index (10, 20, 30); ten voxels further
    // along x is one radius, hence the zero below.
    EXPECT_NEAR(grid->tree().getValue(openvdb::Coord(10, 20, 30)), -0.15f, 1e-6f);  // deep inside: -background
    EXPECT_NEAR(grid->tree().getValue(openvdb::Coord(20, 20, 30)), 0.f, 1e-5f);     // on the surface
}

TEST_F(PlatonicTest, BandWidthOfOneOrLessIsRefusedAndTheGridKept) {
    // JSON has no number for NaN, so it is passed as a typed object. It compares false with every
    // bound, which makes it a case of its own.
    for (const json& bandWidth : {json(1.0), json(0.5), json{{"type", "float"}, {"value", "nan"}}}) {
        // Going back to valid inputs, which differ from the refused ones stored by the previous
        // pass, gives each pass a newly built grid and stamp to compare with.
        runtime->Set("sphere.Radius", 1.0);
        runtime->Set("sphere.BandWidth", 1.5);
        const auto built = Sphere();
        const int64_t stamp = RecordAt(*runtime, "sphere.outVDBGrid")->stamp;

        runtime->Set("sphere.Radius", 2.0);  // a change, so the node tries again
        runtime->Set("sphere.BandWidth", bandWidth);
        runtime->TakeLog();
        EXPECT_EQ(Sphere(), built) << bandWidth;
        EXPECT_EQ(RecordAt(*runtime, "sphere.outVDBGrid")->stamp, stamp);
        EXPECT_EQ(Lines(runtime->TakeLog()), std::vector<std::string>{
            "ERROR : [VDB][PLATONIC]: ValueError: half-width must be larger than one"}) << bandWidth;

        // The refused values are stored: the same inputs do not try again.
        Sphere();
        EXPECT_EQ(Lines(runtime->TakeLog()), std::vector<std::string>{
            "INFO : [VDB][PLATONIC]: Data is not changed, used prev result"}) << bandWidth;
    }
}

TEST_F(PlatonicTest, NonPositiveRadiusBuildsTheSmallestSphere) {
    runtime->Set("sphere.ConvertToFogvolume", false);
    runtime->Set("sphere.Radius", 0.0);
    runtime->TakeLog();
    // The radius is far below one voxel, so the test asks for a grid and a stamped line but checks
    // no values.
    ASSERT_NE(Sphere(), nullptr);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][PLATONIC]: Stamped at="), 1);

    // Both clamp to the same radius of 1e-6, so a negative radius changes nothing.
    runtime->Set("sphere.Radius", -3.0);
    Sphere();
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][PLATONIC]: Data is not changed, used prev result"});
}

TEST_F(PlatonicTest, RebuildsOnlyWhenAParameterChanges) {
    runtime->Set("sphere.Radius", 1.0);
    const auto first = Sphere();
    runtime->TakeLog();
    EXPECT_EQ(Sphere(), first);
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][PLATONIC]: Data is not changed, used prev result"});

    runtime->Set("sphere.Center", json::array({0.0, 0.0, 0.5}));
    // Holding the first grid keeps its address in use, so a different pointer does mean a new
    // grid.
    EXPECT_NE(Sphere(), first);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][PLATONIC]: Stamped at="), 1);
}

// Spheres whose band would exceed the memory budget are refused before anything is allocated.
TEST_F(PlatonicTest, SphereOverTheMemoryBudgetIsRefusedAndTheGridKept) {
    runtime->Set("sphere.Radius", 1.0);
    const auto before = Sphere();
    ASSERT_NE(before, nullptr);
    const int64_t stamp = RecordAt(*runtime, "sphere.outVDBGrid")->stamp;
    runtime->TakeLog();

    // Set after the baseline is built and in force to the end of the test, so the last sphere has
    // to fit the same limit.
    const ScopedMemoryBudget budget("1000000000");
    const std::vector<std::pair<const char*, json>> cases[] = {
        {{"sphere.voxelSize", 0.0}},  // clamped to 1e-4: a radius of 1e4 voxels
        {{"sphere.Radius", 1e4}},
        {{"sphere.BandWidth", 1e4}},
        {{"sphere.BandWidth", 1e9}},
    };
    for (const auto& inputs : cases) {
        for (const auto& [port, value] : inputs) runtime->Set(port, value);
        EXPECT_EQ(Sphere(), before) << inputs[0].first;
        EXPECT_EQ(RecordAt(*runtime, "sphere.outVDBGrid")->stamp, stamp);
        const auto log = runtime->TakeLog();
        // A single line means the refusal came without a stamped or done line.
        ASSERT_EQ(log.size(), 1u) << inputs[0].first;
        EXPECT_TRUE(IsBudgetRefusal(log[0], "[VDB][PLATONIC]: ", "1000000000")) << log[0].text;
        // Each case changes one input, so all three are restored to keep the next refusal down to
        // its own value.
        runtime->Set("sphere.voxelSize", 0.1);
        runtime->Set("sphere.Radius", 1.0);
        runtime->Set("sphere.BandWidth", 1.5);
    }
    // A sphere of 1e3 voxels' radius still fits.
    runtime->Set("sphere.Radius", 100.0);
    // Radius 100 at voxel size 0.1 is 1e3 voxels: a band 3 voxels thick holds about 4 * pi * 1e6 *
    // 3, or 3.8e7 values, some 150 MB as floats. At 1e4 voxels it is a hundred times that.
    EXPECT_NE(Sphere(), before);
}

}  // namespace
}  // namespace halvarn::test
