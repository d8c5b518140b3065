// The particles to level set node: spheres and trails against OpenVDB's own rasteriser on the
// same particles, the per-point inputs the host gives it, its clamps, change test and refusals.
#include "support/plugin_fixture.h"
#include "support/same_grid.h"

#include <openvdb/openvdb.h>
#include "particles_to_level_set_instance.h"

#include <fstream>
#include <random>

namespace halvarn::test {
namespace {

using json = nlohmann::json;
using openvdb::Coord;

// The value travels as text because JSON numbers have no nan or inf; the explicit type tells the
// host to read "nan" as a float and not as a string.
json Float(const char* value) { return json{{"type", "float"}, {"value", value}}; }

// Position, velocity and radius are in world units. A radius of 0.1 at a voxel size of 0.05 is
// therefore 2 voxels, the unit in which the rasteriser's radius limits and the trail comments
// below are given.
struct Particle {
    openvdb::Vec3s position, velocity;
    float radius;
};

/// The particles in the list OpenVDB's rasteriser reads, for results to compare with.
ParticleList DirectParticles(const std::vector<Particle>& particles) {
    // The list is sized up front and filled by index, so entry n stays particle n of the vector.
    ParticleList list(particles.size());
    for (size_t n = 0; n < particles.size(); ++n)
        list.set(n, particles[n].position, particles[n].radius, particles[n].velocity);
    return list;
}

/// OpenVDB's rasteriser called directly. Its trails need a minimum radius above 0 to end.
openvdb::FloatGrid::Ptr RasterizeDirectly(const std::vector<Particle>& particles, float voxelSize, float bandWidth,
                                          bool trails = false, double spacing = 2.0, double minRadius = 0.0) {
    // The background is the band's half-width in world units, and the rasteriser derives its band
    // in voxels from it: 0.1 at a voxel size of 0.05 gives 2 voxels. Background, transform and
    // grid class must be in place before the rasteriser is constructed, since its constructor
    // reads the voxel size and background and throws on a grid that is not a level set.
    auto grid = openvdb::FloatGrid::create(bandWidth);
    grid->setTransform(openvdb::math::Transform::createLinearTransform(voxelSize));
    grid->setGridClass(openvdb::GRID_LEVEL_SET);
    openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid);
    // Both limits are in voxels. OpenVDB skips particles outside them, and its defaults (1.5 and
    // 100) would drop many of the small spheres used here, so the range is opened at both ends.
    raster.setRmin(minRadius);
    raster.setRmax(1e15f);
    if (trails)
        raster.rasterizeTrails(DirectParticles(particles), spacing);
    else
        raster.rasterizeSpheres(DirectParticles(particles));
    // The rasteriser may hold its result apart from the grid until finalize merges it, so the grid
    // must not be read before this call.
    raster.finalize();
    return grid;
}

/// The largest difference of the two level sets over the voxels active in either.
float LargestDifference(const openvdb::FloatGrid& a, const openvdb::FloatGrid& b) {
    // Starting from the backgrounds means that two grids with different band widths differ even
    // when neither has an active voxel.
    float largest = std::abs(a.background() - b.background());
    // Both grids are walked because a voxel may be active in just one of them. The other then
    // answers getValue with its background or inner tile value, so a missing sphere shows up as a
    // large difference.
    for (const auto* grid : {&a, &b})
        for (auto it = grid->cbeginValueOn(); it; ++it)
            largest = std::max(largest, std::abs(a.tree().getValue(it.getCoord()) - b.tree().getValue(it.getCoord())));
    return largest;
}

// The fixed seed repeats the same sequence on every run. Radii of 0.03 to 0.1 are 0.6 to 2 voxels
// at the voxel size of 0.05 the comparisons use, and a speed of 0 gives particles at rest.
std::vector<Particle> RandomParticles(size_t count, float speed) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> position(-1.f, 1.f), radius(0.03f, 0.1f), velocity(-speed, speed);
    std::vector<Particle> particles(count);
    for (Particle& p : particles) {
        p.position = openvdb::Vec3s(position(random), position(random), position(random));
        p.velocity = openvdb::Vec3s(velocity(random), velocity(random), velocity(random));
        p.radius = radius(random);
    }
    return particles;
}

