// The level-set Boolean node: the four operations, Function clamping, B rebuilt onto A's transform,
// refused inputs and change detection.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetSphere.h>

#include <functional>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// Sphere A of radius 1 about the origin, sphere B of radius 1 about (1, 0, 0).
const openvdb::Vec3d kOnlyInA(-0.5, 0, 0), kInBoth(0.5, 0, 0), kOnlyInB(1.5, 0, 0), kInNeither(0.5, 1.5, 0);

// Each test starts from the same small graph: two spheres feeding the csg node. The tests then
// change a parameter, a connection or an upstream record, pull the output again and compare both
// the grid pointer and the exact log lines.
class CSGTest : public PluginTest {
protected:
    // OnlyFloatLevelSetsAreCombined calls this again for each of its cases, so the whole graph has
    // to be built here, beginning with the base class.
    void SetUp() override {
        PluginTest::SetUp();
        for (const char* sphere : {"a", "b"}) {
            runtime->AddNode(sphere, "VDB_Platonic");
            runtime->Set(std::string(sphere) + ".Radius", 1.0);
            // The node combines level sets only. A sphere turned into a fog volume is refused with
            // a warning, as OnlyFloatLevelSetsAreCombined checks.
            runtime->Set(std::string(sphere) + ".ConvertToFogvolume", false);
        }
        // With radius 1 and centres 1 apart the spheres overlap between x = 0 and x = 1. The
        // sample point (0.5, 0, 0) is 0.5 from both centres, while (-0.5, 0, 0) is 0.5 from A's
        // centre and 1.5 from B's.
        runtime->Set("b.Center", json::array({1.0, 0.0, 0.0}));
        runtime->AddNode("csg", "VDB_CSG");
        runtime->Connect("a.outVDBGrid", "csg.inVDBA");
        runtime->Connect("b.outVDBGrid", "csg.inVDBB");
        // Whatever the setup logged is dropped here, because many tests compare the log line for
        // line.
        runtime->TakeLog();
    }
    // Pulls first and then reads the record, so the returned pointer tells whether the node
    // rebuilt: the same pointer means the earlier result was kept. It is null when the record
    // holds no grid or a grid that is not a FloatGrid.
    openvdb::FloatGrid::Ptr Combine() {
        runtime->Pull({"csg.outVDBGrid"});
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "csg.outVDBGrid"));
    }
    /// Gives an upstream record another grid, with a new stamp, as a rebuild would.
    void ReplaceGrid(const std::string& output, openvdb::GridBase::Ptr grid) {
        // The pull comes first so that the upstream node has built its own grid before the record
        // is changed by hand.
        runtime->Pull({output});
        VDBGridCache* record = RecordAt(*runtime, output);
        record->grid = grid;
        // The csg node is expected to notice a change by the upstream stamp, so a new grid pointer
        // has to come with a stamp other than the one it saw last.
        record->stamp += 1000;
        runtime->TakeLog();
    }
    // Empties the log and keeps the csg node's lines and those tagged with a bare "[VDB]: ", such
    // as the selfgrid error. Lines of the upstream nodes are dropped, so tests can compare the
    // whole list.
    std::vector<std::string> CSGLines() {
        std::vector<std::string> lines;
        for (const std::string& line : Lines(runtime->TakeLog()))
            if (line.find("[VDB][CSG]") != std::string::npos || line.find("[VDB]: ") != std::string::npos)
                lines.push_back(line);
        return lines;
    }
};

// Samples the voxel nearest to the world position, going through the grid's own transform. Outside
// the narrow band a level set still gives a background or tile value with the right sign, so
// points far from the surface work too.
bool Inside(const openvdb::FloatGrid& grid, const openvdb::Vec3d& world) {
    const openvdb::Coord ijk = openvdb::Coord::round(grid.transform().worldToIndex(world));
    return grid.tree().getValue(ijk) < 0.f;
}

// One flag for each region that an operation can cover. The region outside both spheres has no
// flag, since ExpectShape demands that it stays empty for each operation.
struct Expected {
    bool onlyInA, inBoth, onlyInB;
};

void ExpectShape(const openvdb::FloatGrid& grid, const Expected& expected, const std::string& label) {
    EXPECT_EQ(Inside(grid, kOnlyInA), expected.onlyInA) << label;
    EXPECT_EQ(Inside(grid, kInBoth), expected.inBoth) << label;
    EXPECT_EQ(Inside(grid, kOnlyInB), expected.onlyInB) << label;
    EXPECT_FALSE(Inside(grid, kInNeither)) << label;
}

