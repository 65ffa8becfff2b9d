// The installed plugins and their event callbacks.

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include "base/async/mutex.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/plugins/plugin.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"

namespace zova {
namespace {

struct PluginCb {
    zova_plugin_id_t id;
    const void* function;
    void* userdata;
};

struct Registry {
    ZovaRecMutex lock;
    std::map<zova_plugin_id_t, std::unique_ptr<PluginCtx>> plugins;
    std::vector<PluginCb> callbacks[PLUGIN_EV_COUNT];  ///< Newest first.
    std::atomic<uint32_t> event_mask = 0;              ///< The events that have a callback.
    std::set<int> vcpus;
    std::deque<PluginRequests> kept_requests;
    /// Calls of callbacks under way, each from a copy of its list that may still hold an uninstalled plugin's.
    unsigned dispatching = 0;
    /// Uninstalled plugins whose library stays open until no call is under way.
    std::vector<std::unique_ptr<PluginCtx>> retired;
};

Registry& registry() {
    static NeverDestroyed<Registry> instance;
    return *instance;
}

/// Calls the event's callbacks, as functions of type F, without the lock. `call` supplies their other arguments.
template <class F, class Call>
void dispatch(PluginEvent event, Call call) {
    Registry& r = registry();
    if (!(r.event_mask & (1 << event))) {
        return;
    }
    const std::vector<PluginCb> callbacks = [&] {
        LockGuard locked(r.lock);
        r.dispatching++;
        return r.callbacks[event];
    }();
    for (const PluginCb& cb : callbacks) {
        call(reinterpret_cast<F>(const_cast<void*>(cb.function)), cb);
    }
    // Some events (a vCPU going idle or waking) are not held off by the safe point at which plugins are
    // uninstalled, so a library that was uninstalled meanwhile is closed only once the last such call is back.
    std::vector<std::unique_ptr<PluginCtx>> closing;
    {
        LockGuard locked(r.lock);
        if (--r.dispatching == 0) {
            closing = std::move(r.retired);
        }
    }
}

void dispatch_vcpu_event(PluginEvent event, const CPU* cpu) {
    dispatch<zova_plugin_vcpu_simple_cb_t>(event, [cpu](auto f, const PluginCb& cb) { f(cb.id, cpu->cpu_index); });
}

void run_atexit_callbacks() {
    dispatch<zova_plugin_udata_cb_t>(PLUGIN_EV_ATEXIT, [](auto f, const PluginCb& cb) { f(cb.id, cb.userdata); });
}

void take_over_event_mask(CPU* cpu) {
    cpu->plugin_mask = registry().event_mask;
    jump_cache_clear(cpu);
}

void update_vcpu(CPU* cpu) {
    if (cpu->thread_created) {
        async_run_on_cpu(cpu, take_over_event_mask);
    } else {
        take_over_event_mask(cpu);
    }
}

void update_event_mask_locked(PluginEvent event) {
    Registry& r = registry();
    const uint32_t bit = 1 << event;
    if (bool(r.event_mask & bit) == r.callbacks[event].empty()) {
        r.event_mask ^= bit;
        for (int index : r.vcpus) {
            update_vcpu(zova_get_cpu(index));
        }
    }
}

PluginCtx* plugin_by_id_locked(zova_plugin_id_t id) {
    const auto found = registry().plugins.find(id);
    if (found == registry().plugins.end()) {
        error_report_msg("plugin: invalid plugin id %lu", id);
        abort();
    }
    return found->second.get();
}

/// Ids are scrambled so that no plugin comes to rely on what they are.
zova_plugin_id_t new_id_locked(const PluginCtx* ctx) {
    uint64_t id = reinterpret_cast<uintptr_t>(ctx);
    do {
        id ^= id >> 12;
        id ^= id << 25;
        id ^= id >> 27;
        id *= 2685821657736338717;
    } while (registry().plugins.contains(id));
    return id;
}

void unregister_locked(zova_plugin_id_t id, PluginEvent event) {
    std::erase_if(registry().callbacks[event], [id](const PluginCb& cb) { return cb.id == id; });
    update_event_mask_locked(event);
}

void finish_reset_or_uninstall(zova_plugin_id_t id, zova_plugin_simple_cb_t done, bool reset) {
    LockGuard locked(registry().lock);
    PluginCtx* ctx = plugin_by_id_locked(id);
    for (int event = 0; event < PLUGIN_EV_COUNT; event++) {
        unregister_locked(id, PluginEvent(event));
    }
    assert(reset ? ctx->resetting : ctx->uninstalling);
    if (!reset && ctx->installing) {
        error_report_msg("Calling zova_plugin_uninstall from the install function is a bug. "
                         "Instead, return !0 from the install function.");
        abort();
    }

    // The library is closed only once its last callback has returned.
    auto removed = reset ? decltype(registry().plugins)::node_type{} : registry().plugins.extract(id);
    if (done) {
        done(id);
    }
    ctx->resetting = false;
    if (removed && registry().dispatching > 0) {
        registry().retired.push_back(std::move(removed.mapped()));
    }
}

}  // namespace

int plugin_install(std::unique_ptr<PluginCtx> owned, PluginInstall install, const zova_plugin_info_t* info) {
    [[maybe_unused]] static const int exit_handler = atexit(run_atexit_callbacks);

    LockGuard locked(registry().lock);
    PluginCtx* ctx = owned.get();
    ctx->id = new_id_locked(ctx);
    registry().plugins.emplace(ctx->id, std::move(owned));
    for (std::string& arg : ctx->desc.args) {
        ctx->argv.push_back(arg.data());
    }
    ctx->argv.push_back(nullptr);

    ctx->installing = true;
    const int result = install(ctx->id, info, ctx->desc.args.size(), ctx->argv.data());
    ctx->installing = false;
    if (result != 0) {
        plugin_reset_or_uninstall(ctx->id, nullptr, false);
    }
    return result;
}

void plugin_register_cb(zova_plugin_id_t id, PluginEvent event, const void* function, void* userdata) {
    LockGuard locked(registry().lock);
    if (plugin_by_id_locked(id)->uninstalling) {
        return;
    }
    if (!function) {
        return unregister_locked(id, event);
    }
    std::vector<PluginCb>& callbacks = registry().callbacks[event];
    const auto existing = std::find_if(callbacks.begin(), callbacks.end(), [id](auto& cb) { return cb.id == id; });
    if (existing != callbacks.end()) {
        *existing = {id, function, userdata};
    } else {
        callbacks.insert(callbacks.begin(), {id, function, userdata});
        update_event_mask_locked(event);
    }
}

void plugin_reset_or_uninstall(zova_plugin_id_t id, zova_plugin_simple_cb_t done, bool reset) {
    {
        LockGuard locked(registry().lock);
        PluginCtx* ctx = plugin_by_id_locked(id);
        if (ctx->uninstalling || (reset && ctx->resetting)) {
            return;
        }
        (reset ? ctx->resetting : ctx->uninstalling) = true;
    }

    // Translated code may call into the plugin, so that goes first, with all vCPUs stopped.
    CPU* cpu = current_cpu() ? current_cpu() : first_cpu();
    if (!cpu) {
        return finish_reset_or_uninstall(id, done, reset);
    }
    async_safe_run_on_cpu(cpu, [id, done, reset](CPU* self) {
        assert(self->in_exclusive_context);
        tb_flush(self);
        finish_reset_or_uninstall(id, done, reset);
    });
}

std::vector<int> plugin_vcpu_indexes() {
    LockGuard locked(registry().lock);
    return {registry().vcpus.begin(), registry().vcpus.end()};
}

const PluginRequests* plugin_keep_requests(const PluginRequests& requests) {
    LockGuard locked(registry().lock);
    return &registry().kept_requests.emplace_back(requests);
}

void zova_plugin_vcpu_init_hook(CPU* cpu) {
    {
        LockGuard locked(registry().lock);
        update_vcpu(cpu);
        const bool success = registry().vcpus.insert(cpu->cpu_index).second;
        assert(success);
    }
    dispatch_vcpu_event(PLUGIN_EV_VCPU_INIT, cpu);
}

void zova_plugin_vcpu_exit_hook(CPU* cpu) {
    dispatch_vcpu_event(PLUGIN_EV_VCPU_EXIT, cpu);
    LockGuard locked(registry().lock);
    const bool success = registry().vcpus.erase(cpu->cpu_index);
    assert(success);
}

void zova_plugin_vcpu_idle_cb(CPU* cpu) { dispatch_vcpu_event(PLUGIN_EV_VCPU_IDLE, cpu); }
void zova_plugin_vcpu_resume_cb(CPU* cpu) { dispatch_vcpu_event(PLUGIN_EV_VCPU_RESUME, cpu); }

void zova_plugin_tb_trans_cb(PluginTB* tb) {
    dispatch<zova_plugin_vcpu_tb_trans_cb_t>(
        PLUGIN_EV_VCPU_TB_TRANS, [tb](auto f, const PluginCb& cb) { f(cb.id, reinterpret_cast<zova_plugin_tb*>(tb)); });
}

void zova_plugin_flush_cb() {
    {
        LockGuard locked(registry().lock);
        registry().kept_requests.clear();
    }
    dispatch<zova_plugin_simple_cb_t>(PLUGIN_EV_FLUSH, [](auto f, const PluginCb& cb) { f(cb.id); });
}

void zova_plugin_vcpu_mem_cb(CPU* cpu, uint64_t addr, MemOpIdx oi, PluginAccess access) {
    for (const PluginDynCb& request : *static_cast<const PluginRequests*>(cpu->plugin_mem_cbs)) {
        if (!(request.access & access)) {
            continue;
        }
        if (request.function) {
            const auto call = reinterpret_cast<zova_plugin_vcpu_mem_cb_t>(const_cast<void*>(request.function));
            call(cpu->cpu_index, oi | access << PLUGIN_ACCESS_SHIFT, addr, request.pointer);
        } else {
            *static_cast<uint64_t*>(request.pointer) += request.addend;
        }
    }
}

}  // namespace zova
