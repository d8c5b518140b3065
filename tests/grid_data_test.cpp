// The grid read-out node: defaults without a grid, the read-out of each value type, active tiles
// expanded voxel by voxel, bounds, and the gigabyte limit of the array outputs.
#include "support/grid_source.h"

#include "string_grid.h"

#include <openvdb/tools/LevelSetSphere.h>

#include <cstdlib>
#include <set>
#include <tuple>

namespace halvarn::test {
namespace {

using XSI::MATH::CMatrix3f;
using XSI::MATH::CVector3f;

// The order matters: the first five ports are single properties, index 5 onward are arrays, and
// index 6 onward are the five typed value outputs. The tests below slice the list at these
// positions, so a port added in the middle shifts what they check.
const std::vector<std::string> kAllOutputs = {
    "data.GridName", "data.GridType", "data.GridDataType", "data.VoxelSize", "data.BoundingBox",
    "data.ActiveVoxelsPosition", "data.FloatData", "data.Vec3Data", "data.LongData", "data.BoolData",
    "data.StringData"};

class GridDataTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("data", "VDB_GetGridData");
        // Takes the start-up lines out of the runtime's log, so that a later TakeLog holds just
        // what a pull wrote and can be compared as an exact list.
        initLog = runtime->TakeLog();
    }
    // Kept out of SetUp because one test pulls with nothing on the input port.
    void Connect() {
        source = std::make_unique<GridSource>(*runtime);
        runtime->Connect(source->Output(), "data.VDBGrid");
    }
    /// Pulls the outputs with the grid on the input; the node's log lines.
    std::vector<std::string> PullWith(openvdb::GridBase::Ptr grid, const std::vector<std::string>& outputs) {
        // The source must hold the grid before the pull, which reads it through the connection. A
        // null pointer is allowed and gives a record without a grid.
        source->Hold(std::move(grid));
        runtime->Pull(outputs);
        return LinesStartingWith(runtime->TakeLog(), "[VDB][GETGRIDDATA]");
    }
    std::string Name() const { return Utf8(runtime->Output("data.GridName").strings.at(0)); }
    // Reads the first element; at(0) throws on an empty output, so a port that was never filled
    // fails the test instead of giving a stray value.
    int32_t Integer(const std::string& port) const { return Elements<int32_t>(runtime->Output(port)).at(0); }
    CVector3f VoxelSize() const { return Elements<CVector3f>(runtime->Output("data.VoxelSize")).at(0); }
    CMatrix3f Box() const { return Elements<CMatrix3f>(runtime->Output("data.BoundingBox")).at(0); }
    // Takes the element count of the first sub-array without decoding it, so it serves the string
    // output as well as the numeric ones.
    size_t Count(const std::string& port) const { return runtime->Output(port).subArrays.at(0).count; }
    std::vector<CVector3f> Positions() const { return SubArray<CVector3f>(runtime->Output("data.ActiveVoxelsPosition")); }
    std::vector<float> Floats() const { return SubArray<float>(runtime->Output("data.FloatData")); }
    static std::string Utf8(const std::wstring& text) { return XSI::CString(text).GetAsciiString(); }

    std::vector<LogLine> initLog;
    std::unique_ptr<GridSource> source;
};

// Rows and columns are compared with a tolerance of a few float steps. The checks are non-fatal,
// so one wrong matrix reports its differing cells together.
void ExpectRows(const CMatrix3f& box, const std::array<openvdb::Vec3f, 3>& rows) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(box.GetValue(r, c), rows[r][c]) << "row " << r << " column " << c;
}

// The way back from an output position to its voxel. Rounding absorbs the error left by narrowing
// to floats: an index coordinate of 4.9999998 becomes 5, where truncation would give 4.
openvdb::Coord VoxelAt(const openvdb::GridBase& grid, const CVector3f& p) {
    return openvdb::Coord::round(grid.worldToIndex(openvdb::Vec3d(p.GetX(), p.GetY(), p.GetZ())));
}

