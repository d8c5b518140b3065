// Empty grid node: a grid of the background value's type, either empty on a linear transform of
// the given voxel size, or on the topology and the transform of a reference grid.
#include "memory_budget.h"
#include "node_frame.h"
#include "vdb_value.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/ChangeBackground.h>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"CREATEGRID");

struct VDB_CreateGrid_Cache : VDBGridCache {
    CValue lastBackground;
    float lastVoxelSize = -1.f;
    int64_t lastInputStamp = kNoStamp;
    CString lastGridName;
    VDBValueType lastValueType = VDBValueNone;
    RefusedWork refused;
};

/// A GridT with the active tiles and voxels of the reference grid, each holding GridT's zero
/// value, and the background in every inactive tile and voxel. Both grids share one transform.
/// Bytes of a GridT on the reference's nodes, each of its values a copy of the background.
template <class GridT, class ReferenceGridT>
double TopologyCopyBytes(const ReferenceGridT& reference, const typename GridT::ValueType& background) {
    const std::vector<openvdb::Index32> nodes = reference.tree().nodeCount();  // leaves first
    return TreeNodeBytes<typename GridT::TreeType>(nodes[0], nodes[1], nodes[2], reference.tree().root().getTableSize(),
                                                   HeapBytes(background));
}

/// False, after the memory budget's line, when it would not fit.
template <class GridT, class ReferenceGridT>
bool CreateGridOnTopology(VDB_CreateGrid_Cache& cache, ReferenceGridT& reference) {
    using ValueT = typename GridT::ValueType;
    const ValueT background = ToGridValue<ValueT>(cache.lastBackground);
    if (!cache.refused.Fits(TopologyCopyBytes<GridT>(reference, background), kPrefix)) return false;
    auto tree = std::make_shared<typename GridT::TreeType>(reference.tree(), openvdb::zeroVal<ValueT>(),
                                                           openvdb::TopologyCopy());
    // OpenVDB 10 has no Grid::setBackground: changeBackground turns the inactive zero values
    // into the background.
    openvdb::tools::changeBackground(*tree, background);
    typename GridT::Ptr grid = GridT::create(tree);
    grid->setTransform(reference.transformPtr());
    cache.grid = grid;
    return true;
}

template <class GridT>
void CreateEmptyGrid(VDB_CreateGrid_Cache& cache, const openvdb::math::Transform::Ptr& transform) {
    typename GridT::Ptr grid = GridT::create(ToGridValue<typename GridT::ValueType>(cache.lastBackground));
    grid->setTransform(transform);
    cache.grid = grid;
}

void VDB_CreateGrid_Compute(VDB_CreateGrid_Cache& cache, const VDBGridCache* reference) {
    cache.refused = RefusedWork();
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        const openvdb::math::Transform::Ptr transform =
            openvdb::math::Transform::createLinearTransform(static_cast<double>(cache.lastVoxelSize));
        bool built = true, fits = true;
        const bool supported = ApplyValueType(cache.lastValueType, [&](auto tag) {
            using GridT = typename decltype(tag)::Type;
            if (!reference) {
                CreateEmptyGrid<GridT>(cache, transform);
                return;
            }
            built = reference->grid->apply<VDBGridTypes>(
                [&](auto& referenceGrid) { fits = CreateGridOnTopology<GridT>(cache, referenceGrid); });
        });
        if (!supported || !fits) return;
        if (!built) {
            // A grid type of none of the nine (read from a file, say) has no topology to copy here.
            LogMessage(kPrefix + L"Unsupported reference grid type: " +
                           CString(reference->grid->type().c_str()),
                       siErrorMsg);
            return;
        }
        cache.grid->setGridClass(openvdb::GRID_FOG_VOLUME);
        cache.grid->setName(cache.lastGridName.GetAsciiString());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_CreateGrid_Register(PluginRegistrar& registrar) {
    PortRow background = InputRow(2, L"Background Value", L"BackgroundValue", port::AnyValue);
    background.typeConstraint = port::TypeConstraint;
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"Topo Reference Grid", L"TopoRefGrid"),
        background,
        InputRow(1, L"Voxel Size", L"voxelSize", port::Float, CValue(0.1)),
        InputRow(3, L"Grid Name", L"gridName", port::String),
        GridOutputRow(200, L"VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_CreateGrid", L"VDB Create Grid", ports);
}

XSIPLUGINCALLBACK CStatus VDB_CreateGrid_Init(CRef& contextRef) {
    return CreateNodeCache<VDB_CreateGrid_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_CreateGrid_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_CreateGrid_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* reference = GetInputGridCache(context, 0, *cache);
    const float voxelSize = ClampVoxelSize(ReadFloat(context, 1));
    const VDBValueType valueType = GetVDBValueType(context, 2);
    const CValue background = ReadValue(context, 2, valueType);
    const CString gridName = ReadString(context, 3);
    const int64_t referenceStamp = reference ? reference->stamp : kNoStamp;

    if (background == cache->lastBackground && voxelSize == cache->lastVoxelSize &&
        gridName == cache->lastGridName && valueType == cache->lastValueType &&
        referenceStamp == cache->lastInputStamp && !cache->refused.HasRoomNow()) {
        LogMessage(kPrefix + L"Data is not changed, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastBackground = background;
    cache->lastVoxelSize = voxelSize;
    cache->lastInputStamp = referenceStamp;
    cache->lastGridName = gridName;
    cache->lastValueType = valueType;
    VDB_CreateGrid_Compute(*cache, reference);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_CreateGrid_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_CreateGrid_Cache>(contextRef, kPrefix);
}
