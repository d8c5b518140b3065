#include "rebuilt_level_set_memory.h"

#include "memory_budget.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvarn {

namespace {

/// Sample points along each axis of a box mapped into another index space.
constexpr int kBoxSamples = 5;

/// Per voxel of a tile face the mesher voxelises: its sign flags, point indices and border masks
/// over the leaves on both sides, and the point and quad it gives, with their copies.
constexpr double kMesherBytesPerFaceVoxel = 150.0;

/// Voxels of the tile face across from `box`'s side that the mesher voxelises: none when the node
/// beyond it is a tile of the same or a coarser level holding the same value, so that no surface
/// can pass.
template <class AccessorT, class ValueT>
double OpenFaceVoxels(AccessorT& accessor, const openvdb::CoordBBox& box, int depth, const ValueT& value) {
    const double side = double(box.dim()[0]) + 2.0;
    double voxels = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        for (const openvdb::Coord beyond : {box.max().offsetBy(axis == 0, axis == 1, axis == 2),
                                            box.min().offsetBy(-(axis == 0), -(axis == 1), -(axis == 2))}) {
            const int beyondDepth = accessor.getValueDepth(beyond);
            const bool closed = beyondDepth >= 0 && beyondDepth <= depth && accessor.getValue(beyond) == value;
            if (!closed) voxels += side * side;
        }
    }
    return voxels;
}

/// The open faces of the active tiles inside an internal node and its internal children.
template <class NodeT, class AccessorT>
double NodeTileFaceVoxels(const NodeT& node, AccessorT& accessor, int depth) {
    double voxels = 0.0;
    for (auto tile = node.cbeginValueOn(); tile; ++tile) {
        const openvdb::CoordBBox box = openvdb::CoordBBox::createCube(tile.getCoord(), NodeT::ChildNodeType::DIM);
        voxels += OpenFaceVoxels(accessor, box, depth, *tile);
    }
    if constexpr (NodeT::ChildNodeType::LEVEL > 0) {
        for (auto child = node.cbeginChildOn(); child; ++child)
            voxels += NodeTileFaceVoxels(*child, accessor, depth + 1);
    }
    return voxels;
}

/// Voxels of the faces of active tiles that the mesher voxelises, at every level of the tree
/// (walked node by node: the tree's own value iterator is slow over many root tiles).
template <class TreeT>
double TileFaceVoxels(const TreeT& tree) {
    using RootT = typename TreeT::RootNodeType;
    openvdb::tree::ValueAccessor<const TreeT> accessor(tree);
    double voxels = 0.0;
    for (auto tile = tree.root().cbeginValueOn(); tile; ++tile) {
        const openvdb::CoordBBox box = openvdb::CoordBBox::createCube(tile.getCoord(), RootT::ChildNodeType::DIM);
        voxels += OpenFaceVoxels(accessor, box, 0, *tile);
    }
    for (auto child = tree.root().cbeginChildOn(); child; ++child) voxels += NodeTileFaceVoxels(*child, accessor, 1);
    return voxels;
}

double TileFaceVoxels(const openvdb::GridBase& input) {
    double voxels = 0.0;
    input.apply<openvdb::TypeList<openvdb::FloatGrid, openvdb::DoubleGrid>>(
        [&](const auto& grid) { voxels = TileFaceVoxels(grid.tree()); });
    return voxels;
}

