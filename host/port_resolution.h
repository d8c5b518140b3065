// Resolution of a node instance's ports for an evaluation.
#pragma once

#include "host/node_instance.h"

namespace halvarn::host {

/// Resolves the ports of a node whose inputs have their data chosen: data types (a union port
/// takes the type of what it reads, or of its type-constrained partners), structures and the
/// element counts of shared contexts. Throws HostError when constrained ports disagree.
void ResolvePorts(NodeInstance& node);

}  // namespace halvarn::host
