// The box fill node: the box arithmetic, the fill and dense paths, the value types, the change
// test, and boxes whose coordinates leave the 32-bit range.
#include "support/plugin_fixture.h"
#include "support/same_grid.h"

#include "grid_types.h"

#include <openvdb/openvdb.h>

#include <limits>

namespace halvarn::test {
namespace {

using json = nlohmann::json;
using openvdb::Coord;
using openvdb::CoordBBox;

// The number travels as text because JSON has no literal for NaN or infinity; the tests pass "nan"
// and "inf" through here.
json Float(const char* value) { return json{{"type", "float"}, {"value", value}}; }

/// Box Corners with the first and third rows given and a zero middle row.
json Corners(const json& first, const json& second) {
    // The zero middle row plays no part in the box itself, but the node still compares it as
    // input, so a test that varies that row has to write the array out by hand.
    return json{{"type", "matrix3"}, {"value", json::array({first, json::array({0, 0, 0}), second})}};
}

// Searching backwards from position 0 can only match at the start, so the rest of a long text is
// never scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Each test gets its own runtime with one node called "box". Ports keep their values between calls
// to Set within a test, so a later build sees everything set before it plus the latest change.
class FillBoxTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("box", "VDB_FillBoxGrid");
        // Empties the log of whatever adding the node wrote, so that the counts and exact log
        // comparisons below see only messages from builds.
        runtime->TakeLog();
    }
    // Pulls the output and returns the grid held there, or null if none was built. An unchanged or
    // refused build hands back the earlier grid, which is why tests compare pointers.
    openvdb::GridBase::Ptr Build() {
        runtime->Pull({"box.outVDBGrid"});
        return GridAt(*runtime, "box.outVDBGrid");
    }
    // The cast yields null when the grid has another value type, so the null checks after it also
    // check the type.
    openvdb::FloatGrid::Ptr BuildFloat() { return openvdb::gridPtrCast<openvdb::FloatGrid>(Build()); }
    // Reads through the output's record without a null check, so a build must have created that
    // record first.
    int64_t Stamp() { return RecordAt(*runtime, "box.outVDBGrid")->stamp; }
    // Counts the rebuilds since the log was last taken, and empties it. A second call straight
    // afterwards returns 0, and other messages waiting in the log are lost, so a test that needs
    // the text has to take the log itself.
    int Rebuilds() { return CountStartingWith(runtime->TakeLog(), "[VDB][FILLBOX]: Stamped at="); }
    // Sets every port the box depends on except the grid name. Background 0.5 and box value 2.0
    // are both exact in binary and differ, so values can be compared with plain equality.
    void FloatBox(const json& first, const json& second, double voxelSize, bool dense) {
        runtime->Set("box.BackgroundValue", 0.5);
        runtime->Set("box.FillBoxValue", 2.0);
        runtime->Set("box.Fillbox", true);
        runtime->Set("box.Dense", dense);
        runtime->Set("box.voxelSize", voxelSize);
        runtime->Set("box.BoxCorners", Corners(first, second));
    }
};

