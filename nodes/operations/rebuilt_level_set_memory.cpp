#include "rebuilt_level_set_memory.h"

#include "memory_budget.h"

#include <algorithm>
#include <cmath>

namespace halvarn {

openvdb::Vec3d ActiveBoxExtent(const openvdb::GridBase& grid) {
    const openvdb::CoordBBox box = grid.evalActiveVoxelBoundingBox();
    if (box.empty()) return openvdb::Vec3d(0.0);
    openvdb::Vec3d extent;
    for (int axis = 0; axis < 3; ++axis) extent[axis] = double(int64_t(box.max()[axis]) - box.min()[axis] + 1);
    return extent;
}

double RebuiltLevelSetBytes(const openvdb::GridBase& input, double voxelSize, double exteriorWidth,
                            double interiorWidth) {
    // Input voxels per voxel of the rebuilt level set, along one axis.
    const double scale = input.voxelSize()[0] / voxelSize;
    const openvdb::Vec3d extent = ActiveBoxExtent(input) * scale;
    if (extent[0] == 0.0) return 0.0;

    // A surface crosses at most three faces' worth of a leaf's voxels; the box's faces stand for
    // surfaces on tiles.
    constexpr double kLeafSurfaceVoxels = 3.0 * 8.0 * 8.0;
    const double surfaceVoxels =
        (double(input.baseTree().leafCount()) * kLeafSurfaceVoxels) * scale * scale +
        2.0 * (extent[0] * extent[1] + extent[1] * extent[2] + extent[2] * extent[0]);
    // The leaves that cut a band hold about twice the band's voxels. A band wider than the surface
    // is large grows into a ball about it.
    const double ballVoxels = 4.0 / 3.0 * M_PI * exteriorWidth * exteriorWidth * exteriorWidth;
    const double bandVoxels = 2.0 * (surfaceVoxels * (exteriorWidth + interiorWidth + 1.0) + ballVoxels);
    const double grown = 2.0 * (exteriorWidth + 1.0);
    const double boxVoxels = (extent[0] + grown) * (extent[1] + grown) * (extent[2] + grown);

    // A distance and the index of its closest polygon per voxel.
    return LeafVoxelBytes(std::min(bandVoxels, boxVoxels), sizeof(float) + sizeof(openvdb::Int32));
}

}  // namespace halvarn
