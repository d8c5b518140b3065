// Element storage of port data: sizes, zero elements, elements from definition defaults.
#pragma once

#include "host/runtime.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvarn::host {

/// Bytes per element of a fixed-size data type; 0 for strings, custom types, geometry and unions.
size_t ElementSize(uint32_t dataType);

/// True when the data type names exactly one type (not a union of several).
bool IsSingleType(uint32_t dataType);

/// True when the context allows per-point data (per point, or any context).
inline bool AllowsPerPoint(uint32_t context) { return context & XSI::siICENodeContextComponent0D; }

/// "array" or "single".
inline std::string StructureName(uint32_t structure) {
    return structure == XSI::siICENodeStructureArray ? "array" : "single";
}

/// "float", "3D vector", ..., or the types of a union joined with "/".
std::string DataTypeName(uint32_t dataType);

/// The data type a value holds (bool, integer, float, 3D vector or string), 0 for any other.
uint32_t DataTypeOfValue(const XSI::CValue& value);

/// Resets the data to count elements of the type (count empty sub-arrays for array structure).
void PrepareElements(PortData& data, uint32_t dataType, uint32_t structure, uint32_t count);

/// Resizes single-structure data to count elements, keeping its type; new elements are zero.
void ResizeElements(PortData& data, uint32_t count);

/// One element of the type holding the value, converted as the host converts values.
PortData ElementFromValue(const XSI::CValue& value, uint32_t dataType);

/// One zero element (an empty string for strings, no bytes for custom types).
PortData ZeroElement(uint32_t dataType);

}  // namespace halvarn::host