// The member pointer picks position or velocity, so one function fills both vector ports. The
// result is a list of [x, y, z] lists in particle order.
json Vectors(const std::vector<Particle>& particles, openvdb::Vec3s Particle::*field) {
    // Made as an array explicitly: a default json is null, and with no particles the port would
    // get null in place of an empty list.
    json list = json::array();
    for (const Particle& p : particles) list.push_back({(p.*field)[0], (p.*field)[1], (p.*field)[2]});
    return list;
}

// Gives one number per particle, in the same order as Vectors, so that the ports line up point by
// point.
json Radii(const std::vector<Particle>& particles) {
    json list = json::array();
    for (const Particle& p : particles) list.push_back(p.radius);
    return list;
}

// Holds one node named "particles", whose ports keep their values between calls. A test sets
// ports, calls Build and then reads the log; a second Build in the same test sees the inputs the
// first one left.
class ParticlesTest : public PluginTest {
protected:
    // The base SetUp has to run first, because the node is added to its runtime. The log is
    // emptied last, so that tests which count lines see only what their own calls wrote.
    void SetUp() override {
        PluginTest::SetUp();
        runtime->AddNode("particles", "VDB_ParticlesToGrid");
        runtime->TakeLog();
    }
    // Sets all three per-point ports together so their lengths agree; lists of different lengths
    // make the later Pull throw.
    void SetParticles(const std::vector<Particle>& particles) {
        runtime->Set("particles.PointPosition", Vectors(particles, &Particle::position));
        runtime->Set("particles.PointRadius", Radii(particles));
        runtime->Set("particles.PointVelocity", Vectors(particles, &Particle::velocity));
    }
    // Pulling makes the node evaluate. When its inputs are unchanged or refused it hands back the
    // grid it already had, so tests compare the returned pointers to tell a rebuild from a kept
    // result.
    openvdb::FloatGrid::Ptr Build() {
        runtime->Pull({"particles.outVDBGrid"});
        return openvdb::gridPtrCast<openvdb::FloatGrid>(GridAt(*runtime, "particles.outVDBGrid"));
    }
    // Counts the line a rebuild writes at its start. Taking the log also empties it, so a second
    // call with no Build between gives 0, and lines wanted for another check must be read before
    // this.
    int Rebuilds() { return CountStartingWith(runtime->TakeLog(), "[VDB][PARTICLESTOGRID]: Stamped at="); }
};

TEST_F(ParticlesTest, SpheresMatchOpenVDBsRasteriser) {
    const auto particles = RandomParticles(300, 0.f);
    SetParticles(particles);
    runtime->Set("particles.voxelSize", 0.05);
    runtime->Set("particles.ConvertToFogvolume", false);
    const auto grid = Build();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_FLOAT_EQ(grid->background(), 0.1f);  // 2 voxels
    // The node takes its band as 2 voxels, while the direct call wants world units: 0.05 * 2 =
    // 0.1.
    const auto direct = RasterizeDirectly(particles, 0.05f, 0.05f * 2.f);
    // Keeps the comparison from passing on two grids that are both nearly empty.
    EXPECT_GT(grid->activeVoxelCount(), 10000u);
    EXPECT_TRUE(SameGrid(*grid, *direct));  // the memory watchdog, never firing, changes nothing
    const auto log = runtime->TakeLog();
    // One rebuild writes exactly a start line and an end line. Only their beginnings are compared,
    // since times follow.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text.rfind("[VDB][PARTICLESTOGRID]: Stamped at=", 0), 0u);
    EXPECT_EQ(log[1].text.rfind("[VDB][PARTICLESTOGRID]: Done in=", 0), 0u);
}

