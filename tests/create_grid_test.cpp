// The empty grid node: one grid type per background data type, the clamps of the voxel size, the
// change test, and grids on the topology of a reference of any of the nine types.
#include "support/plugin_fixture.h"

#include "grid_types.h"

#include <openvdb/openvdb.h>

#include <cmath>
#include <tuple>
#include <vector>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

json Float(const char* value) { return json{{"type", "float"}, {"value", value}}; }

class CreateGridTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("create", "VDB_CreateGrid");
        runtime->TakeLog();
    }
    openvdb::GridBase::Ptr Build() {
        runtime->Pull({"create.outVDBGrid"});
        return GridAt(*runtime, "create.outVDBGrid");
    }
    int64_t Stamp() { return RecordAt(*runtime, "create.outVDBGrid")->stamp; }
};

TEST_F(CreateGridTest, WithoutReferenceTheGridHoldsOnlyItsBackground) {
    struct Case {
        json background;
        std::string type;
    };
    const Case cases[] = {
        {2.5, openvdb::FloatGrid::gridType()},
        {true, openvdb::BoolGrid::gridType()},
        {json::array({1.0, 2.0, 3.0}), openvdb::Vec3SGrid::gridType()},
        {"abc", StringGrid::gridType()},
        {7, openvdb::Int32Grid::gridType()},
    };
    runtime->Set("create.voxelSize", 0.5);
    runtime->Set("create.gridName", "density");
    for (const Case& c : cases) {
        runtime->Set("create.BackgroundValue", c.background);
        const auto grid = Build();
        ASSERT_NE(grid, nullptr) << c.background;
        EXPECT_EQ(grid->type(), c.type);
        EXPECT_EQ(grid->activeVoxelCount(), 0u);
        EXPECT_TRUE(grid->transform().isLinear());
        EXPECT_DOUBLE_EQ(grid->voxelSize()[0], 0.5);
        EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
        EXPECT_EQ(grid->getName(), "density");
        const auto log = runtime->TakeLog();
        ASSERT_EQ(log.size(), 2u) << c.background;
        EXPECT_EQ(log[0].text.rfind("[VDB][CREATEGRID]: Stamped at=", 0), 0u);
        EXPECT_EQ(log[1].text.rfind("[VDB][CREATEGRID]: Done in=", 0), 0u);
    }

    // The background arrives in the grid's own value type.
    runtime->Set("create.BackgroundValue", 2.5);
    EXPECT_FLOAT_EQ(openvdb::gridPtrCast<openvdb::FloatGrid>(Build())->background(), 2.5f);
    runtime->Set("create.BackgroundValue", json::array({1.0, 2.0, 3.0}));
    EXPECT_EQ(openvdb::gridPtrCast<openvdb::Vec3SGrid>(Build())->background(), openvdb::Vec3s(1, 2, 3));
    runtime->Set("create.BackgroundValue", "abc");
    EXPECT_EQ(openvdb::gridPtrCast<StringGrid>(Build())->background(), "abc");
    runtime->Set("create.BackgroundValue", 7);
    EXPECT_EQ(openvdb::gridPtrCast<openvdb::Int32Grid>(Build())->background(), 7);
    runtime->Set("create.BackgroundValue", true);
    EXPECT_TRUE(openvdb::gridPtrCast<openvdb::BoolGrid>(Build())->background());
}

TEST_F(CreateGridTest, VoxelSizeIsClampedBeforeUse) {
    struct Case {
        json voxelSize;
        float expected;
    };
    const Case cases[] = {
        {0.0, 1e-4f}, {-3.0, 1e-4f}, {Float("nan"), 1e-4f}, {1e-4, 1e-4f}, {Float("inf"), 3.4028235e38f},
    };
    runtime->Set("create.BackgroundValue", 1.0);
    for (const Case& c : cases) {
        runtime->Set("create.voxelSize", c.voxelSize);
        runtime->Set("create.gridName", c.voxelSize.dump());  // a change, so each case builds
        const auto grid = Build();
        ASSERT_NE(grid, nullptr) << c.voxelSize;
        EXPECT_EQ(grid->voxelSize()[0], double(c.expected)) << c.voxelSize;
    }
}

