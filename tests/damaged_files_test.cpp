// Damaged .vdb files: variants of a few valid files (truncations, flipped bytes, changed counts,
// lengths, positions, compression flags, type names and transforms), read by the grid file node
// and by the file summary command, each in a process of its own under a memory and a time
// limit. Every variant must end in one warning or a correct read.
#include "support/plugin_fixture.h"
#include "support/sanitizer.h"
#include "string_grid.h"

#include <openvdb/openvdb.h>
#include <openvdb/io/Stream.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <type_traits>

// POSIX leaves the declaration of this variable to the program. ChildEnvironment walks it up to
// its closing null pointer.
extern char** environ;

namespace halvarn::test {
namespace {

using openvdb::Coord;

// Copies the bytes out instead of casting the pointer, because the fields of a file lie at
// arbitrary offsets without alignment. There is no range check: at + sizeof(T) must not pass the
// end of the bytes.
template <class T>
T Get(const std::string& bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// Takes the string by value, so the caller's valid file stays as it is and each variant starts
// from it. The length does not change, and offsets found in the original still hold in the result.
template <class T>
std::string With(std::string bytes, std::size_t at, T value) {
    std::memcpy(&bytes[at], &value, sizeof(T));
    return bytes;
}

// ---- the valid files

struct Fixture {
    // Goes in front of the variant names and is the key under which DamagedFileTextTest finds the
    // fixture.
    std::string name;
    std::string gridName;  // the grid the node reads
    std::string bytes;
};

/// Writes grids with the given compression and gives the file's bytes back.
std::string FileBytes(const std::string& folder, const openvdb::GridPtrVec& grids, uint32_t compression) {
    // Each call writes over the same path. That works because the bytes are read back before the
    // next fixture is written.
    const std::string path = folder + "/fixture.vdb";
    openvdb::io::File file(path);
    file.setCompression(compression);
    file.write(grids);
    // The file has to be closed before it is read back, so that all its bytes have reached the
    // disk.
    file.close();
    return ReadBytes(path);
}

/// A level set of two leaves and a tile (Blosc), three grids of other types (zlib, a half-float
/// grid and an instance among them), a string grid, and an uncompressed fog volume in a frustum.
std::vector<Fixture> Fixtures(const std::string& folder) {
    namespace io = openvdb::io;
    // Registers OpenVDB's grid, transform and metadata types, which a reader looks up by the names
    // stored in the file.
    openvdb::initialize();
    std::vector<Fixture> fixtures;

    auto surface = openvdb::FloatGrid::create(0.3f);
    surface->setName("surface");
    surface->setGridClass(openvdb::GRID_LEVEL_SET);
    surface->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
    for (int i = 0; i < 4; ++i) surface->tree().setValueOn(Coord(i, 2 * i, 20 - i), 0.05f * float(i) - 0.1f);
    // A tile of level 1 stands for one block of 8 x 8 x 8 voxels. At x = 256 it lies in another
    // lower internal node than the voxels above, and it is inactive with the negative background,
    // like the inside of a level set.
    surface->tree().addTile(1, Coord(256, 0, 0), -0.3f, false);
    fixtures.push_back({"levelset", "surface", FileBytes(folder, {surface}, io::COMPRESS_BLOSC | io::COMPRESS_ACTIVE_MASK)});

    auto counts = openvdb::Int32Grid::create(-1);
    counts->setName("counts");
    counts->tree().setValueOn(Coord(1, 2, 3), 42);
    // A tile of level 3 sits in the root itself and covers 4096 voxels along each axis. The test
    // of the damaged active flag needs this root tile in the first grid of the file.
    counts->tree().addTile(3, Coord(-4096, 0, 0), 7, true);
    auto flags = openvdb::BoolGrid::create(false);
    flags->setName("flags");
    flags->tree().setValueOn(Coord(-5, 6, 7), true);
    flags->tree().addTile(3, Coord(0, 4096, 0), true, true);
    auto vectors = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.f));
    vectors->setName("vectors");
    // Half floats take another path when values are read, so one grid of the file uses them.
    vectors->setSaveFloatAsHalf(true);
    vectors->tree().setValueOn(Coord(9, 9, 9), openvdb::Vec3s(1.f, 2.f, 3.f));
    auto shared = counts->copyGrid();  // written as an instance of counts
    shared->setName("shared");
    fixtures.push_back({"mixed", "counts",
                        FileBytes(folder, {counts, flags, vectors, shared}, io::COMPRESS_ZIP | io::COMPRESS_ACTIVE_MASK)});

    auto words = StringGrid::create("");
    words->setName("words");
    words->tree().setValueOn(Coord(0, 0, 0), "first");
    words->tree().setValueOn(Coord(100, 0, 0), "second");
    // DamagedStringTreesAreRefusedBeforeTheyAreBuilt adds up the bytes of this root tile, with 6
    // for its text. Another text here means another sum there.
    words->tree().addTile(3, Coord(8192, 0, 0), "a tile", true);
    fixtures.push_back({"strings", "words", FileBytes(folder, {words}, io::COMPRESS_BLOSC | io::COMPRESS_ACTIVE_MASK)});

