// Port values as graph files give them (JSON), read into port data, and port data written as JSON.
#include "host/port_values.h"

#include "host/file_paths.h"
#include "host/json_excerpt.h"
#include "host/mesh_files.h"
#include "host/port_data.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace halvarn::host {
namespace {

using namespace XSI;
using nlohmann::json;

/// The data types a value can take, in the order a value is tried against them.
constexpr uint32_t kTypeOrder[] = {
    siICENodeDataBool,     siICENodeDataLong,     siICENodeDataFloat,    siICENodeDataVector3,
    siICENodeDataVector4,  siICENodeDataMatrix33, siICENodeDataMatrix44, siICENodeDataString,
};

/// Type names of {"type": ..., "value": ...}.
constexpr struct {
    const char* name;
    uint32_t type;
} kTypeNames[] = {
    {"bool", siICENodeDataBool},         {"integer", siICENodeDataLong},       {"float", siICENodeDataFloat},
    {"vector3", siICENodeDataVector3},   {"vector4", siICENodeDataVector4},    {"matrix3", siICENodeDataMatrix33},
    {"matrix4", siICENodeDataMatrix44},  {"string", siICENodeDataString},
};

std::vector<uint32_t> CandidateTypes(uint32_t mask) {
    std::vector<uint32_t> types;
    // The order decides how plain JSON is read: on a port taking integers and floats, 3 becomes an
    // integer and 3.5 a float. Geometry and custom types are not in the list, so they yield no
    // candidate.
    for (uint32_t type : kTypeOrder)
        if (mask & type) types.push_back(type);
    return types;
}

std::string Describe(uint32_t type) {
    switch (type) {
    case siICENodeDataBool: return "a boolean";
    case siICENodeDataLong: return "an integer";
    case siICENodeDataFloat: return "a float";
    case siICENodeDataVector3: return "a 3D vector [x, y, z]";
    case siICENodeDataVector4: return "a 4D vector [x, y, z, w]";
    case siICENodeDataMatrix33: return "a 3x3 matrix (3 rows of 3)";
    case siICENodeDataMatrix44: return "a 4x4 matrix (4 rows of 4)";
    case siICENodeDataString: return "a string";
    default: return "a " + DataTypeName(type);
    }
}

/// What a port takes, for messages: "a float, or a list of them (one per point)".
std::string Describe(const PortDef& port) {
    const std::vector<uint32_t> types = CandidateTypes(port.dataType);
    std::string text;
    for (size_t i = 0; i < types.size(); ++i) {
        // Three types read as "a boolean, an integer or a float".
        if (i > 0) text += (i + 1 == types.size()) ? " or " : ", ";
        text += Describe(types[i]);
    }
    const bool perPoint = port.context & siICENodeContextComponent0D;
    if (perPoint && (port.structure & siICENodeStructureSingle)) text += ", or a list of them (one per point)";
    if (port.structure & siICENodeStructureArray)
        text += perPoint ? ", or a list of lists (one sub-array each)" : ", or a list holding one list (an array)";
    return text;
}

// Being noreturn lets ReadShapedValue end with this call instead of a return.
[[noreturn]] void Fail(const std::string& portName, const std::string& message) {
    throw HostError("port \"" + portName + "\" " + message);
}

/// A number: JSON numbers, and, when the type is named, text such as "nan", "inf" or "-1e40".
bool ReadNumber(const json& value, bool named, double& number) {
    if (value.is_number()) {
        number = value.get<double>();
        return true;
    }
    // Text counts as a number only for a named type. Otherwise "1.5" would become a float on a
    // port that takes both floats and strings, since floats are tried first.
    if (!named || !value.is_string()) return false;
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The whole text must be used up: "1.5x" stops at the x and is refused. Empty text needs its
    // own test because there the end pointer already sits on the terminator.
    return !text.empty() && *end == '\0';
}

bool ReadInteger(const json& value, LONG& number) {
    // Unsigned numbers are handled apart because 18446744073709551615 read as int64_t would become
    // -1 and pass the range test below.
    if (value.is_number_unsigned()) {
        const auto unsignedNumber = value.get<uint64_t>();
        if (unsignedNumber > static_cast<uint64_t>(std::numeric_limits<LONG>::max())) return false;
        number = static_cast<LONG>(unsignedNumber);
        return true;
    }
    // A JSON 3.0 is a floating-point number, so it is refused here and goes on to the float
    // candidate if there is one.
    if (!value.is_number_integer()) return false;
    const auto signedNumber = value.get<int64_t>();
    // The range is tested before the narrowing cast. A number too large for LONG is refused, and
    // without a named type the port's later candidates, such as float, still get a try.
    if (signedNumber < std::numeric_limits<LONG>::min() || signedNumber > std::numeric_limits<LONG>::max())
        return false;
    number = static_cast<LONG>(signedNumber);
    return true;
}

/// A list of count numbers into floats.
bool ReadFloats(const json& value, size_t count, bool named, float* floats) {
    // The exact length tells the vector types apart: three numbers do not pass as a 4D vector. A
    // failure may leave floats partly written; the next attempt drops them, as it starts from
    // PrepareElements.
    if (!value.is_array() || value.size() != count) return false;
    for (size_t i = 0; i < count; ++i) {
        double number = 0.0;
        if (!ReadNumber(value[i], named, number)) return false;
        floats[i] = static_cast<float>(number);
    }
    return true;
}

/// A list of rows rows of rows numbers, row by row.
bool ReadMatrix(const json& value, size_t rows, bool named, float* floats) {
    if (!value.is_array() || value.size() != rows) return false;
    // Row r starts at float r * rows, so row 2 of a 4x4 matrix starts at float 8.
    for (size_t r = 0; r < rows; ++r)
        if (!ReadFloats(value[r], rows, named, floats + r * rows)) return false;
    return true;
}

/// Element index of data (already holding its elements) from the value; false when it is not one.
bool ReadElement(const json& value, bool named, PortData& data, size_t index) {
    // Element 2 of a list of 3D vectors starts at byte 24. Strings have element size 0 and use the
    // index into data.strings instead.
    unsigned char* place = data.bytes.data() + index * ElementSize(data.dataType);
    switch (data.dataType) {
    case siICENodeDataBool: {
        // Only true and false pass, so 0 and 1 are left to the number types.
        if (!value.is_boolean()) return false;
        const bool flag = value.get<bool>();
        std::memcpy(place, &flag, sizeof(flag));
        return true;
    }
    case siICENodeDataLong: {
        LONG number = 0;
        if (!ReadInteger(value, number)) return false;
        std::memcpy(place, &number, sizeof(number));
        return true;
    }
    case siICENodeDataFloat: {
        double number = 0.0;
        if (!ReadNumber(value, named, number)) return false;
        const auto single = static_cast<float>(number);
        std::memcpy(place, &single, sizeof(single));
        return true;
    }
    case siICENodeDataVector3: return ReadFloats(value, 3, named, reinterpret_cast<float*>(place));
    case siICENodeDataVector4: return ReadFloats(value, 4, named, reinterpret_cast<float*>(place));
    case siICENodeDataMatrix33: return ReadMatrix(value, 3, named, reinterpret_cast<float*>(place));
    case siICENodeDataMatrix44: return ReadMatrix(value, 4, named, reinterpret_cast<float*>(place));
    case siICENodeDataString: {
        if (!value.is_string()) return false;
        data.strings[index] = CString(value.get<std::string>().c_str()).Wide();
        return true;
    }
    default: return false;
    }
}

bool ReadList(const json& items, uint32_t type, bool named, PortData& data) {
    // The items must all fit the one type: on a port taking both, [1, 2.5] fails as integers and
    // is then read whole as floats. An empty list passes for any type, with no elements.
    PrepareElements(data, type, siICENodeStructureSingle, static_cast<uint32_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        if (!ReadElement(items[i], named, data, i)) return false;
    return true;
}

bool ReadSubArrays(const json& lists, uint32_t type, bool named, PortData& data) {
    PrepareElements(data, type, siICENodeStructureArray, static_cast<uint32_t>(lists.size()));
    // Sub-arrays may differ in length: [[1, 2], []] gives two, of 2 and 0 elements. A bare number
    // among the lists makes the attempt fail.
    for (size_t i = 0; i < lists.size(); ++i)
        if (!lists[i].is_array() || !ReadList(lists[i], type, named, data.subArrays[i])) return false;
    return true;
}

// True for [] and [[], []], false for [[], [1]], where the 1 still shows a type.
bool HoldsNoElement(const json& lists) {
    for (const json& list : lists)
        if (!list.is_array() || !list.empty()) return false;
    return true;
}

/// One value, a list of values or a list of lists, each value of one of the candidate types.
PortValue ReadShapedValue(const PortDef& port, const json& value, const std::vector<uint32_t>& types, bool named,
                          const std::string& portName) {
    const bool perPoint = port.context & siICENodeContextComponent0D;
    const bool single = port.structure & siICENodeStructureSingle;
    const bool array = port.structure & siICENodeStructureArray;
    PortValue result;
    if (single) {
        // One value is tried before lists, so [1, 2, 3] on a port taking floats and 3D vectors is
        // one vector, not three floats.
        for (uint32_t type : types) {
            PrepareElements(result.data, type, siICENodeStructureSingle, 1);
            if (ReadElement(value, named, result.data, 0)) {
                // Set after PrepareElements, which clears it: on a per-point port the one value
                // stands for every point.
                result.data.constant = perPoint;
                return result;
            }
        }
    }
    if (value.is_array()) {
        // Lists without elements would fit the first candidate whatever was meant, so they are
        // accepted only when one type is possible.
        if (types.size() > 1 && HoldsNoElement(value))
            Fail(portName, "cannot tell the type of " + JsonExcerpt(value) +
                               ": name it, as in {\"type\": \"float\", \"value\": " + JsonExcerpt(value) + "}");
        // Lists of single values come before arrays. When a port allows both, [[1, 2, 3]] is a
        // list of one 3D vector if vectors are allowed, and an array of three numbers only if not.
        if (single && perPoint) {
            for (uint32_t type : types) {
                if (ReadList(value, type, named, result.data)) {
                    // A list with one item is still marked per point, unlike the bare value.
                    result.perPoint = true;
                    return result;
                }
            }
        }
        if (array) {
            for (uint32_t type : types) {
                if (!ReadSubArrays(value, type, named, result.data)) continue;
                // Without per-point data the port takes exactly one array: [[1, 2, 3]] is an array
                // of three, while [[1, 2], [3]] is refused.
                if (!perPoint && result.data.count != 1)
                    Fail(portName, "takes one array (a list holding one list), not " +
                                       std::to_string(result.data.count) + " of them");
                result.perPoint = perPoint;
                return result;
            }
        }
    }
    Fail(portName, "takes " + Describe(port) + ", not " + JsonExcerpt(value));
}

PortValue ReadNamedValue(const PortDef& port, const json& value, const std::string& portName) {
    // Unknown keys are refused so that a misspelt one is reported instead of ignored.
    for (const auto& [key, item] : value.items()) {
        if (key != "type" && key != "value")
            Fail(portName, "has a value with an unknown key \"" + key + "\" (a named value is "
                           "{\"type\": ..., \"value\": ...})");
    }
    if (!value.contains("value")) Fail(portName, "has a named value without \"value\"");
    // ReadPortValue has already found the "type" key; on a const json object, operator[] must not
    // be given a missing key.
    const json& name = value["type"];
    uint32_t type = 0;
    for (const auto& entry : kTypeNames)
        if (name.is_string() && name.get<std::string>() == entry.name) type = entry.type;
    if (type == 0)
        Fail(portName, "has a value of unknown type " + JsonExcerpt(name) +
                           " (types: bool, integer, float, vector3, vector4, matrix3, matrix4, string)");
    if (!(port.dataType & type)) Fail(portName, "takes " + Describe(port) + ", not " + Describe(type));
    // With one candidate, empty lists are no longer ambiguous, and number text is allowed, as in
    // {"type": "float", "value": "nan"}.
    return ReadShapedValue(port, value["value"], {type}, true, portName);
}

PortValue ReadPointAttribute(const PortDef& port, const json& value, const std::string& portName,
                             const std::string& baseFolder) {
    for (const auto& [key, item] : value.items()) {
        if (key != "file" && key != "attribute")
            Fail(portName, "has a point file value with an unknown key \"" + key +
                               "\" (it is {\"file\": ..., \"attribute\": ...})");
    }
    // A point file gives one value per point, so the port must take both per-point data and single
    // values.
    if (!(port.context & siICENodeContextComponent0D) || !(port.structure & siICENodeStructureSingle))
        Fail(portName, "takes no per-point values, so no point file");
    const json& file = value["file"];
    // A missing attribute becomes a JSON null, which matches no known name and leaves type at 0
    // for the message below. The const reference keeps the temporary alive.
    const json& attribute = value.contains("attribute") ? value["attribute"] : json();
    if (!file.is_string()) Fail(portName, "has a point file value whose \"file\" is not a file name");
    const std::string name = attribute.is_string() ? attribute.get<std::string>() : "";
    uint32_t type = 0;
    if (name == "position" || name == "velocity") type = siICENodeDataVector3;
    if (name == "radius") type = siICENodeDataFloat;
    if (type == 0)
        Fail(portName, "has a point file value whose \"attribute\" is " + JsonExcerpt(attribute) +
                           " (it takes \"position\", \"radius\" or \"velocity\")");
    // The port is checked before the file is read, so an unusable attribute costs no file access.
    if (!(port.dataType & type))
        Fail(portName, "takes " + Describe(port) + ", not the " + name + " of a point file (" + Describe(type) + ")");

    const std::string path = PathInFolder(baseFolder, file.get<std::string>());
    const PointCloud cloud = ReadPointFile(path);
    const std::vector<float>& floats =
        name == "position" ? cloud.positions : (name == "radius" ? cloud.radii : cloud.velocities);
    // A position is three floats: 300 floats mean 100 points, so velocities need 300 floats and
    // radii 100. The test below catches an attribute the file lacks, but with no points an absent
    // one passes and gives an empty list.
    const size_t pointCount = cloud.positions.size() / 3;
    const size_t perPoint = (type == siICENodeDataVector3) ? 3 : 1;
    if (floats.size() != pointCount * perPoint)
        throw HostError("point file \"" + path + "\" has no " + name + " attribute (for port \"" + portName + "\")");

    PortValue result;
    result.perPoint = true;
    PrepareElements(result.data, type, siICENodeStructureSingle, static_cast<uint32_t>(pointCount));
    // Elements are packed floats, so one copy moves the whole attribute. An empty vector is
    // skipped because its data pointer may be null.
    if (!floats.empty()) std::memcpy(result.data.bytes.data(), floats.data(), floats.size() * sizeof(float));
    return result;
}

json FloatJson(float value) {
    if (!std::isfinite(value)) return json();  // JSON has no NaN or infinity
    // The shortest text that reads back as the same float, so 0.1f is written 0.1.
    char text[32];
    // to_chars writes no terminator, and strtod needs one. The shortest text of a float is well
    // under 32 characters, which leaves room for it.
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    *end = '\0';
    // Converting the float directly to double would give 0.10000000149011612 for 0.1f.
    return std::strtod(text, nullptr);
}

json FloatsJson(const float* floats, size_t count) {
    json list = json::array();
    // Non-finite components become null in place, so the list keeps its length.
    for (size_t i = 0; i < count; ++i) list.push_back(FloatJson(floats[i]));
    return list;
}

json ElementJson(const PortData& data, size_t index) {
    // The index must lie within the stored elements; ElementsJson tests that before calling.
    const unsigned char* place = data.bytes.data() + index * ElementSize(data.dataType);
    const auto* floats = reinterpret_cast<const float*>(place);
    switch (data.dataType) {
    case siICENodeDataBool: return *reinterpret_cast<const bool*>(place);
    case siICENodeDataLong: return *reinterpret_cast<const LONG*>(place);
    case siICENodeDataFloat: return FloatJson(*floats);
    case siICENodeDataVector3: return FloatsJson(floats, 3);
    case siICENodeDataVector4: return FloatsJson(floats, 4);
    case siICENodeDataMatrix33:
        return json::array({FloatsJson(floats, 3), FloatsJson(floats + 3, 3), FloatsJson(floats + 6, 3)});
    case siICENodeDataMatrix44:
        return json::array({FloatsJson(floats, 4), FloatsJson(floats + 4, 4), FloatsJson(floats + 8, 4),
                            FloatsJson(floats + 12, 4)});
    case siICENodeDataString: return std::string(CString(data.strings[index]).GetAsciiString());
    default: return json();
    }
}

json ElementsJson(const PortData& data) {
    json list = json::array();
    const bool fixedSize = ElementSize(data.dataType) > 0;
    for (size_t i = 0; i < data.count; ++i) {
        const size_t index = data.constant ? 0 : i;  // a constant's one element stands for all
        // The whole element must lie inside the storage: float 4 needs 20 bytes. An element
        // counted but not stored is written as null, so the list keeps data.count entries.
        const bool stored = fixedSize ? (index + 1) * ElementSize(data.dataType) <= data.bytes.size()
                                      : index < data.strings.size();
        list.push_back(stored ? ElementJson(data, index) : json());
    }
    return list;
}

}  // namespace

PortValue ReadPortValue(const PortDef& port, const json& value, const std::string& portName,
                        const std::string& baseFolder) {
    // One of these types in the mask is enough to refuse a value, even if the port takes other
    // types too.
    if (port.dataType & (siICENodeDataCustomType | siICENodeDataGeometry))
        Fail(portName, "takes a connection, not a value");
    // "file" is tested first, so an object with both "file" and "type" goes to the point file
    // reader, which refuses the "type" key.
    if (value.is_object() && value.contains("file")) return ReadPointAttribute(port, value, portName, baseFolder);
    if (value.is_object() && value.contains("type")) return ReadNamedValue(port, value, portName);
    // Any other object ends in the error of ReadShapedValue, since no type is read from a bare
    // object.
    return ReadShapedValue(port, value, CandidateTypes(port.dataType), false, portName);
}

json PortDataToJson(const PortData& data, const std::string& portName) {
    // Tested before the structure, so arrays of custom data are refused too.
    if (data.dataType == siICENodeDataCustomType)
        throw HostError("port \"" + portName + "\" holds custom-type data, which cannot be saved as JSON");
    // Single data is written as a list even for one element, so 0.5 gives [0.5].
    if (data.structure != siICENodeStructureArray) return ElementsJson(data);
    json lists = json::array();
    for (const PortData& sub : data.subArrays) lists.push_back(ElementsJson(sub));
    return lists;
}

}  // namespace halvarn::host
