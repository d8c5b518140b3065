// Reading OBJ and PLY meshes and point clouds, writing OBJ, and the example meshes that ship.
#include "host/mesh_files.h"

#include "host/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unistd.h>

namespace halvarn::host {
namespace {

namespace fs = std::filesystem;

/// A binary little-endian PLY built value by value (the test machine is little-endian).
struct BinaryPly {
    // The header text followed directly by the packed row data, ready to be passed to Write.
    std::string bytes;

    // `headerBody` holds the element and property lines and must end with a newline, because
    // end_header is appended straight after it.
    explicit BinaryPly(const std::string& headerBody)
        : bytes("ply\nformat binary_little_endian 1.0\n" + headerBody + "end_header\n") {}

    // The argument's type sets the number of bytes written, so it must match the property declared
    // in the header: Put(0.5f) adds four bytes, Put(0.5) eight. Integer literals therefore need an
    // explicit type such as Put<uint8_t>(3), which would otherwise add four bytes.
    template <typename T>
    BinaryPly& Put(T value) {
        char raw[sizeof(T)];
        // Copies the value in the machine's own byte order. Values follow each other without
        // padding, as PLY rows require.
        std::memcpy(raw, &value, sizeof(T));
        bytes.append(raw, sizeof(T));
        return *this;
    }
};

// Gives each test its own folder under the system's temporary folder, made before the test body
// and deleted with everything in it afterwards, even when an assertion fails.
class MeshFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id and the test name keep apart tests that run at the same time in separate
        // processes.
        m_folder = fs::temp_directory_path() / ("mesh_files_test_" + std::to_string(getpid()) + "_" + test);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string Path(const std::string& name) const { return (m_folder / name).string(); }

    // Replaces any file of that name. Binary mode keeps "\r\n" and raw bytes as given, and the
    // temporary stream closes at the end of its statement, so the content is written out before a
    // reader opens the path.
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
        return Path(name);
    }

    // Gives an empty string for a file that is empty or cannot be opened, so a comparison with
    // expected text fails rather than the read itself.
    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path m_folder;
};

/// The message of the HostError that `read` throws, or a note that it threw none.
template <typename Read>
std::string ErrorOf(Read read) {
    // Only a HostError is turned into text; another exception passes through and fails the test.
    // "(no error)" contains none of the fragments the tests look for, so a call that wrongly
    // succeeds fails their searches too.
    try {
        read();
    } catch (const HostError& error) {
        return error.what();
    }
    return "(no error)";
}

// Passes on pointers into both vectors without copying, so the vectors must outlive the use of the
// result. `points` holds x, y, z triples, hence the division by three; the description count
// includes the -2 that ends each polygon.
ObjMesh MeshOf(const std::vector<float>& points, const std::vector<int32_t>& description) {
    return {points.data(), points.size() / 3, description.data(), description.size()};
}

TEST_F(MeshFilesTest, ObjFaceFormsAndNumberFormsAllRead) {
    const std::string path = Write("forms.obj",
                                   "# a comment\r\n"
                                   "mtllib forms.mtl\n"
                                   "o thing\n"
                                   "v 0 0 0\n"
                                   "v +1.5 0 0 1.0\n"        // leading '+', and a w component
                                   "v .5 2e0 -0.\n"          // no leading digit, exponent, trailing dot
                                   "\tv  3   3   3  \r\n"    // odd spacing and a Windows line end
                                   "vt 0 0\nvn 0 0 1\ng group\nusemtl red\ns off\nl 1 2\n"
                                   "f 1 2 3\n"
                                   "f 1/1 2/1 3/1\n"
                                   "f 1//1 2//1 4//1\n"
                                   "f 1/1/1 3/1/1 4/1/1\n"
                                   "f -4 -3 -1\n");  // relative: counted back from the last vertex
    // The w component and the texture and normal indices leave no trace in the result, nor do the
    // line, group and material statements. OBJ counts from 1 and MeshData from 0, so "f 1//1 2//1
    // 4//1" gives 0 1 3. With four vertices read, "f -4 -3 -1" gives 4-4, 4-3 and 4-1, also 0 1 3.
    const MeshData mesh = ReadMeshFile(path);
    EXPECT_EQ(mesh.points, (std::vector<double>{0, 0, 0, 1.5, 0, 0, 0.5, 2, 0, 3, 3, 3}));
    EXPECT_EQ(mesh.triangles, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 3, 0, 2, 3, 0, 1, 3}));
}

