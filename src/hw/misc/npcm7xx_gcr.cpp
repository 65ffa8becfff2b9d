// npcm7xx-gcr: the global control registers of the NPCM7xx BMC. They name the chip, report the power-on straps and
// the modules that fuses disable, record the reset status and tell the boot code how much DRAM is fitted.

#include <array>
#include <bit>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/numbers.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest accesses go through npcm7xx_gcr_ops to one array of 32-bit words, and most writes simply
// store, with a few registers that are read-only or change only in one direction. Values that
// depend on the machine do not go into that array directly: properties and realize leave them in
// the reset_ fields, and a cold reset copies them over the fixed defaults. Realize therefore has
// to run before the first cold reset, or integration control 3 would start as 0 and report no DRAM
// size.
inline constexpr char TYPE_NPCM7XX_GCR[] = "npcm7xx-gcr";

// The last register sits at 0x144, index 81, so the array has 0x148 / 4 = 82 words.
constexpr int NPCM7XX_GCR_NR_REGS = 0x148 / 4;

enum : hwaddr {
    NPCM7XX_GCR_PDID = 0x000,
    NPCM7XX_GCR_PWRON = 0x004,
    NPCM7XX_GCR_MISCPE = 0x014,
    NPCM7XX_GCR_SPSWC = 0x038,
    NPCM7XX_GCR_INTCR = 0x03c,
    NPCM7XX_GCR_INTSR = 0x040,
    NPCM7XX_GCR_HIFCR = 0x050,
    NPCM7XX_GCR_INTCR2 = 0x060,
    NPCM7XX_GCR_RESSR = 0x06c,
    NPCM7XX_GCR_RLOCKR1 = 0x070,
    NPCM7XX_GCR_DSCNT = 0x078,
    NPCM7XX_GCR_MDLR = 0x07c,
    NPCM7XX_GCR_DAVCLVLR = 0x098,
    NPCM7XX_GCR_INTCR3 = 0x09c,
    NPCM7XX_GCR_USB1PHYCTL = 0x0d4,
    NPCM7XX_GCR_USB2PHYCTL = 0x13c,
    NPCM7XX_GCR_USB3PHYCTL = 0x140,
    NPCM7XX_GCR_SCRPAD = 0x144,
};

constexpr uint32_t reg(hwaddr offset) { return uint32_t(offset / 4); }

// Built at compile time and indexed like regs. Registers not listed start at 0. PWRON, MDLR and
// INTCR3 are absent because npcm7xx_gcr_enter_reset fills them from the device state.
constexpr std::array<uint32_t, NPCM7XX_GCR_NR_REGS> cold_reset_values = [] {
    std::array<uint32_t, NPCM7XX_GCR_NR_REGS> v{};
    v[reg(NPCM7XX_GCR_PDID)] = 0x04a92750;  // product identification
    v[reg(NPCM7XX_GCR_MISCPE)] = 0x0000ffff;
    v[reg(NPCM7XX_GCR_SPSWC)] = 0x00000003;
    v[reg(NPCM7XX_GCR_INTCR)] = 0x0000035e;
    v[reg(NPCM7XX_GCR_HIFCR)] = 0x0000004e;
    v[reg(NPCM7XX_GCR_INTCR2)] = 0x00080000;
    v[reg(NPCM7XX_GCR_RESSR)] = 0x80000000;
    v[reg(NPCM7XX_GCR_DSCNT)] = 0x000000c0;
    v[reg(NPCM7XX_GCR_DAVCLVLR)] = 0x5a00f3cf;
    v[reg(NPCM7XX_GCR_USB2PHYCTL)] = 0x00000008;
    v[reg(NPCM7XX_GCR_USB3PHYCTL)] = 0x034730e4;
    v[reg(NPCM7XX_GCR_SCRPAD)] = 0x034730e4;
    return v;
}();

