// The node frame as the host sees it: registration, record life, grid passing and change detection.
#include "support/plugin_fixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace halvarn::test {
namespace {

using json = nlohmann::json;

// One row of the expected table below. Both strings are compared exactly with what the plugin
// registers.
struct RegisteredNode {
    const char* name;
    const char* displayName;
};

// The order in which the host must list the nodes.
const RegisteredNode kRegistrationOrder[] = {
    {"VDB_GridToMesh", "VDB Grid To Mesh"},
    {"VDB_MeshToGrid", "VDB Mesh To Grid"},
    {"VDB_GetGridData", "VDB Get Grid Data"},
    {"VDB_GetValueAtCoordinate", "VDB Get Value At Coordinate"},
    {"VDB_ParticlesToGrid", "VDB Particles To Grid"},
    {"VDB_GridIO", "VDB Grid IO"},
    {"VDB_FillBoxGrid", "VDB Fill Box Grid"},
    {"VDB_ChangeGridClass", "VDB Change Grid Class"},
    {"VDB_Noise", "VDB Noise"},
    {"VDB_AdvectLevelSet", "VDB Advect Level Set"},
    {"VDB_MorphologicalFilter", "VDB Morphological Filter"},
    {"VDB_RebuildLevelSet", "VDB Rebuild LevelSet"},
    {"VDB_ResampleGrid", "VDB Resample Grid"},
    {"VDB_Transform", "VDB Transform"},
    {"VDB_SetValueAtCoordinate", "VDB Set Value At Coordinate"},
    {"VDB_Platonic", "VDB Platonic"},
    {"VDB_CreateGrid", "VDB Create Grid"},
    {"VDB_CSG", "VDB CSG"},
    {"VDB_CopyGrid", "VDB Deep Copy Grid"},
    {"VDB_Morpher", "VDB Morpher"},
};

TEST_F(PluginTest, NodesAreRegisteredInTableOrderUnderOpenVDB) {
    const auto& nodes = runtime->Nodes();
    ASSERT_EQ(nodes.size(), std::size(kRegistrationOrder));
    // The cursor only moves forward through the table. A node whose row lies behind it runs the
    // cursor off the end, and the assertion then names that node.
    size_t next = 0;
    for (const auto& node : nodes) {
        while (next < std::size(kRegistrationOrder) && node.name != kRegistrationOrder[next].name) ++next;
        // Has to come before the display name is compared, which would otherwise read past the end
        // of the table.
        ASSERT_LT(next, std::size(kRegistrationOrder)) << node.name << " is out of order or unknown";
        EXPECT_EQ(node.displayName, kRegistrationOrder[next].displayName);
        EXPECT_EQ(node.categories, "Open VDB");
        EXPECT_EQ(node.threadingModel, 1);
        EXPECT_EQ(node.color[0], 200);
        EXPECT_EQ(node.color[1], 200);
        EXPECT_EQ(node.color[2], 200);
    }
    // These two names must stay unregistered; the lookup answers null for them.
    EXPECT_EQ(runtime->FindNode("VDB_Debug"), nullptr);
    EXPECT_EQ(runtime->FindNode("VDB_GetValueAtIndex"), nullptr);
    EXPECT_EQ(runtime->PluginName(), "Halvarn");
}

TEST_F(PluginTest, UnloadLogsOneVerboseLine) {
    runtime->UnloadPlugin();
    const auto log = runtime->TakeLog();
    // No node was added, so the unload line has to be the sole entry in the log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, XSI::siVerboseMsg);
    EXPECT_EQ(log[0].text, "Halvarn has been unloaded.");
}

TEST_F(PluginTest, SecondInitIsRefusedAndTheFirstRecordStays) {
    runtime->AddNode("sphere", "VDB_Platonic");
    runtime->Set("sphere.Radius", 1.0);
    runtime->Pull({"sphere.outVDBGrid"});
    // The record pointer is kept across the second Init. Later checks compare both this address
    // and the grid in it, so a replaced record and a replaced grid would each be noticed.
    VDBGridCache* record = RecordAt(*runtime, "sphere.outVDBGrid");
    ASSERT_NE(record, nullptr);
    const auto grid = record->grid;
    runtime->TakeLog();

    // Adding the node has already run its Init and created a record. Calling Init again by hand
    // must fail without touching that record.
    EXPECT_EQ(runtime->CallInit("sphere"), XSI::CStatus::Fail);
    const auto log = runtime->TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(HasLine(log, XSI::siFatalMsg, "[VDB][PLATONIC]: Fatal, unknow data is present on initialization"));

    // No input has changed, so this pull has to find the old record usable: same address, same
    // grid, and the line that reports reuse.
    runtime->Pull({"sphere.outVDBGrid"});
    EXPECT_EQ(RecordAt(*runtime, "sphere.outVDBGrid"), record);
    EXPECT_EQ(record->grid, grid);
    EXPECT_TRUE(HasLine(runtime->TakeLog(), XSI::siInfoMsg, "[VDB][PLATONIC]: Data is not changed, used prev result"));
}

TEST_F(PluginTest, MissingRecordIsFatalInTermAndEvaluate) {
    runtime->AddNode("copy", "VDB_CopyGrid");
    // The first Term removes the record made when the node was added. The second Term and the
    // Evaluate after it then find none, and each must fail.
    EXPECT_EQ(runtime->CallTerm("copy"), XSI::CStatus::OK);
    EXPECT_EQ(runtime->CallTerm("copy"), XSI::CStatus::Fail);
    EXPECT_EQ(runtime->CallEvaluate("copy", 101), XSI::CStatus::Fail);
    const auto log = runtime->TakeLog();
    // The log was not emptied after adding the node, so a count of two also shows that Init and
    // the successful Term log nothing.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(HasLine(log, XSI::siFatalMsg, "[VDB][COPYGRID]: Fatal, no data on termination"));
    EXPECT_TRUE(HasLine(log, XSI::siFatalMsg, "[VDB][COPYGRID]: Fatal, unable to find cache data on eval"));
    EXPECT_EQ(runtime->CallInit("copy"), XSI::CStatus::OK);  // leave a record for the host's own Term
}

TEST_F(PluginTest, UndefinedOutputIdIsAnsweredSilently) {
    runtime->AddNode("sphere", "VDB_Platonic");
    runtime->AddNode("copy", "VDB_CopyGrid");
    runtime->TakeLog();
    // An id without a port is not an error for the host: the status is OK and the log stays empty,
    // although nothing is computed.
    EXPECT_EQ(runtime->CallEvaluate("sphere", 101), XSI::CStatus::OK);
    EXPECT_EQ(runtime->CallEvaluate("copy", 200), XSI::CStatus::OK);
    EXPECT_TRUE(runtime->TakeLog().empty());
}

// A Platonic node feeding a CopyGrid node. The tests pull the copy alone, which makes the host
// evaluate the sphere first, so the sphere's lines come before the copy's in the log.
class ChainTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("sphere", "VDB_Platonic");
        runtime->AddNode("copy", "VDB_CopyGrid");
        runtime->Set("sphere.Radius", 1.0);
        runtime->Connect("sphere.outVDBGrid", "copy.inVDBGrid");
        runtime->TakeLog();
    }
};

