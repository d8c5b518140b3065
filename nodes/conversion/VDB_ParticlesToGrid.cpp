// Particles to level set node: one sphere per particle, or one trail of spheres along each
// particle's velocity, rasterised into a float level set and optionally turned into a fog volume.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/LevelSetUtil.h>
#include "particles_to_level_set_instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"PARTICLESTOGRID");

constexpr float kMinRadius = 1e-4f;
constexpr float kMaxRadius = 1e15f;
constexpr float kMinVelocitySpacing = 0.001f;

struct VDB_ParticlesToGrid_Cache : VDBGridCache {
    ParticleList particles;
    float lastVoxelSize = -1.f;
    CString lastGridName;
    bool lastConvertToFog = false;
    float lastBandWidth = 0.f;  // world units
    bool lastRasterizeVelocity = false;
    float lastVelocitySpacing = 0.f;
    RefusedWork refused;
};

// Trails. OpenVDB's rasterizeTrails steps 0.5 * spacing * R back along the velocity while the
// radius R falls linearly to the minimum radius at the trail's end; with a minimum radius of 0
// the steps shrink toward zero and the trail never ends. The node builds the same spheres
// itself, with steps of at least kMinTrailStep voxels, and rasterises them as spheres.
constexpr double kMinTrailStep = 0.01;           // voxels
constexpr size_t kTrailBatch = size_t(1) << 20;  // spheres rasterised at a time

// Trail spheres a rasterisation may visit: beyond this it would keep the host busy for hours.
constexpr double kMaxTrailSpheres = double(1 << 28);
// Index coordinates stay clear of the 32-bit limits that the rasteriser's loops run up to.
constexpr double kMaxIndexCoordinate = double(std::numeric_limits<int32_t>::max() - 4096);

/// Calls visit(position, radius) for each sphere of a trail, in index space: from the particle
/// back along its velocity, the radius falling from the particle's to 0 at the trail's end.
/// Stops, returning false, when visit does.
template <class Visit>
bool VisitTrailSpheres(const openvdb::Vec3d& start, double startRadius, const openvdb::Vec3d& velocity,
                       double spacing, Visit&& visit) {
    const double speed = velocity.length();
    if (!(speed > 0.0)) return visit(start, startRadius);  // at rest: one sphere
    const double invSpeed = 1.0 / speed;
    const openvdb::Vec3d direction = -velocity * invSpeed;
    openvdb::Vec3d position = start;
    double radius = startRadius, length = 0.0;
    while (length <= speed) {  // a non-finite velocity ends after the first sphere, as in OpenVDB
        if (!visit(position, radius)) return false;
        position += std::max(0.5 * spacing * radius, kMinTrailStep) * direction;
        length = (position - start).length();
        radius = startRadius - startRadius * length * invSpeed;
    }
    return true;
}

/// Calls visit(n, position, radius, velocity) for each particle n, in index space.
template <class Visit>
bool ForEachParticle(const ParticleList& particles, const openvdb::FloatGrid& grid, Visit&& visit) {
    const openvdb::math::MapBase& map = *grid.transform().baseMap();
    const double invDx = 1.0 / grid.voxelSize()[0];
    const openvdb::Vec3d origin = map.applyInverseMap(openvdb::Vec3d(0.0));
    for (size_t n = 0; n < particles.size(); ++n) {
        openvdb::Vec3R position, velocity;
        openvdb::Real radius;
        particles.getPosRadVel(n, position, radius, velocity);
        if (!visit(n, map.applyInverseMap(position), invDx * radius, map.applyInverseMap(velocity) - origin))
            return false;
    }
    return true;
}

/// Whether a sphere of the given extent about the point stays within the index range.
bool InIndexRange(const openvdb::Vec3d& center, double extent) {
    for (int axis = 0; axis < 3; ++axis)
        if (!(std::abs(center[axis]) + extent + 2.0 < kMaxIndexCoordinate)) return false;  // NaN too
    return true;
}

double BoxVoxels(const openvdb::Vec3d& low, const openvdb::Vec3d& high) {
    const openvdb::Vec3d size = high - low + openvdb::Vec3d(2.0);
    return size[0] * size[1] * size[2];
}

