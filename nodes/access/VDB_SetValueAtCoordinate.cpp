// Value writing node: values set at ICE positions into a copy of the input grid, each written
// voxel made active.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"
#include "vdb_value.h"
#include "access/positions.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"SETVALAT");

struct VDB_SetValueAtCoordinate_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    int16_t lastValueType = VDBValueNone;
    std::vector<MATH::CVector3f> lastPositions;
    std::vector<CValue> lastValues;
    bool lastIndexSpace = false;
};

ULONG StructureOf(const ICENodeContext& context, ULONG portID) {
    ULONG dataType = 0, structure = 0, portContext = 0;
    context.GetPortInfo(portID, dataType, structure, portContext);
    return structure;
}

/// Drops the record's grid and forgets the upstream stamp, so that the next valid inputs rebuild
/// even when they equal those of the last rebuild.
void ReleaseGrid(VDB_SetValueAtCoordinate_Cache& cache, const wchar_t* warning) {
    cache.grid.reset();
    cache.lastInputStamp = kNoStamp;
    LogMessage(kPrefix + warning, siWarningMsg);
}

bool GridMatchesValueType(const openvdb::GridBase& grid, VDBValueType valueType) {
    bool matches = false;
    ApplyValueType(valueType, [&](auto tag) { matches = grid.isType<typename decltype(tag)::Type>(); });
    return matches;
}

/// Calls visit(position, value) for each pair of the evaluation, in collection order, until it
/// returns false. Single form: (position k, value k) for every element k of the index set. Array
/// form: the pairs of every element k whose position and value sub-arrays have one size that is
/// not 0; other elements contribute nothing.
template <class Visit>
void ForEachPair(const ICENodeContext& context, VDBValueType valueType, bool arrays, Visit&& visit) {
    const CIndexSet indices(context, 1);
    if (!arrays) {
        const CDataArrayVector3f positions(context, 1);
        const ValueElements values(context, 3, valueType);
        for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
            const ULONG k = it.GetAbsoluteIndex();
            if (!visit(positions[k], values[k])) return;
        }
        return;
    }
    const CDataArray2DVector3f positions(context, 1);
    const ValueSubArrays values(context, 3, valueType);
    for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
        const ULONG k = it.GetAbsoluteIndex();
        const auto points = positions[k];
        const ULONG n = points.GetCount();
        if (n != values.GetCount(k)) continue;
        for (ULONG j = 0; j < n; ++j)
            if (!visit(points[j], values.At(k, j))) return;
    }
}

/// The number of pairs, without reading them.
uint64_t PairCount(const ICENodeContext& context, VDBValueType valueType, bool arrays) {
    if (!arrays) return CIndexSet(context, 1).GetCount();
    const CDataArray2DVector3f positions(context, 1);
    const ValueSubArrays values(context, 3, valueType);
    const CIndexSet indices(context, 1);
    uint64_t total = 0;
    for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
        const ULONG k = it.GetAbsoluteIndex();
        const ULONG n = positions[k].GetCount();
        if (n == values.GetCount(k)) total += n;
    }
    return total;
}

