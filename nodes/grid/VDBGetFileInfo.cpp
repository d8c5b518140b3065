// File summary command: the number of grids in a .vdb file and, per grid, its name, value type,
// active voxel count, memory use, class and the range of its active values.
#include "node_frame.h"
#include "grid_types.h"
#include "grid/vdb_file_check.h"
#include "memory_budget.h"

#include <openvdb/openvdb.h>

#include <string>

using namespace halvarn;

namespace {

const CString kPrefix = LogPrefix(L"GETFILEINFO");

/// The grid types that get value lines, in the order they are tested: all but the string grid.
using SummaryGridTypes = VDBGridTypes::Remove<StringGrid>;

void LogInfo(const CString& text) { LogMessage(kPrefix + text, siInfoMsg); }

CString ValueText(bool value) { return CString(CValue(value)); }
CString ValueText(float value) { return ToText(value); }
CString ValueText(double value) { return ToText(value); }
CString ValueText(int32_t value) { return ToText(value); }
/// The low 32 bits, read as a signed 32-bit integer.
CString ValueText(int64_t value) { return ToText(static_cast<int32_t>(static_cast<uint32_t>(value))); }

/// The smallest and largest active value by the values' own < and > (for vectors, lexicographic),
/// both zero when no value is active.
template <class GridT>
void EvalMinMax(const GridT& grid, typename GridT::ValueType& minimum, typename GridT::ValueType& maximum) {
    minimum = maximum = openvdb::zeroVal<typename GridT::ValueType>();
    auto it = grid.cbeginValueOn();
    if (!it) return;
    minimum = maximum = *it;
    for (++it; it; ++it) {
        if (*it < minimum) minimum = *it;
        if (*it > maximum) maximum = *it;
    }
}

template <class T>
void LogValueLines(const T& minimum, const T& maximum) {
    LogInfo(L"MinVal=" + ValueText(minimum));
    LogInfo(L"MaxVal=" + ValueText(maximum));
}

template <class T>
CString ComponentsText(const openvdb::math::Vec3<T>& v) {
    return ValueText(v.x()) + L" | " + ValueText(v.y()) + L" | " + ValueText(v.z());
}

template <class T>
void LogValueLines(const openvdb::math::Vec3<T>& minimum, const openvdb::math::Vec3<T>& maximum) {
    LogInfo(L"MinVal(length)=" + ValueText(minimum.length()));
    LogInfo(L"MaxVal(length)=" + ValueText(maximum.length()));
    LogInfo(L"MinVal(xyz)=" + ComponentsText(minimum));
    LogInfo(L"MaxVal(xyz)=" + ComponentsText(maximum));
}

void LogGridSummary(const openvdb::GridBase::Ptr& grid, const CString& path, int32_t number) {
    const CString separator = L"############################################";
    LogInfo(separator);
    LogInfo(L"VDBFile=" + path);
    LogInfo(L"Grid number in file=" + ToText(number));
    if (!grid) return;
    LogInfo(L"Name=" + CString(grid->getName().c_str()));
    LogInfo(L"DataType=" + CString(grid->valueType().c_str()));
    LogInfo(L"NbActiveVoxels=" + ValueText(static_cast<int64_t>(grid->activeVoxelCount())));
    const int64_t bytes = static_cast<int64_t>(grid->memUsage());
    LogInfo(L"NbAllocatedBytes=" + ToText(bytes) + L"| in MB=" + ToText(bytes / 1048576) + L"| in GB=" +
            ToText(bytes / 1073741824));
    LogInfo(L"GridClass=" + CString(openvdb::GridBase::gridClassToString(grid->getGridClass()).c_str()));
    grid->apply<SummaryGridTypes>([](const auto& typed) {
        typename std::decay_t<decltype(typed)>::ValueType minimum, maximum;
        EvalMinMax(typed, minimum, maximum);
        LogValueLines(minimum, maximum);
    });
    LogInfo(separator);
}

}  // namespace

XSIPLUGINCALLBACK CStatus VDBGetFileInfo_Init(CRef& contextRef) {
    Command command(Context(contextRef).GetSource());
    command.PutDescription(L"Create an instance of VDBGetFileInfo command");
    ArgumentArray arguments = command.GetArguments();
    command.SetFlag(siNoLogging, true);
    arguments.Add(L"VDBFilePath", CValue(CString()));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus VDBGetFileInfo_Execute(CRef& contextRef) {
    const CValueArray arguments(Context(contextRef).GetAttribute(L"Arguments"));
    openvdb::initialize();
    if (arguments.GetCount() != 1) {
        LogMessage(kPrefix + L"Only path to the target vdb file as argument is allowed!", siWarningMsg);
        return CStatus::OK;
    }
    const CString path = CUtils::ResolvePath(CString(arguments[0]));
    const std::string filePath = path.GetAsciiString();

    openvdb::GridPtrVecPtr grids;
    try {
        if (!FitsMemoryBudget(FileReadBytes(CheckVdbFile(filePath)), kPrefix, siWarningMsg)) return CStatus::OK;
        openvdb::io::File file(filePath);
        file.open(false);  // reads at once; a missing file reports "could not open file"
        grids = file.getGrids();
        file.close();
    } catch (const openvdb::Exception& e) {
        LogMessage(kPrefix + CString(e.what()) + L" : " + path, siWarningMsg);
        return CStatus::OK;
    } catch (const std::exception& e) {  // a damaged file may also raise others inside OpenVDB
        LogMessage(kPrefix + CString(e.what()) + L" : " + path, siWarningMsg);
        return CStatus::OK;
    }

    LogInfo(L"Total nbGrids in file=" + ToText(static_cast<int32_t>(grids->size())));
    for (std::size_t i = 0; i < grids->size(); ++i) LogGridSummary((*grids)[i], path, static_cast<int32_t>(i));
    return CStatus::OK;
}
