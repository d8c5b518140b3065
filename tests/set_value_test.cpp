// The value writing node: pairs written into a copy, change detection, the value types and their
// grids, refusals that release the grid, and positions that lie in no voxel.
#include "support/grid_source.h"

#include "host/mesh_files.h"
#include "string_grid.h"

#include <openvdb/tools/LevelSetSphere.h>

#include <cstring>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// Drives one value writing node in a small graph: a GridSource feeds its grid, a test sets
// positions and values as JSON, and Pull evaluates the output and returns the node's log lines.
// The outcome is read from the log, where a "Stamped at=" line marks a rebuild, and from the grid
// record on the output, by pointer, content and stamp. Inputs stay set on the runtime between
// pulls, so later steps of a test build on earlier ones. The upstream grid has background 2, voxel
// size 0.5 and one active voxel at (5, 5, 5), which many expected voxel counts include.
class SetValueTest : public PluginTest {
protected:
    // The base set-up has to run first, because the lines after it already use the runtime. World
    // coordinates are halves of index coordinates here: world 2.5 is index 5.
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("set", "VDB_SetValueAtCoordinate");
        source = std::make_unique<GridSource>(*runtime);
        runtime->Connect(source->Output(), "set.VDBGrid");
        upstream = openvdb::FloatGrid::create(2.f);
        upstream->setName("base");
        upstream->setGridClass(openvdb::GRID_LEVEL_SET);
        upstream->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
        upstream->tree().setValue(openvdb::Coord(5, 5, 5), -1.f);
        source->Hold(upstream);
    }
    /// Pulls the output; the node's log lines.
    std::vector<std::string> Pull() {
        // Taking the log also empties it, so each call sees what was logged since the last one.
        // The filter text has no level in it, but the lines come back with theirs ("INFO : ...").
        runtime->Pull({"set.outVDBGrid"});
        return LinesStartingWith(runtime->TakeLog(), "[VDB][SETVALAT]");
    }
    template <class GridT = openvdb::FloatGrid>
    typename GridT::Ptr Result() const {
        // The cast gives null both for an empty output and for a grid of another type. Otherwise
        // it shares the node's grid instead of copying it, so comparing two results by pointer
        // tells whether the node built a new one.
        return openvdb::gridPtrCast<GridT>(GridAt(*runtime, "set.outVDBGrid"));
    }
    int Rebuilds(const std::vector<std::string>& lines) const {
        int count = 0;
        // rfind with position 0 can match at the start of the line alone, so it is a prefix test;
        // the comparison adds 1 or 0. The number after "=" varies and is left out of the prefix.
        for (const std::string& line : lines) count += line.rfind("INFO : [VDB][SETVALAT]: Stamped at=", 0) == 0;
        return count;
    }

    std::unique_ptr<GridSource> source;
    // Kept beside the source so that a test can hand the same grid over again, or check that the
    // node left it untouched.
    openvdb::FloatGrid::Ptr upstream;
};

TEST_F(SetValueTest, WritesEachPairIntoACopyOfTheGrid) {
    // At voxel size 0.5 the last two positions become (20, 20, 20) and (20.4, 20.8, 20.2), which
    // truncate to the same voxel; their values 1 and 7 compete for it.
    runtime->Set("set.Positions", json::array({{1.2, -0.3, 0.0}, {10, 10, 10}, {10.2, 10.4, 10.1}}));
    runtime->Set("set.Value", json{{"type", "float"}, {"value", json::array({4.5, 1.0, 7.0})}});  // not one vector
    const auto lines = Pull();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Rebuilds(lines), 1);
    EXPECT_EQ(lines[1].rfind("INFO : [VDB][SETVALAT]: Done in=", 0), 0u);

    const auto result = Result();
    ASSERT_NE(result, nullptr);
    // A different pointer shows that the node wrote into a grid of its own.
    EXPECT_NE(result, upstream);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 0, 0)), 4.5f);  // (2.4, -0.6, 0) truncated toward zero
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(20, 20, 20)), 7.f);  // the later pair in one voxel wins
    EXPECT_TRUE(result->tree().isValueOn(openvdb::Coord(2, 0, 0)));
    // The base voxel (5, 5, 5), then (2, 0, 0) and (20, 20, 20); the two pairs that share a voxel
    // count once.
    EXPECT_EQ(result->activeVoxelCount(), 3u);
    EXPECT_EQ(result->getName(), "base");
    EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(result->transform(), upstream->transform());
    EXPECT_EQ(result->background(), 2.f);
    EXPECT_EQ(upstream->activeVoxelCount(), 1u);  // the upstream grid is only read
    EXPECT_EQ(upstream->tree().getValue(openvdb::Coord(2, 0, 0)), 2.f);

    runtime->Set("set.IndexSpace", true);
    // The values 4.5, 1 and 7 are still set. In index space the voxel size plays no part: (1.9,
    // -0.5, 2.0) becomes (1, 0, 2), where flooring would give y = -1. (-0.9, 0, 0) truncates to
    // the origin, so the third pair overwrites the second.
    runtime->Set("set.Positions", json::array({{1.9, -0.5, 2.0}, {-0.9, 0, 0}, {0, 0, 0}}));
    Pull();
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(1, 0, 2)), 4.5f);
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(0, 0, 0)), 7.f);
}

