// Box fill node: a grid of the background value's type with a uniform voxel size and, optionally,
// an axis-aligned box of active voxels holding the box value, filled as tiles or voxel by voxel.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"
#include "vdb_value.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"FILLBOX");

struct VDB_FillBoxGrid_Cache : VDBGridCache {
    CValue lastBackground;
    CValue lastBoxValue;
    float lastVoxelSize = -1.f;
    bool lastFillBox = false;
    bool lastDenseBox = false;
    MATH::CMatrix3f lastBoxCorners;  // rows: index minimum, the middle row as read, index maximum
    CString lastGridName;
    VDBValueType lastValueType = VDBValueNone;
    RefusedWork refused;
};

/// The smallest extent of the box along an axis, in world units.
constexpr float kBoxEpsilon = 1e-4f;

constexpr int32_t kMinCoordinate = std::numeric_limits<int32_t>::min();
constexpr int32_t kMaxCoordinate = std::numeric_limits<int32_t>::max();

/// One axis of the box in world units, in single precision: a minimum at least kBoxEpsilon
/// below the maximum, both within the finite float range.
void BoxAxis(float first, float second, float& minimum, float& maximum) {
    if (!(first >= -kMaxFloat))  // below the float range, or NaN
        minimum = -kMaxFloat;
    else if (second - kBoxEpsilon < first)
        minimum = second - kBoxEpsilon;
    else
        minimum = first;  // also when the second corner is NaN
    if (second >= minimum + kBoxEpsilon)
        maximum = std::min(second, kMaxFloat);
    else
        maximum = minimum + kBoxEpsilon;  // also when the second corner is NaN
}

/// Box Corners in index units (rows 0 and 2, before truncation), its middle row as read.
MATH::CMatrix3f IndexBox(const MATH::CMatrix3f& corners, float voxelSize) {
    MATH::CMatrix3f box;
    for (int axis = 0; axis < 3; ++axis) {
        float minimum, maximum;
        BoxAxis(corners.GetValue(0, axis), corners.GetValue(2, axis), minimum, maximum);
        box.SetValue(0, axis, minimum / voxelSize);
        box.SetValue(1, axis, corners.GetValue(1, axis));
        box.SetValue(2, axis, maximum / voxelSize);
    }
    return box;
}

/// An index coordinate truncated toward zero; beyond the 32-bit range, the nearest end of it.
int32_t ToCoordinate(float index) {
    const double value = std::trunc(static_cast<double>(index));
    if (!(value >= double(kMinCoordinate))) return kMinCoordinate;  // NaN too
    if (value > double(kMaxCoordinate)) return kMaxCoordinate;
    return static_cast<int32_t>(value);
}

openvdb::CoordBBox CoordBox(const MATH::CMatrix3f& indexBox) {
    return openvdb::CoordBBox(
        openvdb::Coord(ToCoordinate(indexBox.GetValue(0, 0)), ToCoordinate(indexBox.GetValue(0, 1)),
                       ToCoordinate(indexBox.GetValue(0, 2))),
        openvdb::Coord(ToCoordinate(indexBox.GetValue(2, 0)), ToCoordinate(indexBox.GetValue(2, 1)),
                       ToCoordinate(indexBox.GetValue(2, 2))));
}