TEST_F(FillBoxTest, CornersBecomeAnIndexBoxTruncatedTowardZero) {
    struct Case {
        json first, second;
        double voxelSize;
        CoordBBox expected;
    };
    // Both ends of the index box are inclusive: corners 0 and 1 at size 0.1 give 0 to 10, so 11
    // voxels per axis. That 10 depends on rounding: dividing 1 by the float nearest 0.1 gives
    // 9.99999985, which single precision rounds to 10 before truncation. With reversed corners the
    // second one stays as the maximum, and the minimum moves to just below it.
    const Case cases[] = {
        {{0, 0, 0}, {1, 1, 1}, 0.1, CoordBBox(Coord(0), Coord(10))},
        {{1, 1, 1}, {2, 2, 2}, 0.1, CoordBBox(Coord(10), Coord(20))},
        {{-1, -1, -1}, {1, 1, 1}, 0.3, CoordBBox(Coord(-3), Coord(3))},  // -3.33 truncates to -3
        {{5, 5, 5}, {2, 2, 2}, 0.1, CoordBBox(Coord(19), Coord(20))},  // minimum 2 - 1e-4: 19.999
        {{0, -1, 2}, {1, 1, 2.5}, 0.5, CoordBBox(Coord(0, -2, 4), Coord(2, 2, 5))},
        {{1, 1, 1}, {"nan", "nan", "nan"}, 0.1, CoordBBox(Coord(10), Coord(10))},  // the first corner, 1e-4 deep
    };
    for (const Case& c : cases) {
        // Switching the path on every pass also guarantees that consecutive builds differ, which
        // the expected single rebuild per pass relies on.
        for (const bool dense : {false, true}) {
            SCOPED_TRACE(c.first.dump() + " " + c.second.dump() + (dense ? " dense" : " fill"));
            FloatBox(c.first, c.second, c.voxelSize, dense);
            const auto grid = BuildFloat();
            ASSERT_NE(grid, nullptr);
            EXPECT_EQ(grid->evalActiveVoxelBoundingBox(), c.expected);
            // The bounding box alone would also match a box with holes; an active count equal to
            // its volume shows that it is solid.
            EXPECT_EQ(grid->activeVoxelCount(), c.expected.volume());
            for (auto it = grid->cbeginValueOn(); it; ++it) ASSERT_EQ(*it, 2.f);
            EXPECT_EQ(grid->background(), 0.5f);
            EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
            EXPECT_EQ(Rebuilds(), 1);
        }
    }
}

TEST_F(FillBoxTest, FillMakesTilesAndDenseMakesVoxels) {
    // 40.5 truncates to 40, giving 41 voxels per axis: five whole leaves of 8 and one voxel in a
    // sixth. That makes 5 x 5 x 5 leaves that are completely covered, and 6 x 6 x 6 that are
    // touched.
    FloatBox({0, 0, 0}, {40.5, 40.5, 40.5}, 1.0, false);
    const auto filled = BuildFloat();
    runtime->Set("box.Dense", true);
    const auto dense = BuildFloat();
    ASSERT_TRUE(filled && dense);
    EXPECT_EQ(filled->activeVoxelCount(), 41u * 41u * 41u);
    EXPECT_EQ(dense->activeVoxelCount(), 41u * 41u * 41u);
    EXPECT_GT(filled->tree().activeTileCount(), 0u);  // the 125 whole leaves became tiles
    EXPECT_EQ(dense->tree().activeTileCount(), 0u);
    EXPECT_EQ(dense->tree().leafCount(), 6u * 6u * 6u);
    // getValue also reads through tiles, so a voxel that the filled grid holds only as part of a
    // tile can still be compared with its dense counterpart.
    for (auto it = dense->cbeginValueOn(); it; ++it) ASSERT_EQ(filled->tree().getValue(it.getCoord()), *it);
}

// Fill and prune, or one accessor write per voxel, as the bare OpenVDB calls give them: nothing
// else, the memory watchdog of the dense loop included, changes a bit of the result.
TEST_F(FillBoxTest, BoxIsTheBareFillOrVoxelLoopBitForBit) {
    const struct {
        json first, second;
        double voxelSize;
        CoordBBox box;  // the index box the corners give
    } cases[] = {
        {{0, 0, 0}, {40.5, 40.5, 40.5}, 1.0, CoordBBox(Coord(0), Coord(40))},
        {{-1, -1, -1}, {1, 1, 1}, 0.3, CoordBBox(Coord(-3), Coord(3))},
        {{-20, 3, -9.5}, {17, 60, 2}, 0.5, CoordBBox(Coord(-40, 6, -19), Coord(34, 120, 4))},
    };
    for (const auto& c : cases) {
        for (const bool dense : {false, true}) {
            FloatBox(c.first, c.second, c.voxelSize, dense);
            const auto grid = BuildFloat();
            ASSERT_NE(grid, nullptr);

            auto bare = openvdb::FloatGrid::create(0.5f);
            // The size is narrowed to float first because the node keeps it in single precision.
            // 0.3 as a double and 0.3f are different scales, and the two transforms would not
            // match exactly.
            bare->setTransform(openvdb::math::Transform::createLinearTransform(float(c.voxelSize)));
            if (dense) {
                auto accessor = bare->getAccessor();
                for (int z = c.box.min().z(); z <= c.box.max().z(); ++z)
                    for (int y = c.box.min().y(); y <= c.box.max().y(); ++y)
                        for (int x = c.box.min().x(); x <= c.box.max().x(); ++x) accessor.setValue(Coord(x, y, z), 2.f);
            } else {
                // fill places tiles where the box covers whole nodes and writes voxels elsewhere.
                // Pruning with tolerance 0 then collapses only nodes whose values and active
                // states are exactly uniform, so no value changes.
                bare->tree().fill(c.box, 2.f, true);
                bare->pruneGrid(0.f);
            }
            EXPECT_TRUE(SameGrid(*grid, *bare)) << c.box << " dense " << dense;
        }
    }
}

