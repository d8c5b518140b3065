// The grid file node: pass-through, reading at every evaluation, writing on change, file paths
// with host tokens and frame tokens, bad files, and files shared with OpenVDB's own tools.
#include "support/plugin_fixture.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

namespace halvarn::test {
namespace {

namespace fs = std::filesystem;

// Keeps only the low 32 bits of a stamp and prints them as a signed number, which is how stamps
// are expected in the node's log lines. A stamp of 4294967301, which is 2^32 + 5, gives "5", and
// 2147483648 gives "-2147483648". Comparing with the full 64-bit value would fail once a stamp
// passes 2147483647.
std::string StampText(int64_t stamp) {
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(stamp)));
}

// Directory iteration has no defined order, so the names are sorted to let tests compare whole
// lists. Subfolders are listed as well, and a folder that does not exist makes the iterator throw.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

openvdb::GridPtrVecPtr ReadFile(const std::string& path) {
    openvdb::io::File file(path);
    // Passing false turns off delayed loading, so the voxels are read here in full and the
    // returned grids no longer depend on the file, which a test may write again under the same
    // path.
    file.open(false);
    return file.getGrids();
}

/// The node's own lines (and the frame's untagged self-reference line), as "SEVERITY : text".
std::vector<std::string> GridIOLines(const std::vector<LogLine>& log) {
    // Lines stay in log order, because tests compare them by position.
    std::vector<std::string> lines;
    for (const std::string& line : Lines(log))
        if (line.find("[VDB][GRIDIO]: ") != std::string::npos || line.find("[VDB]: ") != std::string::npos)
            lines.push_back(line);
    return lines;
}

/// A level-set sphere written through node "io", whose folder is the project folder.
class GridIOTest : public ::testing::Test {
protected:
    // Builds the chain sphere to io, with io in writing mode 2 and aimed at project/grid.vdb.
    // Nothing is evaluated yet, so the first pull in a test is the first write. The closing
    // TakeLog drops whatever the setup logged, which would otherwise show up in a test's exact
    // line lists.
    void SetUp() override {
        project = TemporaryFolder("gridio");
        host::Settings settings;
        settings.projectPath = project;
        settings.scene = "shot";
        runtime = LoadedRuntime(settings);
        runtime->AddNode("sphere", "VDB_Platonic");
        runtime->Set("sphere.Radius", 1.0);
        runtime->Set("sphere.ConvertToFogvolume", false);
        runtime->AddNode("io", "VDB_GridIO");
        runtime->Connect("sphere.outVDBGrid", "io.inVDBGrid");
        runtime->Set("io.FilePath", project);
        runtime->Set("io.FileName", "grid");
        runtime->Set("io.Mode", 2);
        runtime->TakeLog();
    }
    // The pull comes first so that the record is up to date when it is looked up. Tests keep the
    // returned pointer across later pulls to check that writing leaves the upstream record alone.
    VDBGridCache* Sphere() {
        runtime->Pull({"sphere.outVDBGrid"});
        return RecordAt(*runtime, "sphere.outVDBGrid");
    }
    /// Pulls the node and gives its lines.
    std::vector<std::string> PullLines(const std::string& node = "io") {
        // TakeLog hands over the log and empties it, so the result covers this pull plus anything
        // logged since the last TakeLog. Tests that change ports first clear the log when that
        // matters.
        runtime->Pull({node + ".outVDBGrid"});
        return GridIOLines(runtime->TakeLog());
    }
    // Pulls "io" once and counts the lines that start with the write message; rfind with position
    // 0 matches only at the start. The remaining lines of that pull are consumed and lost, so a
    // test that needs them must call PullLines instead.
    int WritesOfOnePull() {
        const auto lines = PullLines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("INFO : [VDB][GRIDIO]: Writed at=", 0) == 0;
        }));
    }
    // Adds a node in reading mode 1 on the project folder, with no input connected. The node is
    // not pulled here, so the file need not exist yet.
    void AddReader(const std::string& name, const std::string& fileName, const std::string& gridName) {
        runtime->AddNode(name, "VDB_GridIO");
        runtime->Set(name + ".FilePath", project);
        runtime->Set(name + ".FileName", fileName);
        runtime->Set(name + ".GridName", gridName);
        runtime->Set(name + ".Mode", 1);
        runtime->TakeLog();
    }

    // Handed to the host as its project path and to "io" as its FilePath, so expected file paths
    // in the tests start with it.
    std::string project;
    std::unique_ptr<Runtime> runtime;
};

