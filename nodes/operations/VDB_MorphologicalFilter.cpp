// Filter node: one of OpenVDB's volume or level-set filters, chosen by a Function code, on a copy
// of a float grid. Level sets go to the level-set filter, every other class to the volume filter.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"

#include <openvdb/tools/Filter.h>
#include <openvdb/tools/LevelSetFilter.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"MORPHOLOGY");

enum FilterFunction : int32_t {
    Offset = 0,          // volumes only
    Mean = 1,
    Gaussian = 2,
    Median = 3,
    Normalize = 4,       // level sets only, from here on
    MeanCurvature = 5,
    Laplacian = 6,
    SurfaceOffset = 7,
    MeanOnceMore = 8,    // as Mean
    Track = 11,
};

/// Widest box window (mean, gaussian): OpenVDB sums 2w+1 values at index i ± w in 32-bit integers.
constexpr int32_t kMaxBoxWidth = 1 << 20;
/// Widest median: OpenVDB counts the stencil's (2w+1)^3 values in a 32-bit integer.
constexpr int32_t kMaxMedianWidth = 644;
/// A level-set offset moves half a voxel per step, each step a full re-tracking of the band (about
/// the cost of one mean filter); from 2^23 steps on its float distance can stop growing.
constexpr double kMaxOffsetSteps = 8388608.0;

struct VDB_MorphologicalFilter_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    int32_t lastIsLevelSet = 0;
    int32_t lastIterations = 0;
    int32_t lastFunction = 0;
    float lastRadius = 0.f;
};

