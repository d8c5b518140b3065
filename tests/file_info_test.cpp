// The file summary command: argument count, the summary lines of every grid type, bad files,
// the host program's command line, and agreement with OpenVDB's vdb_print.
#include "support/plugin_fixture.h"
#include "string_grid.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace halvarn::test {
namespace {

namespace fs = std::filesystem;
using openvdb::Coord;

// Writes all the grids to one file at path in a single call. An empty vector is accepted too and
// gives a file with no grids in it.
void WriteGrids(const std::string& path, const openvdb::GridPtrVec& grids) {
    openvdb::io::File file(path);
    file.write(grids);
    file.close();
}

// Builds a grid with exactly two active voxels, 100 apart along x. A leaf spans 8 voxels, so the
// two values land in different leaves and a minimum or maximum has to be gathered across leaves.
// Callers pass a and b in either order; a value equal to the background, such as false in a bool
// grid, still counts as active because setValueOn sets the state as well.
template <class GridT>
typename GridT::Ptr GridWithValues(const std::string& name, const typename GridT::ValueType& a,
                                   const typename GridT::ValueType& b) {
    auto grid = GridT::create();
    grid->setName(name);
    grid->tree().setValueOn(Coord(0, 0, 0), a);
    grid->tree().setValueOn(Coord(100, 0, 0), b);
    return grid;
}

/// The memory line of a grid as the file gives it back.
std::string MemoryLine(const openvdb::GridBase& grid) {
    // Both divisions are on integers and drop the remainder, so a grid of 300000 bytes gives 0 for
    // MB and for GB.
    const int64_t bytes = static_cast<int64_t>(grid.memUsage());
    return "NbAllocatedBytes=" + std::to_string(bytes) + "| in MB=" + std::to_string(bytes / 1048576) +
           "| in GB=" + std::to_string(bytes / 1073741824);
}

const std::string kPrefix = "[VDB][GETFILEINFO]: ";
// Built from kPrefix, so it must stay below it: strings at namespace scope in one source file are
// initialised in the order of their definitions.
const std::string kSeparator = kPrefix + "############################################";

class FileInfoTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        folder = TemporaryFolder("file-info");
    }
    // Runs the command and returns its log split into lines. The status is expected to be OK in
    // every case, bad arguments and unreadable files included, so a failure shows in the log text
    // alone.
    std::vector<std::string> Run(const std::vector<std::string>& arguments) {
        EXPECT_EQ(runtime->RunCommand("VDBGetFileInfo", arguments), XSI::CStatus::OK);
        return Lines(runtime->TakeLog());
    }
    std::string folder;
};

TEST_F(FileInfoTest, OnlyOneArgumentIsAllowed) {
    const std::vector<std::string> warning = {"WARNING : " + kPrefix +
                                              "Only path to the target vdb file as argument is allowed!"};
    // The whole log is compared, so a second line, or one left over from an earlier run, fails the
    // test. Neither path in the second call is created here; a command that opened files before
    // counting its arguments would log something else.
    EXPECT_EQ(Run({}), warning);
    EXPECT_EQ(Run({folder + "/a.vdb", folder + "/b.vdb"}), warning);
}

