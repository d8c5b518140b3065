// What the two nodes that move a level set over time share: the advection node through a velocity
// grid, the morphing node towards a target level set. Both read the same parameters on ports 2 to
// 8, map the same scheme codes and set up OpenVDB's tools, which have the same setters, alike.
#pragma once

#include "node_frame.h"

#include <openvdb/Grid.h>
#include <openvdb/math/FiniteDifference.h>

#include <cstdint>
#include <vector>

namespace halvarn {

/// The parameters of one motion, as read from the ports (scheme codes before their mapping).
struct LevelSetMotion {
    bool multithreaded = false;
    float time = 0.f;  // AdvectionTimeStep or BlendTime
    int32_t advectionSpatialScheme = 0;
    int32_t advectionTemporalScheme = 0;
    int32_t renormSteps = 0;
    int32_t renormSpatialScheme = 0;
    int32_t renormTemporalScheme = 0;
};

/// Exact comparison of every field: a NaN time never equals.
bool operator==(const LevelSetMotion& a, const LevelSetMotion& b);
inline bool operator!=(const LevelSetMotion& a, const LevelSetMotion& b) { return !(a == b); }

/// Appends the ports 2 to 8 of a motion node, with `timeName` on port 3.
void AppendLevelSetMotionPorts(std::vector<PortRow>& ports, const wchar_t* timeName);
/// Element 0 of the ports 2 to 8.
LevelSetMotion ReadLevelSetMotion(const ICENodeContext& context);

/// Spatial codes 1 to 4: second, third, WENO5 and HJWENO5 bias; any other: first bias.
openvdb::math::BiasedGradientScheme SpatialScheme(int32_t code);
/// Temporal codes 1 and 2: TVD RK2 and RK3; any other: TVD RK1.
openvdb::math::TemporalIntegrationScheme TemporalScheme(int32_t code);
/// The Courant number OpenVDB's motion tools take for the scheme: a step moves the surface by at
/// most this many voxels.
double CourantNumber(openvdb::math::TemporalIntegrationScheme scheme);

/// Leaf buffers a motion tool keeps beside the level set's own: those of its time integration
/// (one more for the morph's speed) or of the renormalisation, whichever keeps more.
double MotionBuffers(const LevelSetMotion& motion, bool withSpeed);

/// Bytes a motion tool holds beside a level set band of `bandBytes` over its first steps: the
/// band dilated by a voxel before each renormalisation, in its MotionBuffers. A band that grows
/// as the surface moves on is left to the memory watchdog.
double MotionBufferBytes(double bandBytes, const LevelSetMotion& motion);

/// False after one warning line in the node's prefix when the time is infinite or NaN: the tools
/// would step towards an infinite time for ever, and do nothing at all for NaN.
bool HasFiniteTime(const LevelSetMotion& motion, const wchar_t* timeName, const CString& prefix);

/// Throws OpenVDB's own error for a level set whose voxels are not cubes, before a motion tool is
/// built on it: the tool's tracker throws it from its constructor and then leaks its leaf manager.
void RequireUniformVoxels(const openvdb::GridBase& levelSet);

/// Sets the schemes, the renormalisation count and, without Multithreaded, serial loops.
template <class MotionTool>
void ConfigureMotionTool(MotionTool& tool, const LevelSetMotion& motion) {
    tool.setSpatialScheme(SpatialScheme(motion.advectionSpatialScheme));
    tool.setTemporalScheme(TemporalScheme(motion.advectionTemporalScheme));
    tool.setTrackerSpatialScheme(SpatialScheme(motion.renormSpatialScheme));
    tool.setTrackerTemporalScheme(TemporalScheme(motion.renormTemporalScheme));
    tool.setNormCount(motion.renormSteps);
    if (!motion.multithreaded) tool.setGrainSize(0);
}

}  // namespace halvarn