TEST_F(SetValueTest, InsideAnActiveTileOnlyTheVoxelChanges) {
    auto tiled = openvdb::FloatGrid::create(0.f);
    // The box from 0 to 7 is exactly one leaf's extent, 8 voxels a side, so fill stores it as a
    // single active tile and allocates no leaf.
    tiled->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(7)), 3.f, true);
    source->Hold(tiled);
    runtime->Set("set.IndexSpace", true);
    runtime->Set("set.Positions", json::array({{2, 2, 2}}));
    runtime->Set("set.Value", json::array({9.0}));
    Pull();
    const auto result = Result();
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 2, 2)), 9.f);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 2, 3)), 3.f);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(7, 7, 7)), 3.f);
    // 8 * 8 * 8 = 512: splitting the tile for one write has to keep its other 511 voxels active at
    // 3. Losing the tile would leave a count of 1.
    EXPECT_EQ(result->activeVoxelCount(), 512u);
}

TEST_F(SetValueTest, RebuildsOnlyWhenAnInputChanged) {
    runtime->Set("set.Positions", json::array({{0.0, 1, 1}, {2, 2, 2}}));
    runtime->Set("set.Value", json::array({1.0, 2.0}));
    EXPECT_EQ(Rebuilds(Pull()), 1);
    const auto first = Result();
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][SETVALAT]: Data is not changed, used prev result"});
    // The same pointer as before: the node kept its grid and did not build an equal one.
    EXPECT_EQ(Result(), first);

    // The changes add up, each starting from the inputs the previous one left. The signed zero
    // case needs a comparison finer than ==, for which -0.0 and 0.0 are equal.
    const std::function<void()> changes[] = {
        [&] { runtime->Set("set.Value", json::array({1.0, 3.0})); },
        [&] { runtime->Set("set.Positions", json::array({{-0.0, 1, 1}, {2, 2, 2}})); },  // -0.0 differs from 0.0
        [&] { runtime->Set("set.IndexSpace", true); },
        [&] { source->Hold(upstream); },  // the same grid with a new stamp
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        changes[i]();
        EXPECT_EQ(Rebuilds(Pull()), 1) << "change " << i;
        // The second pull shows that the new input was remembered; without it, a node that
        // rebuilds at each evaluation would pass too.
        EXPECT_EQ(Rebuilds(Pull()), 0) << "change " << i;
    }
}