TEST_F(ChainTest, UnchangedUpstreamKeepsTheConsumersResult) {
    runtime->Pull({"copy.outVDBGrid"});
    VDBGridCache* copy = RecordAt(*runtime, "copy.outVDBGrid");
    // Stops here if there is no record or grid, since the lines below use both without a check.
    ASSERT_TRUE(copy && copy->grid);
    const auto firstGrid = copy->grid;
    const int64_t firstStamp = copy->stamp;
    runtime->TakeLog();

    runtime->Pull({"copy.outVDBGrid"});
    const auto log = runtime->TakeLog();
    // The whole log is compared, so a rebuild line from either node or a different order would
    // fail.
    EXPECT_EQ(Lines(log), (std::vector<std::string>{
                              "INFO : [VDB][PLATONIC]: Data is not changed, used prev result",
                              "INFO : [VDB][COPYGRID]: No changes on input, used prev result"}));
    // Reuse means the same record, the same grid object and the same stamp; a new stamp alone
    // would make further consumers rebuild.
    EXPECT_EQ(RecordAt(*runtime, "copy.outVDBGrid"), copy);
    EXPECT_EQ(copy->grid, firstGrid);
    EXPECT_EQ(copy->stamp, firstStamp);
}

TEST_F(ChainTest, UpstreamRebuildRebuildsTheConsumerWithALaterStamp) {
    runtime->Pull({"copy.outVDBGrid"});
    VDBGridCache* copy = RecordAt(*runtime, "copy.outVDBGrid");
    const int64_t firstStamp = copy->stamp;
    const auto firstGrid = copy->grid;
    runtime->TakeLog();

    // Back and forth within one clock tick: every rebuild still gets a new stamp.
    runtime->Set("sphere.Radius", 1.25);
    runtime->Pull({"copy.outVDBGrid"});
    // The radius ends where it began, so the sphere's inputs match the first pull again. The stamp
    // is what tells the copy that the grid behind its input was rebuilt.
    runtime->Set("sphere.Radius", 1.0);
    runtime->Pull({"copy.outVDBGrid"});
    EXPECT_GT(copy->stamp, firstStamp);
    EXPECT_NE(copy->grid, firstGrid);
    // One rebuild of the copy for each radius change; the first build was dropped with the log.
    EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][COPYGRID]: Stamped at="), 2);
}