int64_t FloorDivide(int64_t value, int64_t divisor) {
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

/// Nodes of `size` voxels a side that the box touches, and those it covers entirely.
struct NodeCount {
    double touched = 1.0;
    double covered = 1.0;
};

NodeCount CountNodes(const openvdb::CoordBBox& box, int64_t size) {
    NodeCount count;
    for (int axis = 0; axis < 3; ++axis) {
        const int64_t low = box.min()[axis], high = box.max()[axis];
        const int64_t first = FloorDivide(low, size), last = FloorDivide(high, size);
        const int64_t firstCovered = FloorDivide(low + size - 1, size);
        const int64_t lastCovered = FloorDivide(high + 1, size) - 1;
        count.touched *= double(last - first + 1);
        count.covered *= double(std::max<int64_t>(0, lastCovered - firstCovered + 1));
    }
    return count;
}

/// Bytes of the nodes that the box leaves in a tree of GridT: every node it touches when dense,
/// else only those it covers in part (the others become tiles of their parents). Every value slot
/// of those nodes starts as a copy of the background; no more of them than the box has voxels
/// take a copy of the box value.
template <class GridT>
double BoxTreeBytes(const openvdb::CoordBBox& box, bool dense, const typename GridT::ValueType& boxValue,
                    const typename GridT::ValueType& background) {
    using TreeT = typename GridT::TreeType;
    using LeafT = typename TreeT::LeafNodeType;
    using UpperT = typename TreeT::RootNodeType::ChildNodeType;
    using LowerT = typename UpperT::ChildNodeType;
    auto allocated = [&](int64_t size) {
        const NodeCount count = CountNodes(box, size);
        return dense ? count.touched : count.touched - count.covered;
    };
    const double leaves = allocated(LeafT::DIM), lowerNodes = allocated(LowerT::DIM);
    const double upperNodes = allocated(UpperT::DIM), rootEntries = CountNodes(box, UpperT::DIM).touched;
    const double slots = leaves * LeafT::SIZE + lowerNodes * LowerT::NUM_VALUES + upperNodes * UpperT::NUM_VALUES +
                         rootEntries;
    double boxVoxels = 1.0;  // in 64 bits: a box may span the whole 32-bit range
    for (int axis = 0; axis < 3; ++axis) boxVoxels *= double(int64_t(box.max()[axis]) - box.min()[axis] + 1);
    return TreeNodeBytes<TreeT>(leaves, lowerNodes, upperNodes, rootEntries, HeapBytes(background)) +
           std::min(slots, boxVoxels) * HeapBytes(boxValue);
}

/// Voxels set between two looks at the watchdog: a look costs a clock read.
constexpr uint32_t kVoxelsPerWatchdogPoll = 4096;

/// Sets every voxel of the box, z outermost and x innermost, ends included. False when the
/// watchdog fired before the box was full.
template <class GridT>
bool DensifyBox(GridT& grid, const openvdb::CoordBBox& box, const typename GridT::ValueType& value,
                MemoryWatchdog& watchdog) {
    typename GridT::Accessor accessor = grid.getAccessor();
    uint32_t sincePoll = 0;
    for (int64_t z = box.min().z(); z <= box.max().z(); ++z)
        for (int64_t y = box.min().y(); y <= box.max().y(); ++y)
            for (int64_t x = box.min().x(); x <= box.max().x(); ++x) {
                accessor.setValue(openvdb::Coord(int32_t(x), int32_t(y), int32_t(z)), value);
                if (++sincePoll == kVoxelsPerWatchdogPoll) {
                    sincePoll = 0;
                    if (watchdog.wasInterrupted()) return false;
                }
            }
    return true;
}

/// Fills the box with tiles of `level` (1 for the leaves' size) where it covers them, and with
/// smaller tiles and voxels elsewhere, as Tree::fill does, but in 64-bit steps.
template <class TreeT>
void FillInSteps(TreeT& tree, const openvdb::CoordBBox& box, const typename TreeT::ValueType& value,
                 openvdb::Index level) {
    using UpperT = typename TreeT::RootNodeType::ChildNodeType;
    using LowerT = typename UpperT::ChildNodeType;
    const int64_t size = level == 3 ? UpperT::DIM : level == 2 ? LowerT::DIM : TreeT::LeafNodeType::DIM;
    auto firstOrigin = [&](int axis) { return FloorDivide(box.min()[axis], size) * size; };
    for (int64_t x = firstOrigin(0); x <= box.max().x(); x += size)
        for (int64_t y = firstOrigin(1); y <= box.max().y(); y += size)
            for (int64_t z = firstOrigin(2); z <= box.max().z(); z += size) {
                const openvdb::Coord origin{int32_t(x), int32_t(y), int32_t(z)};
                const openvdb::CoordBBox tile = openvdb::CoordBBox::createCube(origin, int32_t(size));
                openvdb::CoordBBox part = tile;
                part.intersect(box);
                if (part == tile) {
                    tree.addTile(level, origin, value, true);
                } else if (level > 1) {
                    FillInSteps(tree, part, value, level - 1);
                } else {
                    auto* leaf = tree.touchLeaf(origin);
                    for (int64_t i = part.min().x(); i <= part.max().x(); ++i)
                        for (int64_t j = part.min().y(); j <= part.max().y(); ++j)
                            for (int64_t k = part.min().z(); k <= part.max().z(); ++k)
                                leaf->setValueOn(openvdb::Coord(int32_t(i), int32_t(j), int32_t(k)), value);
                }
            }
}

/// Tree::fill with the box; the box's part in the last root tile of an axis goes to FillInSteps:
/// the tree's own fill steps on with x = tileMax + 1 there, which overflows and never ends.
template <class TreeT>
void FillTree(TreeT& tree, const openvdb::CoordBBox& box, const typename TreeT::ValueType& value) {
    constexpr int32_t kLastRootTile = kMaxCoordinate - int32_t(TreeT::RootNodeType::ChildNodeType::DIM) + 1;
    // Each axis split into its part below the last root tile and its part inside it.
    auto range = [&](int axis, bool inLastTile) {
        const int32_t low = box.min()[axis], high = box.max()[axis];
        return inLastTile ? std::make_pair(std::max(low, kLastRootTile), high)
                          : std::make_pair(low, std::min(high, kLastRootTile - 1));
    };
    for (int part = 0; part < 8; ++part) {
        const auto x = range(0, part & 1), y = range(1, part & 2), z = range(2, part & 4);
        const openvdb::CoordBBox piece(openvdb::Coord(x.first, y.first, z.first),
                                       openvdb::Coord(x.second, y.second, z.second));
        if (piece.empty()) continue;
        if (part == 0)
            tree.fill(piece, value, true);
        else
            FillInSteps(tree, piece, value, TreeT::RootNodeType::LEVEL);
    }
}

/// Puts the box into the grid; false, after the memory budget's error line, when it would not fit.
template <class GridT>
bool FillBox(GridT& grid, VDB_FillBoxGrid_Cache& cache) {
    using ValueT = typename GridT::ValueType;
    const openvdb::CoordBBox box = CoordBox(cache.lastBoxCorners);
    const ValueT boxValue = ToGridValue<ValueT>(cache.lastBoxValue);
    if (!cache.refused.Fits(BoxTreeBytes<GridT>(box, cache.lastDenseBox, boxValue, grid.background()), kPrefix))
        return false;
    if (cache.lastDenseBox) {
        MemoryWatchdog watchdog;
        if (!DensifyBox(grid, box, boxValue, watchdog) && watchdog.Refused(kPrefix)) return false;
    } else {
        FillTree(grid.tree(), box, boxValue);
        grid.pruneGrid(0.f);
    }
    return true;
}

void VDB_FillBoxGrid_Compute(VDB_FillBoxGrid_Cache& cache) {
    cache.refused = RefusedWork();
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        const openvdb::math::Transform::Ptr transform =
            openvdb::math::Transform::createLinearTransform(static_cast<double>(cache.lastVoxelSize));
        ApplyValueType(cache.lastValueType, [&](auto tag) {
            using GridT = typename decltype(tag)::Type;
            typename GridT::Ptr grid = GridT::create(ToGridValue<typename GridT::ValueType>(cache.lastBackground));
            grid->setTransform(transform);
            if (!cache.lastGridName.IsEmpty()) grid->setName(cache.lastGridName.GetAsciiString());
            if (cache.lastFillBox && !FillBox(*grid, cache)) return;

            cache.grid = grid;
            grid->setGridClass(openvdb::GRID_FOG_VOLUME);
            StampGridCache(cache, kPrefix);
            LogElapsed(start, kPrefix);
        });
    });
}

}  // namespace

