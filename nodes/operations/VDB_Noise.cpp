// Noise node: fractal Worley or simplex noise added to every active value of a copy of a float
// grid, or its per-axis differences added to a float-vector grid.
#include "memory_budget.h"
#include "memory_watchdog.h"
#include "node_frame.h"
#include "noise_generators.h"

#include <openvdb/openvdb.h>

#include <algorithm>
#include <cmath>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"NOISE");

// Stored in the record as part of the change test, so a new input of another type triggers a
// recompute.
enum GridKind : int32_t { OtherGrid = -1, FloatGridKind = 0, VectorGridKind = 1 };

/// Every octave costs one noise evaluation per value, so a count without a bound could keep the
/// host's evaluation thread busy for ever. Past 64 octaves at a lacunarity of 1.4 or more, unit
/// positions have left the 32-bit range of cells the noise was made for.
constexpr int32_t kMaxOctaves = 64;

/// Values visited between two polls of the watchdog.
constexpr uint64_t kValuesPerPoll = 1024;

// Init is a separate call, so this wrapper lets the record's member initialiser start with a noise
// already seeded.
SimplexNoise NewSimplexNoise(int32_t seed) {
    SimplexNoise noise;
    noise.Init(seed);
    return noise;
}

// The last* fields serve twice: Evaluate compares them with fresh port values to detect a change,
// and the compute step reads its parameters from them. A new parameter therefore needs a field, a
// comparison and an assignment.
struct VDB_Noise_Cache : VDBGridCache {
    int64_t lastInputStamp = kNoStamp;
    int32_t lastSeed = 0;
    MATH::CVector3f lastScale{0.f, 0.f, 0.f};
    float lastAmount = 0.f;
    float lastTime = 0.f;
    float lastLacunarity = 0.f;
    float lastPersistence = 0.f;
    // Holds the count after clamping, so requests of 70 and 90 are both kept as 64 and count as
    // unchanged.
    int32_t lastOctaves = 0;
    int32_t lastGridKind = FloatGridKind;
    int32_t lastNoiseType = 0;  // 0 Worley, any other value simplex
    // The same number as the Seed port's default.
    SimplexNoise simplexNoise = NewSimplexNoise(12345);
    WorleyNoise worleyNoise;
};

// Tests the exact grid type: a double grid is not taken for a float grid and ends up as OtherGrid.
int32_t GridKindOf(const openvdb::GridBase& grid) {
    if (grid.isType<openvdb::FloatGrid>()) return FloatGridKind;
    if (grid.isType<openvdb::Vec3SGrid>()) return VectorGridKind;
    return OtherGrid;
}

/// Calls work with the record's fractal noise at a position, and the step of the vector grids'
/// differences in voxels: half a voxel for Worley noise, fifty voxels for simplex noise.
template <class Work>
void WithNoise(VDB_Noise_Cache& cache, Work&& work) {
    // Parameters are copied into the lambdas, but the generator is captured by reference, so work
    // must not keep the noise beyond the life of the record. The two branches pass different
    // lambda types, which is why work has to be generic.
    const int32_t octaves = cache.lastOctaves;
    const float time = cache.lastTime, lacunarity = cache.lastLacunarity, persistence = cache.lastPersistence;
    if (cache.lastNoiseType == 0) {
        WorleyNoise& worley = cache.worleyNoise;
        work([&worley, octaves, time, lacunarity, persistence](float x, float y, float z) {
            return worley.Fractal(octaves, time, x, y, z, lacunarity, persistence);
        }, 0.5);
    } else {
        const SimplexNoise& simplex = cache.simplexNoise;
        work([&simplex, octaves, time, lacunarity, persistence](float x, float y, float z) {
            return simplex.Fractal(octaves, time, x, y, z, lacunarity, persistence);
        }, 50.0);
    }
}

/// Sets an active value to its noisy value; counts a finite value that became NaN or infinite.
template <class Iterator, class ValueT>
void SetNoisyValue(const Iterator& it, const ValueT& noisy, uint64_t& lostValues) {
    if (!openvdb::math::isFinite(noisy) && openvdb::math::isFinite(*it)) ++lostValues;
    it.setValue(noisy);
}

