// The memory estimate of a level set rebuilt from a grid's iso-surface, for the nodes that mesh a
// surface and turn it into a narrow band again.
#pragma once

#include <openvdb/Grid.h>

namespace halvarn {

/// Voxels along each axis of the grid's active bounding box, tiles included; 0 when it has none.
/// In double: a box across the whole index range exceeds 32 bits.
openvdb::Vec3d ActiveBoxExtent(const openvdb::GridBase& grid);

/// Bytes that a level set of voxel size `voxelSize`, rebuilt from the iso-surface of `input`
/// with half widths of `exteriorWidth` and `interiorWidth` voxels, holds while it is built: a band
/// of that width along every leaf the surface can cross, with a ball of the exterior width about
/// it, and at most the input's active box grown by the exterior band. An infinite interior width
/// fills the inside and so costs the box.
double RebuiltLevelSetBytes(const openvdb::GridBase& input, double voxelSize, double exteriorWidth,
                            double interiorWidth);

}  // namespace halvarn
