// String grids in .vdb files: a round trip that keeps every text, tile and state, refusal of
// files that were not written with the plug-in's string encoding, and string grids through the
// grid file node. Also run under valgrind (see CMakeLists.txt).
#include "support/plugin_fixture.h"
#include "string_grid.h"

#include <openvdb/openvdb.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace halvarn::test {
namespace {

using openvdb::Coord;

void WriteGrid(const std::string& path, const openvdb::GridBase::Ptr& grid) {
    openvdb::io::File file(path);
    file.write(openvdb::GridPtrVec{grid});
    file.close();
}

StringGrid::Ptr ReadStringGrid(const std::string& path, const std::string& name) {
    openvdb::io::File file(path);
    file.open(false);
    return openvdb::gridPtrCast<StringGrid>(file.readGrid(name));
}

/// Registers StringGrid for tests that read files without the plug-in loaded (the plug-in
/// registers it while it is loaded and unregisters it when it is unloaded).
void EnsureStringGridRegistered() {
    openvdb::initialize();
    if (!StringGrid::isRegistered()) StringGrid::registerGrid();
}

const std::string kLongText(100000, 'x');  // longer than one read chunk
const std::string kTextWithZero("a\0b", 3);

/// Every kind of place a text can live in a tree, each with a text of its own.
StringGrid::Ptr TextsEverywhere() {
    auto grid = StringGrid::create("background");
    grid->setName("words");
    StringTree& tree = grid->tree();
    tree.addTile(3, Coord(0, 0, 0), "root tile", true);
    tree.addTile(3, Coord(4096, 0, 0), "inactive root tile", false);
    tree.addTile(2, Coord(-4096, -4096, -4096), "upper tile", true);
    tree.addTile(1, Coord(-4096 + 256, -4096, -4096), "lower inactive tile", false);
    tree.addTile(1, Coord(-4096 + 384, -4096, -4096), "", true);

    // A leaf whose inactive values are all one text other than the background.
    auto* filled = tree.touchLeaf(Coord(-8, -8, -8));
    filled->fill("inactive fill", false);
    filled->setValueOn(Coord(-8, -8, -8), "9 lives");  // a text that begins with a digit
    filled->setValueOn(Coord(-7, -8, -8), "123");
    filled->setValueOn(Coord(-6, -8, -8), kLongText);
    // A leaf with several different inactive values.
    tree.setValueOn(Coord(-100, -1000, -1), "\xc3\xa9t\xc3\xa9");  // UTF-8
    tree.setValueOff(Coord(-101, -1000, -1), "first inactive");
    tree.setValueOff(Coord(-102, -1000, -1), "second inactive");
    tree.setValueOn(Coord(-103, -1000, -1), kTextWithZero);
    tree.setValueOn(Coord(-104, -1000, -1), "");
    return grid;
}

/// Every value and state of a, looked up in b.
void ExpectSameValues(const StringGrid& a, const StringGrid& b) {
    for (auto it = a.cbeginValueAll(); it; ++it) {
        const Coord xyz = it.getCoord();
        ASSERT_EQ(b.tree().getValue(xyz), *it) << xyz;
        ASSERT_EQ(b.tree().isValueOn(xyz), it.isValueOn()) << xyz;
    }
}

class StringGridFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureStringGridRegistered();
        folder = TemporaryFolder("string-grid");
        path = folder + "/words.vdb";
    }
    std::string folder, path;
};