    auto density = openvdb::FloatGrid::create(0.f);
    density->setName("density");
    density->setGridClass(openvdb::GRID_FOG_VOLUME);
    density->setTransform(openvdb::math::Transform::createFrustumTransform(
        openvdb::BBoxd(openvdb::Vec3d(0.0), openvdb::Vec3d(15.0)), 0.5, 2.0, 0.2));
    for (int i = 0; i < 6; ++i) density->tree().setValueOn(Coord(i, i, i), 0.1f * float(i + 1));
    // Without compression a flipped byte lands directly in a mask or a value, where the other
    // files would often fail in the decompressor first.
    fixtures.push_back({"frustum", "density", FileBytes(folder, {density}, io::COMPRESS_NONE)});
    return fixtures;
}

// ---- where the fields of a file lie

/// Offsets of the fields the generator changes, found by walking the file's known layout.
struct Layout {
    std::vector<std::pair<std::string, std::size_t>> counts;     // 32-bit counts and lengths
    std::vector<std::pair<std::string, std::size_t>> positions;  // 64-bit grid positions
    std::vector<std::size_t> compression;                        // each grid's compression flags
    std::vector<std::size_t> gridTypes;                          // each grid type name's length
    // Runs parallel to mapGrids: entry m of one belongs to entry m of the other. A frustum adds
    // two entries to both, one for its own numbers and one for the map nested in it.
    std::vector<std::pair<std::size_t, std::size_t>> mapNumbers;  // [begin, end) of transform doubles
    std::vector<std::string> mapGrids;                            // the grid of each of them
    std::vector<std::size_t> cuts;                               // field starts, for truncations
};

// The sizes follow from the doubles a map stores: 16 for a full matrix, five vectors of 3 for a
// scale map (120 bytes), six with a translation (144 bytes) and one for a translation alone (24
// bytes). A name that is not listed gives 0.
std::size_t MapBytes(const std::string& type) {
    if (type == "AffineMap" || type == "UnitaryMap") return 128;
    if (type == "ScaleMap" || type == "UniformScaleMap") return 120;
    if (type == "ScaleTranslateMap" || type == "UniformScaleTranslateMap") return 144;
    if (type == "TranslationMap") return 24;
    return 0;
}

// Strings in the file are a 32-bit length followed by the characters, without a terminator.
std::string StringAt(const std::string& bytes, std::size_t at) { return bytes.substr(at + 4, Get<uint32_t>(bytes, at)); }

// Follows the lengths and positions in the bytes without checking them, so it may be called on
// valid files only. It expects grid offsets and no file-level metadata, as the fixtures have.
Layout LayoutOf(const std::string& bytes) {
    Layout layout;
    // Each count is also a place to cut the file, just before the field is read.
    const auto count = [&](const std::string& name, std::size_t at) {
        layout.counts.emplace_back(name, at);
        layout.cuts.push_back(at);
    };
    const auto skipString = [&](std::size_t at) { return at + 4 + Get<uint32_t>(bytes, at); };
    // The header holds 8 bytes of magic number, 4 of format version, 8 of library version, 1
    // offsets flag and 36 of file id. The fields after the first thus start at 8, 12, 20 and 21,
    // and the id ends at 57.
    layout.cuts = {8, 12, 20, 21};
    std::size_t at = 57;  // after the magic number, versions, offsets flag and file id
    count("the file's metadata count", at);
    at += 4;  // the files here have no file-level metadata
    count("the grid count", at);
    const int32_t grids = Get<int32_t>(bytes, at);
    at += 4;
    for (int32_t g = 0; g < grids; ++g) {
        count("a grid name's length", at);
        const std::string gridName = StringAt(bytes, at);
        at = skipString(at);
        layout.gridTypes.push_back(at);
        count("a grid type's length", at);
        const std::string type = StringAt(bytes, at);
        at = skipString(at);
        // The third string of a descriptor names the grid whose tree is shared. A length above 0
        // marks an instance, which has no tree of its own in the file.
        const bool instance = Get<uint32_t>(bytes, at) > 0;
        at = skipString(at);
        for (const char* position : {"grid position", "block position", "end position"}) {
            layout.positions.emplace_back(position, at);
            layout.cuts.push_back(at);
            at += 8;
        }
        // The offset has just passed three positions of 8 bytes, so the end position lies 8 bytes
        // back and the grid position 24. The end must be read first, because the next line moves
        // the offset to the grid's own data.
        const std::size_t end = std::size_t(Get<int64_t>(bytes, at - 8));
        at = std::size_t(Get<int64_t>(bytes, at - 24));
        layout.compression.push_back(at);
        layout.cuts.push_back(at);
        at += 4;
        count("a grid's metadata count", at);
        const uint32_t items = Get<uint32_t>(bytes, at);
        at += 4;
        // A metadata item is three length-prefixed fields: name, type and value. The value can be
        // skipped without knowing its type.
        for (uint32_t i = 0; i < items; ++i) {
            count("a metadata name's length", at);
            at = skipString(at);
            count("a metadata type's length", at);
            at = skipString(at);
            count("a metadata value's length", at);
            at = skipString(at);
        }
        count("the transform type's length", at);
        const std::string map = StringAt(bytes, at);
        at = skipString(at);
        // A frustum stores 8 doubles of its own (a box of 6, the taper and the depth), then the
        // type name of a nested map and the 16 doubles of its matrix.
        if (map == "NonlinearFrustumMap") {
            layout.mapNumbers.emplace_back(at, at + 64);
            at = skipString(at + 64);
            layout.mapNumbers.emplace_back(at, at + 128);
            // One entry for the frustum's first range. The push after the branch adds the one for
            // the second, which keeps both lists the same length.
            layout.mapGrids.push_back(gridName);
            at += 128;
        } else {
            layout.mapNumbers.emplace_back(at, at + MapBytes(map));
            at += MapBytes(map);
        }
        layout.mapGrids.push_back(gridName);
        // An instance ends after its transform, so it has no root counts to change.
        if (!instance) {
            layout.cuts.push_back(at);
            at += 4;  // buffer count
            // The background value lies between the buffer count and the root counts, and its size
            // depends on the type: a marker and a string for text, 1 byte for bool, 12 for a
            // vector of floats and 4 for float or int32.
            if (type == "Tree_string_5_4_3") at = skipString(at + string_io::kMarkerSize);
            else at += type == "Tree_bool_5_4_3" ? 1 : type.find("vec3") != std::string::npos ? 12 : 4;
            count("the root tile count", at);
            count("the root child count", at + 4);
        }
        // Cutting one byte before the end leaves all of the grid but its last byte.
        layout.cuts.push_back(end - 1);
        // The next descriptor starts where the data of this grid ends.
        at = end;
    }
    return layout;
}

// ---- the variants

struct Variant {
    // Begins with the fixture's name. CheckVariants recognizes the untouched files by the text ":
    // unchanged" in it.
    std::string name;
    std::string bytes;
    bool mustWarn = false;     // a change that no correct read may accept
    bool commandOnly = false;  // ... of a grid that the node, reading another grid, does not read
};

/// How many variants of each kind: a few of each for the default run, many for the sweep.
struct Scale {
    bool everyField;  // else only the fields below, and only the first grid's positions
    // Small values such as 5 are wrong but plausible and must be measured against the space in the
    // block. Values near 0xffffffff would ask for gigabytes or overflow when multiplied by an item
    // size.
    std::vector<uint32_t> countValues;
    std::vector<uint32_t> compressionValues;
    std::vector<const char*> typeNames;
    std::vector<double> transformValues;
    // An upper limit: VariantsOf takes the smaller of this and the number of places it knows.
    std::size_t cuts;
    int flipsPerFile;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// Gives 3 cuts and 6 flipped bytes for each file, which keeps the number of child processes low
// enough for an ordinary test run.
const Scale kQuick = {false, {5, 1000, 0x7fffffffu, 0xffffffffu}, {8}, {"Tree_vec3s_5_4_3", "Tree_string_5_4_3"},
                      {0.0, kNaN}, 3, 6};
// The largest size_t as the cut count means a cut at each place that LayoutOf found.
const Scale kSweep = {true,
                      {0, 1, 2, 5, 1000, 0x10000, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu},
                      {0, 1, 2, 3, 4, 5, 6, 7, 8, 0x100},
                      {"Tree_float_5_4_3", "Tree_int32_5_4_3", "Tree_vec3s_5_4_3", "Tree_vec3d_5_4_3", "Tree_bool_5_4_3",
                       "Tree_double_5_4_3", "Tree_string_5_4_3", "Tree_ValueMask_5_4_3", "Tree_ptdataidx32_5_4_3",
                       "Tree_float_5_4_3_HalfFloat"},
                      {0.0, -1.0, kNaN, kInfinity, -kInfinity, 1e-300},
                      std::numeric_limits<std::size_t>::max(),
                      400};

/// The fields the default run changes: the counts OpenVDB trusts most.
bool KeyField(const std::string& field) {
    // Compares with the names that LayoutOf hands out, so a text changed there must be changed
    // here too, or the default run silently loses the field.
    return field == "a grid's metadata count" || field == "the transform type's length" ||
           field == "the root tile count" || field == "the root child count";
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Each variant changes one thing in the valid file, so a failure points at one field. Only changes
// that no correct read could accept are marked mustWarn; the others may end either way, as long as
// they end cleanly.
std::vector<Variant> VariantsOf(const Fixture& fixture, const Scale& scale) {
    const std::string& good = fixture.bytes;
    const Layout layout = LayoutOf(good);
    std::vector<Variant> variants;
    const auto add = [&](const std::string& what, std::string bytes, bool mustWarn = false, bool commandOnly = false) {
        variants.push_back({fixture.name + ": " + what, std::move(bytes), mustWarn, commandOnly});
    };

    std::vector<std::size_t> cuts = layout.cuts;
    // The limit can only shorten the list. The default run keeps the first three cuts, at 8, 12
    // and 20, which all fall in the file header.
    cuts.resize(std::min(cuts.size(), scale.cuts));
    for (std::size_t cut : cuts) add("cut at " + std::to_string(cut), good.substr(0, cut), true);

    for (const auto& [field, at] : layout.counts)
        if (scale.everyField || KeyField(field))
            for (uint32_t value : scale.countValues)
                if (value != Get<uint32_t>(good, at))
                    add(field + " at " + std::to_string(at) + " = " + Hex(value), With(good, at, value));
    // The three values stand for a place before the file, one inside its header and one past its
    // end.
    for (const auto& [field, at] : layout.positions) {
        // The default run changes the grid position of the first grid and skips all other
        // positions.
        if (!scale.everyField && (field != "grid position" || at != layout.positions.front().second)) continue;
        for (int64_t value : {int64_t(-1), int64_t(0), int64_t(good.size() + 100)})
            add(field + " at " + std::to_string(at) + " = " + std::to_string(value), With(good, at, value),
                field != "block position");  // an instance grid has no use for its block position
    }
    for (std::size_t at : layout.compression)
        for (uint32_t value : scale.compressionValues)
            if (value != Get<uint32_t>(good, at)) add("compression = " + Hex(value), With(good, at, value));

    // Other format versions: older ones in other layouts, and a newer one, which OpenVDB reads
    // in its newest layout.
    for (uint32_t version : {0u, 1u, 211u, 218u, 219u, 220u, 221u, 222u, 223u, 225u})
        add("format version " + std::to_string(version), With(good, 8, version), version < 219);

    // Type names: of the same length in place, of other lengths with the file shifted.
    for (std::size_t at : layout.gridTypes) {
        const std::string type = StringAt(good, at);
        for (const char* other : scale.typeNames) {
            // The unchanged type would give back the valid file under the name of a damaged one.
            if (type == other) continue;
            std::string bytes = good;
            // Replaces the length and the text together, with four zero bytes holding the place of
            // the new length, which With fills in next. A name of another length shifts all bytes
            // after it, while the stored positions keep their old values.
            bytes.replace(at, 4 + type.size(), std::string(4, '\0') + other);
            add(std::string("type ") + other, With(bytes, at, uint32_t(std::strlen(other))));
        }
    }

    // Transforms that cannot be right.
    for (std::size_t m = 0; m < layout.mapNumbers.size(); ++m)
        for (double value : scale.transformValues) {
            // Each double of the range gets the same value, including numbers the map derives from
            // others, such as inverse scales.
            std::string bytes = good;
            const auto [begin, end] = layout.mapNumbers[m];
            for (std::size_t at = begin; at < end; at += sizeof(double)) bytes = With(bytes, at, value);
            // The node reads one grid by name, so a bad transform in another grid must be reported
            // by the command alone.
            add("transform values of \"" + layout.mapGrids[m] + "\" = " + std::to_string(value), bytes, true,
                layout.mapGrids[m] != fixture.gridName);
        }

    // A fixed seed gives the same offsets and masks on each run as long as the file keeps its
    // length, so a failing variant can be found again.
    std::mt19937 random(20261226u + static_cast<uint32_t>(good.size()));
    for (int i = 0; i < scale.flipsPerFile; ++i) {
        const std::size_t at = random() % good.size();
        // The mask lies between 1 and 255. A mask of 0 would leave the byte as it was.
        const char mask = static_cast<char>(1 + random() % 255);
        std::string bytes = good;
        bytes[at] ^= mask;
        // The cast to uint8_t matters: a char from 0x80 up may be negative and would be printed
        // with all its upper bits set.
        add("byte " + std::to_string(at) + " ^= " + Hex(uint8_t(mask)), bytes);
    }
    return variants;
}

// ---- files in older layouts

openvdb::FloatGrid::Ptr SmallFloatGrid(const std::string& name, openvdb::math::Transform::Ptr transform) {
    // The voxels run from (0, 0, 0) to (12, -4, 28) and their y goes below zero, so the root gets
    // two children, on either side of y = 0. With the tile added below, the tree has voxels and
    // tiles but no root tile.
    auto grid = openvdb::FloatGrid::create(0.5f);
    grid->setName(name);
    grid->setTransform(transform);
    for (int i = 0; i < 5; ++i) grid->tree().setValueOn(Coord(3 * i, -i, 7 * i), 0.25f * float(i) - 0.3f);
    grid->tree().addTile(1, Coord(64, 64, 64), -0.75f, true);
    return grid;
}

/// Writes a float grid in the layout of an older format version (from the newer transform to
/// before node mask compression), uncompressed: no compression flags per grid, internal nodes
/// holding only their tile values, leaves their origin and one buffer of every value. Before
/// selective compression every buffer is a zlib chunk, here one stored raw (a negative length).
class OldLayoutWriter {
public:
    explicit OldLayoutWriter(uint32_t version) : mVersion(version) {}

    // Writes the file front to back with zeros for the three grid positions, which are unknown
    // until the data has been written, and puts the real numbers into the finished string at the
    // end.
    std::string Write(const openvdb::FloatGrid& grid) {
        Put(int64_t(openvdb::OPENVDB_MAGIC));
        Put(mVersion);
        Put(uint32_t(1));
        Put(uint32_t(0));  // library version 1.0
        Put(char(1));      // grid offsets
        // From this version on the header has one more byte before the file id, which then starts
        // at offset 22 instead of 21.
        if (mVersion >= openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION) Put(char(0));  // not compressed
        // The id is 36 characters without a length in front, so its length must not change.
        mOut << "01234567-89ab-cdef-0123-456789abcdef";
        Put(uint32_t(0));  // no file metadata
        Put(int32_t(1));
        PutText(grid.getName());
        PutText(grid.type());
        PutText("");  // no instance parent
        // Remembers where the three placeholder positions begin, for the copy at the end.
        const std::size_t positions = Position();
        for (int i = 0; i < 3; ++i) Put(int64_t(0));
        const int64_t gridPos = Position();
        openvdb::MetaMap meta;
        meta.insertMeta("name", openvdb::StringMetadata(grid.getName()));
        meta.writeMeta(mOut);
        grid.transform().write(mOut);
        const auto& root = grid.tree().root();
        Put(int32_t(1));  // buffer count
        Put(root.background());
        // The count goes into the file before the tiles themselves, so they are walked once just
        // to count them. This iterator visits the root's tiles and not its children.
        uint32_t tiles = 0;
        for (auto it = root.cbeginValueAll(); it; ++it) ++tiles;
        Put(tiles);
        Put(uint32_t(root.childCount()));
        // A root tile is its origin, its value and one byte for the active flag. The reader relies
        // on this order, with all tiles before the first child.
        for (auto it = root.cbeginValueAll(); it; ++it) {
            Put(it.getCoord());
            Put(*it);
            Put(char(it.isValueOn()));
        }
        // Each child writes its origin here and then its whole subtree, depth first.
        for (auto it = root.cbeginChildOn(); it; ++it) {
            Put(it.getCoord());
            PutTopology(*it);
        }
        // The topology ends here and the leaf buffers begin, which is what the block position in
        // the descriptor points to.
        const int64_t blockPos = Position();
        // The leaves come in the order in which their topology was written. The file holds no
        // index for them, so a reader matches them by order alone.
        for (auto leaf = grid.tree().cbeginLeaf(); leaf; ++leaf) {
            mOut.write(reinterpret_cast<const char*>(&leaf->getValueMask()), leaf->getValueMask().memUsage());
            Put(leaf->origin());
            Put(int8_t(1));
            // All 512 values of a leaf are written, inactive ones included, since this layout is
            // older than mask compression.
            PutData(leaf->buffer().data(), openvdb::FloatTree::LeafNodeType::SIZE);
        }
        const int64_t written[3] = {gridPos, blockPos, Position()};
        std::string bytes = mOut.str();
        // Copies grid, block and end position as one run of 24 bytes, in the order in which the
        // descriptor stores them.
        std::memcpy(&bytes[positions], written, sizeof(written));
        return bytes;
    }

private:
    // Writes the value's memory as it stands, so it fits plain numbers and not types that own
    // other memory.
    template <class T>
    void Put(const T& value) {
        mOut.write(reinterpret_cast<const char*>(&value), sizeof(T));
    }
    // For a coordinate the compiler prefers this overload to the template. It writes the three
    // 32-bit components, 12 bytes.
    void Put(const Coord& xyz) { mOut.write(reinterpret_cast<const char*>(xyz.asPointer()), 12); }
    void PutText(const std::string& text) {
        Put(uint32_t(text.size()));
        mOut << text;
    }
    int64_t Position() { return int64_t(mOut.tellp()); }
    void PutData(const float* values, std::size_t count) {
        // Older readers expect a 64-bit size in front of each buffer, and a negative one means raw
        // bytes. The 512 floats of a leaf give -2048, followed by 2048 bytes.
        if (mVersion < openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION) Put(-int64_t(count * sizeof(float)));
        mOut.write(reinterpret_cast<const char*>(values), std::streamsize(count * sizeof(float)));
    }
    template <class NodeT>
    void PutTopology(const NodeT& node) {
        // A leaf adds nothing but its value mask here; its values follow in the second part of the
        // file.
        if constexpr (NodeT::LEVEL == 0) {
            mOut.write(reinterpret_cast<const char*>(&node.getValueMask()), node.getValueMask().memUsage());
        } else {
            mOut.write(reinterpret_cast<const char*>(&node.getChildMask()), node.getChildMask().memUsage());
            mOut.write(reinterpret_cast<const char*>(&node.getValueMask()), node.getValueMask().memUsage());
            std::vector<float> tiles;
            // A table entry holds either a child pointer or a tile value, and the child mask tells
            // which. Reading the value where a child sits would give the bytes of a pointer, so
            // those entries are skipped.
            for (openvdb::Index i = 0; i < NodeT::NUM_VALUES; ++i)
                if (!node.isChildMaskOn(i)) tiles.push_back(node.getTable()[i].getValue());
            PutData(tiles.data(), tiles.size());
            // The children follow in mask order, which is how a reader assigns them to the bits it
            // has just read.
            for (auto it = node.cbeginChildOn(); it; ++it) PutTopology(*it);
        }
    }

    uint32_t mVersion;
    std::ostringstream mOut;
};

/// Variants of a file in an older layout, whose fields the layout above does not know: cuts and
/// flipped bytes, most of them in the header, the descriptor and the start of the block.
std::vector<Variant> OldLayoutVariants(const Fixture& fixture, const Scale& scale) {
    std::vector<Variant> variants;
    const std::string& good = fixture.bytes;
    std::mt19937 random(20261230u + static_cast<uint32_t>(good.size()));
    // The sweep's cut count has no bound, so it is capped at 12 here, where the places are drawn
    // at random and not taken from a list.
    for (std::size_t i = 0; i < std::min<std::size_t>(scale.cuts, 12); ++i) {
        const std::size_t cut = random() % good.size();
        variants.push_back({fixture.name + ": cut at " + std::to_string(cut), good.substr(0, cut), true});
    }
    for (int i = 0; i < scale.flipsPerFile; ++i) {
        // Even passes stay within the first 4096 bytes, where the header and the descriptor lie,
        // and odd ones pick from the whole file. Drawn evenly, most flips would land in the large
        // value buffers.
        const std::size_t at = random() % (i % 2 ? good.size() : std::min<std::size_t>(good.size(), 4096));
        const char mask = static_cast<char>(1 + random() % 255);
        std::string bytes = good;
        bytes[at] ^= mask;
        variants.push_back({fixture.name + ": byte " + std::to_string(at) + " ^= " + Hex(uint8_t(mask)), bytes});
    }
    return variants;
}

// ---- one process per read

enum class Outcome { kWarning, kAccepted, kCrash, kHang, kHugeAllocation };

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kWarning: return "clean warning";
        case Outcome::kAccepted: return "accepted";
        case Outcome::kCrash: return "crash";
        case Outcome::kHang: return "hang";
        case Outcome::kHugeAllocation: return "huge allocation";
    }
    return "";
}


// 512 MiB of address space. A reader that believes a count such as 0x7fffffff runs into this
// limit, so the failed allocation shows up instead of filling the machine's memory.
constexpr rlim_t kAddressSpaceBytes = rlim_t(512) << 20;
// AddressSanitizer makes the child much slower, hence the longer limit for such builds.
const auto kTimeLimit = std::chrono::seconds(kAddressSanitizer ? 60 : 5);

struct Read {
    std::vector<std::string> arguments;  // the host program's
    std::string folder;                  // holds out and err
    std::string warningStart;            // the target's warning line
    std::string successStart;            // the target's line of a read that worked
    // Starts as a crash, so a read that was never classified counts as a failure.
    Outcome outcome = Outcome::kCrash;
    std::string detail;
};

/// The environment of a child: this one's, with few malloc arenas (each thread's would count
/// against the address-space limit) and, under AddressSanitizer, its own allocation limit.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
        const std::string text = *variable;
        // The inherited ASAN_OPTIONS entry is left out because a new one is added below; two
        // entries of one name would leave it open which of them the child sees.
        if (text.rfind("ASAN_OPTIONS=", 0) != 0) variables.push_back(text);
    }
    variables.push_back("MALLOC_ARENA_MAX=2");
    if (kAddressSanitizer) {
        // Options the caller set are kept and the allocation limit goes after them, separated by a
        // colon. This limit replaces the address-space limit, which Launch does not set under
        // AddressSanitizer.
        const char* options = std::getenv("ASAN_OPTIONS");
        variables.push_back(std::string("ASAN_OPTIONS=") + (options ? std::string(options) + ":" : "") +
                            "max_allocation_size_mb=" + std::to_string(kAddressSpaceBytes >> 20));
    }
    return variables;
}

