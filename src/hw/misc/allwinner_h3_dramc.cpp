// The DRAM controller of the Allwinner H3: three plain register blocks with just enough behaviour for a boot
// loader's DRAM set-up, and the wrap-around of a DRAM of the configured size, which boot loaders probe to find
// the size: the first 4 KiB of DRAM are mirrored where the rows of the real size would wrap.

#include <array>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Backs three guest register windows with plain word arrays and controls a movable alias in system
// memory. Realize lays a 4 KiB RAM region over the start of DRAM and creates a disabled alias of
// it. When the guest writes the DRAMCOM control register, the write handler decodes the row, bank
// and page geometry, and allwinner_h3_dramc_map_rows() either hides the alias or moves it to where
// the real rows would wrap. A write to the DRAMCTL PIR register marks initialisation as done. The
// base address and size come from properties and must be set before realize.
constexpr char TYPE_AW_H3_DRAMC[] = "allwinner-h3-dramc";

// Each END is the first byte offset past a block's registers. It gives the array its length (0x804
// / 4 = 513 words here) and the handlers their bounds check.
constexpr hwaddr DRAMCOM_END = 0x804;
constexpr hwaddr DRAMCTL_END = 0x88c;
constexpr hwaddr DRAMPHY_END = 0x4;
constexpr hwaddr REG_DRAMCOM_CR = 0x0000;
constexpr hwaddr REG_DRAMCTL_PIR = 0x0000;
constexpr hwaddr REG_DRAMCTL_PGSR = 0x0010;
constexpr hwaddr REG_DRAMCTL_STATR = 0x0018;
constexpr uint32_t REG_DRAMCTL_PGSR_INITDONE = 1u << 0;
constexpr uint32_t REG_DRAMCTL_STATR_ACTIVE = 1u << 0;

// Size of both the RAM laid over the start of DRAM and its alias.
constexpr uint64_t ROW_MIRROR_SIZE = 4 * KiB;

