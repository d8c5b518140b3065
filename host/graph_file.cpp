// Graph files: reading one, building its graph, checking its passes and running them.
#include "host/file_paths.h"
#include "host/json_excerpt.h"
#include "host/mesh_files.h"
#include "host/port_data.h"
#include "host/port_values.h"
#include "host/runtime_impl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace halvarn::host {
namespace {

using namespace XSI;
using nlohmann::json;
using nlohmann::ordered_json;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Because this is marked noreturn, ReadGraphFile can end its catch block with a call to it and
// return no value there.
[[noreturn]] void Fail(const std::string& message) { throw HostError(message); }

/// Lists and objects within each other: the deepest graph file needs about ten levels.
constexpr int kDeepestGraphNesting = 64;

// Stops at the first unknown key, in file order because ordered_json keeps it. A misspelt "frme"
// in "host" gives: "host" has an unknown key "frme" (it takes "projectPath", "scene", "frame").
// Missing keys are not reported here, and callers first make sure that the value is an object.
void CheckKeys(const ordered_json& object, std::initializer_list<const char*> keys, const std::string& what) {
    for (const auto& [key, value] : object.items()) {
        // key is a std::string, so == compares the text and not the pointers.
        if (std::none_of(keys.begin(), keys.end(), [&](const char* known) { return key == known; })) {
            std::string known;
            for (const char* name : keys) known += (known.empty() ? "" : ", ") + Quoted(name);
            Fail(what + " has an unknown key " + Quoted(key) + " (it takes " + known + ")");
        }
    }
}

// Hands back the reference it was given, so a check and a get can be written as one expression.
// The caller works out `valid`; the message ends with an excerpt of the value, as in: "host" must
// be an object, not [1,2].
const ordered_json& Require(const ordered_json& value, bool valid, const std::string& what) {
    if (!valid) Fail(what + ", not " + JsonExcerpt(value));
    return value;
}

std::string String(const ordered_json& value, const std::string& what) {
    return Require(value, value.is_string(), what + " must be a string").get<std::string>();
}

/// A list of strings, as in "pull": ["a.out", "b.out"].
std::vector<std::string> Strings(const ordered_json& value, const std::string& what) {
    Require(value, value.is_array(), what + " must be a list of port names");
    std::vector<std::string> strings;
    // An item that is not a string is reported with the list's own message, but the excerpt shows
    // the item: ["a.out",3] ends in "not 3".
    for (const ordered_json& item : value) strings.push_back(String(item, what + " must be a list of port names"));
    return strings;
}

/// Connections: [["from", "to"], ...].
std::vector<std::pair<std::string, std::string>> Pairs(const ordered_json& value, const std::string& what) {
    const std::string shape = what + " must be a list of [\"node.output\", \"node.input\"] pairs";
    Require(value, value.is_array(), shape);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const ordered_json& pair : value) {
        // The size is tested before pair[0] and pair[1] are read, because indexing a const JSON
        // array past its end is undefined.
        Require(pair, pair.is_array() && pair.size() == 2, shape);
        pairs.emplace_back(String(pair[0], shape), String(pair[1], shape));
    }
    return pairs;
}

// Changes the settings whose keys are present and leaves the others as the caller filled them in.
// The contains tests are needed: operator[] on a const object must not be given a missing key.
void ApplyHostSettings(const ordered_json& host, Settings& settings) {
    Require(host, host.is_object(), "\"host\" must be an object");
    CheckKeys(host, {"projectPath", "scene", "frame"}, "\"host\"");
    if (host.contains("projectPath"))
        settings.projectPath = PathInFolder(settings.baseFolder, String(host["projectPath"], "\"host\".\"projectPath\""));
    if (host.contains("scene")) settings.scene = String(host["scene"], "\"host\".\"scene\"");
    if (host.contains("frame"))
        settings.frame = Require(host["frame"], host["frame"].is_number(), "\"host\".\"frame\" must be a number")
                             .get<double>();
}

