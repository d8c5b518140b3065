// The reference for halvarn-host on large meshes: the same work as the graph
// mesh -> VDB_MeshToGrid -> VDB_GridToMesh -> OBJ, as a bare program with nothing but the
// OpenVDB calls and stdio. bench/host_mesh_round_trip.sh builds it and runs both side by side.
//
// usage: bare_mesh_round_trip IN.ply OUT.obj VOXEL_SIZE BAND_VOXELS
// IN.ply is binary little-endian with float x, y, z vertices and uchar/int triangle lists, as
// examples/make_example_mesh.py writes it.
#include <openvdb/openvdb.h>
#include <openvdb/tools/MeshToVolume.h>
#include <openvdb/tools/VolumeToMesh.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The points are in index space, not world space. Each polygon has four corners, the last being
// INVALID_IDX for a triangle; this is the form meshToVolume's adapter reads.
struct Mesh {
    std::vector<openvdb::Vec3s> points;
    std::vector<openvdb::Vec4I> polygons;
};

std::string ReadFile(const char* path) {
    std::FILE* in = std::fopen(path, "rb");
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    std::fseek(in, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(std::ftell(in)), '\0');
    std::fseek(in, 0, SEEK_SET);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
    // Closed before the length check, so a short read does not leave the file open when it throws.
    std::fclose(in);
    if (got != bytes.size()) throw std::runtime_error(std::string("cannot read ") + path);
    return bytes;
}

// Takes the grid's transform because the points are converted while they are read, which avoids a
// second pass and a second array.
Mesh ReadPly(const char* path, const openvdb::math::Transform& transform) {
    const std::string bytes = ReadFile(path);
    const size_t headerEnd = bytes.find("end_header\n");
    if (bytes.compare(0, 4, "ply\n") != 0 || headerEnd == std::string::npos)
        throw std::runtime_error("not a PLY file");
    std::istringstream header(bytes.substr(0, headerEnd));
    size_t vertexCount = 0, faceCount = 0;
    for (std::string line; std::getline(header, line);) {
        std::istringstream words(line);
        std::string keyword, element;
        size_t count = 0;
        // A line counts only if its third word is a number and its first is "element": "element
        // vertex 8" sets vertexCount to 8, while "property float x" fails at x. An element other
        // than vertex is taken as the faces.
        if (words >> keyword >> element >> count && keyword == "element")
            (element == "vertex" ? vertexCount : faceCount) = count;
    }
    const char* data = bytes.data() + headerEnd + std::strlen("end_header\n");
    // A face is packed into 13 bytes: one count byte and three 32-bit indices.
    const size_t faceBytes = 1 + 3 * sizeof(int32_t);
    // The exact size check keeps both copying loops inside the buffer. A cube of 8 vertices and 12
    // triangles needs 96 + 156 = 252 bytes after the header.
    if (static_cast<size_t>(bytes.data() + bytes.size() - data) != vertexCount * 12 + faceCount * faceBytes)
        throw std::runtime_error("unexpected PLY layout");

    Mesh mesh;
    mesh.points.reserve(vertexCount);
    for (size_t i = 0; i < vertexCount; ++i, data += 12) {
        float xyz[3];
        // Copied rather than read through a float pointer, because the header's length can leave
        // the data unaligned.
        std::memcpy(xyz, data, sizeof xyz);
        mesh.points.emplace_back(transform.worldToIndex(openvdb::Vec3d(xyz[0], xyz[1], xyz[2])));
    }
    mesh.polygons.reserve(faceCount);
    for (size_t i = 0; i < faceCount; ++i, data += faceBytes) {
        int32_t corners[3];
        // Steps over the count byte without reading it, so the faces have to be triangles.
        std::memcpy(corners, data + 1, sizeof corners);
        mesh.polygons.emplace_back(corners[0], corners[1], corners[2], openvdb::util::INVALID_IDX);
    }
    return mesh;
}

void WriteObj(const char* path, const openvdb::tools::VolumeToMesh& mesher) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) throw std::runtime_error(std::string("cannot write ") + path);
    for (size_t i = 0; i < mesher.pointListSize(); ++i) {
        const openvdb::Vec3s& p = mesher.pointList()[i];
        // Nine significant digits are enough to bring a float back exactly.
        std::fprintf(out, "v %.9g %.9g %.9g\n", p[0], p[1], p[2]);
    }
    // The polygons are spread over pools, but their indices refer to the one point list, so they
    // need no offset per pool. OBJ counts vertices from 1, hence the + 1.
    for (size_t n = 0; n < mesher.polygonPoolListSize(); ++n) {
        const openvdb::tools::PolygonPool& pool = mesher.polygonPoolList()[n];
        for (size_t i = 0; i < pool.numTriangles(); ++i) {
            const openvdb::Vec3I& t = pool.triangle(i);
            std::fprintf(out, "f %u %u %u\n", t[0] + 1, t[1] + 1, t[2] + 1);
        }
        for (size_t i = 0; i < pool.numQuads(); ++i) {
            const openvdb::Vec4I& q = pool.quad(i);
            std::fprintf(out, "f %u %u %u %u\n", q[0] + 1, q[1] + 1, q[2] + 1, q[3] + 1);
        }
    }
    // Closing flushes what stdio still buffers, so a full disk may show up only here.
    if (std::fclose(out) != 0) throw std::runtime_error(std::string("cannot write ") + path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s IN.ply OUT.obj VOXEL_SIZE BAND_VOXELS\n", argv[0]);
        return 2;
    }
    try {
        openvdb::initialize();
        const float bandVoxels = std::strtof(argv[4], nullptr);
        // The node's voxel size port is single precision.
        const float voxelSize = std::strtof(argv[3], nullptr);
        // The value goes through float first: 0.1 becomes about 0.1000000015, and parsing it as
        // double would give a slightly different grid from the node's.
        const auto transform = openvdb::math::Transform::createLinearTransform(static_cast<double>(voxelSize));
        const Mesh mesh = ReadPly(argv[1], *transform);
        // The adapter refers to the mesh's arrays without copying them, so mesh must outlive the
        // conversion.
        const openvdb::tools::QuadAndTriangleDataAdapter<openvdb::Vec3s, openvdb::Vec4I> adapter(mesh.points,
                                                                                               mesh.polygons);
        const openvdb::FloatGrid::Ptr grid =
            openvdb::tools::meshToVolume<openvdb::FloatGrid>(adapter, *transform, bandVoxels, bandVoxels);
        // Isovalue 0 is the surface of the level set; adaptivity 0 keeps the mesher from merging
        // polygons in flat regions.
        openvdb::tools::VolumeToMesh mesher(0.0, 0.0);
        mesher(*grid);
        WriteObj(argv[2], mesher);
        std::printf("%zu points, %zu active voxels\n", mesher.pointListSize(), size_t(grid->activeVoxelCount()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bare_mesh_round_trip: %s\n", error.what());
        return 1;
    }
    return 0;
}
