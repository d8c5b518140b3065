// The graph of node instances: their ports' values and connections, the resolution of their
// ports' types, structures and contexts, and evaluation passes.
#pragma once

#include "host/node_instance.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvarn::host {

/// Calls a plug-in callback on behalf of the runtime (log routing, exception guard).
using PluginCall = std::function<XSI::CStatus(const std::string& what, const std::function<XSI::CStatus()>&)>;

class Graph {
public:
    explicit Graph(PluginCall call) : m_call(std::move(call)) {}
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    /// Creates an instance and calls its Init.
    void AddNode(const std::string& name, const NodeDef& def, const NodeCallbacks& callbacks);
    void AddMesh(const std::string& name, const nlohmann::json& description, const std::string& baseFolder);
    /// Calls Term and removes the instance and every connection from it.
    void RemoveNode(const std::string& name);
    /// Term of every instance, in creation order, then removes them all.
    void RemoveAll();
    bool Empty() const { return m_nodes.empty(); }

    void Connect(const std::string& from, const std::string& to);
    void Disconnect(const std::string& to);
    void Set(const std::string& port, const nlohmann::json& value, const std::string& baseFolder);

    // Checks without changing anything (a graph file's passes are checked before any runs).
    void CheckConnect(const std::string& from, const std::string& to) const;
    void CheckInput(const std::string& port) const;
    void CheckSet(const std::string& port, const nlohmann::json& value, const std::string& baseFolder) const;
    /// The definition of an output port.
    const PortDef& OutputDef(const std::string& port) const;

    /// Resolves every node's ports: throws HostError for ports whose constraints disagree.
    void Validate();

    void Pull(const std::vector<std::string>& outputs);
    const PortData& Output(const std::string& port) const;

    XSI::CStatus CallInit(const std::string& instance);
    XSI::CStatus CallTerm(const std::string& instance);
    XSI::CStatus CallEvaluate(const std::string& instance, uint32_t outputPortID);

private:
    struct PortRef {
        NodeInstance* node = nullptr;
        const PortDef* def = nullptr;  // null for a mesh node's port
        std::string key;               // the script name
    };

    NodeInstance& Instance(const std::string& name) const;
    PortRef FindPort(const std::string& port) const;
    InputState& InputOf(const PortRef& ref, const std::string& port) const;
    Connection OutputOf(const PortRef& ref, const std::string& port) const;
    void CheckNewName(const std::string& name) const;
    NodeInstance& Insert(std::unique_ptr<NodeInstance> node);

    void PullOutput(NodeInstance& node, size_t output);
    void Evaluate(NodeInstance& node, OutputState* output, uint32_t portID);
    void Resolve(NodeInstance& node);
    XSI::CStatus CallTermOf(NodeInstance& node);

    PluginCall m_call;
    std::vector<std::unique_ptr<NodeInstance>> m_nodes;  // in creation order
    std::map<std::string, NodeInstance*> m_byName;
    uint64_t m_pass = 0;
};

}  // namespace halvarn::host