TEST_F(SetValueTest, EachValueTypeWritesItsOwnGridTypeOnly) {
    const std::string mismatch = "WARNING : [VDB][SETVALAT]: Grid type and Value type mismatch!";
    // Types have to match exactly, with no widening: a 32-bit integer is refused by an Int64Grid
    // and a float by a DoubleGrid. The matching cases come first, so the first refusal finds a
    // grid on the output that it has to release.
    const struct {
        json value;
        openvdb::GridBase::Ptr grid;
        bool matches;
    } cases[] = {
        {json::array({1.5}), openvdb::FloatGrid::create(), true},
        {json::array({true}), openvdb::BoolGrid::create(), true},
        {json::array({json::array({1, 2, 3})}), openvdb::Vec3SGrid::create(), true},
        {json::array({"\u00e9t\u00e9"}), StringGrid::create(), true},
        {json::array({-7}), openvdb::Int32Grid::create(), true},
        {json::array({1.5}), openvdb::Int32Grid::create(), false},
        {json::array({-7}), openvdb::Int64Grid::create(), false},
        {json::array({1.5}), openvdb::DoubleGrid::create(), false},
        {json::array({json::array({1, 2, 3})}), openvdb::Vec3DGrid::create(), false},
    };
    runtime->Set("set.IndexSpace", true);
    runtime->Set("set.Positions", json::array({{1, 2, 3}}));
    for (const auto& c : cases) {
        const std::string label = c.value.dump() + " on " + c.grid->valueType();
        runtime->Set("set.Value", c.value);
        source->Hold(c.grid);
        const auto lines = Pull();
        if (!c.matches) {
            EXPECT_EQ(lines, std::vector<std::string>{mismatch}) << label;
            // A mismatch keeps the record on the output and empties the grid inside it. The two
            // checks tell this apart from an output without a record.
            ASSERT_NE(RecordAt(*runtime, "set.outVDBGrid"), nullptr) << label;
            EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr) << label;
            continue;
        }
        EXPECT_EQ(Rebuilds(lines), 1) << label;
        const auto result = GridAt(*runtime, "set.outVDBGrid");
        ASSERT_NE(result, nullptr) << label;
        // The grids start empty, so the one active voxel is the one just written.
        EXPECT_EQ(result->activeVoxelCount(), 1u) << label;
    }
    // The values as they were written.
    const auto written = [&](const json& value, openvdb::GridBase::Ptr grid) {
        // Each call hands over a new grid, so the pull rebuilds. The result comes back as the
        // untyped base, and the caller casts it to the type it expects.
        runtime->Set("set.Value", value);
        source->Hold(grid);
        Pull();
        return GridAt(*runtime, "set.outVDBGrid");
    };
    const openvdb::Coord ijk(1, 2, 3);
    // The text is stored as UTF-8: each accented letter takes two bytes, c3 a9, so the three
    // characters are five bytes.
    EXPECT_EQ(openvdb::gridPtrCast<StringGrid>(written(json::array({"\u00e9t\u00e9"}), StringGrid::create()))
                  ->tree().getValue(ijk),
              "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(openvdb::gridPtrCast<openvdb::Vec3SGrid>(written(json::array({json::array({1, 2, 3})}),
                                                               openvdb::Vec3SGrid::create()))
                  ->tree().getValue(ijk),
              openvdb::Vec3s(1, 2, 3));
    EXPECT_EQ(openvdb::gridPtrCast<openvdb::Int32Grid>(written(json::array({-7}), openvdb::Int32Grid::create()))
                  ->tree().getValue(ijk),
              -7);
}

TEST_F(SetValueTest, ARefusalReleasesTheGridAndTheRestoredInputsRebuild) {
    runtime->Set("set.Positions", json::array({{1, 1, 1}}));
    runtime->Set("set.Value", json::array({1.0}));
    EXPECT_EQ(Rebuilds(Pull()), 1);

    // The value is still a float, so an integer grid on the input is enough to cause the refusal.
    source->Hold(openvdb::Int32Grid::create());
    EXPECT_EQ(Pull(), std::vector<std::string>{"WARNING : [VDB][SETVALAT]: Grid type and Value type mismatch!"});
    EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr);

    // Back to the float grid, with the very stamp of the first build.
    const int64_t firstStamp = RecordAt(*runtime, source->Output())->stamp - 1000;
    source->Hold(upstream);
    // This has to follow Hold, which gives the record a new stamp of its own. With grid, stamp and
    // values as in the first build, a node that still remembered those inputs would report them as
    // unchanged and leave its output empty.
    RecordAt(*runtime, source->Output())->stamp = firstStamp;
    EXPECT_EQ(Rebuilds(Pull()), 1);
    ASSERT_NE(Result(), nullptr);

    // Array positions with single values: the structures differ, at every evaluation.
    const std::string structures = "WARNING : [VDB][SETVALAT]: Position and value ports structure mismatch!";
    // One element that is itself an array of one position, against a plain list of values.
    runtime->Set("set.Positions", json::array({json::array({{1, 1, 1}})}));
    EXPECT_EQ(Pull(), std::vector<std::string>{structures});
    // A second pull with the same inputs warns again, so a refusal is not remembered as an
    // evaluated state.
    EXPECT_EQ(Pull(), std::vector<std::string>{structures});
    EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr);
    runtime->Set("set.Positions", json::array({{1, 1, 1}}));
    // These inputs equal those of the last successful build, but its grid was released since, so
    // they have to build again.
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_NE(Result(), nullptr);
}