pid_t Launch(const Read& read, const std::vector<std::string>& environment) {
    // All strings and pointer lists are built before the fork, since allocating memory between
    // fork and exec is not allowed in a program with threads. The pointers refer to the local
    // copies below, which have to live until execve.
    std::vector<char*> argv, envp;
    const std::string program = HALVARN_HOST_PATH;
    const char* host = std::getenv("HALVARN_DAMAGED_FILES_HOST");  // another build's host, to compare
    std::string programPath = host ? host : program;
    argv.push_back(programPath.data());
    std::vector<std::string> arguments = read.arguments;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string out = read.folder + "/out", err = read.folder + "/err";

    const pid_t pid = fork();
    // The parent leaves here with the child's id, or with -1 when the fork failed, which RunAll
    // checks.
    if (pid != 0) return pid;
    // The child: only async-signal-safe calls until exec.
    const int outFile = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Uses _exit and not exit, so the child does not run the parent's exit handlers or write out
    // its buffered output a second time.
    if (outFile < 0 || errFile < 0) _exit(126);
    dup2(outFile, 1);
    dup2(errFile, 2);
    // Crashes are expected among the outcomes, and a core file for each would fill the disk.
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // AddressSanitizer reserves a huge range of addresses for its shadow memory and could not
    // start under this limit.
    if (!kAddressSanitizer) {
        const rlimit space = {kAddressSpaceBytes, kAddressSpaceBytes};
        setrlimit(RLIMIT_AS, &space);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed. The exit status is not 0, so Classify reports a crash.
    _exit(127);
}

// The order of the checks decides the outcome. A killed child also looks like a crash, and so does
// one that died of bad_alloc, so both are recognized before the exit status is looked at. A
// warning counts only when the child then ended with status 0.
void Classify(Read& read, int status, bool timedOut) {
    const std::string out = ReadBytes(read.folder + "/out"), err = ReadBytes(read.folder + "/err");
    const auto has = [&](const std::string& text) {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    };
    // Gives the text from the first match in the standard output to the end of that line, or an
    // empty string when there is no match.
    const auto lineStarting = [&](const std::string& start) {
        const std::size_t at = out.find(start);
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    read.detail = lineStarting(read.warningStart);
    if (timedOut) read.outcome = Outcome::kHang;
    else if (has("bad_alloc") || has("allocation-size-too-big") || has("allocator is trying to allocate") ||
             has("out of memory"))
        read.outcome = Outcome::kHugeAllocation;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || has("runtime error:") || has("Sanitizer"))
        read.outcome = Outcome::kCrash;
    else if (!read.detail.empty())
        read.outcome = Outcome::kWarning;
    else if (!lineStarting(read.successStart).empty())
        read.outcome = Outcome::kAccepted;
    else
        read.outcome = Outcome::kCrash;  // neither line: the read never finished
    // Without a warning line, the first 300 bytes of the error output help to explain the failure.
    if (read.detail.empty()) read.detail = err.substr(0, 300);
}

/// Runs the reads, a few at a time, each killed when it outlives the time limit.
void RunAll(std::vector<Read>& reads) {
    const std::vector<std::string> environment = ChildEnvironment();
    // Takes a third of the hardware threads but at least 1 and at most 4: 6 threads give 2
    // children and 32 give 4. An unknown thread count is reported as 0 and gives 1.
    const std::size_t parallel = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 3, 1, 4);
    struct Running {
        std::size_t read;
        std::chrono::steady_clock::time_point start;
        bool killed = false;
    };
    // Keyed by process id, since waitpid reports children in the order they end and not in the
    // order they were started.
    std::map<pid_t, Running> running;
    std::size_t next = 0;
    while (next < reads.size() || !running.empty()) {
        while (next < reads.size() && running.size() < parallel) {
            const pid_t pid = Launch(reads[next], environment);
            ASSERT_GT(pid, 0);
            running[pid] = {next++, std::chrono::steady_clock::now()};
        }
        int status = 0;
        // With WNOHANG the call returns at once when no child has ended, so the loop can go on to
        // check the time limits.
        const pid_t done = waitpid(-1, &status, WNOHANG);
        // Waiting for -1 collects a child of this process whichever it is; ids that are not in the
        // map are ignored.
        if (done > 0 && running.count(done)) {
            Classify(reads[running[done].read], status, running[done].killed);
            running.erase(done);
            // Goes back to the start at once, so the free slot is filled before the loop sleeps.
            continue;
        }
        for (auto& [pid, run] : running)
            if (!run.killed && std::chrono::steady_clock::now() - run.start > kTimeLimit) {
                kill(pid, SIGKILL);
                // The entry stays in the map until waitpid returns the killed child. The flag then
                // makes Classify report a hang, and until then it prevents a second kill.
                run.killed = true;
            }
        // A short pause keeps the loop from using a whole core while it waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

const std::string kNodeWarning = "WARNING : [VDB][GRIDIO]: ";
const std::string kCommandWarning = "WARNING : [VDB][GETFILEINFO]: ";

/// Writes each variant into a folder of its own, with a graph that reads it through the grid
/// file node and hands the grid to a deep copy, and sets up both reads.
std::vector<Read> ReadsOf(const std::vector<Variant>& variants, const std::vector<std::string>& gridNames,
                          const std::string& folder) {
    // Adds two reads for each variant, the node's and then the command's. CheckVariants depends on
    // that order: read i belongs to variant i / 2, and an odd i is the command.
    std::vector<Read> reads;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const std::string dir = folder + "/" + std::to_string(i);
        std::filesystem::create_directories(dir + "/node");
        std::filesystem::create_directories(dir + "/command");
        WriteBytes(dir + "/variant.vdb", variants[i].bytes);
        // The grid name goes into the JSON unescaped, so it must not contain quotes or
        // backslashes. The copy node goes through all the values, which also brings up damage in
        // buffers that OpenVDB may load only when they are used.
        const std::string graph = R"({"nodes": {
  "reader": {"type": "VDB_GridIO", "ports": {"Mode": 1, "FilePath": "[Project Path]", "FileName": "variant", "GridName": ")" +
                                  gridNames[i] + R"("}},
  "copy": {"type": "VDB_CopyGrid"}},
 "connections": [["reader.outVDBGrid", "copy.inVDBGrid"]],
 "passes": [{"pull": ["copy.outVDBGrid"]}]})";
        WriteBytes(dir + "/read.json", graph);
        Read node, command;
        // The variant's folder is passed as the project path, which the graph names as [Project
        // Path]. Each child thus reads its own file although all graphs look alike.
        node.arguments = {"--project-path", dir, "run", dir + "/read.json"};
        node.folder = dir + "/node";
        node.warningStart = kNodeWarning;
        node.successStart = "INFO : [VDB][GRIDIO]: Readed at=";
        command.arguments = {"command", "VDBGetFileInfo", dir + "/variant.vdb"};
        command.folder = dir + "/command";
        command.warningStart = kCommandWarning;
        command.successStart = "INFO : [VDB][GETFILEINFO]: Total nbGrids in file=";
        reads.push_back(node);
        reads.push_back(command);
    }
    return reads;
}

