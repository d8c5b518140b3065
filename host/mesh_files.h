// Mesh and point files the stand-in host reads into geometry and per-point ports, and writes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvarn::host {

/// A polygon mesh as the host's geometry gives it.
struct MeshData {
    std::vector<double> points;      // x, y, z per point (local positions)
    std::vector<int32_t> triangles;  // three point indices per triangle (polygons fan-triangulated)
};

/// Reads an OBJ or PLY (ASCII or binary little-endian) mesh, by the file's ending.
/// Throws HostError with one clear line on a missing or malformed file.
MeshData ReadMeshFile(const std::string& path);

/// Vertices of an OBJ or PLY file, with PLY's optional per-point radius and velocity.
struct PointCloud {
    std::vector<float> positions;   // x, y, z per point
    std::vector<float> radii;       // one per point, empty when the file has none ("radius" or "pscale")
    std::vector<float> velocities;  // x, y, z per point, empty when the file has none ("vx", "vy", "vz")
};

PointCloud ReadPointFile(const std::string& path);

/// The arrays an OBJ file is written from, read where they are: points (x, y, z per point) and a
/// polygon description (0-based point indices, each polygon followed by -2).
struct ObjMesh {
    const float* points = nullptr;
    size_t pointCount = 0;
    const int32_t* polygonDescription = nullptr;
    size_t descriptionLength = 0;
};

/// Writes an OBJ file, each coordinate in the shortest text that reads back as the same float.
/// Throws HostError when the file cannot be written or the description is malformed (checked
/// before the file is opened).
void WriteObjFile(const std::string& path, const ObjMesh& mesh);

}  // namespace halvarn::host
