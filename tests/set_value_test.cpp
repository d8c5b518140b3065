// The value writing node: pairs written into a copy, change detection, the value types and their
// grids, refusals that release the grid, and positions that lie in no voxel.
#include "support/grid_source.h"

#include "string_grid.h"

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// Feeds one held grid into the value writing node and checks what comes out. A test sets Positions
// and Value, may hold another grid, then calls Pull and reads the result and the log lines. The
// default upstream has voxel size 0.5, background 2 and a single active voxel at index (5, 5, 5),
// world 2.5, with the value -1. That voxel is copied along, so the active counts expected from
// this grid are one more than the voxels written.
class SetValueTest : public PluginTest {
protected:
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
        // Evaluates the node and takes the log, so each call returns the lines of its own
        // evaluation. Lines of other nodes, and general ones without this node's tag, are dropped.
        runtime->Pull({"set.outVDBGrid"});
        return LinesStartingWith(runtime->TakeLog(), "[VDB][SETVALAT]");
    }
    // Reads the record without evaluating, so Pull has to come first. It is null when the record
    // holds no grid or one of another type.
    template <class GridT = openvdb::FloatGrid>
    typename GridT::Ptr Result() const {
        return openvdb::gridPtrCast<GridT>(GridAt(*runtime, "set.outVDBGrid"));
    }
    // Counts the stamp lines, one for each build, by their prefix alone because the number after
    // it varies. Tests use it to tell a build (1) from a kept result (0).
    int Rebuilds(const std::vector<std::string>& lines) const {
        int count = 0;
        for (const std::string& line : lines) count += line.rfind("INFO : [VDB][SETVALAT]: Stamped at=", 0) == 0;
        return count;
    }

    std::unique_ptr<GridSource> source;
    openvdb::FloatGrid::Ptr upstream;
};

TEST_F(SetValueTest, WritesEachPairIntoACopyOfTheGrid) {
    // At voxel size 0.5 the last position becomes index (20.4, 20.8, 20.2), which truncates to
    // (20, 20, 20), the voxel of the second pair. Rounding would put it in (20, 21, 20).
    runtime->Set("set.Positions", json::array({{1.2, -0.3, 0.0}, {10, 10, 10}, {10.2, 10.4, 10.1}}));
    runtime->Set("set.Value", json{{"type", "float"}, {"value", json::array({4.5, 1.0, 7.0})}});  // not one vector
    const auto lines = Pull();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Rebuilds(lines), 1);
    EXPECT_EQ(lines[1].rfind("INFO : [VDB][SETVALAT]: Done in=", 0), 0u);

    const auto result = Result();
    ASSERT_NE(result, nullptr);
    // The pointers must differ: writing into the upstream grid itself would change it for every
    // other reader.
    EXPECT_NE(result, upstream);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 0, 0)), 4.5f);  // (2.4, -0.6, 0) truncated toward zero
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(20, 20, 20)), 7.f);  // the later pair in one voxel wins
    EXPECT_TRUE(result->tree().isValueOn(openvdb::Coord(2, 0, 0)));
    // Three pairs fill only two voxels, and the third active one is the upstream's (5, 5, 5).
    EXPECT_EQ(result->activeVoxelCount(), 3u);
    EXPECT_EQ(result->getName(), "base");
    EXPECT_EQ(result->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(result->transform(), upstream->transform());
    EXPECT_EQ(result->background(), 2.f);
    EXPECT_EQ(upstream->activeVoxelCount(), 1u);  // the upstream grid is only read
    EXPECT_EQ(upstream->tree().getValue(openvdb::Coord(2, 0, 0)), 2.f);

    runtime->Set("set.IndexSpace", true);
    // Positions are now indices and are still truncated toward zero: -0.5 and -0.9 both become 0,
    // where flooring would give -1. The second and third pair thus share voxel (0, 0, 0), and the
    // later value 7 stays.
    runtime->Set("set.Positions", json::array({{1.9, -0.5, 2.0}, {-0.9, 0, 0}, {0, 0, 0}}));
    Pull();
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(1, 0, 2)), 4.5f);
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(0, 0, 0)), 7.f);
}

