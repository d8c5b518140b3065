// Resampling node: a grid onto a new uniform voxel size about the origin. Float and double level
// sets are rebuilt as narrow bands, the other grids resampled value by value with trilinear
// sampling; the result can be pruned.
#include "grid_types.h"
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"
#include "rebuilt_level_set_memory.h"

#include <openvdb/tools/GridTransformer.h>
#include <openvdb/tools/LevelSetRebuild.h>

#include <algorithm>
#include <cmath>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"RESAMPLE");
// OpenVDB's exception text follows the tag without a blank.
const CString kExceptionPrefix(L"[VDB][RESAMPLE]:");

/// The smallest VoxelSize; OpenVDB itself refuses voxels below about 1.443e-5.
constexpr float kMinResampleVoxelSize = 0.00001f;

/// Every value type but strings, in the order they are tested.
using ResampledGridTypes = VDBGridTypes::Remove<StringGrid>;

struct VDB_ResampleGrid_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    float lastVoxelSize = -1.f;
    float lastPruneTolerance = 0.f;
    float lastInteriorWidth = 0.f;
    float lastExteriorWidth = 0.f;
};

/// The input's voxel edge: the cube root of its voxel volume, for any linear part.
double VoxelEdge(const openvdb::GridBase& grid) {
    return std::cbrt(std::abs(grid.transform().voxelVolume()));
}

/// The most halvings OpenVDB's resampler can take along one axis: it scales by 1 << halvings.
constexpr int kMaxHalvings = 30;

/// Halvings OpenVDB's resampler takes along each axis on its way down to the new voxel size: one
/// per power of two by which the new voxels are more than twice as large.
openvdb::Vec3i Halvings(const openvdb::GridBase& input, double voxelSize) {
    const openvdb::Vec3d inputVoxel = input.transform().voxelSize();
    openvdb::Vec3i halvings(0);
    for (int axis = 0; axis < 3; ++axis) {
        const double scale = inputVoxel[axis] / voxelSize;
        if (scale < 0.5) halvings[axis] = int(std::min(std::floor(-std::log2(scale)), double(kMaxHalvings + 1)));
    }
    return halvings;
}

/// Bytes of a grid resampled value by value: every active voxel, those of tiles included, grows
/// with the cube of the voxel ratio. On the way to much larger voxels the resampler first halves
/// the grid step by step, sampling tiles voxel by voxel: the first two steps hold 1/8 and 1/64 of
/// the input's active voxels (when all three axes halve).
template <class GridT>
double ResampleBytes(const GridT& input, double voxelSize) {
    const double ratio = VoxelEdge(input) / voxelSize;
    const openvdb::Vec3i halvings = Halvings(input, voxelSize);
    double firstStep = 1.0;
    for (int axis = 0; axis < 3; ++axis) firstStep *= halvings[axis] > 0 ? 0.5 : 1.0;
    const double halvingSteps = firstStep < 1.0 ? firstStep + firstStep * firstStep : 0.0;
    // The resampler's threads fill trees of their own and merge them into one.
    constexpr double kMergedTrees = 1.25;
    return kMergedTrees * LeafVoxelBytes(double(input.activeVoxelCount()) * (ratio * ratio * ratio + halvingSteps),
                                         sizeof(typename GridT::ValueType));
}

/// True when the result's voxels, the input's active box in the new index space grown by `margin`
/// voxels, lie within ±indexLimit and their world positions, and a distance of
/// `distanceVoxels` voxels, stay within the float range; else false after a warning. OpenVDB builds
/// transforms of any finite voxel size, but beyond these the values and the box come out infinite.
bool FitsNewTransform(const VDB_ResampleGrid_Cache& cache, const openvdb::GridBase& input,
                      const openvdb::math::Transform& transform, double margin, double distanceVoxels,
                      double indexLimit) {
    const openvdb::BBoxd box = ActiveBoxIn(input, transform);
    if (box.empty()) return true;
    const CString voxelSize = L"VoxelSize " + ToText(cache.lastVoxelSize);
    if (!FitsIndexRange(box, margin, indexLimit)) {
        LogMessage(kPrefix + voxelSize +
                       L" puts the grid outside the index range it can be resampled in, grid not resampled",
                   siWarningMsg);
        return false;
    }
    double farthest = 0.0;
    for (int axis = 0; axis < 3; ++axis)
        farthest = std::max({farthest, std::abs(box.min()[axis]), std::abs(box.max()[axis])});
    farthest += margin;
    if (!(std::max(farthest, distanceVoxels) * double(cache.lastVoxelSize) < double(kMaxFloat))) {
        LogMessage(kPrefix + voxelSize +
                       L" takes the grid's world positions beyond the float range, grid not resampled",
                   siWarningMsg);
        return false;
    }
    return true;
}

