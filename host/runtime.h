// The stand-in host: loads a plug-in, builds a graph of node instances and evaluates it.
// It knows ports, data arrays, contexts, custom-type bytes and the log; nothing of what the nodes compute.
#pragma once

#include <xsi/xsi.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvarn::host {

/// Any error of the host or of a graph; the text is one line meant for the user.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct LogLine {
    int severity;      // siSeverityType
    std::string text;  // UTF-8
};

/// "FATAL", "ERROR", "WARNING", "INFO" or "VERBOSE".
std::string SeverityName(int severity);

struct Settings {
    std::string projectPath = ".";  // "[Project Path]"
    std::string scene = "untitled"; // "[Scene]"
    double frame = 1.0;             // the current frame ("[Frame]", and the time of a default CTime)
    std::string baseFolder = ".";   // folder that relative file names in a graph are taken from
    bool echoLog = false;           // print every log line on standard output as it is logged
};

/// The data of one port in one evaluation.
struct PortData {
    uint32_t dataType = 0;
    uint32_t structure = XSI::siICENodeStructureSingle;
    bool constant = false;
    uint32_t count = 0;                              // element count
    std::vector<unsigned char> bytes;                // single structure, fixed-size types: count elements
    std::vector<std::wstring> strings;               // string type: count elements
    std::vector<std::vector<unsigned char>> blobs;   // custom type: count elements
    std::vector<PortData> subArrays;                 // array structure: count sub-arrays (single structure)
};

struct PortDef {
    uint32_t id = 0;
    bool input = true;
    uint32_t group = 0;
    std::string name, scriptName;
    uint32_t dataType = 0, structure = 0, context = 0;
    std::vector<std::string> customTypes;
    XSI::CValue defaultValue, minimum, maximum;
    uint32_t typeConstraint = XSI::siICENodeNoConstraint;
    uint32_t structureConstraint = XSI::siICENodeNoConstraint;
    uint32_t contextConstraint = XSI::siICENodeNoConstraint;
};

struct NodeDef {
    std::string name, displayName, categories;
    int color[3] = {0, 0, 0};
    int threadingModel = 0;
    std::vector<PortDef> ports;  // in the order of definition
};

class Runtime {
public:
    explicit Runtime(Settings settings = {});
    ~Runtime();  // removes every node (Term), then unloads the plug-in
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// dlopen, XSILoadPlugin, and every callback found by name. Throws HostError.
    void LoadPlugin(const std::string& path);
    /// Term of every instance, XSIUnloadPlugin, dlclose.
    void UnloadPlugin();
    std::string PluginName() const;
    const std::vector<NodeDef>& Nodes() const;  // registered nodes, in registration order
    std::vector<std::string> Commands() const;
    const NodeDef* FindNode(const std::string& name) const;
    /// For tests of a node the plug-in carries but does not register at load: calls the plug-in's
    /// exported NAME_Register with a registrar of its own. The node can then be added to graphs;
    /// Nodes() and FindNode() still do not list it. Throws HostError.
    void RegisterUnlistedNode(const std::string& name);

    // Graph. Ports are "instance.scriptName"; node types are registered node names or "mesh".
    /// Creates an instance and calls its Init (a failing Init is logged like any other line and kept).
    void AddNode(const std::string& name, const std::string& type);
    /// Adds a node of type "mesh" from a JSON description ({"file": ..., "transform": ...}).
    void AddMesh(const std::string& name, const nlohmann::json& description);
    /// Calls Term and removes the instance and its connections.
    void RemoveNode(const std::string& name);
    void Connect(const std::string& from, const std::string& to);
    void Disconnect(const std::string& to);
    /// Sets an input port's value from JSON, as a graph file gives it.
    void Set(const std::string& port, const nlohmann::json& value);

    // Evaluation.
    /// One evaluation pass: each output is pulled (its upstream first), each port at most once.
    void Pull(const std::vector<std::string>& outputs);
    /// The data of an output as the last pull left it.
    const PortData& Output(const std::string& port) const;
    /// The address held in element 0 of a custom-type output (null when it holds fewer than 8 bytes).
    void* OutputAddress(const std::string& port) const;

    // Raw callbacks, for tests of what a node does on its own.
    XSI::CStatus CallInit(const std::string& instance);
    XSI::CStatus CallTerm(const std::string& instance);
    XSI::CStatus CallEvaluate(const std::string& instance, uint32_t outputPortID);

    // Log.
    const std::vector<LogLine>& Log() const;
    std::vector<LogLine> TakeLog();  // the lines so far, and clears them
    void Append(int severity, const std::string& text);

    /// Runs a registered command with the arguments as given.
    XSI::CStatus RunCommand(const std::string& name, const std::vector<std::string>& arguments);

    /// Builds the graph of a graph file (JSON), runs its passes, writes the outputs it asks for.
    /// Ordered JSON: nodes are created in the order the file lists them.
    void RunGraph(const nlohmann::ordered_json& graph);
    static nlohmann::ordered_json ReadGraphFile(const std::string& path);  // throws HostError with the line of a JSON error

    Settings& HostSettings();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace halvarn::host