TEST_F(FileInfoTest, SummarisesEveryGridInNameOrderWithTheValueLinesOfItsType) {
    const std::string path = folder + "/all.vdb";
    // The background is 3 and no voxel is active. The expected MinVal and MaxVal of 0 therefore
    // show that the background is not reported as a value.
    auto empty = openvdb::FloatGrid::create(3.f);
    empty->setName("j_float_without_active_values");
    empty->setGridClass(openvdb::GRID_LEVEL_SET);
    auto words = StringGrid::create("");
    words->setName("i_string");
    words->tree().setValueOn(Coord(1, 2, 3), "a text");
    // Written out of name order: the file gives its grids back ordered by name.
    WriteGrids(path, {
        empty,
        words,
        GridWithValues<openvdb::Vec3DGrid>("h_vec3d", {3, 4, 0}, {-1, 0, 0}),
        // Ordered by the vectors' own comparison, first component first: not per component.
        GridWithValues<openvdb::Vec3SGrid>("g_vec3s", {0.5f, 3.f, -1.f}, {0.5f, -2.f, 7.f}),
        GridWithValues<openvdb::Vec3IGrid>("f_vec3i", {1, 9, 9}, {2, 0, 0}),
        GridWithValues<openvdb::Int64Grid>("e_int64", -4294967297LL, 4294967301LL),  // beyond 32 bits
        GridWithValues<openvdb::Int32Grid>("d_int32", 42, -7),
        GridWithValues<openvdb::DoubleGrid>("c_double", 12345.678, 0.001),
        GridWithValues<openvdb::FloatGrid>("b_float", 0.125f, -2.5f),
        GridWithValues<openvdb::BoolGrid>("a_bool", true, false),
    });

    struct Expected {
        const char* name;
        const char* dataType;
        int activeVoxels;
        const char* gridClass;
        std::vector<std::string> valueLines;
    };
    // Rows stand in name order, since the row index serves as the expected grid number and as the
    // index into the grids read back. Floating-point values appear with six significant digits:
    // 12345.678 becomes 12345.7. The int64 values appear as their low 32 bits: -4294967297 is
    // -(2^32 + 1) and gives -1, 4294967301 is 2^32 + 5 and gives 5. Vector lengths follow the
    // chosen vectors, so the minimum can be the longer one: (1, 9, 9) sorts before (2, 0, 0), yet
    // its length is the square root of 163, cut to 12 for integers.
    const Expected expected[] = {
        {"a_bool", "bool", 2, "unknown", {"MinVal=false", "MaxVal=true"}},
        {"b_float", "float", 2, "unknown", {"MinVal=-2.5", "MaxVal=0.125"}},
        {"c_double", "double", 2, "unknown", {"MinVal=0.001", "MaxVal=12345.7"}},
        {"d_int32", "int32", 2, "unknown", {"MinVal=-7", "MaxVal=42"}},
        {"e_int64", "int64", 2, "unknown", {"MinVal=-1", "MaxVal=5"}},
        {"f_vec3i", "vec3i", 2, "unknown",
         {"MinVal(length)=12", "MaxVal(length)=2", "MinVal(xyz)=1 | 9 | 9", "MaxVal(xyz)=2 | 0 | 0"}},
        {"g_vec3s", "vec3s", 2, "unknown",
         {"MinVal(length)=7.29726", "MaxVal(length)=3.20156", "MinVal(xyz)=0.5 | -2 | 7", "MaxVal(xyz)=0.5 | 3 | -1"}},
        {"h_vec3d", "vec3d", 2, "unknown",
         {"MinVal(length)=1", "MaxVal(length)=5", "MinVal(xyz)=-1 | 0 | 0", "MaxVal(xyz)=3 | 4 | 0"}},
        {"i_string", "string", 1, "unknown", {}},
        {"j_float_without_active_values", "float", 0, "level set", {"MinVal=0", "MaxVal=0"}},
    };

    openvdb::io::File file(path);
    // False turns delayed loading off, so the voxel buffers are in memory when memUsage counts
    // them. The grids are read back from the file, not reused from above, because the memory line
    // describes a grid as loaded.
    file.open(false);
    const openvdb::GridPtrVecPtr grids = file.getGrids();
    // Stops the test on a mismatch, because the loop below indexes grids by the rows of expected.
    ASSERT_EQ(grids->size(), std::size(expected));

    std::vector<std::string> lines = {"INFO : " + kPrefix + "Total nbGrids in file=10"};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        std::vector<std::string> texts = {kSeparator,
                                          kPrefix + "VDBFile=" + path,
                                          kPrefix + "Grid number in file=" + std::to_string(i),
                                          kPrefix + "Name=" + e.name,
                                          kPrefix + "DataType=" + e.dataType,
                                          kPrefix + "NbActiveVoxels=" + std::to_string(e.activeVoxels),
                                          kPrefix + MemoryLine(*(*grids)[i]),
                                          kPrefix + "GridClass=" + e.gridClass};
        // A string grid has no value lines, so its closing separator directly follows GridClass.
        for (const std::string& line : e.valueLines) texts.push_back(kPrefix + line);
        texts.push_back(kSeparator);
        for (const std::string& text : texts) lines.push_back("INFO : " + text);
    }
    EXPECT_EQ(Run({path}), lines);
}

