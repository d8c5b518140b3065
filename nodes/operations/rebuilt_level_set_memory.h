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
/// fills the inside and so costs the box. The faces of active tiles that the mesher has to
/// voxelise cost whole leaves on both sides.
double RebuiltLevelSetBytes(const openvdb::GridBase& input, double voxelSize, double exteriorWidth,
                            double interiorWidth);

/// The same for a level set rebuilt onto the index space of `target`, a transform of any kind:
/// its voxels are taken at their smallest over the input's active box.
double RebuiltLevelSetBytes(const openvdb::GridBase& input, const openvdb::math::Transform& target,
                            double exteriorWidth, double interiorWidth);

/// The input's active box (tiles included) in the index space of `target`, in double, from the
/// box's corners and points across it (on a linear input the corners alone bound a frustum's
/// index box, whose index coordinates are linear fractions of world ones); an empty box when the
/// grid has no active values, and a box of NaN when part of it lies at or behind a frustum's apex.
openvdb::BBoxd ActiveBoxIn(const openvdb::GridBase& input, const openvdb::math::Transform& target);

/// The largest index coordinate a grid can address.
constexpr double kIndexLimit = 2147483647.0;
/// The largest index coordinate at which a single-precision position still names one voxel: the
/// level-set rebuild carries its mesh's points in index space in single precision.
constexpr double kSinglePrecisionIndexLimit = 16777216.0;

/// True when the box, grown by `margin` voxels, lies within ±limit.
bool FitsIndexRange(const openvdb::BBoxd& indexBox, double margin, double limit = kIndexLimit);

}  // namespace halvarn