/// About how many spheres VisitTrailSpheres visits: while the step 0.5 * spacing * R is above
/// its floor, the distance left to the trail's end shrinks by a constant factor per step; then
/// the steps are of kMinTrailStep.
double TrailSphereCount(double startRadius, double speed, double spacing) {
    if (!(speed > 0.0) || !std::isfinite(speed)) return 1.0;
    const double firstStep = 0.5 * spacing * startRadius;
    double scaledSteps = 0.0, left = speed;
    if (firstStep > kMinTrailStep && firstStep < speed) {
        // left_k = speed * (1 - firstStep / speed)^k while firstStep * left_k / speed >= kMinTrailStep
        scaledSteps = std::floor(std::log(kMinTrailStep / firstStep) / std::log1p(-firstStep / speed)) + 1.0;
        left = speed * std::pow(1.0 - firstStep / speed, scaledSteps);
    } else if (firstStep >= speed) {
        return 1.0;
    }
    return scaledSteps + std::floor(left / kMinTrailStep) + 1.0;
}

/// Checks that the spheres lie within the index range and that their rasterisation fits in
/// memory and time; logs why not and returns false otherwise.
bool CheckRasterCost(VDB_ParticlesToGrid_Cache& cache, const openvdb::FloatGrid& grid) {
    const double band = grid.background() / grid.voxelSize()[0];  // voxels, finite and above 0
    const bool trails = cache.lastRasterizeVelocity;
    openvdb::Vec3d low(std::numeric_limits<double>::max()), high(-std::numeric_limits<double>::max());
    double voxels = 0.0, spheres = 0.0;
    const bool inRange = ForEachParticle(cache.particles, grid, [&](size_t n, const openvdb::Vec3d& start,
                                                                    double radius, const openvdb::Vec3d& velocity) {
        // A trail lies between the particle and the end of its velocity, its spheres no larger
        // than the particle's.
        const double extent = radius + band, speed = velocity.length();
        const bool moving = trails && std::isfinite(speed) && speed > 0.0;
        const openvdb::Vec3d end = moving ? start - velocity : start;
        if (std::isnan(start[0]) || std::isnan(start[1]) || std::isnan(start[2])) {
            LogMessage(kPrefix + L"Particle " + ToText(int64_t(n)) + L" has a position that is not a number",
                       siErrorMsg);
            return false;
        }
        if (!InIndexRange(start, extent) || !InIndexRange(end, extent)) {
            LogMessage(kPrefix + L"Particle " + ToText(int64_t(n)) + L" and its band reach beyond the grid's index range",
                       siErrorMsg);
            return false;
        }
        low = openvdb::math::minComponent(low, openvdb::math::minComponent(start, end) - openvdb::Vec3d(extent));
        high = openvdb::math::maxComponent(high, openvdb::math::maxComponent(start, end) + openvdb::Vec3d(extent));
        // The voxels of a box about the sphere, or of a square tube about the trail.
        const double side = 2.0 * (extent + 1.0);
        voxels += side * side * ((moving ? speed : 0.0) + side);
        spheres += trails ? TrailSphereCount(radius, speed, cache.lastVelocitySpacing) : 1.0;
        return true;
    });
    if (!inRange) return false;
    if (trails && spheres > kMaxTrailSpheres) {
        LogMessage(kPrefix + L"Too many trail spheres: about " + ToText(spheres), siErrorMsg);
        return false;
    }
    // Overlapping spheres write no voxel twice: no more than the box about them all holds. The
    // rasteriser writes the spheres' insides too, before it prunes them.
    if (cache.particles.size() > 0) voxels = std::min(voxels, BoxVoxels(low, high));
    return cache.refused.Fits(LeafVoxelBytes(voxels, sizeof(float)), kPrefix);
}

/// The band width is the level set's background: one that is not above 0 turns the level set
/// inside out, one that is not finite leaves no band to mesh. Logs why and returns false then.
bool CheckBandWidth(float bandWidth) {
    if (bandWidth > 0.f && std::isfinite(bandWidth)) return true;
    LogMessage(kPrefix + L"BandWidth must be a finite number above 0, got " + ToText(bandWidth) +
                   L", no level set built",
               siWarningMsg);
    return false;
}

