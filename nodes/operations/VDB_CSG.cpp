// Level-set Boolean node: union, A minus B, B minus A or intersection of two float level sets.
#include "level_set_operands.h"
#include "memory_watchdog.h"
#include "node_frame.h"

#include <openvdb/tools/Composite.h>

#include <algorithm>

using namespace halvarn;

namespace {

// Combines two float level sets into one grid by a Boolean chosen on an integer port. Evaluate
// checks the operands, compares their stamps and the function code with those kept in the node's
// cache, and on a difference stores the new ones and calls Compute. Compute takes the function
// from the cache, not as an argument, so the store has to come first.
const CString kPrefix = LogPrefix(L"CSG");

enum CSGFunction : int32_t { Union = 0, AMinusB = 1, BMinusA = 2, Intersection = 3 };

struct VDB_CSG_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    int64_t lastInputStampB = kNoStamp;
    // Outside the clamped range 0 to 3, so the first evaluation never matches and always computes.
    int32_t lastFunction = -1;
};

void VDB_CSG_Compute(VDB_CSG_Cache& cache, const VDBGridCache& inputA, const VDBGridCache& inputB) {
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        // This return leaves the remembered stamps in place, so the same inputs next take the "No
        // changes" branch; the memory refusals go through TryAgainLater instead.
        if (!OperandBFitsIndexRange(*inputA.grid, *inputB.grid, kPrefix)) return;
        if (!OperandsFitMemoryBudget(*inputA.grid, *inputB.grid, kPrefix)) return TryAgainLater(cache);
        MemoryWatchdog watchdog;
        // OpenVDB's CSG tools write into their first grid and empty the second, so A's input grid,
        // owned by another record, must be copied.
        openvdb::FloatGrid::Ptr a = DeepCopy(*inputA.grid);
        openvdb::FloatGrid::Ptr b = OperandB(*inputA.grid, *inputB.grid, &watchdog);
        // An interrupted B may be incomplete, so this check has to precede the Boolean.
        if (watchdog.Refused(kPrefix)) return TryAgainLater(cache);
        openvdb::FloatGrid::Ptr result = a;
        switch (cache.lastFunction) {
        case Union: openvdb::tools::csgUnion(*a, *b, true); break;
        case AMinusB: openvdb::tools::csgDifference(*a, *b, true); break;
        // Difference depends on order and its result lands in the first argument, here b, so
        // `result` must be switched from a.
        case BMinusA:
            openvdb::tools::csgDifference(*b, *a, true);
            result = b;
            break;
        case Intersection: openvdb::tools::csgIntersection(*a, *b, true); break;
        }
        // Reached only after the Boolean has finished; an exception before it leaves the cached
        // grid unreplaced.
        cache.grid = result;
        result->setGridClass(openvdb::GRID_LEVEL_SET);
        result->setName("csgResultGrid");
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_CSG_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"VDBGrid A", L"inVDBA"),
        GridInputRow(1, L"VDBGrid B", L"inVDBB"),
        InputRow(2, L"Function", L"Function", port::Integer, CValue(int32_t(0))),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_CSG", L"VDB CSG", ports);
}

XSIPLUGINCALLBACK CStatus VDB_CSG_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_CSG_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_CSG_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_CSG_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    LevelSetOperands operands;
    if (!GetLevelSetOperands(context, *cache, kPrefix, operands)) return CStatus::OK;
    const VDBGridCache* inputA = operands.a;
    const VDBGridCache* inputB = operands.b;
    // Compute handles both grids as FloatGrid and relies on this check. It returns before the
    // stamps are stored, so the warning repeats at each evaluation.
    if (!IsFloatLevelSet(*inputA->grid) || !IsFloatLevelSet(*inputB->grid)) {
        LogMessage(kPrefix + L"Only float level sets are supported for now!", siWarningMsg);
        return CStatus::OK;
    }
    // Out-of-range codes go to the nearest end: 7 becomes Intersection, -2 becomes Union. The
    // switch in Compute therefore needs no default.
    const int32_t function = std::clamp<int32_t>(ReadInteger(context, 2), Union, Intersection);

    if (inputA->stamp == cache->lastInputStamp && inputB->stamp == cache->lastInputStampB &&
        function == cache->lastFunction) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = inputA->stamp;
    cache->lastInputStampB = inputB->stamp;
    cache->lastFunction = function;
    VDB_CSG_Compute(*cache, *inputA, *inputB);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_CSG_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_CSG_Cache>(contextRef, kPrefix);
}