TEST_F(StringGridFileTest, RoundTripKeepsEveryTextTileAndState) {
    const StringGrid::Ptr written = TextsEverywhere();
    WriteGrid(path, written);
    const StringGrid::Ptr read = ReadStringGrid(path, "words");
    ASSERT_NE(read, nullptr);

    EXPECT_EQ(read->background(), "background");
    EXPECT_EQ(read->tree().leafCount(), written->tree().leafCount());
    EXPECT_EQ(read->tree().activeTileCount(), written->tree().activeTileCount());
    EXPECT_EQ(read->activeVoxelCount(), written->activeVoxelCount());
    EXPECT_TRUE(read->tree().hasSameTopology(written->tree()));
    ExpectSameValues(*written, *read);
    ExpectSameValues(*read, *written);

    // A few places by name, so a lookup fault cannot hide behind the symmetric comparison.
    EXPECT_EQ(read->tree().getValue(Coord(100, 100, 100)), "root tile");
    EXPECT_EQ(read->tree().getValue(Coord(5000, 0, 0)), "inactive root tile");
    EXPECT_FALSE(read->tree().isValueOn(Coord(5000, 0, 0)));
    EXPECT_EQ(read->tree().getValue(Coord(-4000, -4000, -4000)), "upper tile");
    EXPECT_EQ(read->tree().getValue(Coord(-4096 + 260, -4096, -4096)), "lower inactive tile");
    EXPECT_EQ(read->tree().getValue(Coord(-8, -8, -8)), "9 lives");
    EXPECT_EQ(read->tree().getValue(Coord(-7, -8, -8)), "123");
    EXPECT_EQ(read->tree().getValue(Coord(-6, -8, -8)), kLongText);
    EXPECT_EQ(read->tree().getValue(Coord(-1, -1, -1)), "inactive fill");
    EXPECT_EQ(read->tree().getValue(Coord(-103, -1000, -1)), kTextWithZero);
    EXPECT_EQ(read->tree().getValue(Coord(-102, -1000, -1)), "second inactive");
    EXPECT_EQ(read->tree().getValue(Coord(-200, -200, -200)), "background");
}

TEST_F(StringGridFileTest, EmptyGridKeepsItsBackground) {
    auto grid = StringGrid::create("only background");
    grid->setName("words");
    WriteGrid(path, grid);
    const StringGrid::Ptr read = ReadStringGrid(path, "words");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->background(), "only background");
    EXPECT_TRUE(read->empty());
}

TEST_F(StringGridFileTest, FileWithoutTheMarkerIsRefused) {
    WriteGrid(path, TextsEverywhere());
    std::string bytes = ReadBytes(path);
    const std::size_t marker = bytes.find(string_io::kMarker);
    ASSERT_NE(marker, std::string::npos);
    // Where OpenVDB's own writer puts the raw bytes of the background's std::string.
    const char rawString[string_io::kMarkerSize] = {'\x10', '\x2e', '\x51', '\x7f', 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    bytes.replace(marker, string_io::kMarkerSize, rawString, string_io::kMarkerSize);
    WriteBytes(path, bytes);
    try {
        ReadStringGrid(path, "words");
        FAIL() << "a string grid without the marker was read";
    } catch (const openvdb::IoError& e) {
        EXPECT_STREQ(e.what(), "IoError: cannot read this string grid: it was not written with Halvarn's string encoding");
    }
}

TEST_F(StringGridFileTest, DamagedTextDataEndsInAnErrorNotInGarbage) {
    WriteGrid(path, TextsEverywhere());
    const std::string good = ReadBytes(path);

    // Cut inside the last leaf's texts.
    WriteBytes(path, good.substr(0, good.size() - 3));
    EXPECT_THROW(ReadStringGrid(path, "words"), openvdb::Exception);

    // A length of almost 4 GB: read in bounded chunks until the file ends, never allocated at once.
    std::string bytes = good;
    const std::size_t text = bytes.find("9 lives");
    ASSERT_NE(text, std::string::npos);
    const uint32_t hugeLength = 0xFFFFFFF0u;
    bytes.replace(text - sizeof(hugeLength), sizeof(hugeLength), reinterpret_cast<const char*>(&hugeLength),
                  sizeof(hugeLength));
    WriteBytes(path, bytes);
    try {
        ReadStringGrid(path, "words");
        FAIL() << "a damaged length was read";
    } catch (const openvdb::IoError& e) {
        EXPECT_STREQ(e.what(), "IoError: string grid data ends early: the file is truncated");
    }
}

// Through the plug-in: its own reader and writer of string grids.

class StringGridNodeTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        folder = TemporaryFolder("string-grid-node");
        WriteGrid(folder + "/in.vdb", TextsEverywhere());
        runtime->AddNode("reader", "VDB_GridIO");
        runtime->Set("reader.FilePath", folder);
        runtime->Set("reader.FileName", "in");
        runtime->Set("reader.GridName", "words");
        runtime->Set("reader.Mode", 1);
        runtime->AddNode("writer", "VDB_GridIO");
        runtime->Connect("reader.outVDBGrid", "writer.inVDBGrid");
        runtime->Set("writer.FilePath", folder);
        runtime->Set("writer.FileName", "out");
        runtime->Set("writer.GridName", "copied words");
        runtime->Set("writer.Mode", 2);
        runtime->TakeLog();
    }
    std::string folder;
};