/// Adds Amount times the noise at each active value's scaled world position (a tile's: its first
/// voxel's) to the value. Returns the finite values that became NaN or infinite; stops early when
/// the watchdog fires.
template <class Noise>
uint64_t PerturbFloatGrid(openvdb::FloatGrid& grid, const VDB_Noise_Cache& cache, MemoryWatchdog& watchdog,
                          Noise&& noise) {
    const openvdb::math::Transform& transform = grid.transform();
    const double sx = cache.lastScale.GetX(), sy = cache.lastScale.GetY(), sz = cache.lastScale.GetZ();
    const float amount = cache.lastAmount;
    uint64_t visited = 0, lostValues = 0;
    for (auto it = grid.tree().beginValueOn(); it; ++it) {
        if (++visited % kValuesPerPoll == 0 && watchdog.wasInterrupted()) break;
        const openvdb::Vec3d world = transform.indexToWorld(it.getCoord());
        const float n = noise(static_cast<float>(sx * world.x()), static_cast<float>(sy * world.y()),
                              static_cast<float>(sz * world.z()));
        SetNoisyValue(it, n * amount + *it, lostValues);
    }
    return lostValues;
}

/// Adds Amount times the noise difference across 2·step along each axis to that component; the
/// difference is not divided by the step. Returns and stops as PerturbFloatGrid does.
template <class Noise>
uint64_t PerturbVectorGrid(openvdb::Vec3SGrid& grid, float step, const VDB_Noise_Cache& cache,
                           MemoryWatchdog& watchdog, Noise&& noise) {
    const openvdb::math::Transform& transform = grid.transform();
    const float sx = cache.lastScale.GetX(), sy = cache.lastScale.GetY(), sz = cache.lastScale.GetZ();
    const float amount = cache.lastAmount;
    uint64_t visited = 0, lostValues = 0;
    for (auto it = grid.tree().beginValueOn(); it; ++it) {
        if (++visited % kValuesPerPoll == 0 && watchdog.wasInterrupted()) break;
        const openvdb::Vec3s p(transform.indexToWorld(it.getCoord()));
        const float x = p.x() * sx, y = p.y() * sy, z = p.z() * sz;
        const float xPlus = noise((p.x() + step) * sx, y, z), xMinus = noise((p.x() - step) * sx, y, z);
        const float yPlus = noise(x, (p.y() + step) * sy, z), yMinus = noise(x, (p.y() - step) * sy, z);
        const float zPlus = noise(x, y, (p.z() + step) * sz), zMinus = noise(x, y, (p.z() - step) * sz);
        const openvdb::Vec3s value = *it;
        SetNoisyValue(it,
                      openvdb::Vec3s((xPlus - xMinus) * amount + value.x(), (yPlus - yMinus) * amount + value.y(),
                                     (zPlus - zMinus) * amount + value.z()),
                      lostValues);
    }
    return lostValues;
}

/// Amount, Time and every Scale component are finite; else false after the warning.
bool FiniteParameters(const VDB_Noise_Cache& cache) {
    const MATH::CVector3f& scale = cache.lastScale;
    if (std::isfinite(cache.lastAmount) && std::isfinite(cache.lastTime) && std::isfinite(scale.GetX()) &&
        std::isfinite(scale.GetY()) && std::isfinite(scale.GetZ()))
        return true;
    LogMessage(kPrefix + L"Amount, Time and Scale must be finite numbers, grid not changed", siWarningMsg);
    return false;
}

void VDB_Noise_Compute(VDB_Noise_Cache& cache, const VDBGridCache& input) {
    RunGuarded(kPrefix, siErrorMsg, [&] {
        const std::clock_t start = std::clock();
        if (cache.lastGridKind != OtherGrid && !FiniteParameters(cache)) return;
        const openvdb::GridBase& source = *input.grid;
        if (!FitsMemoryBudget(GridCopyBytes(source), kPrefix)) return TryAgainLater(cache);
        if (cache.lastSeed != cache.simplexNoise.seed) cache.simplexNoise.Reseed(cache.lastSeed);
        cache.worleyNoise.seed = cache.lastSeed;

        const openvdb::GridBase::Ptr result = source.deepCopyGrid();
        MemoryWatchdog watchdog;
        uint64_t lostValues = 0;
        WithNoise(cache, [&](auto&& noise, double stepInVoxels) {
            switch (cache.lastGridKind) {
            case FloatGridKind:
                lostValues =
                    PerturbFloatGrid(*openvdb::gridPtrCast<openvdb::FloatGrid>(result), cache, watchdog, noise);
                break;
            case VectorGridKind: {
                const float step = static_cast<float>(source.transform().voxelSize().x() * stepInVoxels);
                lostValues = PerturbVectorGrid(*openvdb::gridPtrCast<openvdb::Vec3SGrid>(result), step, cache,
                                               watchdog, noise);
                break;
            }
            default:
                LogMessage(kPrefix + L"Input grid has non-float and non-vec3s data type!", siWarningMsg);
            }
        });
        if (watchdog.Refused(kPrefix)) return TryAgainLater(cache);
        if (lostValues > 0) {
            LogMessage(kPrefix + L"The noise made " + ToText(int64_t(lostValues)) +
                           L" finite values NaN or infinite, grid not changed",
                       siWarningMsg);
            return;
        }
        cache.grid = result;
        StampGridCache(cache, kPrefix);
        result->setName(source.getName());
        LogElapsed(start, kPrefix);
    });
}

}  // namespace