// The last two rows test the clamping: -3 must behave as 0 and 9 as 3. Tests that loop over the
// table rely on neighbouring rows having different clamped values, because equal ones would make
// the node reuse its result.
const struct {
    int function;
    Expected expected;
} kFunctions[] = {
    {0, {true, true, true}},     // union
    {1, {true, false, false}},   // A minus B
    {2, {false, false, true}},   // B minus A
    {3, {false, true, false}},   // intersection
    {-3, {true, true, true}},    // below 0: union
    {9, {false, true, false}},   // above 3: intersection
};

TEST_F(CSGTest, EachFunctionCombinesTheLevelSets) {
    for (const auto& c : kFunctions) {
        runtime->Set("csg.Function", c.function);
        const auto result = Combine();
        ASSERT_NE(result, nullptr) << c.function;
        const std::string label = "Function " + std::to_string(c.function);
        ExpectShape(*result, c.expected, label);
        EXPECT_EQ(result->getName(), "csgResultGrid") << label;
        EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET) << label;
        // The result has to lie on A's transform for each Function, B minus A included, so
        // downstream nodes can count on A's voxel grid.
        EXPECT_EQ(result->transform(), GridAt(*runtime, "a.outVDBGrid")->transform()) << label;
        // The inputs belong to the upstream records, so the result must be a grid of its own and
        // not one of them changed in place.
        EXPECT_NE(result, GridAt(*runtime, "a.outVDBGrid"));
        EXPECT_NE(result, GridAt(*runtime, "b.outVDBGrid"));
        // Exactly one stamp and one finish line per pass shows that the node really rebuilt. That
        // holds for the last rows as well, since 3, -3 and 9 clamp to 3, 0 and 3.
        const auto log = runtime->TakeLog();
        EXPECT_EQ(CountStartingWith(log, "[VDB][CSG]: Stamped at="), 1) << label;
        EXPECT_EQ(CountStartingWith(log, "[VDB][CSG]: Done in="), 1) << label;
    }
}

TEST_F(CSGTest, TheInputsAreLeftAsTheyWere) {
    runtime->Pull({"a.outVDBGrid", "b.outVDBGrid"});
    const auto a = GridAt(*runtime, "a.outVDBGrid");
    const auto b = GridAt(*runtime, "b.outVDBGrid");
    // A deep copy is needed here: copyGrid would share the tree with the input, and a change to
    // the input would then show up in the reference as well.
    const auto aBefore = openvdb::gridPtrCast<openvdb::FloatGrid>(a->deepCopyGrid());
    const auto bBefore = openvdb::gridPtrCast<openvdb::FloatGrid>(b->deepCopyGrid());
    for (const auto& c : kFunctions) {
        runtime->Set("csg.Function", c.function);
        Combine();
    }
    for (const auto& [grid, before] : {std::pair{a, aBefore}, std::pair{b, bBefore}}) {
        const auto floatGrid = openvdb::gridPtrCast<openvdb::FloatGrid>(grid);
        // The node names its result csgResultGrid, so an input that had been renamed on the way
        // would be caught here.
        EXPECT_EQ(grid->getName(), "PlatonicSphere");
        EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
        EXPECT_EQ(grid->transform(), before->transform());
        EXPECT_EQ(grid->activeVoxelCount(), before->activeVoxelCount());
        // Compares the values at the active positions of the copy exactly. The equal active voxel
        // count above covers voxels that were added.
        for (auto it = before->cbeginValueOn(); it; ++it) ASSERT_EQ(floatGrid->tree().getValue(it.getCoord()), *it);
    }
}

TEST_F(CSGTest, RebuildsOnlyOnANewUpstreamStampOrFunction) {
    runtime->Set("csg.Function", 9);
    const auto first = Combine();
    runtime->TakeLog();

    EXPECT_EQ(Combine(), first);
    // Both 9 and 12 clamp to 3. Change detection therefore has to look at the clamped Function and
    // not at the raw parameter.
    runtime->Set("csg.Function", 12);  // still intersection
    EXPECT_EQ(Combine(), first);
    EXPECT_EQ(CSGLines(), (std::vector<std::string>{"INFO : [VDB][CSG]: No changes on input, used prev result",
                                                    "INFO : [VDB][CSG]: No changes on input, used prev result"}));

    runtime->Set("csg.Function", 0);
    // The variable first still holds the old grid, so a new grid cannot sit at the same address
    // and the pointers really tell the two apart.
    EXPECT_NE(Combine(), first);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CSG]: Stamped at="), 1);

    for (const char* changed : {"a.Radius", "b.Radius"}) {
        runtime->Set(changed, 0.8);
        // Read after the parameter is set but before the pull, so this is still the previous
        // result. Each pass changes one input alone, which shows that both stamps are watched.
        const auto before = GridAt(*runtime, "csg.outVDBGrid");
        EXPECT_NE(Combine(), before) << changed;
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CSG]: Stamped at="), 1) << changed;
    }
}

