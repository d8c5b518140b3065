// Sphere node: a narrow-band level-set sphere, optionally turned into a fog volume.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"

#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace halvarn;

namespace {

// Builds one level-set sphere and keeps it in a per-node cache. Evaluate reads the inputs,
// compares them with those stored for the last build and calls Compute when one differs. Compute
// weighs the band's estimated memory, then builds the sphere, converts it to fog if asked and
// stores it. The port numbers in Register must match those Evaluate reads.
const CString kPrefix = LogPrefix(L"PLATONIC");

struct VDB_Platonic_Cache : VDBGridCache {
    openvdb::Vec3s lastCenter{0.f, 0.f, 0.f};
    float lastRadius = 0.f;
    float lastBandWidth = 0.f;  // half-width in voxels
    float lastVoxelSize = -1.f;
    bool lastConvertToFog = false;
    RefusedWork refused;
};

/// Bytes of the sphere's band: the shell of voxels within the half-width of the surface, in
/// leaves about half full. The shell's volume is taken in a form that keeps its precision for
/// radii far above the half-width.
double SphereBandBytes(const VDB_Platonic_Cache& cache) {
    const double radius = double(cache.lastRadius) / double(cache.lastVoxelSize);  // voxels
    const double halfWidth = cache.lastBandWidth;
    // The shell is (r + h)^3 - (r - h)^3, expanded: r = 10 and h = 1.5 give 900 + 6.75 = 906.75,
    // the same as 1520.875 - 614.125. When r <= h the band reaches the center, so the whole ball
    // of radius r + h counts.
    const double cube = radius > halfWidth ? 6.0 * radius * radius * halfWidth + 2.0 * std::pow(halfWidth, 3)
                                           : std::pow(radius + halfWidth, 3);
    return 2.0 * LeafVoxelBytes(4.0 / 3.0 * M_PI * cube, sizeof(float));
}

/// Index coordinates stay clear of the 32-bit limits: the sphere's loops step past their bounds,
/// and a mesher downstream steps one voxel beyond the outermost leaf.
constexpr double kMaxIndexCoordinate = double(std::numeric_limits<int32_t>::max() - 4096);

/// Whether the sphere and its band lie within the index range; else logs why not. A centre that
/// is not finite, or one that lies beyond the range, would leave the grid empty.
bool SphereInIndexRange(const VDB_Platonic_Cache& cache) {
    const openvdb::Vec3s& center = cache.lastCenter;
    if (!std::isfinite(center[0]) || !std::isfinite(center[1]) || !std::isfinite(center[2])) {
        LogMessage(kPrefix + L"Center must be a finite number, no sphere built", siWarningMsg);
        return false;
    }
    const double voxelSize = cache.lastVoxelSize;
    const double extent = double(cache.lastRadius) / voxelSize + cache.lastBandWidth;
    for (int axis = 0; axis < 3; ++axis) {
        if (!(std::abs(center[axis] / voxelSize) + extent + 2.0 < kMaxIndexCoordinate)) {
            LogMessage(kPrefix + L"The sphere and its band reach beyond the grid's index range, no sphere built",
                       siWarningMsg);
            return false;
        }
    }
    return true;
}

void VDB_Platonic_Compute(VDB_Platonic_Cache& cache) {
    const std::clock_t start = std::clock();
    cache.refused = RefusedWork();
    RunGuarded(kPrefix, siErrorMsg, [&] {
        if (!cache.refused.Fits(SphereBandBytes(cache), kPrefix)) return;
        if (!SphereInIndexRange(cache)) return;
        MemoryWatchdog watchdog;
        openvdb::FloatGrid::Ptr sphere =
            openvdb::tools::createLevelSetSphere<openvdb::FloatGrid, openvdb::util::NullInterrupter>(
                cache.lastRadius, cache.lastCenter, cache.lastVoxelSize, cache.lastBandWidth, &watchdog);
        if (watchdog.Refused(kPrefix)) return;
        if (cache.lastConvertToFog) {
            openvdb::tools::sdfToFogVolume(*sphere, kMaxFloat);
            sphere->setGridClass(openvdb::GRID_FOG_VOLUME);
        } else {
            sphere->setGridClass(openvdb::GRID_LEVEL_SET);
        }
        cache.grid = sphere;
        sphere->setName("PlatonicSphere");
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_Platonic_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        InputRow(0, L"Center", L"Center", port::Vector3),
        InputRow(1, L"Radius", L"Radius", port::Float),
        InputRow(2, L"Voxel Size", L"voxelSize", port::Float, CValue(0.1)),
        InputRow(3, L"BandWidth", L"BandWidth", port::Float, CValue(1.5f)),
        InputRow(4, L"ConvertToFogvolume", L"ConvertToFogvolume", port::Bool, CValue(true)),
        GridOutputRow(200, L"VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_Platonic", L"VDB Platonic", ports);
}

XSIPLUGINCALLBACK CStatus VDB_Platonic_Init(CRef& contextRef) {
    const CStatus status = CreateNodeCache<VDB_Platonic_Cache>(contextRef, kPrefix);
    if (status == CStatus::OK)
        LogMessage(kPrefix + L"This node simply creates a signle sphere volume eqither sdf of gof for "
                             L"demonstration purposes. Note, bandwith is in voxels on this example.",
                   siInfoMsg);
    return status;
}

XSIPLUGINCALLBACK CStatus VDB_Platonic_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_Platonic_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    const MATH::CVector3f centerValue = ReadVector3(context, 0);
    const openvdb::Vec3s center(centerValue.GetX(), centerValue.GetY(), centerValue.GetZ());
    const float radius = ClampFloat(ReadFloat(context, 1), 1e-6f, kMaxFloat);
    const float voxelSize = ClampVoxelSize(ReadFloat(context, 2));
    const float bandWidth = ClampFloat(ReadFloat(context, 3), 1.f, kMaxFloat);
    const bool convertToFog = ReadBool(context, 4);

    if (center == cache->lastCenter && radius == cache->lastRadius && bandWidth == cache->lastBandWidth &&
        voxelSize == cache->lastVoxelSize && convertToFog == cache->lastConvertToFog && !cache->refused.HasRoomNow()) {
        LogMessage(kPrefix + L"Data is not changed, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastCenter = center;
    cache->lastRadius = radius;
    cache->lastBandWidth = bandWidth;
    cache->lastVoxelSize = voxelSize;
    cache->lastConvertToFog = convertToFog;
    VDB_Platonic_Compute(*cache);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_Platonic_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_Platonic_Cache>(contextRef, kPrefix);
}
