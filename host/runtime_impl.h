// The runtime's state, shared by the runtime and the XSI object interface it serves.
#pragma once

#include "host/graph.h"
#include "host/plugin_library.h"
#include "host/plugin_registry.h"
#include "host/runtime.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvarn::host {

using LoadCallback = XSI::CStatus (*)(XSI::PluginRegistrar&);
using UnloadCallback = XSI::CStatus (*)(const XSI::PluginRegistrar&);
using CommandCallback = XSI::CStatus (*)(XSI::CRef&);

struct CommandCallbacks {
    CommandCallback init = nullptr;  // optional
    CommandCallback execute = nullptr;
};

}  // namespace halvarn::host

struct halvarn::host::Runtime::Impl {
    explicit Impl(Settings hostSettings);

    /// Calls into the plug-in with this runtime as the current one; an exception escaping the
    /// plug-in becomes a HostError naming the callback.
    XSI::CStatus CallPlugin(const std::string& what, const std::function<XSI::CStatus()>& call);
    void Append(int severity, const std::string& text);

    Settings settings;
    std::mutex logMutex;
    std::vector<LogLine> log;

    std::unique_ptr<PluginLibrary> library;    // null when no plug-in is loaded
    std::unique_ptr<PluginRegistry> registry;  // what the loaded plug-in registered
    std::vector<NodeCallbacks> nodeCallbacks;  // one per registered node
    std::vector<CommandCallbacks> commandCallbacks;
    std::deque<NodeDef> unlistedNodes;  // nodes registered for tests only (deques: instances refer to them)
    std::deque<NodeCallbacks> unlistedCallbacks;
    UnloadCallback unload = nullptr;

    Graph graph;
};

namespace halvarn::host {

/// The runtime that the plug-in's calls reach (Application::LogMessage, the factory, CUtils):
/// the one calling into the plug-in, else the one that loaded it last; null when there is none.
Runtime::Impl* CurrentRuntime();

/// Makes a runtime the current one for its lifetime.
class CurrentRuntimeScope {
public:
    explicit CurrentRuntimeScope(Runtime::Impl* runtime);
    ~CurrentRuntimeScope();
    CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
    CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

private:
    Runtime::Impl* m_previous;
};

/// Makes a runtime the current one until ReleaseCurrentRuntime (load to unload).
void HoldCurrentRuntime(Runtime::Impl* runtime);
void ReleaseCurrentRuntime(Runtime::Impl* runtime);

}  // namespace halvarn::host
