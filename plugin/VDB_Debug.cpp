// A diagnostic node that the plug-in defines but never registers.
#include "node_frame.h"

using namespace halvarn;

CStatus VDB_Debug_Register(PluginRegistrar& registrar) {
    PortRow position = InputRow(6, L"Pos", L"Pos", port::Vector3, CValue(1.0));
    position.structure = port::SingleOrArray;
    PortRow noise{PortRow::Output, 9, L"noise", L"noise", port::Float, port::Array};
    const std::vector<PortRow> ports = {
        position,
        InputRow(0, L"Time", L"Vec3", port::Float, CValue(1.0)),
        InputRow(7, L"params", L"params", port::Vector4, CValue()),  // (1, 0.8, 0.8, 1): no 4D CValue
        noise,
    };
    return DefineNode(registrar, L"VDB_Debug", L"VDB_Debug", ports, 8);
}

// The host finds this callback by the registered node name plus _Evaluate, so the two names have
// to change together.
XSIPLUGINCALLBACK CStatus VDB_Debug_Evaluate(ICENodeContext& context) {
    // 9 is the port number given to the noise output at registration.
    if (context.GetEvaluatedOutputPortID() != 9) return CStatus::OK;
    ULONG dataType = 0, structure = 0, contextType = 0;
    context.GetPortInfo(6, dataType, structure, contextType);
    // Pos may arrive as a single value or an array, while noise is declared as an array, so a
    // single Pos leaves the output untouched.
    if (structure != port::Array) return CStatus::OK;
    CDataArray2DVector3f positions(context, 6);
    CDataArray2DFloat noise(context);
    noise.Resize(0, positions[0].GetCount());
    return CStatus::OK;
}