// Union takes the smaller and intersection the larger of two distances, and with equal operands
// both give that same value back. The values can therefore be compared exactly, without a
// tolerance.
TEST_F(CSGTest, OneRecordOnBothInputsGivesItsOwnShapeForUnionAndIntersection) {
    runtime->Disconnect("csg.inVDBB");
    runtime->Connect("a.outVDBGrid", "csg.inVDBB");
    runtime->Pull({"a.outVDBGrid"});
    const auto a = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "a.outVDBGrid"));
    for (const int function : {0, 3}) {
        runtime->Set("csg.Function", function);
        const auto result = Combine();
        ASSERT_NE(result, nullptr);
        for (auto it = a->cbeginValueOn(); it; ++it)
            ASSERT_EQ(result->tree().getValue(it.getCoord()), *it) << function;
    }
}

// B at another voxel size is rebuilt onto A's transform; every Function's result carries it.
TEST_F(CSGTest, BWithAnotherVoxelSizeIsRebuiltOntoATransform) {
    runtime->Set("b.voxelSize", 0.05);
    for (const auto& c : kFunctions) {
        runtime->Set("csg.Function", c.function);
        const auto result = Combine();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->transform(), GridAt(*runtime, "a.outVDBGrid")->transform()) << c.function;
        // The background is pinned as well: 0.3 for B minus A, which starts from the rebuilt B,
        // and 0.15 for the other operations.
        EXPECT_NEAR(result->background(), c.function == 2 ? 0.3f : 0.15f, 1e-5f) << c.function;
        ExpectShape(*result, c.expected, "Function " + std::to_string(c.function));
    }
    // The rebuild must work on a copy, so B's own record keeps its voxel size. The expected number
    // goes through float because 0.05f widened to double is not equal to 0.05.
    EXPECT_EQ(GridAt(*runtime, "b.outVDBGrid")->voxelSize()[0], double(0.05f));
}

// With A's transform moved, the operands still meet where they lie in the world.
TEST_F(CSGTest, AMovedTransformOnAKeepsTheShapesInPlace) {
    const openvdb::Vec3d offset(3.0, 0.0, 0.0);
    auto moved = openvdb::gridPtrCast<openvdb::FloatGrid>(
        openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.f, openvdb::Vec3f(0.f), 0.1f, 3.f));
    // The voxels stay where they are in index space and only their world position moves, so A now
    // lies about (3, 0, 0).
    moved->transform().postTranslate(offset);
    ReplaceGrid("a.outVDBGrid", moved);
    // B moves by the same 3 units, from x = 1 to x = 4, which keeps the overlap. Adding the offset
    // to each sample point then tests the same regions: 0.5 becomes 3.5, again 0.5 from both
    // centres.
    runtime->Set("b.Center", json::array({4.0, 0.0, 0.0}));
    for (const auto& c : kFunctions) {
        runtime->Set("csg.Function", c.function);
        const auto result = Combine();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->transform(), moved->transform()) << c.function;
        EXPECT_EQ(Inside(*result, kOnlyInA + offset), c.expected.onlyInA) << c.function;
        EXPECT_EQ(Inside(*result, kInBoth + offset), c.expected.inBoth) << c.function;
        EXPECT_EQ(Inside(*result, kOnlyInB + offset), c.expected.onlyInB) << c.function;
        EXPECT_FALSE(Inside(*result, kInNeither + offset)) << c.function;
    }
}