ZOVA_TRACE_EVENT(allwinner_h3_dramcom_read, "Read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_h3_dramcom_write, "Write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_h3_dramctl_read, "Read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_h3_dramctl_write, "Write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_h3_dramphy_read, "Read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_h3_dramphy_write, "write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(allwinner_h3_dramc_rowmirror_enable, "Enable row mirror: addr 0x%lx");
ZOVA_TRACE_EVENT(allwinner_h3_dramc_rowmirror_disable, "Disable row mirror");

struct AwH3DramCtlState : SysBusDevice {
    // Guest physical address where DRAM starts. The mirror's positions are computed from it, so it
    // has to match where the board maps its RAM.
    uint64_t ram_addr = 0;
    uint32_t ram_size = 256;  ///< MiB.
    // Real storage for the first 4 KiB of DRAM. At priority 10 it is meant to win over the board's
    // RAM at that address, so guest data written there lives here.
    MemoryRegion row_mirror;
    // Second view of row_mirror without storage of its own. It is the only one of the two that is
    // moved or switched on and off.
    MemoryRegion row_mirror_alias;
    MemoryRegion dramcom_iomem;
    MemoryRegion dramctl_iomem;
    MemoryRegion dramphy_iomem;
    std::array<uint32_t, DRAMCOM_END / 4> dramcom = {};
    std::array<uint32_t, DRAMCTL_END / 4> dramctl = {};
    std::array<uint32_t, DRAMPHY_END / 4> dramphy = {};
};

[[maybe_unused]] constexpr ObjectCast<AwH3DramCtlState> AW_H3_DRAMC{TYPE_AW_H3_DRAMC};

/// The row address bits of a DRAM of the configured size, 0 for a size with none in the table.
unsigned allwinner_h3_dramc_actual_row_bits(const AwH3DramCtlState* s) {
    // Follows the rule used in allwinner_h3_dramc_map_rows(), size in MiB = 1 << (bits - 3): 11
    // bits give 1 << 8 = 256.
    switch (s->ram_size) {
    case 256: return 11;
    case 512: return 12;
    case 1024: return 13;
    case 2048: return 14;
    // Realize also accepts 4096 MiB, which ends up here.
    default: return 0;
    }
}

// Compares the geometry the guest programmed with the configured size and sets the alias to match.
// A boot loader typically programs more rows than exist, writes at the wrap distance and looks for
// the same data at the start of DRAM.
void allwinner_h3_dramc_map_rows(AwH3DramCtlState* s, uint8_t row_bits, uint8_t bank_bits, uint16_t page_size) {
    // Rows that match the real DRAM need no wrap-around; the boot loader then reads back what it wrote.
    if (row_bits >= 3 && s->ram_size == (1u << (row_bits - 3))) {
        // For 512 MiB this is reached with 12 row bits, since 1 << (12 - 3) = 512. The row_bits >=
        // 3 test comes first because a smaller count would make the shift negative.
        memory_region_set_enabled_flag(&s->row_mirror_alias, false);
        trace_allwinner_h3_dramc_rowmirror_disable();
        return;
    }
    const unsigned actual = allwinner_h3_dramc_actual_row_bits(s);
    // With no row count for this size there is no wrap address to compute, so the alias keeps its
    // present place and state.
    if (actual == 0) {
        return;
    }
    // Uses the real row count, not the programmed one, because the wrap happens at the real size.
    // With 512 MiB, 3 bank bits and 2048-byte pages, the offset is 2048 << (12 + 3) = 64 MiB. The
    // page size is widened first because the result can reach 32 bits: 32768 << (14 + 3) is 4 GiB.
    const hwaddr addr = s->ram_addr + (hwaddr(page_size) << (actual + bank_bits));
    memory_region_set_enabled_flag(&s->row_mirror_alias, true);
    memory_region_move(&s->row_mirror_alias, addr);
    trace_allwinner_h3_dramc_rowmirror_enable(uint64_t(addr));
}

uint64_t allwinner_h3_dramcom_read(AwH3DramCtlState* s, hwaddr offset, unsigned size) {
    // The window is 4 KiB but the array is shorter, so this check is what keeps the index in
    // range. The other handlers do the same for their blocks.
    if (offset >= DRAMCOM_END) {
        log_guest_error("allwinner_h3_dramcom_read: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return 0;
    }
    const uint64_t value = s->dramcom[offset / 4];
    trace_allwinner_h3_dramcom_read(uint64_t(offset), value, size);
    return value;
}

void allwinner_h3_dramcom_write(AwH3DramCtlState* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_allwinner_h3_dramcom_write(uint64_t(offset), value, size);
    if (offset >= DRAMCOM_END) {
        log_guest_error("allwinner_h3_dramcom_write: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return;
    }
    // Each write to this register re-evaluates the mirror, so a guest can try one geometry after
    // another. The value is then stored like any other.
    if (offset == REG_DRAMCOM_CR) {
        // The fields are stored with an offset. A value of 0x8f4 has row field 15, bank field 1
        // and page field 8, which gives 16 row bits, 3 bank bits and a page of 1 << 11 = 2048
        // bytes.
        const uint8_t row_bits = uint8_t(((value >> 4) & 0xf) + 1);
        const uint8_t bank_bits = uint8_t(((value >> 2) & 0x1) + 2);
        const uint16_t page_size = uint16_t(1u << (((value >> 8) & 0xf) + 3));
        allwinner_h3_dramc_map_rows(s, row_bits, bank_bits, page_size);
    }
    s->dramcom[offset / 4] = uint32_t(value);
}

uint64_t allwinner_h3_dramctl_read(AwH3DramCtlState* s, hwaddr offset, unsigned size) {
    if (offset >= DRAMCTL_END) {
        log_guest_error("allwinner_h3_dramctl_read: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return 0;
    }
    const uint64_t value = s->dramctl[offset / 4];
    trace_allwinner_h3_dramctl_read(uint64_t(offset), value, size);
    return value;
}

void allwinner_h3_dramctl_write(AwH3DramCtlState* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_allwinner_h3_dramctl_write(uint64_t(offset), value, size);
    if (offset >= DRAMCTL_END) {
        log_guest_error("allwinner_h3_dramctl_write: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return;
    }
    // Any write to PIR counts as a start command, whatever its value. The two status words are
    // updated before the write returns, so a guest that polls them does not wait.
    if (offset == REG_DRAMCTL_PIR) {
        // Initialisation completes at once and the controller is active.
        s->dramctl[REG_DRAMCTL_PGSR / 4] |= REG_DRAMCTL_PGSR_INITDONE;
        s->dramctl[REG_DRAMCTL_STATR / 4] |= REG_DRAMCTL_STATR_ACTIVE;
    }
    // PIR itself is stored as written. The status words are ordinary storage too, so a direct
    // guest write replaces them.
    s->dramctl[offset / 4] = uint32_t(value);
}

uint64_t allwinner_h3_dramphy_read(AwH3DramCtlState* s, hwaddr offset, unsigned size) {
    if (offset >= DRAMPHY_END) {
        log_guest_error("allwinner_h3_dramphy_read: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return 0;
    }
    const uint64_t value = s->dramphy[offset / 4];
    trace_allwinner_h3_dramphy_read(uint64_t(offset), value, size);
    return value;
}

// This block has a single register: only offset 0 passes the check, and the rest of the window
// logs a guest error.
void allwinner_h3_dramphy_write(AwH3DramCtlState* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_allwinner_h3_dramphy_write(uint64_t(offset), value, size);
    if (offset >= DRAMPHY_END) {
        log_guest_error("allwinner_h3_dramphy_write: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return;
    }
    s->dramphy[offset / 4] = uint32_t(value);
}

// All three windows accept 4-byte accesses only, which is what lets the handlers index their
// arrays with offset / 4.
constexpr MemoryRegionOps allwinner_h3_dramcom_ops{
    .read = hook<allwinner_h3_dramcom_read>,
    .write = hook<allwinner_h3_dramcom_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};
constexpr MemoryRegionOps allwinner_h3_dramctl_ops{
    .read = hook<allwinner_h3_dramctl_read>,
    .write = hook<allwinner_h3_dramctl_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};
constexpr MemoryRegionOps allwinner_h3_dramphy_ops{
    .read = hook<allwinner_h3_dramphy_read>,
    .write = hook<allwinner_h3_dramphy_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};

// Clearing the arrays also clears the done and active bits, so the guest has to write PIR again
// before it sees the controller as initialised.
void allwinner_h3_dramc_reset(AwH3DramCtlState* s) {
    s->dramcom = {};
    s->dramctl = {};
    s->dramphy = {};
}

// Checks the size, then maps the mirror. The register windows already exist from
// allwinner_h3_dramc_init().
void allwinner_h3_dramc_realize(AwH3DramCtlState* s, Error**) {
    switch (s->ram_size) {
    case 256:
    case 512:
    case 1024:
    case 2048:
    case 4096: break;
    default:
        // An unsupported size ends the process instead of being returned to the caller, so the
        // code below runs only with one of the listed sizes.
        error_report_msg("%s: ram-size %u MiB is not supported", "allwinner_h3_dramc_realize", s->ram_size);
        exit(1);
    }
    // Over the first 4 KiB of DRAM, so that a write there is seen at the mirror's place too.
    memory_region_init_ram_migratable(&s->row_mirror, s, "allwinner-h3-dramc.row-mirror", ROW_MIRROR_SIZE,
                                      &error_fatal);
    memory_region_attach_subregion_prio(get_system_memory_root(), s->ram_addr, &s->row_mirror, 10);
    // The alias starts at offset 0 of row_mirror and covers all of it, so both addresses reach the
    // same bytes.
    memory_region_init_as_alias(&s->row_mirror_alias, s, "allwinner-h3-dramc.row-mirror-alias", &s->row_mirror, 0,
                                ROW_MIRROR_SIZE);
    // The 1 MiB offset is only a starting place. The alias is disabled on the next line, and
    // allwinner_h3_dramc_map_rows() moves it to a computed address when it enables it.
    memory_region_attach_subregion_prio(get_system_memory_root(), s->ram_addr + 1 * MiB, &s->row_mirror_alias, 10);
    memory_region_set_enabled_flag(&s->row_mirror_alias, false);
}

// Undoes realize in reverse order: first the alias, then the region it points to, and last the
// RAM's migration registration.
void allwinner_h3_dramc_unrealize(AwH3DramCtlState* s) {
    // The system memory holds the controller while the mirror is mapped in it.
    memory_region_del_subregion(get_system_memory_root(), &s->row_mirror_alias);
    memory_region_del_subregion(get_system_memory_root(), &s->row_mirror);
    vmstate_unregister_ram_region(&s->row_mirror);
}

// The windows are registered in the order DRAMCOM, DRAMCTL, DRAMPHY. Keep that order, since a
// board that maps them by index depends on it.
void allwinner_h3_dramc_init(AwH3DramCtlState* s) {
    memory_region_init_with_ops(&s->dramcom_iomem, s, &allwinner_h3_dramcom_ops, s, TYPE_AW_H3_DRAMC, 4 * KiB);
    sysbus_init_mmio(s, &s->dramcom_iomem);
    memory_region_init_with_ops(&s->dramctl_iomem, s, &allwinner_h3_dramctl_ops, s, TYPE_AW_H3_DRAMC, 4 * KiB);
    sysbus_init_mmio(s, &s->dramctl_iomem);
    memory_region_init_with_ops(&s->dramphy_iomem, s, &allwinner_h3_dramphy_ops, s, TYPE_AW_H3_DRAMC, 4 * KiB);
    sysbus_init_mmio(s, &s->dramphy_iomem);
}

// Only the register arrays are listed. The mirror's 4 KiB are migratable RAM and are carried
// separately, and the address and size are configuration that both ends must share.
constexpr VMStateField allwinner_h3_dramc_fields[] = {
    VMSTATE(AwH3DramCtlState, dramcom),
    VMSTATE(AwH3DramCtlState, dramctl),
    VMSTATE(AwH3DramCtlState, dramphy),
};
constexpr VMStateDescription allwinner_h3_dramc_vmstate{
    .name = TYPE_AW_H3_DRAMC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = allwinner_h3_dramc_fields,
};

// The size is in MiB, and its default of 256 is one of the values realize accepts.
constexpr Property allwinner_h3_dramc_properties[] = {
    PROPERTY(AwH3DramCtlState, ram_addr, "ram-addr", uint64_t(0)),
    PROPERTY(AwH3DramCtlState, ram_size, "ram-size", uint32_t(256)),
};

void allwinner_h3_dramc_class_init(DeviceClass* dc) {
    dc->realize = hook<allwinner_h3_dramc_realize>;
    dc->unrealize = hook<allwinner_h3_dramc_unrealize>;
    dc->reset = hook<allwinner_h3_dramc_reset>;
    dc->vmsd = &allwinner_h3_dramc_vmstate;
    device_class_set_props(dc, allwinner_h3_dramc_properties);
}

const TypeRegistration<AwH3DramCtlState> allwinner_h3_dramc_type{{
    .name = TYPE_AW_H3_DRAMC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<allwinner_h3_dramc_init>,
    .class_init = hook<allwinner_h3_dramc_class_init>,
}};

}  // namespace
}  // namespace zova
