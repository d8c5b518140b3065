#include "vdb_value.h"

#include "node_frame.h"

namespace halvarn {

VDBValueType GetVDBValueType(const ICENodeContext& context, ULONG portID) {
    ULONG dataType = 0, structure = 0, portContext = 0;
    context.GetPortInfo(portID, dataType, structure, portContext);
    switch (dataType) {
    case port::Float: return VDBValueFloat;
    case port::Bool: return VDBValueBool;
    case port::Vector3: return VDBValueVector3;
    case port::String: return VDBValueString;
    case port::Integer: return VDBValueInteger;
    default: return VDBValueNone;
    }
}

CValue ReadValue(const ICENodeContext& context, ULONG portID, VDBValueType valueType) {
    switch (valueType) {
    case VDBValueFloat: return CValue(ReadFloat(context, portID));
    case VDBValueBool: return CValue(ReadBool(context, portID));
    case VDBValueVector3: return CValue(ReadVector3(context, portID));
    case VDBValueString: return CValue(ReadString(context, portID));
    case VDBValueInteger: return CValue(static_cast<int32_t>(ReadInteger(context, portID)));
    case VDBValueNone: break;
    }
    return CValue();
}

template <> float ToGridValue<float>(const CValue& value) { return static_cast<float>(value); }

template <> bool ToGridValue<bool>(const CValue& value) { return static_cast<bool>(value); }

template <> int32_t ToGridValue<int32_t>(const CValue& value) { return static_cast<int32_t>(value); }

template <> openvdb::Vec3s ToGridValue<openvdb::Vec3s>(const CValue& value) {
    const MATH::CVector3f vector = static_cast<MATH::CVector3f>(value);
    return openvdb::Vec3s(vector.GetX(), vector.GetY(), vector.GetZ());
}

template <> std::string ToGridValue<std::string>(const CValue& value) {
    return static_cast<CString>(value).GetAsciiString();
}

}  // namespace halvarn