CStatus VDB_Noise_Register(PluginRegistrar& registrar) {
    // Evaluate reads ports by the number in each row, not by position in this list, so Noise Type
    // can stand second with number 8. Changing a number here means changing the matching read.
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        InputRow(8, L"Noise Type", L"NoiseType", port::Integer, CValue(int32_t(0))),
        InputRow(1, L"Seed", L"Seed", port::Integer, CValue(int32_t(12345))),
        InputRow(2, L"Scale", L"Scale", port::Vector3, CValue(MATH::CVector3f(1.f, 1.f, 1.f))),
        InputRow(3, L"Amount", L"Amount", port::Float, CValue(1.0)),
        InputRow(4, L"Time", L"Time", port::Float, CValue(0.0)),
        InputRow(5, L"Lacunarity", L"Lacunarity", port::Float, CValue(2.0)),
        InputRow(6, L"Persistence", L"Persistence", port::Float, CValue(0.8)),
        InputRow(7, L"NbOctaves", L"NbOctaves", port::Integer, CValue(1.0)),
        GridOutputRow(101, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_Noise", L"VDB Noise", ports);
}

XSIPLUGINCALLBACK CStatus VDB_Noise_Init(CRef& contextRef) {
    // Registers OpenVDB's grid types before any grid is handled; repeated calls from several nodes
    // do no harm.
    openvdb::initialize();
    return CreateNodeCache<VDB_Noise_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_Noise_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 101) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_Noise_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;
    // Published before the input is looked at, so the paths that return early, for an empty input
    // or unchanged parameters, have also set the output.
    PublishGridCache(context, cache);

    const VDBGridCache* input = GetInputGridCache(context, 0, *cache);
    if (!input) {
        LogMessage(kPrefix + L"Empty grid on input", siInfoMsg);
        return CStatus::OK;
    }
    const int32_t gridKind = GridKindOf(*input->grid);
    const int32_t seed = ReadInteger(context, 1);
    const int32_t requestedOctaves = ReadInteger(context, 7);
    // A negative request becomes 0 octaves without a message, while 100 becomes 64 and is reported
    // further down.
    const int32_t octaves = std::clamp(requestedOctaves, 0, kMaxOctaves);
    const float amount = ReadFloat(context, 3);
    const MATH::CVector3f scale = ReadVector3(context, 2);
    const float lacunarity = ReadFloat(context, 5);
    const float persistence = ReadFloat(context, 6);
    const float time = ReadFloat(context, 4);
    const int32_t noiseType = ReadInteger(context, 8);

    // Floats are compared exactly, so a NaN parameter never matches and forces a recompute on
    // every evaluation. The noise type is compared as given: going from 1 to 2 recomputes although
    // both select simplex noise.
    if (input->stamp == cache->lastInputStamp && seed == cache->lastSeed && scale == cache->lastScale &&
        amount == cache->lastAmount && time == cache->lastTime && lacunarity == cache->lastLacunarity &&
        persistence == cache->lastPersistence && octaves == cache->lastOctaves && gridKind == cache->lastGridKind &&
        noiseType == cache->lastNoiseType) {
        LogMessage(kPrefix + L"No changes on input, used prev result", siInfoMsg);
        return CStatus::OK;
    }
    // Stored before the compute step because that step takes its parameters from the record.
    cache->lastInputStamp = input->stamp;
    cache->lastSeed = seed;
    cache->lastScale = scale;
    cache->lastAmount = amount;
    cache->lastTime = time;
    cache->lastLacunarity = lacunarity;
    cache->lastPersistence = persistence;
    cache->lastOctaves = octaves;
    cache->lastGridKind = gridKind;
    cache->lastNoiseType = noiseType;
    // Placed after the change test so that the warning comes with a recompute, not with every
    // evaluation.
    if (requestedOctaves > kMaxOctaves)
        LogMessage(kPrefix + L"NbOctaves " + ToText(requestedOctaves) + L" is above the limit, " +
                       ToText(kMaxOctaves) + L" octaves are evaluated",
                   siWarningMsg);
    VDB_Noise_Compute(*cache, *input);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_Noise_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_Noise_Cache>(contextRef, kPrefix);
}
