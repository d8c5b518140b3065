// Element storage of port data.
#include "host/port_data.h"

#include <cstring>

namespace halvarn::host {

using namespace XSI;

// Port data keeps its elements in a store chosen by data type: packed bytes for fixed-size types,
// separate lists for strings and custom types, and one nested PortData per element for arrays.
// PrepareElements resets the data and picks the store, through ResizeElements when the structure
// is single. ZeroElement builds on it, and ElementFromValue overwrites that zero element with a
// converted value. The asserts protect the raw copies between vectors or matrices and plain
// floats, which padding would misalign.
static_assert(sizeof(MATH::CVector3f) == 3 * sizeof(float), "3D vectors are stored as three packed floats");
static_assert(sizeof(MATH::CMatrix4f) == 16 * sizeof(float), "4x4 matrices are stored as sixteen packed floats");

size_t ElementSize(uint32_t dataType) {
    switch (dataType) {
    case siICENodeDataBool: return sizeof(bool);
    case siICENodeDataLong: return sizeof(LONG);
    case siICENodeDataFloat: return sizeof(float);
    case siICENodeDataVector3: return sizeof(MATH::CVector3f);
    case siICENodeDataVector4: return sizeof(MATH::CVector4f);
    case siICENodeDataMatrix33: return sizeof(MATH::CMatrix3f);
    case siICENodeDataMatrix44: return sizeof(MATH::CMatrix4f);
    default: return 0;
    }
}

// A single type has one bit set, so clearing the lowest bit must leave nothing: 4 & 3 is 0, so 4
// is single, while 6 & 5 is 4, so 6 is a union.
bool IsSingleType(uint32_t dataType) { return dataType != 0 && (dataType & (dataType - 1)) == 0; }

std::string DataTypeName(uint32_t dataType) {
    static const struct {
        uint32_t type;
        const char* name;
    } names[] = {
        {siICENodeDataBool, "boolean"},       {siICENodeDataLong, "integer"},
        {siICENodeDataFloat, "float"},        {siICENodeDataVector3, "3D vector"},
        {siICENodeDataVector4, "4D vector"},  {siICENodeDataMatrix33, "3x3 matrix"},
        {siICENodeDataMatrix44, "4x4 matrix"}, {siICENodeDataGeometry, "geometry"},
        {siICENodeDataCustomType, "custom type"}, {siICENodeDataString, "string"},
    };
    std::string text;
    for (const auto& entry : names) {
        if (!(dataType & entry.type)) continue;
        if (!text.empty()) text += "/";
        text += entry.name;
    }
    return text.empty() ? "no type" : text;
}

uint32_t DataTypeOfValue(const CValue& value) {
    switch (value.GetType()) {
    case CValue::siBool: return siICENodeDataBool;
    case CValue::siInt4:
    case CValue::siInt8: return siICENodeDataLong;
    case CValue::siFloat:
    // Doubles count as floats, so ElementFromValue narrows them.
    case CValue::siDouble: return siICENodeDataFloat;
    case CValue::siVector3f: return siICENodeDataVector3;
    case CValue::siString: return siICENodeDataString;
    default: return 0;
    }
}

void ResizeElements(PortData& data, uint32_t count) {
    data.count = count;
    if (data.dataType == siICENodeDataString) {
        data.strings.resize(count);
    } else if (data.dataType == siICENodeDataCustomType) {
        data.blobs.resize(count);
    } else {
        data.bytes.resize(static_cast<size_t>(count) * ElementSize(data.dataType));
    }
}

void PrepareElements(PortData& data, uint32_t dataType, uint32_t structure, uint32_t count) {
    // Starting from a fresh PortData also clears the constant flag, so callers set that flag after
    // this call.
    data = PortData();
    data.dataType = dataType;
    data.structure = structure;
    if (structure == siICENodeStructureArray) {
        data.count = count;
        data.subArrays.resize(count);
        // The type is set even on empty sub-arrays, because ResizeElements picks the store from
        // it.
        for (PortData& sub : data.subArrays) sub.dataType = dataType;
    } else {
        ResizeElements(data, count);
    }
}

PortData ZeroElement(uint32_t dataType) {
    PortData data;
    PrepareElements(data, dataType, siICENodeStructureSingle, 1);
    return data;
}

PortData ElementFromValue(const CValue& value, uint32_t dataType) {
    PortData data = ZeroElement(dataType);
    // For strings this points at no element; only the fixed-size cases below write through it.
    void* element = data.bytes.data();
    switch (dataType) {
    case siICENodeDataBool: *static_cast<bool*>(element) = static_cast<bool>(value); break;
    case siICENodeDataLong: *static_cast<LONG*>(element) = static_cast<int32_t>(value); break;
    case siICENodeDataFloat: *static_cast<float*>(element) = static_cast<float>(value); break;
    case siICENodeDataVector3: {
        const MATH::CVector3f vector = static_cast<MATH::CVector3f>(value);
        std::memcpy(element, &vector, sizeof(vector));
        break;
    }
    case siICENodeDataString:
        // An empty value leaves the empty string that ZeroElement made.
        if (!value.IsEmpty()) data.strings[0] = static_cast<CString>(value).Wide();
        break;
    default: break;  // 4D vectors and matrices have no value form: they stay zero
    }
    return data;
}

}  // namespace halvarn::host
