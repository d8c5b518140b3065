// Basic types, host constants and the status value of the host object interface.
#pragma once

#include <cstdint>

#define XSIPLUGINCALLBACK extern "C" __attribute__((visibility("default")))
#define XSI_HOST_API __attribute__((visibility("default")))

namespace XSI {

using LONG = int32_t;
using ULONG = uint32_t;

/// Data types of ICE ports (bit flags; a port accepting several types passes their union).
enum siICENodeDataType : ULONG {
    siICENodeDataBool = 1,
    siICENodeDataLong = 2,
    siICENodeDataFloat = 4,
    siICENodeDataVector3 = 16,
    siICENodeDataVector4 = 32,
    siICENodeDataMatrix33 = 128,
    siICENodeDataMatrix44 = 256,
    siICENodeDataGeometry = 1024,
    siICENodeDataCustomType = 0x10000,
    siICENodeDataString = 0x20000,
};

enum siICENodeStructureType : ULONG {
    siICENodeStructureSingle = 1,
    siICENodeStructureArray = 2,
    siICENodeStructureAny = 3,
};

enum siICENodeContextType : ULONG {
    siICENodeContextSingleton = 1,
    siICENodeContextComponent0D = 2,  // per point
    siICENodeContextAny = 63,
};

enum siSeverityType : LONG {
    siFatalMsg = 1,
    siErrorMsg = 2,
    siWarningMsg = 4,
    siInfoMsg = 8,
    siVerboseMsg = 16,
};

enum siICEShapeType : ULONG {
    siICEShapeUnknown = 0,
    siICEShapeGroup = 1,  // a geometry made of sub-geometries
    siICEShapeMesh = 2,   // a polygon mesh
};

/// "No constraint" for the constraint ids of a port definition.
constexpr ULONG siICENodeNoConstraint = 0xFFFFFFFFu;

class CString;

/// Result of every host call and callback.
class XSI_HOST_API CStatus {
public:
    enum Code : uint32_t { OK = 0, False = 1, Fail = 0x80004005u, InvalidArgument = 0x80070057u };

    CStatus(Code code = OK) : m_code(code) {}
    Code GetCode() const { return m_code; }
    bool Succeeded() const { return m_code == OK || m_code == False; }
    /// Reports a failed status on the host's diagnostics stream; never stops the caller.
    void AssertSucceeded(const CString& message) const;
    bool operator==(const CStatus& other) const { return m_code == other.m_code; }
    bool operator!=(const CStatus& other) const { return m_code != other.m_code; }

private:
    Code m_code;
};

/// A point in scene time; a default time stands for the host's current frame.
class CTime {
public:
    CTime() = default;
    explicit CTime(double frame) : m_frame(frame), m_current(false) {}
    bool IsCurrent() const { return m_current; }
    double GetTime() const { return m_frame; }

private:
    double m_frame = 0.0;
    bool m_current = true;
};

}  // namespace XSI