TEST_F(CreateGridTest, RebuildsOnlyWhenAnInputChanges) {
    runtime->Set("create.BackgroundValue", 1.0);
    const auto first = Build();
    const int64_t stamp = Stamp();
    runtime->TakeLog();
    EXPECT_EQ(Build(), first);
    EXPECT_EQ(Stamp(), stamp);
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][CREATEGRID]: Data is not changed, used prev result"});

    // Voxel sizes 0 and -5 clamp to the same value: no change.
    runtime->Set("create.voxelSize", 0.0);
    Build();
    runtime->Set("create.voxelSize", -5.0);
    runtime->TakeLog();
    Build();
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 0);

    // The name, the value type (integer 2 after float 1) and the value are each a change.
    const std::pair<const char*, json> changes[] = {
        {"create.gridName", "name"}, {"create.BackgroundValue", 2}, {"create.BackgroundValue", 2.0}};
    for (const auto& [port, value] : changes) {
        runtime->Set(port, value);
        Build();
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 1) << value;
    }

    // A NaN background never equals the stored one.
    runtime->Set("create.BackgroundValue", Float("nan"));
    for (int i = 0; i < 2; ++i) {
        const auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(Build());
        ASSERT_NE(grid, nullptr);
        EXPECT_TRUE(std::isnan(grid->background()));
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 1);
    }
}

TEST_F(CreateGridTest, EmptyNameGivesAnEmptyName) {
    runtime->Set("create.BackgroundValue", 1.0);
    runtime->Set("create.gridName", "");
    const auto grid = Build();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getName(), "");
}

TEST_F(CreateGridTest, BackgroundOfNoneOfTheFiveTypesBuildsNothing) {
    // An unset union port keeps the union as its type: none of the five.
    runtime->Set("create.gridName", "first");
    EXPECT_EQ(Build(), nullptr);
    ASSERT_NE(RecordAt(*runtime, "create.outVDBGrid"), nullptr);
    EXPECT_TRUE(runtime->TakeLog().empty());
    EXPECT_EQ(Build(), nullptr);
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][CREATEGRID]: Data is not changed, used prev result"});
}

// --- Reference grids -------------------------------------------------------------------------

void Sample(bool& value) { value = true; }
void Sample(float& value) { value = 1.5f; }
void Sample(double& value) { value = 2.5; }
void Sample(int32_t& value) { value = 3; }
void Sample(int64_t& value) { value = 4; }
void Sample(openvdb::Vec3i& value) { value = openvdb::Vec3i(1, 2, 3); }
void Sample(openvdb::Vec3s& value) { value = openvdb::Vec3s(1.5f, 2.5f, 3.5f); }
void Sample(openvdb::Vec3d& value) { value = openvdb::Vec3d(0.5, 1.5, 2.5); }
void Sample(std::string& value) { value = "sample"; }

/// A reference of GridT classed as a level set: active voxels of a value other than zero, one
/// active tile, an inactive voxel, on a transform of its own.
template <class GridT>
openvdb::GridBase::Ptr ReferenceGrid() {
    typename GridT::ValueType value;
    Sample(value);
    auto grid = GridT::create(value);
    grid->tree().setValueOn(openvdb::Coord(1, 2, 3), value);
    grid->tree().setValueOn(openvdb::Coord(-40, 5, 9), value);
    grid->tree().setValueOff(openvdb::Coord(2, 2, 3), value);
    grid->tree().addTile(1, openvdb::Coord(64, 0, 0), value, true);  // one leaf-sized tile
    grid->setTransform(openvdb::math::Transform::createLinearTransform(0.25));
    grid->setGridClass(openvdb::GRID_LEVEL_SET);
    grid->setName("reference");
    return grid;
}

/// Where a grid of any of the nine types holds its values: each voxel and tile as its coordinate,
/// its level and its active state, in the tree's order. Two grids have the same topology exactly
/// when these are equal, so each grid type is compiled once here, not once per pair of types.
using Topology = std::vector<std::tuple<openvdb::Coord, openvdb::Index, bool>>;

Topology TopologyOf(const openvdb::GridBase& grid) {
    Topology topology;
    grid.apply<VDBGridTypes>([&](const auto& typed) {
        for (auto it = typed.cbeginValueAll(); it; ++it) topology.emplace_back(it.getCoord(), it.getLevel(), it.isValueOn());
    });
    return topology;
}