TEST_F(CSGTest, MissingInputsAreLoggedAndTheResultKept) {
    const auto result = Combine();
    ASSERT_NE(result, nullptr);
    runtime->TakeLog();

    runtime->Disconnect("csg.inVDBB");
    EXPECT_EQ(Combine(), result);
    EXPECT_EQ(CSGLines(), std::vector<std::string>{"INFO : [VDB][CSG]: Empty grid on b-input"});

    // Now both inputs are missing, yet one line about A is expected: A is checked first and the
    // node stops there.
    runtime->Disconnect("csg.inVDBA");
    EXPECT_EQ(Combine(), result);
    EXPECT_EQ(CSGLines(), std::vector<std::string>{"INFO : [VDB][CSG]: Empty grid on a-input"});

    runtime->Connect("csg.outVDBGrid", "csg.inVDBA");  // its own grid
    runtime->Connect("b.outVDBGrid", "csg.inVDBB");
    // A connection to the node's own output counts as no grid. It gives an error line of its own,
    // followed by the usual line about the empty input.
    EXPECT_EQ(Combine(), result);
    EXPECT_EQ(CSGLines(), (std::vector<std::string>{"ERROR : [VDB]: Trying to get selfgrid on inport!",
                                                    "INFO : [VDB][CSG]: Empty grid on a-input"}));
}

TEST_F(CSGTest, BeforeAnyResultTheOutputRefersToAnEmptyRecord) {
    runtime->Disconnect("csg.inVDBA");
    runtime->Pull({"csg.outVDBGrid"});
    // The output refers to a record even while no grid exists, so a downstream node gets a record
    // with an empty grid and not a null record.
    ASSERT_NE(RecordAt(*runtime, "csg.outVDBGrid"), nullptr);
    EXPECT_EQ(GridAt(*runtime, "csg.outVDBGrid"), nullptr);
    EXPECT_EQ(CSGLines(), std::vector<std::string>{"INFO : [VDB][CSG]: Empty grid on a-input"});
}

TEST_F(CSGTest, OnlyFloatLevelSetsAreCombined) {
    // Its class is right but its value type is not, so this case passes a check of the grid class
    // alone and needs the check for float.
    auto doubleLevelSet = openvdb::DoubleGrid::create(0.3);
    doubleLevelSet->setGridClass(openvdb::GRID_LEVEL_SET);
    doubleLevelSet->tree().setValue(openvdb::Coord(0), -0.1);
    const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
        {"fog volume on A", [&] { runtime->Set("a.ConvertToFogvolume", true); }},
        {"fog volume on B", [&] { runtime->Set("b.ConvertToFogvolume", true); }},
        {"double level set on B", [&] { ReplaceGrid("b.outVDBGrid", doubleLevelSet); }},
    };
    for (const auto& [label, refuse] : refusals) {
        SetUp();
        // The case with fog on A runs without an earlier result and must leave the output empty.
        // The other two must keep the result they had.
        const bool withEarlierResult = label != "fog volume on A";
        const auto earlier = withEarlierResult ? Combine() : nullptr;
        runtime->TakeLog();
        refuse();
        // The second pass must log the warning again. This differs from an error thrown by
        // OpenVDB, after which the inputs are remembered and the next pull reports no changes.
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(Combine(), earlier) << label;
            EXPECT_NE(RecordAt(*runtime, "csg.outVDBGrid"), nullptr);
            EXPECT_EQ(CSGLines(),
                      std::vector<std::string>{"WARNING : [VDB][CSG]: Only float level sets are supported for now!"})
                << label;
        }
    }
}

TEST_F(CSGTest, AnOpenVDBRefusalIsLoggedAndTheEarlierResultKept) {
    const auto earlier = Combine();
    const int64_t stamp = RecordAt(*runtime, "csg.outVDBGrid")->stamp;
    // A float grid of level set class passes the node's own checks. The negative background is
    // what OpenVDB's CSG code rejects with an exception, which the node has to catch.
    auto inverted = openvdb::FloatGrid::create(-3.f);
    inverted->setGridClass(openvdb::GRID_LEVEL_SET);
    inverted->tree().setValue(openvdb::Coord(0), -1.f);
    ReplaceGrid("a.outVDBGrid", inverted);

    EXPECT_EQ(Combine(), earlier);
    EXPECT_EQ(CSGLines(),
              std::vector<std::string>{"ERROR : [VDB][CSG]: ValueError: expected grid A outside value > 0, got -3"});
    // An unchanged stamp tells downstream nodes that there is nothing new to work on.
    EXPECT_EQ(RecordAt(*runtime, "csg.outVDBGrid")->stamp, stamp);
    // The refused inputs are stored: no retry until something changes.
    EXPECT_EQ(Combine(), earlier);
    EXPECT_EQ(CSGLines(), std::vector<std::string>{"INFO : [VDB][CSG]: No changes on input, used prev result"});
}

