// Callback contexts (a node instance's user data, a running command) and commands.
#include "host/node_instance.h"
#include "host/plugin_registry.h"

namespace XSI {
namespace {

using halvarn::host::CommandArgument;
using halvarn::host::CommandCall;
using halvarn::host::CommandDef;
using halvarn::host::NodeInstance;

/// The user data slot behind a context, or null.
CValue* UserDataOf(const CRef& ref) {
    switch (ref.Kind()) {
    // A node context has its own user data for each node instance, while a command context reaches
    // the slot on the command itself, so successive calls of one command share it.
    case halvarn::host::kNodeContext: return &static_cast<NodeInstance*>(ref.Object())->userData;
    case halvarn::host::kCommandContext: return &static_cast<CommandCall*>(ref.Object())->command->userData;
    default: return nullptr;
    }
}

CommandDef* CommandOf(const CRef& ref) {
    return ref.Kind() == halvarn::host::kCommand ? static_cast<CommandDef*>(ref.Object()) : nullptr;
}

}  // namespace

// Returns a copy of the slot, or an empty value when the context is invalid or of a kind without
// user data. The caller cannot tell that case from a slot that holds an empty value.
CValue Context::GetUserData() const {
    const CValue* userData = m_ref.IsValid() ? UserDataOf(m_ref) : nullptr;
    return userData ? *userData : CValue();
}

CStatus Context::PutUserData(const CValue& value) {
    CValue* userData = m_ref.IsValid() ? UserDataOf(m_ref) : nullptr;
    if (!userData) return CStatus::Fail;
    *userData = value;
    return CStatus::OK;
}

// For a command context the source is the command being run, retagged as kCommand so that
// CommandOf accepts it.
CRef Context::GetSource() const {
    if (m_ref.IsValid() && m_ref.Kind() == halvarn::host::kCommandContext)
        return CRef(static_cast<CommandCall*>(m_ref.Object())->command, halvarn::host::kCommand);
    return m_ref;  // a node's context is about the node instance itself
}

// "Arguments" on a command context is the one attribute answered here; other names and other
// contexts give an empty value.
CValue Context::GetAttribute(const CString& name) const {
    if (m_ref.IsValid() && m_ref.Kind() == halvarn::host::kCommandContext && name == CString(L"Arguments"))
        return CValue(static_cast<CommandCall*>(m_ref.Object())->arguments);
    return CValue();
}

CStatus Command::PutDescription(const CString& description) {
    CommandDef* command = CommandOf(m_ref);
    if (!command) return CStatus::Fail;
    command->description = description.GetAsciiString();
    return CStatus::OK;
}

// On a reference that is not a command the array gets a null host, and Add then returns an empty
// Argument.
ArgumentArray Command::GetArguments() const { return ArgumentArray(CommandOf(m_ref)); }

CStatus Command::SetFlag(LONG flag, bool on) {
    CommandDef* command = CommandOf(m_ref);
    if (!command) return CStatus::Fail;
    // Only the bits in flag change: with flags 5, switching 4 off leaves 1, and switching 2 on
    // gives 7.
    command->flags = on ? (command->flags | flag) : (command->flags & ~flag);
    return CStatus::OK;
}

Argument ArgumentArray::Add(const CString& name, const CValue& defaultValue) {
    auto* command = static_cast<CommandDef*>(m_host);
    if (!command) return Argument();
    // The returned Argument refers to the entry stored in the command, not to a copy of it.
    return Argument(&command->arguments.emplace_back(CommandArgument{name.GetAsciiString(), defaultValue}));
}

}  // namespace XSI
