// Load and unload entry points: OpenVDB's initialisation, the plug-in's identity, and the
// registration of its nodes and its command.
#include "node_frame.h"
#include "string_grid.h"

#include <openvdb/openvdb.h>

using namespace XSI;

// Each function is defined in global scope beside its node, as VDB_Debug_Register is; a definition
// inside a namespace would leave the call below unresolved at link time. A new node needs a
// declaration here and a call in XSILoadPlugin.
CStatus VDB_GridToMesh_Register(PluginRegistrar& registrar);
CStatus VDB_MeshToGrid_Register(PluginRegistrar& registrar);
CStatus VDB_GetGridData_Register(PluginRegistrar& registrar);
CStatus VDB_GetValueAtCoordinate_Register(PluginRegistrar& registrar);
CStatus VDB_ParticlesToGrid_Register(PluginRegistrar& registrar);
CStatus VDB_GridIO_Register(PluginRegistrar& registrar);
CStatus VDB_FillBoxGrid_Register(PluginRegistrar& registrar);
CStatus VDB_ChangeGridClass_Register(PluginRegistrar& registrar);
CStatus VDB_Noise_Register(PluginRegistrar& registrar);
CStatus VDB_AdvectLevelSet_Register(PluginRegistrar& registrar);
CStatus VDB_MorphologicalFilter_Register(PluginRegistrar& registrar);
CStatus VDB_RebuildLevelSet_Register(PluginRegistrar& registrar);
CStatus VDB_ResampleGrid_Register(PluginRegistrar& registrar);
CStatus VDB_Transform_Register(PluginRegistrar& registrar);
CStatus VDB_SetValueAtCoordinate_Register(PluginRegistrar& registrar);
CStatus VDB_Platonic_Register(PluginRegistrar& registrar);
CStatus VDB_CreateGrid_Register(PluginRegistrar& registrar);
CStatus VDB_CSG_Register(PluginRegistrar& registrar);
CStatus VDB_CopyGrid_Register(PluginRegistrar& registrar);
CStatus VDB_Morpher_Register(PluginRegistrar& registrar);

// The host looks this entry point up by name, so neither the name nor the callback linkage can
// change.
XSIPLUGINCALLBACK CStatus XSILoadPlugin(PluginRegistrar& registrar) {
    // Registers OpenVDB's built-in grid, transform and metadata types, without which grids cannot
    // be read from files by type name. Repeated calls do no harm, so a plug-in reload in the same
    // process is fine.
    openvdb::initialize();
    halvarn::RegisterStringGrid();

    registrar.PutAuthor(L"Pellivar");
    registrar.PutName(L"Halvarn");
    registrar.PutVersion(1, 0);

    // The host lists the nodes in this order; no result is examined. The full order:
    // GridToMesh, MeshToGrid, GetGridData, GetValueAtCoordinate, ParticlesToGrid, GridIO,
    // FillBoxGrid, ChangeGridClass, Noise, AdvectLevelSet, MorphologicalFilter, RebuildLevelSet,
    // ResampleGrid, Transform, SetValueAtCoordinate, Platonic, CreateGrid, CSG, CopyGrid, Morpher.
    VDB_GridToMesh_Register(registrar);
    VDB_MeshToGrid_Register(registrar);
    VDB_GetGridData_Register(registrar);
    VDB_GetValueAtCoordinate_Register(registrar);
    VDB_ParticlesToGrid_Register(registrar);
    VDB_GridIO_Register(registrar);
    VDB_FillBoxGrid_Register(registrar);
    VDB_ChangeGridClass_Register(registrar);
    VDB_Noise_Register(registrar);
    VDB_AdvectLevelSet_Register(registrar);
    VDB_MorphologicalFilter_Register(registrar);
    VDB_RebuildLevelSet_Register(registrar);
    VDB_ResampleGrid_Register(registrar);
    VDB_Transform_Register(registrar);
    VDB_SetValueAtCoordinate_Register(registrar);
    VDB_Platonic_Register(registrar);
    VDB_CreateGrid_Register(registrar);
    VDB_CSG_Register(registrar);
    VDB_CopyGrid_Register(registrar);
    VDB_Morpher_Register(registrar);

    // The command's name and its scripting name are the same; the host derives the names of the
    // command's callbacks from it.
    registrar.RegisterCommand(L"VDBGetFileInfo", L"VDBGetFileInfo");

    // Reports success even when a registration above failed, so one broken node does not stop the
    // others from loading.
    return CStatus::OK;
}

// Takes the name from the registrar, so the message follows whatever PutName was given at load.
XSIPLUGINCALLBACK CStatus XSIUnloadPlugin(const PluginRegistrar& registrar) {
    halvarn::LogMessage(registrar.GetName() + L" has been unloaded.", siVerboseMsg);
    return CStatus::OK;
}
