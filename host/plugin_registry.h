// What a plug-in registered while it was loaded: its identity, its node definitions and its commands.
// The XSI registration objects (registrar, node definition, plug-in item, command) point into it.
#pragma once

#include "host/runtime.h"

#include <deque>
#include <string>
#include <vector>

namespace halvarn::host {

/// A node definition under construction, behind an XSI::ICENodeDef.
struct NodeDefinitionDraft {
    NodeDef node;
    std::vector<std::string> customTypes;  // names and type names given to DefineCustomType
    std::vector<uint32_t> portGroups;
};

struct CommandArgument {
    std::string name;
    XSI::CValue defaultValue;
};

struct CommandDef {
    std::string name, scriptName, description, categories;
    std::deque<CommandArgument> arguments;
    XSI::LONG flags = 0;
    XSI::CValue userData;
};

struct PluginRegistry;

/// What an XSI::PluginItem refers to: a registered node or command, by index.
struct RegisteredItem {
    PluginRegistry* registry = nullptr;
    bool command = false;
    size_t index = 0;
};

struct PluginRegistry {
    std::string author, name;
    int versionMajor = 0, versionMinor = 0;
    std::vector<NodeDef> nodes;     // in registration order
    std::deque<CommandDef> commands;  // a deque: commands are referred to by address
    std::deque<NodeDefinitionDraft> drafts;
    std::deque<RegisteredItem> items;

    const NodeDef* FindNode(const std::string& nodeName) const;
    CommandDef* FindCommand(const std::string& commandName);
};

/// Kinds of the host objects behind an XSI::CRef.
enum RefKind : int {
    kNodeContext = 1,     // a NodeInstance: Init, Evaluate and Term contexts
    kCommandContext = 2,  // a CommandCall: Init and Execute contexts of a command
    kCommand = 3,         // a CommandDef
};

/// The context of one call of a command's callback.
struct CommandCall {
    CommandDef* command = nullptr;
    XSI::CValueArray arguments;
};

}  // namespace halvarn::host
