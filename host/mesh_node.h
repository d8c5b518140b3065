// A mesh node of the graph: the geometry it hands to geometry ports, built from its description.
#pragma once

#include "host/mesh_files.h"

#include <xsi/xsi.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvarn::host {

/// The host object behind an XSI::CICEGeometry.
struct HostGeometry {
    uint32_t type = XSI::siICEShapeUnknown;
    MeshData mesh;                     // a group's own mesh is the concatenation of its parts
    std::vector<HostGeometry> parts;   // sub-geometries of a group
    XSI::MATH::CMatrix4f transform;    // global matrix, shared by every mesh of the node
};

struct MeshNode {
    nlohmann::json description;  // {"file": ...} or {"files": [...]} or {"points": ..., "triangles": ...}, "transform"
    HostGeometry geometry;
};

/// Reads the mesh files (relative to baseFolder) or the inline mesh of a description. Throws HostError.
HostGeometry BuildMeshGeometry(const nlohmann::json& description, const std::string& baseFolder,
                               const std::string& nodeName);

/// The description with one key changed ("file", "files", "points", "triangles" or "transform").
/// Throws HostError for any other key.
nlohmann::json ChangedMeshDescription(const nlohmann::json& description, const std::string& key,
                                      const nlohmann::json& value, const std::string& nodeName);

}  // namespace halvarn::host