TEST_F(ParticlesTest, TrailsMatchOpenVDBsRasteriserAndEnd) {
    // OpenVDB's own trails never end with a minimum radius of 0, the node's always do; against
    // a minimum radius of 1e-6 voxels they differ only at the trails' ends, where the node's steps
    // reach their floor of 0.01 voxels.
    const auto particles = RandomParticles(200, 0.6f);
    // The speed of 0.6 gives velocity components up to 12 voxels at this voxel size, long enough
    // for trails to reach well past their spheres.
    SetParticles(particles);
    runtime->Set("particles.voxelSize", 0.05);
    runtime->Set("particles.ConvertToFogvolume", false);
    runtime->Set("particles.RasterizeVelocity", true);
    // Changing the spacing is enough to make the node rebuild, so both passes test a fresh grid.
    for (const double spacing : {2.0, 0.5}) {
        runtime->Set("particles.VelocitySpacing", spacing);
        const auto grid = Build();
        ASSERT_NE(grid, nullptr);
        // The smallest particle is 0.03 / 0.05 = 0.6 voxels, far above the minimum of 1e-6, so
        // that minimum ends the trails without dropping a particle.
        const auto direct = RasterizeDirectly(particles, 0.05f, 0.1f, true, spacing, 1e-6);
        // More active voxels than the plain spheres shows that trails were drawn at all.
        EXPECT_GT(grid->activeVoxelCount(), RasterizeDirectly(particles, 0.05f, 0.1f)->activeVoxelCount());
        // The tolerance is 0.015 voxels in world units, 0.00075 here, a little above the 0.01
        // voxel floor of the node's steps.
        EXPECT_LE(LargestDifference(*grid, *direct), 0.015f * 0.05f) << spacing;
    }
}

// One particle at the origin moves along +x, so its trail lies on the negative x axis and can be
// read voxel by voxel. Its radius is 0.1 / 0.05 = 2 voxels and its velocity 1 / 0.05 = 20 voxels.
TEST_F(ParticlesTest, TrailRunsTheLengthOfTheVelocity) {
    SetParticles({{openvdb::Vec3s(0.f), openvdb::Vec3s(1.f, 0.f, 0.f), 0.1f}});
    runtime->Set("particles.voxelSize", 0.05);
    runtime->Set("particles.ConvertToFogvolume", false);
    runtime->Set("particles.RasterizeVelocity", true);
    const auto grid = Build();
    ASSERT_NE(grid, nullptr);
    // Behind the particle the radius falls linearly from 2 voxels to 0 at one velocity length
    // (20 voxels), where the union of its spheres ends.
    const float dx = 0.05f;
    // Halfway along, the radius is 1 voxel. The bound is -0.4 and not -1 voxel because the nearest
    // sphere's centre need not fall on this voxel.
    EXPECT_LT(grid->tree().getValue(Coord(-10, 0, 0)), -0.4f * dx);
    EXPECT_LT(grid->tree().getValue(Coord(-19, 0, 0)), 0.f);
    EXPECT_NEAR(grid->tree().getValue(Coord(-20, 0, 0)), 0.f, 0.015f * dx);
    // One voxel past the end of the trail the distance is one voxel, still inside the band of 2.
    EXPECT_NEAR(grid->tree().getValue(Coord(-21, 0, 0)), dx, 0.015f * dx);
    // Four voxels past the end is outside the band, so the background is left.
    EXPECT_FLOAT_EQ(grid->tree().getValue(Coord(-24, 0, 0)), grid->background());
    // The sphere's surface is at 2 voxels, so index 6 is 4 voxels away and beyond the band.
    EXPECT_FLOAT_EQ(grid->tree().getValue(Coord(6, 0, 0)), grid->background());  // nothing ahead
}

// The same BandWidth of 2 means 2 * 0.1 = 0.2 in voxels mode and 2 as it stands in world units.
// The background shows which reading was used.
TEST_F(ParticlesTest, BandWidthInVoxelsOrInWorldUnits) {
    SetParticles({{openvdb::Vec3s(0.f), openvdb::Vec3s(0.f), 0.3f}});
    runtime->Set("particles.voxelSize", 0.1);
    runtime->Set("particles.BandWidth", 2.0);
    runtime->Set("particles.ConvertToFogvolume", false);
    EXPECT_FLOAT_EQ(Build()->background(), 0.2f);
    runtime->Set("particles.BandWidthInVoxels", false);
    EXPECT_FLOAT_EQ(Build()->background(), 2.0f);
}