/// Positions compared by their bits, so that 0.0 and -0.0 differ.
bool SameBits(const MATH::CVector3f& a, const MATH::CVector3f& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

/// True when the value type, the upstream stamp, IndexSpace and every pair equal those stored
/// at the last rebuild.
bool Unchanged(const ICENodeContext& context, const VDB_SetValueAtCoordinate_Cache& cache, const VDBGridCache& input,
               VDBValueType valueType, bool arrays, bool indexSpace, uint64_t pairCount) {
    if (valueType != cache.lastValueType || input.stamp != cache.lastInputStamp ||
        indexSpace != cache.lastIndexSpace || pairCount != cache.lastValues.size())
        return false;
    if (valueType == VDBValueNone) return true;
    size_t i = 0;
    bool same = true;
    ForEachPair(context, valueType, arrays, [&](const MATH::CVector3f& position, const CValue& value) {
        same = SameBits(position, cache.lastPositions[i]) && value == cache.lastValues[i];
        ++i;
        return same;
    });
    return same;
}

/// Stores the evaluation's pairs in the record, in place of the last ones (their storage is
/// reused), once the memory budget allows the exact count.
bool StorePairs(const ICENodeContext& context, VDB_SetValueAtCoordinate_Cache& cache, VDBValueType valueType,
                bool arrays, uint64_t pairCount) {
    cache.lastPositions.clear();
    cache.lastValues.clear();
    if (valueType == VDBValueNone) return true;
    if (!FitsMemoryBudget(double(pairCount) * double(sizeof(MATH::CVector3f) + sizeof(CValue)), kPrefix)) return false;
    cache.lastPositions.reserve(pairCount);
    cache.lastValues.reserve(pairCount);
    ForEachPair(context, valueType, arrays, [&](const MATH::CVector3f& position, CValue value) {
        cache.lastPositions.push_back(position);
        cache.lastValues.push_back(std::move(value));
        return true;
    });
    return true;
}

/// Stands for a position that writes no voxel. It lies in the outermost leaf, where no position
/// writes, so it is never a voxel that is written.
const openvdb::Coord kNoVoxel(INT32_MIN, 0, 0);

/// True when the voxel lies inside the outermost leaves at both ends of the 32-bit index range.
/// A voxel there makes later index arithmetic on the grid (one voxel beyond it) overflow.
bool Writable(const openvdb::Coord& ijk) {
    for (int axis = 0; axis < 3; ++axis)
        if (ijk[axis] < INT32_MIN + 8 || ijk[axis] > INT32_MAX - 8) return false;
    return true;
}

/// The voxel each stored position writes, kNoVoxel where it writes none: truncated toward zero,
/// in index space or after the transform's world-to-index mapping.
std::vector<openvdb::Coord> VoxelsOf(const std::vector<MATH::CVector3f>& positions, bool indexSpace,
                                     const openvdb::math::Transform& transform, uint64_t& skipped) {
    std::vector<openvdb::Coord> voxels;
    voxels.reserve(positions.size());
    for (const MATH::CVector3f& p : positions) {
        const openvdb::Vec3d position(p.GetX(), p.GetY(), p.GetZ());
        openvdb::Coord ijk;
        if (!TruncatedVoxel(indexSpace ? position : transform.worldToIndex(position), ijk) || !Writable(ijk)) {
            ijk = kNoVoxel;
            ++skipped;
        }
        voxels.push_back(ijk);
    }
    return voxels;
}

/// The distinct origins of the nodes of NodeT holding the given sorted, distinct origins of
/// smaller nodes, in sorted order.
template <class NodeT>
std::vector<openvdb::Coord> ParentOrigins(const std::vector<openvdb::Coord>& origins) {
    std::vector<openvdb::Coord> parents;
    for (const openvdb::Coord& origin : origins) parents.push_back(origin & ~(NodeT::DIM - 1));
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    return parents;
}

/// How many of the origins have no node of NodeT in the accessor's tree.
template <class NodeT, class AccessorT>
double MissingNodes(AccessorT& accessor, const std::vector<openvdb::Coord>& origins) {
    return double(std::count_if(origins.begin(), origins.end(), [&](const openvdb::Coord& origin) {
        return accessor.template probeConstNode<NodeT>(origin) == nullptr;
    }));
}

/// An upper bound of the bytes the writes add to the tree: a leaf for every distinct leaf origin
/// the tree lacks, and the internal nodes and root entries above those that it lacks too.
template <class TreeT>
double CreatedNodeBytes(const TreeT& tree, const std::vector<openvdb::Coord>& voxels) {
    using LeafT = typename TreeT::LeafNodeType;
    using UpperT = typename TreeT::RootNodeType::ChildNodeType;
    using LowerT = typename UpperT::ChildNodeType;
    openvdb::tree::ValueAccessor3<const TreeT> accessor(tree);
    std::vector<openvdb::Coord> leaves;
    openvdb::Coord last = kNoVoxel;
    for (const openvdb::Coord& ijk : voxels) {
        const openvdb::Coord origin = ijk & ~(LeafT::DIM - 1);
        if (ijk == kNoVoxel || origin == last) continue;
        last = origin;
        if (!accessor.probeConstLeaf(ijk)) leaves.push_back(origin);
    }
    std::sort(leaves.begin(), leaves.end());
    leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
    const std::vector<openvdb::Coord> lowers = ParentOrigins<LowerT>(leaves);
    const double newLowers = MissingNodes<LowerT>(accessor, lowers);
    const double newUppers = MissingNodes<UpperT>(accessor, ParentOrigins<UpperT>(lowers));
    // The allocator's own bytes: a leaf and its value buffer are two allocations, a node one.
    constexpr double kAllocationBytes = 16.0;
    return TreeNodeBytes<TreeT>(double(leaves.size()), newLowers, newUppers, newUppers,
                                HeapBytes(tree.background())) +
           kAllocationBytes * (2.0 * double(leaves.size()) + newLowers + newUppers);
}

/// Bytes the stored values take once converted to the grid's values.
template <class ValueT>
double ValueBytes(const std::vector<ValueT>& values) {
    double bytes = double(values.size() * sizeof(ValueT));
    for (const ValueT& value : values) bytes += HeapBytes(value);
    return bytes;
}

/// Writes the stored pairs into a copy of the upstream grid, which becomes the record's grid.
/// False when memory refused the work; the record is then as it was.
template <class GridT>
bool WriteCopy(VDB_SetValueAtCoordinate_Cache& cache, const GridT& upstream, uint64_t& skipped) {
    using ValueT = typename GridT::ValueType;
    // Voxels and values found before the copy is made, so that the writes find the fresh copy
    // still in the processor's caches.
    if (!FitsMemoryBudget(double(cache.lastPositions.size()) * sizeof(openvdb::Coord), kPrefix)) return false;
    const std::vector<openvdb::Coord> voxels =
        VoxelsOf(cache.lastPositions, cache.lastIndexSpace, upstream.transform(), skipped);
    std::vector<ValueT> values;
    values.reserve(cache.lastValues.size());
    for (const CValue& value : cache.lastValues) values.push_back(ToGridValue<ValueT>(value));
    if (!FitsMemoryBudget(GridCopyBytes(upstream) + CreatedNodeBytes(upstream.tree(), voxels) + ValueBytes(values),
                          kPrefix))
        return false;

    MemoryWatchdog watchdog;
    const typename GridT::Ptr copy = openvdb::gridPtrCast<GridT>(upstream.deepCopyGrid());
    openvdb::tree::ValueAccessor3<typename GridT::TreeType> accessor(copy->tree());
    for (size_t i = 0; i < values.size(); ++i) {
        if ((i & 1023) == 0 && watchdog.wasInterrupted()) break;
        if (voxels[i] != kNoVoxel) accessor.setValue(voxels[i], values[i]);
    }
    if (watchdog.Refused(kPrefix)) return false;
    cache.grid = copy;
    return true;
}

void VDB_SetValueAtCoordinate_Compute(VDB_SetValueAtCoordinate_Cache& cache, const VDBGridCache& input) {
    const std::clock_t start = std::clock();
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const auto valueType = static_cast<VDBValueType>(cache.lastValueType);
        if (valueType == VDBValueNone) {
            cache.grid.reset();  // a value of no usable type keeps no grid built from earlier inputs
        } else {
            uint64_t skipped = 0;
            bool written = false;
            ApplyValueType(valueType, [&](auto tag) {
                using GridT = typename decltype(tag)::Type;
                written = WriteCopy(cache, static_cast<const GridT&>(*input.grid), skipped);
            });
            if (skipped > 0)
                LogMessage(kPrefix + L"Skipped " + ToText(static_cast<int64_t>(skipped)) +
                               L" positions that lie in no voxel (not a number, or outside the 32-bit index range)",
                           siWarningMsg);
            if (!written) return TryAgainLater(cache);
        }
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

/// Rebuilds when the pairs, the value type, IndexSpace or the upstream stamp changed.
void SetValues(ICENodeContext& context, VDB_SetValueAtCoordinate_Cache& cache, const VDBGridCache& input,
               VDBValueType valueType, bool arrays) {
    const bool indexSpace = ReadBool(context, 2);
    const uint64_t pairCount = valueType == VDBValueNone ? 0 : PairCount(context, valueType, arrays);
    if (Unchanged(context, cache, input, valueType, arrays, indexSpace, pairCount)) {
        LogMessage(kPrefix + L"Data is not changed, used prev result", siInfoMsg);
        return;
    }
    cache.lastInputStamp = kNoStamp;  // until the pairs are all stored
    if (!StorePairs(context, cache, valueType, arrays, pairCount)) return;
    cache.lastIndexSpace = indexSpace;
    cache.lastValueType = valueType;
    cache.lastInputStamp = input.stamp;
    VDB_SetValueAtCoordinate_Compute(cache, input);
}

}  // namespace

CStatus VDB_SetValueAtCoordinate_Register(PluginRegistrar& registrar) {
    PortRow value = InputRow(3, L"Value", L"Value", port::AnyValue);
    value.structure = port::SingleOrArray;
    value.context = port::AnyContext;
    value.contextConstraint = port::ContextConstraint;
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid", L"VDBGrid"),
        PositionsRow(),
        InputRow(2, L"IndexSpace", L"IndexSpace", port::Bool, CValue(false)),
        value,
        GridOutputRow(200, L"VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_SetValueAtCoordinate", L"VDB Set Value At Coordinate", ports);
}

XSIPLUGINCALLBACK CStatus VDB_SetValueAtCoordinate_Init(CRef& contextRef) {
    return CreateNodeCache<VDB_SetValueAtCoordinate_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_SetValueAtCoordinate_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_SetValueAtCoordinate_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;

    const VDBGridCache* input = GetInputGridCache(context, 0, *cache);
    if (!input) {
        LogMessage(kPrefix + L"Empty grid on input", siInfoMsg);
        return CStatus::OK;
    }
    PublishGridCache(context, cache);

    const ULONG valueStructure = StructureOf(context, 3);
    if (valueStructure != StructureOf(context, 1)) {
        ReleaseGrid(*cache, L"Position and value ports structure mismatch!");
        return CStatus::OK;
    }
    const VDBValueType valueType = GetVDBValueType(context, 3);
    if (valueType != VDBValueNone && !GridMatchesValueType(*input->grid, valueType)) {
        ReleaseGrid(*cache, L"Grid type and Value type mismatch!");
        return CStatus::OK;
    }
    // Collecting the pairs allocates: no exception may reach the host.
    RunGuarded(kPrefix, siErrorMsg,
               [&] { SetValues(context, *cache, *input, valueType, valueStructure == port::Array); });
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_SetValueAtCoordinate_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_SetValueAtCoordinate_Cache>(contextRef, kPrefix);
}