/// Generates the variants of every fixture, reads each through both targets, prints the table
/// of outcomes and checks that every read ended in a warning or a correct read.
void CheckVariants(const Scale& scale) {
    const std::string folder = TemporaryFolder("damaged-files");
    std::vector<Variant> variants;
    std::vector<std::string> gridNames;
    for (const Fixture& fixture : Fixtures(folder)) {
        // The unchanged file goes first, as a control: if it were refused, the warnings for its
        // variants would prove nothing.
        variants.push_back({fixture.name + ": unchanged", fixture.bytes, false});
        gridNames.push_back(fixture.gridName);
        for (Variant& variant : VariantsOf(fixture, scale)) {
            variants.push_back(std::move(variant));
            // One grid name is added for each variant, because ReadsOf pairs the two lists by
            // index.
            gridNames.push_back(fixture.gridName);
        }
    }
    for (const uint32_t version : {openvdb::OPENVDB_FILE_VERSION_NEW_TRANSFORM,
                                   openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION,
                                   openvdb::OPENVDB_FILE_VERSION_FLOAT_FRUSTUM_BBOX}) {
        const auto grid = SmallFloatGrid("density", openvdb::math::Transform::createLinearTransform(0.1));
        const Fixture old{"layout " + std::to_string(version), "density", OldLayoutWriter(version).Write(*grid)};
        variants.push_back({old.name + ": unchanged", old.bytes, false});
        gridNames.push_back(old.gridName);
        // These files have their own generator, since LayoutOf knows only the newest layout.
        for (Variant& variant : OldLayoutVariants(old, scale)) {
            variants.push_back(std::move(variant));
            gridNames.push_back(old.gridName);
        }
    }
    std::vector<Read> reads = ReadsOf(variants, gridNames, folder);
    RunAll(reads);

    // One table for the node and one for the command, chosen by the parity of the read's index.
    std::map<Outcome, int> table[2];
    for (std::size_t i = 0; i < reads.size(); ++i) ++table[i % 2][reads[i].outcome];
    std::printf("%zu variants          node  command\n", variants.size());
    for (Outcome outcome : {Outcome::kWarning, Outcome::kAccepted, Outcome::kCrash, Outcome::kHang,
                            Outcome::kHugeAllocation})
        std::printf("  %-16s %6d %8d\n", OutcomeName(outcome), table[0][outcome], table[1][outcome]);

    for (std::size_t i = 0; i < reads.size(); ++i) {
        const Variant& variant = variants[i / 2];
        const Read& read = reads[i];
        SCOPED_TRACE(variant.name + (i % 2 ? " (command)" : " (node)"));
        EXPECT_TRUE(read.outcome == Outcome::kWarning || read.outcome == Outcome::kAccepted)
            << OutcomeName(read.outcome) << ": " << read.detail;
        // Leaves out the node's read when the change lies in a grid that it does not open.
        if (variant.mustWarn && !(variant.commandOnly && i % 2 == 0)) {
            EXPECT_EQ(read.outcome, Outcome::kWarning) << read.detail;
        }
        if (variant.name.find(": unchanged") != std::string::npos) {
            EXPECT_EQ(read.outcome, Outcome::kAccepted) << read.detail;
        }
        // A warning that speaks of a file has to use one of the three known wordings. Warnings in
        // other words, such as a refused memory budget, are not held to this.
        if (read.outcome == Outcome::kWarning && read.detail.find("IoError: file ") != std::string::npos) {
            EXPECT_TRUE(read.detail.find(" is truncated") != std::string::npos ||
                        read.detail.find(" is damaged: ") != std::string::npos ||
                        read.detail.find(" cannot be read: ") != std::string::npos)
                << read.detail;
        }
    }
    std::filesystem::remove_all(folder);
}