TEST_F(ParticlesTest, ConvertToFogVolumeByDefault) {
    SetParticles({{openvdb::Vec3s(0.f), openvdb::Vec3s(0.f), 0.3f}});
    auto grid = Build();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_FOG_VOLUME);
    // The centre is 0.3 deep, deeper than the band's half-width of 0.2, so the fog has its full
    // density of 1 there; outside it is 0.
    EXPECT_FLOAT_EQ(grid->tree().getValue(Coord(0)), 1.f);
    EXPECT_FLOAT_EQ(grid->background(), 0.f);
    runtime->Set("particles.ConvertToFogvolume", false);
    grid = Build();
    EXPECT_EQ(grid->getGridClass(), openvdb::GRID_LEVEL_SET);
    EXPECT_LT(grid->tree().getValue(Coord(0)), 0.f);
}

TEST_F(ParticlesTest, TinyNegativeAndNaNRadiiRasteriseAtTheSmallestRadius) {
    runtime->Set("particles.PointPosition", json::array({{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}}));
    runtime->Set("particles.voxelSize", 0.1);
    runtime->Set("particles.ConvertToFogvolume", false);
    // A radius of 1e-4 is the floor that the lower and NaN radii are expected to reach. The second
    // particle has an ordinary radius, which shows that a bad value leaves its neighbour as it
    // was.
    const std::vector<Particle> smallest = {{openvdb::Vec3s(0.f), openvdb::Vec3s(0.f), 1e-4f},
                                            {openvdb::Vec3s(1.f, 0.f, 0.f), openvdb::Vec3s(0.f), 0.2f}};
    const auto expected = RasterizeDirectly(smallest, 0.1f, 0.2f);
    for (const json& radius : {json(0.0), json(-2.0), json("nan"), json(1e-4)}) {
        // The typed form lets the list mix the text "nan" with numbers.
        runtime->Set("particles.PointRadius", json{{"type", "float"}, {"value", {radius, 0.2}}});
        const auto grid = Build();
        ASSERT_NE(grid, nullptr) << radius;
        EXPECT_LE(LargestDifference(*grid, *expected), 1e-7f) << radius;
        // The first sphere is only 0.001 voxels wide in radius, so its neighbour voxel holds about
        // 0.0999 against a background of 0.2. The second sphere sits at index 10 and its band ends
        // near 6, so this value can only come from the first.
        EXPECT_NE(grid->tree().getValue(Coord(1, 0, 0)), grid->background()) << radius;  // a sphere is there
    }
}

TEST_F(ParticlesTest, RebuildsWhenAParticleOrAParameterChanges) {
    auto particles = RandomParticles(20, 0.2f);
    SetParticles(particles);
    // Holding this pointer keeps the old grid alive, so its address cannot be reused and a
    // different pointer later does mean a new grid.
    const auto first = Build();
    EXPECT_EQ(Rebuilds(), 1);
    EXPECT_EQ(Build(), first);
    EXPECT_EQ(Lines(runtime->TakeLog()),
              std::vector<std::string>{"INFO : [VDB][PARTICLESTOGRID]: Data is not changed, used prev result"});

    // Moves a single coordinate of one particle, the smallest kind of change the node has to
    // notice.
    particles[7].position[1] += 0.01f;
    SetParticles(particles);
    EXPECT_NE(Build(), first);
    EXPECT_EQ(Rebuilds(), 1);

    // Without trails the spacing is not used, but it is compared.
    const std::pair<const char*, json> changes[] = {
        {"particles.VelocitySpacing", 3.0}, {"particles.BandWidth", 3.0}, {"particles.gridName", "cloud"},
        {"particles.voxelSize", 0.2},       {"particles.ConvertToFogvolume", false},
        {"particles.RasterizeVelocity", true},
    };
    // Changes pile up from pass to pass, but each pass alters just one port, so the single rebuild
    // counted is due to that port.
    for (const auto& [port, value] : changes) {
        runtime->Set(port, value);
        Build();
        EXPECT_EQ(Rebuilds(), 1) << port;
    }
    // Spacings below 0.001 clamp to it.
    runtime->Set("particles.VelocitySpacing", 0.0);
    // Going from 3 to 0, clamped to 0.001, is a real change and rebuilds. Then -1 clamps to the
    // same 0.001, and nothing is left to rebuild for.
    Build();
    runtime->Set("particles.VelocitySpacing", -1.0);
    // Drops the lines of the rebuild just made, so that the count below covers only the spacing of
    // -1.
    runtime->TakeLog();
    Build();
    EXPECT_EQ(Rebuilds(), 0);
    // An empty name is given at every rebuild.
    runtime->Set("particles.gridName", "");
    EXPECT_EQ(Build()->getName(), "");
    runtime->Set("particles.BandWidth", 2.5);
    EXPECT_EQ(Build()->getName(), "");
}

