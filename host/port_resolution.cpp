// Resolution of a node instance's ports for an evaluation: the types that type constraints tie
// together, the structures that structure constraints tie together, and the element counts of
// the contexts that context constraints share.
#include "host/port_resolution.h"

#include "host/port_data.h"

#include <algorithm>

namespace halvarn::host {
namespace {

using namespace XSI;

// Settles, for one evaluation, the data type, structure, context and element count of a node's
// ports and writes them to the resolved field of its inputs and outputs. ResolvePorts expects the
// inputs' data pointers to be set. It first takes types from the inputs themselves, then lets
// ports with the same constraint id agree on a type and a structure through ConstraintValue, and
// last counts elements per shared context. Types come before contexts because an input may be
// switched to a zero element, and the count must see that data. Disagreeing ports end in a
// HostError.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string PortName(const NodeInstance& node, const PortDef& def) { return node.name + "." + def.scriptName; }

// An input without a source reads its default, which on a port of open type or structure gives way
// to what its constrained partners settle on.
bool HasSource(const InputState& input) { return input.source.node || input.value; }

/// The type the data of an input gives it; 0 when it gives none.
uint32_t SourceType(const InputState& input) {
    if (IsSingleType(input.data->dataType)) return input.data->dataType;
    if (!input.source.node) return 0;
    const OutputState& upstream = input.source.node->outputs[input.source.output];
    // The upstream's resolved type can be narrower than its definition: a union output may already
    // have settled on one type.
    if (IsSingleType(upstream.resolved.dataType)) return upstream.resolved.dataType;
    return IsSingleType(upstream.def->dataType) ? upstream.def->dataType : 0;
}

/// A connected input whose upstream output has not been evaluated yet holds no data to count.
bool AwaitsUpstream(const InputState& input) { return input.source.node && input.data->dataType == 0; }

/// The structure an input's data has; before its upstream is evaluated, the upstream's own.
uint32_t DataStructure(const InputState& input) {
    if (!AwaitsUpstream(input)) return input.data->structure;
    const uint32_t defined = input.source.node->outputs[input.source.output].def->structure;
    // An upstream that may have either structure is taken as single until it has data.
    return defined == siICENodeStructureAny ? siICENodeStructureSingle : defined;
}

bool IsPerPoint(const InputState& input) {
    if (input.source.node) {
        const OutputState& upstream = input.source.node->outputs[input.source.output];
        // The upstream's context is checked as well as the count, so a per-point output with one
        // element, or none yet, still counts as per point.
        return upstream.resolved.context == siICENodeContextComponent0D || input.data->count > 1;
    }
    return (input.value && input.valueIsPerPoint) || input.data->count > 1;
}

/// The distinct constraint ids that the node's ports carry, by the given field.
std::vector<uint32_t> ConstraintIds(const NodeDef& def, uint32_t PortDef::*field) {
    // Ids are kept in order of first appearance, and the member pointer lets one loop serve type,
    // structure and context constraints.
    std::vector<uint32_t> ids;
    for (const PortDef& port : def.ports) {
        const uint32_t id = port.*field;
        if (id != siICENodeNoConstraint && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

/// Ports tied by a constraint settle on one value (a type or a structure); a second, different
/// value from a port that fixes it is an error of the graph.
class ConstraintValue {
public:
    ConstraintValue(const char* what, const NodeInstance& node) : m_what(what), m_node(node) {}
    void Fix(uint32_t value, const PortDef& port, const std::string& valueName) {
        // Fixing the same value again changes nothing; the first port to fix it is kept so that
        // the message can name both sides.
        if (m_value && value != m_value)
            throw HostError("ports " + Quoted(PortName(m_node, *m_port)) + " (" + m_valueName + ") and " +
                            Quoted(PortName(m_node, port)) + " (" + valueName + ") share a " + m_what +
                            " constraint but resolve to different " + m_what + "s");
        if (!m_value) m_value = value, m_port = &port, m_valueName = valueName;
    }
    // Call this only after the last Fix: it records no port, and the message in Fix reads m_port.
    void Suggest(uint32_t value) {
        if (!m_value) m_value = value;
    }
    uint32_t Value() const { return m_value; }

private:
    const char* m_what;
    const NodeInstance& m_node;
    // Zero means that nothing has settled the value yet.
    uint32_t m_value = 0;
    const PortDef* m_port = nullptr;
    std::string m_valueName;
};

void ResolveTypeConstraints(NodeInstance& node) {
    // A union output keeps its whole type mask unless a constraint group below settles it.
    for (OutputState& output : node.outputs) output.resolved.dataType = output.def->dataType;
    for (uint32_t id : ConstraintIds(*node.def, &PortDef::typeConstraint)) {
        ConstraintValue type("type", node);
        for (InputState& input : node.inputs) {
            if (input.def->typeConstraint != id) continue;
            // A union input left on its default does not fix the type, and a connected one whose
            // upstream has no single type yet stays silent too.
            if (IsSingleType(input.def->dataType) || HasSource(input))
                if (IsSingleType(input.resolved.dataType))
                    type.Fix(input.resolved.dataType, *input.def, DataTypeName(input.resolved.dataType));
        }
        for (OutputState& output : node.outputs)
            if (output.def->typeConstraint == id && IsSingleType(output.def->dataType))
                type.Fix(output.def->dataType, *output.def, DataTypeName(output.def->dataType));
        for (InputState& input : node.inputs)  // a default only settles a group that nothing else settles
            if (input.def->typeConstraint == id && IsSingleType(input.resolved.dataType))
                type.Suggest(input.resolved.dataType);
        if (!type.Value()) continue;

        for (InputState& input : node.inputs) {
            // What remains is an input on a default of another type. If a partner is connected to
            // 3D vectors, a float default is not converted: the port reads a zero vector instead.
            if (input.def->typeConstraint != id || HasSource(input) || input.resolved.dataType == type.Value())
                continue;
            // The zero element is kept between evaluations and rebuilt only when the settled type
            // changes.
            if (input.zeroData.dataType != type.Value()) {
                input.zeroData = ZeroElement(type.Value());
                // On a port that allows per-point data, the constant flag makes ResolveContexts
                // treat the one element as standing for all points.
                input.zeroData.constant = AllowsPerPoint(input.def->context);
            }
            input.data = &input.zeroData;
            input.resolved.dataType = type.Value();
        }
        for (OutputState& output : node.outputs)
            if (output.def->typeConstraint == id) output.resolved.dataType = type.Value();
    }
}

void ResolveStructures(NodeInstance& node) {
    for (InputState& input : node.inputs)
        input.resolved.structure =
            input.def->structure == siICENodeStructureAny ? DataStructure(input) : input.def->structure;
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // constraint id, structure
    for (uint32_t id : ConstraintIds(*node.def, &PortDef::structureConstraint)) {
        ConstraintValue structure("structure", node);
        for (InputState& input : node.inputs) {
            if (input.def->structureConstraint != id) continue;
            // Defaults on open ports have no say here; those ports take the settled structure
            // below.
            if (input.def->structure != siICENodeStructureAny || HasSource(input))
                structure.Fix(input.resolved.structure, *input.def, StructureName(input.resolved.structure));
        }
        for (OutputState& output : node.outputs)
            if (output.def->structureConstraint == id && output.def->structure != siICENodeStructureAny)
                structure.Fix(output.def->structure, *output.def, StructureName(output.def->structure));
        // A group of open ports that all read defaults falls back to single.
        const uint32_t settled = structure.Value() ? structure.Value() : siICENodeStructureSingle;
        for (InputState& input : node.inputs)
            if (input.def->structureConstraint == id && input.def->structure == siICENodeStructureAny)
                input.resolved.structure = settled;
        groups.emplace_back(id, settled);
    }
    for (OutputState& output : node.outputs) {
        uint32_t structure = output.def->structure;
        if (structure == siICENodeStructureAny) {
            structure = siICENodeStructureSingle;
            for (const auto& [id, settled] : groups)
                if (output.def->structureConstraint == id) structure = settled;
        }
        output.resolved.structure = structure;
    }
}

/// The element count that the inputs sharing a context give it: lists of different lengths
/// are an error, except a list of one element, which stands for every element.
struct ContextCount {
    uint32_t count = 1;
    bool perPoint = false;
};

ContextCount ResolveContextGroup(NodeInstance& node, uint32_t id) {
    ContextCount context;
    const InputState* countedBy = nullptr;
    for (InputState& input : node.inputs) {
        if (input.def->contextConstraint != id) continue;
        // Noted before the skip below, so a one-element list or a pending upstream can still make
        // the group per point.
        context.perPoint = context.perPoint || IsPerPoint(input);
        // One element can stand for any number, so it sets no count: inputs of 100, 1 and 100
        // elements give 100, while 100 and 50 throw. An empty list does count, so 0 against 100
        // throws too.
        if (input.geometry || AwaitsUpstream(input) || input.data->constant || input.data->count == 1) continue;
        if (countedBy && input.data->count != context.count)
            throw HostError("ports " + Quoted(PortName(node, *countedBy->def)) + " (" +
                            std::to_string(context.count) + " elements) and " + Quoted(PortName(node, *input.def)) +
                            " (" + std::to_string(input.data->count) + " elements) share a context but differ in size");
        countedBy = &input;
        context.count = input.data->count;
    }
    return context;
}

uint32_t ContextType(uint32_t defined, bool perPoint) {
    // A port defined for one context keeps it even when its group is per point.
    if (IsSingleType(defined)) return defined;
    return perPoint ? siICENodeContextComponent0D : siICENodeContextSingleton;
}

void ResolveContexts(NodeInstance& node) {
    for (InputState& input : node.inputs) {
        // Inputs are first resolved as if they stood alone; the constraint groups below then
        // overwrite their own members.
        input.broadcast = input.data->constant;
        input.resolved.count = input.data->constant ? 1 : input.data->count;
        input.resolved.context = ContextType(input.def->context, IsPerPoint(input));
    }
    for (OutputState& output : node.outputs) {
        output.resolved.count = 1;
        output.resolved.context = ContextType(output.def->context, false);
    }
    for (uint32_t id : ConstraintIds(*node.def, &PortDef::contextConstraint)) {
        const ContextCount context = ResolveContextGroup(node, id);
        for (InputState& input : node.inputs) {
            if (input.def->contextConstraint != id) continue;
            // In a group of 100, a single element is broadcast and its port still reports 100
            // elements. In a group of 1 it is plain element 0, unless marked constant.
            input.broadcast = input.data->constant || (input.data->count == 1 && context.count != 1);
            input.resolved.count = context.count;
            input.resolved.context = ContextType(input.def->context, context.perPoint);
        }
        for (OutputState& output : node.outputs) {
            if (output.def->contextConstraint != id) continue;
            output.resolved.count = context.count;
            output.resolved.context = ContextType(output.def->context, context.perPoint);
        }
    }
}


}  // namespace

void ResolvePorts(NodeInstance& node) {
    for (InputState& input : node.inputs) {
        const uint32_t defined = input.def->dataType;
        const uint32_t given = SourceType(input);
        // A port defined with one type keeps it whatever it reads; a union keeps its full mask
        // when its source gives no type.
        input.resolved.dataType = (IsSingleType(defined) || !given) ? defined : given;
    }
    ResolveTypeConstraints(node);
    ResolveStructures(node);
    ResolveContexts(node);
}

}  // namespace halvarn::host
