// The runtime: loading and unloading a plug-in, the graph's entry points, commands and the log.
#include "host/runtime_impl.h"

#include <cstdio>
#include <cstring>

namespace halvarn::host {
namespace {

using namespace XSI;

// The runtime that calls coming from a plug-in reach. It is set in two ways: held from load to
// unload, and switched by a scope around each single call into a plug-in. It is null until a
// runtime is held or in scope.
Runtime::Impl* g_currentRuntime = nullptr;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

/// A command's call as the host records it: NAME("argument", ...).
std::string CommandLine(const std::string& name, const std::vector<std::string>& arguments) {
    // With name Go and arguments a and b this builds Go("a", "b"); without arguments it builds
    // Go().
    std::string line = name + "(";
    for (size_t i = 0; i < arguments.size(); ++i) line += (i ? ", \"" : "\"") + arguments[i] + "\"";
    return line + ")";
}

}  // namespace

Runtime::Impl* CurrentRuntime() { return g_currentRuntime; }

// Remembering the previous runtime lets calls nest: if a call made for runtime A leads to one for
// runtime B, A is current again once B's call ends.
CurrentRuntimeScope::CurrentRuntimeScope(Runtime::Impl* runtime) : m_previous(g_currentRuntime) {
    g_currentRuntime = runtime;
}

CurrentRuntimeScope::~CurrentRuntimeScope() { g_currentRuntime = m_previous; }

void HoldCurrentRuntime(Runtime::Impl* runtime) { g_currentRuntime = runtime; }

// Clears the pointer only if this runtime still holds it. With A loaded and then B, releasing A
// leaves B current, while releasing B leaves null and does not go back to A.
void ReleaseCurrentRuntime(Runtime::Impl* runtime) {
    if (g_currentRuntime == runtime) g_currentRuntime = nullptr;
}

std::string SeverityName(int severity) {
    switch (severity) {
    case siFatalMsg: return "FATAL";
    case siErrorMsg: return "ERROR";
    case siWarningMsg: return "WARNING";
    case siInfoMsg: return "INFO";
    case siVerboseMsg: return "VERBOSE";
    // An unlisted number stays readable in the log, so nothing is lost or rejected here.
    default: return "SEVERITY " + std::to_string(severity);
    }
}

// The graph gets CallPlugin as a function, so its node callbacks pass through the same scope and
// exception handling as those of the runtime. The function captures this, so an Impl must stay at
// one address. The graph is the last member and is therefore destroyed before the library and
// callbacks it uses.
Runtime::Impl::Impl(Settings hostSettings)
    : settings(std::move(hostSettings)),
      graph([this](const std::string& what, const std::function<CStatus()>& call) { return CallPlugin(what, call); }) {}

// A failing status is returned as it is, for the caller to judge; only exceptions are turned into
// a HostError. The scope restores the previous runtime on both ways out.
CStatus Runtime::Impl::CallPlugin(const std::string& what, const std::function<CStatus()>& call) {
    CurrentRuntimeScope scope(this);
    try {
        return call();
    } catch (const std::exception& error) {
        // The text is copied into an exception of the host's own, so what travels on does not
        // depend on plug-in code that LoadPlugin may close while handling it. A HostError raised
        // inside the call is caught here too and gets the callback's name in front.
        throw HostError(what + " let an exception escape: " + error.what());
    } catch (...) {
        throw HostError(what + " let an exception escape");
    }
}

void Runtime::Impl::Append(int severity, const std::string& text) {
    // The lock covers the printing as well, so echoed lines appear in the same order as they stand
    // in the log.
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(LogLine{severity, text});
    if (settings.echoLog) {
        std::printf("%s : %s\n", SeverityName(severity).c_str(), text.c_str());
        std::fflush(stdout);
    }
}

Runtime::Runtime(Settings settings) : m_impl(std::make_unique<Impl>(std::move(settings))) {}

// An exception leaving a destructor would end the process, so a failed unload is only reported on
// standard error.
Runtime::~Runtime() {
    try {
        UnloadPlugin();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "halvarn-host: while unloading: %s\n", error.what());
    }
    // Needed before the Impl is freed, as the global pointer would otherwise outlive it. It does
    // nothing if UnloadPlugin has already released this runtime.
    ReleaseCurrentRuntime(m_impl.get());
}