// Creates the missing parent folders first, then writes in binary mode so that line breaks go out
// as they are.
void WriteTextFile(const std::string& path, const std::string& text) {
    std::error_code error;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent and needs no folder. An error here is not reported by
    // itself: opening the file below then fails and gives the message.
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    std::ofstream out(path, std::ios::binary);
    if (out) out << text;
    if (!out) Fail("cannot write " + Quoted(path) + " (" + std::strerror(errno) + ")");
}

/// The first sub-array of the points and polygons outputs, read where the ports hold them.
ObjMesh ObjMeshOfOutputs(const PortData& points, const PortData& polygons) {
    // The mesh borrows: its pointers lead into the ports' own bytes, so both ports must stay
    // unchanged until WriteObjFile returns. An output that is not an array, or has no sub-array,
    // leaves its half of the mesh as ObjMesh starts it.
    ObjMesh mesh;
    if (points.structure == siICENodeStructureArray && !points.subArrays.empty()) {
        const std::vector<unsigned char>& bytes = points.subArrays[0].bytes;
        mesh.points = reinterpret_cast<const float*>(bytes.data());
        // Three 4-byte floats make a point, so 36 bytes are 3 points.
        mesh.pointCount = bytes.size() / (3 * sizeof(float));
    }
    if (polygons.structure == siICENodeStructureArray && !polygons.subArrays.empty()) {
        const std::vector<unsigned char>& bytes = polygons.subArrays[0].bytes;
        mesh.polygonDescription = reinterpret_cast<const int32_t*>(bytes.data());
        // The count covers the end marks too: one quad is four indices and a -2, so 20 bytes give
        // a length of 5.
        mesh.descriptionLength = bytes.size() / sizeof(int32_t);
    }
    return mesh;
}

/// Runs a graph file's parts against the runtime: building the graph, then its passes.
class GraphFileRun {
public:
    // Keeps references to both, so the runtime and its Impl must outlive this object. RunGraph
    // passes a runtime together with that runtime's own Impl.
    GraphFileRun(Runtime& runtime, Runtime::Impl& impl) : m_runtime(runtime), m_impl(impl) {}

    // Adds the nodes in file order and sets a node's ports right after adding it. An error part
    // way leaves the earlier nodes in the runtime.
    void BuildNodes(const ordered_json& nodes) {
        Require(nodes, nodes.is_object(), "\"nodes\" must be an object of named nodes");
        for (const auto& [name, entry] : nodes.items()) {
            const std::string what = "node " + Quoted(name);
            Require(entry, entry.is_object(), what + " must be an object such as {\"type\": ...}");
            if (!entry.contains("type")) Fail(what + " has no \"type\"");
            const std::string type = String(entry["type"], what + "'s \"type\"");
            // "mesh" is handled before the key check and the type lookup, so a mesh entry may hold
            // keys other than "type" and "ports"; AddMesh gets the whole entry.
            if (type == "mesh") {
                m_runtime.AddMesh(name, json(entry));
                continue;
            }
            CheckKeys(entry, {"type", "ports"}, what);
            // Looked up before AddNode so that the message can name both the type and the node
            // that asked for it.
            if (!m_runtime.FindNode(type)) Fail("unknown node type " + Quoted(type) + " (for node " + Quoted(name) + ")");
            // Both branches of the choice below are const lvalues of one type, so `ports` refers
            // to an existing object and nothing is copied. The empty object is static and so
            // outlives the reference.
            static const ordered_json noPorts = ordered_json::object();
            const ordered_json& ports = entry.contains("ports") ? entry["ports"] : noPorts;
            Require(ports, ports.is_object(), what + "'s \"ports\" must be an object of port values");
            m_runtime.AddNode(name, type);
            // Ports are addressed as "node.port": port "size" of node "a" is set as "a.size". The
            // node must have been added by then.
            for (const auto& [script, value] : ports.items()) m_runtime.Set(name + "." + script, json(value));
        }
    }

    void Connect(const ordered_json& connections) {
        // Pairs checks the shape of the whole list before the loop starts, so a malformed pair
        // stops the run before the first connection is made.
        for (const auto& [from, to] : Pairs(connections, "\"connections\"")) m_runtime.Connect(from, to);
    }

