// The geometry a mesh node hands to a geometry port.
#include "host/node_instance.h"
#include "host/plugin_registry.h"

#include <algorithm>

namespace XSI {
namespace {

using halvarn::host::HostGeometry;

const HostGeometry* GeometryOf(const void* host) { return static_cast<const HostGeometry*>(host); }

}  // namespace

// Binds to the geometry of one input port. If the source is not a node context, the instance is
// not 0 or the port is unknown, m_host is left unset, and the getters then answer with an unknown
// type, a count of 0 or Fail.
CICEGeometry::CICEGeometry(const ICENodeContext& context, ULONG portID, ULONG instance) {
    const CRef node = context.GetSource();
    if (node.Kind() != halvarn::host::kNodeContext || instance != 0) return;
    const halvarn::host::InputState* input = static_cast<halvarn::host::NodeInstance*>(node.Object())->FindInput(portID);
    if (input) m_host = input->geometry;
}

ULONG CICEGeometry::GetGeometryType() const { return m_host ? GeometryOf(m_host)->type : siICEShapeUnknown; }

ULONG CICEGeometry::GetSubGeometryCount() const {
    return m_host ? static_cast<ULONG>(GeometryOf(m_host)->parts.size()) : 0;
}

// The result points into the parent's parts and copies nothing, so it must not outlive that
// geometry. An index past the end gives an empty geometry.
CICEGeometry CICEGeometry::GetSubGeometry(ULONG index) const {
    if (!m_host || index >= GeometryOf(m_host)->parts.size()) return CICEGeometry();
    return CICEGeometry(&GeometryOf(m_host)->parts[index]);
}

// The array is cleared before the host check, so a failed call leaves it empty instead of holding
// old positions. It receives one entry for each stored double.
CStatus CICEGeometry::GetPointPositions(CDoubleArray& positions) const {
    positions.Clear();
    if (!m_host) return CStatus::Fail;
    const std::vector<double>& points = GeometryOf(m_host)->mesh.points;
    positions.Resize(static_cast<LONG>(points.size()));
    std::copy(points.begin(), points.end(), positions.GetArray());
    return CStatus::OK;
}

// Follows the same pattern as GetPointPositions: empty on failure, otherwise a copy the caller may
// change freely.
CStatus CICEGeometry::GetTrianglePointIndices(CLongArray& indices) const {
    indices.Clear();
    if (!m_host) return CStatus::Fail;
    const std::vector<int32_t>& triangles = GeometryOf(m_host)->mesh.triangles;
    indices.Resize(static_cast<LONG>(triangles.size()));
    std::copy(triangles.begin(), triangles.end(), indices.GetArray());
    return CStatus::OK;
}

// On failure the matrix keeps its previous contents, unlike the arrays above.
CStatus CICEGeometry::GetTransformation(MATH::CMatrix4f& matrix) const {
    if (!m_host) return CStatus::Fail;
    matrix = GeometryOf(m_host)->transform;
    return CStatus::OK;
}

}  // namespace XSI