TEST_F(MeshFilesTest, ObjRelativeIndicesCountFromTheVerticesReadSoFar) {
    const std::string path = Write("relative.obj",
                                   "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n"
                                   "v 5 5 5\nv 6 5 5\nv 5 6 5\nf -3 -2 -1\n");
    // The first face sees three vertices, so -3 means 3-3 = 0; the second sees six, so the same -3
    // means 6-3 = 3. Resolving relative indices only after the whole file is read would turn both
    // faces into 3 4 5.
    EXPECT_EQ(ReadMeshFile(path).triangles, (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(MeshFilesTest, SameQuadAndPentagonInEveryFormatReadAsOneFan) {
    // Points 0..5; a quad 0 1 2 3 and a pentagon 0 3 4 5 1 (fan-triangulated from its first corner).
    const std::vector<double> points = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, -1, 1, 0, -1, -1, 0};
    // A fan joins the first corner to each following pair of corners, so n corners give n-2
    // triangles: the quad gives 0 1 2 and 0 2 3, the pentagon 0 3 4, 0 4 5 and 0 5 1.
    const std::vector<int32_t> triangles = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5, 0, 5, 1};

    std::string obj;
    for (size_t i = 0; i < points.size(); i += 3)
        obj += "v " + std::to_string(points[i]) + " " + std::to_string(points[i + 1]) + " " +
               std::to_string(points[i + 2]) + "\n";
    // The same two polygons counted from 1: "1 4 5 6 2" is 0 3 4 5 1.
    obj += "f 1 2 3 4\nf 1 4 5 6 2\n";

    const std::string header = "element vertex 6\nproperty float x\nproperty float y\nproperty float z\n"
                               "element face 2\nproperty list uchar int vertex_indices\n";
    std::string ascii = "ply\nformat ascii 1.0\n" + header + "end_header\n";
    for (size_t i = 0; i < points.size(); i += 3)
        ascii += std::to_string(points[i]) + " " + std::to_string(points[i + 1]) + " " +
                 std::to_string(points[i + 2]) + "\n";
    ascii += "4 0 1 2 3\n5 0 3 4 5 1\n";

    BinaryPly binary(header);
    // The header declares float, so the doubles are narrowed to four bytes. The coordinates are
    // small whole numbers, which float holds exactly, so the comparison with `points` can be
    // exact.
    for (const double value : points) binary.Put(static_cast<float>(value));
    binary.Put<uint8_t>(4).Put<int32_t>(0).Put<int32_t>(1).Put<int32_t>(2).Put<int32_t>(3);
    binary.Put<uint8_t>(5).Put<int32_t>(0).Put<int32_t>(3).Put<int32_t>(4).Put<int32_t>(5).Put<int32_t>(1);

    // The upper-case extension also checks that the file type is recognised whatever its case.
    const std::string paths[] = {Write("shape.obj", obj), Write("ascii.ply", ascii), Write("binary.PLY", binary.bytes)};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const MeshData mesh = ReadMeshFile(path);
        EXPECT_EQ(mesh.points, points);
        EXPECT_EQ(mesh.triangles, triangles);
    }
}

