// Value writing node: values set at ICE positions into a copy of the input grid, each written
// voxel made active.
#include "memory_budget.h"
#include "node_frame.h"
#include "vdb_value.h"
#include "access/positions.h"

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

/// The pairs of one evaluation, in collection order.
struct Pairs {
    std::vector<MATH::CVector3f> positions;
    std::vector<CValue> values;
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

/// Reserves the exact number of pairs, once the memory budget allows it.
bool ReservePairs(Pairs& pairs, uint64_t count) {
    if (!FitsMemoryBudget(double(count) * double(sizeof(MATH::CVector3f) + sizeof(CValue)), kPrefix)) return false;
    pairs.positions.reserve(count);
    pairs.values.reserve(count);
    return true;
}

/// Single form: the pair (position k, value k) for every element k of the index set.
bool CollectSingles(const ICENodeContext& context, VDBValueType valueType, Pairs& pairs) {
    const CDataArrayVector3f positions(context, 1);
    const ValueElements values(context, 3, valueType);
    const CIndexSet indices(context, 1);
    if (!ReservePairs(pairs, indices.GetCount())) return false;
    for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
        const ULONG k = it.GetAbsoluteIndex();
        pairs.positions.push_back(positions[k]);
        pairs.values.push_back(values[k]);
    }
    return true;
}

/// Array form: the pairs of every element k whose position and value sub-arrays have one size
/// that is not 0; other elements contribute nothing.
bool CollectArrays(const ICENodeContext& context, VDBValueType valueType, Pairs& pairs) {
    const CDataArray2DVector3f positions(context, 1);
    const ValueSubArrays values(context, 3, valueType);
    const CIndexSet indices(context, 1);
    const auto pairCount = [&](ULONG k) -> ULONG {
        const ULONG n = positions[k].GetCount();
        return n == values.GetCount(k) ? n : 0;
    };
    uint64_t total = 0;
    for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) total += pairCount(it.GetAbsoluteIndex());
    if (!ReservePairs(pairs, total)) return false;
    for (CIndexSet::Iterator it = indices.Begin(); it.HasNext(); it.Next()) {
        const ULONG k = it.GetAbsoluteIndex();
        const ULONG n = pairCount(k);
        const auto points = positions[k];
        for (ULONG j = 0; j < n; ++j) {
            pairs.positions.push_back(points[j]);
            pairs.values.push_back(values.At(k, j));
        }
    }
    return true;
}

/// Positions compared by their bits, so that 0.0 and -0.0 differ.
bool SamePositions(const std::vector<MATH::CVector3f>& a, const std::vector<MATH::CVector3f>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

bool Unchanged(const VDB_SetValueAtCoordinate_Cache& cache, const VDBGridCache& input, VDBValueType valueType,
               const Pairs& pairs, bool indexSpace) {
    return valueType == cache.lastValueType && input.stamp == cache.lastInputStamp &&
           indexSpace == cache.lastIndexSpace && SamePositions(pairs.positions, cache.lastPositions) &&
           pairs.values == cache.lastValues;
}

/// The voxel a stored position writes: truncated toward zero, in index space or after the
/// copy's world-to-index mapping.
bool VoxelOf(const MATH::CVector3f& p, bool indexSpace, const openvdb::math::Transform& transform,
             openvdb::Coord& ijk) {
    const openvdb::Vec3d position(p.GetX(), p.GetY(), p.GetZ());
    return TruncatedVoxel(indexSpace ? position : transform.worldToIndex(position), ijk);
}

void VDB_SetValueAtCoordinate_Compute(VDB_SetValueAtCoordinate_Cache& cache, const VDBGridCache& input) {
    const std::clock_t start = std::clock();
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const auto valueType = static_cast<VDBValueType>(cache.lastValueType);
        if (valueType == VDBValueNone) {
            cache.grid.reset();  // a value of no usable type keeps no grid built from earlier inputs
        } else if (FitsMemoryBudget(double(input.grid->memUsage()), kPrefix)) {
            const openvdb::GridBase::Ptr copy = input.grid->deepCopyGrid();
            uint64_t skipped = 0;
            ApplyValueType(valueType, [&](auto tag) {
                using GridT = typename decltype(tag)::Type;
                using ValueT = typename GridT::ValueType;
                GridT& grid = static_cast<GridT&>(*copy);
                openvdb::tree::ValueAccessor3<typename GridT::TreeType> accessor(grid.tree());
                for (size_t i = 0; i < cache.lastValues.size(); ++i) {
                    openvdb::Coord ijk;
                    if (!VoxelOf(cache.lastPositions[i], cache.lastIndexSpace, grid.transform(), ijk)) {
                        ++skipped;
                        continue;
                    }
                    accessor.setValue(ijk, ToGridValue<ValueT>(cache.lastValues[i]));
                }
            });
            if (skipped > 0)
                LogMessage(kPrefix + L"Skipped " + ToText(static_cast<int64_t>(skipped)) +
                               L" positions that lie in no voxel (not a number, or outside the 32-bit index range)",
                           siWarningMsg);
            cache.grid = copy;
        }
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

/// Collects the pairs, and rebuilds when they, the value type, IndexSpace or the upstream stamp
/// changed.
void SetValues(ICENodeContext& context, VDB_SetValueAtCoordinate_Cache& cache, const VDBGridCache& input,
               VDBValueType valueType, bool arrays) {
    Pairs pairs;
    if (valueType != VDBValueNone) {
        const bool collected = arrays ? CollectArrays(context, valueType, pairs) : CollectSingles(context, valueType, pairs);
        if (!collected) return;
    }
    const bool indexSpace = ReadBool(context, 2);
    if (Unchanged(cache, input, valueType, pairs, indexSpace)) {
        LogMessage(kPrefix + L"Data is not changed, used prev result", siInfoMsg);
        return;
    }
    cache.lastPositions = std::move(pairs.positions);
    cache.lastIndexSpace = indexSpace;
    cache.lastValueType = valueType;
    cache.lastInputStamp = input.stamp;
    cache.lastValues = std::move(pairs.values);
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
