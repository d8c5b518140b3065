// A node instance of the graph: its context (user data), its ports' data and connections, and
// what its ports resolved to for the evaluation at hand. An XSI::ICENodeContext refers to one.
#pragma once

#include "host/mesh_node.h"
#include "host/runtime.h"

#include <memory>
#include <string>
#include <vector>

namespace halvarn::host {

using InitCallback = XSI::CStatus (*)(XSI::CRef&);
using EvaluateCallback = XSI::CStatus (*)(XSI::ICENodeContext&);
using TermCallback = XSI::CStatus (*)(XSI::CRef&);

struct NodeCallbacks {
    InitCallback init = nullptr;  // optional
    EvaluateCallback evaluate = nullptr;
    TermCallback term = nullptr;  // optional
};

struct NodeInstance;

/// The upstream output an input is connected to.
struct Connection {
    NodeInstance* node = nullptr;
    size_t output = 0;  // index into node->outputs
};

/// What a port resolved to: its type, structure, context, and the element count of its context.
struct Resolution {
    uint32_t dataType = 0;
    uint32_t structure = XSI::siICENodeStructureSingle;
    uint32_t context = XSI::siICENodeContextSingleton;
    uint32_t count = 1;
};

struct InputState {
    const PortDef* def = nullptr;
    PortData defaultData;            // the definition's default; no elements for an unresolved union
    std::unique_ptr<PortData> value;  // set from the graph, else null
    bool valueIsPerPoint = false;     // the value was given as a list, one element per point
    Connection source;                // connected upstream output, else node null
    PortData zeroData;                // a zero element in the type of a type-constrained partner

    // For the evaluation at hand.
    const PortData* data = nullptr;   // what the port reads
    const HostGeometry* geometry = nullptr;
    Resolution resolved;
    bool broadcast = false;           // one element standing for every element of the context
};

struct OutputState {
    const PortDef* def = nullptr;
    // The data of the last evaluation and of the one before: readers of an output that is being
    // evaluated (the node's own output on one of its inputs) keep reading the earlier one.
    PortData slots[2];
    int current = 0;
    uint64_t pass = 0;  // the pass that last pulled this output
    Resolution resolved;

    PortData& Current() { return slots[current]; }
    const PortData& Current() const { return slots[current]; }
};

struct NodeInstance {
    std::string name, type;
    const NodeDef* def = nullptr;  // null for a mesh node
    NodeCallbacks callbacks;
    XSI::CValue userData;
    std::vector<InputState> inputs;
    std::vector<OutputState> outputs;
    uint32_t evaluatedPort = 0;
    bool evaluating = false;
    XSI::CStatus lastStatus;
    std::unique_ptr<MeshNode> mesh;  // a mesh node's geometry

    InputState* FindInput(uint32_t portID);
    OutputState* FindOutput(uint32_t portID);
    /// The output being evaluated, null outside an evaluation of one of the node's outputs.
    OutputState* EvaluatedOutput() { return evaluating ? FindOutput(evaluatedPort) : nullptr; }
};

}  // namespace halvarn::host