/// Checks a result of GridT on the reference's topology: zero active values, the background
/// everywhere else, the reference's very transform.
template <class GridT>
void ExpectOnTopology(const openvdb::GridBase::Ptr& result, const openvdb::GridBase& reference,
                      const Topology& referenceTopology, const typename GridT::ValueType& background) {
    const auto grid = openvdb::gridPtrCast<GridT>(result);
    ASSERT_NE(grid, nullptr) << (result ? result->type() : "no grid");
    EXPECT_TRUE(TopologyOf(*grid) == referenceTopology);
    EXPECT_EQ(grid->activeVoxelCount(), reference.activeVoxelCount());
    EXPECT_EQ(grid->tree().activeTileCount(), 1u);
    // (one iterator over all values: the reference check below iterates the same grid types)
    const typename GridT::ValueType zero = openvdb::zeroVal<typename GridT::ValueType>();
    for (auto it = grid->cbeginValueAll(); it; ++it) ASSERT_EQ(*it, it.isValueOn() ? zero : background);
    EXPECT_EQ(grid->background(), background);
    EXPECT_EQ(&grid->transform(), &reference.transform());
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
    EXPECT_EQ(grid->getName(), "onTopology");
}

class CreateGridOnReferenceTest : public CreateGridTest {
protected:
    void SetUp() override {
        CreateGridTest::SetUp();
        // The reference node's record is handed grids of every type in turn; the node itself
        // stays unchanged between pulls and so keeps what it was handed.
        runtime->AddNode("reference", "VDB_CreateGrid");
        runtime->Set("reference.BackgroundValue", 0.0);
        runtime->Connect("reference.outVDBGrid", "create.TopoRefGrid");
        runtime->Set("create.gridName", "onTopology");
        runtime->Pull({"create.outVDBGrid"});
        runtime->TakeLog();
    }
    /// Puts the grid into the reference record with a stamp it never had.
    void GiveReference(const openvdb::GridBase::Ptr& grid) {
        VDBGridCache* record = RecordAt(*runtime, "reference.outVDBGrid");
        record->grid = grid;
        record->stamp = ++injectedStamp;
    }
    int64_t injectedStamp = int64_t(1) << 40;
};

TEST_F(CreateGridOnReferenceTest, EveryReferenceTypeWithEveryRequestedType) {
    const openvdb::GridBase::Ptr references[] = {
        ReferenceGrid<openvdb::BoolGrid>(),   ReferenceGrid<openvdb::FloatGrid>(),
        ReferenceGrid<openvdb::DoubleGrid>(), ReferenceGrid<openvdb::Int32Grid>(),
        ReferenceGrid<openvdb::Int64Grid>(),  ReferenceGrid<openvdb::Vec3IGrid>(),
        ReferenceGrid<openvdb::Vec3SGrid>(),  ReferenceGrid<openvdb::Vec3DGrid>(),
        ReferenceGrid<StringGrid>(),
    };
    for (const auto& reference : references) {
        SCOPED_TRACE(reference->type());
        const openvdb::GridBase::Ptr referenceCopy = reference->deepCopyGrid();
        GiveReference(reference);
        // The five requested types, each with a background other than its zero value.
        const Topology topology = TopologyOf(*reference);
        ASSERT_FALSE(topology.empty());
        runtime->Set("create.BackgroundValue", 3.0);
        ExpectOnTopology<openvdb::FloatGrid>(Build(), *reference, topology, 3.f);
        runtime->Set("create.BackgroundValue", true);
        ExpectOnTopology<openvdb::BoolGrid>(Build(), *reference, topology, true);
        runtime->Set("create.BackgroundValue", json::array({1.0, 2.0, 3.0}));
        ExpectOnTopology<openvdb::Vec3SGrid>(Build(), *reference, topology, openvdb::Vec3s(1, 2, 3));
        runtime->Set("create.BackgroundValue", "outside");
        ExpectOnTopology<StringGrid>(Build(), *reference, topology, std::string("outside"));
        runtime->Set("create.BackgroundValue", -2);
        ExpectOnTopology<openvdb::Int32Grid>(Build(), *reference, topology, -2);
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 5);

        // The reference keeps its values, class, name and transform.
        EXPECT_EQ(reference->getGridClass(), openvdb::GRID_LEVEL_SET);
        EXPECT_EQ(reference->getName(), "reference");
        EXPECT_DOUBLE_EQ(reference->voxelSize()[0], 0.25);
        reference->apply<VDBGridTypes>([&](const auto& typed) {
            using GridT = std::decay_t<decltype(typed)>;
            const auto& copy = static_cast<const GridT&>(*referenceCopy);
            EXPECT_TRUE(typed.tree().hasSameTopology(copy.tree()));
            for (auto it = copy.cbeginValueAll(); it; ++it) ASSERT_EQ(typed.tree().getValue(it.getCoord()), *it);
        });
    }
}