TEST_F(StringGridNodeTest, ReadAndWrittenByTheNodeWithEveryText) {
    runtime->Pull({"writer.outVDBGrid"});
    const auto log = runtime->TakeLog();
    EXPECT_EQ(CountStartingWith(log, "[VDB][GRIDIO]: Readed at="), 1);
    EXPECT_EQ(CountStartingWith(log, "[VDB][GRIDIO]: Writed at="), 1);

    const auto read = openvdb::gridPtrCast<StringGrid>(GridAt(*runtime, "reader.outVDBGrid"));
    ASSERT_NE(read, nullptr);
    const StringGrid::Ptr original = TextsEverywhere();
    ExpectSameValues(*original, *read);

    const StringGrid::Ptr written = ReadStringGrid(folder + "/out.vdb", "copied words");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->background(), "background");
    ExpectSameValues(*original, *written);
    ExpectSameValues(*written, *original);
    EXPECT_EQ(read->getName(), "words");
}

TEST_F(StringGridNodeTest, NodeWarnsAboutAStringGridWithoutTheMarker) {
    std::string bytes = ReadBytes(folder + "/in.vdb");
    const std::size_t marker = bytes.find(string_io::kMarker);
    ASSERT_NE(marker, std::string::npos);
    bytes[marker] = 'h';
    WriteBytes(folder + "/in.vdb", bytes);
    runtime->Pull({"reader.outVDBGrid"});
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"WARNING : [VDB][GRIDIO]: IoError: cannot read this string grid: it was not "
                                       "written with Halvarn's string encoding"});
    EXPECT_EQ(GridAt(*runtime, "reader.outVDBGrid"), nullptr);
}

/// True when the plug-in's code is mapped into the process.
bool PluginIsMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libBrisaline.so") != std::string::npos) return true;
    return false;
}

TEST(StringGridRegistration, NoFactoryOfUnloadedCodeStaysRegistered) {
    openvdb::initialize();
    if (StringGrid::isRegistered()) StringGrid::unregisterGrid();  // let the plug-in register it
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        auto runtime = LoadedRuntime();
        EXPECT_TRUE(StringGrid::isRegistered());
        runtime.reset();
        EXPECT_TRUE(!StringGrid::isRegistered() || PluginIsMapped());
    }
    // A string grid read after reloading is made by live code.
    const std::string folder = TemporaryFolder("string-grid-reload");
    WriteGrid(folder + "/words.vdb", TextsEverywhere());
    auto runtime = LoadedRuntime();
    runtime->AddNode("reader", "VDB_GridIO");
    runtime->Set("reader.FilePath", folder);
    runtime->Set("reader.FileName", "words");
    runtime->Set("reader.GridName", "words");
    runtime->Set("reader.Mode", 1);
    runtime->Pull({"reader.outVDBGrid"});
    const auto read = openvdb::gridPtrCast<StringGrid>(GridAt(*runtime, "reader.outVDBGrid"));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->tree().getValue(Coord(-8, -8, -8)), "9 lives");
}

}  // namespace
}  // namespace halvarn::test
