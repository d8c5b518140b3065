// Port values as graph files give them (JSON), read into port data, and port data written as JSON.
#pragma once

#include "host/runtime.h"

#include <nlohmann/json.hpp>

#include <string>

namespace halvarn::host {

struct PortValue {
    PortData data;
    bool perPoint = false;  // a list of values, one per point
};

/// Reads a value for an input port: one value, a list of values (one per point), a list of lists
/// (one sub-array each), {"type": ..., "value": ...} or {"file": ..., "attribute": ...}.
/// Throws HostError naming the port and what it takes.
PortValue ReadPortValue(const PortDef& port, const nlohmann::json& value, const std::string& portName,
                        const std::string& baseFolder);

/// The elements of port data: a list of values, or a list of lists for array structure.
/// Throws HostError for custom-type data.
nlohmann::json PortDataToJson(const PortData& data, const std::string& portName);

}  // namespace halvarn::host
