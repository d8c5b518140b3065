#include "grid/vdb_file_check.h"

#include "grid/vdb_file_bytes.h"
#include "grid/vdb_grid_block.h"

#include <openvdb/Grid.h>
#include <openvdb/version.h>

#include <cstdint>
#include <fstream>

namespace halvarn {

namespace {

constexpr char kHalfFloatSuffix[] = "_HalfFloat";
/// Longest grid name or type name kept for messages and lookup.
constexpr uint32_t kMaxKeptName = 4096;

/// Reads one grid descriptor: names, type and the grid's three positions in the file.
GridBlock ReadDescriptor(VdbFileBytes& bytes, uint32_t version) {
    GridBlock block;
    block.uniqueName = bytes.ReadString("a grid's name", kMaxKeptName);
    block.gridType = bytes.ReadString("a grid's type", kMaxKeptName);
    const std::string suffix = kHalfFloatSuffix;
    if (block.gridType.size() > suffix.size() &&
        block.gridType.compare(block.gridType.size() - suffix.size(), suffix.size(), suffix) == 0) {
        block.savedAsHalf = true;
        block.gridType.resize(block.gridType.size() - suffix.size());
    }
    if (version >= openvdb::OPENVDB_FILE_VERSION_GRID_INSTANCING) {
        const uint32_t parentLength = bytes.Read<uint32_t>("an instance parent's name");
        bytes.Skip(parentLength, "an instance parent's name");
        block.instance = parentLength > 0;
    }
    block.gridPos = bytes.Read<uint64_t>("a grid's position");
    block.blockPos = bytes.Read<uint64_t>("a grid's position");
    block.endPos = bytes.Read<uint64_t>("a grid's position");
    return block;
}

}  // namespace

void CheckVdbFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return;
    const std::streamoff end = file.tellg();
    if (end < 0) return;
    VdbFileBytes bytes(file, path, static_cast<uint64_t>(end));

    // The magic number's first four bytes alone: the start of a file that was cut short.
    if (end < static_cast<std::streamoff>(sizeof(int64_t))) {
        if (end >= static_cast<std::streamoff>(sizeof(int32_t)) &&
            bytes.Read<int32_t>("the magic number") == openvdb::OPENVDB_MAGIC)
            bytes.ThrowTruncated();
        return;
    }
    if (bytes.Read<int64_t>("the magic number") != openvdb::OPENVDB_MAGIC) return;
    const uint32_t version = bytes.Read<uint32_t>("the file version");
    if (version < 212 || version > openvdb::OPENVDB_FILE_VERSION) return;
    bytes.Skip(2 * sizeof(uint32_t), "the library version");
    const bool hasGridOffsets = bytes.Read<char>("the grid offsets flag") != 0;
    if (version >= openvdb::OPENVDB_FILE_VERSION_SELECTIVE_COMPRESSION &&
        version < openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION)
        bytes.Skip(1, "the compression flag");
    bytes.Skip(version >= openvdb::OPENVDB_FILE_VERSION_BOOST_UUID ? 36 : 16, "the file's id");
    WalkMetadata(bytes, 0);  // the file's own metadata has no delayed-load record

    // Grids are walked inside only in the versions whose node layout the walk knows.
    const bool walkBlocks = version >= openvdb::OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION;
    const int32_t gridCount = bytes.Read<int32_t>("the grid count");
    for (int32_t i = 0; i < gridCount; ++i) {
        GridBlock block = ReadDescriptor(bytes, version);
        const uint64_t descriptorEnd = bytes.Position();
        const bool walk = walkBlocks && openvdb::GridBase::isRegistered(block.gridType);
        if (!hasGridOffsets) {
            // Written to a stream: each grid follows its descriptor, and the next descriptor the grid.
            if (!walk) return;
            block.gridPos = descriptorEnd;
            block.positioned = false;
            const uint64_t next = WalkGridBlock(bytes, block, version);
            if (next == 0) return;
            bytes.EnterFile(next);
            continue;
        }
        if (block.endPos > bytes.Size()) bytes.ThrowTruncated();
        if (block.instance) block.blockPos = block.endPos;  // an instance has no values, and no position for them
        if (block.gridPos < descriptorEnd || block.blockPos < block.gridPos || block.endPos < block.blockPos)
            bytes.ThrowDamaged("the positions of grid \"" + block.uniqueName + "\" do not lie in its part of the file");
        if (walk) WalkGridBlock(bytes, block, version);
        bytes.EnterFile(block.endPos);
    }
}

}  // namespace halvarn