TEST_F(ChainTest, UpstreamWithoutGridIsAnEmptyInputNotASelfReference) {
    runtime->Set("sphere.BandWidth", 1.0);  // refused by OpenVDB: the sphere never gets a grid
    // Both nodes are without a grid during this pull. Comparing grid pointers alone would find two
    // equal nulls and report a self-reference, so the expected line is the one for an empty input.
    runtime->Pull({"copy.outVDBGrid"});
    const auto log = runtime->TakeLog();
    EXPECT_EQ(Lines(log), (std::vector<std::string>{
                              "ERROR : [VDB][PLATONIC]: ValueError: half-width must be larger than one",
                              "INFO : [VDB][COPYGRID]: Empty grid on input"}));
    ASSERT_NE(RecordAt(*runtime, "copy.outVDBGrid"), nullptr);
    EXPECT_EQ(GridAt(*runtime, "copy.outVDBGrid"), nullptr);
}

TEST_F(ChainTest, OwnGridOnTheInputIsRefused) {
    runtime->Pull({"copy.outVDBGrid"});
    // The copy needs a grid of its own before the rewiring, otherwise its input would simply be
    // empty.
    const auto grid = GridAt(*runtime, "copy.outVDBGrid");
    runtime->Disconnect("copy.inVDBGrid");
    runtime->Connect("copy.outVDBGrid", "copy.inVDBGrid");
    runtime->TakeLog();

    runtime->Pull({"copy.outVDBGrid"});
    // The refused input is then handled like an empty one, hence two lines. The grid built earlier
    // stays in the record.
    EXPECT_EQ(Lines(runtime->TakeLog()), (std::vector<std::string>{
                                             "ERROR : [VDB]: Trying to get selfgrid on inport!",
                                             "INFO : [VDB][COPYGRID]: Empty grid on input"}));
    EXPECT_EQ(GridAt(*runtime, "copy.outVDBGrid"), grid);
}

TEST_F(PluginTest, VoxelSizeIsClampedIntoTheAcceptedRange) {
    // The expected values are float literals widened to double, because the clamp limits are
    // single-precision numbers. 3.4028235e38f is the largest finite float.
    const struct {
        json voxelSize;
        double expected;
    } cases[] = {
        {0.0, 1e-4f},
        {-5.0, 1e-4f},
        {json{{"type", "float"}, {"value", "nan"}}, 1e-4f},
        {1e-4, 1e-4f},
        {json{{"type", "float"}, {"value", "inf"}}, 3.4028235e38f},
    };
    runtime->AddNode("sphere", "VDB_Platonic");
    // A small radius keeps the work small: at a voxel size of 1e-4 it spans 10 voxels, while a
    // radius of 1 would span 10000 and need billions of voxels in its band.
    runtime->Set("sphere.Radius", 1e-3);
    for (const auto& c : cases) {
        runtime->Set("sphere.voxelSize", c.voxelSize);
        runtime->Pull({"sphere.outVDBGrid"});
        const auto grid = GridAt(*runtime, "sphere.outVDBGrid");
        ASSERT_NE(grid, nullptr) << c.voxelSize;
        EXPECT_EQ(grid->voxelSize()[0], c.expected) << c.voxelSize;
    }
}