TEST_F(MeshFilesTest, AsciiPlyTakesAnyPropertyOrderTypesAndOtherElements) {
    const std::string path = Write("order.ply",
                                   "ply\r\nformat ascii 1.0\r\n"
                                   "comment made by hand\r\n"
                                   "obj_info nothing\r\n"
                                   "element material 1\r\n"
                                   "property uchar red\r\nproperty list uint8 float32 weights\r\n"
                                   "element vertex 3\r\n"
                                   "property float32 z\r\nproperty int x\r\n"
                                   "property uchar alpha\r\nproperty double y\r\n"
                                   "element face 1\r\n"
                                   "property int flags\r\nproperty list uint8 uint32 vertex_index\r\n"
                                   "end_header\r\n"
                                   "255 2 0.5 0.5\r\n"
                                   "0.25 1 7 2.5\r\n"
                                   "\r\n"  // a blank line between rows
                                   "-1 -4 7 0\r\n"
                                   "3 5 6 7\r\n"
                                   "0 3 2 1 0\r\n");
    const MeshData mesh = ReadMeshFile(path);
    // Values are matched by property name, not by position: the row "0.25 1 7 2.5" is z, x, alpha,
    // y and gives the point 1, 2.5, 0.25. The material row before it, with its list of two
    // weights, must be consumed as a row of its own or the vertices would shift by one.
    EXPECT_EQ(mesh.points, (std::vector<double>{1, 2.5, 0.25, -4, 0, -1, 5, 7, 3}));
    // In "0 3 2 1 0" the first 0 is the flags property, 3 is the list's length and the rest are
    // the corners.
    EXPECT_EQ(mesh.triangles, (std::vector<int32_t>{2, 1, 0}));
}

TEST_F(MeshFilesTest, BinaryPlySkipsOtherElementsPropertiesAndLists) {
    // Binary rows have no separators, so one property skipped with the wrong size shifts all that
    // follows. Reading the 999999999999 empty rows one at a time would also make this test crawl.
    BinaryPly ply("comment every kind of property around the ones read\n"
                  "element vertex 3\n"
                  "property uchar red\nproperty float32 x\nproperty list uchar float extra\n"
                  "property double y\nproperty short z\nproperty char tag\n"
                  "element nothing 999999999999\n"  // rows without properties take no bytes
                  "element edge 2\n"
                  "property int vertex1\nproperty list ushort int stuff\n"
                  "element face 2\n"
                  "property uchar flags\nproperty list uint8 uint32 vertex_indices\nproperty float quality\n");
    // Each value is exact in the type it is stored as, x as float, y as double and z as a 16-bit
    // integer, so z must be a whole number here.
    const double coordinates[3][3] = {{1.5, -2.25, 3}, {4, 5.125, -6}, {-7.5, 8, 9}};
    for (const auto& point : coordinates) {
        ply.Put<uint8_t>(200).Put(static_cast<float>(point[0]));
        ply.Put<uint8_t>(2).Put(0.1f).Put(0.2f);
        ply.Put(point[1]).Put(static_cast<int16_t>(point[2])).Put<int8_t>(-1);
    }
    // The two edge rows differ in length, 4 + 2 + 3 * 4 = 18 bytes and 4 + 2 = 6, so they can only
    // be skipped by reading each list's count, not by a fixed row size.
    ply.Put<int32_t>(0).Put<uint16_t>(3).Put<int32_t>(9).Put<int32_t>(9).Put<int32_t>(9);
    ply.Put<int32_t>(1).Put<uint16_t>(0);
    // Each face row is flags, count, three corners and quality. The trailing float must be skipped
    // too, or the second face would start four bytes early.
    ply.Put<uint8_t>(1).Put<uint8_t>(3).Put<uint32_t>(0).Put<uint32_t>(1).Put<uint32_t>(2).Put(0.5f);
    ply.Put<uint8_t>(1).Put<uint8_t>(3).Put<uint32_t>(2).Put<uint32_t>(1).Put<uint32_t>(0).Put(0.5f);

    const MeshData mesh = ReadMeshFile(Write("mixed.ply", ply.bytes));
    EXPECT_EQ(mesh.points, (std::vector<double>{1.5, -2.25, 3, 4, 5.125, -6, -7.5, 8, 9}));
    EXPECT_EQ(mesh.triangles, (std::vector<int32_t>{0, 1, 2, 2, 1, 0}));
}