// --- Per-point inputs ------------------------------------------------------------------------

class ParticleFilesTest : public ParticlesTest {
protected:
    // The folder must be set before the files are written, as File also builds its paths from it.
    // The streams are temporaries, so each file is flushed and closed at the end of its statement,
    // before a test reads it.
    void SetUp() override {
        ParticlesTest::SetUp();
        folder = TemporaryFolder("particles_test");
        runtime->Set("particles.voxelSize", 0.05);
        runtime->Set("particles.ConvertToFogvolume", false);
        // The rows hold x y z, radius, vx vy vz and must match the cloud member value for value
        // and in order.
        std::ofstream(folder + "/cloud.ply") << "ply\nformat ascii 1.0\nelement vertex 3\n"
                                                "property float x\nproperty float y\nproperty float z\n"
                                                "property float radius\nproperty float vx\nproperty float vy\n"
                                                "property float vz\nend_header\n"
                                                "0 0 0 0.1 0.5 0 0\n0.5 0.2 0 0.15 0 -0.4 0\n-0.3 0.1 0.4 0.05 0 0 0.3\n";
        std::ofstream(folder + "/cloud.obj") << "# three points\nv 0 0 0\nv 0.5 0.2 0\nv -0.3 0.1 0.4\n";
    }
    // Describes a port value the host reads from a file: one named attribute for each point.
    json File(const std::string& name, const char* attribute) {
        return json{{"file", folder + "/" + name}, {"attribute", attribute}};
    }
    std::string folder;
    const std::vector<Particle> cloud = {
        {openvdb::Vec3s(0.f, 0.f, 0.f), openvdb::Vec3s(0.5f, 0.f, 0.f), 0.1f},
        {openvdb::Vec3s(0.5f, 0.2f, 0.f), openvdb::Vec3s(0.f, -0.4f, 0.f), 0.15f},
        {openvdb::Vec3s(-0.3f, 0.1f, 0.4f), openvdb::Vec3s(0.f, 0.f, 0.3f), 0.05f},
    };
};

TEST_F(ParticleFilesTest, PositionRadiusAndVelocityFromAPointFile) {
    // The header has no property called position or velocity; the host gathers x, y, z and vx, vy,
    // vz under those names.
    runtime->Set("particles.PointPosition", File("cloud.ply", "position"));
    runtime->Set("particles.PointRadius", File("cloud.ply", "radius"));
    runtime->Set("particles.PointVelocity", File("cloud.ply", "velocity"));
    runtime->Set("particles.RasterizeVelocity", true);
    const auto grid = Build();
    ASSERT_NE(grid, nullptr);
    EXPECT_LE(LargestDifference(*grid, *RasterizeDirectly(cloud, 0.05f, 0.1f, true, 2.0, 1e-6)), 0.015f * 0.05f);
}

