// The walk of one grid's block in a .vdb file, made before OpenVDB builds anything from it.
#pragma once

#include "grid/vdb_file_bytes.h"

#include <cstdint>
#include <string>

namespace halvarn {

/// Where one grid lies in a file, as its descriptor gives it.
struct GridBlock {
    std::string uniqueName;
    std::string gridType;  // without the half-float suffix
    bool savedAsHalf = false;
    bool instance = false;  // shares another grid's tree: its block holds no topology and no values
    uint64_t gridPos = 0, blockPos = 0, endPos = 0;
    bool positioned = true;  // false in files written without grid offsets: the grid then runs on from gridPos
    uint32_t fileCompression = 0;  // the header's compression, for versions without flags per grid
};

/// Walks the metadata of a file or a grid: every name, type name and value against the bytes
/// left, a bool value that is not 0 or 1, a fixed-size value of the wrong length, and the
/// delayed-load record (its leaf count at most leafBound).
void WalkMetadata(VdbFileBytes& bytes, uint64_t leafBound);

/// What the walk of a grid's block found.
struct GridBlockWalk {
    uint64_t end = 0;         // the position after the block; 0 when the walk stopped before the tree
    double treeBytes = 0.0;  // about what the tree will take in memory (0 when not walked)
};

/// Walks a grid's block as OpenVDB will read it, without building anything: the compression
/// flags, the metadata, the transform (a known map type, the numbers OpenVDB's map builds, a positive voxel size),
/// and, for the grid types the nodes know and mask grids, the whole topology and every value
/// buffer, each count and length against the bytes left in the block. Throws openvdb::IoError
/// ("file P is damaged: grid "name": ...") at the first thing that does not fit. Versions before
/// OPENVDB_FILE_VERSION_NODE_MASK_COMPRESSION are walked in their own layout (no flags per grid,
/// internal nodes holding only their tile values, leaves their origin and buffer count); the
/// version must be at least OPENVDB_FILE_VERSION_NEW_TRANSFORM, and a string grid in such a file
/// (which this library never writes) is refused. The walk stops before the tree
/// (end 0) at a tree layout it does not know (point grids), or at a string grid of another
/// encoding, which its reader refuses. The grid type must be registered.
GridBlockWalk WalkGridBlock(VdbFileBytes& bytes, const GridBlock& block, uint32_t fileVersion);

}  // namespace halvarn
