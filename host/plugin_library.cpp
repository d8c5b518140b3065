// A plug-in's shared library, opened with dlopen, and its callbacks found by name.
#include "host/plugin_library.h"

#include "host/runtime.h"

#include <dlfcn.h>

#include <algorithm>

namespace halvarn::host {

PluginLibrary::PluginLibrary(const std::string& path) : m_path(path) {
    dlerror();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* reason = dlerror();
        std::string text = reason ? reason : "unknown reason";
        std::replace(text.begin(), text.end(), '\n', ' ');
        throw HostError("cannot load plug-in \"" + path + "\": " + text);
    }
}

PluginLibrary::~PluginLibrary() {
    if (m_handle) dlclose(m_handle);
}

void* PluginLibrary::Symbol(const std::string& name) const {
    return dlsym(m_handle, name.c_str());
}

}  // namespace halvarn::host