TEST_F(GridDataTest, InitLogsTheTwoLegends) {
    // Compares the whole list, so an additional start-up line fails the test too.
    EXPECT_EQ(Lines(initLog), (std::vector<std::string>{
                                  "INFO : [VDB][GETGRIDDATA]: Grid types: 0=UNKNOWN | 1=LEVEL_SET | 2=FOG_VOLUME | 3= STAGGERED",
                                  "INFO : [VDB][GETGRIDDATA]: Data types: 0=bool | 1=float | 2=double | 3=int32 | "
                                  "4=int64 | 5=vec3int | 6=vec3float | 7=vec3double | 8=string"}));
}

TEST_F(GridDataTest, WithoutInputEveryOutputKeepsItsDefaultSilently) {
    runtime->Pull(kAllOutputs);
    EXPECT_TRUE(runtime->TakeLog().empty());
    EXPECT_EQ(Name(), "");
    EXPECT_EQ(Integer("data.GridType"), 0);
    EXPECT_EQ(Integer("data.GridDataType"), 0);
    EXPECT_EQ(VoxelSize(), CVector3f(0, 0, 0));
    // The default bounding box is the identity matrix, not zeros.
    ExpectRows(Box(), {openvdb::Vec3f(1, 0, 0), openvdb::Vec3f(0, 1, 0), openvdb::Vec3f(0, 0, 1)});
    // Indices 5 to 10 are the array ports. Count reads sub-array 0, so an unfed port must still
    // carry one sub-array, with no elements in it.
    for (size_t i = 5; i < kAllOutputs.size(); ++i) EXPECT_EQ(Count(kAllOutputs[i]), 0u) << kAllOutputs[i];
    EXPECT_EQ(runtime->CallEvaluate("data", 215), XSI::CStatus::OK);  // no such port: nothing
    EXPECT_TRUE(runtime->TakeLog().empty());
}

TEST_F(GridDataTest, ARecordWithoutGridIsInvalidOnEveryPull) {
    Connect();
    const auto lines = PullWith(nullptr, kAllOutputs);
    // One line per pulled output, eleven in all: the input is judged anew for each port.
    EXPECT_EQ(lines, std::vector<std::string>(kAllOutputs.size(), "INFO : [VDB][GETGRIDDATA]: Invalid grid object on input"));
    EXPECT_EQ(Name(), "");
    EXPECT_EQ(Integer("data.GridDataType"), 0);
    ExpectRows(Box(), {openvdb::Vec3f(1, 0, 0), openvdb::Vec3f(0, 1, 0), openvdb::Vec3f(0, 0, 1)});
}

TEST_F(GridDataTest, ALevelSetGivesItsPropertiesAndOneElementPerActiveVoxel) {
    Connect();
    // The centre is off the origin along x, so positions mirrored in x would land on inactive
    // voxels.
    auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.f, openvdb::Vec3f(0.5f, 0, 0), 0.1f);
    sphere->setName("ball");
    const auto lines = PullWith(sphere, kAllOutputs);
    EXPECT_EQ(lines.size(), 4u);  // the four value outputs that refuse a float grid
    EXPECT_EQ(Name(), "ball");
    // Code 1 is LEVEL_SET in the legend; createLevelSetSphere sets that class on the grid.
    EXPECT_EQ(Integer("data.GridType"), 1);
    EXPECT_EQ(Integer("data.GridDataType"), 2);
    EXPECT_EQ(VoxelSize(), CVector3f(0.1f, 0.1f, 0.1f));

    const auto positions = Positions();
    const auto values = Floats();
    ASSERT_EQ(positions.size(), sphere->activeVoxelCount());
    // Both sizes have to agree before the loops, which use one index for both arrays.
    ASSERT_EQ(values.size(), positions.size());
    std::set<openvdb::Coord> seen;
    // Three facts together prove a one-to-one match: the array is as long as the active voxel
    // count, each position falls on an active voxel, and the set of voxels is as large as the
    // array, so none is repeated and hence none is left out.
    for (size_t i = 0; i < positions.size(); ++i) {
        const openvdb::Coord ijk = VoxelAt(*sphere, positions[i]);
        ASSERT_TRUE(sphere->tree().isValueOn(ijk)) << i;
        ASSERT_EQ(values[i], sphere->tree().getValue(ijk)) << i;
        seen.insert(ijk);
    }
    EXPECT_EQ(seen.size(), positions.size());

    // In the value-on iterator's order, each position the grid's own index-to-world mapping
    // narrowed to floats, bit for bit.
    size_t i = 0;
    for (auto it = sphere->tree().cbeginValueOn(); it && i < positions.size(); ++it, ++i) {
        // The mapping runs in double and is narrowed only at the end. Doing it in float could
        // differ in the last bit, which the exact comparison below would catch.
        const openvdb::Vec3d world = sphere->indexToWorld(it.getCoord());
        ASSERT_EQ(positions[i], CVector3f(float(world.x()), float(world.y()), float(world.z()))) << i;
        ASSERT_EQ(values[i], *it) << i;
    }
}

