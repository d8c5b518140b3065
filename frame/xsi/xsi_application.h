// Registration, log, node definitions, contexts, commands and path helpers of the host.
#pragma once

#include "xsi_value.h"

namespace XSI {

/// An opaque reference to a host object (a context, a command).
class CRef {
public:
    CRef() = default;
    CRef(void* object, int kind) : m_object(object), m_kind(kind) {}
    bool IsValid() const { return m_object != nullptr; }
    void* Object() const { return m_object; }
    int Kind() const { return m_kind; }

private:
    void* m_object = nullptr;
    int m_kind = 0;
};

/// A definition of an ICE node under construction.
class XSI_HOST_API ICENodeDef {
public:
    ICENodeDef() = default;
    explicit ICENodeDef(void* host) : m_host(host) {}
    bool IsValid() const { return m_host != nullptr; }

    CStatus PutColor(LONG red, LONG green, LONG blue);
    CStatus PutThreadingModel(LONG model);
    CStatus DefineCustomType(const CString& name, const CString& typeName, const CString& description,
                             LONG red, LONG green, LONG blue);
    CStatus AddPortGroup(ULONG groupID, ULONG minInstances, ULONG maxInstances, const CString& name);
    CStatus AddInputPort(ULONG portID, ULONG groupID, ULONG dataType, ULONG structure, ULONG context,
                         const CString& name, const CString& scriptName,
                         const CValue& defaultValue = CValue(), const CValue& minimum = CValue(),
                         const CValue& maximum = CValue(), ULONG typeConstraint = siICENodeNoConstraint,
                         ULONG structureConstraint = siICENodeNoConstraint,
                         ULONG contextConstraint = siICENodeNoConstraint);
    CStatus AddInputPort(ULONG portID, ULONG groupID, const CStringArray& customTypes, ULONG structure,
                         ULONG context, const CString& name, const CString& scriptName,
                         ULONG typeConstraint = siICENodeNoConstraint,
                         ULONG structureConstraint = siICENodeNoConstraint,
                         ULONG contextConstraint = siICENodeNoConstraint);
    CStatus AddOutputPort(ULONG portID, ULONG dataType, ULONG structure, ULONG context, const CString& name,
                          const CString& scriptName, ULONG typeConstraint = siICENodeNoConstraint,
                          ULONG structureConstraint = siICENodeNoConstraint,
                          ULONG contextConstraint = siICENodeNoConstraint);
    CStatus AddOutputPort(ULONG portID, const CStringArray& customTypes, ULONG structure, ULONG context,
                          const CString& name, const CString& scriptName,
                          ULONG typeConstraint = siICENodeNoConstraint,
                          ULONG structureConstraint = siICENodeNoConstraint,
                          ULONG contextConstraint = siICENodeNoConstraint);

    void* Host() const { return m_host; }

private:
    void* m_host = nullptr;
};

class XSI_HOST_API Factory {
public:
    ICENodeDef CreateICENodeDef(const CString& name, const CString& displayName);
};

class XSI_HOST_API Application {
public:
    /// Appends one line to the host's log.
    CStatus LogMessage(const CString& text, siSeverityType severity = siInfoMsg) const;
    Factory GetFactory() const { return Factory(); }
};

/// A registered item (node or command) of a plug-in.
class XSI_HOST_API PluginItem {
public:
    PluginItem() = default;
    explicit PluginItem(void* host) : m_host(host) {}
    bool IsValid() const { return m_host != nullptr; }
    CStatus PutCategories(const CString& categories);

private:
    void* m_host = nullptr;
};

class XSI_HOST_API SIObject {
public:
    SIObject() = default;
    explicit SIObject(void* host) : m_host(host) {}
    CString GetName() const;

protected:
    void* m_host = nullptr;
};

/// What the host hands to a plug-in's load and unload entry points.
class XSI_HOST_API PluginRegistrar : public SIObject {
public:
    using SIObject::SIObject;
    CStatus PutAuthor(const CString& author);
    CStatus PutName(const CString& name);
    CStatus PutVersion(LONG major, LONG minor);
    PluginItem RegisterICENode(const ICENodeDef& definition);
    PluginItem RegisterCommand(const CString& name, const CString& scriptName);
};

/// The context of a callback: user data of a node instance, or a running command.
class XSI_HOST_API Context {
public:
    Context() = default;
    explicit Context(const CRef& ref) : m_ref(ref) {}
    CValue GetUserData() const;
    CStatus PutUserData(const CValue& value);
    /// The object the callback is about (the command for command callbacks).
    CRef GetSource() const;
    CValue GetAttribute(const CString& name) const;

protected:
    CRef m_ref;
};

class XSI_HOST_API Argument {
public:
    Argument() = default;
    explicit Argument(void* host) : m_host(host) {}

private:
    void* m_host = nullptr;
};

class XSI_HOST_API ArgumentArray {
public:
    ArgumentArray() = default;
    explicit ArgumentArray(void* host) : m_host(host) {}
    Argument Add(const CString& name, const CValue& defaultValue = CValue());

private:
    void* m_host = nullptr;
};

class XSI_HOST_API Command {
public:
    Command() = default;
    explicit Command(const CRef& ref) : m_ref(ref) {}
    CStatus PutDescription(const CString& description);
    ArgumentArray GetArguments() const;
    CStatus SetFlag(LONG flag, bool on);

private:
    CRef m_ref;
};

/// Command flag: the host does not record the command's call (LogMessage still logs).
constexpr LONG siNoLogging = 0x800000;

class XSI_HOST_API CUtils {
public:
    /// The path with the host's path rules applied (unchanged when no rule applies).
    static CString ResolvePath(const CString& path);
    /// Replaces the host's bracketed tokens, such as "[Project Path]" and "[Scene]".
    static CString ResolveTokenString(const CString& text, const CTime& time, bool listTokens,
                                      const CStringArray& extraTokens, const CStringArray& extraValues);
    static CString Slash();
};

}  // namespace XSI
