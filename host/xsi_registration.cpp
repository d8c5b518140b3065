// Registration: the plug-in registrar, node definitions under construction and registered items.
#include "host/runtime_impl.h"

#include <algorithm>

namespace XSI {
namespace {

using halvarn::host::CommandDef;
using halvarn::host::NodeDefinitionDraft;
using halvarn::host::PluginRegistry;
using halvarn::host::PortDef;
using halvarn::host::RegisteredItem;

// The public objects carry their host side as an untyped pointer. A null stays null through these
// casts, so callers can test the result.
NodeDefinitionDraft* DraftOf(void* host) { return static_cast<NodeDefinitionDraft*>(host); }
PluginRegistry* RegistryOf(void* host) { return static_cast<PluginRegistry*>(host); }

std::string Text(const CString& text) { return text.GetAsciiString(); }

bool HasPortGroup(const NodeDefinitionDraft& draft, ULONG groupID) {
    return std::find(draft.portGroups.begin(), draft.portGroups.end(), groupID) != draft.portGroups.end();
}

// A clash in either the ID or the script name is enough. Inputs and outputs share one list, so
// after an input 1 named "radius", an output 2 named "radius" is refused too.
bool HasPortID(const NodeDefinitionDraft& draft, ULONG portID, const CString& scriptName) {
    const std::string script = Text(scriptName);
    return std::any_of(draft.node.ports.begin(), draft.node.ports.end(),
                       [&](const PortDef& port) { return port.id == portID || port.scriptName == script; });
}

/// Records a port; Fail for a port id or script name already used, or an undeclared group.
CStatus AddPort(void* host, PortDef port, const CString& name, const CString& scriptName) {
    // The four port methods end here, which keeps their checks the same. Nothing is recorded
    // unless all checks pass.
    NodeDefinitionDraft* draft = DraftOf(host);
    if (!draft || HasPortID(*draft, port.id, scriptName)) return CStatus::Fail;
    // AddPortGroup must have been called for the group before its input ports are added. Outputs
    // have no group and skip this check.
    if (port.input && !HasPortGroup(*draft, port.group)) return CStatus::Fail;
    port.name = Text(name);
    port.scriptName = Text(scriptName);
    draft->node.ports.push_back(std::move(port));
    return CStatus::OK;
}

/// The custom type names, each defined by DefineCustomType; false when one is not.
bool ReadCustomTypes(const NodeDefinitionDraft* draft, const CStringArray& customTypes,
                     std::vector<std::string>& names) {
    // An empty list is refused, since the port would then accept no type at all. The null check
    // covers a definition without a host, whose draft pointer is passed on unchecked by the
    // callers.
    if (!draft || customTypes.GetCount() == 0) return false;
    for (LONG i = 0; i < customTypes.GetCount(); ++i) {
        const std::string name = Text(customTypes[i]);
        // DefineCustomType must come before the ports that use the type. On a failure the names
        // read so far stay in the list, but the callers then discard the port that holds them.
        if (std::find(draft->customTypes.begin(), draft->customTypes.end(), name) == draft->customTypes.end())
            return false;
        names.push_back(name);
    }
    return true;
}

// Fills in what inputs and outputs have in common. Names are added by AddPort, while the group,
// the value limits and the custom types are set by the methods that need them.
PortDef MakePort(ULONG portID, bool input, ULONG dataType, ULONG structure, ULONG context, ULONG typeConstraint,
                 ULONG structureConstraint, ULONG contextConstraint) {
    PortDef port;
    port.id = portID;
    port.input = input;
    port.dataType = dataType;
    port.structure = structure;
    port.context = context;
    port.typeConstraint = typeConstraint;
    port.structureConstraint = structureConstraint;
    port.contextConstraint = contextConstraint;
    return port;
}

}  // namespace

CStatus ICENodeDef::PutColor(LONG red, LONG green, LONG blue) {
    if (!m_host) return CStatus::Fail;
    int* color = DraftOf(m_host)->node.color;
    color[0] = red, color[1] = green, color[2] = blue;
    return CStatus::OK;
}

CStatus ICENodeDef::PutThreadingModel(LONG model) {
    if (!m_host) return CStatus::Fail;
    DraftOf(m_host)->node.threadingModel = model;
    return CStatus::OK;
}

// Records the names that later port definitions may refer to; the remaining arguments are not
// used. Defining a type again succeeds without adding it twice.
CStatus ICENodeDef::DefineCustomType(const CString& name, const CString& typeName, const CString&, LONG, LONG,
                                     LONG) {
    if (!m_host || name.IsEmpty()) return CStatus::Fail;
    std::vector<std::string>& types = DraftOf(m_host)->customTypes;
    // Both names are recorded, so a port may refer to the type by either of them. An empty type
    // name is skipped, while an empty first name has already been refused.
    for (const CString* text : {&name, &typeName}) {
        const std::string defined = Text(*text);
        if (!defined.empty() && std::find(types.begin(), types.end(), defined) == types.end()) types.push_back(defined);
    }
    return CStatus::OK;
}

// A group ID can be declared once per definition. Only the ID is kept, as it is all that the check
// in AddPort needs.
CStatus ICENodeDef::AddPortGroup(ULONG groupID, ULONG, ULONG, const CString&) {
    if (!m_host || HasPortGroup(*DraftOf(m_host), groupID)) return CStatus::Fail;
    DraftOf(m_host)->portGroups.push_back(groupID);
    return CStatus::OK;
}

// Adds an input of one or more built-in types. The default value and the limits are stored as
// given and are not compared with each other or with the data type.
CStatus ICENodeDef::AddInputPort(ULONG portID, ULONG groupID, ULONG dataType, ULONG structure, ULONG context,
                                 const CString& name, const CString& scriptName, const CValue& defaultValue,
                                 const CValue& minimum, const CValue& maximum, ULONG typeConstraint,
                                 ULONG structureConstraint, ULONG contextConstraint) {
    if (dataType == 0 || dataType == siICENodeDataCustomType) return CStatus::Fail;  // custom types go by name
    PortDef port = MakePort(portID, true, dataType, structure, context, typeConstraint, structureConstraint,
                            contextConstraint);
    port.group = groupID;
    port.defaultValue = defaultValue;
    port.minimum = minimum;
    port.maximum = maximum;
    return AddPort(m_host, std::move(port), name, scriptName);
}

// Adds an input that accepts the named custom types. This form takes no default value or limits,
// so those fields keep the initial values of PortDef.
CStatus ICENodeDef::AddInputPort(ULONG portID, ULONG groupID, const CStringArray& customTypes, ULONG structure,
                                 ULONG context, const CString& name, const CString& scriptName, ULONG typeConstraint,
                                 ULONG structureConstraint, ULONG contextConstraint) {
    PortDef port = MakePort(portID, true, siICENodeDataCustomType, structure, context, typeConstraint,
                            structureConstraint, contextConstraint);
    port.group = groupID;
    // The names must be read before the port is moved into AddPort, because they are stored in the
    // port itself.
    if (!ReadCustomTypes(DraftOf(m_host), customTypes, port.customTypes)) return CStatus::Fail;
    return AddPort(m_host, std::move(port), name, scriptName);
}

CStatus ICENodeDef::AddOutputPort(ULONG portID, ULONG dataType, ULONG structure, ULONG context, const CString& name,
                                  const CString& scriptName, ULONG typeConstraint, ULONG structureConstraint,
                                  ULONG contextConstraint) {
    // As with inputs, a custom type must come through the overload that takes names; the bare type
    // value would leave the port without any.
    if (dataType == 0 || dataType == siICENodeDataCustomType) return CStatus::Fail;
    return AddPort(m_host,
                   MakePort(portID, false, dataType, structure, context, typeConstraint, structureConstraint,
                            contextConstraint),
                   name, scriptName);
}

// Adds an output of custom types. Only the names set it apart from the built-in form, and they
// must already be defined in the same draft.
CStatus ICENodeDef::AddOutputPort(ULONG portID, const CStringArray& customTypes, ULONG structure, ULONG context,
                                  const CString& name, const CString& scriptName, ULONG typeConstraint,
                                  ULONG structureConstraint, ULONG contextConstraint) {
    PortDef port = MakePort(portID, false, siICENodeDataCustomType, structure, context, typeConstraint,
                            structureConstraint, contextConstraint);
    if (!ReadCustomTypes(DraftOf(m_host), customTypes, port.customTypes)) return CStatus::Fail;
    return AddPort(m_host, std::move(port), name, scriptName);
}

// Starts a new draft in the registry, and the returned object points to it. The draft is not a
// registered node until RegisterICENode copies it. Without a runtime, a registry or a name the
// returned object has no host, and its methods fail.
ICENodeDef Factory::CreateICENodeDef(const CString& name, const CString& displayName) {
    halvarn::host::Runtime::Impl* runtime = halvarn::host::CurrentRuntime();
    if (!runtime || !runtime->registry || name.IsEmpty()) return ICENodeDef();
    NodeDefinitionDraft& draft = runtime->registry->drafts.emplace_back();
    draft.node.name = Text(name);
    draft.node.displayName = Text(displayName);
    return ICENodeDef(&draft);
}

CStatus PluginItem::PutCategories(const CString& categories) {
    auto* item = static_cast<RegisteredItem*>(m_host);
    if (!item) return CStatus::Fail;
    // An item stores a position and a flag telling which list it refers to. Unlike a pointer to
    // the entry, the position stays right when later registrations make the list grow.
    if (item->command)
        item->registry->commands[item->index].categories = Text(categories);
    else
        item->registry->nodes[item->index].categories = Text(categories);
    return CStatus::OK;
}

// The name is the one set through PluginRegistrar::PutName; without a host the result is empty.
CString SIObject::GetName() const {
    return m_host ? CString(RegistryOf(m_host)->name.c_str()) : CString();
}

CStatus PluginRegistrar::PutAuthor(const CString& author) {
    if (!m_host) return CStatus::Fail;
    RegistryOf(m_host)->author = Text(author);
    return CStatus::OK;
}

CStatus PluginRegistrar::PutName(const CString& name) {
    if (!m_host) return CStatus::Fail;
    RegistryOf(m_host)->name = Text(name);
    return CStatus::OK;
}

CStatus PluginRegistrar::PutVersion(LONG major, LONG minor) {
    if (!m_host) return CStatus::Fail;
    RegistryOf(m_host)->versionMajor = major;
    RegistryOf(m_host)->versionMinor = minor;
    return CStatus::OK;
}

// Registers a copy of the drafted node. Ports, colour and threading model must be set before this
// call, because later changes to the draft do not reach the copy.
PluginItem PluginRegistrar::RegisterICENode(const ICENodeDef& definition) {
    PluginRegistry* registry = RegistryOf(m_host);
    const auto* draft = static_cast<const NodeDefinitionDraft*>(definition.Host());
    // Node names must be unique. The check is made here and not when the draft is created, so two
    // drafts may share a name but only the first one registered is accepted.
    if (!registry || !draft || registry->FindNode(draft->node.name)) return PluginItem();
    registry->nodes.push_back(draft->node);
    // The new node is the last in the list, so its index is the size less one: the third node gets
    // index 2. The false marks the item as a node.
    return PluginItem(&registry->items.emplace_back(RegisteredItem{registry, false, registry->nodes.size() - 1}));
}

PluginItem PluginRegistrar::RegisterCommand(const CString& name, const CString& scriptName) {
    PluginRegistry* registry = RegistryOf(m_host);
    // Only the name has to be unique; the script name is not compared.
    if (!registry || name.IsEmpty() || registry->FindCommand(Text(name))) return PluginItem();
    CommandDef& command = registry->commands.emplace_back();
    command.name = Text(name);
    command.scriptName = Text(scriptName);
    // The true makes PutCategories look in the command list instead of the node list.
    return PluginItem(&registry->items.emplace_back(RegisteredItem{registry, true, registry->commands.size() - 1}));
}

}  // namespace XSI

namespace halvarn::host {

// Compares names exactly, including case, and gives null when there is no match. RegisterICENode
// relies on that null to accept a new name.
const NodeDef* PluginRegistry::FindNode(const std::string& nodeName) const {
    for (const NodeDef& node : nodes)
        if (node.name == nodeName) return &node;
    return nullptr;
}

// The result is not const, so a caller can change the registered command through it.
CommandDef* PluginRegistry::FindCommand(const std::string& commandName) {
    for (CommandDef& command : commands)
        if (command.name == commandName) return &command;
    return nullptr;
}

}  // namespace halvarn::host