TEST_F(GridDataTest, ActiveTilesAreExpandedIntoTheirVoxels) {
    Connect();
    // A 16^3 box stored as eight active tiles, a second tile of another value, and one voxel.
    auto grid = openvdb::FloatGrid::create(0.f);
    // The box is aligned to multiples of 8, so fill stores tiles of 8 voxels a side and no leaf: 2
    // x 2 x 2 tiles, 4096 voxels.
    grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(15)), 2.5f, true);
    // One more 8^3 tile. Its different value makes a mismatch between the position order and the
    // value order visible.
    grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(64, 0, 0), openvdb::Coord(71, 7, 7)), -4.f, true);
    grid->tree().setValue(openvdb::Coord(-3, 1, 2), 9.f);
    // Guards the premise: the single leaf belongs to the lone voxel, so both boxes really are
    // tiles.
    ASSERT_EQ(grid->tree().leafCount(), 1u);
    PullWith(grid, {"data.ActiveVoxelsPosition", "data.FloatData"});

    const auto positions = Positions();
    const auto values = Floats();
    ASSERT_EQ(positions.size(), 4096u + 512u + 1u);
    ASSERT_EQ(values.size(), positions.size());
    std::set<openvdb::Coord> seen;
    for (size_t i = 0; i < positions.size(); ++i) {
        const openvdb::Coord ijk = VoxelAt(*grid, positions[i]);
        ASSERT_TRUE(grid->tree().isValueOn(ijk)) << i;
        ASSERT_EQ(values[i], grid->tree().getValue(ijk)) << i;  // element i of both: one voxel
        seen.insert(ijk);
    }
    EXPECT_EQ(seen.size(), positions.size());
}

TEST_F(GridDataTest, BoundingBoxRowsAreTheActiveBoxInWorldSpace) {
    Connect();
    // A grid without active voxels has an inverted box, from the largest int32 to the smallest. As
    // a float 2147483647 rounds to 2147483648, and the middle is (2147483647 - 2147483648) / 2 =
    // -0.5. Halving after narrowing to float would give 0.
    PullWith(openvdb::FloatGrid::create(), {"data.BoundingBox"});
    ExpectRows(Box(), {openvdb::Vec3f(2147483648.f), openvdb::Vec3f(-0.5f), openvdb::Vec3f(-2147483648.f)});

    auto box = openvdb::FloatGrid::create();
    box->setTransform(openvdb::math::Transform::createLinearTransform(0.5));
    box->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(9, 4, 2)), 1.f, true);
    PullWith(box, {"data.BoundingBox"});
    // The rows are minimum, centre and maximum. They are taken at voxel centres: index 9 at voxel
    // size 0.5 gives 4.5, not the voxel's outer face at 4.75.
    ExpectRows(Box(), {openvdb::Vec3f(0, 0, 0), openvdb::Vec3f(2.25f, 1, 0.5f), openvdb::Vec3f(4.5f, 2, 1)});
}

/// One grid per value type with the voxel (1, 2, 3) active.
template <class GridT>
openvdb::GridBase::Ptr OneVoxel(const typename GridT::ValueType& value) {
    auto grid = GridT::create();
    // setValue also activates the voxel, so it counts even if the value equals the background.
    grid->tree().setValue(openvdb::Coord(1, 2, 3), value);
    return grid;
}