TEST_F(SetValueTest, AValueOfNoUsableTypeHandsOnNoStaleGrid) {
    // Value connected to a float output, then disconnected: its type becomes none of the five.
    runtime->AddNode("sampler", "VDB_GetValueAtCoordinate");
    runtime->Connect(source->Output(), "sampler.VDBGrid");
    // World (2.5, 2.5, 2.5) is index (5, 5, 5), the voxel that holds -1. That value travels
    // through the sampler into voxel (0, 0, 0) of the copy.
    runtime->Set("sampler.Positions", json::array({{2.5, 2.5, 2.5}}));
    runtime->Set("set.Positions", json::array({{0, 0, 0}}));
    runtime->Connect("sampler.FloatData", "set.Value");
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(0)), -1.f);

    runtime->Disconnect("set.Value");
    source->Hold(openvdb::FloatGrid::create(5.f));
    const auto stampBefore = RecordAt(*runtime, "set.outVDBGrid")->stamp;
    // Unlike a type mismatch, this evaluation counts as completed: it logs a stamp and remembers
    // its inputs, though it hands on no grid. That is why the last pull of this test reports
    // unchanged data where a refusal would warn again.
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr);  // not the copy of the old upstream, restamped
    EXPECT_NE(RecordAt(*runtime, "set.outVDBGrid")->stamp, stampBefore);
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][SETVALAT]: Data is not changed, used prev result"});
}

TEST_F(SetValueTest, PositionsInNoVoxelAreSkippedWithOneWarning) {
    // JSON has no number for NaN or infinity, so they are given as strings, with the type named
    // explicitly.
    runtime->Set("set.Positions", json{{"type", "vector3"},
                                       {"value", json::array({{"nan", 0, 0}, {0, 0, 1e30}, {0, "inf", 0}, {1, 1, 1}})}});
    runtime->Set("set.Value", json::array({1.0, 2.0, 3.0, 4.0}));
    const auto lines = Pull();
    // The three skipped positions share one line, which comes before the stamp line. Using at()
    // makes an empty log fail with an exception instead of reading past the end.
    EXPECT_EQ(lines.at(0), "WARNING : [VDB][SETVALAT]: Skipped 3 positions that lie in no voxel (not a number, or "
                           "outside the 32-bit index range)");
    EXPECT_EQ(Rebuilds(lines), 1);
    const auto result = Result();
    EXPECT_EQ(result->activeVoxelCount(), 2u);
    // Skipping a position also skips its value, so the fourth position still gets the fourth
    // value, 4, at world 1 / 0.5 = index 2.
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 2, 2)), 4.f);
    const openvdb::CoordBBox box = result->evalActiveVoxelBoundingBox();
    // The box spans just the written voxel and the base voxel, so no skipped position left an
    // active voxel elsewhere.
    EXPECT_EQ(box, openvdb::CoordBBox(openvdb::Coord(2, 2, 2), openvdb::Coord(5, 5, 5)));
}

TEST_F(SetValueTest, ArrayFormWritesElementsWhoseSubArraysAgree) {
    runtime->Set("set.IndexSpace", true);
    // The sub-arrays hold 2, 3 and 1 positions against 2, 2 and 1 values. The middle element
    // disagrees and is dropped whole, not cut down to its first two pairs, so 2 + 1 = 3 pairs are
    // written.
    runtime->Set("set.Positions", json::array({json::array({{1, 0, 0}, {2, 0, 0}}),
                                               json::array({{3, 0, 0}, {4, 0, 0}, {5, 0, 0}}),
                                               json::array({{6, 0, 0}})}));
    runtime->Set("set.Value", json::array({json::array({1.0, 2.0}), json::array({3.0, 4.0}), json::array({6.0})}));
    Pull();
    const auto result = Result();
    EXPECT_EQ(result->activeVoxelCount(), 1u + 3u);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 0, 0)), 2.f);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(6, 0, 0)), 6.f);
    EXPECT_FALSE(result->tree().isValueOn(openvdb::Coord(3, 0, 0)));

    // Only skipped elements: an unchanged copy, newly stamped.
    runtime->Set("set.Value", json::array({json::array({1.0}), json::array({3.0}), json::array()}));
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_NE(Result(), upstream);
    EXPECT_EQ(Result()->activeVoxelCount(), 1u);

    // Strings read from sub-arrays.
    source->Hold(StringGrid::create(""));
    runtime->Set("set.Value", json::array({json::array({"a", "\u00e9"}), json::array({"c"}), json::array({"f"})}));
    Pull();
    const auto strings = Result<StringGrid>();
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(strings->tree().getValue(openvdb::Coord(2, 0, 0)), "\xc3\xa9");
    EXPECT_EQ(strings->tree().getValue(openvdb::Coord(6, 0, 0)), "f");
    // This grid started without active voxels, so the three are the pairs of the first and last
    // elements; the middle one, 1 string against 3 positions, is skipped again.
    EXPECT_EQ(strings->activeVoxelCount(), 3u);
}