// Passing through means handing on the very record of the input, not a copy, hence the comparison
// of addresses. The negative mode shows that values below the known ones behave like mode 0.
TEST_F(GridIOTest, PassThroughModesCarryTheInputAndTouchNoFile) {
    for (int mode : {0, -1}) {
        SCOPED_TRACE(mode);
        runtime->Set("io.Mode", mode);
        EXPECT_TRUE(PullLines().empty());
        // Without this check two null addresses would compare equal and the next line would prove
        // nothing.
        ASSERT_NE(runtime->OutputAddress("sphere.outVDBGrid"), nullptr);
        EXPECT_EQ(runtime->OutputAddress("io.outVDBGrid"), runtime->OutputAddress("sphere.outVDBGrid"));
        EXPECT_TRUE(FilesIn(project).empty());
    }
}

TEST_F(GridIOTest, DefaultPortsWriteAndReadTheFramedFileUnderTheProjectAndScene) {
    const std::string folder = project + "/VDB_Grids/shot";
    // The node does not create folders when it writes, so the default target has to exist
    // beforehand.
    fs::create_directories(folder);
    // FilePath, FileName and GridName stay at their defaults on this node; the path expected below
    // therefore checks how the project and scene tokens resolve. With frame 12 the file name ends
    // in 0012.
    runtime->AddNode("writer", "VDB_GridIO");
    runtime->Connect("sphere.outVDBGrid", "writer.inVDBGrid");
    runtime->Set("writer.Mode", 2);
    runtime->Set("writer.Frame", 12);
    const VDBGridCache* sphere = Sphere();
    // The stamp is copied by value because the record itself is compared with it after the write.
    // Clearing the log next keeps the sphere's own evaluation out of the writer's lines.
    const int64_t sphereStamp = sphere->stamp;
    runtime->TakeLog();

    const auto lines = PullLines("writer");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO : [VDB][GRIDIO]: Writed at=" + StampText(sphereStamp));
    // Only the start of the line is compared, since the elapsed time differs from run to run.
    EXPECT_EQ(lines[1].rfind("INFO : [VDB][GRIDIO]: Done in=", 0), 0u);
    EXPECT_EQ(runtime->OutputAddress("writer.outVDBGrid"), sphere);
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"VDBGrids0012.vdb"});

    // The file holds the sphere under the override name; the upstream grid keeps its own.
    const auto grids = ReadFile(folder + "/VDBGrids0012.vdb");
    ASSERT_EQ(grids->size(), 1u);
    EXPECT_EQ((*grids)[0]->getName(), "density");
    EXPECT_EQ((*grids)[0]->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_EQ((*grids)[0]->activeVoxelCount(), sphere->grid->activeVoxelCount());
    EXPECT_EQ(sphere->grid->getName(), "PlatonicSphere");
    EXPECT_EQ(sphere->stamp, sphereStamp);

    // The reader also relies on default path, file and grid name, so a default writer and a
    // default reader at the same frame must meet at the same file and the same grid.
    runtime->AddNode("reader", "VDB_GridIO");
    runtime->Set("reader.Mode", 1);
    runtime->Set("reader.Frame", 12);
    runtime->TakeLog();
    const auto readLines = PullLines("reader");
    // Looked up after the pull, because reading gives the record the stamp that the log line has
    // to show. The record is the reader's own, not the sphere's.
    const VDBGridCache* reader = RecordAt(*runtime, "reader.outVDBGrid");
    ASSERT_TRUE(reader && reader->grid);
    EXPECT_NE(reader, sphere);
    EXPECT_EQ(reader->grid->getName(), "density");
    EXPECT_EQ(reader->grid->activeVoxelCount(), sphere->grid->activeVoxelCount());
    ASSERT_EQ(readLines.size(), 2u);
    EXPECT_EQ(readLines[0], "INFO : [VDB][GRIDIO]: Readed at=" + StampText(reader->stamp));
    EXPECT_EQ(readLines[1].rfind("INFO : [VDB][GRIDIO]: Done in=", 0), 0u);
}

