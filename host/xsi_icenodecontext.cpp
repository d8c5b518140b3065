// The evaluation context of a node instance: its ports' data arrays and index sets.
#include "host/node_instance.h"
#include "host/plugin_registry.h"
#include "host/port_data.h"

namespace XSI {
namespace {

using halvarn::host::InputState;
using halvarn::host::NodeInstance;
using halvarn::host::OutputState;
using halvarn::host::PortData;

// Yields null for a reference of another kind, which the methods below turn into Fail or 0.
NodeInstance* NodeOf(const CRef& ref) {
    return ref.Kind() == halvarn::host::kNodeContext ? static_cast<NodeInstance*>(ref.Object()) : nullptr;
}

PortData* DataOf(const CDataArrayHandle& array) { return static_cast<PortData*>(array.host); }

/// A handle on data: fixed-size elements are handed out as their storage.
CDataArrayHandle HandleOn(const PortData& data, ULONG count, bool constant, bool writable) {
    CDataArrayHandle handle;
    // The handle borrows the host's storage, and the const is cast away because inputs and outputs
    // share one handle type. The writable flag is what makes the setters below refuse an input.
    handle.host = const_cast<PortData*>(&data);
    handle.count = count;
    handle.constant = constant;
    handle.writable = writable;
    // Direct access needs elements of a known size stored side by side. Array structures and types
    // whose ElementSize is 0 get no storage pointer here and must be read through the accessor
    // methods.
    const bool fixedSize = data.structure != siICENodeStructureArray && halvarn::host::ElementSize(data.dataType) > 0;
    if (fixedSize && !data.bytes.empty()) handle.data = const_cast<unsigned char*>(data.bytes.data());
    return handle;
}

/// The stored element that index i of the handle stands for, or false when there is none.
bool StoredIndex(const CDataArrayHandle& array, ULONG i, size_t storedCount, size_t& index) {
    // With a constant handle, every index maps to element 0: index 57 reads element 0 even though
    // one element is stored. Otherwise index 57 with 50 stored elements gives false. Empty storage
    // gives false in both cases.
    index = array.constant ? 0 : i;
    return index < storedCount;
}

}  // namespace

ULONG ICENodeContext::GetEvaluatedOutputPortID() const {
    const NodeInstance* node = NodeOf(m_ref);
    return node ? node->evaluatedPort : 0;
}

// Reports the resolved type, structure and context of a port. The output lookup comes second, so
// it wins if an input has the same ID. The three results are left untouched on failure.
CStatus ICENodeContext::GetPortInfo(ULONG portID, ULONG& dataType, ULONG& structure, ULONG& context) const {
    NodeInstance* node = NodeOf(m_ref);
    const halvarn::host::Resolution* resolved = nullptr;
    if (InputState* input = node ? node->FindInput(portID) : nullptr) resolved = &input->resolved;
    if (OutputState* output = node ? node->FindOutput(portID) : nullptr) resolved = &output->resolved;
    if (!resolved) return CStatus::Fail;
    dataType = resolved->dataType;
    structure = resolved->structure;
    context = resolved->context;
    return CStatus::OK;
}

// Hands out a read-only view of an input. The handle is reset first, so a failed call does not
// leave the caller with an earlier one.
CStatus ICENodeContext::AcquireInputDataArray(CDataArrayHandle& array, ULONG portID, ULONG instance, ULONG dataType,
                                              ULONG structure) const {
    array = CDataArrayHandle();
    NodeInstance* node = NodeOf(m_ref);
    InputState* input = node ? node->FindInput(portID) : nullptr;
    if (!input || !input->data || instance != 0) return CStatus::Fail;
    const PortData& data = *input->data;
    // Both the type resolved for the port and the type of the data that arrived must equal the
    // requested one; nothing is converted.
    if (input->resolved.dataType != dataType || data.dataType != dataType) return CStatus::Fail;
    if (data.structure != structure) return CStatus::Fail;
    // A broadcast input has one element standing for the whole set. With a resolved count of 1000
    // the handle reports 1000 elements and is marked constant, so StoredIndex sends each index to
    // element 0.
    array = HandleOn(data, input->broadcast ? input->resolved.count : data.count, input->broadcast, false);
    return CStatus::OK;
}

// Hands out the writable storage of the output being evaluated. The structure must match exactly,
// but a data type that is still open can be settled by this call.
CStatus ICENodeContext::AcquireOutputDataArray(CDataArrayHandle& array, ULONG dataType, ULONG structure) {
    array = CDataArrayHandle();
    NodeInstance* node = NodeOf(m_ref);
    OutputState* output = node ? node->EvaluatedOutput() : nullptr;
    if (!output || output->resolved.structure != structure) return CStatus::Fail;
    PortData& data = output->Current();
    if (output->resolved.dataType != dataType) {
        // An output of several types takes the first of them that the node asks for.
        const bool unresolved = !halvarn::host::IsSingleType(output->resolved.dataType);
        // The requested type must be a single one and among those the output still allows. Once it
        // is chosen, a later request for another type fails, because the output is no longer
        // unresolved.
        if (!unresolved || !halvarn::host::IsSingleType(dataType) || !(output->resolved.dataType & dataType))
            return CStatus::Fail;
        output->resolved.dataType = dataType;
        // The elements must be laid out for the chosen type before the handle is made, since
        // HandleOn copies the storage pointer and the count.
        halvarn::host::PrepareElements(data, dataType, structure, output->resolved.count);
    }
    array = HandleOn(data, data.count, false, true);
    return CStatus::OK;
}

// The 2D forms are the ordinary acquire calls with the array structure. The elements are then
// reached through GetSubArray.
CStatus ICENodeContext::AcquireInputDataArray2D(CDataArrayHandle& array, ULONG portID, ULONG instance,
                                                ULONG dataType) const {
    return AcquireInputDataArray(array, portID, instance, dataType, siICENodeStructureArray);
}

CStatus ICENodeContext::AcquireOutputDataArray2D(CDataArrayHandle& array, ULONG dataType) {
    return AcquireOutputDataArray(array, dataType, siICENodeStructureArray);
}

// Handles only point into storage owned by the ports, so there is nothing to give back.
CStatus ICENodeContext::ReleaseDataArray(CDataArrayHandle&) const { return CStatus::OK; }

// Passes an input through as the output by copying its whole data, whatever the element kind. Both
// acquire calls must succeed first, so the type and structure checks also apply here.
CStatus ICENodeContext::CopyFromInputDataArray(ULONG dataType, ULONG inputPortID, ULONG instance) {
    CDataArrayHandle input, output;
    // The caller does not name a structure, so it is taken from the input's data. The single
    // structure used when there is no such data has no effect, as acquiring that input then fails.
    const ULONG structure = [&] {
        NodeInstance* node = NodeOf(m_ref);
        InputState* port = node ? node->FindInput(inputPortID) : nullptr;
        return (port && port->data) ? port->data->structure : ULONG(siICENodeStructureSingle);
    }();
    if (!AcquireInputDataArray(input, inputPortID, instance, dataType, structure).Succeeded()) return CStatus::Fail;
    if (!AcquireOutputDataArray(output, dataType, structure).Succeeded()) return CStatus::Fail;
    PortData& target = *DataOf(output);
    target = *DataOf(input);
    // These two lines must follow the assignment, which overwrites both fields with the input's
    // own. For a broadcast input with a resolved count of 1000, the target holds one element but
    // is marked constant with a count of 1000.
    target.constant = input.constant;
    target.count = input.count;  // a constant input's one element stands for all of them
    return CStatus::OK;
}

// Gives a pointer to the stored bytes without copying them. An empty element is a success with a
// null pointer and size 0, so the status must be checked to tell it from a failure.
CStatus ICENodeContext::GetCustomTypeData(const CDataArrayHandle& array, ULONG index, const void*& data,
                                          ULONG& size) const {
    data = nullptr;
    size = 0;
    const PortData* stored = DataOf(array);
    size_t i = 0;
    if (!stored || stored->dataType != siICENodeDataCustomType || !StoredIndex(array, index, stored->blobs.size(), i))
        return CStatus::Fail;
    const std::vector<unsigned char>& blob = stored->blobs[i];
    data = blob.empty() ? nullptr : blob.data();
    size = static_cast<ULONG>(blob.size());
    return CStatus::OK;
}

CStatus ICENodeContext::ResizeCustomTypeData(CDataArrayHandle& array, ULONG index, ULONG size, void*& data) {
    data = nullptr;
    PortData* stored = DataOf(array);
    // The index is compared directly with the storage, without StoredIndex, because the writable
    // handles made here are not constant.
    if (!array.writable || !stored || stored->dataType != siICENodeDataCustomType || index >= stored->blobs.size())
        return CStatus::Fail;
    std::vector<unsigned char>& blob = stored->blobs[index];
    // The old contents are dropped and the new bytes are zero, even when the size is unchanged.
    // Pointers obtained earlier for this element must not be used afterwards.
    blob.assign(size, 0);
    data = blob.empty() ? nullptr : blob.data();
    return CStatus::OK;
}

// The pointer leads into the stored string and holds until that string is changed. The count is in
// wchar_t units, without the terminator.
CStatus ICENodeContext::GetStringData(const CDataArrayHandle& array, ULONG index, const wchar_t*& data,
                                      ULONG& count) const {
    data = nullptr;
    count = 0;
    const PortData* stored = DataOf(array);
    size_t i = 0;
    if (!stored || stored->dataType != siICENodeDataString || !StoredIndex(array, index, stored->strings.size(), i))
        return CStatus::Fail;
    data = stored->strings[i].data();
    count = static_cast<ULONG>(stored->strings[i].size());
    return CStatus::OK;
}

CStatus ICENodeContext::SetStringData(CDataArrayHandle& array, ULONG index, const wchar_t* data, ULONG count) {
    PortData* stored = DataOf(array);
    if (!array.writable || !stored || stored->dataType != siICENodeDataString || index >= stored->strings.size())
        return CStatus::Fail;
    // A null pointer stores an empty string whatever the count. Otherwise exactly count characters
    // are copied, so the text needs no terminator.
    stored->strings[index] = data ? std::wstring(data, count) : std::wstring();
    return CStatus::OK;
}

CStatus ICENodeContext::GetStringData2D(const CDataArrayHandle& array, ULONG index, ULONG subIndex,
                                        const wchar_t*& data, ULONG& count) const {
    data = nullptr;
    count = 0;
    CDataArrayHandle sub;
    // The first index picks the sub-array and the second the string in it. A constant outer array
    // is handled by GetSubArray, where each index leads to the first sub-array.
    if (!GetSubArray(array, index, sub).Succeeded()) return CStatus::Fail;
    return GetStringData(sub, subIndex, data, count);
}

CStatus ICENodeContext::SetStringData2D(CDataArrayHandle& array, ULONG index, ULONG subIndex, const wchar_t* data,
                                        ULONG count) {
    CDataArrayHandle sub;
    // The sub-array handle inherits the writable flag of the outer one, which lets SetStringData
    // accept it.
    if (!array.writable || !GetSubArray(array, index, sub).Succeeded()) return CStatus::Fail;
    return SetStringData(sub, subIndex, data, count);
}

CStatus ICENodeContext::GetSubArray(const CDataArrayHandle& array, ULONG index, CDataArrayHandle& subArray) const {
    subArray = CDataArrayHandle();
    const PortData* stored = DataOf(array);
    size_t i = 0;
    if (!stored || stored->structure != siICENodeStructureArray ||
        !StoredIndex(array, index, stored->subArrays.size(), i))
        return CStatus::Fail;
    const PortData& sub = stored->subArrays[i];
    // A sub-array is not constant itself, even within a constant outer array: its elements are all
    // stored, so the handle uses their real count.
    subArray = HandleOn(sub, sub.count, false, array.writable);
    return CStatus::OK;
}

// Changes the length of one sub-array of an output. Continue with the returned handle, because
// handles taken before the call keep the old count and may point to storage that has moved.
CStatus ICENodeContext::ResizeSubArray(CDataArrayHandle& array, ULONG index, ULONG count, CDataArrayHandle& subArray) {
    subArray = CDataArrayHandle();
    PortData* stored = DataOf(array);
    if (!array.writable || !stored || stored->structure != siICENodeStructureArray ||
        index >= stored->subArrays.size())
        return CStatus::Fail;
    PortData& sub = stored->subArrays[index];
    halvarn::host::ResizeElements(sub, count);
    subArray = HandleOn(sub, sub.count, false, true);
    return CStatus::OK;
}

// The index set is a plain range starting at 0, whose length is the port's resolved count. For a
// broadcast input this is the full count, not the single stored element. Here an input is looked
// up before an output.
CStatus ICENodeContext::AcquireIndexSetFromPort(ULONG portID, ULONG instance, ULONG& first, ULONG& count) const {
    first = 0;
    count = 0;
    NodeInstance* node = NodeOf(m_ref);
    if (!node || instance != 0) return CStatus::Fail;
    if (InputState* input = node->FindInput(portID)) {
        count = input->resolved.count;
    } else if (OutputState* output = node->FindOutput(portID)) {
        count = output->resolved.count;
    } else {
        return CStatus::Fail;
    }
    return CStatus::OK;
}

}  // namespace XSI
