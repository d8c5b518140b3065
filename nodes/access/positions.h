// ICE positions of the nodes that read or write values at positions: their Positions port and the
// voxel a position falls in.
#pragma once

#include "node_frame.h"

#include <openvdb/math/Coord.h>
#include <openvdb/math/Vec3.h>

#include <cstdint>

namespace halvarn {

/// "Positions": 3D vectors, single or array, in any context, sharing the structure and context
/// of the ports constrained with it.
inline PortRow PositionsRow() {
    PortRow positions = InputRow(1, L"Positions", L"Positions", port::Vector3);
    positions.structure = port::SingleOrArray;
    positions.context = port::AnyContext;
    positions.structureConstraint = port::StructureConstraint;
    positions.contextConstraint = port::ContextConstraint;
    return positions;
}

/// The voxel of an index-space position, each component truncated toward zero (never floored).
/// False when a component is not a number or truncates to a value outside the 32-bit range:
/// no voxel lies there.
inline bool TruncatedVoxel(const openvdb::Vec3d& index, openvdb::Coord& ijk) {
    for (int axis = 0; axis < 3; ++axis) {
        // Truncation keeps exactly the values inside (-2^31 - 1, 2^31); NaN fails both tests.
        if (!(index[axis] > -2147483649.0 && index[axis] < 2147483648.0)) return false;
        ijk[axis] = static_cast<int32_t>(index[axis]);
    }
    return true;
}

}  // namespace halvarn