/// The offset of a field of the layout, by its name (the n-th of that name).
std::size_t FieldAt(const Layout& layout, const std::string& field, int n = 0) {
    // The counter goes down only where the name matches, so n = 0 gives the first field of that
    // name and n = 1 the second.
    for (const auto& [name, at] : layout.counts)
        if (name == field && n-- == 0) return at;
    // The missing name is recorded as a failure, while the 0 only lets the caller go on.
    ADD_FAILURE() << "no field " << field;
    return 0;
}

/// What the node and the command say of one damaged file, in this process.
class DamagedFileTextTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        folder = TemporaryFolder("damaged-file-text");
        // The fixture is moved in the assignment itself, after its name has been used to find the
        // place in the map.
        for (Fixture& fixture : Fixtures(folder)) fixtures[fixture.name] = std::move(fixture);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    /// The command's lines for the bytes written to a file of the given name.
    std::vector<std::string> Summary(const std::string& fileName, const std::string& bytes) {
        // Files of one name overwrite each other within a test, so each call sees just the bytes
        // it was given.
        const std::string path = folder + "/" + fileName;
        WriteBytes(path, bytes);
        // The command returns OK for damaged files too; the damage shows in the log alone. Taking
        // the log also clears it for the next call.
        EXPECT_EQ(runtime->RunCommand("VDBGetFileInfo", {path}), XSI::CStatus::OK);
        return Lines(runtime->TakeLog());
    }
    std::string folder;
    std::map<std::string, Fixture> fixtures;
};

TEST_F(DamagedFileTextTest, EachDamageIsNamedInOneWarningLine) {
    const std::string& surface = fixtures["levelset"].bytes;
    const Layout surfaceLayout = LayoutOf(surface);
    const std::string& mixed = fixtures["mixed"].bytes;
    const Layout mixedLayout = LayoutOf(mixed);
    const std::string& words = fixtures["strings"].bytes;
    const Layout wordsLayout = LayoutOf(words);
    // The offset of the first double of the transform. The byte before it is the last letter of
    // the map's type name, which unknownMap changes without moving anything.
    const std::size_t transform = surfaceLayout.mapNumbers[0].first;
    // The first match belongs to "counts", the first grid of the file and the one with an active
    // root tile.
    const std::size_t tileCount = FieldAt(mixedLayout, "the root tile count");
    // Overwrites all the doubles of the map, because a map stores derived numbers next to its
    // scale.
    const auto allNumbers = [&](double value) {
        std::string bytes = surface;
        for (std::size_t at = transform; at < surfaceLayout.mapNumbers[0].second; at += 8) bytes = With(bytes, at, value);
        return bytes;
    };
    std::string unknownMap = surface;
    unknownMap[transform - 1] = 'q';  // UniformScaleMap becomes UniformScaleMaq

    struct Case {
        const char* name;
        std::string bytes;
        std::string text;  // after "file P is damaged: "
    };
    const Case cases[] = {
        {"tiles", With(surface, FieldAt(surfaceLayout, "the root tile count"), 0x7fffffffu),
         "grid \"surface\": the root tile count 2147483647 does not fit in the grid's block"},
        {"children", With(surface, FieldAt(surfaceLayout, "the root child count"), 0xffffffffu),
         "grid \"surface\": the root child count 4294967295 does not fit in the grid's block"},
        {"string children", With(words, FieldAt(wordsLayout, "the root child count"), 5u),
         "grid \"words\": the root child count 5 does not fit in the grid's block"},
        {"metadata", With(surface, FieldAt(surfaceLayout, "a metadata value's length"), 0xffffffffu),
         "grid \"surface\": the value of metadata \"class\" does not fit in the grid's block"},
        {"compression", With(surface, surfaceLayout.compression[0], 8u),
         "grid \"surface\": the compression flags 0x8 are not known"},
        {"zero voxels", allNumbers(0.0), "grid \"surface\": the transform's voxel size is not a positive number"},
        {"negative voxels", allNumbers(-1.0), "grid \"surface\": the transform's voxel size is not a positive number"},
        {"nan voxels", allNumbers(kNaN), "grid \"surface\": the transform holds a value that is not finite"},
        {"unknown map", unknownMap, "grid \"surface\": the transform's type \"UniformScaleMaq\" is not known"},
        // The first tile's active flag follows the tile count, the child count, the origin and the value.
        {"active flag", With(mixed, tileCount + 4 + 4 + 12 + 4, uint8_t(64)),
         "grid \"counts\": a root tile's active flag holds 64, not 0 or 1"},
        {"grid position", With(surface, surfaceLayout.positions[0].second, int64_t(-1)),
         "the positions of grid \"surface\" do not lie in its part of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/damaged.vdb";
        // Comparing the whole list also makes sure that nothing follows the warning, such as a
        // half-finished summary. The path appears twice, since the command adds it once more at
        // the end.
        EXPECT_EQ(Summary("damaged.vdb", c.bytes),
                  std::vector<std::string>{"WARNING : [VDB][GETFILEINFO]: IoError: file " + path + " is damaged: " +
                                           c.text + " : " + path});
    }
}

TEST_F(DamagedFileTextTest, DamagedStringTreesAreRefusedBeforeTheyAreBuilt) {
    // A bit set in the child mask of the first internal node, at three places:
    // the string reader would stop inside a half-built node.
    const std::string& words = fixtures["strings"].bytes;
    const std::size_t childCount = FieldAt(LayoutOf(words), "the root child count");
    // From the root child count it is 4 bytes for the count itself, 23 for the tile (origin 12,
    // text length 4, text 6, flag 1) and 12 for the child's origin, 39 in all.
    const std::size_t childMask = childCount + 4 + (12 + 4 + 6 + 1) + 12;  // after the one tile and the child's origin
    // The mask of an upper internal node has 32 x 32 x 32 bits, which is 4096 bytes, so 4095 is
    // its last byte.
    for (const std::size_t at : {childMask, childMask + 100, childMask + 4095}) {
        SCOPED_TRACE(at);
        std::string bytes = words;
        // Both voxels of the grid lie in the node's first child, which is bit 0 of the first byte.
        // Bit 1 is clear at all three places, so the flip adds a child that has no data in the
        // file.
        bytes[at] ^= 0x02;  // one more child
        const auto lines = Summary("words.vdb", bytes);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("IoError: file " + folder + "/words.vdb is damaged: grid \"words\": "), std::string::npos)
            << lines[0];
    }
}