TEST_F(GridIOTest, FrameTokenIsRemovedAndTheFrameAppendedToTheFileName) {
    struct Case {
        const char* fileName;
        int frame;
        const char* written;
    };
    // The first token is cut out and the frame, padded with zeros to the token's width, goes to
    // the end of the name. "shot$F3_v2" at frame 7 becomes "shot_v2" plus "007". A second token
    // stays as text, so "$F2_$F2" at 3 gives "_$F2" plus "03". The minus sign counts towards the
    // width and the zeros go before it, so -5 at width 4 is "00-5". Width 0 adds no padding, and a
    // name without a token gets no frame.
    const Case cases[] = {
        {"VDBGrids$F4", 12, "VDBGrids0012.vdb"},
        {"VDBGrids$F", 12, "VDBGrids12.vdb"},
        {"shot$F3_v2", 7, "shot_v2007.vdb"},
        {"$F2_$F2", 3, "_$F203.vdb"},
        {"VDBGrids$F4", -5, "VDBGrids00-5.vdb"},
        {"VDBGrids", 12, "VDBGrids.vdb"},
        {"take$F0", 8, "take8.vdb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        runtime->Set("io.FileName", c.fileName);
        runtime->Set("io.Frame", c.frame);
        EXPECT_EQ(WritesOfOnePull(), 1);
        EXPECT_TRUE(fs::exists(project + "/" + c.written));
    }
    // The seven cases give seven different names, so an equal count shows that no file was written
    // under an unexpected name.
    EXPECT_EQ(FilesIn(project).size(), std::size(cases));
}

TEST_F(GridIOTest, OverrideNameGoesOnTheWrittenGridOnly) {
    const VDBGridCache* sphere = Sphere();
    const int64_t sphereStamp = sphere->stamp;
    runtime->Set("io.GridName", "density");
    // Toggling the flag is enough to cause another write, so both passes write once to the same
    // path. The single grid read back shows that the second write replaces the file instead of
    // adding to it.
    for (bool overrideName : {true, false}) {
        SCOPED_TRACE(overrideName);
        runtime->Set("io.OverrideNameOnWriting", overrideName);
        ASSERT_EQ(WritesOfOnePull(), 1);
        const auto grids = ReadFile(project + "/grid.vdb");
        ASSERT_EQ(grids->size(), 1u);
        EXPECT_EQ((*grids)[0]->getName(), overrideName ? "density" : "PlatonicSphere");
        // The override name must not leak into the shared upstream grid, nor may writing restamp
        // its record, as that would make other consumers of the sphere rebuild.
        EXPECT_EQ(sphere->grid->getName(), "PlatonicSphere");
        EXPECT_EQ(sphere->stamp, sphereStamp);
    }
}

TEST_F(GridIOTest, WritesOnlyWhenThePathTheInputStampOrTheFlagChanges) {
    struct Step {
        const char* what;
        std::function<void()> change;
        int writes;
    };
    // The steps build on each other, so their order matters. A new grid name alone does not
    // trigger a write, although it is the name used for overriding. The flag step runs in mode 3
    // and shows that this mode writes too. After "grid$F" at frame 2 the target is grid2.vdb. In
    // the last step path, stamp and flag are the same as at the last write, yet the read in
    // between makes the node write again.
    const Step steps[] = {
        {"first evaluation", [] {}, 1},
        {"nothing changed", [] {}, 0},
        {"reading grid name", [&] { runtime->Set("io.GridName", "other"); }, 0},
        {"mode 3", [&] { runtime->Set("io.Mode", 3); }, 0},
        {"override flag", [&] { runtime->Set("io.OverrideNameOnWriting", false); }, 1},
        {"frame", [&] { runtime->Set("io.Frame", 2); }, 0},  // the file name has no frame token
        {"file name", [&] { runtime->Set("io.FileName", "grid$F"); }, 1},
        {"upstream rebuild", [&] { runtime->Set("sphere.Radius", 1.5); }, 1},
        {"read, then write again", [&] {
             runtime->Set("io.Mode", 1);
             // The override flag is off by now, so the file holds the sphere under its own name
             // and the read has to ask for that.
             runtime->Set("io.GridName", "PlatonicSphere");
             runtime->Pull({"io.outVDBGrid"});
             runtime->Set("io.Mode", 2);
         }, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // The last step pulls inside its change, so its reading lines are dropped before the pull
        // that is being counted.
        runtime->TakeLog();
        const auto lines = PullLines();
        const int writes = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("INFO : [VDB][GRIDIO]: Writed at=", 0) == 0;
        }));
        EXPECT_EQ(writes, step.writes);
        // An evaluation that skips the write is silent, without even a timing line.
        if (step.writes == 0) {
            EXPECT_TRUE(lines.empty());
        }
        EXPECT_EQ(runtime->OutputAddress("io.outVDBGrid"), runtime->OutputAddress("sphere.outVDBGrid"));
    }
}

