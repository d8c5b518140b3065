// The deep copy node: an independent level-set copy of its input.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

namespace halvarn::test {
namespace {

// Checks that the copy node gives a grid of its own, classed as a level set, and makes a new one
// only when its input calls for it. The fixture wires a sphere node into the copy node, and a pull
// on the copy's output evaluates the chain. Tests then read the grid and stamp from the node's
// record and the messages from the log. TakeLog empties the log, so each count covers only the
// pulls since the previous call.
class CopyGridTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("sphere", "VDB_Platonic");
        runtime->AddNode("copy", "VDB_CopyGrid");
        runtime->Set("sphere.Radius", 1.0);
        runtime->Connect("sphere.outVDBGrid", "copy.inVDBGrid");
        // Drops whatever the setup logged, since some tests compare the whole log or its exact
        // length.
        runtime->TakeLog();
    }
};

TEST_F(CopyGridTest, FogVolumeCopyReadsAsLevelSetWithTheSameContent) {
    runtime->Pull({"copy.outVDBGrid"});
    const auto source = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "sphere.outVDBGrid"));
    const auto copy = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "copy.outVDBGrid"));
    // gridPtrCast yields null for another grid type, so this also checks that both grids hold
    // floats.
    ASSERT_TRUE(source && copy);
    EXPECT_NE(source, copy);
    EXPECT_EQ(source->getGridClass(), openvdb::GRID_FOG_VOLUME);
    EXPECT_EQ(copy->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ(copy->getName(), "PlatonicSphere");
    // Different addresses with equal values: the transform is duplicated too, so moving one grid
    // cannot move the other.
    EXPECT_NE(&copy->transform(), &source->transform());
    EXPECT_EQ(copy->transform(), source->transform());
    EXPECT_EQ(copy->activeVoxelCount(), source->activeVoxelCount());
    // With the topology equal, walking the source's active values alone also covers every active
    // value of the copy.
    EXPECT_TRUE(copy->tree().hasSameTopology(source->tree()));
    for (auto it = source->cbeginValueOn(); it; ++it)
        ASSERT_EQ(copy->tree().getValue(it.getCoord()), *it);

    const auto log = runtime->TakeLog();
    EXPECT_EQ(CountStartingWith(log, "[VDB][COPYGRID]: Stamped at="), 1);
    EXPECT_EQ(CountStartingWith(log, "[VDB][COPYGRID]: Done in="), 1);
}

TEST_F(CopyGridTest, ChangingTheCopyLeavesTheSourceAlone) {
    runtime->Pull({"copy.outVDBGrid"});
    const auto source = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "sphere.outVDBGrid"));
    const auto copy = openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "copy.outVDBGrid"));
    const openvdb::Index64 count = source->activeVoxelCount();
    // A tree shared with the source would lose its voxels here and the count below would drop to
    // 0.
    copy->tree().clear();
    copy->setName("changed");
    EXPECT_EQ(source->activeVoxelCount(), count);
    EXPECT_EQ(source->getName(), "PlatonicSphere");
}

TEST_F(CopyGridTest, CopiesOncePerUpstreamRebuild) {
    runtime->Pull({"copy.outVDBGrid"});
    // Nothing changed since the first pull, so two pulls leave one stamp line and one "No changes"
    // line.
    runtime->Pull({"copy.outVDBGrid"});
    auto log = runtime->TakeLog();
    EXPECT_EQ(CountStartingWith(log, "[VDB][COPYGRID]: Stamped at="), 1);
    EXPECT_TRUE(HasLine(log, XSI::siInfoMsg, "[VDB][COPYGRID]: No changes on input, used prev result"));

    const int64_t stamp = RecordAt(*runtime, "copy.outVDBGrid")->stamp;
    runtime->Set("sphere.Radius", 0.5);
    runtime->Pull({"copy.outVDBGrid"});
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][COPYGRID]: Stamped at="), 1);
    EXPECT_GT(RecordAt(*runtime, "copy.outVDBGrid")->stamp, stamp);
}