TEST_F(DamagedFileTextTest, TheNodeGivesTheSameWarningAndNoGrid) {
    const std::string& surface = fixtures["levelset"].bytes;
    // The same damage as in the compression case of the command's test. The node's line has the
    // same text but does not end with the path again.
    WriteBytes(folder + "/damaged.vdb", With(surface, LayoutOf(surface).compression[0], 8u));
    runtime->AddNode("reader", "VDB_GridIO");
    runtime->Set("reader.FilePath", folder);
    runtime->Set("reader.FileName", "damaged");
    runtime->Set("reader.GridName", "surface");
    runtime->Set("reader.Mode", 1);
    runtime->TakeLog();
    runtime->Pull({"reader.outVDBGrid"});
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"WARNING : [VDB][GRIDIO]: IoError: file " + folder +
                                       "/damaged.vdb is damaged: grid \"surface\": the compression flags 0x8 are not known"});
    // The node's output still refers to a record; the record just has no grid.
    ASSERT_NE(RecordAt(*runtime, "reader.outVDBGrid"), nullptr);
    EXPECT_EQ(GridAt(*runtime, "reader.outVDBGrid"), nullptr);
}

TEST_F(DamagedFileTextTest, TheNodeReadsItsGridBesideADamagedOne) {
    // Unknown compression flags in "flags": reading "counts" by name does not read that block.
    const std::string& mixed = fixtures["mixed"].bytes;
    // Index 1 is "flags", the second grid of the file, so "counts" before it and "vectors" after
    // it stay intact.
    WriteBytes(folder + "/mixed.vdb", With(mixed, LayoutOf(mixed).compression[1], 8u));
    runtime->AddNode("reader", "VDB_GridIO");
    runtime->Set("reader.FilePath", folder);
    runtime->Set("reader.FileName", "mixed");
    runtime->Set("reader.Mode", 1);
    for (const char* name : {"counts", "shared"}) {  // "shared" is an instance of "counts"
        SCOPED_TRACE(name);
        runtime->Set("reader.GridName", name);
        runtime->TakeLog();
        runtime->Pull({"reader.outVDBGrid"});
        EXPECT_EQ(CountStartingWith(runtime->TakeLog(), "[VDB][GRIDIO]: Readed at="), 1);
        // An instance read by name must come with the tree of "counts", so the same voxel is
        // checked for both names.
        const auto grid = openvdb::gridPtrCast<openvdb::Int32Grid>(GridAt(*runtime, "reader.outVDBGrid"));
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(grid->tree().getValue(Coord(1, 2, 3)), 42);
    }
    runtime->Set("reader.GridName", "flags");
    runtime->TakeLog();
    runtime->Pull({"reader.outVDBGrid"});
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"WARNING : [VDB][GRIDIO]: IoError: file " + folder +
                                       "/mixed.vdb is damaged: grid \"flags\": the compression flags 0x8 are not known"});
    // The command reports on all the grids of a file, so one damaged grid is enough to give a
    // warning in place of the whole summary.
    const auto lines = Summary("mixed.vdb", With(mixed, LayoutOf(mixed).compression[1], 8u));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("is damaged: grid \"flags\""), std::string::npos) << lines[0];
}

TEST_F(DamagedFileTextTest, DamagedChunkLengthsOfHalfFloatNodeValuesAreNamed) {
    // Half floats, Blosc without mask compression: each internal node stores all its values.
    auto grid = openvdb::FloatGrid::create(0.5f);
    grid->setName("density");
    grid->setSaveFloatAsHalf(true);
    grid->tree().setValueOn(Coord(1, 2, 3), 0.25f);
    // Blosc alone, without the active mask flag, makes each internal node store its whole table as
    // one compressed chunk.
    const std::string bytes = FileBytes(folder, {grid}, openvdb::io::COMPRESS_BLOSC);
    // The upper internal node's chunk: its length, then a Blosc header of 32768 halves and that length.
    std::size_t chunk = 0;
    // Looks for the chunk by its content, because its place depends on how well the data before it
    // was compressed. A match needs 24 bytes: 8 for the length and 16 for the Blosc header, with
    // the unpacked size of 65536 at byte 4 and the packed size at byte 12.
    for (std::size_t at = 0; at + 24 <= bytes.size() && chunk == 0; ++at) {
        const int64_t length = Get<int64_t>(bytes, at);
        if (length > 16 && Get<uint32_t>(bytes, at + 8 + 4) == 32768 * 2 && Get<uint32_t>(bytes, at + 8 + 12) == length)
            chunk = at;
    }
    // Offset 0 belongs to the file header, so it can stand for a chunk that was not found.
    ASSERT_NE(chunk, 0u);
    const int64_t length = Get<int64_t>(bytes, chunk);
    const std::string path = folder + "/half.vdb";
    // The lengths are off by one both ways, doubled, far too large, and equal to all the bytes
    // left in the file. The negative one claims raw data of 65535 bytes, one short of the 65536
    // that the halves take.
    for (const int64_t damaged : {length + 1, length - 1, 2 * length, int64_t(1) << 40, int64_t(1) << 62,
                                  -(int64_t(32768) * 2 - 1), int64_t(bytes.size() - chunk - 8)}) {
        SCOPED_TRACE(damaged);
        const auto lines = Summary("half.vdb", With(bytes, chunk, damaged));
        ASSERT_EQ(lines.size(), 1u);
        // Only the start of the line is fixed, since the damaged lengths fail in different ways.
        // The grid still has to be named.
        EXPECT_EQ(lines[0].rfind("WARNING : [VDB][GETFILEINFO]: IoError: file " + path + " is damaged: grid \"density\": ", 0),
                  0u) << lines[0];
    }
}

TEST_F(DamagedFileTextTest, OlderFormatVersionsAreRefusedBeforeAnythingIsRead) {
    const std::string& surface = fixtures["levelset"].bytes;
    const std::string path = folder + "/old.vdb";
    // 218 is the last version below the limit of 219, and 0 is the lowest a header can hold.
    for (uint32_t version : {0u, 211u, 218u}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(Summary("old.vdb", With(surface, 8, version)),
                  std::vector<std::string>{"WARNING : [VDB][GETFILEINFO]: IoError: file " + path +
                                           " cannot be read: its format version " + std::to_string(version) +
                                           " is older than 219, the oldest this library reads : " + path});
    }
}