TEST_F(MeshFilesTest, PointFilesCarryRadiusAndVelocityWhenPresent) {
    const std::string full = Write("full.ply",
                                   "ply\nformat ascii 1.0\nelement vertex 2\n"
                                   "property float vz\nproperty float x\nproperty float y\nproperty float z\n"
                                   "property float radius\nproperty float pscale\n"
                                   "property float vx\nproperty float vy\n"
                                   "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                                   "3 1 2 3 0.5 9 1 2\n"
                                   "6 4 5 6 0.25 9 4 5\n"
                                   "3 7 8 9\n");  // faces are not read for points, not even out-of-range ones
    // The columns are out of order on purpose: "3 1 2 3 0.5 9 1 2" is vz, x, y, z, radius, pscale,
    // vx, vy, which gives the position 1 2 3, the radius 0.5 and the velocity 1 2 3.
    const PointCloud cloud = ReadPointFile(full);
    EXPECT_EQ(cloud.positions, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(cloud.radii, (std::vector<float>{0.5f, 0.25f}));  // "radius" wins over "pscale"
    EXPECT_EQ(cloud.velocities, (std::vector<float>{1, 2, 3, 4, 5, 6}));

    BinaryPly pscaleOnly("element vertex 1\nproperty double x\nproperty double y\nproperty double z\n"
                         "property float pscale\nproperty float vx\nproperty float vy\n");
    // The double coordinates come back as floats, and pscale serves as the radius when no property
    // named radius exists.
    pscaleOnly.Put(1.0).Put(2.0).Put(3.0).Put(0.75f).Put(1.0f).Put(1.0f);
    const PointCloud scaled = ReadPointFile(Write("pscale.ply", pscaleOnly.bytes));
    EXPECT_EQ(scaled.positions, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(scaled.radii, (std::vector<float>{0.75f}));
    EXPECT_TRUE(scaled.velocities.empty());  // vz is missing, so there is no velocity

    // The face refers to vertex 7 of two, which passes because an OBJ read for points ignores its
    // faces. OBJ has no radius or velocity here, so both arrays stay empty rather than being
    // filled with defaults.
    const PointCloud fromObj = ReadPointFile(Write("points.obj", "v 1 2 3\nv 4 5 6\nf 1 2 7\n"));
    EXPECT_EQ(fromObj.positions, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(fromObj.radii.empty());
    EXPECT_TRUE(fromObj.velocities.empty());
}

TEST_F(MeshFilesTest, WrittenObjKeepsPolygonsAndEveryFloatBit) {
    const std::vector<float> points = {0.1f, -1e-7f, 123456.789f, -3.3333333f, 1e30f, 0.0f,
                                       2.0f / 3.0f, 7.0f, -0.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    // Indices count from 0 and -2 ends each polygon: a quad 0 1 2 3, then a triangle 4 3 2.
    const std::vector<int32_t> description = {0, 1, 2, 3, -2, 4, 3, 2, -2};
    const std::string path = Path("written.obj");
    WriteObjFile(path, MeshOf(points, description));

    const std::string text = ReadText(path);
    // Cuts the text after its second line, by looking for the first newline that follows
    // "-3.3333333". Floats are written with just enough digits to read back the same, so
    // 123456.789f becomes 123456.79, and the vertices come first with no header above them.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find("-3.3333333"))), "v 0.1 -1e-07 123456.79\nv -3.3333333 1e+30 0");
    EXPECT_NE(text.find("\nf 1 2 3 4\nf 5 4 3\n"), std::string::npos) << text;
    EXPECT_EQ(ReadPointFile(path).positions, points);
    // The file keeps the quad whole; it is the reader that splits it into 0 1 2 and 0 2 3.
    EXPECT_EQ(ReadMeshFile(path).triangles, (std::vector<int32_t>{0, 1, 2, 0, 2, 3, 4, 3, 2}));
}

/// Many pieces of text, formatted apart and written in order: every float's bits and every
/// polygon come back, whatever the float (tiny, huge, negative zero, subnormal).
TEST_F(MeshFilesTest, LargeObjComesBackInOrderWithEveryFloatBit) {
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 random(11);
    std::vector<float> points = {-0.0f, 1e-45f, 3.4028235e38f, -1.17549435e-38f, 0.1f, 16777217.0f};
    // Adds one coordinate at a time and so stops at exactly 90000, a whole number of points.
    while (points.size() < 3 * 30000) {
        const uint32_t bits = static_cast<uint32_t>(random());
        float value;
        // Random bit patterns spread over the whole exponent range, unlike random numbers from an
        // interval. Those that form an infinity or a NaN are dropped, as a vertex coordinate must
        // be finite.
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) points.push_back(value);
    }
    const int32_t pointCount = static_cast<int32_t>(points.size() / 3);
    std::vector<int32_t> description;
    for (int32_t polygon = 0; polygon < 40000; ++polygon) {
        // Polygons take 3, 4 and 5 corners in turn, so their text differs in length and a piece
        // written out of place shows up. The corners of one polygon lie 1009 points apart, modulo
        // 30000, so none repeats.
        const int32_t corners = 3 + polygon % 3;
        for (int32_t corner = 0; corner < corners; ++corner)
            description.push_back((polygon * 7 + corner * 1009) % pointCount);
        description.push_back(-2);
    }
    const std::string path = Path("large.obj");
    WriteObjFile(path, MeshOf(points, description));

    std::vector<float> readPoints;
    std::vector<int32_t> readDescription;
    // The text is parsed here instead of with ReadMeshFile, which would split the polygons into
    // triangles and so hide whether they were written whole.
    std::istringstream lines(ReadText(path));
    for (std::string line; std::getline(lines, line);) {
        // Skips the letter and the space after it. A line that does not start with 'v' is taken as
        // a face, so anything else the writer added would upset the comparison or fail to parse.
        std::istringstream words(line.substr(2));
        for (std::string word; words >> word;) {
            if (line[0] == 'v') {
                float value = 0.f;
                // Parses straight to float, with no detour through double that could round twice.
                // Text it cannot parse leaves the value at 0, which the comparison of bits then
                // catches.
                std::from_chars(word.data(), word.data() + word.size(), value);
                readPoints.push_back(value);
            } else {
                readDescription.push_back(std::stoi(word) - 1);
            }
        }
        // Puts back the end mark that the line break stands for in the file, so the list can be
        // compared with `description` directly.
        if (line[0] == 'f') readDescription.push_back(-2);
    }
    // Must stop the test on a mismatch, because memcmp below reads points.size() floats from both
    // arrays.
    ASSERT_EQ(readPoints.size(), points.size());
    // Compares bits and not values, since -0.0f == 0.0f would hide a lost sign.
    EXPECT_EQ(std::memcmp(readPoints.data(), points.data(), points.size() * sizeof(float)), 0);
    EXPECT_EQ(readDescription, description);
}

TEST_F(MeshFilesTest, BadPolygonDescriptionsAreRefusedAndLeaveTheFileAlone) {
    const std::vector<float> points = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // The file exists beforehand so that the end of the test can tell whether a refused write
    // touched it.
    const std::string path = Write("keep.obj", "v 9 9 9\n");
    const struct {
        std::vector<int32_t> description;
        const char* expected;
    } cases[] = {
        {{0, 1, 3, -2}, "refers to point 3"},
        {{0, 1, -1, -2}, "refers to point -1"},
        {{0, 1, 2, -2, 2, 1, 0}, "does not end with -2"},
        {{0, 1, -2}, "fewer than three points"},
    };
    for (const auto& bad : cases) {
        const std::string message = ErrorOf([&] { WriteObjFile(path, MeshOf(points, bad.description)); });
        EXPECT_NE(message.find(bad.expected), std::string::npos) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
    }
    // None of the refused calls may have emptied or partly overwritten the file, so a description
    // has to be found bad before the old content is lost.
    EXPECT_EQ(ReadText(path), "v 9 9 9\n");

    const std::string noFolder = Path("missing/folder/out.obj");
    // A valid description, so the missing folder is the only reason left for the error.
    const std::vector<int32_t> triangle = {0, 1, 2, -2};
    EXPECT_NE(ErrorOf([&] { WriteObjFile(noFolder, MeshOf(points, triangle)); }).find("cannot write"),
              std::string::npos);
}

TEST_F(MeshFilesTest, BadFilesGiveOneLineNamingTheFileAndTheFault) {
    const std::string vertexHeader = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string faceHeader = "element face 1\nproperty list uchar int vertex_indices\n";
    BinaryPly truncated(vertexHeader + faceHeader);
    for (int i = 0; i < 9; ++i) truncated.Put(1.0f);
    // The count promises three indices, 12 bytes, but only 8 follow.
    truncated.Put<uint8_t>(3).Put<int32_t>(0).Put<int32_t>(1);  // the last index is missing
    BinaryPly outOfRange(vertexHeader + faceHeader);
    for (int i = 0; i < 9; ++i) outOfRange.Put(1.0f);
    // Index 3 is one past the last of three vertices, the smallest value that must be refused.
    outOfRange.Put<uint8_t>(3).Put<int32_t>(0).Put<int32_t>(1).Put<int32_t>(3);
    // The counts promise far more data than the file holds: the first face alone claims 4000000000
    // indices, 16 GB. The reader has to report the early end instead of reserving memory for what
    // the header and the list claim.
    BinaryPly hugeCounts("element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                         "element face 999999999999\nproperty list uint int vertex_indices\n");
    hugeCounts.Put(0.0f).Put(0.0f).Put(0.0f).Put<uint32_t>(4000000000u);
    BinaryPly notANumber(vertexHeader);
    notANumber.Put(std::nanf("")).Put(0.0f).Put(0.0f);
    const std::string asciiPly = "ply\nformat ascii 1.0\n" + vertexHeader + faceHeader + "end_header\n";
    const std::string triangleObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

    const bool inFaces = true;  // the fault is in the faces, which a point file does not read
    const struct {
        const char* name;
        std::string bytes;  // not written for a name starting with "missing"
        const char* expected;
        // Rows that leave this out must fail in both readers; only those that pass `inFaces` are
        // expected to read as points.
        bool faultInFaces = false;
    } cases[] = {
        {"missing.obj", "", "no such file"},
        {"empty.obj", "", "the file is empty"},
        {"blank.ply", " \n\n", "the file is empty"},
        {"mesh.stl", "solid x\n", "unknown file type \".stl\""},
        {"truncated.ply", truncated.bytes, "binary data ends early (in \"face\" 0 of 1)"},
        {"huge.ply", hugeCounts.bytes, "binary data ends early"},
        {"renamed.ply", triangleObj + "f 1 2 3\n", "not a PLY file"},
        {"big.ply", "ply\nformat binary_big_endian 1.0\n" + vertexHeader + "end_header\n",
         "line 2: big-endian binary PLY is not supported"},
        {"noend.ply", "ply\nformat ascii 1.0\n" + vertexHeader, "no end_header"},
        {"badtype.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty quad x\nend_header\n",
         "line 4: unknown property type \"quad\""},
        {"noxyz.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1\n",
         "lacks an x, y or z"},
        {"short.ply", asciiPly + "0 0 0\n1 0\n0 1 0\n3 0 1 2\n", "line 11: too few values"},
        {"long.ply", asciiPly + "0 0 0\n1 0 0 1\n0 1 0\n3 0 1 2\n", "line 11: more values"},
        {"word.ply", asciiPly + "0 0 0\n1 zero 0\n0 1 0\n3 0 1 2\n", "line 11: \"zero\" is not a number"},
        {"fewrows.ply", asciiPly + "0 0 0\n1 0 0\n", "ends early (expected more \"vertex\" lines)"},
        {"nan.ply", notANumber.bytes, "\"vertex\" 0: \"x\" is not a finite number"},
        {"binrange.ply", outOfRange.bytes, "\"face\" 0: face vertex 3 is out of range (3 vertices)", inFaces},
        {"range.ply", asciiPly + "0 0 0\n1 0 0\n0 1 0\n3 0 1 -1\n", "line 13: face vertex -1 is out of range", inFaces},
        {"twocorner.ply", asciiPly + "0 0 0\n1 0 0\n0 1 0\n2 0 1\n", "line 13: a face needs at least three", inFaces},
        {"shortv.obj", "v 0 0 0\nv 1 0\n", "line 2: a vertex needs three coordinates"},
        {"wordv.obj", "v 0 0 0\nv 1 y\x01 0\n", "line 2: \"y?\" is not a number"},
        {"infv.obj", "v 0 inf 0\n", "line 1: a vertex coordinate is not a finite number"},
        {"range.obj", triangleObj + "f 1 2 3\nf 1 2 4\n", "line 5: face vertex 4 is out of range", inFaces},
        {"relative.obj", triangleObj + "f -1 -2 -4\n", "line 4: face vertex -4 is out of range", inFaces},
        {"zero.obj", triangleObj + "f 0 1 2\n", "line 4: \"0\" is not a face vertex", inFaces},
        {"slashes.obj", triangleObj + "f 1/2/3/4 2 3\n", "line 4: \"1/2/3/4\" is not a face vertex", inFaces},
        {"twocorner.obj", triangleObj + "f 1 2\n", "line 4: a face needs at least three vertices", inFaces},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name);
        // True when the name starts with "missing"; then the path is used without creating a file.
        const bool missing = std::string(bad.name).rfind("missing", 0) == 0;
        const std::string path = missing ? Path(bad.name) : Write(bad.name, bad.bytes);
        std::vector<std::string> messages = {ErrorOf([&] { ReadMeshFile(path); })};
        // A fault in the faces must not stop the points from being read. For other faults the
        // point reader's message is collected too and held to the same three checks.
        if (bad.faultInFaces) EXPECT_NO_THROW(ReadPointFile(path));
        else messages.push_back(ErrorOf([&] { ReadPointFile(path); }));
        for (const std::string& message : messages) {
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_NE(message.find(bad.expected), std::string::npos) << message;
            // A message stays on one line even when it quotes the file's content, which is why the
            // control character in "y\x01" is expected as "y?".
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// Every prefix and many corruptions of valid files either read or give a HostError: nothing else.
TEST_F(MeshFilesTest, CutOrDamagedFilesNeverEscapeAsAnythingButHostError) {
    BinaryPly binary("element vertex 3\nproperty float x\nproperty uchar c\nproperty float y\nproperty float z\n"
                     "element face 2\nproperty list uchar int vertex_indices\n");
    // The one-byte property between x and y puts the later floats at unaligned offsets, so the
    // reader cannot treat a row as an array of floats.
    for (int i = 0; i < 3; ++i) binary.Put(1.0f * i).Put<uint8_t>(7).Put(2.0f).Put(3.0f);
    binary.Put<uint8_t>(3).Put<int32_t>(0).Put<int32_t>(1).Put<int32_t>(2);
    binary.Put<uint8_t>(4).Put<int32_t>(0).Put<int32_t>(1).Put<int32_t>(2).Put<int32_t>(0);
    const std::string ascii = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                              "property float z\nproperty float radius\nelement face 1\n"
                              "property list uchar int vertex_indices\nend_header\n"
                              "0 0 0 1\n1 0 0 1\n0 1 0 1\n3 0 1 2\n";
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1/1/1 2/2/2 3/3/3 4/4/4\nf -1 -2 -3\n";

    std::mt19937 random(12345);
    // Reads the bytes both as a mesh and as points. The try block sits inside the loop, so a
    // HostError from the first read does not skip the second. Whether a read succeeds is not
    // checked, since some damage still leaves a valid file.
    const auto survives = [&](const std::string& name, const std::string& bytes) {
        const std::string path = Write(name, bytes);
        for (int pass = 0; pass < 2; ++pass) {
            try {
                if (pass == 0) ReadMeshFile(path);
                else ReadPointFile(path);
            } catch (const HostError&) {
            } catch (...) {
                // Records the failure and carries on, so one run shows every input that breaks the
                // rule.
                ADD_FAILURE() << "another exception for " << name << " of " << bytes.size() << " bytes";
            }
        }
    };
    // The names matter: their extensions choose which reader gets the bytes.
    const std::map<std::string, std::string> goodFiles = {{"b.ply", binary.bytes}, {"a.ply", ascii}, {"o.obj", obj}};
    for (const auto& [name, good] : goodFiles) {
        // Runs from the empty file up to and including the whole one, so a cut falls at each byte
        // of the header, the rows and the lists.
        for (size_t size = 0; size <= good.size(); ++size) survives(name, good.substr(0, size));
        for (int round = 0; round < 300; ++round) {
            std::string damaged = good;
            // The first change may put any byte anywhere. The second picks from 16 characters that
            // numbers, separators and line ends are made of, plus 0xFF, and so more often gives
            // text that still parses but with a wrong count or index.
            damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
            damaged[random() % damaged.size()] = "0123456789-./ \n\xff"[random() % 16];
            survives(name, damaged);
        }
    }
}

// The example meshes must be fit for the level-set nodes: closed, manifold, facing outwards.
class ExampleMeshes : public ::testing::Test {
protected:
    // Points into the source tree, so these tests read the shipped files in place and need no
    // temporary folder.
    static std::string Example(const std::string& name) {
        return std::string(HALVARN_SOURCE_DIR) + "/examples/" + name;
    }
};

// Sums a · (b × c) over the triangles, which is six times the signed volume of the tetrahedron
// each forms with the origin. For a closed mesh the origin's place does not matter, and the sum is
// positive when corners run counter-clockwise seen from outside. The corners (1,0,0), (0,1,0),
// (0,0,1) give 1/6; swapping two of them gives -1/6.
double SignedVolume(const MeshData& mesh) {
    double volume = 0.0;
    for (size_t t = 0; t < mesh.triangles.size(); t += 3) {
        const double* a = &mesh.points[3 * mesh.triangles[t]];
        const double* b = &mesh.points[3 * mesh.triangles[t + 1]];
        const double* c = &mesh.points[3 * mesh.triangles[t + 2]];
        volume += a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                  a[2] * (b[0] * c[1] - b[1] * c[0]);
    }
    return volume / 6.0;
}

TEST_F(ExampleMeshes, KnotIsClosedConsistentlyOrientedAndTheSameInBothFiles) {
    const MeshData obj = ReadMeshFile(Example("knot.obj"));
    const MeshData ply = ReadMeshFile(Example("knot.ply"));
    EXPECT_GE(obj.triangles.size() / 3, 3000u);
    EXPECT_LE(obj.triangles.size() / 3, 6000u);
    EXPECT_LT(fs::file_size(Example("knot.obj")), 400u * 1024u);

    EXPECT_EQ(ply.triangles, obj.triangles);
    // Stops the test if the sizes differ, because the loop below indexes both arrays with the same
    // i.
    ASSERT_EQ(ply.points.size(), obj.points.size());
    for (size_t i = 0; i < obj.points.size(); ++i) {
        // The tolerance allows for coordinates stored with different precision in the two files,
        // while the triangles must match exactly.
        EXPECT_NEAR(ply.points[i], obj.points[i], 1e-6) << "coordinate " << i;
        EXPECT_LE(std::fabs(obj.points[i]), 1.0) << "coordinate " << i;
    }

    // Each directed edge once, and its reverse once: closed, manifold and consistently oriented.
    std::map<std::pair<int32_t, int32_t>, int> edges;
    // Counts the edges in the direction each triangle runs through them; (k + 1) % 3 closes the
    // loop, so a triangle 4 7 9 adds 4-7, 7-9 and 9-4.
    for (size_t t = 0; t < obj.triangles.size(); t += 3)
        for (int k = 0; k < 3; ++k) ++edges[{obj.triangles[t + k], obj.triangles[t + (k + 1) % 3]}];
    for (const auto& [edge, uses] : edges) {
        // A second use of the same direction means that a neighbour is flipped or that more than
        // two triangles share the edge.
        ASSERT_EQ(uses, 1) << edge.first << "-" << edge.second;
        // An edge without its reverse borders a hole.
        ASSERT_EQ(edges.count({edge.second, edge.first}), 1u) << edge.first << "-" << edge.second;
    }
    // The edge checks pass just as well for a mesh turned inside out, so the sign of the volume
    // has to settle which way it faces.
    EXPECT_GT(SignedVolume(obj), 0.0);  // outward normals enclose a positive volume
}

TEST_F(ExampleMeshes, ParticlesHaveRadiusAndVelocityForEveryPoint) {
    const PointCloud cloud = ReadPointFile(Example("particles.ply"));
    EXPECT_EQ(cloud.positions.size(), 200u * 3);
    // Stops the test when there are no radii, since min_element on an empty range returns the end,
    // which must not be dereferenced.
    ASSERT_EQ(cloud.radii.size(), 200u);
    EXPECT_EQ(cloud.velocities.size(), 200u * 3);
    // If the smallest radius is above zero, all of them are.
    EXPECT_GT(*std::min_element(cloud.radii.begin(), cloud.radii.end()), 0.0f);
}

}  // namespace
}  // namespace halvarn::host