TEST_F(FillBoxTest, EveryValueTypeFillsItsBoxValue) {
    runtime->Set("box.Fillbox", true);
    // The voxel size stays at the node's default. The corners reach index 2 on each axis, hence
    // the 27 active voxels checked below, with (1, 1, 1) inside and (5, 5, 5) well outside.
    runtime->Set("box.BoxCorners", Corners({0, 0, 0}, {0.2, 0.2, 0.2}));
    const Coord inside(1, 1, 1), outside(5, 5, 5);
    // The first member of the pair exists only to carry the grid type into the lambda, which
    // cannot be given it explicitly in a plain call; the second is the expected background.
    const auto check = [&](const json& background, const json& boxValue, auto expectBackground, auto expectBox) {
        using GridT = typename decltype(expectBackground)::first_type;
        runtime->Set("box.BackgroundValue", background);
        runtime->Set("box.FillBoxValue", boxValue);
        const auto grid = openvdb::gridPtrCast<GridT>(Build());
        ASSERT_NE(grid, nullptr) << background;
        EXPECT_EQ(grid->background(), expectBackground.second);
        EXPECT_EQ(grid->tree().getValue(outside), expectBackground.second);
        EXPECT_EQ(grid->tree().getValue(inside), expectBox);
        EXPECT_TRUE(grid->tree().isValueOn(inside));
        EXPECT_EQ(grid->activeVoxelCount(), 27u);
        EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
    };
    using openvdb::Vec3s;
    check(2.0, 5.0, std::pair<openvdb::FloatGrid, float>({}, 2.f), 5.f);
    // The kind of JSON number picks the grid: 1 and 9 without a fraction give an integer grid,
    // while 2.0 and 5.0 above give a float grid.
    check(1, 9, std::pair<openvdb::Int32Grid, int32_t>({}, 1), 9);
    check(json::array({1, 2, 3}), json::array({4, 5, 6}), std::pair<openvdb::Vec3SGrid, Vec3s>({}, Vec3s(1, 2, 3)),
          Vec3s(4, 5, 6));
    // The expected text spells the umlaut as its two UTF-8 bytes. The escape \xa4 ends before the
    // r, since r is not a hex digit.
    check("out", "w\u00e4rme", std::pair<StringGrid, std::string>({}, "out"), std::string("w\xc3\xa4rme"));
    check(true, false, std::pair<openvdb::BoolGrid, bool>({}, true), false);
    // A box value of false on a background of false: active voxels equal to the background.
    check(false, false, std::pair<openvdb::BoolGrid, bool>({}, false), false);
}

TEST_F(FillBoxTest, BoxValueAndBackgroundResolveToOneType) {
    runtime->Set("box.Fillbox", true);
    runtime->Set("box.BoxCorners", Corners({0, 0, 0}, {0.2, 0.2, 0.2}));
    // An unset Box Value takes the background's type, with its zero value.
    runtime->Set("box.BackgroundValue", 7);
    const auto integers = openvdb::gridPtrCast<openvdb::Int32Grid>(Build());
    ASSERT_NE(integers, nullptr);
    EXPECT_EQ(integers->tree().getValue(Coord(1, 1, 1)), 0);
    EXPECT_EQ(integers->background(), 7);
    // A float and an integer cannot share the type constraint.
    runtime->Set("box.FillBoxValue", 2.5);
    EXPECT_THROW(runtime->Pull({"box.outVDBGrid"}), host::HostError);
    // The box value 2.5 is still set after the failed pull, so changing the background to a float
    // is enough to resolve both to one type.
    runtime->Set("box.BackgroundValue", 1.5);
    const auto floats = openvdb::gridPtrCast<openvdb::FloatGrid>(Build());
    ASSERT_NE(floats, nullptr);
    EXPECT_EQ(floats->tree().getValue(Coord(1, 1, 1)), 2.5f);
}

