/*
 * Walks a .vdb file from front to back: the header, the file metadata, then a descriptor and a
 * block for each grid, collecting an estimate of every listed grid's tree memory. The reader
 * object carries the current position through all steps, so each field must be consumed in file
 * order, even one whose value is not used. Grids are found either through the positions in their
 * descriptors or, in streamed files, by walking each grid to its end. The two sums at the bottom
 * work on the collected list alone and do not touch the file.
 */
#include "grid/vdb_file_check.h"

#include "grid/vdb_file_bytes.h"
#include "grid/vdb_grid_block.h"

#include <openvdb/Grid.h>
#include <openvdb/io/GridDescriptor.h>
#include <openvdb/version.h>

#include <algorithm>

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
    // The strict comparison leaves a type that consists of the suffix alone untouched.
    // "Tree_float_5_4_3_HalfFloat" has 26 characters and is cut to the 16 of "Tree_float_5_4_3",
    // the form under which the grid type is registered.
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

std::vector<CheckedGrid> CheckVdbFile(const std::string& path) {
    std::vector<CheckedGrid> checked;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return checked;
    const std::streamoff end = file.tellg();
    if (end < 0) return checked;
    VdbFileBytes bytes(file, path, static_cast<uint64_t>(end));

    // The magic number's first four bytes alone: the start of a file that was cut short.
    if (end < static_cast<std::streamoff>(sizeof(int64_t))) {
        if (end >= static_cast<std::streamoff>(sizeof(int32_t)) &&
            bytes.Read<int32_t>("the magic number") == openvdb::OPENVDB_MAGIC)
            bytes.ThrowTruncated();
        return checked;
    }
    if (bytes.Read<int64_t>("the magic number") != openvdb::OPENVDB_MAGIC) return checked;
    const uint32_t version = bytes.Read<uint32_t>("the file version");
    // Returns an empty list rather than throwing, so the memory estimates for such a file come out
    // as 0.
    if (version < 212 || version > openvdb::OPENVDB_FILE_VERSION) return checked;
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
    // A zero or negative count runs no iteration and gives an empty list.
    for (int32_t i = 0; i < gridCount; ++i) {
        GridBlock block = ReadDescriptor(bytes, version);
        const uint64_t descriptorEnd = bytes.Position();
        const bool walk = walkBlocks && openvdb::GridBase::isRegistered(block.gridType);
        // Added before any walk, so a grid that is not walked, or that ends the loop early, is
        // still listed with 0 bytes.
        checked.push_back({block.uniqueName, 0.0});
        if (!hasGridOffsets) {
            // Written to a stream: each grid follows its descriptor, and the next descriptor the grid.
            if (!walk) return checked;
            // The descriptor's own positions are replaced here, and clearing the flag makes the
            // walk use the file's size as its bound and skip its comparisons with blockPos and
            // endPos.
            block.gridPos = descriptorEnd;
            block.positioned = false;
            const GridBlockWalk walked = WalkGridBlock(bytes, block, version);
            // An end of 0 means the tree was not walked through, so the place of the next
            // descriptor is unknown and the list stops here.
            if (walked.end == 0) return checked;
            checked.back().treeBytes = walked.treeBytes;
            bytes.EnterFile(walked.end);
            continue;
        }
        // Tested before the order of the positions, so a file cut short is reported as truncated,
        // not damaged. Together with the next check it also bounds gridPos and blockPos by the
        // file's size.
        if (block.endPos > bytes.Size()) bytes.ThrowTruncated();
        if (block.instance) block.blockPos = block.endPos;  // an instance has no values, and no position for them
        // Equal positions pass: with a descriptor ending at 200, the positions 200, 900 and 5000
        // are accepted, while 200, 150 and 5000 are not.
        if (block.gridPos < descriptorEnd || block.blockPos < block.gridPos || block.endPos < block.blockPos)
            bytes.ThrowDamaged("the positions of grid \"" + block.uniqueName + "\" do not lie in its part of the file");
        if (walk) checked.back().treeBytes = WalkGridBlock(bytes, block, version).treeBytes;
        // Continues at the recorded end whether or not the grid was walked, so an unknown grid
        // type does not hide the grids after it.
        bytes.EnterFile(block.endPos);
    }
    return checked;
}

double GridReadBytes(const std::vector<CheckedGrid>& grids, const std::string& gridName) {
    using openvdb::io::GridDescriptor;
    // Several grids can match a plain name, and the largest counts: "density" with grids of 100
    // and 300 bytes gives 300, while "density[1]" selects one of them. No match gives 0.
    double bytes = 0.0;
    for (const CheckedGrid& grid : grids)
        if (grid.uniqueName == GridDescriptor::stringAsUniqueName(gridName) ||
            GridDescriptor::stripSuffix(grid.uniqueName) == gridName)
            bytes = std::max(bytes, grid.treeBytes);
    return bytes;
}

double FileReadBytes(const std::vector<CheckedGrid>& grids) {
    double bytes = 0.0;
    // Grids that were not walked add 0, so the total covers only the walked ones.
    for (const CheckedGrid& grid : grids) bytes += grid.treeBytes;
    return bytes;
}

}  // namespace halvarn
