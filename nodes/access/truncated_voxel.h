// The voxel that a float position falls in, for the nodes that read or write values at positions.
#pragma once

#include <openvdb/math/Coord.h>
#include <openvdb/math/Vec3.h>

#include <cstdint>

namespace halvarn {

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