// The reader has no change detection: with nothing altered between the two passes it still reads
// once per pass and takes a larger stamp, which in turn makes the copy node downstream rebuild.
TEST_F(GridIOTest, ReadingReadsAtEveryEvaluationAndConsumersRebuild) {
    ASSERT_EQ(WritesOfOnePull(), 1);
    // The "io" node left at its default grid name writes the sphere as "density", so that is the
    // name to ask for.
    AddReader("reader", "grid", "density");
    runtime->AddNode("copy", "VDB_CopyGrid");
    runtime->Connect("reader.outVDBGrid", "copy.inVDBGrid");
    runtime->TakeLog();

    std::vector<int64_t> stamps;
    for (int pass = 0; pass < 2; ++pass) {
        runtime->Pull({"copy.outVDBGrid"});
        const auto log = runtime->TakeLog();
        EXPECT_EQ(CountStartingWith(log, "[VDB][GRIDIO]: Readed at="), 1);
        EXPECT_EQ(CountStartingWith(log, "[VDB][COPYGRID]: Stamped at="), 1);
        stamps.push_back(RecordAt(*runtime, "reader.outVDBGrid")->stamp);
    }
    EXPECT_LT(stamps[0], stamps[1]);
    // The reader ignores its input.
    EXPECT_EQ(runtime->OutputAddress("reader.outVDBGrid"), RecordAt(*runtime, "reader.outVDBGrid"));
}

TEST_F(GridIOTest, ReadingAMissingGridNameEmptiesTheRecord) {
    ASSERT_EQ(WritesOfOnePull(), 1);
    AddReader("reader", "grid", "density");
    runtime->AddNode("copy", "VDB_CopyGrid");
    runtime->Connect("reader.outVDBGrid", "copy.inVDBGrid");
    runtime->Pull({"copy.outVDBGrid"});
    // A grid must be present first, otherwise the empty record at the end would not show that the
    // failed read cleared it.
    ASSERT_NE(GridAt(*runtime, "reader.outVDBGrid"), nullptr);
    runtime->TakeLog();

    runtime->Set("reader.GridName", "velocity");
    runtime->Pull({"copy.outVDBGrid"});
    const auto log = runtime->TakeLog();
    EXPECT_EQ(GridIOLines(log), std::vector<std::string>{"WARNING : [VDB][GRIDIO]: KeyError: " + project +
                                                         "/grid.vdb has no grid named \"velocity\""});
    EXPECT_TRUE(HasLine(log, XSI::siInfoMsg, "[VDB][COPYGRID]: Empty grid on input"));
    // The record itself survives with a null grid, so consumers still find an input and report it
    // as empty.
    ASSERT_NE(RecordAt(*runtime, "reader.outVDBGrid"), nullptr);
    EXPECT_EQ(GridAt(*runtime, "reader.outVDBGrid"), nullptr);
}