TEST_F(FillBoxTest, WithFillOffOnlyTheBackgroundButEveryInputCounts) {
    runtime->Set("box.BackgroundValue", 0.5);
    runtime->Set("box.FillBoxValue", 2.0);
    runtime->Set("box.BoxCorners", Corners({0, 0, 0}, {1, 1, 1}));
    auto grid = BuildFloat();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->activeVoxelCount(), 0u);
    EXPECT_EQ(Rebuilds(), 1);

    // The changes add up, each applied on top of those before it, so every step differs from the
    // stored inputs in one port only. The first two entries share their outer rows, which leaves
    // the middle row as the sole difference.
    const std::pair<const char*, json> changes[] = {
        {"box.BoxCorners", Corners({0, 0, 0}, {2, 1, 1})},
        {"box.BoxCorners", json::array({{0, 0, 0}, {7, 8, 9}, {2, 1, 1}})},  // the middle row alone
        {"box.FillBoxValue", 3.0},
        {"box.Dense", true},
        {"box.gridName", "named"},
        {"box.voxelSize", 0.2},
    };
    for (const auto& [port, value] : changes) {
        runtime->Set(port, value);
        grid = BuildFloat();
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->activeVoxelCount(), 0u);
        EXPECT_EQ(Rebuilds(), 1) << port << " " << value;
    }
    Build();
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][FILLBOX]: Data is not changed, used prev result"});
}

TEST_F(FillBoxTest, VoxelSizeClampAndNaNInputs) {
    // The tiny corners keep the box small once the size is clamped: at 1e-4 a box one unit wide
    // would already span 10000 voxels per axis.
    FloatBox({0, 0, 0}, {1e-4, 1e-4, 1e-4}, 0.0, false);
    auto grid = BuildFloat();
    ASSERT_NE(grid, nullptr);
    // The limit is a float, so the grid reports about 9.99999975e-5 and a comparison with the
    // double 1e-4 would fail.
    EXPECT_EQ(grid->voxelSize()[0], double(1e-4f));
    EXPECT_EQ(Rebuilds(), 1);
    // 0 and -5 both clamp to 1e-4: no change; NaN clamps there too.
    for (const json& voxelSize : {json(-5.0), Float("nan")}) {
        runtime->Set("box.voxelSize", voxelSize);
        EXPECT_EQ(BuildFloat(), grid);
        EXPECT_EQ(Rebuilds(), 0) << voxelSize;
    }
    runtime->Set("box.voxelSize", Float("inf"));
    EXPECT_EQ(BuildFloat()->voxelSize()[0], double(3.4028235e38f));

    // A NaN box value never equals the stored one.
    runtime->Set("box.voxelSize", 1.0);
    runtime->Set("box.FillBoxValue", Float("nan"));
    Build();
    // Drops the message of the build that stored the NaN. The next build follows with no port
    // changed, so the rebuild counted there can only come from NaN being unequal to itself.
    runtime->TakeLog();
    grid = BuildFloat();
    EXPECT_EQ(Rebuilds(), 1);
    EXPECT_TRUE(std::isnan(grid->tree().getValue(Coord(0))));
}

TEST_F(FillBoxTest, NameOnlyWhenGiven) {
    FloatBox({0, 0, 0}, {1, 1, 1}, 0.5, false);
    auto grid = Build();
    ASSERT_NE(grid, nullptr);
    // Looks up the metadata entry itself, because getName returns an empty string both for a
    // missing name and for an empty one.
    EXPECT_FALSE((*grid)[openvdb::GridBase::META_GRID_NAME]);
    runtime->Set("box.gridName", "box");
    grid = Build();
    ASSERT_TRUE((*grid)[openvdb::GridBase::META_GRID_NAME]);
    EXPECT_EQ(grid->getName(), "box");
}