/// `extent`: the input's active box in voxels of the rebuilt level set; `scale`: those voxels per
/// input voxel along one axis, at their finest.
double RebuiltBytes(const openvdb::GridBase& input, const openvdb::Vec3d& extent, double scale,
                    double exteriorWidth, double interiorWidth) {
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
    // A flat face fills whole leaves across the band: columns of 8 voxels on both sides of it.
    const double faceVoxels = TileFaceVoxels(input);
    const double columnVoxels = 8.0 * (std::ceil((exteriorWidth + interiorWidth + 1.0) / 8.0) + 1.0);
    // (No faces cost nothing, also beside an infinite width.)
    const double faceBandVoxels = faceVoxels > 0.0 ? faceVoxels * scale * scale * columnVoxels : 0.0;
    const double grown = 2.0 * (exteriorWidth + 1.0);
    const double boxVoxels = (extent[0] + grown) * (extent[1] + grown) * (extent[2] + grown);

    // A distance and the index of its closest polygon per voxel.
    return LeafVoxelBytes(std::min(bandVoxels + faceBandVoxels, boxVoxels), sizeof(float) + sizeof(openvdb::Int32)) +
           faceVoxels * kMesherBytesPerFaceVoxel;
}

}  // namespace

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
    return RebuiltBytes(input, ActiveBoxExtent(input) * scale, scale, exteriorWidth, interiorWidth);
}

double RebuiltLevelSetBytes(const openvdb::GridBase& input, const openvdb::math::Transform& target,
                            double exteriorWidth, double interiorWidth) {
    const openvdb::BBoxd box = ActiveBoxIn(input, target);
    if (box.empty()) return 0.0;
    // The finest target voxel over the box sets the scale of the whole surface.
    double finest = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kBoxSamples; ++i)
        for (int j = 0; j < kBoxSamples; ++j)
            for (int k = 0; k < kBoxSamples; ++k) {
                const openvdb::Vec3d t(i, j, k);
                const openvdb::Vec3d index = box.min() + (box.max() - box.min()) * t / (kBoxSamples - 1);
                const openvdb::Vec3d size = target.voxelSize(index);
                finest = std::min(finest, std::min({size[0], size[1], size[2]}));
            }
    const double scale = input.voxelSize()[0] / finest;
    return RebuiltBytes(input, box.extents() + openvdb::Vec3d(1.0), scale, exteriorWidth, interiorWidth);
}

namespace {

/// True when the world position lies in front of the apex of a frustum transform, where its
/// voxels shrink to nothing and beyond which it mirrors; always true for other transforms.
bool InFrontOfApex(const openvdb::math::Transform& transform, const openvdb::Vec3d& world) {
    const auto frustum = transform.constMap<openvdb::math::NonlinearFrustumMap>();
    if (!frustum) return true;
    const double depth = frustum->secondMap().applyInverseMap(world).z();
    return frustum->getGamma() * depth + 1.0 > 0.0;  // written so that NaN fails
}

}  // namespace

openvdb::BBoxd ActiveBoxIn(const openvdb::GridBase& input, const openvdb::math::Transform& target) {
    const openvdb::CoordBBox box = input.evalActiveVoxelBoundingBox();
    openvdb::BBoxd mapped;  // empty
    if (box.empty()) return mapped;
    const openvdb::Vec3d low = box.min().asVec3d(), high = box.max().asVec3d();
    for (int i = 0; i < kBoxSamples; ++i)
        for (int j = 0; j < kBoxSamples; ++j)
            for (int k = 0; k < kBoxSamples; ++k) {
                const openvdb::Vec3d t(i, j, k);
                const openvdb::Vec3d world = input.indexToWorld(low + (high - low) * t / (kBoxSamples - 1));
                if (!InFrontOfApex(target, world)) {
                    const double nan = std::numeric_limits<double>::quiet_NaN();
                    return openvdb::BBoxd(openvdb::Vec3d(nan), openvdb::Vec3d(nan));
                }
                mapped.expand(target.worldToIndex(world));
            }
    return mapped;
}

bool FitsIndexRange(const openvdb::BBoxd& indexBox, double margin, double limit) {
    for (int axis = 0; axis < 3; ++axis) {
        // Written so that NaN fails.
        if (!(indexBox.min()[axis] - margin >= -limit && indexBox.max()[axis] + margin <= limit)) return false;
    }
    return true;
}

}  // namespace halvarn