/// Rasterises the trails' spheres, a batch at a time, until the watchdog fires.
void RasterizeTrails(openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid>& raster,
                     const VDB_ParticlesToGrid_Cache& cache, const openvdb::FloatGrid& grid,
                     MemoryWatchdog& watchdog) {
    const openvdb::math::MapBase& map = *grid.transform().baseMap();
    const double dx = grid.voxelSize()[0];
    ParticleList spheres;
    spheres.reserve(std::min(kTrailBatch, 4 * cache.particles.size()));
    auto addSphere = [&](const openvdb::Vec3d& center, double radius) {
        spheres.add(openvdb::Vec3s(map.applyMap(center)), float(radius * dx));
        if (spheres.size() == kTrailBatch) {
            raster.rasterizeSpheres(spheres);
            spheres.clear();
            return !watchdog.wasInterrupted();
        }
        return true;
    };
    ForEachParticle(cache.particles, grid, [&](size_t, const openvdb::Vec3d& start, double radius,
                                               const openvdb::Vec3d& velocity) {
        return VisitTrailSpheres(start, radius, velocity, cache.lastVelocitySpacing, addSphere);
    });
    if (spheres.size() > 0) raster.rasterizeSpheres(spheres);
}

void VDB_ParticlesToGrid_Compute(VDB_ParticlesToGrid_Cache& cache) {
    const std::clock_t start = std::clock();
    cache.refused = RefusedWork();
    const openvdb::math::Transform::Ptr transform =
        openvdb::math::Transform::createLinearTransform(static_cast<double>(cache.lastVoxelSize));
    // The background, in world units, is the half-width of the band the rasteriser writes.
    openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(cache.lastBandWidth);
    grid->setGridClass(openvdb::GRID_LEVEL_SET);
    grid->setTransform(transform);

    RunGuarded(kPrefix, siErrorMsg, [&] {
        if (!CheckBandWidth(cache.lastBandWidth) || !CheckRasterCost(cache, *grid)) return;
        // Without particles the rasteriser writes nothing, and its point partitioner would
        // bind a reference to the first element of an empty list.
        if (cache.particles.size() > 0) {
            MemoryWatchdog watchdog;
            openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid, &watchdog);
            raster.setRmin(0.0);  // voxel units: no particle is skipped for its size
            raster.setRmax(kMaxRadius);
            if (cache.lastRasterizeVelocity)
                RasterizeTrails(raster, cache, *grid, watchdog);
            else
                raster.rasterizeSpheres(cache.particles);
            if (watchdog.Refused(kPrefix)) return;
            raster.finalize();
        }
        if (cache.lastConvertToFog) {
            openvdb::tools::sdfToFogVolume(*grid, kMaxFloat);
            grid->setGridClass(openvdb::GRID_FOG_VOLUME);
        }
        cache.grid = grid;
        grid->setName(cache.lastGridName.GetAsciiString());
        StampGridCache(cache, kPrefix);
        LogElapsed(start, kPrefix);
    });
}

openvdb::Vec3s ToVec3s(const MATH::CVector3f& vector) {
    return openvdb::Vec3s(vector.GetX(), vector.GetY(), vector.GetZ());
}

/// Reads the particles on the per-point ports into the list, one per element of the position
/// port's context, and tells whether that changed the list. Elements outside the index set
/// are zero.
bool ReadParticles(const ICENodeContext& context, ParticleList& particles) {
    const CDataArrayVector3f positions(context, 7);
    const CDataArrayFloat radii(context, 8);
    const CDataArrayVector3f velocities(context, 9);
    const ULONG count = positions.GetCount();
    const CIndexSet indexSet(context, 7);
    auto readInto = [&](ParticleList& list) {
        bool changed = false;
        for (CIndexSet::Iterator it = indexSet.Begin(); it.HasNext(); it.Next()) {
            const ULONG k = it.GetAbsoluteIndex();
            if (k >= count) continue;
            changed |= list.update(k, ToVec3s(positions[k]), ClampFloat(radii[k], kMinRadius, kMaxRadius),
                                   ToVec3s(velocities[k]));
        }
        return changed;
    };
    // An index set over every element, as threading model 1 gives, overwrites each of them, so
    // the list is read in place: no copy of a large cloud is made just to compare it.
    if (particles.size() == count && indexSet.GetCount() == count && indexSet.Begin().GetAbsoluteIndex() == 0)
        return readInto(particles);
    ParticleList fresh(count);
    readInto(fresh);
    if (fresh.sameAs(particles)) return false;
    particles = std::move(fresh);
    return true;
}

}  // namespace

