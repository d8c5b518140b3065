// Deep copy node: an independent copy of the input grid, held in the node's own record.
#include "memory_budget.h"
#include "node_frame.h"

#include <openvdb/openvdb.h>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"COPYGRID");

struct VDB_CopyGrid_Cache : VDBGridCache {
    // Stamp of the input last tried, not last copied: Evaluate stores it before the copy runs.
    int64_t lastInputStamp = kNoStamp;
    RefusedWork refused;
};

// Works through the GridBase interface, so no value type has to be named. The record's grid is
// replaced only once the deep copy exists.
void VDB_CopyGrid_Compute(VDB_CopyGrid_Cache& cache, const VDBGridCache& input) {
    const std::clock_t start = std::clock();
    // Drops the refusal of an earlier run, which would otherwise still count in Evaluate's reuse
    // test.
    cache.refused = RefusedWork();
    RunGuarded(kPrefix, siErrorMsg, [&] {
        // Returning here leaves the previous grid and its stamp in the record.
        if (!cache.refused.Fits(GridCopyBytes(*input.grid), kPrefix)) return;
        openvdb::GridBase::Ptr copy = input.grid->deepCopyGrid();
        cache.grid = copy;
        copy->setGridClass(openvdb::GRID_LEVEL_SET);
        copy->setName(input.grid->getName());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_CopyGrid_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_CopyGrid", L"VDB Deep Copy Grid", ports);
}

XSIPLUGINCALLBACK CStatus VDB_CopyGrid_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_CopyGrid_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_CopyGrid_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_CopyGrid_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    // Done ahead of the early returns below, so those paths publish the record too.
    PublishGridCache(context, cache);

    const VDBGridCache* input = GetInputGridCache(context, 0, *cache);
    if (!input) {
        LogMessage(kPrefix + L"Empty grid on input", siInfoMsg);
        // lastInputStamp is not reset on this path: if stamp 7 was copied and the same input
        // returns after a gap, it still matches and no second copy is made.
        return CStatus::OK;
    }
    // An equal stamp alone is not enough for reuse: a refused copy is tried again once
    // HasRoomNow() reports true.
    if (input->stamp == cache->lastInputStamp && !cache->refused.HasRoomNow()) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = input->stamp;
    VDB_CopyGrid_Compute(*cache, *input);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_CopyGrid_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_CopyGrid_Cache>(contextRef, kPrefix);
}