TEST_F(CSGTest, BRebuiltFinerThanTheMemoryBudgetAllowsIsRefused) {
    const auto before = Combine();
    ASSERT_NE(before, nullptr);
    const int64_t stamp = RecordAt(*runtime, "csg.outVDBGrid")->stamp;
    runtime->TakeLog();

    // A small sphere at voxel size 1e-4; B, at 0.05, would be rebuilt at 1e-4 too.
    const ScopedMemoryBudget budget("1000000000");
    // A stays small, since 0.01 / 1e-4 is a radius of 100 voxels. B with radius 1 would grow from
    // 20 to 10000 voxels in radius, and one layer of its surface alone would hold about 1.26
    // billion voxels.
    runtime->Set("a.Radius", 0.01);
    runtime->Set("a.voxelSize", 1e-4);
    runtime->Set("b.voxelSize", 0.05);
    EXPECT_EQ(Combine(), before);
    EXPECT_EQ(RecordAt(*runtime, "csg.outVDBGrid")->stamp, stamp);
    std::vector<LogLine> lines;
    // The filter works on the LogLine itself, whose text begins with the tag. IsBudgetRefusal gets
    // the whole LogLine and not just the string that CSGLines would give.
    for (const LogLine& line : runtime->TakeLog())
        if (line.text.rfind("[VDB][CSG]", 0) == 0) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(IsBudgetRefusal(lines[0], "[VDB][CSG]: ", "1000000000")) << lines[0].text;
}

// B rebuilt onto an A a billion units away would lie beyond the index positions the rebuild can
// name (it never ended there): refused with a warning, the record kept.
TEST_F(CSGTest, BBeyondTheIndexRangeOfAIsRefused) {
    const auto earlier = Combine();
    ASSERT_NE(earlier, nullptr);
    const int64_t stamp = RecordAt(*runtime, "csg.outVDBGrid")->stamp;
    runtime->Pull({"a.outVDBGrid"});
    auto moved = GridAt(*runtime, "a.outVDBGrid")->deepCopyGrid();
    // Seen from A, B now lies a billion units away on each axis. With voxels of 0.1, for example,
    // that is near index -1e10, while a 32-bit coordinate ends at about -2.1e9.
    moved->transform().postTranslate(openvdb::Vec3d(1e9));
    ReplaceGrid("a.outVDBGrid", moved);
    EXPECT_EQ(Combine(), earlier);
    EXPECT_EQ(RecordAt(*runtime, "csg.outVDBGrid")->stamp, stamp);
    EXPECT_EQ(CSGLines(), std::vector<std::string>{
                              "WARNING : [VDB][CSG]: Grid B lies outside the index range of grid A's transform, "
                              "nothing combined"});
}

// B rebuilt onto A's frustum: where B reaches behind the frustum's apex its index positions mirror
// and grow without bound (the rebuild took minutes and 6 GB); in front of it B is combined.
TEST_F(CSGTest, BAcrossTheApexOfAFrustumAIsRefused) {
    runtime->Pull({"a.outVDBGrid"});
    auto a = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "a.outVDBGrid")->deepCopyGrid());
    // Its apex lies at world z = -2.
    a->setTransform(openvdb::math::Transform::createFrustumTransform(
        openvdb::BBoxd(openvdb::Vec3d(-20, -20, 0), openvdb::Vec3d(20, 20, 40)), 0.5, 2.0, 0.1));
    ReplaceGrid("a.outVDBGrid", a);
    // The refused position has to come first, because the null result expected for it depends on
    // nothing having been combined before. About z = -2, B reaches from -3 to -1 and so lies on
    // both sides of the apex; about z = 5 it is in front of it.
    for (const double z : {-2.0, 5.0}) {
        runtime->Set("b.Center", json::array({0.0, 0.0, z}));
        const auto result = Combine();
        if (z < 0.0) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(CSGLines(), std::vector<std::string>{
                                      "WARNING : [VDB][CSG]: Grid B lies outside the index range of grid A's "
                                      "transform, nothing combined"});
            continue;
        }
        ASSERT_NE(result, nullptr);
        // The point (0, 0, 5) is B's centre, and (0, 0, 6.5) lies half a unit beyond its radius of
        // 1.
        EXPECT_TRUE(Inside(*result, openvdb::Vec3d(0, 0, 5)));
        EXPECT_FALSE(Inside(*result, openvdb::Vec3d(0, 0, 6.5)));
    }
}

}  // namespace
}  // namespace halvarn::test
