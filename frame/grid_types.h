// The nine grid value types, in the order the nodes test them.
#pragma once

#include "grid_instances.h"
#include "string_grid.h"

#include <openvdb/openvdb.h>

namespace halvarn {

/// bool, float, double, int32, int64, int vector, float vector, double vector, string.
using VDBGridTypes = openvdb::TypeList<openvdb::BoolGrid, openvdb::FloatGrid, openvdb::DoubleGrid,
                                       openvdb::Int32Grid, openvdb::Int64Grid, openvdb::Vec3IGrid,
                                       openvdb::Vec3SGrid, openvdb::Vec3DGrid, StringGrid>;

}  // namespace halvarn
