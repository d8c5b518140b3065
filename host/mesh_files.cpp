// Reading OBJ and PLY meshes and point clouds, and writing OBJ meshes, for the stand-in host.
// Every problem with a file becomes one HostError line that names the file.
#include "host/mesh_files.h"

#include "host/runtime.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

namespace halvarn::host {
namespace {

// ---------------------------------------------------------------------------------------------
// Files and errors

/// The file being read and what the host reads it as ("mesh file" or "point file").
struct FileRef {
    const char* kind;
    // A reference, so a FileRef and the readers that hold one must not outlive the caller's path
    // string.
    const std::string& path;
};

[[noreturn]] void Fail(const FileRef& file, const std::string& message) {
    throw HostError(std::string(file.kind) + " \"" + file.path + "\": " + message);
}

[[noreturn]] void FailAtLine(const FileRef& file, size_t line, const std::string& message) {
    Fail(file, "line " + std::to_string(line) + ": " + message);
}

// Takes the size first and reads that many bytes in one go. The checks before opening give a
// missing file or a folder a plain message. An empty file gives an empty string, which
// ReadNonEmptyFile turns into an error.
std::string ReadWholeFile(const FileRef& file) {
    std::error_code error;
    const std::filesystem::path path(file.path);
    if (!std::filesystem::exists(path, error)) Fail(file, "no such file");
    if (!std::filesystem::is_regular_file(path, error)) Fail(file, "not a regular file");
    const auto size = std::filesystem::file_size(path, error);
    if (error) Fail(file, "cannot read its size (" + error.message() + ")");

    std::FILE* stream = std::fopen(file.path.c_str(), "rb");
    if (!stream) Fail(file, std::string("cannot open (") + std::strerror(errno) + ")");
    std::string bytes(size, '\0');
    const size_t got = size ? std::fread(bytes.data(), 1, size, stream) : 0;
    std::fclose(stream);
    // Catches a read error and a file that became shorter after its size was taken.
    if (got != size) Fail(file, "cannot read the whole file");
    return bytes;
}

/// A word of the file for a message: quoted, cut short, with unprintable bytes shown as '?'.
std::string Quoted(std::string_view word) {
    const size_t longest = 40;
    std::string text = "\"";
    for (size_t i = 0; i < word.size() && i < longest; ++i) {
        // isprint is undefined for negative values, which bytes from 0x80 up are where char is
        // signed.
        const unsigned char c = static_cast<unsigned char>(word[i]);
        text += std::isprint(c) ? static_cast<char>(c) : '?';
    }
    if (word.size() > longest) text += "...";
    return text + "\"";
}

// Also true for no bytes at all, as all_of is on an empty range; ReadNonEmptyFile counts on that.
bool IsBlank(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

enum class FileType { Obj, Ply };

// Goes by the last ending alone and ignores its case: "A.PLY" is a PLY file, "mesh.obj.gz" is
// refused. The content is not looked at.
FileType TypeFromEnding(const FileRef& file) {
    const std::string extension = std::filesystem::path(file.path).extension().string();
    std::string lower(extension.size(), '\0');
    std::transform(extension.begin(), extension.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == ".obj") return FileType::Obj;
    if (lower == ".ply") return FileType::Ply;
    Fail(file, "unknown file type " + Quoted(extension) + " (expected .obj or .ply)");
}

// ---------------------------------------------------------------------------------------------
// Text scanning shared by OBJ and ASCII PLY

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

/// The lines of a text buffer, one at a time, without their line break.
class LineScanner {
public:
    // Starts one below, because Next adds one for the line it returns. An ASCII PLY body passes
    // its own first line number, so messages count from the top of the file.
    explicit LineScanner(std::string_view text, size_t firstLineNumber = 1)
        : m_text(text), m_lineNumber(firstLineNumber - 1) {}

    // Gives views into the text, without copying, so the buffer must outlive the lines. A line
    // break at the very end adds no empty line: "a\n" is one line.
    bool Next(std::string_view& line) {
        if (m_position >= m_text.size()) return false;
        // Without a further line break find returns npos, and min turns that into the end of the
        // text.
        const size_t end = std::min(m_text.find('\n', m_position), m_text.size());
        // A line ended by "\r\n" keeps its '\r', which IsSpace counts as a space.
        line = m_text.substr(m_position, end - m_position);
        m_position = end + 1;
        ++m_lineNumber;
        return true;
    }
    size_t LineNumber() const { return m_lineNumber; }

private:
    std::string_view m_text;
    size_t m_position = 0;
    size_t m_lineNumber;
};

/// The whitespace-separated words of one line.
class WordScanner {
public:
    explicit WordScanner(std::string_view line) : m_line(line) {}

    // When there are no more words it returns false and leaves `word` as it was.
    bool Next(std::string_view& word) {
        while (m_position < m_line.size() && IsSpace(m_line[m_position])) ++m_position;
        if (m_position >= m_line.size()) return false;
        const size_t start = m_position;
        while (m_position < m_line.size() && !IsSpace(m_line[m_position])) ++m_position;
        word = m_line.substr(start, m_position - start);
        return true;
    }
    // Moves past spaces but takes no word, so a call to Next after it gives the same word as
    // before.
    bool AtEnd() {
        while (m_position < m_line.size() && IsSpace(m_line[m_position])) ++m_position;
        return m_position >= m_line.size();
    }

private:
    std::string_view m_line;
    size_t m_position = 0;
};

/// from_chars refuses a leading '+', which some writers put in front of numbers.
std::string_view WithoutPlus(std::string_view word) {
    // "+5" becomes "5". "+-5" is left alone, so that from_chars refuses it instead of reading -5.
    if (word.size() > 1 && word[0] == '+' && word[1] != '-') word.remove_prefix(1);
    return word;
}

// Succeeds when the whole word is one number: "1.5x" fails because from_chars stops at the x. It
// does not depend on the locale. "nan" and "inf" are accepted, so callers that need finite values
// must test for them.
bool ParseDouble(std::string_view word, double& value) {
    word = WithoutPlus(word);
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    return result.ec == std::errc() && result.ptr == word.data() + word.size();
}

// An empty word fails, and so does "1.0", where reading stops at the point. Numbers beyond 64 bits
// fail as out of range.
bool ParseInteger(std::string_view word, int64_t& value) {
    word = WithoutPlus(word);
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    return result.ec == std::errc() && result.ptr == word.data() + word.size();
}

// Makes n - 2 triangles that share the first corner and keep the polygon's direction: 4 5 6 7
// gives 4 5 6 and 4 6 7. Fewer than three corners add nothing; both callers refuse such faces
// beforehand.
void AppendFan(const std::vector<int32_t>& polygon, std::vector<int32_t>& triangles) {
    for (size_t i = 1; i + 1 < polygon.size(); ++i) {
        triangles.push_back(polygon[0]);
        triangles.push_back(polygon[i]);
        triangles.push_back(polygon[i + 1]);
    }
}

// ---------------------------------------------------------------------------------------------
// OBJ

struct ObjContents {
    // Flat lists: three coordinates make a point and three 0-based point indices make a triangle.
    std::vector<double> points;
    std::vector<int32_t> triangles;
};

class ObjReader {
public:
    // With readFaces false, "f" lines are ignored without being checked, so a bad face does not
    // stop a point file.
    ObjReader(const FileRef& file, bool readFaces) : m_file(file), m_readFaces(readFaces) {}

    // Good for one file: the contents are moved out at the end. The line number is stored before a
    // statement is read, so that FailHere can name the line.
    ObjContents Read(std::string_view text) {
        LineScanner lines(text);
        std::string_view line;
        while (lines.Next(line)) {
            m_lineNumber = lines.LineNumber();
            ReadStatement(line);
        }
        return std::move(m_contents);
    }

private:
    void ReadStatement(std::string_view line) {
        WordScanner words(line);
        std::string_view keyword;
        if (!words.Next(keyword)) return;
        // The keyword is compared as a whole word, so "vt" and "vn" lines are not taken for
        // vertices.
        if (keyword == "v") ReadVertex(words);
        else if (keyword == "f" && m_readFaces) ReadFace(words);
        // Everything else (comments, vt, vn, groups, materials, lines...) has no part in the mesh.
    }

    void ReadVertex(WordScanner& words) {
        for (int axis = 0; axis < 3; ++axis) {
            std::string_view word;
            if (!words.Next(word)) FailHere("a vertex needs three coordinates");
            double value = 0.0;
            if (!ParseDouble(word, value)) FailHere(Quoted(word) + " is not a number");
            // Needed because ParseDouble accepts "nan" and "inf".
            if (!std::isfinite(value)) FailHere("a vertex coordinate is not a finite number");
            m_contents.points.push_back(value);
        }
        // A fourth (w) or further (colour) values are allowed and ignored.
    }

    // Collects the corners first and splits the polygon after, so a face with too few corners adds
    // no triangle.
    void ReadFace(WordScanner& words) {
        m_polygon.clear();
        std::string_view word;
        while (words.Next(word)) m_polygon.push_back(VertexOfCorner(word));
        if (m_polygon.size() < 3) FailHere("a face needs at least three vertices");
        AppendFan(m_polygon, m_contents.triangles);
    }

    /// The 0-based point of a face corner "i", "i/t", "i//n" or "i/t/n".
    int32_t VertexOfCorner(std::string_view corner) {
        const size_t firstSlash = corner.find('/');
        // Without a slash firstSlash is npos and the whole corner is the vertex word.
        const std::string_view vertexWord = corner.substr(0, firstSlash);
        if (firstSlash != std::string_view::npos) CheckCornerTail(corner, corner.substr(firstSlash + 1));

        int64_t index = 0;
        // OBJ indices count from 1, so 0 names no vertex.
        if (!ParseInteger(vertexWord, index) || index == 0)
            FailHere(Quoted(corner) + " is not a face vertex");
        const int64_t count = static_cast<int64_t>(m_contents.points.size() / 3);
        // With 8 vertices read so far, 1 gives 0, 8 gives 7, -1 gives 7 and -8 gives 0; 9 and -9
        // fall outside. The count is of vertices above this line, so a face cannot name a later
        // one.
        const int64_t zeroBased = index > 0 ? index - 1 : count + index;  // negative: counted back from the last vertex
        if (zeroBased < 0 || zeroBased >= count)
            FailHere("face vertex " + std::to_string(index) + " is out of range (" + std::to_string(count) +
                     " vertices so far)");
        return static_cast<int32_t>(zeroBased);
    }

    /// The "t", "t/n" or "/n" after the vertex index: integers, at most two of them.
    void CheckCornerTail(std::string_view corner, std::string_view tail) {
        const size_t slash = tail.find('/');
        const std::string_view texture = tail.substr(0, slash);
        const std::string_view normal = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
        int64_t unused = 0;
        // An empty texture word is allowed when a slash follows: "/7" passes, while the tail of
        // "1/" fails. In "5/" the empty normal fails, and in "5/7/9" the normal word "7/9" is no
        // integer.
        const bool textureOk = texture.empty() ? slash != std::string_view::npos : ParseInteger(texture, unused);
        const bool normalOk = slash == std::string_view::npos || ParseInteger(normal, unused);
        if (!textureOk || !normalOk) FailHere(Quoted(corner) + " is not a face vertex");
    }

    [[noreturn]] void FailHere(const std::string& message) const { FailAtLine(m_file, m_lineNumber, message); }

    const FileRef& m_file;
    bool m_readFaces;
    size_t m_lineNumber = 0;
    std::vector<int32_t> m_polygon;  // reused for every face
    ObjContents m_contents;
};

// ---------------------------------------------------------------------------------------------
// PLY header

enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

// Knows both sets of names, "uchar" as well as "uint8". An unknown name returns false and leaves
// `type` unset.
bool PlyTypeFromName(std::string_view name, PlyType& type) {
    struct Named { const char* name; PlyType type; };
    static const Named names[] = {
        {"char", PlyType::Int8},     {"int8", PlyType::Int8},       {"uchar", PlyType::UInt8},
        {"uint8", PlyType::UInt8},   {"short", PlyType::Int16},     {"int16", PlyType::Int16},
        {"ushort", PlyType::UInt16}, {"uint16", PlyType::UInt16},   {"int", PlyType::Int32},
        {"int32", PlyType::Int32},   {"uint", PlyType::UInt32},     {"uint32", PlyType::UInt32},
        {"float", PlyType::Float32}, {"float32", PlyType::Float32}, {"double", PlyType::Float64},
        {"float64", PlyType::Float64},
    };
    for (const Named& entry : names) {
        if (name == entry.name) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

// The result is at least 1, so BinaryValues::Skip can divide by it.
size_t PlyTypeSize(PlyType type) {
    switch (type) {
        case PlyType::Int8: case PlyType::UInt8: return 1;
        case PlyType::Int16: case PlyType::UInt16: return 2;
        case PlyType::Int32: case PlyType::UInt32: case PlyType::Float32: return 4;
        case PlyType::Float64: return 8;
    }
    return 1;
}

/// What the reader does with a property's values.
enum class Role { Skip, X, Y, Z, Radius, VelocityX, VelocityY, VelocityZ, FaceIndices };

struct PlyProperty {
    std::string name;
    PlyType type = PlyType::Float32;  // of the values (of the items, for a list)
    bool isList = false;
    // Has a meaning just for lists: the type of the length that stands before the items.
    PlyType countType = PlyType::UInt8;
    // Skip until AssignRoles says otherwise. A skipped property is still read past, since the next
    // value starts after it.
    Role role = Role::Skip;
};

struct PlyElement {
    std::string name;
    // As the header claims it. The body reader limits its memory reservations by the size of the
    // data, not by this number alone.
    uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

struct PlyHeader {
    bool binary = false;
    std::vector<PlyElement> elements;
    size_t bodyOffset = 0;      // first byte after the end_header line
    size_t bodyFirstLine = 0;   // line number of that byte, for ASCII bodies
};

class PlyHeaderReader {
public:
    explicit PlyHeaderReader(const FileRef& file) : m_file(file) {}

    // Reads lines up to end_header and stops there, so a binary body is not scanned for lines.
    // Elements and properties are kept in header order, which is also the order of their data.
    // Good for one header, as the result is moved out.
    PlyHeader Read(std::string_view bytes) {
        LineScanner lines(bytes);
        std::string_view line;
        // Spaces or a '\r' after "ply" are allowed; anything before it is not.
        if (!lines.Next(line) || TrimmedRight(line) != "ply")
            Fail(m_file, "not a PLY file (it does not begin with \"ply\")");
        bool formatSeen = false;
        while (lines.Next(line)) {
            m_lineNumber = lines.LineNumber();
            WordScanner words(line);
            std::string_view keyword;
            if (!words.Next(keyword) || keyword == "comment" || keyword == "obj_info") continue;
            if (keyword == "end_header") {
                // The format line may stand anywhere before end_header, but without it the body
                // could not be decoded.
                if (!formatSeen) FailHere("the header has no format line");
                m_header.bodyOffset = OffsetAfter(bytes, line);
                m_header.bodyFirstLine = m_lineNumber + 1;
                return std::move(m_header);
            }
            if (keyword == "format") {
                ReadFormat(words);
                formatSeen = true;
            } else if (keyword == "element") {
                ReadElement(words);
            } else if (keyword == "property") {
                ReadProperty(words);
            } else {
                FailHere("unexpected header line " + Quoted(TrimmedRight(line)));
            }
        }
        Fail(m_file, "the header has no end_header line");
    }

private:
    static std::string_view TrimmedRight(std::string_view line) {
        while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
        return line;
    }

    /// Offset of the first byte after the line break that ends `line` (a view into `bytes`).
    static size_t OffsetAfter(std::string_view bytes, std::string_view line) {
        // The line is a view into the bytes, so its address gives its place. lineEnd is where the
        // '\n' stands, or the size of the file when there is none; the min then keeps the offset
        // within the file, as substr in ReadPly needs.
        const size_t lineEnd = static_cast<size_t>(line.data() - bytes.data()) + line.size();
        return std::min(lineEnd + 1, bytes.size());
    }

    void ReadFormat(WordScanner& words) {
        std::string_view format, version;
        // The version must be there but its text is not compared. AtEnd comes last, so a further
        // word makes the line malformed.
        if (!words.Next(format) || !words.Next(version) || !words.AtEnd()) FailHere("malformed format line");
        if (format == "ascii") m_header.binary = false;
        else if (format == "binary_little_endian") m_header.binary = true;
        else if (format == "binary_big_endian") FailHere("big-endian binary PLY is not supported");
        else FailHere("unknown PLY format " + Quoted(format));
    }

    void ReadElement(WordScanner& words) {
        std::string_view name, countWord;
        int64_t count = 0;
        // The tests run from left to right, as each moves the scanner on. A negative count is
        // refused here because the cast to uint64_t below would make it huge.
        if (!words.Next(name) || !words.Next(countWord) || !words.AtEnd() || !ParseInteger(countWord, count) ||
            count < 0)
            FailHere("malformed element line");
        PlyElement element;
        element.name = std::string(name);
        element.count = static_cast<uint64_t>(count);
        m_header.elements.push_back(std::move(element));
    }

    void ReadProperty(WordScanner& words) {
        // A property belongs to the latest element line, so there must be one for back() to refer
        // to.
        if (m_header.elements.empty()) FailHere("a property comes before any element");
        PlyProperty property;
        std::string_view word;
        if (!words.Next(word)) FailHere("malformed property line");
        // In "list uchar int vertex_indices", uchar is the type of the length and int that of the
        // items. After this branch `word` holds the item type, so both forms share the code below.
        if (word == "list") {
            property.isList = true;
            if (!words.Next(word)) FailHere("malformed property line");
            property.countType = TypeOf(word);
            if (!words.Next(word)) FailHere("malformed property line");
        }
        property.type = TypeOf(word);
        if (!words.Next(word) || !words.AtEnd()) FailHere("malformed property line");
        property.name = std::string(word);
        m_header.elements.back().properties.push_back(std::move(property));
    }

    PlyType TypeOf(std::string_view name) {
        PlyType type;
        // `type` has no value until the lookup succeeds; a failure does not return.
        if (!PlyTypeFromName(name, type)) FailHere("unknown property type " + Quoted(name));
        return type;
    }

    [[noreturn]] void FailHere(const std::string& message) const { FailAtLine(m_file, m_lineNumber, message); }

    const FileRef& m_file;
    size_t m_lineNumber = 1;
    PlyHeader m_header;
};

// ---------------------------------------------------------------------------------------------
// PLY roles: which properties the host wants

PlyProperty* FindProperty(PlyElement& element, std::string_view name) {
    // The first match wins and nullptr means none. The pointer leads into the element's vector, so
    // properties must not be added while it is in use.
    for (PlyProperty& property : element.properties)
        if (property.name == name) return &property;
    return nullptr;
}

PlyElement* FindElement(PlyHeader& header, std::string_view name) {
    for (PlyElement& element : header.elements)
        if (element.name == name) return &element;
    return nullptr;
}

struct WantedData {
    // ReadMeshFile asks for faces and ReadPointFile for the point attributes; what is not asked
    // for is skipped as data and not checked for its meaning.
    bool faces = false;
    bool pointAttributes = false;  // radius and velocity
};

struct RoleSummary {
    // Used by the body reader as the limit for face indices.
    uint64_t pointCount = 0;
    bool hasRadius = false;
    bool hasVelocity = false;
};

void SetScalarRole(const FileRef& file, PlyProperty* property, Role role) {
    // A missing property is no error here; x, y and z are checked by the caller, and the others
    // are optional.
    if (!property) return;
    if (property->isList) Fail(file, "vertex property " + Quoted(property->name) + " is a list, not a number");
    property->role = role;
}

// Marks the wanted properties in the header itself, so that the body reader can go by role without
// comparing names for every value. It must run before the body is read.
RoleSummary AssignRoles(const FileRef& file, PlyHeader& header, WantedData wanted) {
    PlyElement* vertex = FindElement(header, "vertex");
    if (!vertex) Fail(file, "the header has no vertex element");
    PlyProperty* x = FindProperty(*vertex, "x");
    PlyProperty* y = FindProperty(*vertex, "y");
    PlyProperty* z = FindProperty(*vertex, "z");
    if (!x || !y || !z) Fail(file, "the vertex element lacks an x, y or z property");
    // Point indices are stored as int32_t, so a larger count could not be addressed; VertexIndex
    // relies on this limit for its cast.
    if (vertex->count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        Fail(file, "too many vertices (" + std::to_string(vertex->count) + ")");
    SetScalarRole(file, x, Role::X);
    SetScalarRole(file, y, Role::Y);
    SetScalarRole(file, z, Role::Z);

    RoleSummary summary;
    summary.pointCount = vertex->count;
    if (wanted.pointAttributes) {
        PlyProperty* radius = FindProperty(*vertex, "radius");
        // "radius" wins when both names exist, and "pscale" is then skipped. With neither,
        // SetScalarRole gets nullptr and does nothing.
        SetScalarRole(file, radius ? radius : FindProperty(*vertex, "pscale"), Role::Radius);
        summary.hasRadius = radius || FindProperty(*vertex, "pscale");
        PlyProperty* vx = FindProperty(*vertex, "vx");
        PlyProperty* vy = FindProperty(*vertex, "vy");
        PlyProperty* vz = FindProperty(*vertex, "vz");
        // All or nothing: with vx and vy but no vz, none of them gets a role and the cloud has no
        // velocities.
        summary.hasVelocity = vx && vy && vz;
        if (summary.hasVelocity) {
            SetScalarRole(file, vx, Role::VelocityX);
            SetScalarRole(file, vy, Role::VelocityY);
            SetScalarRole(file, vz, Role::VelocityZ);
        }
    }
    if (wanted.faces) {
        // A mesh file without a face element is accepted and gives no triangles. When the element
        // exists, it must have its index list.
        if (PlyElement* face = FindElement(header, "face")) {
            PlyProperty* indices = FindProperty(*face, "vertex_indices");
            if (!indices) indices = FindProperty(*face, "vertex_index");
            if (!indices || !indices->isList) Fail(file, "the face element has no vertex_indices list");
            indices->role = Role::FaceIndices;
        }
    }
    return summary;
}

// ---------------------------------------------------------------------------------------------
// PLY bodies

struct PlyContents {
    // Three coordinates per vertex. When present, radii holds one value and velocities three
    // values for the same vertex, in the same order.
    std::vector<double> points;
    std::vector<int32_t> triangles;
    std::vector<double> radii;
    std::vector<double> velocities;
};

// Puts the number together byte by byte, so neither this machine's byte order nor the address
// matters: the bytes 34 12 (hex) give 0x1234.
uint64_t LittleEndianBits(const unsigned char* bytes, size_t size) {
    uint64_t bits = 0;
    for (size_t i = 0; i < size; ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return bits;
}

double DecodeLittleEndian(const unsigned char* bytes, PlyType type) {
    // The casts below cut the bits to the type's width and give them its sign: the byte FF is -1
    // as Int8 and 255 as UInt8. Every integer of up to 32 bits fits a double exactly.
    const uint64_t bits = LittleEndianBits(bytes, PlyTypeSize(type));
    switch (type) {
        case PlyType::Int8: return static_cast<int8_t>(bits);
        case PlyType::UInt8: return static_cast<uint8_t>(bits);
        case PlyType::Int16: return static_cast<int16_t>(bits);
        case PlyType::UInt16: return static_cast<uint16_t>(bits);
        case PlyType::Int32: return static_cast<int32_t>(bits);
        case PlyType::UInt32: return static_cast<uint32_t>(bits);
        case PlyType::Float32: {
            const uint32_t narrow = static_cast<uint32_t>(bits);
            float value;
            // Copies the bit pattern. A numeric cast would convert the integer to a float instead.
            std::memcpy(&value, &narrow, sizeof value);
            return value;
        }
        case PlyType::Float64: {
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }
    return 0.0;
}

/// Values of a binary little-endian body, in file order.
class BinaryValues {
public:
    BinaryValues(const FileRef& file, std::string_view body)
        : m_file(file),
          m_next(reinterpret_cast<const unsigned char*>(body.data())),
          m_end(m_next + body.size()) {}

    // Binary rows have no mark of their own, so this just notes the place for error messages; rows
    // are counted from 0.
    void StartRow(const PlyElement& element, uint64_t row) {
        m_element = &element;
        m_row = row;
    }
    double Next(PlyType type) {
        const size_t size = PlyTypeSize(type);
        // Tested before the bytes are read, so a short body ends in a message that names the
        // element and row.
        if (static_cast<size_t>(m_end - m_next) < size) Truncated();
        const double value = DecodeLittleEndian(m_next, type);
        m_next += size;
        return value;
    }
    /// Skips `count` values without decoding them.
    void Skip(uint64_t count, PlyType type) {
        // Compared in values, not bytes, because count times size could overflow for a huge count.
        // With 16 bytes left and 4-byte values, a count of 4 passes and 5 fails.
        const uint64_t remaining = static_cast<uint64_t>(m_end - m_next) / PlyTypeSize(type);
        if (count > remaining) Truncated();
        m_next += count * PlyTypeSize(type);
    }
    // Empty because a binary row has no end to check; it exists so that PlyBodyReader can treat
    // both kinds of body alike.
    void EndRow() {}
    uint64_t RemainingBytes() const { return static_cast<uint64_t>(m_end - m_next); }

    [[noreturn]] void FailHere(const std::string& message) const {
        Fail(m_file, Quoted(m_element->name) + " " + std::to_string(m_row) + ": " + message);
    }

private:
    [[noreturn]] void Truncated() const {
        Fail(m_file, "the binary data ends early (in " + Quoted(m_element->name) + " " + std::to_string(m_row) +
                         " of " + std::to_string(m_element->count) + ")");
    }

    const FileRef& m_file;
    const unsigned char* m_next;
    const unsigned char* m_end;
    const PlyElement* m_element = nullptr;
    uint64_t m_row = 0;
};

/// Values of an ASCII body: one element row per line.
class AsciiValues {
public:
    // The word scanner starts on an empty line, so StartRow must come before the first Next.
    AsciiValues(const FileRef& file, std::string_view body, size_t firstLine)
        : m_file(file), m_body(body), m_lines(body, firstLine), m_words(std::string_view()) {}

    void StartRow(const PlyElement& element, uint64_t) {
        std::string_view line;
        do {
            if (!m_lines.Next(line))
                Fail(m_file, "the data ends early (expected more " + Quoted(element.name) + " lines)");
        } while (WordScanner(line).AtEnd());  // blank lines between rows are tolerated
        // The words are views into the body, so they stay valid after `line` goes out of scope.
        m_words = WordScanner(line);
    }
    double Next(PlyType) {
        std::string_view word;
        if (!m_words.Next(word)) FailHere("too few values on the line");
        double value = 0.0;
        if (!ParseDouble(word, value)) FailHere(Quoted(word) + " is not a number");
        return value;
    }
    void Skip(uint64_t count, PlyType type) {
        // Skipped words are still parsed, so a word that is no number is an error here too. A huge
        // count stops at the end of the line, where Next fails.
        for (uint64_t i = 0; i < count; ++i) Next(type);
    }
    void EndRow() {
        if (!m_words.AtEnd()) FailHere("more values on the line than the header declares");
    }
    // The size of the whole body, not of what is left of it. That will do for its one use, an
    // upper limit on memory to reserve.
    uint64_t RemainingBytes() const { return m_body.size(); }

    [[noreturn]] void FailHere(const std::string& message) const {
        FailAtLine(m_file, m_lines.LineNumber(), message);
    }

private:
    const FileRef& m_file;
    std::string_view m_body;
    LineScanner m_lines;
    WordScanner m_words;
};

/// Fewest bytes a row of the element can take, so that no count beyond the body's size is believed.
uint64_t MinimumRowBytes(const PlyElement& element, bool binary) {
    // A list may be empty, so it counts as its length alone; an ASCII value takes at least a digit
    // and a separator. Three floats and a list with a uchar length need 4 + 4 + 4 + 1 = 13 bytes
    // in binary and 8 in ASCII.
    uint64_t bytes = 0;
    for (const PlyProperty& property : element.properties)
        bytes += binary ? PlyTypeSize(property.isList ? property.countType : property.type) : 2;  // "0 "
    // At least 1, because ReadElement divides by the result.
    return std::max<uint64_t>(bytes, 1);
}

template <typename Values>
class PlyBodyReader {
public:
    PlyBodyReader(Values& values, const RoleSummary& summary, bool binary)
        : m_values(values), m_summary(summary), m_binary(binary) {}

    PlyContents Read(const std::vector<PlyElement>& elements) {
        // Elements without a role are read as well, because the data of the next one starts where
        // theirs ends.
        for (const PlyElement& element : elements) ReadElement(element);
        return std::move(m_contents);
    }

private:
    void ReadElement(const PlyElement& element) {
        if (element.properties.empty()) return;  // its rows hold nothing, however many the count says
        // The x role marks the vertex element: AssignRoles gives x, y and z their roles together,
        // on one element.
        const bool isVertex = HasRole(element, Role::X);
        // For reserving memory alone; the loop below goes by the header's count. If a header
        // claims a billion rows of 12 bytes and the body has 1200 bytes, room for 100 is reserved,
        // and reading then fails where the data ends.
        const uint64_t rows = std::min(element.count, m_values.RemainingBytes() / MinimumRowBytes(element, m_binary));
        if (isVertex) ReserveVertices(rows);
        // Reserves one triangle per face; faces with more corners make the list grow.
        if (HasRole(element, Role::FaceIndices)) m_contents.triangles.reserve(static_cast<size_t>(rows) * 3);
        for (uint64_t row = 0; row < element.count; ++row) {
            m_values.StartRow(element, row);
            for (const PlyProperty& property : element.properties) ReadProperty(property);
            m_values.EndRow();
            if (isVertex) StoreVertex();
        }
    }

    static bool HasRole(const PlyElement& element, Role role) {
        return std::any_of(element.properties.begin(), element.properties.end(),
                           [role](const PlyProperty& property) { return property.role == role; });
    }

    void ReserveVertices(uint64_t rows) {
        m_contents.points.reserve(static_cast<size_t>(rows) * 3);
        if (m_summary.hasRadius) m_contents.radii.reserve(static_cast<size_t>(rows));
        if (m_summary.hasVelocity) m_contents.velocities.reserve(static_cast<size_t>(rows) * 3);
    }

    void ReadProperty(const PlyProperty& property) {
        if (property.isList) {
            // The length comes through the same double as other values, so ListCount has to check
            // that it is a usable count.
            const uint64_t count = ListCount(m_values.Next(property.countType));
            if (property.role == Role::FaceIndices) ReadFace(count, property.type);
            else m_values.Skip(count, property.type);
            return;
        }
        const double value = m_values.Next(property.type);
        // Values without a role may be infinite or not a number, since nothing uses them.
        if (property.role == Role::Skip) return;
        if (!std::isfinite(value)) m_values.FailHere(Quoted(property.name) + " is not a finite number");
        // Kept by role until the row is complete, because the file may give the properties in any
        // order.
        m_slots[static_cast<size_t>(property.role)] = value;
    }

    /// The vertex's values go out in x, y, z order whatever order the file gives them in.
    void StoreVertex() {
        // Each slot used here was set in this row, because a role or a summary flag is given just
        // when the vertex element has the property.
        const auto slot = [this](Role role) { return m_slots[static_cast<size_t>(role)]; };
        m_contents.points.insert(m_contents.points.end(), {slot(Role::X), slot(Role::Y), slot(Role::Z)});
        if (m_summary.hasRadius) m_contents.radii.push_back(slot(Role::Radius));
        if (m_summary.hasVelocity)
            m_contents.velocities.insert(m_contents.velocities.end(),
                                         {slot(Role::VelocityX), slot(Role::VelocityY), slot(Role::VelocityZ)});
    }

    uint64_t ListCount(double value) {
        // Written as !(value >= 0.0) so that it also refuses NaN. 2.5 fails the floor test, and
        // the upper limit keeps the cast to uint64_t in range.
        if (!(value >= 0.0) || value != std::floor(value) || value > 1e18)
            m_values.FailHere("a list length is not a non-negative whole number");
        return static_cast<uint64_t>(value);
    }

    void ReadFace(uint64_t count, PlyType indexType) {
        if (count < 3) m_values.FailHere("a face needs at least three vertices");
        m_polygon.clear();
        // Nothing is reserved for `count`, because the file has not yet shown that many values; a
        // false count fails in Next when the data runs out.
        for (uint64_t i = 0; i < count; ++i) m_polygon.push_back(VertexIndex(m_values.Next(indexType)));
        AppendFan(m_polygon, m_contents.triangles);
    }

    int32_t VertexIndex(double value) {
        // With 8 vertices 7 passes, while 8, -1, 2.5 and NaN are refused. The limit is the
        // header's vertex count, so faces may come before the vertices in the file. The test must
        // precede the cast below.
        if (!(value >= 0.0 && value < static_cast<double>(m_summary.pointCount)) || value != std::floor(value)) {
            m_values.FailHere("face vertex " + FormatIndex(value) + " is out of range (" +
                              std::to_string(m_summary.pointCount) + " vertices)");
        }
        return static_cast<int32_t>(value);
    }

    static std::string FormatIndex(double value) {
        char text[32];
        // %.17g prints a whole number without decimals, 12 as "12", and still shows 2.5 or nan as
        // they are.
        std::snprintf(text, sizeof text, "%.17g", value);
        return text;
    }

    Values& m_values;
    const RoleSummary& m_summary;
    bool m_binary;
    // Sized by the last role, so FaceIndices must stay last in Role.
    double m_slots[static_cast<size_t>(Role::FaceIndices) + 1] = {};  // this row's value of each role
    std::vector<int32_t> m_polygon;                                   // reused for every face
    PlyContents m_contents;
};

// Header, then roles, then body. The last argument of PlyBodyReader must match the kind of values
// it is given, as the smallest row size depends on it. The result owns its data and holds no view
// into `bytes`.
PlyContents ReadPly(const FileRef& file, std::string_view bytes, WantedData wanted) {
    PlyHeader header = PlyHeaderReader(file).Read(bytes);
    const RoleSummary summary = AssignRoles(file, header, wanted);
    const std::string_view body = bytes.substr(header.bodyOffset);
    PlyContents contents;
    if (header.binary) {
        BinaryValues values(file, body);
        contents = PlyBodyReader<BinaryValues>(values, summary, true).Read(header.elements);
    } else {
        AsciiValues values(file, body, header.bodyFirstLine);
        contents = PlyBodyReader<AsciiValues>(values, summary, false).Read(header.elements);
    }
    if (!summary.hasRadius) contents.radii.clear();
    if (!summary.hasVelocity) contents.velocities.clear();
    return contents;
}

// A file of nothing but white space counts as empty.
std::string ReadNonEmptyFile(const FileRef& file) {
    std::string bytes = ReadWholeFile(file);
    if (IsBlank(bytes)) Fail(file, "the file is empty");
    return bytes;
}

// Narrows to float. Values beyond the float range, such as 1e39, are refused first because
// converting them would be undefined. An empty list stays empty.
std::vector<float> ToFloats(const FileRef& file, const std::vector<double>& values) {
    const double largest = std::numeric_limits<float>::max();
    for (const double value : values)
        if (std::fabs(value) > largest) Fail(file, "a value is too large for single precision");
    return std::vector<float>(values.begin(), values.end());
}

// ---------------------------------------------------------------------------------------------
// OBJ writing

constexpr int32_t kPolygonEnd = -2;

/// Checks the whole description before anything is written, so a bad one leaves no half file.
void CheckPolygonDescription(const std::string& path, const ObjMesh& mesh) {
    const auto fail = [&path](const std::string& message) {
        throw HostError("OBJ file \"" + path + "\": " + message);
    };
    // The description lists 0-based point indices with -2 after each polygon: 0 1 2 -2 2 3 0 -2 is
    // two triangles. `corners` counts the indices since the last -2.
    size_t polygon = 0, corners = 0;
    for (size_t i = 0; i < mesh.descriptionLength; ++i) {
        const int32_t value = mesh.polygonDescription[i];
        if (value == kPolygonEnd) {
            // Also catches an empty polygon, as two -2 in a row would make.
            if (corners < 3) fail("polygon " + std::to_string(polygon) + " has fewer than three points");
            ++polygon;
            corners = 0;
        } else if (value < 0 || static_cast<size_t>(value) >= mesh.pointCount) {
            fail("polygon " + std::to_string(polygon) + " refers to point " + std::to_string(value) + " of " +
                 std::to_string(mesh.pointCount));
        } else {
            ++corners;
        }
    }
    // ObjPieceCutter depends on this: it searches forward for the next -2 without testing for the
    // end. An empty description passes and gives a file of points.
    if (corners != 0) fail("the polygon description does not end with -2");
}

// The text is made in pieces of about 200 kB, formatted in parallel and written in order, one piece
// in flight per thread, so the whole file never sits in memory.
constexpr size_t kPointsPerPiece = 4096;
// A minimum for pieces before the last one: the cutter lengthens a piece to the end of its
// polygon.
constexpr size_t kDescriptionValuesPerPiece = 16384;
constexpr size_t kFloatChars = 16;  // the longest shortest form of a float has 15: "-1.17549435e-38"
constexpr size_t kIndexChars = 12;  // "f " or " ", and a 1-based index below 2^31

/// Lines of the file: the points [begin, end), or the description values [begin, end) of whole polygons.
struct ObjPiece {
    bool isPoints = true;
    size_t begin = 0;
    size_t end = 0;
};

/// Cuts the file into pieces, in file order: the points, then the polygons.
class ObjPieceCutter {
public:
    explicit ObjPieceCutter(const ObjMesh& mesh) : m_mesh(mesh) {}

    // Called from a serial filter, one call at a time, so its two positions need no lock. 10000
    // points are cut into 0-4096, 4096-8192 and 8192-10000.
    bool Next(ObjPiece& piece) {
        if (m_nextPoint < m_mesh.pointCount) {
            piece = {true, m_nextPoint, std::min(m_nextPoint + kPointsPerPiece, m_mesh.pointCount)};
            m_nextPoint = piece.end;
            return true;
        }
        if (m_nextValue < m_mesh.descriptionLength) {
            // The cut moves on to the end of the polygon it falls in. With quads of five values,
            // 16384 lies within a polygon and the piece ends at 16385, so a face line is not split
            // between two pieces.
            size_t end = std::min(m_nextValue + kDescriptionValuesPerPiece, m_mesh.descriptionLength);
            while (m_mesh.polygonDescription[end - 1] != kPolygonEnd) ++end;  // the last value is an end: checked
            piece = {false, m_nextValue, end};
            m_nextValue = end;
            return true;
        }
        return false;
    }

private:
    const ObjMesh& m_mesh;
    size_t m_nextPoint = 0;
    size_t m_nextValue = 0;
};

/// "v x y z" lines, each number in the shortest form that reads back as the same float.
std::string FormatPoints(const ObjMesh& mesh, const ObjPiece& piece) {
    // Room for the longest line: 51 characters a point, while 'v', three spaces, three numbers of
    // 15 and the line break take 50. That is why the result of to_chars is not tested for lack of
    // space.
    std::string text((piece.end - piece.begin) * (3 + 3 * kFloatChars), '\0');
    char* out = text.data();
    char* const end = out + text.size();
    for (size_t i = piece.begin; i < piece.end; ++i) {
        *out++ = 'v';
        for (size_t axis = 0; axis < 3; ++axis) {
            *out++ = ' ';
            out = std::to_chars(out, end, mesh.points[3 * i + axis]).ptr;
        }
        *out++ = '\n';
    }
    // Cuts off the room that was not used.
    text.resize(static_cast<size_t>(out - text.data()));
    return text;
}

/// "f i j k ..." lines with 1-based indices.
std::string FormatPolygons(const ObjMesh& mesh, const ObjPiece& piece) {
    // 12 characters a value cover "f " and ten digits; a -2 needs one, for the line break.
    std::string text((piece.end - piece.begin) * kIndexChars, '\0');
    char* out = text.data();
    char* const end = out + text.size();
    // False at the start, because a piece begins with a new polygon. The 'f' is written before the
    // first index of a line: 0 1 2 -2 becomes "f 1 2 3".
    bool lineOpen = false;
    for (size_t i = piece.begin; i < piece.end; ++i) {
        const int32_t value = mesh.polygonDescription[i];
        if (value == kPolygonEnd) {
            *out++ = '\n';
            lineOpen = false;
            continue;
        }
        if (!lineOpen) *out++ = 'f';
        *out++ = ' ';
        // Widened before 1 is added, so the largest int32_t does not overflow.
        out = std::to_chars(out, end, static_cast<int64_t>(value) + 1).ptr;
        lineOpen = true;
    }
    text.resize(static_cast<size_t>(out - text.data()));
    return text;
}

/// Formats the pieces on every thread and writes them in file order; false when a write failed.
bool WriteObjText(std::FILE* stream, const ObjMesh& mesh) {
    ObjPieceCutter cutter(mesh);
    bool written = true;
    const auto cut = [&cutter](tbb::flow_control& control) {
        ObjPiece piece;
        // After stop() TBB drops the piece returned by this call, so the empty one is not
        // formatted.
        if (!cutter.Next(piece)) control.stop();
        return piece;
    };
    const auto format = [&mesh](const ObjPiece& piece) {
        return piece.isPoints ? FormatPoints(mesh, piece) : FormatPolygons(mesh, piece);
    };
    const auto write = [&](const std::string& text) {
        // After the first failed write nothing more is written, though the pieces still in the
        // pipeline pass through. The filter is serial, so `written` needs no lock.
        written = written && std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    };
    // Limits how many pieces are in memory at once to the number of threads that can work on them.
    const size_t piecesInFlight = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    tbb::parallel_pipeline(piecesInFlight,
                           tbb::make_filter<void, ObjPiece>(tbb::filter_mode::serial_in_order, cut) &
                               tbb::make_filter<ObjPiece, std::string>(tbb::filter_mode::parallel, format) &
                               tbb::make_filter<std::string, void>(tbb::filter_mode::serial_in_order, write));
    return written;
}

}  // namespace

// The ending is checked before the file is read. Points stay in double precision here, while
// ReadPointFile narrows them to float.
MeshData ReadMeshFile(const std::string& path) {
    const FileRef file{"mesh file", path};
    const FileType type = TypeFromEnding(file);
    // The readers work on views of these bytes, so they must stay alive until the contents have
    // been built.
    const std::string bytes = ReadNonEmptyFile(file);
    MeshData mesh;
    if (type == FileType::Obj) {
        ObjContents contents = ObjReader(file, true).Read(bytes);
        mesh.points = std::move(contents.points);
        mesh.triangles = std::move(contents.triangles);
    } else {
        PlyContents contents = ReadPly(file, bytes, WantedData{true, false});
        mesh.points = std::move(contents.points);
        mesh.triangles = std::move(contents.triangles);
    }
    return mesh;
}

// OBJ files give positions alone and leave radii and velocities empty. For PLY the two lists are
// filled when the vertex element has the properties for them.
PointCloud ReadPointFile(const std::string& path) {
    const FileRef file{"point file", path};
    const FileType type = TypeFromEnding(file);
    const std::string bytes = ReadNonEmptyFile(file);
    PointCloud cloud;
    if (type == FileType::Obj) {
        cloud.positions = ToFloats(file, ObjReader(file, false).Read(bytes).points);
    } else {
        const PlyContents contents = ReadPly(file, bytes, WantedData{false, true});
        cloud.positions = ToFloats(file, contents.points);
        cloud.radii = ToFloats(file, contents.radii);
        cloud.velocities = ToFloats(file, contents.velocities);
    }
    return cloud;
}

void WriteObjFile(const std::string& path, const ObjMesh& mesh) {
    // Comes before fopen, because "wb" empties an existing file: a bad description leaves the old
    // file as it was.
    CheckPolygonDescription(path, mesh);
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (!stream) throw HostError("OBJ file \"" + path + "\": cannot write (" + std::strerror(errno) + ")");
    bool written = false;
    try {
        written = WriteObjText(stream, mesh);
    } catch (...) {  // out of memory on a formatting thread
        // An exception from a filter is thrown again on this thread by parallel_pipeline, so the
        // stream can be closed here before it goes on to the caller.
        std::fclose(stream);
        throw;
    }
    // fclose writes out what is still buffered, so its result counts as much as those of the
    // writes. It runs before the test, so the stream is closed after a failed write too.
    const bool closed = std::fclose(stream) == 0;
    if (!written || !closed) throw HostError("OBJ file \"" + path + "\": cannot write the whole file");
}

}  // namespace halvarn::host