TEST_F(ParticleFilesTest, ObjPositionsWithAConstantRadius) {
    runtime->Set("particles.PointPosition", File("cloud.obj", "position"));
    runtime->Set("particles.PointRadius", 0.12);  // one value stands for every point
    const auto grid = Build();
    ASSERT_NE(grid, nullptr);
    // The velocities stay in the copy but have no effect, as neither side draws trails here.
    std::vector<Particle> expected = cloud;
    for (Particle& p : expected) p.radius = 0.12f;
    EXPECT_LE(LargestDifference(*grid, *RasterizeDirectly(expected, 0.05f, 0.1f)), 1e-6f);

    // A one-element list stands for every point as well.
    runtime->Set("particles.PointRadius", json::array({0.12}));
    // The radius is 0.12 as before, so a new name is set to force a rebuild. Otherwise the node
    // could return the grid already checked above.
    runtime->Set("particles.gridName", "list");
    EXPECT_LE(LargestDifference(*Build(), *RasterizeDirectly(expected, 0.05f, 0.1f)), 1e-6f);
}

TEST_F(ParticleFilesTest, BadPerPointInputsAreRefusedByTheHost) {
    const std::pair<const char*, json> refused[] = {
        {"particles.PointRadius", File("cloud.obj", "radius")},       // an OBJ has no radius
        {"particles.PointPosition", File("missing.ply", "position")},  // no such file
        {"particles.PointPosition", File("cloud.ply", "colour")},      // no such attribute
        {"particles.PointRadius", File("cloud.ply", "velocity")},      // a vector on a float port
        {"particles.PointPosition", json::array({{0, 0}})},            // not a 3D vector
    };
    // The refusal comes when the port is set, before any evaluation.
    for (const auto& [port, value] : refused) EXPECT_THROW(runtime->Set(port, value), host::HostError) << value;

    // Per-point lists of different lengths cannot share the context.
    runtime->Set("particles.PointPosition", File("cloud.ply", "position"));
    // Both values are valid alone, so setting them succeeds. The 3 positions and 2 radii clash
    // only when the node is pulled.
    runtime->Set("particles.PointRadius", json::array({0.1, 0.2}));
    EXPECT_THROW(runtime->Pull({"particles.outVDBGrid"}), host::HostError);
}

// A band width that is not above 0 makes the level set inside out (its background, the band's
// half-width, not above 0), one that is not finite makes a band no mesher can take: refused with a
// warning, the grid and its stamp kept.
TEST_F(ParticlesTest, BandWidthThatIsNotAFiniteNumberAboveZeroIsRefusedWithAWarning) {
    SetParticles({{openvdb::Vec3s(0.f), openvdb::Vec3s(0.f), 0.5f}});
    runtime->Set("particles.ConvertToFogvolume", false);
    const auto before = Build();
    ASSERT_NE(before, nullptr);
    // The stamp is compared beside the pointer because a refused build must leave both as they
    // were.
    const int64_t stamp = RecordAt(*runtime, "particles.outVDBGrid")->stamp;
    runtime->TakeLog();

    // In voxels mode the warning gives the width times the voxel size: -2 * 0.1 = -0.2. With the
    // mode off, -2 is given unchanged.
    const struct {
        json bandWidth;
        bool inVoxels;
        std::string given;  // as the warning names it, in world units
    } cases[] = {
        {0.0, true, "0"}, {-2.0, true, "-0.2"}, {-2.0, false, "-2"},
        {Float("nan"), true, "nan"}, {Float("inf"), false, "inf"}, {Float("-inf"), true, "-inf"},
    };
    for (const auto& c : cases) {
        runtime->Set("particles.BandWidth", c.bandWidth);
        runtime->Set("particles.BandWidthInVoxels", c.inVoxels);
        EXPECT_EQ(Build(), before) << c.bandWidth;
        EXPECT_EQ(RecordAt(*runtime, "particles.outVDBGrid")->stamp, stamp);
        EXPECT_EQ(Lines(runtime->TakeLog()),
                  std::vector<std::string>{"WARNING : [VDB][PARTICLESTOGRID]: BandWidth must be a finite number above "
                                           "0, got " + c.given + ", no level set built"})
            << c.bandWidth;
    }
    // The smallest width above 0 still builds.
    runtime->Set("particles.BandWidth", 1e-3);
    // The last case leaves voxels mode on, so this width is 1e-3 * 0.1 = 1e-4 in world units.
    EXPECT_NE(Build(), before);
    EXPECT_EQ(Rebuilds(), 1);
}