TEST_F(GridIOTest, BadFilesGiveOneWarningAndChangeNothing) {
    ASSERT_EQ(WritesOfOnePull(), 1);
    const std::string good = ReadBytes(project + "/grid.vdb");
    // The first two files lack a VDB header and are rejected as not being VDB files, even the one
    // with zero bytes. The other three start with the real header and break off at different
    // depths, down to a single missing byte, and must be reported as truncated.
    WriteBytes(project + "/empty.vdb", "");
    WriteBytes(project + "/text.vdb", "A plain text file, renamed.\n");
    WriteBytes(project + "/half.vdb", good.substr(0, good.size() / 2));
    WriteBytes(project + "/header.vdb", good.substr(0, 150));  // ends inside the grid's metadata
    WriteBytes(project + "/tail.vdb", good.substr(0, good.size() - 1));
    const std::vector<std::string> before = FilesIn(project);

    struct Case {
        const char* fileName;
        std::string text;
    };
    const Case cases[] = {
        {"missing", "IoError: could not open file " + project + "/missing.vdb"},
        {"empty", "IoError: not a VDB file"},
        {"text", "IoError: not a VDB file"},
        {"half", "IoError: file " + project + "/half.vdb is truncated"},
        {"header", "IoError: file " + project + "/header.vdb is truncated"},
        {"tail", "IoError: file " + project + "/tail.vdb is truncated"},
    };
    AddReader("reader", "grid", "density");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        // Going back to the good file before each case fills the record again, so every bad file
        // has to clear a grid that was really there.
        runtime->Set("reader.FileName", "grid");
        runtime->Pull({"reader.outVDBGrid"});
        ASSERT_NE(GridAt(*runtime, "reader.outVDBGrid"), nullptr);
        runtime->TakeLog();

        runtime->Set("reader.FileName", c.fileName);
        EXPECT_EQ(PullLines("reader"), std::vector<std::string>{"WARNING : [VDB][GRIDIO]: " + c.text});
        ASSERT_NE(RecordAt(*runtime, "reader.outVDBGrid"), nullptr);
        EXPECT_EQ(GridAt(*runtime, "reader.outVDBGrid"), nullptr);
    }
    // Failed reads must leave the folder's list of files and the good file's bytes as they were.
    EXPECT_EQ(FilesIn(project), before);
    EXPECT_EQ(ReadBytes(project + "/grid.vdb"), good);
}

TEST_F(GridIOTest, WritingIntoAMissingFolderWarnsOnceAndPassesTheInputThrough) {
    const std::string folder = project + "/no/such/folder";
    runtime->Set("io.FilePath", folder);
    EXPECT_EQ(PullLines(), std::vector<std::string>{"WARNING : [VDB][GRIDIO]: IoError: could not open " + folder +
                                                    "/grid.vdb for writing"});
    EXPECT_EQ(runtime->OutputAddress("io.outVDBGrid"), runtime->OutputAddress("sphere.outVDBGrid"));
    EXPECT_FALSE(fs::exists(project + "/no"));
    // The failed attempt is remembered like a finished write, so the second pull logs nothing.
    EXPECT_TRUE(PullLines().empty());  // not tried again until path, stamp or flag changes
}

TEST_F(GridIOTest, WritingWithoutAnInputGridWritesNothing) {
    // Without an input the node logs a notice, not a warning, and creates no file.
    runtime->Disconnect("io.inVDBGrid");
    EXPECT_EQ(PullLines(), std::vector<std::string>{"INFO : [VDB][GRIDIO]: Empty grid on input"});
    EXPECT_TRUE(FilesIn(project).empty());
}

TEST_F(GridIOTest, MissingRecordIsFatalInEveryMode) {
    // The node already has its record from being added, so a second Init fails. Term then removes
    // the record, which leaves the evaluations and the second Term below without one.
    EXPECT_EQ(runtime->CallInit("io"), XSI::CStatus::Fail);
    EXPECT_EQ(runtime->CallTerm("io"), XSI::CStatus::OK);
    for (int mode : {0, 1, 2}) {
        runtime->Set("io.Mode", mode);
        EXPECT_EQ(runtime->CallEvaluate("io", 200), XSI::CStatus::Fail);
    }
    EXPECT_EQ(runtime->CallTerm("io"), XSI::CStatus::Fail);
    // One line for the failed Init, one for each of the three modes and one for the second Term;
    // the successful Term logs nothing.
    EXPECT_EQ(Lines(runtime->TakeLog()), (std::vector<std::string>{
                                             "FATAL : [VDB][GRIDIO]: Fatal, unknow data is present on initialization",
                                             "FATAL : [VDB][GRIDIO]: Fatal, unable to find cache data on eval",
                                             "FATAL : [VDB][GRIDIO]: Fatal, unable to find cache data on eval",
                                             "FATAL : [VDB][GRIDIO]: Fatal, unable to find cache data on eval",
                                             "FATAL : [VDB][GRIDIO]: Fatal, no data on termination"}));
    EXPECT_EQ(runtime->CallInit("io"), XSI::CStatus::OK);  // leave a record for the host's own Term
}