/// A level set rebuilt at the transform's voxel size, band widths raised to the narrowest sound
/// band; null (after the error line) when a width is not finite, the result would not fit or the
/// watchdog stopped the rebuild.
template <class GridT>
openvdb::GridBase::Ptr RebuildLevelSet(VDB_ResampleGrid_Cache& cache, const GridT& input,
                                       const openvdb::math::Transform& transform) {
    if (!std::isfinite(cache.lastExteriorWidth) || !std::isfinite(cache.lastInteriorWidth)) {
        LogMessage(kPrefix + L"Band widths must be finite numbers, grid not resampled", siErrorMsg);
        return nullptr;
    }
    const float exterior = SoundBandWidth(cache.lastExteriorWidth);
    const float interior = SoundBandWidth(cache.lastInteriorWidth);
    if (!FitsNewTransform(cache, input, transform, double(exterior) + 1.0, exterior, kSinglePrecisionIndexLimit))
        return nullptr;
    if (!FitsMemoryBudget(RebuiltLevelSetBytes(input, transform, exterior, interior), kPrefix)) {
        TryAgainLater(cache);
        return nullptr;
    }
    MemoryWatchdog watchdog;
    typename GridT::Ptr rebuilt = openvdb::tools::levelSetRebuild(
        input, 0.f, exterior, interior, &transform, static_cast<openvdb::util::NullInterrupter*>(&watchdog));
    if (watchdog.Refused(kPrefix)) {
        TryAgainLater(cache);
        return nullptr;
    }
    rebuilt->setGridClass(openvdb::GRID_LEVEL_SET);
    return rebuilt;
}

/// The input resampled with trilinear sampling into a new grid of its type on the transform;
/// null (after the error line) when the result would not fit or the watchdog stopped it.
template <class GridT>
openvdb::GridBase::Ptr ResampleTyped(VDB_ResampleGrid_Cache& cache, const GridT& input,
                                     const openvdb::math::Transform::Ptr& transform) {
    if (!FitsNewTransform(cache, input, *transform, 1.0, 0.0, kIndexLimit)) return nullptr;
    const openvdb::Vec3i halvings = Halvings(input, cache.lastVoxelSize);
    if (std::max({halvings[0], halvings[1], halvings[2]}) > kMaxHalvings) {
        // Beyond that the resampler's scale factor overflows and its result is undefined.
        LogMessage(kPrefix + L"VoxelSize " + ToText(cache.lastVoxelSize) +
                       L" is more than 2^31 times the grid's voxel size, grid not resampled",
                   siWarningMsg);
        return nullptr;
    }
    if (!FitsMemoryBudget(ResampleBytes(input, cache.lastVoxelSize), kPrefix)) {
        TryAgainLater(cache);
        return nullptr;
    }
    typename GridT::Ptr output = GridT::create();
    output->setTransform(transform);
    // OpenVDB resamples a level set of any value type as one and then flood-fills its signs, which
    // only signed values have: the resampler sees a shallow copy of no class instead, as the result
    // is a fog volume anyway.
    const GridT* source = &input;
    typename GridT::Ptr unclassed;
    if (input.getGridClass() == openvdb::GRID_LEVEL_SET) {
        unclassed = openvdb::ConstPtrCast<GridT>(input.copy());  // shares the tree, not the metadata
        unclassed->setGridClass(openvdb::GRID_UNKNOWN);
        source = unclassed.get();
    }
    MemoryWatchdog watchdog;
    openvdb::tools::resampleToMatch<openvdb::tools::BoxSampler>(
        *source, *output, static_cast<openvdb::util::NullInterrupter&>(watchdog));
    if (watchdog.Refused(kPrefix)) {
        TryAgainLater(cache);
        return nullptr;
    }
    output->setGridClass(openvdb::GRID_FOG_VOLUME);
    return output;
}