TEST_F(SetValueTest, AFirstLargeSubArrayReservesNoMoreThanThePairs) {
    // 20000 elements, the first holding 100000 positions: the pairs are 119999, not 2e9.
    json positions = json::array(), values = json::array();
    json first = json::array(), firstValues = json::array();
    for (int i = 0; i < 100000; ++i) {
        // x runs over 0 to 99 and y over 0 to 999, so all 100000 positions are distinct voxels in
        // the plane z = 0.
        first.push_back({i % 100, i / 100, 0});
        firstValues.push_back(1.0);
    }
    positions.push_back(first);
    values.push_back(firstValues);
    // Starting at 1 keeps these voxels on the z axis and out of the plane z = 0, so none
    // overwrites one of the first element.
    for (int i = 1; i < 20000; ++i) {
        positions.push_back(json::array({{0, 0, i}}));
        values.push_back(json::array({2.0}));
    }
    runtime->Set("set.IndexSpace", true);
    runtime->Set("set.Positions", positions);
    runtime->Set("set.Value", values);
    EXPECT_EQ(Rebuilds(Pull()), 1);
    // The final 1 is the base voxel (5, 5, 5), which lies neither in the plane z = 0 nor on the z
    // axis.
    EXPECT_EQ(Result()->activeVoxelCount(), 100000u + 19999u + 1u);
}

TEST_F(SetValueTest, ItsOwnOutputOnItsInputIsRefused) {
    runtime->Set("set.Positions", json::array({{1, 1, 1}}));
    runtime->Set("set.Value", json::array({1.0}));
    Pull();
    runtime->Connect("set.outVDBGrid", "set.VDBGrid");
    // Pulled directly, because the error line starts with "[VDB]:" and the Pull helper would
    // filter it out.
    runtime->Pull({"set.outVDBGrid"});
    EXPECT_EQ(Lines(runtime->TakeLog()), (std::vector<std::string>{"ERROR : [VDB]: Trying to get selfgrid on inport!",
                                                                     "INFO : [VDB][SETVALAT]: Empty grid on input"}));
    // Here the record itself is gone, not just its grid as after a type mismatch.
    EXPECT_EQ(RecordAt(*runtime, "set.outVDBGrid"), nullptr);

    // A source that holds no grid ends in the same message as the refused loop.
    source->Hold(nullptr);
    runtime->Connect(source->Output(), "set.VDBGrid");
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][SETVALAT]: Empty grid on input"});
}

TEST_F(SetValueTest, ARefusedWriteKeepsGridAndStampAndIsTriedAgain) {
    runtime->Set("set.Positions", json::array({{1, 1, 1}}));
    runtime->Set("set.Value", json::array({1.0}));
    EXPECT_EQ(Rebuilds(Pull()), 1);
    const auto first = Result();
    const int64_t firstStamp = RecordAt(*runtime, "set.outVDBGrid")->stamp;

    runtime->Set("set.Value", json::array({8.0}));
    {
        // The budget applies until the end of this block, so the pull after it runs without the
        // limit.
        const ScopedMemoryBudget tight("1000");
        runtime->Pull({"set.outVDBGrid"});
        const auto log = runtime->TakeLog();
        EXPECT_EQ(CountStartingWith(log, "[VDB][SETVALAT]: Not enough memory: "), 1);
        EXPECT_EQ(CountStartingWith(log, "[VDB][SETVALAT]: Stamped at="), 0);
        // In contrast to a type mismatch, the old grid stays on the output. Its stamp stays as
        // well, so a node that compares stamps sees no change.
        EXPECT_EQ(Result(), first);
        EXPECT_EQ(RecordAt(*runtime, "set.outVDBGrid")->stamp, firstStamp);
    }
    // The same inputs, once memory allows.
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(2, 2, 2)), 8.f);
    EXPECT_NE(RecordAt(*runtime, "set.outVDBGrid")->stamp, firstStamp);
    EXPECT_EQ(Rebuilds(Pull()), 0);
}