// ---------------------------------------------------------------------------------------------
// Plug-in

void Runtime::LoadPlugin(const std::string& path) {
    Impl& impl = *m_impl;
    if (impl.library) throw HostError("a plug-in is loaded already (" + Quoted(impl.library->Path()) + ")");
    // The library stays local until its entry point is found, so a throw before that closes it and
    // leaves the runtime as it was.
    auto library = std::make_unique<PluginLibrary>(path);
    const auto load = library->Find<LoadCallback>("XSILoadPlugin");
    if (!load) throw HostError("plug-in " + Quoted(path) + " has no XSILoadPlugin");

    impl.registry = std::make_unique<PluginRegistry>();
    impl.library = std::move(library);
    // Optional: UnloadPlugin skips the call when this is null.
    impl.unload = impl.library->Find<UnloadCallback>("XSIUnloadPlugin");
    HoldCurrentRuntime(&impl);
    PluginRegistrar registrar(impl.registry.get());
    try {
        const CStatus status = impl.CallPlugin("XSILoadPlugin", [&] { return load(registrar); });
        if (!status.Succeeded()) throw HostError("XSILoadPlugin of " + Quoted(path) + " failed");

        // Every callback is found before any is called.
        for (const NodeDef& node : impl.registry->nodes) {
            NodeCallbacks callbacks;
            callbacks.init = impl.library->Find<InitCallback>(node.name + "_Init");
            callbacks.evaluate = impl.library->Find<EvaluateCallback>(node.name + "_Evaluate");
            callbacks.term = impl.library->Find<TermCallback>(node.name + "_Term");
            // Evaluate is required, while Init and Term may be null.
            if (!callbacks.evaluate)
                throw HostError("plug-in " + Quoted(path) + " has no " + node.name + "_Evaluate for its node " +
                                Quoted(node.name));
            // Entries are added in registry order, so nodeCallbacks[i] belongs to nodes[i];
            // AddNode relies on this.
            impl.nodeCallbacks.push_back(callbacks);
        }
        for (const CommandDef& command : impl.registry->commands) {
            CommandCallbacks callbacks;
            callbacks.init = impl.library->Find<CommandCallback>(command.name + "_Init");
            callbacks.execute = impl.library->Find<CommandCallback>(command.name + "_Execute");
            if (!callbacks.execute)
                throw HostError("plug-in " + Quoted(path) + " has no " + command.name + "_Execute for its command " +
                                Quoted(command.name));
            impl.commandCallbacks.push_back(callbacks);
        }
        for (size_t i = 0; i < impl.registry->commands.size(); ++i) {
            if (!impl.commandCallbacks[i].init) continue;
            // The call record lives on the stack and the context points at it, so the context is
            // valid only during this Init.
            CommandCall call{&impl.registry->commands[i], CValueArray()};
            CRef context(&call, kCommandContext);
            impl.CallPlugin(impl.registry->commands[i].name + "_Init",
                            [&] { return impl.commandCallbacks[i].init(context); });
        }
    } catch (...) {
        // The callbacks are addresses inside the library, so they are dropped before it is closed.
        // Afterwards the runtime counts as empty and LoadPlugin can be tried again.
        impl.nodeCallbacks.clear();
        impl.commandCallbacks.clear();
        impl.registry.reset();
        impl.library.reset();
        impl.unload = nullptr;
        ReleaseCurrentRuntime(&impl);
        throw;
    }
}