TEST_F(SetValueTest, InsideAnActiveTileOnlyTheVoxelChanges) {
    auto tiled = openvdb::FloatGrid::create(0.f);
    // The box is exactly one leaf in size and position, so the fill makes a single active tile and
    // no separate voxels.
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
    // Writing into the tile splits it into a leaf. All 8 x 8 x 8 voxels must stay active with the
    // old value, apart from the one written.
    EXPECT_EQ(result->activeVoxelCount(), 512u);
}

TEST_F(SetValueTest, RebuildsOnlyWhenAnInputChanged) {
    runtime->Set("set.Positions", json::array({{0.0, 1, 1}, {2, 2, 2}}));
    runtime->Set("set.Value", json::array({1.0, 2.0}));
    EXPECT_EQ(Rebuilds(Pull()), 1);
    const auto first = Result();
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][SETVALAT]: Data is not changed, used prev result"});
    // Compares pointers: an unchanged evaluation must hand on the very same grid and not an equal
    // new one.
    EXPECT_EQ(Result(), first);

    // The changes add up, each starting from the state the one before left behind. Since 0.0 ==
    // -0.0 as numbers, a plain numeric comparison would miss the second. The last one keeps the
    // grid pointer, so only the stamp can reveal it.
    const std::function<void()> changes[] = {
        [&] { runtime->Set("set.Value", json::array({1.0, 3.0})); },
        [&] { runtime->Set("set.Positions", json::array({{-0.0, 1, 1}, {2, 2, 2}})); },  // -0.0 differs from 0.0
        [&] { runtime->Set("set.IndexSpace", true); },
        [&] { source->Hold(upstream); },  // the same grid with a new stamp
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        changes[i]();
        EXPECT_EQ(Rebuilds(Pull()), 1) << "change " << i;
        // The second pull checks that the new inputs were stored; otherwise the node would rebuild
        // at every evaluation.
        EXPECT_EQ(Rebuilds(Pull()), 0) << "change " << i;
    }
}

TEST_F(SetValueTest, EachValueTypeWritesItsOwnGridTypeOnly) {
    const std::string mismatch = "WARNING : [VDB][SETVALAT]: Grid type and Value type mismatch!";
    // The JSON form picks the value type: 1.5 is a float, -7 an integer, and a nested triple one
    // vector and not three floats. Nothing is converted, so float values don't go into a double
    // grid, nor 32-bit integers into a 64-bit one.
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
            // A refusal keeps the record and empties it, so nodes below find a record without a
            // grid.
            ASSERT_NE(RecordAt(*runtime, "set.outVDBGrid"), nullptr) << label;
            EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr) << label;
            continue;
        }
        EXPECT_EQ(Rebuilds(lines), 1) << label;
        const auto result = GridAt(*runtime, "set.outVDBGrid");
        ASSERT_NE(result, nullptr) << label;
        // The input grids are empty, so the one active voxel is the one written.
        EXPECT_EQ(result->activeVoxelCount(), 1u) << label;
    }
    // The values as they were written.
    const auto written = [&](const json& value, openvdb::GridBase::Ptr grid) {
        runtime->Set("set.Value", value);
        source->Hold(grid);
        Pull();
        return GridAt(*runtime, "set.outVDBGrid");
    };
    const openvdb::Coord ijk(1, 2, 3);
    // The accented letter is U+00E9, bytes C3 A9 in UTF-8, so the voxel must hold the five bytes
    // of the text without any change of encoding.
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

    // The value is still a float, so the new grid type alone causes the refusal.
    source->Hold(openvdb::Int32Grid::create());
    EXPECT_EQ(Pull(), std::vector<std::string>{"WARNING : [VDB][SETVALAT]: Grid type and Value type mismatch!"});
    EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr);

    // Back to the float grid, with the very stamp of the first build.
    const int64_t firstStamp = RecordAt(*runtime, source->Output())->stamp - 1000;
    source->Hold(upstream);
    RecordAt(*runtime, source->Output())->stamp = firstStamp;
    // Grid, stamp, positions and values now all equal those of the first build. A node that still
    // remembered them would report unchanged data and hand on the null grid, so a refusal has to
    // force the next build.
    EXPECT_EQ(Rebuilds(Pull()), 1);
    ASSERT_NE(Result(), nullptr);

    // Array positions with single values: the structures differ, at every evaluation.
    const std::string structures = "WARNING : [VDB][SETVALAT]: Position and value ports structure mismatch!";
    runtime->Set("set.Positions", json::array({json::array({{1, 1, 1}})}));
    EXPECT_EQ(Pull(), std::vector<std::string>{structures});
    // Nothing changed since the last pull, yet the warning comes again in place of the no-change
    // line.
    EXPECT_EQ(Pull(), std::vector<std::string>{structures});
    EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr);
    runtime->Set("set.Positions", json::array({{1, 1, 1}}));
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_NE(Result(), nullptr);
}

