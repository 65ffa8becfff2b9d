// The "info virtio..." commands: the virtio queries, printed for people.

#include <cinttypes>

#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "schema/virtio.h"

namespace zova {
namespace {

// Turns parsed monitor arguments into schema queries and prints the structures that come back.
// Each command calls one zmp_x_query function with a LocalError, hands the released error to
// hmp_report_error and returns before printing if that says true, so a result is read after a
// successful query alone. print_list and print_features lay out the decoded names and the leftover
// bits that the reports share. The functions keep no state between calls, and the registration
// object at the end ties them to their command names.
const char* yes_no(bool value) { return value ? "true" : "false"; }

// Writes one name per line behind a tab, with a comma and a newline after each but the last. An
// empty list still gets its final newline, which shows as a blank line under the heading.
void print_list(Monitor* mon, const std::vector<std::string>& list) {
    for (size_t i = 0; i < list.size(); i++) {
        monitor_print_fmt(mon, "\t%s%s", list[i].c_str(), i + 1 < list.size() ? ",\n" : "");
    }
    monitor_print_fmt(mon, "\n");
}

// Prints up to three parts: the transport names, even when that list is empty; the device names,
// skipped when the optional is unset or its list is empty, so that no blank line appears; and the
// bits without a name as one raw number.
void print_features(Monitor* mon, const VirtioDeviceFeatures& features) {
    print_list(mon, features.transports);
    if (features.dev_features && !features.dev_features->empty()) {
        print_list(mon, *features.dev_features);
    }
    // Tests whether the optional is set, not whether its value is nonzero: a set value of 0 still
    // prints its line.
    if (features.unknown_dev_features) {
        monitor_print_fmt(mon, "  unknown-features(0x%016" PRIx64 ")\n", *features.unknown_dev_features);
    }
}

void hmp_virtio_query(Monitor* mon, const ZDict*) {
    LocalError err;
    const std::vector<VirtioInfo> list = zmp_x_query_virtio(err.out());
    // The query returns a list even when it fails, so the error has to be looked at first.
    // Otherwise a failed query could pass for a machine without devices.
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    if (list.empty()) {
        monitor_print_fmt(mon, "No VirtIO devices\n");
        return;
    }
    for (const VirtioInfo& info : list) {
        monitor_print_fmt(mon, "%s [%s]\n", info.path.c_str(), info.name.c_str());
    }
}

// Prints in a fixed order: the device's own fields, its status, three feature sets, and then the
// vhost part if there is one. The path heads the report only once the query has succeeded.
void hmp_virtio_status(Monitor* mon, const ZDict* args) {
    const char* path = zdict_get_string(args, "path");
    LocalError err;
    const VirtioStatus s = zmp_x_query_virtio_status(path, err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "%s:\n", path);
    // The suffix depends on vhost_dev, the same optional that decides further down whether the
    // VHost part is printed.
    monitor_print_fmt(mon, "  device_name:             %s %s\n", s.name.c_str(), s.vhost_dev ? "(vhost)" : "");
    monitor_print_fmt(mon, "  device_id:               %d\n", int(s.device_id));
    monitor_print_fmt(mon, "  vhost_started:           %s\n", yes_no(s.vhost_started));
    monitor_print_fmt(mon, "  bus_name:                %s\n", s.bus_name.c_str());
    monitor_print_fmt(mon, "  broken:                  %s\n", yes_no(s.broken));
    monitor_print_fmt(mon, "  disabled:                %s\n", yes_no(s.disabled));
    monitor_print_fmt(mon, "  disable_legacy_check:    %s\n", yes_no(s.disable_legacy_check));
    monitor_print_fmt(mon, "  started:                 %s\n", yes_no(s.started));
    monitor_print_fmt(mon, "  use_started:             %s\n", yes_no(s.use_started));
    monitor_print_fmt(mon, "  start_on_kick:           %s\n", yes_no(s.start_on_kick));
    monitor_print_fmt(mon, "  use_guest_notifier_mask: %s\n", yes_no(s.use_guest_notifier_mask));
    monitor_print_fmt(mon, "  vm_running:              %s\n", yes_no(s.vm_running));
    // The casts here and below fix the type that each conversion reads, so that %ld and %d stay
    // right whatever integer width the schema gives the field.
    monitor_print_fmt(mon, "  num_vqs:                 %ld\n", long(s.num_vqs));
    monitor_print_fmt(mon, "  queue_sel:               %d\n", int(s.queue_sel));
    monitor_print_fmt(mon, "  isr:                     %d\n", int(s.isr));
    monitor_print_fmt(mon, "  endianness:              %s\n", s.device_endian.c_str());
    monitor_print_fmt(mon, "  status:\n");
    print_list(mon, s.status.statuses);
    // Status bits that have no name; the named ones above are printed either way.
    if (s.status.unknown_statuses) {
        monitor_print_fmt(mon, "  unknown-statuses(0x%016x)\n", unsigned(*s.status.unknown_statuses));
    }
    monitor_print_fmt(mon, "  Guest features:\n");
    print_features(mon, s.guest_features);
    monitor_print_fmt(mon, "  Host features:\n");
    print_features(mon, s.host_features);
    monitor_print_fmt(mon, "  Backend features:\n");
    print_features(mon, s.backend_features);
    // Everything after this comes out of *s.vhost_dev, which must not be read while the optional
    // is empty.
    if (!s.vhost_dev) {
        return;
    }
    const VhostStatus& v = *s.vhost_dev;
    monitor_print_fmt(mon, "  VHost:\n");
    monitor_print_fmt(mon, "    nvqs:           %d\n", int(v.nvqs));
    monitor_print_fmt(mon, "    vq_index:       %ld\n", long(v.vq_index));
    monitor_print_fmt(mon, "    max_queues:     %ld\n", long(v.max_queues));
    monitor_print_fmt(mon, "    n_mem_sections: %ld\n", long(v.n_mem_sections));
    monitor_print_fmt(mon, "    n_tmp_sections: %ld\n", long(v.n_tmp_sections));
    monitor_print_fmt(mon, "    backend_cap:    %ld\n", long(v.backend_cap));
    monitor_print_fmt(mon, "    log_enabled:    %s\n", yes_no(v.log_enabled));
    monitor_print_fmt(mon, "    log_size:       %ld\n", long(v.log_size));
    monitor_print_fmt(mon, "    Features:\n");
    print_features(mon, v.features);
    monitor_print_fmt(mon, "    Acked features:\n");
    print_features(mon, v.acked_features);
    monitor_print_fmt(mon, "    Backend features:\n");
    print_features(mon, v.backend_features);
    monitor_print_fmt(mon, "    Protocol features:\n");
    print_list(mon, v.protocol_features.protocols);
    // Protocol features have names and leftover bits but no transport part, so they are printed
    // here and not through print_features.
    if (v.protocol_features.unknown_protocols) {
        monitor_print_fmt(mon, "  unknown-protocols(0x%016" PRIx64 ")\n", *v.protocol_features.unknown_protocols);
    }
}

// Reports one queue as vhost sees it. The suffix behind the device name is fixed text, since this
// query is the vhost one. Each ring part shows two addresses, padded to the same 16 digits so that
// they can be compared by eye.
void hmp_vhost_queue_status(Monitor* mon, const ZDict* args) {
    const char* path = zdict_get_string(args, "path");
    LocalError err;
    const VirtVhostQueueStatus s =
        zmp_x_query_virtio_vhost_queue_status(path, uint16_t(zdict_get_integer(args, "queue")), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "%s:\n", path);
    monitor_print_fmt(mon, "  device_name:          %s (vhost)\n", s.name.c_str());
    monitor_print_fmt(mon, "  kick:                 %ld\n", long(s.kick));
    monitor_print_fmt(mon, "  call:                 %ld\n", long(s.call_));
    monitor_print_fmt(mon, "  VRing:\n");
    monitor_print_fmt(mon, "    num:         %ld\n", long(s.num));
    monitor_print_fmt(mon, "    desc:        0x%016" PRIx64 "\n", s.desc);
    monitor_print_fmt(mon, "    desc_phys:   0x%016" PRIx64 "\n", s.desc_phys);
    monitor_print_fmt(mon, "    desc_size:   %d\n", int(s.desc_size));
    monitor_print_fmt(mon, "    avail:       0x%016" PRIx64 "\n", s.avail);
    monitor_print_fmt(mon, "    avail_phys:  0x%016" PRIx64 "\n", s.avail_phys);
    monitor_print_fmt(mon, "    avail_size:  %d\n", int(s.avail_size));
    monitor_print_fmt(mon, "    used:        0x%016" PRIx64 "\n", s.used);
    monitor_print_fmt(mon, "    used_phys:   0x%016" PRIx64 "\n", s.used_phys);
    monitor_print_fmt(mon, "    used_size:   %d\n", int(s.used_size));
}

// Reports one queue from the device's side, with the ring indices that the vhost report lacks.
void hmp_virtio_queue_status(Monitor* mon, const ZDict* args) {
    const char* path = zdict_get_string(args, "path");
    LocalError err;
    const VirtQueueStatus s =
        zmp_x_query_virtio_queue_status(path, uint16_t(zdict_get_integer(args, "queue")), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "%s:\n", path);
    monitor_print_fmt(mon, "  device_name:          %s\n", s.name.c_str());
    monitor_print_fmt(mon, "  queue_index:          %d\n", int(s.queue_index));
    monitor_print_fmt(mon, "  inuse:                %d\n", int(s.inuse));
    monitor_print_fmt(mon, "  used_idx:             %d\n", int(s.used_idx));
    monitor_print_fmt(mon, "  signalled_used:       %d\n", int(s.signalled_used));
    monitor_print_fmt(mon, "  signalled_used_valid: %s\n", yes_no(s.signalled_used_valid));
    // An unset optional leaves its line out. Printing 0 instead would mislead, as 0 is a valid
    // index.
    if (s.last_avail_idx) {
        monitor_print_fmt(mon, "  last_avail_idx:       %d\n", int(*s.last_avail_idx));
    }
    if (s.shadow_avail_idx) {
        monitor_print_fmt(mon, "  shadow_avail_idx:     %d\n", int(*s.shadow_avail_idx));
    }
    monitor_print_fmt(mon, "  VRing:\n");
    monitor_print_fmt(mon, "    num:          %d\n", int(s.vring_num));
    monitor_print_fmt(mon, "    num_default:  %d\n", int(s.vring_num_default));
    monitor_print_fmt(mon, "    align:        %d\n", int(s.vring_align));
    monitor_print_fmt(mon, "    desc:         0x%016" PRIx64 "\n", s.vring_desc);
    monitor_print_fmt(mon, "    avail:        0x%016" PRIx64 "\n", s.vring_avail);
    monitor_print_fmt(mon, "    used:         0x%016" PRIx64 "\n", s.vring_used);
}

void hmp_virtio_queue_element(Monitor* mon, const ZDict* args) {
    const char* path = zdict_get_string(args, "path");
    // -1 stands for an argument that was not given; typed by hand it has the same effect.
    const int64_t index = zdict_get_integer_or(args, "index", -1);
    std::optional<uint16_t> chosen;
    // Left empty, `chosen` leaves the choice of the element to the query. Index 0 is a real
    // request and reaches the query as 0, which is why absence needs an optional.
    if (index != -1) {
        chosen = uint16_t(index);
    }
    LocalError err;
    const VirtioQueueElement e =
        zmp_x_query_virtio_queue_element(path, uint16_t(zdict_get_integer(args, "queue")), chosen, err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "%s:\n", path);
    monitor_print_fmt(mon, "  device_name: %s\n", e.name.c_str());
    monitor_print_fmt(mon, "  index:   %d\n", int(e.index));
    monitor_print_fmt(mon, "  desc:\n");
    monitor_print_fmt(mon, "    descs:\n");
    // Puts one descriptor on each line. A descriptor at 0x1000 with length 16 and two flags a and
    // b reads "addr 0x1000 len 16 (a, b)"; without flags the parentheses are left out.
    for (size_t i = 0; i < e.descs.size(); i++) {
        const VirtioRingDesc& d = e.descs[i];
        monitor_print_fmt(mon, "        addr 0x%" PRIx64 " len %d", d.addr, int(d.len));
        if (!d.flags.empty()) {
            monitor_print_fmt(mon, " (");
            for (size_t j = 0; j < d.flags.size(); j++) {
                monitor_print_fmt(mon, "%s%s", j ? ", " : "", d.flags[j].c_str());
            }
            monitor_print_fmt(mon, ")");
        }
        // The last descriptor gets no separator, as the newline after the loop ends its line. An
        // element without descriptors shows a blank line.
        monitor_print_fmt(mon, "%s", i + 1 < e.descs.size() ? ",\n" : "");
    }
    monitor_print_fmt(mon, "\n");
    monitor_print_fmt(mon, "  avail:\n");
    monitor_print_fmt(mon, "    flags: %d\n", int(e.avail.flags));
    monitor_print_fmt(mon, "    idx:   %d\n", int(e.avail.idx));
    monitor_print_fmt(mon, "    ring:  %d\n", int(e.avail.ring));
    monitor_print_fmt(mon, "  used:\n");
    monitor_print_fmt(mon, "    flags: %d\n", int(e.used.flags));
    monitor_print_fmt(mon, "    idx:   %d\n", int(e.used.idx));
}

// An object at namespace scope, so the table is handed over by its constructor and no call from
// elsewhere is needed. The handlers have internal linkage and are reached through this table: a
// new command needs a row here.
const HmpRegistration virtio_commands{
    {"info virtio", hmp_virtio_query},
    {"info virtio-status", hmp_virtio_status},
    {"info virtio-queue-status", hmp_virtio_queue_status},
    {"info virtio-vhost-queue-status", hmp_vhost_queue_status},
    {"info virtio-queue-element", hmp_virtio_queue_element},
};

}  // namespace
}  // namespace zova
