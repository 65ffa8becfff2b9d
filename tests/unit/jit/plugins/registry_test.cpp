// The plugin registry: uninstalling a plugin while another thread is calling one of its callbacks.

#include <dlfcn.h>
#include <gmodule.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "jit/plugins/hooks.h"
#include "jit/plugins/plugin.h"
#include "machine/cpu/cpu.h"

namespace zova {
namespace {

// Looks beside the running executable, whatever the working directory. readlink adds no
// terminator, so its length is used; if it fails, the bare file name remains.
std::string held_plugin_path() {
    char exe[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    const std::string self(exe, length > 0 ? size_t(length) : 0);
    return self.substr(0, self.rfind('/') + 1) + "zova-test-held-plugin.so";
}

// RTLD_NOLOAD finds only a library already in memory. A hit adds a reference, and dlclose drops it
// again so that the probe does not keep the library loaded.
bool library_loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        dlclose(handle);
    }
    return handle != nullptr;
}

std::atomic<bool> entered = false;
std::atomic<bool> released = false;
void* idle_function = nullptr;
zova_plugin_id_t installed = 0;

// Called from inside the library on the idle thread. It reports its arrival before it blocks, and
// returns at once if already released.
void hold_idle() {
    entered = true;
    entered.notify_all();
    released.wait(false);
}

int install_idle(zova_plugin_id_t id, const zova_plugin_info_t*, int, char**) {
    installed = id;
    plugin_register_cb(id, PLUGIN_EV_VCPU_IDLE, idle_function);
    return 0;
}

// A vCPU goes idle outside guest code, where the safe point of an uninstall does not wait for it.
TEST(PluginRegistry, UninstallKeepsTheLibraryUntilAnIdleCallbackUnderWayReturns) {
    const std::string path = held_plugin_path();
    GModule* library = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
    ASSERT_TRUE(library) << g_module_error();
    void* set_hold = nullptr;
    ASSERT_TRUE(g_module_symbol(library, "held_plugin_set_hold", &set_hold));
    ASSERT_TRUE(g_module_symbol(library, "held_plugin_idle", &idle_function));
    // Must precede the install, since the library calls its hold without checking that one is set.
    reinterpret_cast<void (*)(void (*)())>(set_hold)(hold_idle);

    auto ctx = std::make_unique<PluginCtx>();
    ctx->desc.path = path;
    ctx->library = library;
    const zova_plugin_info_t info{};
    ASSERT_EQ(plugin_install(std::move(ctx), install_idle, &info), 0);

    CPU cpu;
    std::thread idle([&cpu] { zova_plugin_vcpu_idle_cb(&cpu); });
    // Ensures the uninstall starts while the callback is under way.
    entered.wait(false);
    plugin_reset_or_uninstall(installed, nullptr, false);
    EXPECT_TRUE(library_loaded(path)) << "closed while its callback runs";
    // Set only after the uninstall has returned, so an uninstall that waited for the callback
    // would hang here.
    released = true;
    released.notify_all();
    // The callback must have returned before the library can be expected to be gone.
    idle.join();
    EXPECT_FALSE(library_loaded(path)) << "left open after its last callback";
}

}  // namespace
}  // namespace zova