TEST_F(SetValueTest, AValueOfNoUsableTypeHandsOnNoStaleGrid) {
    // Value connected to a float output, then disconnected: its type becomes none of the five.
    runtime->AddNode("sampler", "VDB_GetValueAtCoordinate");
    runtime->Connect(source->Output(), "sampler.VDBGrid");
    // World 2.5 is index 5 at voxel size 0.5, so the sampler reads the one active voxel and passes
    // on its -1.
    runtime->Set("sampler.Positions", json::array({{2.5, 2.5, 2.5}}));
    runtime->Set("set.Positions", json::array({{0, 0, 0}}));
    runtime->Connect("sampler.FloatData", "set.Value");
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_EQ(Result()->tree().getValue(openvdb::Coord(0)), -1.f);

    runtime->Disconnect("set.Value");
    // A grid with another background replaces the upstream, so the result still held from the
    // first build is out of date.
    source->Hold(openvdb::FloatGrid::create(5.f));
    const auto stampBefore = RecordAt(*runtime, "set.outVDBGrid")->stamp;
    // The evaluation logs a stamp like any build although it has nothing to write. The record gets
    // a new stamp and no grid, which tells nodes below that the old one is gone.
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_EQ(GridAt(*runtime, "set.outVDBGrid"), nullptr);  // not the copy of the old upstream, restamped
    EXPECT_NE(RecordAt(*runtime, "set.outVDBGrid")->stamp, stampBefore);
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][SETVALAT]: Data is not changed, used prev result"});
}

TEST_F(SetValueTest, PositionsInNoVoxelAreSkippedWithOneWarning) {
    // JSON has no number for NaN or infinity, so they are given as text, with the type named. The
    // position at 1e30 is finite, but its index of 2e30 doesn't fit in 32 bits.
    runtime->Set("set.Positions", json{{"type", "vector3"},
                                       {"value", json::array({{"nan", 0, 0}, {0, 0, 1e30}, {0, "inf", 0}, {1, 1, 1}})}});
    runtime->Set("set.Value", json::array({1.0, 2.0, 3.0, 4.0}));
    const auto lines = Pull();
    EXPECT_EQ(lines.at(0), "WARNING : [VDB][SETVALAT]: Skipped 3 positions that lie in no voxel (not a number, or "
                           "outside the 32-bit index range)");
    EXPECT_EQ(Rebuilds(lines), 1);
    const auto result = Result();
    EXPECT_EQ(result->activeVoxelCount(), 2u);
    // Skipping a position skips its value too: the fourth position still gets the fourth value,
    // not the first.
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 2, 2)), 4.f);
    const openvdb::CoordBBox box = result->evalActiveVoxelBoundingBox();
    // The box spans just the written voxel and the upstream's, so no skipped position left a voxel
    // at some far index.
    EXPECT_EQ(box, openvdb::CoordBBox(openvdb::Coord(2, 2, 2), openvdb::Coord(5, 5, 5)));
}