TEST_F(SetValueTest, NoVoxelIsWrittenInTheOutermostLeavesOfTheIndexRange) {
    // A voxel there would make index arithmetic one voxel beyond it overflow downstream.
    auto shifted = openvdb::FloatGrid::create(2.f);
    shifted->setTransform(openvdb::math::Transform::createLinearTransform(1.0));
    shifted->transform().postTranslate(openvdb::Vec3d(-2147483644.0, 0, 0));  // world 0 is index 2147483644
    source->Hold(shifted);
    // Index x is world x + 2147483644, so these become 2147483644, 2147483639.5 and 2147483641.
    // The last leaf covers 2147483640 to 2147483647, which rules out the first and third; the
    // second truncates to 2147483639, the top voxel of the leaf before it.
    runtime->Set("set.Positions", json::array({{0, 0, 0}, {-4.5, 0, 0}, {-3.0, 0, 0}}));
    runtime->Set("set.Value", json{{"type", "float"}, {"value", json::array({1.0, 2.0, 3.0})}});
    auto lines = Pull();
    EXPECT_EQ(lines.at(0), "WARNING : [VDB][SETVALAT]: Skipped 2 positions that lie in no voxel (not a number, or "
                           "outside the 32-bit index range)");
    EXPECT_EQ(Result()->activeVoxelCount(), 1u);
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(2147483639, 0, 0)), 2.f);  // the leaf below the last

    source->Hold(upstream);
    runtime->Set("set.IndexSpace", true);
    // -2147483648 is the lowest 32-bit index and lies in the first leaf, so it is skipped.
    // 2147483520 is 2^31 - 128, the largest single-precision number below 2^31, and lies 16 leaves
    // below the end of the range; its negative is as far inside at the other end. Both are
    // written, which with the base voxel makes 3.
    runtime->Set("set.Positions", json::array({{-2147483648.0, 0, 0}, {0, 2147483520.0, 0}, {0, 0, -2147483520.0}}));
    lines = Pull();
    EXPECT_EQ(lines.at(0), "WARNING : [VDB][SETVALAT]: Skipped 1 positions that lie in no voxel (not a number, or "
                           "outside the 32-bit index range)");
    EXPECT_EQ(Result()->activeVoxelCount(), 3u);

    // Reading there gives the background.
    runtime->AddNode("sampler", "VDB_GetValueAtCoordinate");
    runtime->Connect("set.outVDBGrid", "sampler.VDBGrid");
    runtime->Set("sampler.IndexSpace", true);
    runtime->Set("sampler.Positions", json::array({{-2147483648.0, 0, 0}, {0, 2147483520.0, 0}}));
    runtime->Pull({"sampler.FloatData"});
    // The two results have different sources: the first position was skipped and reads the
    // background 2, the second reads the value 2 written there by the second pair.
    EXPECT_EQ(Elements<float>(runtime->Output("sampler.FloatData")), (std::vector<float>{2.f, 2.f}));
}

/// True when both trees hold the same nodes, values (by their bits) and active states.
template <class TreeT>
bool SameTree(const TreeT& a, const TreeT& b) {
    // Equal topology is needed for the loop below: it lets the coordinate of a tile or voxel in
    // one tree be looked up as its counterpart in the other.
    if (!a.hasSameTopology(b) || a.leafCount() != b.leafCount()) return false;
    for (auto it = a.cbeginValueAll(); it; ++it) {
        const auto value = b.getValue(it.getCoord());
        // Comparing bytes tells 0.0 from -0.0 and accepts equal NaNs, which == would not. It suits
        // value types that are plain numbers, such as float and Vec3s, but not strings, whose
        // bytes include pointers.
        if (std::memcmp(&value, &*it, sizeof(value)) != 0 || b.isValueOn(it.getCoord()) != it.isValueOn())
            return false;
    }
    return true;
}