// Having no particles is valid input, not a refusal: the node still rebuilds and gives the empty
// grid the class asked for.
TEST_F(ParticlesTest, NoParticlesGiveAnEmptyGrid) {
    SetParticles({});
    for (const bool fog : {false, true}) {
        runtime->Set("particles.ConvertToFogvolume", fog);
        const auto grid = Build();
        ASSERT_NE(grid, nullptr);
        EXPECT_TRUE(grid->empty());
        EXPECT_EQ(grid->getGridClass(), fog ? openvdb::GRID_FOG_VOLUME : openvdb::GRID_LEVEL_SET);
        EXPECT_EQ(Rebuilds(), 1);
    }
}

// --- Refusals --------------------------------------------------------------------------------

TEST_F(ParticlesTest, WorkThatWouldExhaustTheHostIsRefused) {
    // These lists have one element, which stands for every point, so cases below can set two
    // positions without touching radius or velocity.
    SetParticles({{openvdb::Vec3s(0.f), openvdb::Vec3s(0.f), 0.1f}});
    const auto before = Build();
    ASSERT_NE(before, nullptr);
    const int64_t stamp = RecordAt(*runtime, "particles.outVDBGrid")->stamp;
    runtime->TakeLog();

    // The message is only the start of the expected text, since the estimates that follow are not
    // compared.
    struct Case {
        std::vector<std::pair<const char*, json>> inputs;
        std::string message;
    };
    // Particles are numbered from 0, so "Particle 1" is the second. A position of 1e30 is index
    // 1e31 at a voxel size of 0.1, far beyond 32-bit coordinates. In the last case, 1e8 voxels at
    // 0.05 per step would need about 2e9 spheres.
    const Case cases[] = {
        // A voxel size of 0 clamps to 1e-4: a radius of 1 would fill 4e12 voxels.
        {{{"particles.voxelSize", 0.0}, {"particles.PointRadius", 1.0}}, "Not enough memory: the work needs about "},
        {{{"particles.PointPosition", json::array({{0, 0, 0}, {1e30, 0, 0}})}},
         "Particle 1 and its band reach beyond the grid's index range"},
        {{{"particles.PointPosition", json{{"type", "vector3"}, {"value", {{0, 0, 0}, {0, "nan", 0}}}}}},
         "Particle 1 has a position that is not a number"},
        // A trail of 1e8 voxels at steps of 0.05 voxels.
        {{{"particles.PointRadius", 1e-4}, {"particles.PointVelocity", json::array({1e7, 0, 0})},
          {"particles.RasterizeVelocity", true}},
         "Too many trail spheres: about "},
    };
    for (const Case& c : cases) {
        for (const auto& [port, value] : c.inputs) runtime->Set(port, value);
        const auto grid = Build();
        EXPECT_EQ(grid, before) << c.message;
        EXPECT_EQ(RecordAt(*runtime, "particles.outVDBGrid")->stamp, stamp);
        const auto log = runtime->TakeLog();
        // A refusal writes its error and nothing else, so a start line from a rebuild would fail
        // here.
        ASSERT_EQ(log.size(), 1u) << c.message;
        EXPECT_EQ(log[0].severity, XSI::siErrorMsg);
        EXPECT_EQ(log[0].text.rfind("[VDB][PARTICLESTOGRID]: " + c.message, 0), 0u) << log[0].text;
        // Back to a small particle for the next case.
        runtime->Set("particles.voxelSize", 0.1);
        runtime->Set("particles.BandWidth", 2.0);
        runtime->Set("particles.PointPosition", json::array({{0, 0, 0}}));
        runtime->Set("particles.PointRadius", 0.1);
        runtime->Set("particles.PointVelocity", json::array({0, 0, 0}));
        runtime->Set("particles.RasterizeVelocity", false);
    }
}

}  // namespace
}  // namespace halvarn::test