    // Checks what RunPass will do without changing the graph. Ports and connections are judged
    // against the graph as it was built, since RunGraph checks the passes before it runs the first
    // one. A key added to RunPass needs its check and its name in the list here.
    void CheckPass(const ordered_json& pass, const std::string& what) const {
        Require(pass, pass.is_object(), what + " must be an object");
        CheckKeys(pass, {"disconnect", "connect", "set", "pull", "save", "mesh"}, what);
        if (pass.contains("disconnect"))
            for (const std::string& port : Strings(pass["disconnect"], what + "'s \"disconnect\""))
                m_impl.graph.CheckInput(port);
        if (pass.contains("connect"))
            for (const auto& [from, to] : Pairs(pass["connect"], what + "'s \"connect\""))
                m_impl.graph.CheckConnect(from, to);
        if (pass.contains("set")) {
            Require(pass["set"], pass["set"].is_object(), what + "'s \"set\" must be an object of port values");
            for (const auto& [port, value] : pass["set"].items()) m_impl.graph.CheckSet(port, json(value), Base());
        }
        // OutputDef is called for the lookup alone; its result is dropped.
        if (pass.contains("pull"))
            for (const std::string& port : Strings(pass["pull"], what + "'s \"pull\"")) m_impl.graph.OutputDef(port);
        if (pass.contains("save")) {
            const ordered_json& save = pass["save"];
            Require(save, save.is_object(), what + "'s \"save\" must be an object of output port to file name");
            for (const auto& [port, file] : save.items()) {
                // The returned string is dropped. The call makes sure that RunPass can read the
                // file name with a plain get.
                String(file, what + "'s \"save\" of " + Quoted(port));
                const uint32_t type = m_impl.graph.OutputDef(port).dataType;
                // Outputs declared with custom or geometry data are refused here, before RunPass
                // would hand them to PortDataToJson.
                if (type == siICENodeDataCustomType || type == siICENodeDataGeometry)
                    Fail(what + " cannot save " + Quoted(port) + ": it holds " + DataTypeName(type) + " data");
            }
        }
        if (pass.contains("mesh")) CheckMesh(pass["mesh"], what + "'s \"mesh\"");
    }

    // The steps run in this order whatever the order of the keys in the file: edit the graph,
    // validate it, pull, then write files. It relies on CheckPass having accepted the pass, since
    // it reads file and port names without checking them again.
    void RunPass(const ordered_json& pass) {
        if (pass.contains("disconnect"))
            for (const std::string& port : Strings(pass["disconnect"], "\"disconnect\"")) m_runtime.Disconnect(port);
        if (pass.contains("connect"))
            for (const auto& [from, to] : Pairs(pass["connect"], "\"connect\"")) m_runtime.Connect(from, to);
        if (pass.contains("set"))
            for (const auto& [port, value] : pass["set"].items()) m_runtime.Set(port, json(value));
        // Validated after the edits and before anything is pulled, so a pass that leaves a bad
        // graph ends before it writes a file.
        m_impl.graph.Validate();
        if (pass.contains("pull")) m_runtime.Pull(Strings(pass["pull"], "\"pull\""));
        // Each port goes to its own file as a single line of JSON, because dump() without an
        // indent adds no line breaks.
        if (pass.contains("save"))
            for (const auto& [port, file] : pass["save"].items())
                WriteTextFile(PathInFolder(Base(), file.get<std::string>()),
                              PortDataToJson(m_runtime.Output(port), port).dump() + "\n");
        if (pass.contains("mesh")) {
            const ordered_json& mesh = pass["mesh"];
            WriteObjFile(PathInFolder(Base(), mesh["file"].get<std::string>()),
                         ObjMeshOfOutputs(m_runtime.Output(mesh["points"].get<std::string>()),
                                          m_runtime.Output(mesh["polygons"].get<std::string>())));
        }
    }

private:
    const std::string& Base() const { return m_impl.settings.baseFolder; }