// Two instances rebuilding on different threads must never get the same stamp.
TEST(StampTest, StampsTakenOnSeveralThreadsAreAllDifferent) {
    constexpr int kThreads = 8, kStampsEach = 100000;
    std::vector<std::vector<int64_t>> stamps(kThreads);
    std::vector<std::thread> threads;
    // The outer vector has its full size before the first thread starts, so the references stay
    // valid. Each thread appends to its own vector, and no lock is needed around the results.
    for (auto& taken : stamps)
        threads.emplace_back([&taken] {
            // Reserving first keeps allocations out of the loop, so that the threads spend their
            // time taking stamps at the same moment.
            taken.reserve(kStampsEach);
            for (int i = 0; i < kStampsEach; ++i) taken.push_back(NextStamp());
        });
    // The vectors may be read only after every thread has finished.
    for (auto& thread : threads) thread.join();
    std::vector<int64_t> all;
    for (const auto& taken : stamps) {
        // Within one thread stamps must not go backwards. Equal neighbours would pass this check
        // and are caught by the one after the loop.
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
        all.insert(all.end(), taken.begin(), taken.end());
    }
    // Sorting puts equal stamps side by side, so one pass over neighbours finds any duplicate
    // among the 800000.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// The memory budget: HALVARN_MEMORY_BUDGET in bytes, else the memory the system has available;
// a refusal is one error line naming estimate and budget, and the record stays as it was.
TEST_F(PluginTest, WorkOverTheMemoryBudgetIsRefusedAndTheRecordStays) {
    runtime->AddNode("box", "VDB_FillBoxGrid");
    runtime->Set("box.BackgroundValue", 0.0);
    runtime->Set("box.FillBoxValue", 1.0);
    runtime->Set("box.Fillbox", true);
    runtime->Set("box.Dense", true);
    // Builds the reference grid before any budget is set; the refused cases must leave exactly
    // this grid and stamp in place.
    runtime->Pull({"box.outVDBGrid"});
    const VDBGridCache* record = RecordAt(*runtime, "box.outVDBGrid");
    ASSERT_NE(record, nullptr);
    const auto grid = record->grid;
    const int64_t stamp = record->stamp;
    ASSERT_NE(grid, nullptr);

    const struct {
        const char* budget;  // null: unset
        bool refused;
    } cases[] = {
        {"0", true},
        {"4000", true},         // below one leaf node's values
        {"100000000", false},
        {"-1", false},          // not a number of bytes: the available memory counts
        {"12 kB", false},
        {nullptr, false},
    };
    double corner = 0.0;
    // The refused cases have to come first. They compare the record with the reference grid and
    // stamp, which the first accepted case replaces.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget ? c.budget : "unset");
        // Declared inside the loop so that each budget ends with its case. The last case creates
        // none and runs with the variable unset.
        std::unique_ptr<ScopedMemoryBudget> budget;
        if (c.budget) budget = std::make_unique<ScopedMemoryBudget>(c.budget);
        runtime->TakeLog();
        corner += 0.1;  // a new box each time, so that every case rebuilds
        runtime->Set("box.BoxCorners", json{{"type", "matrix3"},
                                            {"value", json::array({json::array({0, 0, 0}), json::array({0, 0, 0}),
                                                                   json::array({corner, 1, 1})})}});
        runtime->Pull({"box.outVDBGrid"});
        const auto log = runtime->TakeLog();
        if (c.refused) {
            ASSERT_EQ(log.size(), 1u);
            // The budget text is passed on because the refusal has to name the limit in force.
            EXPECT_TRUE(IsBudgetRefusal(log[0], "[VDB][FILLBOX]: ", c.budget)) << log[0].text;
            EXPECT_EQ(record->grid, grid);
            EXPECT_EQ(record->stamp, stamp);
        } else {
            EXPECT_EQ(CountStartingWith(log, "[VDB][FILLBOX]: Stamped at="), 1);
            EXPECT_NE(record->grid, grid);
        }
    }
}

}  // namespace
}  // namespace halvarn::test