/// Null when the work was refused or no type matched (after its error line).
openvdb::GridBase::Ptr Resample(VDB_ResampleGrid_Cache& cache, const openvdb::GridBase& input) {
    const openvdb::math::Transform::Ptr transform =
        openvdb::math::Transform::createLinearTransform(static_cast<double>(cache.lastVoxelSize));
    if (input.getGridClass() == openvdb::GRID_LEVEL_SET) {
        if (input.isType<openvdb::FloatGrid>())
            return RebuildLevelSet(cache, static_cast<const openvdb::FloatGrid&>(input), *transform);
        if (input.isType<openvdb::DoubleGrid>())
            return RebuildLevelSet(cache, static_cast<const openvdb::DoubleGrid&>(input), *transform);
    }
    openvdb::GridBase::Ptr output;
    const bool matched =
        input.apply<ResampledGridTypes>([&](const auto& grid) { output = ResampleTyped(cache, grid, transform); });
    if (!matched) LogMessage(kPrefix + L"Unsupported grid data type!", siErrorMsg);
    return output;
}

void VDB_ResampleGrid_Compute(VDB_ResampleGrid_Cache& cache, const VDBGridCache& input) {
    const std::clock_t start = std::clock();
    if (input.grid->isType<StringGrid>()) {
        LogMessage(kPrefix + L"String dtat type is not allowed to resampling!", siErrorMsg);
        return;
    }
    RunGuarded(kExceptionPrefix, siErrorMsg, [&] {
        openvdb::GridBase::Ptr output = Resample(cache, *input.grid);
        if (!output) return;
        // NaN is not 0 either, and negative tolerances prune too.
        if (cache.lastPruneTolerance != 0.f) output->pruneGrid(cache.lastPruneTolerance);
        cache.grid = output;
        output->setName(input.grid->getName());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_ResampleGrid_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        InputRow(1, L"VoxelSize", L"VoxelSize", port::Float, CValue(0.5)),
        InputRow(2, L"Prune Tolerance", L"PruneTol", port::Float, CValue(0.0)),
        InputRow(3, L"Exterior Width", L"extWidth", port::Float, CValue(2.0)),
        InputRow(4, L"Interior Width", L"intWidth", port::Float, CValue(2.0)),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_ResampleGrid", L"VDB Resample Grid", ports);
}

XSIPLUGINCALLBACK CStatus VDB_ResampleGrid_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_ResampleGrid_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_ResampleGrid_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_ResampleGrid_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const VDBGridCache* input = GetInputGridCache(context, 0, *cache);
    if (!input) {
        LogMessage(kPrefix + L"Empty grid on input", siInfoMsg);
        return CStatus::OK;
    }
    const float pruneTolerance = ReadFloat(context, 2);
    const float voxelSize = ClampFloat(ReadFloat(context, 1), kMinResampleVoxelSize, kMaxFloat);
    const float exteriorWidth = ReadFloat(context, 3);
    const float interiorWidth = ReadFloat(context, 4);

    if (input->stamp == cache->lastInputStamp && voxelSize == cache->lastVoxelSize &&
        pruneTolerance == cache->lastPruneTolerance && exteriorWidth == cache->lastExteriorWidth &&
        interiorWidth == cache->lastInteriorWidth) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastInputStamp = input->stamp;
    cache->lastVoxelSize = voxelSize;
    cache->lastPruneTolerance = pruneTolerance;
    cache->lastExteriorWidth = exteriorWidth;
    cache->lastInteriorWidth = interiorWidth;
    VDB_ResampleGrid_Compute(*cache, *input);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_ResampleGrid_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_ResampleGrid_Cache>(contextRef, kPrefix);
}
