// The index read-out node, which the plug-in carries but does not register: lookups of float and
// double grids at integer coordinates, single and array form.
#include "support/grid_source.h"

#include "string_grid.h"

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// Every test starts with the index node wired to a source that holds the float grid built in
// SetUp. A test sets coordinates, pulls, then reads Output(); calling Hold again swaps the grid
// without rewiring.
class ValueAtIndexTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // AddNode on the next line looks the type up by this name, so the registration comes
        // first.
        runtime->RegisterUnlistedNode("VDB_GetValueAtIndex");
        runtime->AddNode("index", "VDB_GetValueAtIndex");
        source = std::make_unique<GridSource>(*runtime);
        runtime->Connect(source->Output(), "index.VDBGrid");
        // A float grid: active voxel (1, 2, 3), inactive voxel (2, 2, 3), an active tile at
        // (8..15)^3 and the voxel (-5, 0, 7).
        grid = openvdb::FloatGrid::create(0.25f);
        // The stored values and the background 0.25 all differ, so a read from the wrong place
        // shows up as a wrong number.
        grid->tree().setValue(openvdb::Coord(1, 2, 3), 5.f);
        grid->tree().setValueOff(openvdb::Coord(2, 2, 3), 7.f);
        // The box is inclusive and covers exactly one 8x8x8 leaf-sized block, so fill can store it
        // as a single tile instead of 512 voxels.
        grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(8), openvdb::Coord(15)), 9.f, true);
        grid->tree().setValue(openvdb::Coord(-5, 0, 7), 3.f);
        source->Hold(grid);
    }
    // An empty result means that the pull logged nothing under this prefix; lines with other
    // prefixes are dropped.
    std::vector<std::string> Pull() {
        runtime->Pull({"index.FloatData"});
        return LinesStartingWith(runtime->TakeLog(), "[VDB][GETVALATPOS]");
    }
    // Taking json lets one helper pass plain integers for the single form and nested arrays for
    // the array form.
    void SetCoordinates(const json& x, const json& y, const json& z) {
        runtime->Set("index.X", x);
        runtime->Set("index.Y", y);
        runtime->Set("index.Z", z);
    }
    const host::PortData& Output() const { return runtime->Output("index.FloatData"); }

    std::unique_ptr<GridSource> source;
    openvdb::FloatGrid::Ptr grid;
};

TEST_F(ValueAtIndexTest, IsNotListedButItsEvaluateIsExported) {
    EXPECT_EQ(runtime->FindNode("VDB_GetValueAtIndex"), nullptr);
    const HostRun run = RunHostProgram({"nodes"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.find("VDB_GetValueAtIndex"), std::string::npos);
    // A node that is listed must be found, so the absence check above cannot pass merely because
    // the output was empty.
    EXPECT_NE(run.out.find("VDB_GetGridData"), std::string::npos);
}

TEST_F(ValueAtIndexTest, SingleCoordinatesReadTheVoxelTileOrBackground) {
    const struct {
        int x, y, z;
        float value;
    } cases[] = {
        {1, 2, 3, 5.f},     // active voxel
        {2, 2, 3, 7.f},     // inactive voxel
        {12, 9, 15, 9.f},   // inside the active tile
        {100, 0, 0, 0.25f}, // nothing stored: the background
        {-5, 0, 7, 3.f},    // negative coordinates unchanged
    };
    for (const auto& c : cases) {
        SetCoordinates(c.x, c.y, c.z);
        EXPECT_TRUE(Pull().empty());
        EXPECT_EQ(Elements<float>(Output()), std::vector<float>{c.value}) << c.x << " " << c.y << " " << c.z;
    }
    // A double grid's values are narrowed.
    auto doubles = openvdb::DoubleGrid::create(0.0);
    // The coordinates are still those of the last table case, (-5, 0, 7), so that case has to stay
    // last. As a double, 0.1 differs from 0.1f, and the exact comparison below holds only after
    // conversion to float.
    doubles->tree().setValue(openvdb::Coord(-5, 0, 7), 0.1);
    source->Hold(doubles);
    Pull();
    EXPECT_EQ(Elements<float>(Output()), std::vector<float>{0.1f});
}

TEST_F(ValueAtIndexTest, OtherGridTypesAndMissingGridsWriteNothing) {
    SetCoordinates(1, 2, 3);
    // Each grid has a non-default background, so a value read from it by mistake would not look
    // like the expected 0.
    const openvdb::GridBase::Ptr others[] = {openvdb::BoolGrid::create(true), openvdb::Int32Grid::create(4),
                                             openvdb::Vec3SGrid::create(openvdb::Vec3s(1.f)), StringGrid::create("a")};
    for (const auto& other : others) {
        source->Hold(other);
        EXPECT_TRUE(Pull().empty()) << other->valueType();
        EXPECT_EQ(Elements<float>(Output()), std::vector<float>{0.f}) << other->valueType();
    }
    source->Hold(nullptr);
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][GETVALATPOS]: Empty levelset grid on input"});
    runtime->Disconnect("index.VDBGrid");
    EXPECT_EQ(Pull(), std::vector<std::string>{"INFO : [VDB][GETVALATPOS]: Empty levelset grid on input"});
    EXPECT_EQ(Elements<float>(Output()), std::vector<float>{0.f});
}

TEST_F(ValueAtIndexTest, ArraysOfOneSizeAreLookedUpElementByElement) {
    // Each outer array holds one sub-array, and lookups go by column: the third takes 12, 9 and 15
    // and lands in the tile, giving 9.
    SetCoordinates(json::array({json::array({1, 2, 12, -5})}), json::array({json::array({2, 2, 9, 0})}),
                   json::array({json::array({3, 3, 15, 7})}));
    Pull();
    EXPECT_EQ(SubArray<float>(Output()), (std::vector<float>{5.f, 7.f, 9.f, 3.f}));

    // Sizes that differ, or empty sub-arrays, leave the output sub-array untouched.
    for (const json& z : {json::array({json::array({3, 3, 15})}), json::array({json::array()})}) {
        // The first pass pairs four x and y values with three z values; in the second all three
        // sub-arrays are empty.
        const json xy = z[0].empty() ? json::array({json::array()}) : json::array({json::array({1, 2, 12, -5})});
        SetCoordinates(xy, xy, z);
        Pull();
        // at(0) throws if there is no sub-array, so one must exist with no elements, although the
        // first pull produced four.
        EXPECT_EQ(Output().subArrays.at(0).count, 0u) << z.dump();
    }
}

}  // namespace
}  // namespace halvarn::test
