// The graph of node instances: building it, connecting and setting ports, and evaluating passes.
#include "host/graph.h"

#include "host/plugin_registry.h"
#include "host/port_data.h"
#include "host/port_resolution.h"
#include "host/port_values.h"

#include <algorithm>

namespace halvarn::host {
namespace {

using namespace XSI;

// One definition shared by the output of every mesh node. OutputState keeps a pointer to it, so it
// has to live as long as the program. Its id is not set here, which is why mesh ports are found by
// name and not by id.
const PortDef kMeshOutput = [] {
    PortDef def;
    def.input = false;
    def.name = def.scriptName = "geometry";
    def.dataType = siICENodeDataGeometry;
    def.structure = siICENodeStructureSingle;
    def.context = siICENodeContextSingleton;
    return def;
}();

/// What a geometry input reads as data: nothing (its geometry comes through CICEGeometry).
const PortData kNoData;

/// The definition's default in the port's type: one element (one sub-array for array-only ports);
/// no elements for a union port whose default names none of its types.
PortData DefaultData(const PortDef& def) {
    // Custom and geometry ports leave early because their content is not built from defaultValue.
    if (def.dataType == siICENodeDataCustomType) return ZeroElement(siICENodeDataCustomType);
    if (def.dataType == siICENodeDataGeometry) return PortData();
    // With a port accepting float or 3D vector (4 | 16 = 20), a default of type 16 selects 16. A
    // default of type 2 gives 2 & 20 = 0, so the port starts with no elements.
    uint32_t type = def.dataType;
    if (!IsSingleType(type)) {
        type = DataTypeOfValue(def.defaultValue);
        if (!(type & def.dataType)) return PortData();
    }
    PortData element = ElementFromValue(def.defaultValue, type);
    // Only a port that is exactly array-structured is wrapped. One that accepts both structures
    // (3) keeps the single element. With an empty default, the one sub-array stays as
    // PrepareElements made it.
    if (def.structure == siICENodeStructureArray) {
        PortData array;
        PrepareElements(array, type, siICENodeStructureArray, 1);
        if (!def.defaultValue.IsEmpty()) array.subArrays[0] = std::move(element);
        element = std::move(array);
    }
    // Set last, because the array branch replaces the whole element and would lose a flag set
    // earlier.
    element.constant = AllowsPerPoint(def.context);
    return element;
}

// The instance keeps pointers to the definition and to the entries of its ports vector, so the
// NodeDef must outlive the node and its ports must not be moved or reallocated meanwhile.
std::unique_ptr<NodeInstance> NewInstance(const std::string& name, const NodeDef& def,
                                          const NodeCallbacks& callbacks) {
    auto node = std::make_unique<NodeInstance>();
    node->name = name;
    node->type = def.name;
    node->def = &def;
    node->callbacks = callbacks;
    for (const PortDef& port : def.ports) {
        if (port.input) {
            InputState input;
            input.def = &port;
            input.defaultData = DefaultData(port);
            node->inputs.push_back(std::move(input));
        } else {
            OutputState output;
            output.def = &port;
            node->outputs.push_back(std::move(output));
        }
    }
    return node;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

InputState* NodeInstance::FindInput(uint32_t portID) {
    for (InputState& input : inputs)
        if (input.def->id == portID) return &input;
    return nullptr;
}

// Gives null for an unknown id and for any id on a mesh node. Evaluate accepts that null and then
// prepares no output slot.
OutputState* NodeInstance::FindOutput(uint32_t portID) {
    for (OutputState& output : outputs)
        if (output.def->id == portID && !mesh) return &output;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Instances

void Graph::CheckNewName(const std::string& name) const {
    // FindPort splits a port name at its first dot, so a dot inside a node name would make the
    // node unreachable.
    if (name.empty() || name.find('.') != std::string::npos)
        throw HostError("node name " + Quoted(name) + " must be non-empty and hold no '.'");
    if (m_byName.count(name)) throw HostError("there is already a node named " + Quoted(name));
}

// The name map holds plain pointers while m_nodes owns the nodes. Growing the vector moves only
// the unique_ptrs, so those pointers and the ones in connections stay valid.
NodeInstance& Graph::Insert(std::unique_ptr<NodeInstance> node) {
    NodeInstance& inserted = *node;
    m_byName[node->name] = node.get();
    m_nodes.push_back(std::move(node));
    return inserted;
}

void Graph::AddNode(const std::string& name, const NodeDef& def, const NodeCallbacks& callbacks) {
    CheckNewName(name);
    // Inserted before Init runs, because CallInit looks the instance up by name.
    Insert(NewInstance(name, def, callbacks));
    CallInit(name);
}

void Graph::AddMesh(const std::string& name, const nlohmann::json& description, const std::string& baseFolder) {
    CheckNewName(name);
    auto node = std::make_unique<NodeInstance>();
    node->name = name;
    node->type = "mesh";
    node->mesh = std::make_unique<MeshNode>();
    // Built before Insert, so a description that makes this throw leaves the graph unchanged.
    node->mesh->geometry = BuildMeshGeometry(description, baseFolder, name);
    node->mesh->description = description;
    // The description is kept for later edits: Set derives a changed copy from it and rebuilds the
    // geometry from that copy.
    node->mesh->description.erase("type");
    OutputState output;
    output.def = &kMeshOutput;
    node->outputs.push_back(std::move(output));
    Insert(std::move(node));
}

void Graph::RemoveNode(const std::string& name) {
    NodeInstance& node = Instance(name);
    struct Removal {  // the node goes, even when its Term fails
        Graph& graph;
        NodeInstance& node;
        // Runs after Term, on return or on a throw. Connections are cleared first, so no input is
        // left pointing at a freed node. The name entry goes before the owning pointer, since
        // node.name is destroyed with the node.
        ~Removal() {
            for (auto& other : graph.m_nodes)
                for (InputState& input : other->inputs)
                    if (input.source.node == &node) input.source = Connection();
            graph.m_byName.erase(node.name);
            graph.m_nodes.erase(std::find_if(graph.m_nodes.begin(), graph.m_nodes.end(),
                                             [&](const auto& owned) { return owned.get() == &node; }));
        }
    } removal{*this, node};
    // Term still sees the node in the graph with its connections intact, as the guard does its
    // work only when this function is left.
    CallTermOf(node);
}

void Graph::RemoveAll() {
    std::string firstError;
    for (auto& node : m_nodes) {
        // A HostError from one Term must not keep the later nodes from getting theirs. The first
        // message is held back and thrown once the graph is empty.
        try {
            CallTermOf(*node);
        } catch (const HostError& error) {
            if (firstError.empty()) firstError = error.what();
        }
    }
    m_byName.clear();
    m_nodes.clear();
    if (!firstError.empty()) throw HostError(firstError);
}

NodeInstance& Graph::Instance(const std::string& name) const {
    const auto found = m_byName.find(name);
    if (found == m_byName.end()) throw HostError("unknown node " + Quoted(name));
    return *found->second;
}

// ---------------------------------------------------------------------------------------------
// Ports and connections

Graph::PortRef Graph::FindPort(const std::string& port) const {
    // Splits at the first dot only: "a.b.c" means node "a" and script name "b.c".
    const size_t dot = port.find('.');
    if (dot == std::string::npos) throw HostError(Quoted(port) + " is not a port (ports are \"node.scriptName\")");
    const auto found = m_byName.find(port.substr(0, dot));
    if (found == m_byName.end())
        throw HostError("unknown node " + Quoted(port.substr(0, dot)) + " (in port " + Quoted(port) + ")");
    PortRef ref;
    ref.node = found->second;
    ref.key = port.substr(dot + 1);
    // A mesh port comes back with a null def and an unchecked key, so callers have to test
    // node->mesh before they touch def.
    if (ref.node->mesh) return ref;
    for (const PortDef& def : ref.node->def->ports)
        if (def.scriptName == ref.key) ref.def = &def;
    if (!ref.def)
        throw HostError("node " + Quoted(ref.node->name) + " (" + ref.node->type + ") has no port " + Quoted(ref.key));
    return ref;
}

InputState& Graph::InputOf(const PortRef& ref, const std::string& port) const {
    if (ref.node->mesh) throw HostError(Quoted(port) + " is not an input: a mesh node has one output, \"geometry\"");
    if (!ref.def->input) throw HostError(Quoted(port) + " is an output, not an input");
    // Ports are matched by the address of their definition, which NewInstance took from the same
    // ports vector that FindPort searches.
    for (InputState& input : ref.node->inputs)
        if (input.def == ref.def) return input;
    throw HostError(Quoted(port) + " is not an input");
}

// Returns node and index, the form an input stores as its source. A mesh has a single output, so
// its index is 0.
Connection Graph::OutputOf(const PortRef& ref, const std::string& port) const {
    if (ref.node->mesh) {
        if (ref.key != "geometry")
            throw HostError(Quoted(port) + " is not an output: a mesh node has one output, \"geometry\"");
        return Connection{ref.node, 0};
    }
    if (ref.def->input) throw HostError(Quoted(port) + " is an input, not an output");
    for (size_t i = 0; i < ref.node->outputs.size(); ++i)
        if (ref.node->outputs[i].def == ref.def) return Connection{ref.node, i};
    throw HostError(Quoted(port) + " is not an output");
}

const PortDef& Graph::OutputDef(const std::string& port) const {
    const Connection output = OutputOf(FindPort(port), port);
    return *output.node->outputs[output.output].def;
}

void Graph::CheckConnect(const std::string& from, const std::string& to) const {
    const PortRef fromRef = FindPort(from), toRef = FindPort(to);
    // Throws every time, so the code after a fail call can rely on the tested condition. Testing
    // the directions here, ahead of OutputOf and InputOf, gives messages that name both ends.
    const auto fail = [&](const std::string& reason) {
        throw HostError("cannot connect " + Quoted(from) + " to " + Quoted(to) + ": " + reason);
    };
    if (!fromRef.node->mesh && fromRef.def->input) fail(Quoted(from) + " is an input, not an output");
    if (toRef.node->mesh || !toRef.def->input) fail(Quoted(to) + " is an output, not an input");
    const Connection upstream = OutputOf(fromRef, from);
    const PortDef& out = *upstream.node->outputs[upstream.output].def;
    const PortDef& in = *InputOf(toRef, to).def;

    const bool outCustom = out.dataType == siICENodeDataCustomType, inCustom = in.dataType == siICENodeDataCustomType;
    if (outCustom || inCustom) {
        if (!outCustom || !inCustom)
            fail("a custom type and a " + DataTypeName(outCustom ? in.dataType : out.dataType) + " do not connect");
        // Custom types are compared by name, and one common name is enough. The bit tests below
        // are not reached for them.
        const bool shared = std::any_of(out.customTypes.begin(), out.customTypes.end(), [&](const std::string& name) {
            return std::find(in.customTypes.begin(), in.customTypes.end(), name) != in.customTypes.end();
        });
        if (!shared) fail("their custom types differ");
        return;
    }
    // One shared bit is enough: an output of 4 | 16 fits an input of 16, while 4 against 2 has no
    // bit in common. Contexts are not compared here.
    if (!(out.dataType & in.dataType))
        fail("different data types (" + DataTypeName(out.dataType) + " and " + DataTypeName(in.dataType) + ")");
    if (!(out.structure & in.structure))
        fail("different structures (" + StructureName(out.structure) + " and " + StructureName(in.structure) + ")");
}

void Graph::Connect(const std::string& from, const std::string& to) {
    // Throws before anything changes, so a refused connection leaves the input's old source in
    // place. An accepted one replaces it, as an input has one source.
    CheckConnect(from, to);
    InputOf(FindPort(to), to).source = OutputOf(FindPort(from), from);
}

void Graph::CheckInput(const std::string& port) const { InputOf(FindPort(port), port); }

// A value given earlier through Set is not touched by connecting, so it takes effect again after
// this.
void Graph::Disconnect(const std::string& to) { InputOf(FindPort(to), to).source = Connection(); }

void Graph::CheckSet(const std::string& port, const nlohmann::json& value, const std::string& baseFolder) const {
    const PortRef ref = FindPort(port);
    if (ref.node->mesh) {
        // Only the description change is tried and its result dropped. The geometry is not built,
        // so errors from building it appear first in Set.
        ChangedMeshDescription(ref.node->mesh->description, ref.key, value, ref.node->name);
        return;
    }
    ReadPortValue(*InputOf(ref, port).def, value, port, baseFolder);
}

void Graph::Set(const std::string& port, const nlohmann::json& value, const std::string& baseFolder) {
    const PortRef ref = FindPort(port);
    if (ref.node->mesh) {
        MeshNode& mesh = *ref.node->mesh;
        nlohmann::json description = ChangedMeshDescription(mesh.description, ref.key, value, ref.node->name);
        // Works from a changed copy. If building throws, the mesh keeps its old geometry and its
        // old description, and the two still match.
        mesh.geometry = BuildMeshGeometry(description, baseFolder, ref.node->name);
        mesh.description = std::move(description);
        return;
    }
    InputState& input = InputOf(ref, port);
    PortValue read = ReadPortValue(*input.def, value, port, baseFolder);
    input.value = std::make_unique<PortData>(std::move(read.data));
    input.valueIsPerPoint = read.perPoint;
}

// Evaluates nothing and returns what the output currently holds. The reference is to one of two
// slots, so a later evaluation of this output makes it stale.
const PortData& Graph::Output(const std::string& port) const {
    const Connection output = OutputOf(FindPort(port), port);
    return output.node->outputs[output.output].Current();
}

// ---------------------------------------------------------------------------------------------
// Resolution and evaluation

void Graph::Resolve(NodeInstance& node) {
    // Each input reads from its connection first, then from a value given through Set, then from
    // the default. The pointers are taken afresh before each evaluation because upstream outputs
    // switch slots.
    if (node.mesh) return;
    for (InputState& input : node.inputs) {
        NodeInstance* upstream = input.source.node;
        input.geometry = nullptr;
        if (upstream && upstream->mesh) {
            input.geometry = &upstream->mesh->geometry;
            input.data = &kNoData;
        } else if (upstream) {
            input.data = &upstream->outputs[input.source.output].Current();
        } else {
            input.data = input.value ? input.value.get() : &input.defaultData;
        }
    }
    ResolvePorts(node);
}

// Runs no callbacks: connected inputs are resolved against whatever their upstream outputs hold at
// the moment.
void Graph::Validate() {
    for (auto& node : m_nodes) Resolve(*node);
}

void Graph::Evaluate(NodeInstance& node, OutputState* output, uint32_t portID) {
    // Must come before the slot switch. An input fed by this same output then points at the old
    // slot: with current at 0 it reads slot 0 while the callback writes slot 1. It also supplies
    // the resolved type, structure and count used below.
    Resolve(node);
    if (output) {
        // The other slot keeps the data of the last evaluation for the node's own inputs.
        output->current ^= 1;
        PrepareElements(output->Current(), output->resolved.dataType, output->resolved.structure,
                        output->resolved.count);
    }
    node.evaluatedPort = portID;
    // The guard resets the flag even when the call throws. In that case lastStatus keeps its
    // earlier value.
    node.evaluating = true;
    struct EndOfEvaluation {
        NodeInstance& node;
        ~EndOfEvaluation() { node.evaluating = false; }
    } end{node};
    ICENodeContext context(CRef(&node, kNodeContext));
    node.lastStatus = m_call(node.type + "_Evaluate", [&] { return node.callbacks.evaluate(context); });
}

// Depth first: everything upstream is evaluated before the node itself. The pass mark is per
// output, so a node with two pulled outputs is evaluated twice, once for each, but an upstream
// output only once.
void Graph::PullOutput(NodeInstance& node, size_t outputIndex) {
    if (node.mesh) return;
    OutputState& output = node.outputs[outputIndex];
    if (output.pass == m_pass) return;  // pulled already, or being pulled (a cycle reads what it holds)
    // Marked before the recursion, which is what ends a cycle: coming back to this output returns
    // at once, and the reader gets the data of its last evaluation.
    output.pass = m_pass;
    for (InputState& input : node.inputs)
        if (input.source.node) PullOutput(*input.source.node, input.source.output);
    Evaluate(node, &output, output.def->id);
}

void Graph::Pull(const std::vector<std::string>& outputs) {
    // All names are looked up before the pass number rises, so an unknown port throws before any
    // node is evaluated.
    std::vector<Connection> targets;
    for (const std::string& port : outputs) targets.push_back(OutputOf(FindPort(port), port));
    ++m_pass;
    for (const Connection& target : targets) PullOutput(*target.node, target.output);
}

// ---------------------------------------------------------------------------------------------
// Raw callbacks

XSI::CStatus Graph::CallInit(const std::string& instance) {
    NodeInstance& node = Instance(instance);
    // A mesh, or a plug-in without this callback, counts as success.
    if (node.mesh || !node.callbacks.init) return CStatus::OK;
    CRef ref(&node, kNodeContext);
    return m_call(node.type + "_Init", [&] { return node.callbacks.init(ref); });
}

// Takes the node itself so that RemoveNode and RemoveAll can use it without another lookup by
// name.
XSI::CStatus Graph::CallTermOf(NodeInstance& node) {
    if (node.mesh || !node.callbacks.term) return CStatus::OK;
    CRef ref(&node, kNodeContext);
    return m_call(node.type + "_Term", [&] { return node.callbacks.term(ref); });
}

XSI::CStatus Graph::CallTerm(const std::string& instance) { return CallTermOf(Instance(instance)); }

XSI::CStatus Graph::CallEvaluate(const std::string& instance, uint32_t outputPortID) {
    NodeInstance& node = Instance(instance);
    if (node.mesh) throw HostError("mesh node " + Quoted(instance) + " has no callbacks");
    // Evaluates this node alone. Upstream nodes are not pulled, so connected inputs read what
    // those outputs already hold. An id that matches no output is still passed on to the callback.
    Evaluate(node, node.FindOutput(outputPortID), outputPortID);
    return node.lastStatus;
}

}  // namespace halvarn::host