    // Unlike the keys of a pass, these three are all required, because RunPass reads them without
    // asking whether they exist.
    void CheckMesh(const ordered_json& mesh, const std::string& what) const {
        Require(mesh, mesh.is_object(), what + " must be an object {\"points\": ..., \"polygons\": ..., \"file\": ...}");
        CheckKeys(mesh, {"points", "polygons", "file"}, what);
        for (const char* key : {"points", "polygons", "file"})
            if (!mesh.contains(key)) Fail(what + " has no " + Quoted(key));
        String(mesh["file"], what + "'s \"file\"");
        const struct {
            const char* key;
            uint32_t type;
        } outputs[] = {{"points", siICENodeDataVector3}, {"polygons", siICENodeDataLong}};
        for (const auto& output : outputs) {
            const std::string port = String(mesh[output.key], what + "'s " + Quoted(output.key));
            const PortDef& def = m_impl.graph.OutputDef(port);
            // The declared type and structure are bit masks, so an output that allows arrays among
            // other structures passes. What the port holds when the pass runs is looked at again
            // in ObjMeshOfOutputs.
            if (!(def.dataType & output.type) || !(def.structure & siICENodeStructureArray))
                Fail(what + ": " + Quoted(port) + " is not an array of " + DataTypeName(output.type) + "s");
        }
    }

    Runtime& m_runtime;
    Runtime::Impl& m_impl;
};

}  // namespace

// The order matters: host settings first, then nodes, then the connections that name them, then
// the passes. Every part may be left out; an empty object just validates the graph.
void Runtime::RunGraph(const ordered_json& graph) {
    Require(graph, graph.is_object(), "a graph file holds a JSON object");
    CheckKeys(graph, {"host", "nodes", "connections", "passes"}, "the graph");
    if (graph.contains("host")) ApplyHostSettings(graph["host"], m_impl->settings);

    GraphFileRun run(*this, *m_impl);
    if (graph.contains("nodes")) run.BuildNodes(graph["nodes"]);
    if (graph.contains("connections")) run.Connect(graph["connections"]);
    m_impl->graph.Validate();

    if (!graph.contains("passes")) return;
    const ordered_json& passes = graph["passes"];
    Require(passes, passes.is_array(), "\"passes\" must be a list of passes");
    // The whole list is checked before the first pass runs, so a mistake in pass 3 is reported
    // before pass 1 has written a file. Passes are counted from 1 in messages: passes[0] is "pass
    // 1".
    for (size_t i = 0; i < passes.size(); ++i) run.CheckPass(passes[i], "pass " + std::to_string(i + 1));
    for (const ordered_json& pass : passes) run.RunPass(pass);
}

// Reads the whole file into memory, then parses it. Failures to open, read as JSON or stay within
// the nesting limit become a HostError that names the file.
ordered_json Runtime::ReadGraphFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("graph file " + Quoted(path) + ": cannot open (" + std::strerror(errno) + ")");
    std::error_code error;
    // Opening a folder for reading can succeed, so a path that opened is still checked for being a
    // regular file.
    if (!std::filesystem::is_regular_file(path, error)) Fail("graph file " + Quoted(path) + ": not a regular file");
    std::ostringstream text;
    text << in.rdbuf();
    // Deeper values than any graph needs are refused while parsing, before anything walks them.
    const auto refuseDeepValues = [&path](int depth, ordered_json::parse_event_t event, ordered_json&) {
        // The outermost value has depth 0, so depth 63 is the 64th level and is accepted, while a
        // list or object opening at depth 64 is refused.
        const bool opens = event == ordered_json::parse_event_t::object_start ||
                           event == ordered_json::parse_event_t::array_start;
        if (opens && depth >= kDeepestGraphNesting)
            Fail("graph file " + Quoted(path) + ": values are nested more than " +
                 std::to_string(kDeepestGraphNesting) + " deep");
        // Returning false would drop the value from the result without an error.
        return true;
    };
    try {
        return ordered_json::parse(text.str(), refuseDeepValues);
    } catch (const ordered_json::parse_error& error) {
        // nlohmann's text: "[json.exception.parse_error.101] parse error at line 3, column 7: ...".
        std::string message = error.what();
        const size_t start = message.find("] ");
        if (start != std::string::npos) message = message.substr(start + 2);
        std::replace(message.begin(), message.end(), '\n', ' ');
        Fail("graph file " + Quoted(path) + ": JSON " + message);
    }
}

}  // namespace halvarn::host
