// A mesh node of the graph: its description read into the geometry that geometry ports see.
#include "host/mesh_node.h"

#include "host/file_paths.h"
#include "host/json_excerpt.h"
#include "host/runtime.h"

#include <cmath>
#include <cstdint>

namespace halvarn::host {
namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& nodeName, const std::string& message) {
    throw HostError("mesh node \"" + nodeName + "\": " + message);
}

// Integers and floats both count as numbers. The length must match exactly, so callers can index
// or copy the items without further checks.
bool IsNumberList(const json& value, size_t size) {
    if (!value.is_array() || value.size() != size) return false;
    for (const json& item : value)
        if (!item.is_number()) return false;
    return true;
}

// A description without "transform" gives the identity matrix. Otherwise, the outer list is taken
// as rows, so the number at rows[3][0] lands in row 3, column 0.
XSI::MATH::CMatrix4f ReadTransform(const json& description, const std::string& nodeName) {
    XSI::MATH::CMatrix4f matrix;
    matrix.SetIdentity();
    const auto found = description.find("transform");
    if (found == description.end()) return matrix;
    const json& rows = *found;
    bool valid = rows.is_array() && rows.size() == 4;
    // The "valid &&" test stops the loop before rows[r] is touched when the outer value is not a
    // list of four, and ends it at the first bad row.
    for (size_t r = 0; valid && r < 4; ++r) valid = IsNumberList(rows[r], 4);
    if (!valid) Fail(nodeName, "\"transform\" takes 4 rows of 4 numbers");
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrix.SetValue(r, c, rows[r][c].get<float>());
    return matrix;
}

// Expects "points" to be present, which BuildMeshGeometry has established before calling. Without
// "triangles" the result is a mesh of points alone.
MeshData ReadInlineMesh(const json& description, const std::string& nodeName) {
    MeshData mesh;
    const json& points = description.at("points");
    if (!points.is_array()) Fail(nodeName, "\"points\" takes a list of [x, y, z]");
    mesh.points.reserve(points.size() * 3);
    for (const json& point : points) {
        if (!IsNumberList(point, 3)) Fail(nodeName, "\"points\" takes a list of [x, y, z], not " + JsonExcerpt(point));
        for (const json& coordinate : point) mesh.points.push_back(coordinate.get<double>());
    }
    const auto found = description.find("triangles");
    if (found == description.end()) return mesh;
    if (!found->is_array()) Fail(nodeName, "\"triangles\" takes a list of [i, j, k]");
    // Indices are handed on as given, out of range ones too: a node must check what a host hands it.
    for (const json& triangle : *found) {
        bool valid = triangle.is_array() && triangle.size() == 3;
        // The range is tested on 64 bits before the narrowing read below, so 2147483648 is refused
        // instead of wrapping to a negative index. A value written as 2.0 is refused too, since it
        // is stored as a float.
        for (size_t i = 0; valid && i < 3; ++i)
            valid = triangle[i].is_number_integer() && triangle[i].get<int64_t>() >= INT32_MIN &&
                    triangle[i].get<int64_t>() <= INT32_MAX;
        if (!valid) Fail(nodeName, "\"triangles\" takes a list of [i, j, k] of integers, not " + JsonExcerpt(triangle));
        for (const json& index : triangle) mesh.triangles.push_back(index.get<int32_t>());
    }
    return mesh;
}

std::string FileName(const json& value, const char* key, const std::string& nodeName) {
    if (!value.is_string()) Fail(nodeName, std::string("\"") + key + "\" takes a file name, not " + JsonExcerpt(value));
    return value.get<std::string>();
}

// Joins a mesh onto the end of another and shifts its indices to match. If the whole already holds
// 8 points (24 numbers), the offset is 8 and a triangle 0, 1, 2 becomes 8, 9, 10.
void AppendMesh(MeshData& whole, const MeshData& part) {
    // Must be taken before the insert, while the size still counts only the earlier points.
    const auto offset = static_cast<int32_t>(whole.points.size() / 3);
    whole.points.insert(whole.points.end(), part.points.begin(), part.points.end());
    for (int32_t index : part.triangles) whole.triangles.push_back(index + offset);
}

// Recurses so that a group and its parts carry the same matrix. The points themselves stay local.
void SetTransform(HostGeometry& geometry, const XSI::MATH::CMatrix4f& transform) {
    geometry.transform = transform;
    for (HostGeometry& part : geometry.parts) SetTransform(part, transform);
}

}  // namespace

HostGeometry BuildMeshGeometry(const json& description, const std::string& baseFolder, const std::string& nodeName) {
    if (!description.is_object()) Fail(nodeName, "its description must be an object");
    for (const auto& [key, value] : description.items()) {
        // "type" is accepted here but not read by this function.
        if (key != "type" && key != "file" && key != "files" && key != "points" && key != "triangles" &&
            key != "transform")
            Fail(nodeName, "unknown key \"" + key + "\" (it takes \"file\", \"files\" or \"points\" and "
                           "\"triangles\", and \"transform\")");
    }
    const int sources = static_cast<int>(description.contains("file")) + static_cast<int>(description.contains("files")) +
                        static_cast<int>(description.contains("points"));
    // With exactly one source certain, the last branch below can rely on "points" being there.
    if (sources != 1) Fail(nodeName, "needs exactly one of \"file\", \"files\" or \"points\"");
    if (description.contains("triangles") && !description.contains("points"))
        Fail(nodeName, "\"triangles\" go with \"points\"");

    HostGeometry geometry;
    if (description.contains("file")) {
        geometry.type = XSI::siICEShapeMesh;
        geometry.mesh = ReadMeshFile(PathInFolder(baseFolder, FileName(description["file"], "file", nodeName)));
    } else if (description.contains("files")) {
        const json& files = description["files"];
        if (!files.is_array()) Fail(nodeName, "\"files\" takes a list of file names");
        geometry.type = XSI::siICEShapeGroup;
        // A group holds its points twice: merged in its own mesh, and separately in its parts,
        // both in list order. An empty list gives a group with no points and no parts.
        for (const json& file : files) {
            HostGeometry part;
            part.type = XSI::siICEShapeMesh;
            part.mesh = ReadMeshFile(PathInFolder(baseFolder, FileName(file, "files", nodeName)));
            // Has to come before the move below, which empties the part's arrays.
            AppendMesh(geometry.mesh, part.mesh);
            geometry.parts.push_back(std::move(part));
        }
    } else {
        geometry.type = XSI::siICEShapeMesh;
        geometry.mesh = ReadInlineMesh(description, nodeName);
    }
    // Runs after the parts are filled, since only parts already in the list receive the matrix.
    SetTransform(geometry, ReadTransform(description, nodeName));
    return geometry;
}

// Works on a copy, so the caller's description stays as it was if the key is refused. The value is
// not checked here; BuildMeshGeometry does that when it reads the result.
json ChangedMeshDescription(const json& description, const std::string& key, const json& value,
                            const std::string& nodeName) {
    json changed = description;
    if (key == "file" || key == "files" || key == "points") {
        // A new source replaces the old one, because BuildMeshGeometry refuses two at once. The
        // triangles go as well, as they index the old points, so new points must be set before
        // their triangles.
        changed.erase("file");
        changed.erase("files");
        changed.erase("points");
        changed.erase("triangles");
    } else if (key != "triangles" && key != "transform") {
        Fail(nodeName, "has no port \"" + key + "\" (it takes \"file\", \"files\", \"points\", \"triangles\" "
                       "and \"transform\")");
    }
    changed[key] = value;
    return changed;
}

}  // namespace halvarn::host