CStatus VDB_ParticlesToGrid_Register(PluginRegistrar& registrar) {
    auto perPoint = [](ULONG id, const wchar_t* name, ULONG dataType) {
        PortRow row = InputRow(id, name, name, dataType);
        row.context = port::AnyContext;
        row.structureConstraint = port::StructureConstraint;
        row.contextConstraint = port::ContextConstraint;
        return row;
    };
    const std::vector<PortRow> ports = {
        InputRow(1, L"Grid Name", L"gridName", port::String, CValue(CString())),
        InputRow(0, L"Voxel Size", L"voxelSize", port::Float, CValue(0.1)),
        InputRow(3, L"BandWidth", L"BandWidth", port::Float, CValue(2.0)),
        InputRow(4, L"BandWidthInVoxels", L"BandWidthInVoxels", port::Bool, CValue(true)),
        InputRow(2, L"ConvertToFogvolume", L"ConvertToFogvolume", port::Bool, CValue(true)),
        perPoint(7, L"PointPosition", port::Vector3),
        perPoint(8, L"PointRadius", port::Float),
        perPoint(9, L"PointVelocity", port::Vector3),
        InputRow(13, L"RasterizeVelocity", L"RasterizeVelocity", port::Bool, CValue(false)),
        InputRow(14, L"VelocitySpacing", L"VelocitySpacing", port::Float, CValue(2.0f)),
        GridOutputRow(200, L"VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_ParticlesToGrid", L"VDB Particles To Grid", ports);
}

XSIPLUGINCALLBACK CStatus VDB_ParticlesToGrid_Init(CRef& contextRef) {
    return CreateNodeCache<VDB_ParticlesToGrid_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_ParticlesToGrid_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_ParticlesToGrid_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    PublishGridCache(context, cache);

    // Unchanged particles leave the record's list as it was; changed ones are stored at once.
    const bool particlesChanged = ReadParticles(context, cache->particles);
    const float voxelSize = ClampVoxelSize(ReadFloat(context, 0));
    const float velocitySpacing = ClampFloat(ReadFloat(context, 14), kMinVelocitySpacing, kMaxFloat);
    const bool rasterizeVelocity = ReadBool(context, 13);
    const float bandWidth = ReadBool(context, 4) ? ReadFloat(context, 3) * voxelSize : ReadFloat(context, 3);
    const bool convertToFog = ReadBool(context, 2);
    const CString gridName = ReadString(context, 1);

    // Exact float comparisons: a NaN never equals, so it rebuilds at every evaluation.
    if (!particlesChanged && voxelSize == cache->lastVoxelSize &&
        gridName == cache->lastGridName && convertToFog == cache->lastConvertToFog &&
        rasterizeVelocity == cache->lastRasterizeVelocity && bandWidth == cache->lastBandWidth &&
        velocitySpacing == cache->lastVelocitySpacing && !cache->refused.HasRoomNow()) {
        LogMessage(kPrefix + L"Data is not changed, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    cache->lastVoxelSize = voxelSize;
    cache->lastGridName = gridName;
    cache->lastConvertToFog = convertToFog;
    cache->lastBandWidth = bandWidth;
    cache->lastRasterizeVelocity = rasterizeVelocity;
    cache->lastVelocitySpacing = velocitySpacing;
    VDB_ParticlesToGrid_Compute(*cache);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_ParticlesToGrid_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_ParticlesToGrid_Cache>(contextRef, kPrefix);
}