// Files shared with OpenVDB's own tools.

const char* const kVdbPrint = "/usr/bin/vdb_print";
// Tests that need a tool skip themselves when it is not found at its path, so the suite also runs
// where OpenVDB's tools are not installed.
const char* const kVdbTool = "/usr/bin/vdb_tool";

/// Runs a command line; its standard output, or nothing when it failed.
std::string RunTool(const std::string& commandLine, const std::string& folder) {
    const std::string out = folder + "/tool.out";
    // Standard error joins the same file because it is redirected after standard output. The file
    // stays in the folder afterwards, so a later listing of that folder would include it.
    if (std::system((commandLine + " >" + out + " 2>&1").c_str()) != 0) return std::string();
    return ReadBytes(out);
}

/// The text after "label:" on vdb_print -l's line of that label.
std::string PrintedField(const std::string& printed, const std::string& label) {
    std::smatch match;
    // The pattern needs a line break before the label, so a label on the very first line is not
    // found. The label goes into the expression unescaped and must not contain special characters.
    if (!std::regex_search(printed, match, std::regex("\\n\\s*" + label + ":\\s*([^\\n]*)"))) return std::string();
    std::string value = match[1];
    // A printed "12,345" becomes "12345", which can be compared with std::to_string of a voxel
    // count.
    value.erase(std::remove(value.begin(), value.end(), ','), value.end());  // digit groups
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

TEST_F(GridIOTest, VdbPrintReadsAWrittenFileWithTheSameGrid) {
    if (!fs::exists(kVdbPrint)) GTEST_SKIP() << kVdbPrint << " is not installed";
    runtime->Set("io.GridName", "density");
    ASSERT_EQ(WritesOfOnePull(), 1);
    const auto sphere = GridAt(*runtime, "sphere.outVDBGrid");

    const std::string printed = RunTool(std::string(kVdbPrint) + " -l " + project + "/grid.vdb", project);
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(PrintedField(printed, "Name"), "density");
    EXPECT_EQ(PrintedField(printed, "Type"), sphere->type());
    EXPECT_EQ(PrintedField(printed, "class"), "level set");
    EXPECT_EQ(PrintedField(printed, "Number of active voxels"), std::to_string(sphere->activeVoxelCount()));
}

TEST_F(GridIOTest, ReadsASphereWrittenByVdbTool) {
    if (!fs::exists(kVdbTool) || !fs::exists(kVdbPrint)) GTEST_SKIP() << "OpenVDB's tools are not installed";
    const std::string file = project + "/ball.vdb";
    // RunTool returns an empty text on failure, so the command must both succeed and print
    // something to pass.
    ASSERT_FALSE(RunTool(std::string(kVdbTool) + " -sphere dim=64 radius=1.5 name=ball -write " + file, project).empty());
    const std::string printed = RunTool(std::string(kVdbPrint) + " -l " + file, project);

    AddReader("reader", "ball", "ball");
    const auto lines = PullLines("reader");
    ASSERT_EQ(lines.size(), 2u);
    const auto grid = GridAt(*runtime, "reader.outVDBGrid");
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getName(), "ball");
    EXPECT_TRUE(grid->isType<openvdb::FloatGrid>());
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
    // The count from vdb_print is independent of the node, so a match shows that the whole grid
    // was read.
    EXPECT_EQ(std::to_string(grid->activeVoxelCount()), PrintedField(printed, "Number of active voxels"));
}

}  // namespace
}  // namespace halvarn::test
