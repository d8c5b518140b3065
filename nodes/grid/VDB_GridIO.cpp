// Grid file node: passes its input through, reads one named grid from a .vdb file, or writes
// its input grid to a .vdb file and passes the input through.
#include "node_frame.h"
#include "string_grid.h"
#include "grid/vdb_file_check.h"
#include "memory_budget.h"

#include <openvdb/openvdb.h>

#include <iomanip>
#include <sstream>
#include <string>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"GRIDIO");

enum Mode : LONG { kReading = 1, kWriting = 2 };

struct VDB_GridIO_Cache : VDBGridCache {
    CString lastPath;  // the full file path
    CString lastName;  // the grid name (empty in writing mode)
    LONG lastMode = 0;
    int64_t lastInputStamp = kNoStamp;  // the input's stamp in writing mode, kNoStamp in reading mode
    bool lastOverride = false;
};

/// The first "$F" token of name, with an optional width digit after it, is removed and the
/// frame number, zero-filled to that width, is appended at the end of the name.
std::string ExpandFrameToken(std::string name, int32_t frame) {
    const std::size_t token = name.find("$F");
    if (token == std::string::npos) return name;
    int width = 0;
    std::size_t tokenLength = 2;
    if (token + 2 < name.size() && name[token + 2] >= '0' && name[token + 2] <= '9') {
        width = name[token + 2] - '0';
        tokenLength = 3;
    }
    name.erase(token, tokenLength);
    std::ostringstream number;
    number << std::setfill('0') << std::setw(width) << frame;  // the fill comes before a sign: "00-5"
    return name + number.str();
}

/// The change test: stores all five values and answers true when any of them differs.
bool GridIOChanged(VDB_GridIO_Cache& cache, const CString& path, const CString& name, LONG mode, int64_t stamp,
                   bool overrideName) {
    if (path == cache.lastPath && name == cache.lastName && mode == cache.lastMode &&
        stamp == cache.lastInputStamp && overrideName == cache.lastOverride)
        return false;
    cache.lastPath = path;
    cache.lastName = name;
    cache.lastMode = mode;
    cache.lastInputStamp = stamp;
    cache.lastOverride = overrideName;
    return true;
}

void VDB_GridIO_Read(VDB_GridIO_Cache& cache, const std::string& path, const std::string& gridName,
                     std::clock_t start) {
    bool fits = true;
    const bool read = RunGuarded(kPrefix, siWarningMsg, [&] {
        fits = FitsMemoryBudget(GridReadBytes(CheckVdbGrid(path, gridName), gridName), kPrefix, siWarningMsg);
        if (!fits) return;
        openvdb::io::File file(path);
        file.open(false);  // reads at once; a missing file reports "could not open file"
        cache.grid = file.readGrid(gridName);
        cache.stamp = NextStamp();
        file.close();
        LogMessage(kPrefix + L"Readed at=" + StampText(cache.stamp), siInfoMsg);
        LogElapsed(start, kPrefix);
    });
    if (!read || !fits) {
        cache.lastPath.Clear();
        cache.lastName.Clear();
        cache.grid.reset();
    }
}

/// Writes a shallow copy of the input grid (its tree shared, its metadata and transform copied):
/// the override name goes on the copy, so the upstream grid is never renamed, and the file is the same.
void VDB_GridIO_Write(const VDBGridCache& input, const std::string& path, const std::string* overrideName,
                      std::clock_t start) {
    openvdb::GridBase::Ptr written = input.grid->copyGrid();
    if (overrideName) written->setName(*overrideName);
    RunGuarded(kPrefix, siWarningMsg, [&] {
        openvdb::io::File file(path);
        file.write(openvdb::GridPtrVec{written}, openvdb::MetaMap());
        file.close();
        LogMessage(kPrefix + L"Writed at=" + StampText(input.stamp), siInfoMsg);
        LogElapsed(start, kPrefix);
    });
}