CStatus VDB_FillBoxGrid_Register(PluginRegistrar& registrar) {
    PortRow background = InputRow(1, L"Background Value", L"BackgroundValue", port::AnyValue);
    background.typeConstraint = port::TypeConstraint;
    PortRow boxValue = InputRow(4, L"Box Value", L"FillBoxValue", port::AnyValue);
    boxValue.typeConstraint = port::TypeConstraint;
    const std::vector<PortRow> ports = {
        background,
        InputRow(0, L"Voxel Size", L"voxelSize", port::Float, CValue(0.1f)),
        InputRow(2, L"Fill Box", L"Fillbox", port::Bool, CValue(false)),
        InputRow(5, L"Densify Box", L"Dense", port::Bool, CValue(false)),
        InputRow(3, L"Box Corners", L"BoxCorners", port::Matrix33),
        boxValue,
        InputRow(6, L"Grid Name", L"gridName", port::String),
        GridOutputRow(200, L"VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_FillBoxGrid", L"VDB Fill Box Grid", ports);
}

XSIPLUGINCALLBACK CStatus VDB_FillBoxGrid_Init(CRef& contextRef) {
    return CreateNodeCache<VDB_FillBoxGrid_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_FillBoxGrid_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_FillBoxGrid_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const float voxelSize = ClampVoxelSize(ReadFloat(context, 0));
    const CString gridName = ReadString(context, 6);
    const bool fillBox = ReadBool(context, 2);
    const bool denseBox = ReadBool(context, 5);
    const MATH::CMatrix3f boxCorners = IndexBox(CDataArrayMatrix3f(context, 3)[0], voxelSize);
    const VDBValueType valueType = GetVDBValueType(context, 1);
    const CValue background = ReadValue(context, 1, valueType);
    const CValue boxValue = ReadValue(context, 4, valueType);

    // Exact float comparisons: a NaN never equals, so it rebuilds at every evaluation.
    if (background == cache->lastBackground && boxValue == cache->lastBoxValue &&
        voxelSize == cache->lastVoxelSize && boxCorners == cache->lastBoxCorners &&
        fillBox == cache->lastFillBox && gridName == cache->lastGridName &&
        valueType == cache->lastValueType && denseBox == cache->lastDenseBox && !cache->refused.HasRoomNow()) {
        LogMessage(kPrefix + L"Data is not changed, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastBackground = background;
    cache->lastBoxValue = boxValue;
    cache->lastVoxelSize = voxelSize;
    cache->lastBoxCorners = boxCorners;
    cache->lastFillBox = fillBox;
    cache->lastGridName = gridName;
    cache->lastValueType = valueType;
    cache->lastDenseBox = denseBox;
    VDB_FillBoxGrid_Compute(*cache);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_FillBoxGrid_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_FillBoxGrid_Cache>(contextRef, kPrefix);
}