TEST_F(SetValueTest, ArrayFormWritesElementsWhoseSubArraysAgree) {
    runtime->Set("set.IndexSpace", true);
    runtime->Set("set.Positions", json::array({json::array({{1, 0, 0}, {2, 0, 0}}),
                                               json::array({{3, 0, 0}, {4, 0, 0}, {5, 0, 0}}),
                                               json::array({{6, 0, 0}})}));
    // The first element has 2 positions and 2 values, the third 1 and 1, so both are written. The
    // second has 3 positions for 2 values and is skipped whole: not even its first two pairs are
    // written.
    runtime->Set("set.Value", json::array({json::array({1.0, 2.0}), json::array({3.0, 4.0}), json::array({6.0})}));
    Pull();
    const auto result = Result();
    // One voxel from the upstream and three written: indices 1, 2 and 6 on the x axis.
    EXPECT_EQ(result->activeVoxelCount(), 1u + 3u);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(2, 0, 0)), 2.f);
    EXPECT_EQ(result->tree().getValue(openvdb::Coord(6, 0, 0)), 6.f);
    EXPECT_FALSE(result->tree().isValueOn(openvdb::Coord(3, 0, 0)));

    // Only skipped elements: an unchanged copy, newly stamped.
    runtime->Set("set.Value", json::array({json::array({1.0}), json::array({3.0}), json::array()}));
    // The counts are now 2 to 1, 3 to 1 and 1 to 0, so no element agrees. That still counts as a
    // build and not as a refusal, and the result is a grid of its own.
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
    // The string grid starts empty, so only written voxels count: two from the first element and
    // one from the third, with the second skipped for having 3 positions and 1 string.
    EXPECT_EQ(strings->activeVoxelCount(), 3u);
}

TEST_F(SetValueTest, AFirstLargeSubArrayReservesNoMoreThanThePairs) {
    // 20000 elements, the first holding 100000 positions: the pairs are 119999, not 2e9.
    json positions = json::array(), values = json::array();
    json first = json::array(), firstValues = json::array();
    for (int i = 0; i < 100000; ++i) {
        // Gives 100000 different voxels, 100 by 1000 in the plane z = 0, so that the active count
        // below equals the number of pairs.
        first.push_back({i % 100, i / 100, 0});
        firstValues.push_back(1.0);
    }
    positions.push_back(first);
    values.push_back(firstValues);
    for (int i = 1; i < 20000; ++i) {
        // These lie on the z axis from 1 up, clear of that plane and of the upstream's voxel (5,
        // 5, 5), so no two pairs share a voxel.
        positions.push_back(json::array({{0, 0, i}}));
        values.push_back(json::array({2.0}));
    }
    runtime->Set("set.IndexSpace", true);
    runtime->Set("set.Positions", positions);
    runtime->Set("set.Value", values);
    EXPECT_EQ(Rebuilds(Pull()), 1);
    EXPECT_EQ(Result()->activeVoxelCount(), 100000u + 19999u + 1u);
}

TEST_F(SetValueTest, ItsOwnOutputOnItsInputIsRefused) {
    runtime->Set("set.Positions", json::array({{1, 1, 1}}));
    runtime->Set("set.Value", json::array({1.0}));
    // Builds once, so that the output has a record before it is connected back to the input.
    Pull();
    runtime->Connect("set.outVDBGrid", "set.VDBGrid");
    // Pulls directly because the Pull helper would drop the error line, which carries only the
    // general tag.
    runtime->Pull({"set.outVDBGrid"});
    EXPECT_EQ(Lines(runtime->TakeLog()), (std::vector<std::string>{"ERROR : [VDB]: Trying to get selfgrid on inport!",
                                                                     "INFO : [VDB][SETVALAT]: Empty grid on input"}));
    // The record itself is gone here, unlike after a type mismatch, where it stays without a grid.
    EXPECT_EQ(RecordAt(*runtime, "set.outVDBGrid"), nullptr);

    // A connected source that holds no grid ends in the same notice, this time without the error
    // before it.
    source->Hold(nullptr);
    runtime->Connect(source->Output(), "set.VDBGrid");
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][SETVALAT]: Empty grid on input"});
}

}  // namespace
}  // namespace halvarn::test