TEST_F(GridDataTest, EachValueTypeHasItsCodeAndItsOneValueOutput) {
    Connect();
    // In the same order as valueOutputs, because one index i picks both the port and its refusal.
    const std::string refusals[] = {
        "WARNING : [VDB][GETGRIDDATA]: Trying to get non-float or non-double value on float outport",
        "WARNING : [VDB][GETGRIDDATA]: Trying to get non-vector3(3single,3double,3integer) value on vector3 outport",
        "WARNING : [VDB][GETGRIDDATA]: Trying to get non-integer value on integer outport",
        "WARNING : [VDB][GETGRIDDATA]: Trying to get non-bool value on bool outport",
        "WARNING : [VDB][GETGRIDDATA]: Trying to get non-string value on string outport",
    };
    const std::vector<std::string> valueOutputs(kAllOutputs.begin() + 6, kAllOutputs.end());
    // The codes run from 1 to 9. Code 0 remains for a grid of no listed type, checked at the end
    // of the test.
    const struct {
        openvdb::GridBase::Ptr grid;
        int code;
        int accepting;  // index into valueOutputs
    } cases[] = {
        {OneVoxel<openvdb::BoolGrid>(true), 1, 3},
        {OneVoxel<openvdb::FloatGrid>(0.25f), 2, 0},
        {OneVoxel<openvdb::DoubleGrid>(0.1), 3, 0},
        {OneVoxel<openvdb::Int32Grid>(-1), 4, 2},
        {OneVoxel<openvdb::Int64Grid>((int64_t(1) << 32) + 7), 5, 2},
        {OneVoxel<openvdb::Vec3IGrid>(openvdb::Vec3i(1, 2, 3)), 6, 1},
        {OneVoxel<openvdb::Vec3SGrid>(openvdb::Vec3s(0.5f, -1, 2)), 7, 1},
        {OneVoxel<openvdb::Vec3DGrid>(openvdb::Vec3d(0.1, 0.2, 0.3)), 8, 1},
        {OneVoxel<StringGrid>("héllo"), 9, 4},
    };
    for (const auto& c : cases) {
        std::vector<std::string> outputs = valueOutputs;
        outputs.push_back("data.GridDataType");
        outputs.push_back("data.ActiveVoxelsPosition");
        const auto lines = PullWith(c.grid, outputs);
        const std::string label = "code " + std::to_string(c.code);
        EXPECT_EQ(Integer("data.GridDataType"), c.code) << label;
        ASSERT_EQ(Positions().size(), 1u) << label;
        // With the default transform world and index coordinates coincide.
        EXPECT_EQ(Positions()[0], CVector3f(1, 2, 3)) << label;
        std::vector<std::string> expected;
        // Builds the expected log in pull order. A float grid, accepted at index 0, leaves
        // refusals 1 to 4; the type and position ports pulled afterwards must add no line.
        for (int i = 0; i < 5; ++i) {
            if (i != c.accepting) expected.push_back(refusals[i]);
            EXPECT_EQ(Count(valueOutputs[i]), i == c.accepting ? 1u : 0u) << label << " " << valueOutputs[i];
        }
        EXPECT_EQ(lines, expected) << label;
    }
    // The conversions, pulled once more on the accepting output.
    PullWith(OneVoxel<openvdb::DoubleGrid>(0.1), {"data.FloatData"});
    EXPECT_EQ(Floats(), std::vector<float>{0.1f});
    PullWith(OneVoxel<openvdb::Int64Grid>((int64_t(1) << 32) + 7), {"data.LongData"});
    // Only the low 32 bits survive: 2^32 + 7 becomes 7. The value -1, all bits set, stays -1.
    EXPECT_EQ(SubArray<int32_t>(runtime->Output("data.LongData")), std::vector<int32_t>{7});
    PullWith(OneVoxel<openvdb::Int64Grid>(-1), {"data.LongData"});
    EXPECT_EQ(SubArray<int32_t>(runtime->Output("data.LongData")), std::vector<int32_t>{-1});
    PullWith(OneVoxel<openvdb::Vec3IGrid>(openvdb::Vec3i(1, 2, 3)), {"data.Vec3Data"});
    EXPECT_EQ(SubArray<CVector3f>(runtime->Output("data.Vec3Data")), std::vector<CVector3f>{CVector3f(1, 2, 3)});
    PullWith(OneVoxel<openvdb::Vec3DGrid>(openvdb::Vec3d(0.1, 0.2, 0.3)), {"data.Vec3Data"});
    EXPECT_EQ(SubArray<CVector3f>(runtime->Output("data.Vec3Data")), std::vector<CVector3f>{CVector3f(0.1f, 0.2f, 0.3f)});
    PullWith(OneVoxel<openvdb::BoolGrid>(true), {"data.BoolData"});
    EXPECT_EQ(SubArray<bool>(runtime->Output("data.BoolData")), std::vector<bool>{true});
    PullWith(OneVoxel<StringGrid>("héllo"), {"data.StringData"});
    // Strings are read from the sub-array's own string list, not from its bytes.
    EXPECT_EQ(Utf8(runtime->Output("data.StringData").subArrays.at(0).strings.at(0)), "héllo");
    // A grid of none of the nine types.
    PullWith(openvdb::MaskGrid::create(), {"data.GridDataType", "data.ActiveVoxelsPosition"});
    // A mask grid has a tree type of its own and is not taken for a bool grid.
    EXPECT_EQ(Integer("data.GridDataType"), 0);
}

