// The particle rasteriser on float level sets, for the project's particle list.
#define HALVARN_PARTICLES_TO_LEVEL_SET_INSTANCE_DEFINED
#include "particles_to_level_set_instance.h"

namespace {

/// The list read through a reference: the rasteriser is compiled for this view, and the members
/// declared for the list hand it their particles unchanged.
class ParticleListView {
public:
    using PosType = halvarn::ParticleList::PosType;

    explicit ParticleListView(const halvarn::ParticleList& list) : mList(list) {}

    size_t size() const { return mList.size(); }
    void getPos(size_t n, openvdb::Vec3R& position) const { mList.getPos(n, position); }
    void getPosRad(size_t n, openvdb::Vec3R& position, openvdb::Real& radius) const {
        mList.getPosRad(n, position, radius);
    }
    void getPosRadVel(size_t n, openvdb::Vec3R& position, openvdb::Real& radius, openvdb::Vec3R& velocity) const {
        mList.getPosRadVel(n, position, radius, velocity);
    }

private:
    const halvarn::ParticleList& mList;
};

}  // namespace

template class openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid>;
HALVARN_GRID_CLASSES(, halvarn::ParticleBlindTree)
HALVARN_GRID_CLASSES(, halvarn::ParticleAttributeTree)

template <>
template <>
void openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid>::rasterizeSpheres(const halvarn::ParticleList& particles) {
    rasterizeSpheres(ParticleListView(particles));
}

template <>
template <>
void openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid>::rasterizeTrails(const halvarn::ParticleList& particles,
                                                                              openvdb::Real delta) {
    rasterizeTrails(ParticleListView(particles), delta);
}