PortRow ParameterRow(ULONG id, const wchar_t* name, const wchar_t* scriptName, ULONG dataType,
                     const CValue& defaultValue) {
    PortRow row = InputRow(id, name, scriptName, dataType, defaultValue);
    row.contextConstraint = port::ContextConstraint;
    return row;
}

}  // namespace

CStatus VDB_GridIO_Register(PluginRegistrar& registrar) {
    const std::vector<PortRow> ports = {
        GridInputRow(0, L"In VDB Grid", L"inVDBGrid"),
        ParameterRow(2, L"FilePath", L"FilePath", port::String, CValue(L"[Project Path]/VDB_Grids/[Scene]")),
        ParameterRow(4, L"FileName", L"FileName", port::String, CValue(L"VDBGrids$F4")),
        ParameterRow(8, L"ReadingGridName", L"GridName", port::String, CValue(L"density")),
        ParameterRow(9, L"OverrideNameOnWriting", L"OverrideNameOnWriting", port::Bool, CValue(true)),
        ParameterRow(5, L"Frame", L"Frame", port::Integer, CValue()),
        ParameterRow(1, L"Mode", L"Mode", port::Integer, CValue(LONG(0))),
        GridOutputRow(200, L"Out VDB Grid", L"outVDBGrid"),
    };
    return DefineNode(registrar, L"VDB_GridIO", L"VDB Grid IO", ports);
}

XSIPLUGINCALLBACK CStatus VDB_GridIO_Init(CRef& contextRef) {
    openvdb::initialize();
    return CreateNodeCache<VDB_GridIO_Cache>(contextRef, kPrefix);
}

XSIPLUGINCALLBACK CStatus VDB_GridIO_Evaluate(ICENodeContext& context) {
    if (context.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
    auto* cache = GetNodeCache<VDB_GridIO_Cache>(context, kPrefix);
    if (!cache) return CStatus::Fail;

    CDataArrayCustomType output(context);  // acquired before any mode, as the host expects
    const LONG mode = ReadInteger(context, 1);
    if (mode < kReading) {
        context.CopyFromInputDataArray(siICENodeDataCustomType, 0, 0);
        return CStatus::OK;
    }

    const std::clock_t start = std::clock();
    const LONG frame = ReadInteger(context, 5);
    const CString folder = ReadString(context, 2);
    const CString fileName = ReadString(context, 4);
    const CString gridName = ReadString(context, 8);
    const bool overrideName = ReadBool(context, 9);
    const CString path = CUtils::ResolveTokenString(folder, CTime(), false, CStringArray(), CStringArray()) +
                         CUtils::Slash() + CString(ExpandFrameToken(fileName.GetAsciiString(), frame).c_str()) +
                         L".vdb";
    const std::string filePath = path.GetAsciiString();
    const std::string gridNameText = gridName.GetAsciiString();

    if (mode == kReading) {
        // The answer is not used: the file is read at every evaluation.
        GridIOChanged(*cache, path, CString(ExpandFrameToken(gridNameText, frame).c_str()), kReading, kNoStamp,
                      overrideName);
        VDB_GridIO_Read(*cache, filePath, gridNameText, start);
        PublishGridCache(context, cache);
        return CStatus::OK;
    }

    const VDBGridCache* input = GetInputGridCache(context, 0, *cache);
    if (!input) {
        LogMessage(kPrefix + L"Empty grid on input", siInfoMsg);
        return CStatus::OK;
    }
    if (GridIOChanged(*cache, path, CString(), kWriting, input->stamp, overrideName))
        VDB_GridIO_Write(*input, filePath, overrideName ? &gridNameText : nullptr, start);
    context.CopyFromInputDataArray(siICENodeDataCustomType, 0, 0);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDB_GridIO_Term(CRef& contextRef) {
    return DeleteNodeCache<VDB_GridIO_Cache>(contextRef, kPrefix);
}
