// The compatibility rows of each version.

#include "machine/board/compat.h"

#include <algorithm>

namespace zova {
namespace {

// Holds, for each known version, the device property values that a board of that version or an
// older one must be given, and adds them to a board's property list. The rows sit in constant
// tables, and one array orders these from newest to oldest. machine_add_compat_props walks that
// array down to the board's own version and stops there, so a 7.0 board gets the one 7.1 row and
// then the two of 7.0. Some properties occur in two tables with opposite values, so the
// newest-first order is part of the result.
constexpr CompatProperty machine_compat_7_1[] = {
    {"virtio-device", "queue_reset", "false"},
};
constexpr CompatProperty machine_compat_7_0[] = {
    {"arm-gicv3-common", "force-8-bit-prio", "on"},
    {"nvme-ns", "eui64-default", "on"},
};
constexpr CompatProperty machine_compat_6_2[] = {
    {"PIIX4_PM", "x-not-migrate-acpi-index", "on"},
};
constexpr CompatProperty machine_compat_6_1[] = {
    {"vhost-user-vsock-device", "seqpacket", "off"},
    {"nvme-ns", "shared", "off"},
};
constexpr CompatProperty machine_compat_6_0[] = {
    {"gpex-pcihost", "allow-unmapped-accesses", "false"},
    {"i8042", "extended-state", "false"},
    {"nvme-ns", "eui64-default", "off"},
    {"e1000", "init-vet", "off"},
    {"e1000e", "init-vet", "off"},
    {"vhost-vsock-device", "seqpacket", "off"},
};
constexpr CompatProperty machine_compat_5_2[] = {
    {"ICH9-LPC", "smm-compat", "on"},
    {"PIIX4_PM", "smm-compat", "on"},
    {"virtio-blk-device", "report-discard-granularity", "off"},
    {"virtio-net-pci-base", "vectors", "3"},
};
// The spelling of a name belongs to its device: the three SCSI drivers here use `num_queues`, the
// two block drivers `num-queues`. Keep each as it is when copying a row.
constexpr CompatProperty machine_compat_5_1[] = {
    {"vhost-scsi", "num_queues", "1"},
    {"vhost-user-blk", "num-queues", "1"},
    {"vhost-user-scsi", "num_queues", "1"},
    {"virtio-blk-device", "num-queues", "1"},
    {"virtio-scsi-device", "num_queues", "1"},
    {"nvme", "use-intel-id", "on"},
    {"pvpanic", "events", "1"},
    {"pl011", "migrate-clk", "off"},
    {"virtio-pci", "x-ats-page-aligned", "off"},
};
constexpr CompatProperty machine_compat_5_0[] = {
    {"pci-host-bridge", "x-config-reg-migration-enabled", "off"},
    {"virtio-balloon-device", "page-poison", "false"},
    {"vmport", "x-read-set-eax", "off"},
    {"vmport", "x-signal-unsupported-cmd", "off"},
    {"vmport", "x-report-vmx-type", "off"},
    {"vmport", "x-cmds-v2", "off"},
    {"virtio-device", "x-disable-legacy-check", "true"},
};
constexpr CompatProperty machine_compat_4_2[] = {
    {"virtio-blk-device", "queue-size", "128"},
    {"virtio-scsi-device", "virtqueue_size", "128"},
    {"virtio-blk-device", "x-enable-wce-if-config-wce", "off"},
    {"virtio-blk-device", "seg-max-adjust", "off"},
    {"virtio-scsi-device", "seg_max_adjust", "off"},
    {"vhost-blk-device", "seg_max_adjust", "off"},
    {"usb-host", "suppress-remote-wake", "off"},
    {"usb-redir", "suppress-remote-wake", "off"},
    {"qxl", "revision", "4"},
    {"qxl-vga", "revision", "4"},
    {"fw_cfg", "acpi-mr-restore", "false"},
    {"virtio-device", "use-disabled-flag", "false"},
};
constexpr CompatProperty machine_compat_4_1[] = {
    {"virtio-pci", "x-pcie-flr-init", "off"},
};
// The balloon's `zova-4-0-config-size` is "true" for a 4.0 board alone; the 3.1 table follows with
// "false" for boards from there down.
constexpr CompatProperty machine_compat_4_0[] = {
    {"VGA", "edid", "false"},
    {"secondary-vga", "edid", "false"},
    {"bochs-display", "edid", "false"},
    {"virtio-vga", "edid", "false"},
    {"virtio-gpu-device", "edid", "false"},
    {"virtio-device", "use-started", "false"},
    {"virtio-balloon-device", "zova-4-0-config-size", "true"},
    {"pl031", "migrate-tick-offset", "false"},
};
constexpr CompatProperty machine_compat_3_1[] = {
    {"pcie-root-port", "x-speed", "2_5"},
    {"pcie-root-port", "x-width", "1"},
    {"memory-backend-file", "x-use-canonical-path-for-ramblock-id", "true"},
    {"memory-backend-memfd", "x-use-canonical-path-for-ramblock-id", "true"},
    {"tpm-crb", "ppi", "false"},
    {"tpm-tis", "ppi", "false"},
    {"usb-kbd", "serial", "42"},
    {"usb-mouse", "serial", "42"},
    {"usb-tablet", "serial", "42"},
    {"virtio-blk-device", "discard", "false"},
    {"virtio-blk-device", "write-zeroes", "false"},
    {"virtio-balloon-device", "zova-4-0-config-size", "false"},
    {"pcie-root-port-base", "disable-acs", "true"},
};
// 3.0 changed no defaults.
constexpr std::span<const CompatProperty> machine_compat_3_0{};
constexpr CompatProperty machine_compat_2_12[] = {
    {"migration", "decompress-error-check", "off"}, {"hda-audio", "use-timer", "false"},
    {"cirrus-vga", "global-vmstate", "true"},       {"VGA", "global-vmstate", "true"},
    {"vmware-svga", "global-vmstate", "true"},      {"qxl-vga", "global-vmstate", "true"},
};
constexpr CompatProperty machine_compat_2_11[] = {
    {"hpet", "hpet-offset-saved", "false"},
    {"virtio-blk-pci", "vectors", "2"},
    {"vhost-user-blk-pci", "vectors", "2"},
    {"e1000", "migrate_tso_props", "off"},
};
constexpr CompatProperty machine_compat_2_10[] = {
    {"virtio-mouse-device", "wheel-axis", "false"},
    {"virtio-tablet-device", "wheel-axis", "false"},
};
// `shpc` is "off" here and "on" in the 2.8 table, so a 2.9 board ends with "off" while a 2.8 board
// adds "off" and then "on".
constexpr CompatProperty machine_compat_2_9[] = {
    {"pci-bridge", "shpc", "off"},
    {"intel-iommu", "pt", "off"},
    {"virtio-net-device", "x-mtu-bypass-backend", "off"},
    {"pcie-root-port", "x-migrate-msix", "false"},
};
constexpr CompatProperty machine_compat_2_8[] = {
    {"fw_cfg_mem", "x-file-slots", "0x10"},
    {"fw_cfg_io", "x-file-slots", "0x10"},
    {"pflash_cfi01", "old-multiple-chip-handling", "on"},
    {"pci-bridge", "shpc", "on"},
    {"pci-device", "x-pcie-extcap-init", "off"},
    {"virtio-pci", "x-pcie-deverr-init", "off"},
    {"virtio-pci", "x-pcie-lnkctl-init", "off"},
    {"virtio-pci", "x-pcie-pm-init", "off"},
    {"cirrus-vga", "vgamem_mb", "8"},
    {"isa-cirrus-vga", "vgamem_mb", "8"},
};
constexpr CompatProperty machine_compat_2_7[] = {
    {"virtio-pci", "page-per-vq", "on"},
    {"virtio-serial-device", "emergency-write", "off"},
    {"ioapic", "version", "0x11"},
    {"intel-iommu", "x-buggy-eim", "true"},
    {"virtio-pci", "x-ignore-backend-features", "on"},
};
// The two virtio-pci rows are the only ones in these tables to set `optional`; the rest leave it
// at its default of false.
constexpr CompatProperty machine_compat_2_6[] = {
    {"virtio-mmio", "format_transport_address", "off"},
    {"virtio-pci", "disable-modern", "on", true},
    {"virtio-pci", "disable-legacy", "off", true},
};

// Ties a version's text to its table. The span only points at the rows, which is fine as the
// tables last as long as the program. A version without rows, such as 3.0, still needs an entry,
// or machine_add_compat_props would take it for unknown and add nothing at all.
struct VersionRows {
    std::string_view version;
    std::span<const CompatProperty> rows;
};

/// Newest first.
constexpr VersionRows versions[] = {
    {"7.1", machine_compat_7_1},   {"7.0", machine_compat_7_0},   {"6.2", machine_compat_6_2},
    {"6.1", machine_compat_6_1},   {"6.0", machine_compat_6_0},   {"5.2", machine_compat_5_2},
    {"5.1", machine_compat_5_1},   {"5.0", machine_compat_5_0},   {"4.2", machine_compat_4_2},
    {"4.1", machine_compat_4_1},   {"4.0", machine_compat_4_0},   {"3.1", machine_compat_3_1},
    {"3.0", machine_compat_3_0},   {"2.12", machine_compat_2_12}, {"2.11", machine_compat_2_11},
    {"2.10", machine_compat_2_10}, {"2.9", machine_compat_2_9},   {"2.8", machine_compat_2_8},
    {"2.7", machine_compat_2_7},   {"2.6", machine_compat_2_6}};

}  // namespace

// Compares the version as plain text, so "2.10" and "2.1" are simply different names and no
// numeric order is involved. The empty result for an unknown version looks the same as that for
// 3.0.
std::span<const CompatProperty> machine_compat_rows(std::string_view version) {
    for (const VersionRows& entry : versions) {
        if (entry.version == version) {
            return entry.rows;
        }
    }
    return {};
}

// Appends to what `props` already holds and does not remove duplicates. For "6.2" it adds 1 + 2 +
// 1 = 4 rows: those of 7.1, 7.0 and 6.2.
void machine_add_compat_props(GlobalPropertyList* props, std::string_view version) {
    // From the newest version down to the board's own; a newer board than all of them changes nothing.
    if (!std::ranges::any_of(versions, [&](const VersionRows& entry) { return entry.version == version; })) {
        // Without this early return the loop below would find no entry to stop at, and an unknown
        // version would receive the rows of the whole array.
        return;
    }
    for (const VersionRows& entry : versions) {
        for (const CompatProperty& row : entry.rows) {
            props->push_back(
                {.driver = row.driver, .property = row.property, .value = row.value, .optional = row.optional});
        }
        // Tested after the rows are added, because the board's own version is included: a 7.1
        // board gets the 7.1 row.
        if (entry.version == version) {
            return;
        }
    }
}

}  // namespace zova