TEST_F(GridDataTest, ArraysStopAtAGigabyte) {
    Connect();
    const std::string tooMany =
        "WARNING : [VDB][GETGRIDDATA]: Too many voxels to display (>1GB), will clamping voxelcount to avoid XSI crash";
    const std::string notBool = "WARNING : [VDB][GETGRIDDATA]: Trying to get non-bool value on bool outport";
    // One active root tile: 4096^3 voxels, above every limit.
    auto rootTile = openvdb::FloatGrid::create();
    // A root tile spans 4096 voxels a side, so 2^36 voxels exist here without being stored one by
    // one.
    rootTile->tree().root().addTile(openvdb::Coord(0), 1.5f, true);
    ASSERT_EQ(rootTile->activeVoxelCount(), openvdb::Index64(1) << 36);
    // The size is judged before the type: a float grid on the boolean port logs the clamp first
    // and then the refusal.
    EXPECT_EQ(PullWith(rootTile, {"data.BoolData"}), (std::vector<std::string>{tooMany, notBool}));

    // 2^29 voxels in tiles: above the float limit (2^28 elements), below the boolean one (2^30).
    auto grid = openvdb::FloatGrid::create();
    grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(4095, 4095, 31)), 1.5f, true);
    ASSERT_EQ(grid->activeVoxelCount(), openvdb::Index64(1) << 29);
    // 2^29 one-byte elements are half a gigabyte, so the boolean port logs no clamp.
    EXPECT_EQ(PullWith(grid, {"data.BoolData"}), std::vector<std::string>{notBool});

    // Within a small memory budget the clamped array is refused before it is allocated.
    ::setenv("HALVARN_MEMORY_BUDGET", "1000000", 1);
    const auto refused = PullWith(grid, {"data.FloatData"});
    ::unsetenv("HALVARN_MEMORY_BUDGET");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0], tooMany);
    // Only the start of the message is fixed; rfind with position 0 is a prefix test.
    EXPECT_EQ(refused[1].rfind("ERROR : [VDB][GETGRIDDATA]: Not enough memory", 0), 0u) << refused[1];
    // A refused allocation leaves the port empty, not partly filled.
    EXPECT_EQ(Count("data.FloatData"), 0u);

    // With the budget variable removed, this pull really allocates the gigabyte, so the test needs
    // that much free memory.
    EXPECT_EQ(PullWith(grid, {"data.FloatData"}), std::vector<std::string>{tooMany});
    const auto& values = runtime->Output("data.FloatData").subArrays.at(0);
    // 2^30 bytes at 4 bytes per float. The data is read in place below, since Floats() would copy
    // all of it.
    ASSERT_EQ(values.count, 268435456u);
    const float* floats = reinterpret_cast<const float*>(values.bytes.data());
    EXPECT_EQ(floats[0], 1.5f);
    // The last element shows that the array is filled right up to the clamp.
    EXPECT_EQ(floats[values.count - 1], 1.5f);
}

}  // namespace
}  // namespace halvarn::test
