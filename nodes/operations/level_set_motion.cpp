/*
 * Turns the port values of a level set motion into OpenVDB settings and estimates the memory the
 * motion takes. The ports are declared and read here under the same numbers, so both lists have to
 * change together. Scheme codes stay raw integers in LevelSetMotion and are mapped only on use,
 * which is why the buffer estimate calls the mapping itself. Two checks stop a motion whose time
 * is not finite or whose voxels are not uniform.
 */
#include "level_set_motion.h"

#include <algorithm>
#include <cmath>

namespace halvarn {

bool operator==(const LevelSetMotion& a, const LevelSetMotion& b) {
    return a.multithreaded == b.multithreaded && a.time == b.time &&
           a.advectionSpatialScheme == b.advectionSpatialScheme &&
           a.advectionTemporalScheme == b.advectionTemporalScheme && a.renormSteps == b.renormSteps &&
           a.renormSpatialScheme == b.renormSpatialScheme && a.renormTemporalScheme == b.renormTemporalScheme;
}

void AppendLevelSetMotionPorts(std::vector<PortRow>& ports, const wchar_t* timeName) {
    // As a default, code 1 selects second bias and TVD RK2, not the first-order fallbacks that an
    // unknown code gets.
    const CValue one(int32_t(1));
    ports.insert(ports.end(), {
        InputRow(2, L"Multithreaded", L"Multithreaded", port::Bool, CValue(true)),
        InputRow(3, timeName, timeName, port::Float, CValue(0.04f)),
        InputRow(4, L"AdvectionSpatialScheme", L"AdvectionSpatialScheme", port::Integer, one),
        InputRow(5, L"AdvectionTemporalScheme", L"AdvectionTemporalScheme", port::Integer, one),
        InputRow(6, L"RenormSteps", L"RenormSteps", port::Integer, CValue(int32_t(3))),
        InputRow(7, L"RenormSpatialScheme", L"RenormSpatialScheme", port::Integer, one),
        InputRow(8, L"RenormTemporalScheme", L"RenormTemporalScheme", port::Integer, one),
    });
}

LevelSetMotion ReadLevelSetMotion(const ICENodeContext& context) {
    LevelSetMotion motion;
    motion.time = ReadFloat(context, 3);
    motion.advectionSpatialScheme = ReadInteger(context, 4);
    motion.advectionTemporalScheme = ReadInteger(context, 5);
    motion.renormSteps = ReadInteger(context, 6);
    motion.renormSpatialScheme = ReadInteger(context, 7);
    motion.renormTemporalScheme = ReadInteger(context, 8);
    motion.multithreaded = ReadBool(context, 2);
    return motion;
}

openvdb::math::BiasedGradientScheme SpatialScheme(int32_t code) {
    switch (code) {
    case 1: return openvdb::math::SECOND_BIAS;
    case 2: return openvdb::math::THIRD_BIAS;
    case 3: return openvdb::math::WENO5_BIAS;
    case 4: return openvdb::math::HJWENO5_BIAS;
    default: return openvdb::math::FIRST_BIAS;
    }
}

openvdb::math::TemporalIntegrationScheme TemporalScheme(int32_t code) {
    switch (code) {
    case 1: return openvdb::math::TVD_RK2;
    case 2: return openvdb::math::TVD_RK3;
    default: return openvdb::math::TVD_RK1;
    }
}

double CourantNumber(openvdb::math::TemporalIntegrationScheme scheme) {
    // Divided by the root of 3 this gives about 0.17 for RK1, 0.52 for RK2 and 0.58 for RK3.
    const double factor = scheme == openvdb::math::TVD_RK1 ? 0.3 : scheme == openvdb::math::TVD_RK2 ? 0.9 : 1.0;
    return factor / std::sqrt(3.0);
}

double MotionBuffers(const LevelSetMotion& motion, bool withSpeed) {
    const auto buffers = [](openvdb::math::TemporalIntegrationScheme scheme) {
        return scheme == openvdb::math::TVD_RK3 ? 2.0 : 1.0;
    };
    // The larger need counts, not the sum: RK3 advection with speed and RK2 renormalisation give
    // max(2 + 1, 1) = 3, RK1 advection without speed and RK3 renormalisation give max(1, 2) = 2.
    const double integration = buffers(TemporalScheme(motion.advectionTemporalScheme)) + (withSpeed ? 1.0 : 0.0);
    return std::max(integration, buffers(TemporalScheme(motion.renormTemporalScheme)));
}

double MotionBufferBytes(double bandBytes, const LevelSetMotion& motion) {
    // A band of 3 voxels to each side grows by a third when dilated by one on both.
    constexpr double kDilatedBand = 4.0 / 3.0;
    // The 1.0 is the dilated band itself, and each buffer adds another of that size: 300 MB with
    // RK2 in both phases gives 300 · 4/3 · 2 = 800 MB. No speed buffer is counted here.
    return bandBytes * kDilatedBand * (1.0 + MotionBuffers(motion, false));
}

bool HasFiniteTime(const LevelSetMotion& motion, const wchar_t* timeName, const CString& prefix) {
    // Zero and negative times pass.
    if (std::isfinite(motion.time)) return true;
    LogMessage(prefix + timeName + L" must be a finite time, got " + ToText(motion.time) + L": nothing moved",
               siWarningMsg);
    return false;
}

void RequireUniformVoxels(const openvdb::GridBase& levelSet) {
    if (!levelSet.hasUniformVoxels())
        OPENVDB_THROW(openvdb::RuntimeError, "The transform must have uniform scale for the LevelSetTracker to function");
}

}  // namespace halvarn
