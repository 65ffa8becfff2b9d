// Opening host libraries at run time, through GLib's modules.

#include "base/util/host_library.h"

#include <gmodule.h>

namespace zova {

HostLibrary::~HostLibrary() {
    if (module_) {
        g_module_close(static_cast<GModule*>(module_));
    }
}

bool HostLibrary::open(const char* soname, Error** errp) {
    module_ = g_module_open(soname, G_MODULE_BIND_LOCAL);
    if (!module_) {
        // The loader's text names the library and the cause.
        error_set_msg(errp, "%s", g_module_error());
        return false;
    }
    return true;
}

void* HostLibrary::symbol(const char* name, Error** errp) {
    void* address = nullptr;
    if (!module_ || !g_module_symbol(static_cast<GModule*>(module_), name, &address) || !address) {
        error_set_msg(errp, "%s is missing from %s", name,
                      module_ ? g_module_name(static_cast<GModule*>(module_)) : "a library that is not open");
        return nullptr;
    }
    return address;
}

}  // namespace zova