TEST_F(SetValueTest, PointFileValuesEqualAccessorWritesIntoACopy) {
    const std::string points = std::string(HALVARN_SOURCE_DIR) + "/examples/particles.ply";
    const host::PointCloud cloud = host::ReadPointFile(points);
    const auto sphere = [](double voxelSize) {
        auto grid = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.5f, openvdb::Vec3f(0.1f), 0.05f);
        // Replacing the transform leaves the voxels as they are and changes only where they lie in
        // the world.
        grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
        return grid;
    };
    openvdb::math::Mat4d scale(openvdb::math::Mat4d::identity());
    // World is index times scale plus translation. World (0.063, 0.055, 0.125) gives (0.05 / 0.02,
    // 0.075 / 0.03, 0.125 / 0.05) = (2.5, 2.5, 2.5), so voxel (2, 2, 2).
    scale.preScale(openvdb::Vec3d(0.02, 0.03, 0.05));
    scale.postTranslate(openvdb::Vec3d(0.013, -0.02, 0.0));
    auto nonUniform = sphere(1.0);
    nonUniform->setTransform(openvdb::math::Transform::createLinearTransform(scale));
    // With a background other than zero, the inactive voxels of newly made leaves are checked too,
    // since SameTree visits them.
    auto vectors = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.f, 0.f, 1.f));
    vectors->setTransform(openvdb::math::Transform::createLinearTransform(0.04));

    const struct {
        const char* label;
        openvdb::GridBase::Ptr grid;
        const char* attribute;
        bool indexSpace;
    } cases[] = {
        {"radius on a sphere at voxel 0.05", sphere(0.05), "radius", false},
        {"radius on a non-uniform, translated transform", nonUniform, "radius", false},
        {"velocity on a vector grid", vectors, "velocity", false},
        {"radius in index space", sphere(0.05), "radius", true},
    };
    for (const auto& c : cases) {
        source->Hold(c.grid);
        runtime->Set("set.IndexSpace", c.indexSpace);
        runtime->Set("set.Positions", json{{"file", points}, {"attribute", "position"}});
        runtime->Set("set.Value", json{{"file", points}, {"attribute", c.attribute}});
        Pull();
        const auto result = GridAt(*runtime, "set.outVDBGrid");
        ASSERT_NE(result, nullptr) << c.label;

        // The reference is written into a deep copy, because c.grid is the very grid the source
        // holds and its transform is compared at the end.
        const auto bare = c.grid->deepCopyGrid();
        // The cloud's arrays are flat, with three numbers per point for positions and velocities
        // and one for radii.
        const size_t count = cloud.positions.size() / 3;
        const auto voxel = [&](size_t i) {
            const openvdb::Vec3d p(cloud.positions[3 * i], cloud.positions[3 * i + 1], cloud.positions[3 * i + 2]);
            const openvdb::Vec3d index = c.indexSpace ? p : bare->transform().worldToIndex(p);
            // The casts truncate toward zero, the rule the node is held to; flooring would pick
            // another voxel for negative fractions such as -0.6.
            return openvdb::Coord(int32_t(index.x()), int32_t(index.y()), int32_t(index.z()));
        };
        if (auto floats = openvdb::gridPtrCast<openvdb::FloatGrid>(bare)) {
            openvdb::tree::ValueAccessor3<openvdb::FloatTree> accessor(floats->tree());
            // Written in file order, so where several points share a voxel the last one stays. The
            // node has to keep that order for the trees to match.
            for (size_t i = 0; i < count; ++i) accessor.setValue(voxel(i), cloud.radii[i]);
            EXPECT_TRUE(SameTree(openvdb::gridPtrCast<openvdb::FloatGrid>(result)->tree(), floats->tree())) << c.label;
        } else {
            auto typed = openvdb::gridPtrCast<openvdb::Vec3SGrid>(bare);
            openvdb::tree::ValueAccessor3<openvdb::Vec3STree> accessor(typed->tree());
            for (size_t i = 0; i < count; ++i)
                accessor.setValue(voxel(i), openvdb::Vec3s(cloud.velocities[3 * i], cloud.velocities[3 * i + 1],
                                                           cloud.velocities[3 * i + 2]));
            EXPECT_TRUE(SameTree(openvdb::gridPtrCast<openvdb::Vec3SGrid>(result)->tree(), typed->tree())) << c.label;
        }
        EXPECT_EQ(result->transform(), c.grid->transform()) << c.label;
    }
}

}  // namespace
}  // namespace halvarn::test