TEST_F(FileInfoTest, FileWithoutGridsGivesTheCountAlone) {
    const std::string path = folder + "/none.vdb";
    WriteGrids(path, {});
    EXPECT_EQ(Run({path}), std::vector<std::string>{"INFO : " + kPrefix + "Total nbGrids in file=0"});
}

TEST_F(FileInfoTest, BadFilesGiveOneWarningEndingWithThePath) {
    auto grid = GridWithValues<openvdb::FloatGrid>("density", 1.f, 2.f);
    WriteGrids(folder + "/good.vdb", {grid});
    const std::string good = ReadBytes(folder + "/good.vdb");
    WriteBytes(folder + "/empty.vdb", "");
    WriteBytes(folder + "/text.vdb", "A plain text file, renamed.\n");
    // Half of the bytes keeps the start of the file, so it is still recognised as VDB and fails as
    // truncated, unlike the empty and text files.
    WriteBytes(folder + "/truncated.vdb", good.substr(0, good.size() / 2));
    auto words = StringGrid::create("");
    words->setName("words");
    WriteGrids(folder + "/foreign_words.vdb", {words});
    std::string foreign = ReadBytes(folder + "/foreign_words.vdb");
    // Overwrites the first byte of the marker in place. The file keeps its length, so offsets
    // stored in it still hold and only the marker check can reject it. This relies on the marker
    // being written even for a grid without values.
    foreign[foreign.find(string_io::kMarker)] = 'h';
    WriteBytes(folder + "/foreign_words.vdb", foreign);

    struct Case {
        const char* file;
        std::string text;
    };
    // The command adds " : " and the path to every message, so the path appears twice where the
    // message already names the file, as for missing.vdb and truncated.vdb.
    const Case cases[] = {
        {"missing.vdb", "IoError: could not open file " + folder + "/missing.vdb"},
        {"empty.vdb", "IoError: not a VDB file"},
        {"text.vdb", "IoError: not a VDB file"},
        {"truncated.vdb", "IoError: file " + folder + "/truncated.vdb is truncated"},
        {"foreign_words.vdb", "IoError: cannot read this string grid: it was not written with Halvarn's string encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = folder + "/" + c.file;
        EXPECT_EQ(Run({path}), std::vector<std::string>{"WARNING : " + kPrefix + c.text + " : " + path});
    }
    // The runs on the bad files must leave the intact file beside them unchanged.
    EXPECT_EQ(ReadBytes(folder + "/good.vdb"), good);
}

TEST_F(FileInfoTest, HostProgramRunsTheCommandFromItsCommandLine) {
    const std::string path = folder + "/one.vdb";
    WriteGrids(path, {GridWithValues<openvdb::FloatGrid>("density", 1.f, 2.f)});
    const HostRun run = RunHostProgram({"command", "VDBGetFileInfo", path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Searches for single lines instead of comparing the whole output, so other text from the host
    // program does not matter. The closing newline pins the end of the line: a count of 10 would
    // not match.
    EXPECT_NE(run.out.find("INFO : " + kPrefix + "Total nbGrids in file=1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("INFO : " + kPrefix + "Name=density\n"), std::string::npos) << run.out;

    const std::string warning = "WARNING : " + kPrefix + "Only path to the target vdb file as argument is allowed!\n";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"command", "VDBGetFileInfo"},
          std::vector<std::string>{"command", "VDBGetFileInfo", path, path}}) {
        const HostRun wrong = RunHostProgram(arguments);
        // A wrong argument count is only a warning, so the program still exits with 0. The missing
        // Total line shows that no summary was started.
        EXPECT_EQ(wrong.exitCode, 0) << wrong.err;
        EXPECT_NE(wrong.out.find(warning), std::string::npos) << wrong.out;
        EXPECT_EQ(wrong.out.find(kPrefix + "Total"), std::string::npos) << wrong.out;
    }
}

/// The text after "label:" on vdb_print -l's line of that label, without digit groups.
std::string PrintedField(const std::string& printed, const std::string& label) {
    std::smatch match;
    // The leading newline and optional blanks tie the label to the start of a line, so "class"
    // does not match inside a longer label. The label goes into the pattern unescaped and must
    // hold no regex characters. Without a match the result is empty.
    if (!std::regex_search(printed, match, std::regex("\\n\\s*" + label + ":\\s*([^\\n]*)"))) return std::string();
    std::string value = match[1];
    // Removes digit groups, so "24,816" compares equal to the summary's 24816.
    value.erase(std::remove(value.begin(), value.end(), ','), value.end());
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

/// The value of one summary line, such as "MinVal" for "...: MinVal=-0.15".
std::string SummaryField(const std::vector<std::string>& lines, const std::string& label) {
    // Including "=" keeps "MinVal" from matching a "MinVal(length)=" line. The first match wins,
    // so with several grids this gives the first grid's value, and an absent label gives an empty
    // string.
    const std::string start = "INFO : " + kPrefix + label + "=";
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0) return line.substr(start.size());
    return std::string();
}

TEST_F(FileInfoTest, SummaryOfAVdbToolSphereAgreesWithVdbPrint) {
    const char* const vdbTool = "/usr/bin/vdb_tool";
    const char* const vdbPrint = "/usr/bin/vdb_print";
    if (!fs::exists(vdbTool) || !fs::exists(vdbPrint)) GTEST_SKIP() << "OpenVDB's tools are not installed";
    const std::string path = folder + "/ball.vdb";
    const std::string out = folder + "/tool.out";
    // Asserted, as is the next command, because every later comparison needs their output. The
    // second redirection overwrites the first, leaving only vdb_print's text in the file.
    ASSERT_EQ(std::system((std::string(vdbTool) + " -sphere dim=64 radius=1.5 name=ball -write " + path + " >" + out +
                           " 2>&1").c_str()), 0);
    ASSERT_EQ(std::system((std::string(vdbPrint) + " -l " + path + " >" + out + " 2>&1").c_str()), 0);
    const std::string printed = ReadBytes(out);

    const auto lines = Run({path});
    EXPECT_EQ(SummaryField(lines, "Total nbGrids in file"), "1");
    EXPECT_EQ(SummaryField(lines, "Name"), PrintedField(printed, "Name"));
    // vdb_print names the tree type, for example Tree_float_5_4_3, so the summary's bare value
    // type is wrapped to match.
    EXPECT_EQ("Tree_" + SummaryField(lines, "DataType") + "_5_4_3", PrintedField(printed, "Type"));
    EXPECT_EQ(SummaryField(lines, "NbActiveVoxels"), PrintedField(printed, "Number of active voxels"));
    EXPECT_EQ(SummaryField(lines, "GridClass"), PrintedField(printed, "class"));
    EXPECT_EQ(SummaryField(lines, "MinVal"), PrintedField(printed, "Min value"));
    EXPECT_EQ(SummaryField(lines, "MaxVal"), PrintedField(printed, "Max value"));
    // Both field helpers return an empty string for a missing label, so the comparisons above
    // would also hold if both sides lacked it. This rules that out for MinVal.
    EXPECT_FALSE(SummaryField(lines, "MinVal").empty());
}

}  // namespace
}  // namespace halvarn::test