void Runtime::UnloadPlugin() {
    Impl& impl = *m_impl;
    // Makes a second unload harmless, such as the destructor's after an explicit one.
    if (!impl.library) return;
    std::string firstError;
    try {
        // Instances go first because their Term callbacks are code in the library. An error is
        // kept rather than thrown, so that the rest of the unloading still runs.
        impl.graph.RemoveAll();
    } catch (const HostError& error) {
        firstError = error.what();
    }
    if (impl.unload) {
        const PluginRegistrar registrar(impl.registry.get());
        try {
            impl.CallPlugin("XSIUnloadPlugin", [&] { return impl.unload(registrar); });
        } catch (const HostError& error) {
            // The earliest error wins: if both removing the nodes and XSIUnloadPlugin fail, the
            // caller sees the one from the nodes.
            if (firstError.empty()) firstError = error.what();
        }
    }
    impl.nodeCallbacks.clear();
    impl.commandCallbacks.clear();
    // Instances refer to these entries, so they can be cleared only after the graph has been
    // emptied.
    impl.unlistedNodes.clear();
    impl.unlistedCallbacks.clear();
    impl.registry.reset();
    impl.library.reset();
    impl.unload = nullptr;
    ReleaseCurrentRuntime(&impl);
    // Thrown last, when the state is already cleared, so a new plug-in can be loaded even after
    // this error.
    if (!firstError.empty()) throw HostError(firstError);
}

std::string Runtime::PluginName() const { return m_impl->registry ? m_impl->registry->name : std::string(); }

const std::vector<NodeDef>& Runtime::Nodes() const {
    // The function returns a reference, so the empty case needs a list that outlives the call. A
    // reference to the registry's own list is good only until the plug-in is unloaded.
    static const std::vector<NodeDef> none;
    return m_impl->registry ? m_impl->registry->nodes : none;
}

std::vector<std::string> Runtime::Commands() const {
    std::vector<std::string> names;
    if (m_impl->registry)
        for (const CommandDef& command : m_impl->registry->commands) names.push_back(command.name);
    return names;
}

const NodeDef* Runtime::FindNode(const std::string& name) const {
    return m_impl->registry ? m_impl->registry->FindNode(name) : nullptr;
}

void Runtime::RegisterUnlistedNode(const std::string& name) {
    Impl& impl = *m_impl;
    if (!impl.library) throw HostError("no plug-in is loaded");
    using RegisterCallback = CStatus (*)(PluginRegistrar&);
    const auto registerNode = impl.library->Find<RegisterCallback>(name + "_Register");
    if (!registerNode) throw HostError("plug-in has no exported " + name + "_Register");
    // The node registers into a temporary registry, which keeps it out of Nodes() and FindNode().
    PluginRegistry scratch;
    PluginRegistrar registrar(&scratch);
    impl.CallPlugin(name + "_Register", [&] { return registerNode(registrar); });
    const NodeDef* def = scratch.FindNode(name);
    if (!def) throw HostError(name + "_Register registered no node " + Quoted(name));
    NodeCallbacks callbacks;
    callbacks.init = impl.library->Find<InitCallback>(name + "_Init");
    callbacks.evaluate = impl.library->Find<EvaluateCallback>(name + "_Evaluate");
    callbacks.term = impl.library->Find<TermCallback>(name + "_Term");
    if (!callbacks.evaluate) throw HostError("plug-in has no " + name + "_Evaluate for its node " + Quoted(name));
    // The definition is copied because def points into the temporary registry. Both deques grow
    // together, so one index serves both, and adding to a deque leaves references held by existing
    // instances valid.
    impl.unlistedNodes.push_back(*def);
    impl.unlistedCallbacks.push_back(callbacks);
}

// ---------------------------------------------------------------------------------------------
// Graph

void Runtime::AddNode(const std::string& name, const std::string& type) {
    // Tested before the registry, so "mesh" means the host's own node even if a plug-in registers
    // that name.
    if (type == "mesh") {
        AddMesh(name, nlohmann::json::object());
        return;
    }
    if (const NodeDef* def = FindNode(type)) {
        // FindNode's pointer lies in the nodes vector, so its distance from the start is the
        // index: the third node gives 2, which picks nodeCallbacks[2].
        const auto index = static_cast<size_t>(def - m_impl->registry->nodes.data());
        m_impl->graph.AddNode(name, *def, m_impl->nodeCallbacks[index]);
        return;
    }
    // Reached only when no registered node has this name. If a name was registered here twice, the
    // first entry is used.
    for (size_t i = 0; i < m_impl->unlistedNodes.size(); ++i) {
        if (m_impl->unlistedNodes[i].name != type) continue;
        m_impl->graph.AddNode(name, m_impl->unlistedNodes[i], m_impl->unlistedCallbacks[i]);
        return;
    }
    throw HostError("unknown node type " + Quoted(type) + " (for node " + Quoted(name) + ")");
}