TEST_F(DamagedFileTextTest, TreesLargerThanTheMemoryBudgetAreNotRead) {
    // The estimate of the file check against what the tree takes once read.
    const std::string path = folder + "/surface.vdb";
    WriteBytes(path, fixtures["levelset"].bytes);
    openvdb::io::File file(path);
    // Opened without delayed loading, so all leaf buffers are in memory and memUsage counts the
    // whole tree.
    file.open(false);
    const double treeBytes = double(file.readGrid("surface")->memUsage());
    file.close();
    runtime->AddNode("reader", "VDB_GridIO");
    runtime->Set("reader.FilePath", folder);
    runtime->Set("reader.FileName", "surface");
    runtime->Set("reader.GridName", "surface");
    runtime->Set("reader.Mode", 1);
    runtime->TakeLog();

    // The estimate does not have to match exactly: it must fit in twice the real size and must
    // exceed half of it. A tree of 100 kB has to pass with 200 kB and be refused with 50 kB.
    for (const double budget : {2.0 * treeBytes, 0.5 * treeBytes}) {
        SCOPED_TRACE(budget);
        const bool fits = budget > treeBytes;
        // The budget is read from the environment while the work runs, so it has to be set before
        // the pull and stay set until the command is done.
        setenv("HALVARN_MEMORY_BUDGET", std::to_string(uint64_t(budget)).c_str(), 1);
        runtime->Pull({"reader.outVDBGrid"});
        const auto nodeLines = Lines(runtime->TakeLog());
        // On the second pass this also checks that the grid read on the first is gone. Unlike the
        // csg node, the reader does not keep an earlier grid after a refusal.
        EXPECT_EQ(GridAt(*runtime, "reader.outVDBGrid") != nullptr, fits);
        EXPECT_EQ(runtime->RunCommand("VDBGetFileInfo", {path}), XSI::CStatus::OK);
        const auto commandLines = Lines(runtime->TakeLog());
        // Unset before the ASSERT lines below, which would leave the test early and pass the
        // budget on to later tests.
        unsetenv("HALVARN_MEMORY_BUDGET");
        if (fits) {
            EXPECT_EQ(commandLines.front(), "INFO : [VDB][GETFILEINFO]: Total nbGrids in file=1");
            continue;
        }
        ASSERT_EQ(nodeLines.size(), 1u);
        EXPECT_EQ(nodeLines[0].rfind("WARNING : [VDB][GRIDIO]: Not enough memory: the work needs about ", 0), 0u)
            << nodeLines[0];
        ASSERT_EQ(commandLines.size(), 1u);
        EXPECT_EQ(commandLines[0].rfind("WARNING : [VDB][GETFILEINFO]: Not enough memory: ", 0), 0u) << commandLines[0];
    }
}

// ---- valid files that every read must take as OpenVDB takes them

/// The bytes of a one-grid file without the grid's delayed-load record: its metadata item
/// removed, the metadata count and the block's later positions moved down.
std::string WithoutDelayedLoadRecord(const std::string& bytes) {
    const Layout layout = LayoutOf(bytes);
    const std::size_t countAt = FieldAt(layout, "a grid's metadata count");
    for (const auto& [name, at] : layout.counts) {
        // Finds the item by its name field. The offset is then the start of the whole item,
        // because the name comes first.
        if (name != "a metadata name's length" || StringAt(bytes, at) != "file_delayed_load") continue;
        std::size_t end = at;
        for (int field = 0; field < 3; ++field) end += 4 + Get<uint32_t>(bytes, end);  // name, type, value
        const int64_t removed = int64_t(end - at);
        std::string out = bytes.substr(0, at) + bytes.substr(end);
        // The metadata count and the positions lie before the removed bytes, so their offsets are
        // the same in the shortened file.
        out = With(out, countAt, Get<uint32_t>(bytes, countAt) - 1);
        for (std::size_t p = 1; p < 3; ++p) {  // the block and end positions; the grid's own stays
            const std::size_t positionAt = layout.positions[p].second;
            out = With(out, positionAt, Get<int64_t>(bytes, positionAt) - removed);
        }
        return out;
    }
    ADD_FAILURE() << "no delayed-load record";
    return bytes;
}

// Comparing bytes treats a NaN as equal to itself and tells -0 from 0, which == would not do.
// Types such as strings own memory elsewhere and have to use ==.
template <class T>
bool SameBits(const T& a, const T& b) {
    if constexpr (std::is_trivially_copyable_v<T>) return std::memcmp(&a, &b, sizeof(T)) == 0;
    else return a == b;
}

// The written form holds all the numbers of the map, so comparing it leaves no room for a
// tolerance.
std::string TransformBytes(const openvdb::GridBase& grid) {
    std::ostringstream out;
    grid.transform().write(out);
    return out.str();
}

/// Same metadata, transform bytes, background, topology, and every tile and voxel bit for bit.
void ExpectSameGrid(const openvdb::GridBase& read, const openvdb::GridBase& expected) {
    // Must stop here when the types differ, since the static_cast below relies on both grids
    // having the same type.
    ASSERT_EQ(read.type(), expected.type());
    EXPECT_EQ(read.getName(), expected.getName());
    EXPECT_TRUE(static_cast<const openvdb::MetaMap&>(read) == static_cast<const openvdb::MetaMap&>(expected));
    EXPECT_EQ(TransformBytes(read), TransformBytes(expected));
    using Types = openvdb::TypeList<openvdb::FloatGrid, openvdb::DoubleGrid, openvdb::Int32Grid, openvdb::Int64Grid,
                                    openvdb::BoolGrid, openvdb::Vec3SGrid, openvdb::Vec3DGrid>;
    // Finds the type of the expected grid in the list and calls the lambda with it. A type that is
    // not listed gives false and fails below, so a recipe with a new grid type cannot pass
    // unchecked.
    const bool known = expected.apply<Types>([&](const auto& typed) {
        using GridT = std::decay_t<decltype(typed)>;
        const auto& other = static_cast<const GridT&>(read);
        EXPECT_TRUE(SameBits(other.background(), typed.background()));
        EXPECT_TRUE(other.tree().hasSameTopology(typed.tree()));
        auto a = other.cbeginValueAll();
        auto b = typed.cbeginValueAll();
        // Both iterators go through tiles and voxels in the same order, active or not. Comparing
        // the depth tells a tile from a voxel at the same coordinate.
        for (; a && b; ++a, ++b) {
            if (a.getCoord() != b.getCoord() || a.getDepth() != b.getDepth() || a.isValueOn() != b.isValueOn() ||
                !SameBits(*a, *b)) {
                ADD_FAILURE() << "values differ at " << b.getCoord() << " (depth " << b.getDepth() << ")";
                // Leaves the lambda at the first difference, so a wrong grid gives one message and
                // not thousands.
                return;
            }
        }
        // Both must be at their end; otherwise one grid holds more values than the other.
        EXPECT_EQ(bool(a), bool(b));
    });
    EXPECT_TRUE(known) << expected.type();
}

// Changes the grid it is given and returns the same pointer, which lets a recipe name a grid
// inside a list.
openvdb::GridBase::Ptr Named(openvdb::GridBase::Ptr grid, const std::string& name) {
    grid->setName(name);
    return grid;
}

// Takes the map as it is, for cases where the stored map type itself matters.
openvdb::math::Transform::Ptr TransformOf(openvdb::math::MapBase::Ptr map) {
    return std::make_shared<openvdb::math::Transform>(map);
}

void WriteGrids(const std::string& path, const openvdb::GridPtrVec& grids, uint32_t compression) {
    openvdb::io::File file(path);
    file.setCompression(compression);
    file.write(grids);
    file.close();
}

// The file is not written until the test calls write with the path, one recipe at a time.
struct Recipe {
    std::string name;
    std::function<void(const std::string& path)> write;
    std::string gridName;  // the grid the node reads
};