// The boot code learns the DRAM size from integration control 3: log2 of the size over 128 MiB in bits 8..10.
constexpr uint64_t NPCM7XX_GCR_MIN_DRAM_SIZE = uint64_t(128) << 20;
constexpr uint64_t NPCM7XX_GCR_MAX_DRAM_SIZE = uint64_t(2) << 30;
// Bits 8..10 are clear in this base, so the size code can be ORed in without disturbing it.
constexpr uint32_t NPCM7XX_GCR_INTCR3_BASE = 0x1002;
constexpr int NPCM7XX_GCR_INTCR3_GMMAP_SHIFT = 8;

ZOVA_TRACE_EVENT(npcm7xx_gcr_read, "offset: 0x%04lx value: 0x%08x");
ZOVA_TRACE_EVENT(npcm7xx_gcr_write, "offset: 0x%04lx value: 0x%08x");

struct NPCM7xxGCRState : SysBusDevice {
    MemoryRegion iomem;
    // Indexed by byte offset / 4; this is the state the guest sees and the only part that
    // migrates.
    uint32_t regs[NPCM7XX_GCR_NR_REGS] = {};
    uint32_t reset_pwron = 0;
    uint32_t reset_mdlr = 0;
    // Computed by npcm7xx_gcr_realize from the size of the linked DRAM, not set by a property.
    uint32_t reset_intcr3 = 0;
};

uint64_t npcm7xx_gcr_read(NPCM7xxGCRState* s, hwaddr offset, unsigned) {
    const uint64_t index = offset / 4;
    // The region spans 4 KiB but the registers end at 0x148, so offsets from there up to 0xffc
    // reach this check. Offset 0x148 gives index 82 and reads as 0.
    if (index >= NPCM7XX_GCR_NR_REGS) {
        log_guest_error("npcm7xx_gcr_read: offset 0x%04" PRIx64 " out of range\n", uint64_t(offset));
        return 0;
    }
    const uint32_t value = s->regs[index];
    trace_npcm7xx_gcr_read(offset, value);
    return value;
}

void npcm7xx_gcr_write(NPCM7xxGCRState* s, hwaddr offset, uint64_t v, unsigned) {
    const uint64_t index = offset / 4;
    const uint32_t value = uint32_t(v);
    trace_npcm7xx_gcr_write(offset, value);
    if (index >= NPCM7XX_GCR_NR_REGS) {
        log_guest_error("npcm7xx_gcr_write: offset 0x%04" PRIx64 " out of range\n", uint64_t(offset));
        return;
    }
    // Matching on the exact byte offset works because the region admits only aligned 4-byte
    // accesses.
    switch (offset) {
    case NPCM7XX_GCR_PDID:
    case NPCM7XX_GCR_PWRON:
    case NPCM7XX_GCR_INTSR:
        log_guest_error("npcm7xx_gcr_write: register @ 0x%04" PRIx64 " is read-only\n", uint64_t(offset));
        return;
    // Writing 1 clears a bit and writing 0 leaves it: RESSR starts at 0x80000000, and writing that
    // same value brings it to 0.
    case NPCM7XX_GCR_RESSR:
    case NPCM7XX_GCR_USB1PHYCTL: s->regs[index] &= ~value; break;
    // Bits can be set but not cleared by the guest: 0x1 followed by 0x2 leaves 0x3. Only a cold
    // reset takes them back to their starting value.
    case NPCM7XX_GCR_RLOCKR1:
    case NPCM7XX_GCR_MDLR: s->regs[index] |= value; break;
    default: s->regs[index] = value; break;
    }
}