TEST_F(FillBoxTest, BackgroundOfNoneOfTheFiveTypesBuildsNothing) {
    runtime->Set("box.Fillbox", true);
    runtime->Set("box.BoxCorners", Corners({0, 0, 0}, {1, 1, 1}));
    EXPECT_EQ(Build(), nullptr);
    // The output has a record even though it holds no grid, so a null grid here does not mean that
    // the node was never evaluated.
    ASSERT_NE(RecordAt(*runtime, "box.outVDBGrid"), nullptr);
    EXPECT_TRUE(runtime->TakeLog().empty());
    runtime->Set("box.Dense", true);  // a change is stored, and still builds nothing
    EXPECT_EQ(Build(), nullptr);
    EXPECT_TRUE(runtime->TakeLog().empty());
}

// Boxes at the ends of the 32-bit range come out exactly where their corners put them; beyond
// it, a coordinate becomes the nearest end of the range.
constexpr int32_t kLowest = std::numeric_limits<int32_t>::min();
constexpr int32_t kHighest = std::numeric_limits<int32_t>::max();
// First coordinate of the last root-level tile. Root entries span 4096 voxels per axis, so this is
// 2^31 - 4096 = 2147479552.
constexpr int32_t kLastRootTile = kHighest - 4095;

/// Voxels of the box, counted in 64 bits (CoordBBox::volume overflows on boxes that reach the
/// largest coordinate).
openvdb::Index64 Voxels(const CoordBBox& box) {
    openvdb::Index64 count = 1;
    // Widening to 64 bits comes before the subtraction, as the full range is 2^32 wide and
    // overflows 32 bits. The product must still fit 64 bits, which a box covering the full range
    // on all three axes would not.
    for (int axis = 0; axis < 3; ++axis) count *= openvdb::Index64(int64_t(box.max()[axis]) - box.min()[axis] + 1);
    return count;
}

TEST_F(FillBoxTest, BoxesAtTheEndsOfTheIndexRangeStayWhereTheirCornersPutThem) {
    struct Case {
        json first, second;
        CoordBBox expected;
    };
    // The voxel size is 1, so corners equal indices. Floats just below 2^31 are 128 apart, so the
    // corners are picked from values a float holds exactly: 2147483520 is the largest below 2^31
    // and equals kHighest - 127.
    const Case cases[] = {
        {{-2147483648.0, 0, 0}, {-2147483520.0, 1, 1}, CoordBBox(Coord(kLowest, 0, 0), Coord(kLowest + 128, 1, 1))},
        {{2147479552.0, 0, 0}, {2147479680.0, 1, 1}, CoordBBox(Coord(kLastRootTile, 0, 0), Coord(kLastRootTile + 128, 1, 1))},
        // Across the boundary of the last root tile, and inside it along every axis.
        {{2147479040.0, 0, 0}, {2147479808.0, 1, 1}, CoordBBox(Coord(kLastRootTile - 512, 0, 0), Coord(kLastRootTile + 256, 1, 1))},
        {{2147479552.0, 2147479552.0, 2147479552.0}, {2147479680.0, 2147479680.0, 2147479680.0},
         CoordBBox(Coord(kLastRootTile), Coord(kLastRootTile + 128))},
        {{-3e38, -3e38, -3e38}, {-2147483520.0, -2147483520.0, -2147483520.0}, CoordBBox(Coord(kLowest), Coord(kLowest + 128))},
        // Beyond the range: the largest coordinate.
        {{2147483520.0, 0, 0}, {3e38, 1, 1}, CoordBBox(Coord(kHighest - 127, 0, 0), Coord(kHighest, 1, 1))},
    };
    for (const Case& c : cases) {
        for (const bool dense : {false, true}) {
            SCOPED_TRACE(c.first.dump() + " " + c.second.dump() + (dense ? " dense" : " fill"));
            FloatBox(c.first, c.second, 1.0, dense);
            const auto grid = BuildFloat();
            ASSERT_NE(grid, nullptr);
            EXPECT_EQ(grid->evalActiveVoxelBoundingBox(), c.expected);
            EXPECT_EQ(grid->activeVoxelCount(), Voxels(c.expected));
            for (auto it = grid->cbeginValueOn(); it; ++it) ASSERT_EQ(*it, 2.f);
        }
    }
}

