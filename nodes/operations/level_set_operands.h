// What the nodes that take two float level sets, A and B, share: reading both inputs, the type
// test, and the operands they work on (a copy of A, and B in A's index space).
#pragma once

#include "node_frame.h"

#include <openvdb/openvdb.h>
#include <openvdb/util/NullInterrupter.h>

namespace halvarn {

/// The upstream records on input A (port 0) and input B (port 1).
struct LevelSetOperands {
    const VDBGridCache* a = nullptr;
    const VDBGridCache* b = nullptr;
};

/// Both input records, or false after "Empty grid on a-input" (or "b-input", info) for the first
/// one that is missing, empty or the node's own grid; B is not examined when A is missing.
bool GetLevelSetOperands(const ICENodeContext& context, const VDBGridCache& own, const CString& prefix,
                         LevelSetOperands& operands);

bool IsFloatLevelSet(const openvdb::GridBase& grid);

/// A deep copy of a float grid.
openvdb::FloatGrid::Ptr DeepCopy(const openvdb::GridBase& grid);

/// B in A's index space: a deep copy when both share a transform, else B rebuilt onto A's
/// transform with half widths of 3 voxels, so that the voxels of both operands meet in the world.
/// The rebuild polls the interrupter, when there is one; an interrupted rebuild is partial.
openvdb::FloatGrid::Ptr OperandB(const openvdb::GridBase& a, const openvdb::GridBase& b,
                                 openvdb::util::NullInterrupter* interrupter = nullptr);

/// True when B, rebuilt onto A's transform, lies where the rebuild's single-precision index
/// positions still name its voxels, and in front of the apex of a frustum A; else false after a
/// warning in the node's prefix (beyond these the rebuild's index positions grow without bound).
bool OperandBFitsIndexRange(const openvdb::GridBase& a, const openvdb::GridBase& b, const CString& prefix);

/// Bytes of B in A's index space, as OperandB makes it: a copy, or the rebuilt band.
double OperandBBytes(const openvdb::GridBase& a, const openvdb::GridBase& b);

/// True when the operands (the copy of A, and B copied or rebuilt onto A's transform) fit the
/// memory budget; else false after the budget's error line in the node's prefix.
bool OperandsFitMemoryBudget(const openvdb::GridBase& a, const openvdb::GridBase& b, const CString& prefix);

}  // namespace halvarn
