// The monitor's system-level ZMP commands: run control, identity, display passwords and clients, memory and
// interrupt queries, and the statistics of registered providers.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/zom/object.h"
#include "control/dump/dump.h"
#include "control/monitor/monitor.h"
#include "control/monitor/stats.h"
#include "host/block/core/block_backend.h"
#include "host/block/jobs/blockjob.h"
#include "host/chardev/char.h"
#include "host/chardev/char_mux.h"
#include "hw/acpi/acpi_dev_interface.h"
#include "hw/mem/memory_device.h"
#include "machine/board/machine.h"
#include "machine/cpu/vm_control.h"
#include "machine/device/interfaces.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "schema/acpi.h"
#include "schema/control.h"
#include "schema/display.h"
#include "schema/machine.h"
#include "schema/misc.h"
#include "schema/vnc.h"
#include "ui/vnc.h"

namespace zova {
namespace {

struct StatsProviderEntry {
    StatsProvider provider;
    StatRetrieveFunc stats_cb;
    SchemaRetrieveFunc schemas_cb;
};

constinit NeverDestroyed<std::vector<StatsProviderEntry>> stats_providers;

bool dump_in_progress(Error** errp) {
    const bool active = dump_is_active();
    if (active) {
        error_set_msg(errp, "There is a dump in process, please wait.");
    }
    return active;
}

/// False when the provider failed, and then every result gathered so far is gone.
bool stats_provider_invoke(const StatsProviderEntry& entry, std::vector<StatsResult>* results,
                           const StatsFilter& filter, const StatsRequest* request, Error** errp) {
    std::optional<std::vector<std::string>> names;
    if (request) {
        if (request->provider != entry.provider || (request->names && request->names->empty())) {
            return true;
        }
        names = request->names;
    }
    std::optional<std::vector<std::string>> vcpus;
    if (filter.target == STATS_TARGET_VCPU) {
        if (const auto* vcpu_filter = filter.u.get_if<StatsVCPUFilter>()) {
            if (vcpu_filter->vcpus && vcpu_filter->vcpus->empty()) {
                return true;
            }
            vcpus = vcpu_filter->vcpus;
        }
    }
    LocalError err;
    entry.stats_cb(results, filter.target, names, vcpus, err.out());
    if (err) {
        results->clear();
        err.forward(errp);
        return false;
    }
    return true;
}

/// An expiry time in seconds since the epoch, or nothing for text that is none of "now", "never", a decimal
/// number or "+" and one.
std::optional<int64_t> parse_expiry(const std::string& text) {
    if (text == "now") {
        return 0;
    }
    if (text == "never") {
        return INT64_MAX;
    }
    const bool relative = text.starts_with('+');
    const char* digits = text.c_str() + (relative ? 1 : 0);
    if (*digits < '0' || *digits > '9') {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = strtoull(digits, &end, 10);
    if (errno == ERANGE || *end != '\0' || value > uint64_t(INT64_MAX)) {
        return std::nullopt;
    }
    if (!relative) {
        return int64_t(value);
    }
    const int64_t now = int64_t(time(nullptr));
    if (int64_t(value) > INT64_MAX - now) {
        return std::nullopt;
    }
    return now + int64_t(value);
}

}  // namespace

void stats_provider_register(StatsProvider provider, StatRetrieveFunc stats_fn, SchemaRetrieveFunc schemas_fn) {
    stats_providers->push_back({provider, stats_fn, schemas_fn});
}

void stats_result_add(std::vector<StatsResult>* results, StatsProvider provider, const char* path,
                      std::vector<Stats> stats) {
    results->insert(results->begin(), StatsResult{.provider = provider,
                                                  .zom_path = path ? std::optional<std::string>(path) : std::nullopt,
                                                  .stats = std::move(stats)});
}

void stats_schema_add(std::vector<StatsSchema>* schemas, StatsProvider provider, StatsTarget target,
                      std::vector<StatsSchemaValue> stats) {
    schemas->insert(schemas->begin(), StatsSchema{.provider = provider, .target = target, .stats = std::move(stats)});
}

bool stats_name_filter_match(const std::string& name, const std::optional<std::vector<std::string>>& names) {
    return !names || std::ranges::find(*names, name) != names->end();
}

std::vector<StatsResult> zmp_query_stats(const StatsFilter& filter, Error** errp) {
    std::vector<StatsResult> results;
    for (const StatsProviderEntry& entry : *stats_providers) {
        if (filter.providers) {
            for (const StatsRequest& request : *filter.providers) {
                if (!stats_provider_invoke(entry, &results, filter, &request, errp)) {
                    return {};
                }
            }
        } else if (!stats_provider_invoke(entry, &results, filter, nullptr, errp)) {
            return {};
        }
    }
    return results;
}

std::vector<StatsSchema> zmp_query_stats_schemas(std::optional<StatsProvider> provider, Error** errp) {
    std::vector<StatsSchema> schemas;
    for (const StatsProviderEntry& entry : *stats_providers) {
        if (provider && *provider != entry.provider) {
            continue;
        }
        LocalError err;
        entry.schemas_cb(&schemas, err.out());
        if (err) {
            err.forward(errp);
            return {};
        }
    }
    return schemas;
}

void zmp_stop(Error** errp) {
    if (dump_in_progress(errp)) {
        return;
    }
    if (runstate_is(RUN_STATE_INMIGRATE)) {
        system_settings().start_at_launch = false;
        return;
    }
    vm_stop_to_state(RUN_STATE_PAUSED);
}

void zmp_cont(Error** errp) {
    if (dump_in_progress(errp)) {
        return;
    }
    if (runstate_requires_reset()) {
        error_set_msg(errp, "Resetting the Virtual Machine is required");
        return;
    }
    if (runstate_is(RUN_STATE_SUSPENDED)) {
        return;
    }
    if (runstate_is(RUN_STATE_FINISH_MIGRATE)) {
        error_set_msg(errp, "Migration is not finalized yet");
        return;
    }
    for (BlockBackend* blk : blk_all()) {
        blk_iostatus_reset(blk);
    }
    block_job_iostatus_reset_all();
    // An incoming migration activates the nodes when it is done; otherwise they may have been handed over.
    if (!runstate_is(RUN_STATE_INMIGRATE)) {
        LocalError err;
        bdrv_activate_all(err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    if (runstate_is(RUN_STATE_INMIGRATE)) {
        system_settings().start_at_launch = true;
    } else {
        vm_start_running();
    }
}

void zmp_system_reset(Error**) { zova_system_reset_request(SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET); }

void zmp_system_powerdown(Error**) { zova_system_powerdown_request(); }

void zmp_system_wakeup(Error** errp) {
    if (!wakeup_suspend_support_get()) {
        error_set_msg(errp, "wake-up from suspend is not supported by this guest");
        return;
    }
    zova_system_wakeup_request(WakeupReason::Other, errp);
}

void zmp_quit(Error**) {
    on_shutdown = SHUTDOWN_ACTION_POWEROFF;
    zova_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP_QUIT);
}

namespace {

// The multiplexer's Ctrl-A X quits as the quit command does.
[[gnu::constructor]] void install_mux_quit_hook() {
    mux_hooks.quit = [] { zmp_quit(nullptr); };
}

}  // namespace

NameInfo zmp_query_name(Error**) {
    const char* name = guest_name_get();
    return NameInfo{.name = name ? std::optional<std::string>(name) : std::nullopt};
}

KvmInfo zmp_query_kvm(Error**) {
    // This system has no KVM accelerator.
    return KvmInfo{.enabled = false, .present = false};
}

UuidInfo zmp_query_uuid(Error**) {
    return UuidInfo{.uuid = zova_uuid_format(system_settings().uuid.value_or(ZovaUUID{}))};
}

// No board here has a VM generation-id device.
GuidInfo zmp_query_vm_generation_id(Error** errp) {
    error_set_msg(errp, "this feature or command is not currently supported");
    return {};
}

void zmp_set_password(const SetPasswordOptions& options, Error** errp) {
    if (options.protocol == DISPLAY_PROTOCOL_SPICE) {
        error_set_with_class(errp, ErrorClass::DeviceNotActive, "SPICE is not in use");
        return;
    }
    if (options.connected && *options.connected != SET_PASSWORD_ACTION_KEEP) {
        error_set_msg(errp, "Invalid parameter '%s'", "connected");
        return;
    }
    const auto* vnc = options.u.get_if<SetPasswordOptionsVnc>();
    if (vnc_display_set_password(vnc && vnc->display ? vnc->display->c_str() : nullptr, options.password.c_str()) < 0) {
        error_set_msg(errp, "Could not set password");
    }
}

void zmp_change_vnc_password(const std::string& password, Error** errp) {
    if (vnc_display_set_password(nullptr, password.c_str()) < 0) {
        error_set_msg(errp, "Could not set password");
    }
}

void zmp_expire_password(const ExpirePasswordOptions& options, Error** errp) {
    // A time that cannot be read must not expire the password at once while the command reports success.
    const std::optional<int64_t> expiry = parse_expiry(options.time);
    if (!expiry) {
        error_set_msg(errp, "Parameter '%s' expects %s", "time", "'now', 'never', or a number of seconds");
        return;
    }
    if (options.protocol == DISPLAY_PROTOCOL_SPICE) {
        error_set_with_class(errp, ErrorClass::DeviceNotActive, "SPICE is not in use");
        return;
    }
    const auto* vnc = options.u.get_if<ExpirePasswordOptionsVnc>();
    if (vnc_display_expire_password(vnc && vnc->display ? vnc->display->c_str() : nullptr, time_t(*expiry)) < 0) {
        error_set_msg(errp, "Could not set password expire time");
    }
}

void zmp_add_client(const std::string& protocol, const std::string& fdname, std::optional<bool> skipauth,
                    std::optional<bool>, Error** errp) {
    Monitor* mon = monitor_cur();
    const int fd = mon ? monitor_get_fd(mon, fdname.c_str(), errp) : -1;
    if (fd < 0) {
        if (!mon) {
            error_set_msg(errp, "File descriptor named '%s' has not been found", fdname.c_str());
        }
        return;
    }
    if (protocol == "spice") {
        close(fd);
        error_set_with_class(errp, ErrorClass::DeviceNotActive, "SPICE is not in use");
        return;
    }
    if (protocol == "vnc") {
        // Without a display, or with a descriptor that is no socket, the client would be dropped while the command
        // said it was taken.
        vnc_display_accept_fd(nullptr, fd, skipauth.value_or(false), errp);
        return;
    }
    Chardev* chr = zova_chr_find(protocol);
    if (!chr) {
        close(fd);
        error_set_msg(errp, "protocol '%s' is invalid", protocol.c_str());
        return;
    }
    if (zova_chr_add_client(chr, fd) < 0) {
        close(fd);
        error_set_msg(errp, "failed to add client");
    }
}

void zmp_display_reload(const DisplayReloadOptions& arg, Error** errp) {
    const auto* vnc = arg.u.get_if<DisplayReloadOptionsVNC>();
    if (vnc && vnc->tls_certs.value_or(false)) {
        vnc_display_reload_certs(nullptr, errp);
    }
}

void zmp_display_update(const DisplayUpdateOptions& arg, Error** errp) {
    if (const auto* vnc = arg.u.get_if<DisplayUpdateOptionsVNC>()) {
        vnc_display_update(*vnc, errp);
    }
}

MemoryInfo zmp_query_memory_size_summary(Error**) {
    return MemoryInfo{.base_memory = current_machine ? current_machine->ram_size : 0,
                      .plugged_memory = get_plugged_memory_size()};
}

std::vector<ACPIOSTInfo> zmp_query_acpi_ospm_status(Error** errp) {
    bool ambiguous = false;
    Object* obj = object_resolve_path_type("", TYPE_ACPI_DEVICE_IF, &ambiguous);
    if (!obj) {
        error_set_msg(errp, "command is not supported, missing ACPI device");
        return {};
    }
    std::vector<ACPIOSTInfo> list;
    if (const auto* adevc = ACPI_DEVICE_IF_GET_CLASS(obj); adevc->ospm_status) {
        adevc->ospm_status(obj, &list);
    }
    return list;
}

HumanReadableText zmp_x_query_irq(Error**) {
    std::string text;
    for (Object* obj : object_descendants(object_get_root())) {
        if (!object_dynamic_cast(obj, TYPE_INTERRUPT_STATS_PROVIDER)) {
            continue;
        }
        const InterruptStatsProviderClass* klass = INTERRUPT_STATS_PROVIDER_GET_CLASS(obj);
        uint64_t* counts = nullptr;
        unsigned count = 0;
        if (!klass->get_irq_counts || !klass->get_irq_counts(obj, &counts, &count)) {
            string_append_printf(text, "IRQ statistics not available for %s.\n", object_get_typename(obj));
            continue;
        }
        if (count == 0) {
            continue;
        }
        string_append_printf(text, "IRQ statistics for %s:\n", object_get_typename(obj));
        for (unsigned line = 0; line < count; ++line) {
            if (counts[line]) {
                string_append_printf(text, "%2d: %" PRId64 "\n", int(line), int64_t(counts[line]));
            }
        }
    }
    return HumanReadableText{.human_readable_text = std::move(text)};
}

HumanReadableText zmp_x_query_rdma(Error**) {
    // No interface named "rdma" is registered in this system, so no object has statistics to show.
    return {};
}

}  // namespace zova