TEST_F(FillBoxTest, WholeTilesOfTheLastRootTileAreTiles) {
    // 4095.5 truncates to 4095 and 3e38 becomes the largest coordinate, so the box covers whole
    // root tiles on every axis and needs no leaf at all.
    FloatBox({0, 0, 0}, {3e38, 4095.5, 4095.5}, 1.0, false);
    const auto grid = BuildFloat();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->evalActiveVoxelBoundingBox(), CoordBBox(Coord(0), Coord(kHighest, 4095, 4095)));
    EXPECT_EQ(grid->activeVoxelCount(), openvdb::Index64(1) << 55);  // 2^31 x 4096 x 4096
    EXPECT_EQ(grid->tree().leafCount(), 0u);
}

TEST_F(FillBoxTest, DenseBoxOverTheMemoryBudgetIsRefusedNotFilledWithTiles) {
    FloatBox({0, 0, 0}, {1, 1, 1}, 0.1, true);
    const auto before = Build();
    const int64_t stamp = Stamp();
    runtime->TakeLog();

    const ScopedMemoryBudget budget("100000000");
    // The corners give 1000 voxels per axis, a billion in all, or about 4 GB of float values when
    // each is stored as a voxel.
    FloatBox({0, 0, 0}, {999.5, 999.5, 999.5}, 1.0, true);
    // A refusal leaves the earlier grid and its stamp on the output, and reports exactly one
    // message.
    EXPECT_EQ(Build(), before);
    EXPECT_EQ(Stamp(), stamp);
    auto log = runtime->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(IsBudgetRefusal(log[0], "[VDB][FILLBOX]: ", "100000000")) << log[0].text;

    // The fill path holds the same box in a few tiles and partly filled nodes.
    runtime->Set("box.Dense", false);
    // The budget is still in force here, as its object lives until the end of the test.
    const auto grid = BuildFloat();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->activeVoxelCount(), 1000u * 1000u * 1000u);
}

TEST_F(FillBoxTest, BoxThatNoTreeCouldHoldIsRefused) {
    FloatBox({0, 0, 0}, {1, 1, 1}, 0.1, false);
    const auto before = Build();
    const int64_t stamp = Stamp();
    runtime->TakeLog();
    struct Case {
        json first, second;
        bool dense;
    };
    // The full range needs 2^20 root entries per axis, 2^60 altogether, even as tiles. The long
    // thin boxes fail for another reason: at size 0.1 their y range is 0 to 10, which leaves
    // partly covered leaves along some 2^31 voxels, and those cannot become tiles.
    const Case cases[] = {
        {{-3e38, -3e38, -3e38}, {3e38, 3e38, 3e38}, false},
        {{-3e38, -3e38, -3e38}, {3e38, 3e38, 3e38}, true},
        {{"nan", 0, 0}, {1, 1, 1}, false},  // NaN is taken as the lowest float
        {{"-inf", 0, 0}, {1, 1, 2}, false},  // -inf likewise (another box: the NaN one is stored)
    };
    // Each case has to differ from the one before it, because refused inputs are remembered too
    // and a repeat would count as unchanged instead of logging the error again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.dump() + " " + c.second.dump());
        FloatBox(c.first, c.second, 0.1, c.dense);
        EXPECT_EQ(Build(), before);
        EXPECT_EQ(Stamp(), stamp);
        const auto log = runtime->TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].severity, XSI::siErrorMsg);
        // Only the start of the message is compared, since the amount that follows depends on the
        // box.
        EXPECT_TRUE(StartsWith(log[0].text, "[VDB][FILLBOX]: Not enough memory: the work needs about "))
            << log[0].text;
    }
}

}  // namespace
}  // namespace halvarn::test