constexpr MemoryRegionOps npcm7xx_gcr_ops{
    .read = hook<npcm7xx_gcr_read>,
    .write = hook<npcm7xx_gcr_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Other reset types leave every register as it was, so the reset status and the lock bits outlive
// them.
void npcm7xx_gcr_enter_reset(NPCM7xxGCRState* s, ResetType type) {
    if (type != RESET_TYPE_COLD) {
        return;
    }
    static_assert(sizeof(s->regs) == sizeof(cold_reset_values));
    memcpy(s->regs, cold_reset_values.data(), sizeof(s->regs));
    // These three must follow the memcpy, which has just written 0 into their slots.
    s->regs[reg(NPCM7XX_GCR_PWRON)] = s->reset_pwron;
    s->regs[reg(NPCM7XX_GCR_MDLR)] = s->reset_mdlr;
    s->regs[reg(NPCM7XX_GCR_INTCR3)] = s->reset_intcr3;
}

// Needs the dram-mr link to be set beforehand and to point at a MemoryRegion, since the cast does
// not check the type. On failure it reports through errp and leaves reset_intcr3 alone.
void npcm7xx_gcr_realize(NPCM7xxGCRState* s, Error** errp) {
    LocalError err;
    Object* obj = object_property_get_link(s, "dram-mr", err.out());
    if (!obj) {
        error_prefix(err.out(), "%s: required dram-mr link not found: ", __func__);
        err.forward(errp);
        return;
    }
    const uint64_t dram_size = memory_region_size(static_cast<MemoryRegion*>(obj));
    // A size of 0 has no bit set and fails the first test. Passing all three makes the division
    // below exact and its result a power of two.
    if (!std::has_single_bit(dram_size) || dram_size < NPCM7XX_GCR_MIN_DRAM_SIZE ||
        dram_size > NPCM7XX_GCR_MAX_DRAM_SIZE) {
        error_set_msg(errp, "%s: unsupported DRAM size %s", __func__, format_size_iec(dram_size).c_str());
        error_append_hint(errp, "DRAM size must be a power of two between %s and %s, inclusive.\n",
                          format_size_iec(NPCM7XX_GCR_MIN_DRAM_SIZE).c_str(),
                          format_size_iec(NPCM7XX_GCR_MAX_DRAM_SIZE).c_str());
        return;
    }
    // Counting trailing zeros of a power of two gives its log2. For 512 MiB the quotient is 4 and
    // gmmap 2, giving 0x1202; 128 MiB gives 0x1002 and the 2 GiB maximum gives 0x1402.
    const int gmmap = std::countr_zero(dram_size / NPCM7XX_GCR_MIN_DRAM_SIZE);
    s->reset_intcr3 = NPCM7XX_GCR_INTCR3_BASE | (uint32_t(gmmap) << NPCM7XX_GCR_INTCR3_GMMAP_SHIFT);
}

void npcm7xx_gcr_init(NPCM7xxGCRState* s) {
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_gcr_ops, s, TYPE_NPCM7XX_GCR, 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
}

// The reset_ fields stay out of the stream, because the destination derives them from its own
// properties and DRAM link.
constexpr VMStateField npcm7xx_gcr_fields[] = {VMSTATE(NPCM7xxGCRState, regs)};
constexpr VMStateDescription vmstate_npcm7xx_gcr{
    .name = TYPE_NPCM7XX_GCR,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_gcr_fields,
};

// Both values show up in registers only at the next cold reset, so they have to be set before it.
constexpr Property npcm7xx_gcr_properties[] = {
    PROPERTY(NPCM7xxGCRState, reset_pwron, "power-on-straps", 0),
    PROPERTY(NPCM7xxGCRState, reset_mdlr, "disabled-modules", 0),
};

void npcm7xx_gcr_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx System Global Control Registers";
    dc->realize = hook<npcm7xx_gcr_realize>;
    dc->vmsd = &vmstate_npcm7xx_gcr;
    rc->phases.enter = hook<npcm7xx_gcr_enter_reset>;
    device_class_set_props(dc, npcm7xx_gcr_properties);
}

const TypeRegistration<NPCM7xxGCRState> npcm7xx_gcr_type{{
    .name = TYPE_NPCM7XX_GCR,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_gcr_init>,
    .class_init = hook<npcm7xx_gcr_class_init>,
}};

}  // namespace
}  // namespace zova