void Runtime::AddMesh(const std::string& name, const nlohmann::json& description) {
    m_impl->graph.AddMesh(name, description, m_impl->settings.baseFolder);
}

void Runtime::RemoveNode(const std::string& name) { m_impl->graph.RemoveNode(name); }

void Runtime::Connect(const std::string& from, const std::string& to) { m_impl->graph.Connect(from, to); }

void Runtime::Disconnect(const std::string& to) { m_impl->graph.Disconnect(to); }

void Runtime::Set(const std::string& port, const nlohmann::json& value) {
    m_impl->graph.Set(port, value, m_impl->settings.baseFolder);
}

void Runtime::Pull(const std::vector<std::string>& outputs) { m_impl->graph.Pull(outputs); }

const PortData& Runtime::Output(const std::string& port) const { return m_impl->graph.Output(port); }

void* Runtime::OutputAddress(const std::string& port) const {
    const PortData& data = Output(port);
    if (data.dataType != siICENodeDataCustomType || data.blobs.empty() || data.blobs[0].size() < sizeof(void*))
        return nullptr;
    void* address = nullptr;
    // Copied bytewise because a byte buffer promises no alignment for a pointer. Bytes after the
    // address are ignored.
    std::memcpy(&address, data.blobs[0].data(), sizeof(address));
    return address;
}

CStatus Runtime::CallInit(const std::string& instance) { return m_impl->graph.CallInit(instance); }

CStatus Runtime::CallTerm(const std::string& instance) { return m_impl->graph.CallTerm(instance); }

CStatus Runtime::CallEvaluate(const std::string& instance, uint32_t outputPortID) {
    return m_impl->graph.CallEvaluate(instance, outputPortID);
}

// ---------------------------------------------------------------------------------------------
// Log and commands

const std::vector<LogLine>& Runtime::Log() const { return m_impl->log; }

std::vector<LogLine> Runtime::TakeLog() {
    std::lock_guard<std::mutex> lock(m_impl->logMutex);
    std::vector<LogLine> lines;
    // Swapping under the lock hands over the lines and empties the log in one step, so a line
    // appended meanwhile lands in this result or the next.
    lines.swap(m_impl->log);
    return lines;
}

void Runtime::Append(int severity, const std::string& text) { m_impl->Append(severity, text); }

CStatus Runtime::RunCommand(const std::string& name, const std::vector<std::string>& arguments) {
    Impl& impl = *m_impl;
    size_t index = 0;
    // Stops at the first match or at the end of the list; the end means the command is unknown.
    // The index also selects the callbacks, which are stored in the same order.
    while (impl.registry && index < impl.registry->commands.size() && impl.registry->commands[index].name != name)
        ++index;
    if (!impl.registry || index == impl.registry->commands.size()) throw HostError("unknown command " + Quoted(name));
    CommandDef* command = &impl.registry->commands[index];
    const CommandCallbacks& callbacks = impl.commandCallbacks[index];
    CommandCall call{command, CValueArray()};
    // Arguments are passed as strings, so 5 reaches the command as text.
    for (const std::string& argument : arguments) call.arguments.Add(CValue(CString(argument.c_str())));
    // Logged before the command runs, so the call stands above the command's own lines and remains
    // if it throws.
    if (!(command->flags & siNoLogging)) impl.Append(siInfoMsg, CommandLine(name, arguments));
    CRef context(&call, kCommandContext);
    return impl.CallPlugin(name + "_Execute", [&] { return callbacks.execute(context); });
}

// Changes through this reference take effect at the next use, as the base folder and the echo flag
// are read anew on each call.
Settings& Runtime::HostSettings() { return m_impl->settings; }

}  // namespace halvarn::host