/// Radius as a filter width in voxels: truncated toward zero, saturated to the 32-bit range, NaN as 0.
int32_t FilterWidth(float radius) {
    if (std::isnan(radius)) return 0;
    if (radius >= 2147483648.f) return std::numeric_limits<int32_t>::max();
    if (radius <= -2147483648.f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(radius);
}

bool UsesWidth(const VDB_MorphologicalFilter_Cache& cache) {
    const int32_t f = cache.lastFunction;
    return f == Mean || f == Gaussian || f == Median || (cache.lastIsLevelSet && f == MeanOnceMore);
}

/// Each worker thread holds a median's dense stencil and the copy the median sorts.
double MedianStencilBytes(int32_t width) {
    const double side = 2.0 * width + 1.0;
    return double(tbb::this_task_arena::max_concurrency()) * 2.0 * side * side * side * sizeof(float);
}

/// False, after a warning, when the filter's width is too wide for OpenVDB's integer arithmetic
/// or its median stencils for the memory budget; nothing is filtered or allocated then.
bool WidthFits(const VDB_MorphologicalFilter_Cache& cache) {
    if (!UsesWidth(cache)) return true;
    const int32_t width = std::max(1, FilterWidth(cache.lastRadius));  // OpenVDB raises it to 1 too
    const bool median = cache.lastFunction == Median;
    const int32_t widest = median ? kMaxMedianWidth : kMaxBoxWidth;
    if (width > widest) {
        LogMessage(kPrefix + L"Filter width " + ToText(width) + L" is above the widest allowed, " +
                       ToText(widest) + L", grid not filtered",
                   siWarningMsg);
        return false;
    }
    return !median || FitsMemoryBudget(MedianStencilBytes(width), kPrefix, siWarningMsg);
}

// An offset refused below passes the grid on unfiltered, as for a code its side does not allow.

/// False, after a warning, for a Radius that would turn every value into NaN or never end an offset.
bool OffsetRadiusFinite(float radius) {
    if (std::isfinite(radius)) return true;
    LogMessage(kPrefix + L"Offset Radius is not a finite number, grid passed on unfiltered", siWarningMsg);
    return false;
}

/// False, after a warning, for a level-set offset of so many half-voxel steps that its float
/// distance could stop growing.
bool OffsetStepsBounded(float radius, float voxelSize) {
    const double halfVoxelSteps = std::abs(double(radius)) / (0.5 * double(voxelSize));
    if (halfVoxelSteps < kMaxOffsetSteps) return true;
    LogMessage(kPrefix + L"Offset Radius " + ToText(radius) + L" takes " + ToText(halfVoxelSteps) +
                   L" half-voxel steps, more than the level-set filter can take, grid passed on unfiltered",
               siWarningMsg);
    return false;
}

/// Bytes the filter holds beside the grid's copy: the leaves' second buffer; on a level set also
/// the re-tracking after it, which dilates the band by a voxel and keeps a buffer of its own.
double FilterBufferBytes(double copyBytes, bool isLevelSet) {
    return isLevelSet ? 3.0 * copyBytes : copyBytes;
}

void FilterVolume(openvdb::FloatGrid& grid, const VDB_MorphologicalFilter_Cache& cache,
                  openvdb::util::NullInterrupter& watchdog) {
    openvdb::tools::Filter<openvdb::FloatGrid> filter(grid, &watchdog);
    const int32_t width = FilterWidth(cache.lastRadius);
    switch (cache.lastFunction) {
    case Offset:
        if (!OffsetRadiusFinite(cache.lastRadius)) break;
        filter.setProcessTiles(true);  // every active value, tiles too; an offset does not densify them
        filter.offset(cache.lastRadius);
        break;
    case Mean: filter.mean(width, cache.lastIterations); break;
    case Gaussian: filter.gaussian(width, cache.lastIterations); break;
    case Median: filter.median(width, cache.lastIterations); break;
    default: LogMessage(kPrefix + L"This filter type is not allowed on FOG_VOLUME grids!", siWarningMsg);
    }
}

void FilterLevelSet(openvdb::FloatGrid& grid, const VDB_MorphologicalFilter_Cache& cache,
                    openvdb::util::NullInterrupter& watchdog) {
    // The tracker's own refusal, made here: its constructor leaks its leaf manager when it throws.
    if (!grid.hasUniformVoxels())
        OPENVDB_THROW(openvdb::RuntimeError, "The transform must have uniform scale for the LevelSetTracker to function");
    openvdb::tools::LevelSetFilter<openvdb::FloatGrid> filter(grid, &watchdog);
    const int32_t width = FilterWidth(cache.lastRadius);
    switch (cache.lastFunction) {
    case Mean:
    case MeanOnceMore: filter.mean(width); break;
    case Gaussian: filter.gaussian(width); break;
    case Median: filter.median(width); break;
    case Normalize:
        filter.setSpatialScheme(openvdb::math::FIRST_BIAS);
        filter.normalize();
        break;
    case MeanCurvature: filter.meanCurvature(); break;
    case Laplacian: filter.laplacian(); break;
    case SurfaceOffset:
        if (OffsetRadiusFinite(cache.lastRadius) && OffsetStepsBounded(cache.lastRadius, filter.voxelSize()))
            filter.offset(-cache.lastRadius);
        break;
    case Track: filter.track(); break;
    default: LogMessage(kPrefix + L"This filter type is not allowed on LEVEL_SET grids!", siWarningMsg);
    }
}

void VDB_MorphologicalFilter_Compute(VDB_MorphologicalFilter_Cache& cache, const VDBGridCache& input) {
    if (!WidthFits(cache)) return;
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        const double copyBytes = GridCopyBytes(*input.grid);
        if (!FitsMemoryBudget(copyBytes + FilterBufferBytes(copyBytes, cache.lastIsLevelSet), kPrefix)) return;
        MemoryWatchdog watchdog;  // a level-set offset grows the band with the surface
        openvdb::FloatGrid::Ptr copy = openvdb::gridPtrCast<openvdb::FloatGrid>(input.grid->deepCopyGrid());
        if (cache.lastIsLevelSet)
            FilterLevelSet(*copy, cache, watchdog);
        else
            FilterVolume(*copy, cache, watchdog);
        if (watchdog.Refused(kPrefix)) return;
        cache.grid = copy;
        copy->setName(input.grid->getName());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_MorphologicalFilter_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        InputRow(1, L"Function", L"Op", port::Integer, CValue(int32_t(0))),
        InputRow(3, L"Radius", L"Radius", port::Float, CValue(1.0)),
        InputRow(4, L"RadiusInVoxels", L"RadiusInVoxels", port::Bool, CValue(false)),
        InputRow(2, L"NbInterations", L"NbInterations", port::Integer, CValue(int32_t(3))),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_MorphologicalFilter", L"VDB Morphological Filter", ports);
}

XSIPLUGINCALLBACK CStatus VDB_MorphologicalFilter_Init(CRef& contextRef) {
    openvdb::initialize();
    const CStatus status = CreateNodeCache<VDB_MorphologicalFilter_Cache>(contextRef, kPrefix);
    if (status == CStatus::OK)
        LogMessage(kPrefix + L"FOG_VOLUME is only allowed to: Offset | MeanValue | Gaussian | MedianValue ",
                   siInfoMsg);
    return status;
}

XSIPLUGINCALLBACK CStatus VDB_MorphologicalFilter_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_MorphologicalFilter_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* input = GetFloatInputGridCache(context, 0, *cache, kPrefix, L"Empty grid on input");
    if (!input) return CStatus::OK;
    const int32_t function = ReadInteger(context, 1);
    const int32_t iterations = std::max<int32_t>(1, ReadInteger(context, 2));
    const float radius = ReadFloat(context, 3);
    const int32_t isLevelSet = input->grid->getGridClass() == openvdb::GRID_LEVEL_SET ? 1 : 0;

    if (input->stamp == cache->lastInputStamp && isLevelSet == cache->lastIsLevelSet &&
        iterations == cache->lastIterations && function == cache->lastFunction && radius == cache->lastRadius) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastFunction = function;
    cache->lastRadius = radius;
    cache->lastInputStamp = input->stamp;
    cache->lastIsLevelSet = isLevelSet;
    cache->lastIterations = iterations;
    VDB_MorphologicalFilter_Compute(*cache, *input);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_MorphologicalFilter_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_MorphologicalFilter_Cache>(contextRef, kPrefix);
}