// The fixture connects the sphere but never pulls, so no earlier copy exists here: the record is
// there, its grid null.
TEST_F(CopyGridTest, WithNothingConnectedTheOutputStillRefersToTheRecord) {
    runtime->Disconnect("copy.inVDBGrid");
    runtime->Pull({"copy.outVDBGrid"});
    ASSERT_NE(RecordAt(*runtime, "copy.outVDBGrid"), nullptr);
    EXPECT_EQ(GridAt(*runtime, "copy.outVDBGrid"), nullptr);
    EXPECT_EQ(Lines(runtime->TakeLog()), std::vector<std::string>{"INFO : [VDB][COPYGRID]: Empty grid on input"});

    // After a copy the last copy stays while the input is gone.
    runtime->Connect("sphere.outVDBGrid", "copy.inVDBGrid");
    runtime->Pull({"copy.outVDBGrid"});
    const auto copy = GridAt(*runtime, "copy.outVDBGrid");
    runtime->Disconnect("copy.inVDBGrid");
    runtime->Pull({"copy.outVDBGrid"});
    EXPECT_EQ(GridAt(*runtime, "copy.outVDBGrid"), copy);
}

TEST_F(CopyGridTest, CopyOverTheMemoryBudgetIsRefusedAndMadeOnceThereIsRoom) {
    runtime->Pull({"copy.outVDBGrid"});
    // Holding the pointer keeps the old grid alive, so the equality check below cannot match a new
    // grid at a reused address.
    const auto before = GridAt(*runtime, "copy.outVDBGrid");
    ASSERT_NE(before, nullptr);
    const int64_t stamp = RecordAt(*runtime, "copy.outVDBGrid")->stamp;

    // A budget below the new sphere's own size.
    runtime->Set("sphere.Radius", 1.5);
    // Rebuilds the sphere before the small budget applies, so that only the copy is measured
    // against it.
    runtime->Pull({"sphere.outVDBGrid"});
    runtime->TakeLog();
    {
        const ScopedMemoryBudget budget("10000");
        runtime->Pull({"copy.outVDBGrid"});
        EXPECT_EQ(GridAt(*runtime, "copy.outVDBGrid"), before);
        EXPECT_EQ(RecordAt(*runtime, "copy.outVDBGrid")->stamp, stamp);
        const auto log = runtime->TakeLog();
        ASSERT_EQ(log.size(), 2u);  // after the sphere's "not changed"
        EXPECT_TRUE(IsBudgetRefusal(log[1], "[VDB][COPYGRID]: ", "10000")) << log[1].text;

        // Still no room: one refusal is enough.
        runtime->Pull({"copy.outVDBGrid"});
        // The second pull repeats neither the refusal nor the copy: the stamp is still that of the
        // radius 1.0 copy.
        EXPECT_EQ(RecordAt(*runtime, "copy.outVDBGrid")->stamp, stamp);
        EXPECT_TRUE(HasLine(runtime->TakeLog(), XSI::siInfoMsg, "[VDB][COPYGRID]: No changes on input, used prev result"));
    }
    // Room again, nothing else changed: the copy is made.
    const ScopedMemoryBudget budget("1000000000");
    // The radius is still 1.5 as at the refusal, so a refused input must not be recorded as
    // copied, or this pull would keep the old grid.
    runtime->Pull({"copy.outVDBGrid"});
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][COPYGRID]: Stamped at="), 1);
    EXPECT_GT(RecordAt(*runtime, "copy.outVDBGrid")->stamp, stamp);
    // Matching the current sphere's count shows that the copy follows the new radius and is not
    // the grid kept through the refusal.
    EXPECT_EQ(GridAt(*runtime, "copy.outVDBGrid")->activeVoxelCount(),
              GridAt(*runtime, "sphere.outVDBGrid")->activeVoxelCount());
}

}  // namespace
}  // namespace halvarn::test
