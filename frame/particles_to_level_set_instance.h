// OpenVDB's particle rasteriser on float level sets, for one particle list, compiled once
// (frame/tool_instances/particles_to_level_set.cpp) for the plug-in, the tests and the benchmarks.
// OpenVDB's library holds no compiled copy of it, and each particle list type would compile it
// anew: the node, its tests and its benchmark all rasterise this list.
#pragma once

#include "grid_instances.h"

#include <openvdb/openvdb.h>
#include <openvdb/tools/ParticlesToLevelSet.h>

#include <cstring>
#include <vector>

namespace halvarn {

/// The particles as OpenVDB's rasteriser reads them: world position, radius and velocity, one
/// of each per particle (the particle node's record, and the particles its tests and benchmark
/// rasterise directly). The rasteriser's worker threads read it concurrently; nothing changes it
/// while they do.
class ParticleList {
public:
    using PosType = openvdb::Vec3R;  // asked for by OpenVDB's point partitioner

    ParticleList() = default;
    /// count particles, all at the origin, at rest, of radius 0.
    explicit ParticleList(size_t count)
        : mPositions(count, openvdb::Vec3s(0.f)), mVelocities(count, openvdb::Vec3s(0.f)), mRadii(count, 0.f) {}

    void set(size_t n, const openvdb::Vec3s& position, float radius, const openvdb::Vec3s& velocity) {
        mPositions[n] = position;
        mRadii[n] = radius;
        mVelocities[n] = velocity;
    }
    /// Sets particle n and tells whether that changed any of its bytes.
    bool update(size_t n, const openvdb::Vec3s& position, float radius, const openvdb::Vec3s& velocity) {
        const bool same = std::memcmp(&mPositions[n], &position, sizeof(position)) == 0 &&
                          std::memcmp(&mRadii[n], &radius, sizeof(radius)) == 0 &&
                          std::memcmp(&mVelocities[n], &velocity, sizeof(velocity)) == 0;
        if (!same) set(n, position, radius, velocity);
        return !same;
    }
    void add(const openvdb::Vec3s& position, float radius) {
        mPositions.push_back(position);
        mRadii.push_back(radius);
        mVelocities.push_back(openvdb::Vec3s(0.f));
    }
    void reserve(size_t count) {
        mPositions.reserve(count);
        mRadii.reserve(count);
        mVelocities.reserve(count);
    }
    void clear() {
        mPositions.clear();
        mRadii.clear();
        mVelocities.clear();
    }

    size_t size() const { return mPositions.size(); }
    void getPos(size_t n, openvdb::Vec3R& position) const { position = mPositions[n]; }
    void getPosRad(size_t n, openvdb::Vec3R& position, openvdb::Real& radius) const {
        position = mPositions[n];
        radius = mRadii[n];
    }
    void getPosRadVel(size_t n, openvdb::Vec3R& position, openvdb::Real& radius, openvdb::Vec3R& velocity) const {
        position = mPositions[n];
        radius = mRadii[n];
        velocity = mVelocities[n];
    }

    /// The same count and identical bytes in all three arrays.
    bool sameAs(const ParticleList& other) const {
        return size() == other.size() && SameBytes(mPositions, other.mPositions) &&
               SameBytes(mVelocities, other.mVelocities) && SameBytes(mRadii, other.mRadii);
    }

private:
    template <class T>
    static bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
        return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
    }

    std::vector<openvdb::Vec3s> mPositions;
    std::vector<openvdb::Vec3s> mVelocities;
    std::vector<float> mRadii;
};

}  // namespace halvarn

// The rasteriser's members that take the list, defined once in
// frame/tool_instances/particles_to_level_set.cpp. They are declared as specialisations, not as
// extern instantiations: GCC compiles an inline member template in every file that calls it,
// extern or not.
template <>
template <>
void openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid>::rasterizeSpheres(const halvarn::ParticleList&);
template <>
template <>
void openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid>::rasterizeTrails(const halvarn::ParticleList&,
                                                                              openvdb::Real);

namespace halvarn {
/// The trees of the rasteriser's per-voxel attribute data and of its attribute output, which its
/// constructor and finalisation name even when no attribute is rasterised.
using ParticleBlindTree =
    openvdb::FloatTree::ValueConverter<openvdb::tools::p2ls_internal::BlindData<float, size_t>>::Type;
using ParticleAttributeTree = openvdb::FloatTree::ValueConverter<size_t>::Type;
}  // namespace halvarn

#ifndef HALVARN_PARTICLES_TO_LEVEL_SET_INSTANCE_DEFINED
extern template class openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid>;
HALVARN_GRID_CLASSES(extern, halvarn::ParticleBlindTree)
HALVARN_GRID_CLASSES(extern, halvarn::ParticleAttributeTree)
#endif
