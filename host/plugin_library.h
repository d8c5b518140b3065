// A plug-in's shared library, opened with dlopen, and its callbacks found by name.
#pragma once

#include <string>

namespace halvarn::host {

class PluginLibrary {
public:
    /// dlopen with RTLD_NOW | RTLD_LOCAL. Throws HostError when the library cannot be loaded.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();  // dlclose
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    /// The exported function of that name, or null.
    template <class Function>
    Function Find(const std::string& name) const {
        return reinterpret_cast<Function>(Symbol(name));
    }
    const std::string& Path() const { return m_path; }

private:
    void* Symbol(const std::string& name) const;

    std::string m_path;
    void* m_handle = nullptr;
};

}  // namespace halvarn::host