TEST_F(CreateGridOnReferenceTest, AReferenceRebuildAloneRebuilds) {
    GiveReference(ReferenceGrid<openvdb::FloatGrid>());
    runtime->Set("create.BackgroundValue", 3.0);
    const auto first = Build();
    runtime->TakeLog();
    Build();
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 0);
    RecordAt(*runtime, "reference.outVDBGrid")->stamp = ++injectedStamp;
    EXPECT_NE(Build(), first);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 1);

    // The voxel size does not reach a grid on a reference, but a change of it rebuilds.
    runtime->Set("create.voxelSize", 0.7);
    const auto rebuilt = Build();
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 1);
    EXPECT_DOUBLE_EQ(rebuilt->voxelSize()[0], 0.25);
}

TEST_F(CreateGridOnReferenceTest, ReferenceWithoutGridCountsAsNoReference) {
    GiveReference(nullptr);
    runtime->Set("create.BackgroundValue", 3.0);
    runtime->Set("create.voxelSize", 0.5);
    const auto grid = Build();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->activeVoxelCount(), 0u);
    EXPECT_DOUBLE_EQ(grid->voxelSize()[0], 0.5);
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][CREATEGRID]: Stamped at="), 1);

    // The stamp -1 took part in the change test: a reference with a grid is a change.
    GiveReference(ReferenceGrid<openvdb::FloatGrid>());
    EXPECT_GT(Build()->activeVoxelCount(), 0u);
}

TEST_F(CreateGridOnReferenceTest, OwnGridOnTheReferenceIsRefused) {
    runtime->Set("create.BackgroundValue", 3.0);
    runtime->Set("create.voxelSize", 0.5);
    GiveReference(Build());
    runtime->Set("create.voxelSize", 0.6);
    runtime->TakeLog();
    const auto grid = Build();
    EXPECT_TRUE(HasLine(runtime->TakeLog(), XSI::siErrorMsg, "[VDB]: Trying to get selfgrid on inport!"));
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->activeVoxelCount(), 0u);
    EXPECT_DOUBLE_EQ(grid->voxelSize()[0], 0.6f);  // built without a reference
}

TEST_F(CreateGridOnReferenceTest, ReferenceOfAnotherGridTypeIsRefusedWithAMessage) {
    runtime->Set("create.BackgroundValue", 3.0);
    const auto before = Build();
    const int64_t stamp = Stamp();
    auto mask = openvdb::MaskGrid::create();
    mask->tree().setValueOn(openvdb::Coord(0, 0, 0));
    GiveReference(mask);
    runtime->TakeLog();
    EXPECT_EQ(Build(), before);
    EXPECT_EQ(Stamp(), stamp);
    // (the reference node, of the same tag, logs its unchanged line first)
    const auto log = runtime->TakeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(Lines(log)[1], "ERROR : [VDB][CREATEGRID]: Unsupported reference grid type: " + mask->type());
}

// Every value slot of the reference's nodes would hold a copy of the background text.
TEST_F(CreateGridOnReferenceTest, LongTextBackgroundOverTheMemoryBudgetIsRefused) {
    GiveReference(ReferenceGrid<openvdb::FloatGrid>());
    runtime->Set("create.BackgroundValue", "short");
    const auto before = Build();
    ASSERT_NE(before, nullptr);
    const int64_t stamp = Stamp();
    runtime->TakeLog();

    const ScopedMemoryBudget budget("1000000000");
    runtime->Set("create.BackgroundValue", std::string(100000, 'x'));
    EXPECT_EQ(Build(), before);
    EXPECT_EQ(Stamp(), stamp);
    const auto log = runtime->TakeLog();
    ASSERT_FALSE(log.empty());  // after the reference's line
    EXPECT_TRUE(IsBudgetRefusal(log.back(), "[VDB][CREATEGRID]: ", "1000000000")) << log.back().text;
}

}  // namespace
}  // namespace halvarn::test