// The lambdas run after this function has returned, so they capture the compression flags and the
// version by value.
std::vector<Recipe> ValidRecipes() {
    namespace io = openvdb::io;
    namespace m = openvdb::math;
    const uint32_t blosc = io::COMPRESS_BLOSC | io::COMPRESS_ACTIVE_MASK;
    std::vector<Recipe> recipes;
    // The voxel size itself is an ordinary double, but its cube is 2.16e308, beyond the largest
    // double of about 1.8e308. A check that wants a finite determinant would turn this valid file
    // away.
    recipes.push_back({"huge uniform voxels, the determinant overflows", [=](const std::string& path) {
        WriteGrids(path, {SmallFloatGrid("density", m::Transform::createLinearTransform(6e102))}, blosc);
    }, "density"});
    // The square of 1e-155 is 1e-310, and its inverse 1e310 no longer fits in a double. The map
    // then stores an infinity among its derived numbers, although the scale is valid.
    recipes.push_back({"a scale map with a thin axis, 1/scale^2 overflows", [=](const std::string& path) {
        auto map = std::make_shared<m::ScaleMap>(openvdb::Vec3d(1e80, 1e80, 1e-155));
        WriteGrids(path, {SmallFloatGrid("density", TransformOf(map))}, blosc);
    }, "density"});
    recipes.push_back({"huge uniform voxels and a translation", [=](const std::string& path) {
        auto transform = m::Transform::createLinearTransform(6e102);
        transform->postTranslate(openvdb::Vec3d(1.0, -2.0, 3.0));
        WriteGrids(path, {SmallFloatGrid("density", transform)}, blosc);
    }, "density"});
    // Here the cube would be 1e360, and the map stores its whole matrix instead of a scale.
    recipes.push_back({"an affine map diag(1e120)", [=](const std::string& path) {
        openvdb::Mat4d matrix = openvdb::Mat4d::identity();
        for (int i = 0; i < 3; ++i) matrix(i, i) = 1e120;
        WriteGrids(path, {SmallFloatGrid("density", TransformOf(std::make_shared<m::AffineMap>(matrix)))}, blosc);
    }, "density"});
    recipes.push_back({"a frustum", [=](const std::string& path) {
        auto frustum = m::Transform::createFrustumTransform(openvdb::BBoxd(openvdb::Vec3d(0.0), openvdb::Vec3d(63.0)),
                                                            0.25, 4.0, 0.1);
        WriteGrids(path, {SmallFloatGrid("density", frustum)}, io::COMPRESS_ZIP | io::COMPRESS_ACTIVE_MASK);
    }, "density"});
    // The root child count is 0 in this file, and no leaf data follows.
    recipes.push_back({"root tiles only", [=](const std::string& path) {
        auto grid = openvdb::Int32Grid::create(-3);
        grid->tree().addTile(3, Coord(0, 0, 0), 11, true);
        grid->tree().addTile(3, Coord(-4096, 8192, 0), 12, false);
        WriteGrids(path, {Named(grid, "counts")}, blosc);
    }, "counts"});
    // The tiles replace leaves, so the tree has internal nodes but not a single leaf buffer.
    recipes.push_back({"tiles in the lower internal nodes only", [=](const std::string& path) {
        auto grid = openvdb::DoubleGrid::create(1.5);
        for (int i = 0; i < 20; ++i) grid->tree().addTile(1, Coord(8 * i, 0, -8 * i), 0.5 * i, i % 2 == 0);
        WriteGrids(path, {Named(grid, "density")}, io::COMPRESS_NONE);
    }, "density"});
    recipes.push_back({"coordinates near -2^31 and 2^31 - 1", [=](const std::string& path) {
        auto grid = openvdb::Vec3DGrid::create(openvdb::Vec3d(0.0));
        // The leaf that holds 2147483647 starts at 2147483640, and that origin plus 8 no longer
        // fits in 32 bits. Range checks on coordinates have to allow for it.
        const int32_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
        grid->tree().setValueOn(Coord(low, low, low), openvdb::Vec3d(1.0, 2.0, 3.0));
        grid->tree().setValueOn(Coord(high, high, high), openvdb::Vec3d(-1.0, -2.0, -3.0));
        grid->tree().setValueOn(Coord(low, high, 0), openvdb::Vec3d(4.0));
        WriteGrids(path, {Named(grid, "vectors")}, blosc);
    }, "vectors"});
    // Without offsets the grids can only be found by reading the file in order. The wanted grid is
    // the second, so the first has to be passed correctly.
    recipes.push_back({"written to a stream, without grid offsets", [=](const std::string& path) {
        auto first = openvdb::BoolGrid::create(false);
        first->tree().setValueOn(Coord(1, 2, 3), true);
        std::ofstream out(path, std::ios::binary);
        io::Stream(out).write({Named(first, "flags"), SmallFloatGrid("density", m::Transform::createLinearTransform(0.2))});
    }, "density"});
    recipes.push_back({"no delayed-load record", [=](const std::string& path) {
        WriteGrids(path, {SmallFloatGrid("density", m::Transform::createLinearTransform(0.1))}, blosc);
        // The file is read back, shortened in memory and written over itself.
        WriteBytes(path, WithoutDelayedLoadRecord(ReadBytes(path)));
    }, "density"});
    recipes.push_back({"half floats, Blosc, internal-node values stored whole", [=](const std::string& path) {
        auto grid = SmallFloatGrid("density", m::Transform::createLinearTransform(0.1));
        grid->setSaveFloatAsHalf(true);
        auto vectors = openvdb::Vec3SGrid::create(openvdb::Vec3s(0.5f));
        vectors->setSaveFloatAsHalf(true);
        vectors->tree().setValueOn(Coord(9, 9, 9), openvdb::Vec3s(1.f, 2.f, 3.f));
        // A tile of level 2 covers 128 voxels along each axis and is stored in the upper internal
        // node, next to the child entries.
        vectors->tree().addTile(2, Coord(-4096, 0, 0), openvdb::Vec3s(0.25f), true);
        WriteGrids(path, {grid, Named(vectors, "vectors")}, io::COMPRESS_BLOSC);
    }, "density"});
    for (const uint32_t version : {openvdb::OPENVDB_FILE_VERSION_NEW_TRANSFORM, openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION,
                                   openvdb::OPENVDB_FILE_VERSION_FLOAT_FRUSTUM_BBOX}) {
        recipes.push_back({"the layout of format version " + std::to_string(version), [=](const std::string& path) {
            const auto grid = SmallFloatGrid("density", m::Transform::createLinearTransform(0.1));
            WriteBytes(path, OldLayoutWriter(version).Write(*grid));
            openvdb::io::File file(path);  // the layout is the one OpenVDB reads
            file.open(false);
            // Tests the writer itself before the node sees the file: if OpenVDB did not get the
            // same grid back, the layout would be wrong and not the reader.
            ExpectSameGrid(*file.readGrid("density"), *grid);
        }, "density"});
    }
    recipes.push_back({"many grids, an instance among them", [=](const std::string& path) {
        openvdb::GridPtrVec grids;
        for (int i = 0; i < 300; ++i)
            grids.push_back(SmallFloatGrid("grid" + std::to_string(i), m::Transform::createLinearTransform(0.1)));
        // The last two of the 302 grids share one tree, and the node asks for the instance, whose
        // data lies with "density".
        auto density = SmallFloatGrid("density", m::Transform::createLinearTransform(0.3));
        grids.push_back(density);
        grids.push_back(Named(density->copyGrid(), "shared"));  // written as an instance of density
        WriteGrids(path, grids, blosc);
    }, "shared"});
    return recipes;
}

TEST_F(DamagedFileTextTest, ValidFilesReadAsOpenVDBReadsThem) {
    runtime->AddNode("reader", "VDB_GridIO");
    runtime->Set("reader.FilePath", folder);
    runtime->Set("reader.FileName", "valid");
    runtime->Set("reader.Mode", 1);
    const std::string path = folder + "/valid.vdb";
    for (const Recipe& recipe : ValidRecipes()) {
        SCOPED_TRACE(recipe.name);
        recipe.write(path);
        openvdb::io::File file(path);
        // Without delayed loading the grids do not depend on the file any more, which matters
        // because the next recipe writes over it.
        file.open(false);
        const openvdb::GridBase::Ptr expected = file.readGrid(recipe.gridName);
        const openvdb::GridPtrVecPtr all = file.getGrids();
        file.close();

        runtime->Set("reader.GridName", recipe.gridName);
        runtime->TakeLog();
        // Many recipes use the same path and the grid name "density", yet each pull is expected to
        // read the file again.
        runtime->Pull({"reader.outVDBGrid"});
        const std::vector<std::string> nodeLines = Lines(runtime->TakeLog());
        ASSERT_FALSE(nodeLines.empty());
        EXPECT_EQ(nodeLines[0].rfind("INFO : [VDB][GRIDIO]: Readed at=", 0), 0u) << nodeLines[0];
        const openvdb::GridBase::Ptr read = GridAt(*runtime, "reader.outVDBGrid");
        ASSERT_NE(read, nullptr);
        ExpectSameGrid(*read, *expected);

        // The command: one summary per grid, in OpenVDB's order, with OpenVDB's counts.
        std::vector<std::string> expectedLines = {"INFO : [VDB][GETFILEINFO]: Total nbGrids in file=" +
                                                  std::to_string(all->size())};
        for (const auto& grid : *all) {
            expectedLines.push_back("INFO : [VDB][GETFILEINFO]: Name=" + grid->getName());
            // The command prints the count as a signed 32-bit number, so only its low 32 bits
            // remain. The active root tile of the recipe with root tiles only has 4096^3 = 2^36
            // voxels, which is printed as 0.
            expectedLines.push_back("INFO : [VDB][GETFILEINFO]: NbActiveVoxels=" +
                                    std::to_string(int32_t(uint32_t(grid->activeVoxelCount()))));
        }
        std::vector<std::string> commandLines;
        // Keeps the lines that are compared and also each line that is not plain INFO, so an
        // unexpected warning makes the comparison fail.
        for (const std::string& line : Summary("valid.vdb", ReadBytes(path)))
            if (line.find("Total nbGrids") != std::string::npos || line.find(": Name=") != std::string::npos ||
                line.find(": NbActiveVoxels=") != std::string::npos || line.rfind("INFO", 0) != 0)
                commandLines.push_back(line);
        EXPECT_EQ(commandLines, expectedLines);
    }
}

TEST(DamagedFilesTest, EveryVariantEndsInOneWarningOrACorrectRead) { CheckVariants(kQuick); }

/// The long sweep: many more flips, every count value, a cut at every field (ctest -L sweep).
TEST(DamagedFilesTest, SweepOfManyVariants) {
    // Skipped unless the variable is set, because the sweep starts two processes for each of a
    // great many variants.
    if (!std::getenv("HALVARN_DAMAGED_FILES_SWEEP")) GTEST_SKIP() << "set HALVARN_DAMAGED_FILES_SWEEP=1 (ctest -L sweep)";
    CheckVariants(kSweep);
}

}  // namespace
}  // namespace halvarn::test
