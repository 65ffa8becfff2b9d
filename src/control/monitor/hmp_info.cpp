// The human monitor's information commands: the identity and state of the system and of its devices, each
// printed from the answer of the ZMP query of the same name.

#include <cinttypes>

#include "base/util/error.h"
#include "base/zapi/enum.h"
#include "base/zom/object.h"
#include "control/monitor/hmp_expr.h"
#include "control/monitor/hmp_monitor.h"
#include "machine/cpu/cpu.h"
#include "machine/device/interfaces.h"
#include "schema/char.h"
#include "schema/control.h"
#include "schema/input.h"
#include "schema/machine.h"
#include "schema/misc.h"
#include "schema/pci.h"
#include "schema/run_state.h"
#include "schema/tpm.h"
#include "schema/vnc.h"

namespace zova {
namespace {

/// Runs a query and prints its error as an "Error: " line; the result is valid only when it returns true.
template <class Query>
bool query_ok(Monitor* mon, Query query) {
    LocalError err;
    query(err.out());
    return !hmp_report_error(mon, err.release());
}

void hmp_info_name(Monitor* mon, const ZDict*) {
    NameInfo info;
    if (query_ok(mon, [&](Error** errp) { info = zmp_query_name(errp); }) && info.name) {
        monitor_print_fmt(mon, "%s\n", info.name->c_str());
    }
}

void hmp_info_version(Monitor* mon, const ZDict*) {
    VersionInfo info;
    if (query_ok(mon, [&](Error** errp) { info = zmp_query_version(errp); })) {
        monitor_print_fmt(mon, "%" PRId64 ".%" PRId64 ".%" PRId64 "%s\n", info.zova.major, info.zova.minor,
                          info.zova.micro, info.package.c_str());
    }
}

void hmp_info_kvm(Monitor* mon, const ZDict*) {
    KvmInfo info;
    if (!query_ok(mon, [&](Error** errp) { info = zmp_query_kvm(errp); })) {
        return;
    }
    monitor_print_fmt(mon, "kvm support: ");
    if (info.present) {
        monitor_print_fmt(mon, "%s\n", info.enabled ? "enabled" : "disabled");
    } else {
        monitor_print_fmt(mon, "not compiled\n");
    }
}

/// The monitor's current CPU is marked with "*".
void hmp_info_cpus(Monitor* mon, const ZDict*) {
    std::vector<CpuInfoFast> cpus;
    if (!query_ok(mon, [&](Error** errp) { cpus = zmp_query_cpus_fast(errp); })) {
        return;
    }
    const CPU* current = monitor_current_cpu(mon);
    const int64_t current_index = current ? current->cpu_index : -1;
    for (const CpuInfoFast& cpu : cpus) {
        monitor_print_fmt(mon, "%c CPU #%" PRId64 ":", cpu.cpu_index == current_index ? '*' : ' ', cpu.cpu_index);
        monitor_print_fmt(mon, " thread_id=%" PRId64 "\n", cpu.thread_id);
    }
}

void hmp_info_status(Monitor* mon, const ZDict*) {
    StatusInfo info;
    if (!query_ok(mon, [&](Error** errp) { info = zmp_query_status(errp); })) {
        return;
    }
    monitor_print_fmt(mon, "VM status: %s%s", info.running ? "running" : "paused",
                      info.singlestep ? " (single step mode)" : "");
    if (!info.running && info.status != RUN_STATE_PAUSED) {
        monitor_print_fmt(mon, " (%s)", zapi_enum_name(info.status));
    }
    monitor_print_fmt(mon, "\n");
}

void hmp_info_uuid(Monitor* mon, const ZDict*) {
    UuidInfo info;
    if (query_ok(mon, [&](Error** errp) { info = zmp_query_uuid(errp); })) {
        monitor_print_fmt(mon, "%s\n", info.uuid.c_str());
    }
}

void hmp_info_chardev(Monitor* mon, const ZDict*) {
    std::vector<ChardevInfo> list;
    if (query_ok(mon, [&](Error** errp) { list = zmp_query_chardev(errp); })) {
        for (const ChardevInfo& info : list) {
            monitor_print_fmt(mon, "%s: filename=%s\n", info.label.c_str(), info.filename.c_str());
        }
    }
}

void hmp_info_mice(Monitor* mon, const ZDict*) {
    std::vector<MouseInfo> list;
    if (!query_ok(mon, [&](Error** errp) { list = zmp_query_mice(errp); })) {
        return;
    }
    if (list.empty()) {
        monitor_print_fmt(mon, "No mouse devices connected\n");
        return;
    }
    for (const MouseInfo& mouse : list) {
        monitor_print_fmt(mon, "%c Mouse #%" PRId64 ": %s%s\n", mouse.current ? '*' : ' ', mouse.index,
                          mouse.name.c_str(), mouse.absolute ? " (absolute)" : "");
    }
}

void print_vnc_address(Monitor* mon, const char* kind, const VncBasicInfo& info) {
    monitor_print_fmt(mon, "  %s: %s:%s (%s%s)\n", kind, info.host.c_str(), info.service.c_str(),
                      zapi_enum_name(info.family), info.websocket ? " (Websocket)" : "");
}

void print_vnc_auth(Monitor* mon, const char* indent, VncPrimaryAuth auth,
                    const std::optional<VncVencryptSubAuth>& vencrypt) {
    monitor_print_fmt(mon, "%sAuth: %s (Sub: %s)\n", indent, zapi_enum_name(auth),
                      vencrypt ? zapi_enum_name(*vencrypt) : "none");
}

void hmp_info_vnc(Monitor* mon, const ZDict*) {
    std::vector<VncInfo2> list;
    if (!query_ok(mon, [&](Error** errp) { list = zmp_query_vnc_servers(errp); })) {
        return;
    }
    if (list.empty()) {
        monitor_print_fmt(mon, "None\n");
        return;
    }
    for (const VncInfo2& info : list) {
        monitor_print_fmt(mon, "%s:\n", info.id.c_str());
        for (const VncServerInfo2& server : info.server) {
            print_vnc_address(mon, "Server", server);
            print_vnc_auth(mon, "    ", server.auth, server.vencrypt);
        }
        for (const VncClientInfo& client : info.clients) {
            print_vnc_address(mon, "Client", client);
            monitor_print_fmt(mon, "    x509_dname: %s\n", client.x509_dname ? client.x509_dname->c_str() : "none");
            monitor_print_fmt(mon, "    sasl_username: %s\n",
                              client.sasl_username ? client.sasl_username->c_str() : "none");
        }
        if (info.server.empty()) {
            print_vnc_auth(mon, "  ", info.auth, info.vencrypt);
        }
        if (info.display) {
            monitor_print_fmt(mon, "  Display: %s\n", info.display->c_str());
        }
    }
}

void hmp_info_balloon(Monitor* mon, const ZDict*) {
    BalloonInfo info;
    if (query_ok(mon, [&](Error** errp) { info = zmp_query_balloon(errp); })) {
        monitor_print_fmt(mon, "balloon: actual=%" PRId64 "\n", info.actual >> 20);
    }
}

void hmp_info_pic(Monitor* mon, const ZDict*) {
    for (Object* obj : object_descendants(object_get_root())) {
        if (!object_dynamic_cast(obj, TYPE_INTERRUPT_STATS_PROVIDER)) {
            continue;
        }
        if (auto print_info = INTERRUPT_STATS_PROVIDER_GET_CLASS(obj)->print_info) {
            print_info(obj, mon);
        } else {
            monitor_print_fmt(mon, "Interrupt controller information not available for %s.\n",
                              object_get_typename(obj));
        }
    }
}

void print_pci_device(Monitor* mon, const PciDeviceInfo& dev) {
    monitor_print_fmt(mon, "  Bus %2" PRId64 ", ", dev.bus);
    monitor_print_fmt(mon, "device %3" PRId64 ", function %" PRId64 ":\n", dev.slot, dev.function);
    monitor_print_fmt(mon, "    ");
    if (dev.class_info.desc) {
        monitor_write_text(mon, *dev.class_info.desc);
    } else {
        monitor_print_fmt(mon, "Class %04" PRId64, dev.class_info.class_);
    }
    monitor_print_fmt(mon, ": PCI device %04" PRIx64 ":%04" PRIx64 "\n", dev.id.vendor, dev.id.device);
    if (dev.id.subsystem && dev.id.subsystem_vendor) {
        monitor_print_fmt(mon, "      PCI subsystem %04" PRIx64 ":%04" PRIx64 "\n", *dev.id.subsystem_vendor,
                          *dev.id.subsystem);
    }
    if (dev.irq) {
        monitor_print_fmt(mon, "      IRQ %" PRId64 ", pin %c\n", *dev.irq, char('A' + dev.irq_pin - 1));
    }
    if (dev.pci_bridge) {
        const PciBusInfo& bus = dev.pci_bridge->bus;
        monitor_print_fmt(mon, "      BUS %" PRId64 ".\n", bus.number);
        monitor_print_fmt(mon, "      secondary bus %" PRId64 ".\n", bus.secondary);
        monitor_print_fmt(mon, "      subordinate bus %" PRId64 ".\n", bus.subordinate);
        monitor_print_fmt(mon, "      IO range [0x%04" PRIx64 ", 0x%04" PRIx64 "]\n", bus.io_range.base,
                          bus.io_range.limit);
        monitor_print_fmt(mon, "      memory range [0x%08" PRIx64 ", 0x%08" PRIx64 "]\n", bus.memory_range.base,
                          bus.memory_range.limit);
        monitor_print_fmt(mon, "      prefetchable memory range [0x%08" PRIx64 ", 0x%08" PRIx64 "]\n",
                          bus.prefetchable_range.base, bus.prefetchable_range.limit);
    }
    for (const PciMemoryRegion& region : dev.regions) {
        monitor_print_fmt(mon, "      BAR%" PRId64 ": ", region.bar);
        const uint64_t last = uint64_t(region.address) + uint64_t(region.size) - 1;
        if (region.type == "io") {
            monitor_print_fmt(mon, "I/O at 0x%04" PRIx64 " [0x%04" PRIx64 "].\n", region.address, last);
        } else {
            monitor_print_fmt(mon, "%d bit%s memory at 0x%08" PRIx64 " [0x%08" PRIx64 "].\n",
                              region.mem_type_64.value_or(false) ? 64 : 32,
                              region.prefetch.value_or(false) ? " prefetchable" : "", region.address, last);
        }
    }
    monitor_print_fmt(mon, "      id \"%s\"\n", dev.zdev_id.c_str());
    if (dev.pci_bridge && dev.pci_bridge->devices) {
        for (const PciDeviceInfo& behind : *dev.pci_bridge->devices) {
            print_pci_device(mon, behind);
        }
    }
}

void hmp_info_pci(Monitor* mon, const ZDict*) {
    LocalError err;
    const std::vector<PciInfo> buses = zmp_query_pci(err.out());
    if (err) {
        monitor_print_fmt(mon, "PCI devices not supported\n");
        return;
    }
    for (const PciInfo& bus : buses) {
        for (const PciDeviceInfo& dev : bus.devices) {
            print_pci_device(mon, dev);
        }
    }
}

void hmp_info_tpm(Monitor* mon, const ZDict*) {
    LocalError err;
    const std::vector<TPMInfo> list = zmp_query_tpm(err.out());
    if (err) {
        monitor_print_fmt(mon, "TPM device not supported\n");
        return;
    }
    if (!list.empty()) {
        monitor_print_fmt(mon, "TPM device:\n");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const TPMInfo& tpm = list[i];
        monitor_print_fmt(mon, " tpm%d: model=%s\n", int(i), zapi_enum_name(tpm.model));
        monitor_print_fmt(mon, "  \\ %s: type=%s", tpm.id.c_str(), zapi_enum_name(tpm.options.type));
        if (const auto* passthrough = tpm.options.u.get_if<TPMPassthroughOptions>()) {
            monitor_print_fmt(mon, "%s%s%s%s", passthrough->path ? ",path=" : "",
                              passthrough->path ? passthrough->path->c_str() : "",
                              passthrough->cancel_path ? ",cancel-path=" : "",
                              passthrough->cancel_path ? passthrough->cancel_path->c_str() : "");
        } else if (const auto* emulator = tpm.options.u.get_if<TPMEmulatorOptions>()) {
            monitor_print_fmt(mon, ",chardev=%s", emulator->chardev.c_str());
        }
        monitor_print_fmt(mon, "\n");
    }
}

void hmp_info_memory_devices(Monitor* mon, const ZDict*) {
    std::vector<MemoryDeviceInfo> list;
    if (!query_ok(mon, [&](Error** errp) { list = zmp_query_memory_devices(errp); })) {
        return;
    }
    for (const MemoryDeviceInfo& info : list) {
        const auto heading = [&](const std::optional<std::string>& id) {
            monitor_print_fmt(mon, "Memory device [%s]: \"%s\"\n", zapi_enum_name(info.type), id ? id->c_str() : "");
        };
        if (const auto* dimm = info.u.get_if<PCDIMMDeviceInfo>()) {
            heading(dimm->id);
            monitor_print_fmt(mon, "  addr: 0x%" PRIx64 "\n", dimm->addr);
            monitor_print_fmt(mon, "  slot: %" PRId64 "\n", dimm->slot);
            monitor_print_fmt(mon, "  node: %" PRId64 "\n", dimm->node);
            monitor_print_fmt(mon, "  size: %" PRIu64 "\n", uint64_t(dimm->size));
            monitor_print_fmt(mon, "  memdev: %s\n", dimm->memdev.c_str());
            monitor_print_fmt(mon, "  hotplugged: %s\n", dimm->hotplugged ? "true" : "false");
            monitor_print_fmt(mon, "  hotpluggable: %s\n", dimm->hotpluggable ? "true" : "false");
        } else if (const auto* pmem = info.u.get_if<VirtioPMEMDeviceInfo>()) {
            heading(pmem->id);
            monitor_print_fmt(mon, "  memaddr: 0x%" PRIx64 "\n", pmem->memaddr);
            monitor_print_fmt(mon, "  size: %" PRIu64 "\n", pmem->size);
            monitor_print_fmt(mon, "  memdev: %s\n", pmem->memdev.c_str());
        } else if (const auto* vmem = info.u.get_if<VirtioMEMDeviceInfo>()) {
            heading(vmem->id);
            monitor_print_fmt(mon, "  memaddr: 0x%" PRIx64 "\n", vmem->memaddr);
            monitor_print_fmt(mon, "  node: %" PRId64 "\n", vmem->node);
            monitor_print_fmt(mon, "  requested-size: %" PRIu64 "\n", vmem->requested_size);
            monitor_print_fmt(mon, "  size: %" PRIu64 "\n", vmem->size);
            monitor_print_fmt(mon, "  max-size: %" PRIu64 "\n", vmem->max_size);
            monitor_print_fmt(mon, "  block-size: %" PRIu64 "\n", vmem->block_size);
            monitor_print_fmt(mon, "  memdev: %s\n", vmem->memdev.c_str());
        } else if (const auto* epc = info.u.get_if<SgxEPCDeviceInfo>()) {
            heading(epc->id);
            monitor_print_fmt(mon, "  memaddr: 0x%" PRIx64 "\n", epc->memaddr);
            monitor_print_fmt(mon, "  size: %" PRIu64 "\n", epc->size);
            monitor_print_fmt(mon, "  node: %" PRId64 "\n", epc->node);
            monitor_print_fmt(mon, "  memdev: %s\n", epc->memdev.c_str());
        }
    }
}

void hmp_info_iothreads(Monitor* mon, const ZDict*) {
    std::vector<IOThreadInfo> list;
    if (!query_ok(mon, [&](Error** errp) { list = zmp_query_iothreads(errp); })) {
        return;
    }
    for (const IOThreadInfo& info : list) {
        monitor_print_fmt(mon, "%s:\n", info.id.c_str());
        monitor_print_fmt(mon, "  thread_id=%" PRId64 "\n", info.thread_id);
        monitor_print_fmt(mon, "  poll-max-ns=%" PRId64 "\n", info.poll_max_ns);
        monitor_print_fmt(mon, "  poll-grow=%" PRId64 "\n", info.poll_grow);
        monitor_print_fmt(mon, "  poll-shrink=%" PRId64 "\n", info.poll_shrink);
        monitor_print_fmt(mon, "  aio-max-batch=%" PRId64 "\n", info.aio_max_batch);
    }
}

void hmp_info_vm_generation_id(Monitor* mon, const ZDict*) {
    GuidInfo info;
    if (query_ok(mon, [&](Error** errp) { info = zmp_query_vm_generation_id(errp); })) {
        monitor_print_fmt(mon, "%s\n", info.guid.c_str());
    }
}

void hmp_info_memory_size_summary(Monitor* mon, const ZDict*) {
    MemoryInfo info;
    if (!query_ok(mon, [&](Error** errp) { info = zmp_query_memory_size_summary(errp); })) {
        return;
    }
    monitor_print_fmt(mon, "base memory: %" PRIu64 "\n", info.base_memory);
    if (info.plugged_memory) {
        monitor_print_fmt(mon, "plugged memory: %" PRIu64 "\n", *info.plugged_memory);
    }
}

const HmpRegistration info_commands{
    {"info name", hmp_info_name},
    {"info version", hmp_info_version},
    {"info kvm", hmp_info_kvm},
    {"info status", hmp_info_status},
    {"info cpus", hmp_info_cpus},
    {"info uuid", hmp_info_uuid},
    {"info chardev", hmp_info_chardev},
    {"info mice", hmp_info_mice},
    {"info vnc", hmp_info_vnc},
    {"info balloon", hmp_info_balloon},
    {"info pic", hmp_info_pic},
    {"info pci", hmp_info_pci},
    {"info tpm", hmp_info_tpm},
    {"info memory-devices", hmp_info_memory_devices},
    {"info iothreads", hmp_info_iothreads},
    {"info vm-generation-id", hmp_info_vm_generation_id},
    {"info memory_size_summary", hmp_info_memory_size_summary},
    {"info irq", zmp_x_query_irq},
    {"info rdma", zmp_x_query_rdma},
};

}  // namespace
}  // namespace zova
