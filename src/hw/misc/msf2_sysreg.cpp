// The SmartFusion2 system registers: a file of 192 words that mostly keeps what the guest writes, with remap
// registers that cannot change, a read-only PLL status that reports a locked PLL, and a clock divisor register
// whose reset value follows the board's APB divisors.

#include <bit>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// The registers live in one array indexed by byte offset / 4, and both access handlers round the
// offset down to a word first. Reads return the stored word, while writes are sorted by register
// before they may reach the array. msf2_sysreg_realize checks the two divisors, which
// msf2_sysreg_reset later encodes without a check of its own, so realize has to come first.
constexpr hwaddr MSF2_SYSREG_SIZE = 0x300;
constexpr int MSF2_SYSREG_WORDS = int(MSF2_SYSREG_SIZE / 4);

enum Reg : hwaddr {
    ESRAM_CR = 0x00,
    DDR_CR = 0x08,
    ENVM_REMAP_BASE_CR = 0x10,
    MSSDDR_PLL_STATUS_LOW_CR = 0x90,
    MSSDDR_FACC1_CR = 0x98,
    MSSDDR_PLL_STATUS = 0x150,
};

ZOVA_TRACE_EVENT(msf2_sysreg_read, "msf2-sysreg read: addr 0x%08lx data 0x%08x");
ZOVA_TRACE_EVENT(msf2_sysreg_write, "msf2-sysreg write: addr 0x%08lx data 0x%x prev 0x%x");
ZOVA_TRACE_EVENT(msf2_sysreg_write_pll_status, "Invalid write to read only PLL status register");

struct Msf2Sysreg : SysBusDevice {
    // Both divisors are set by properties. A guest write to MSSDDR_FACC1_CR changes the register
    // word but not these, so a reset brings the board's divisors back.
    uint8_t apb0div = 2;
    uint8_t apb1div = 2;
    uint32_t regs[MSF2_SYSREG_WORDS] = {};
    MemoryRegion iomem;
};

// The divisor's field encoding: 1, 2, 4 are 0 to 2, and 8, 16, 32 are 4 to 6.
uint32_t msf2_divbits(uint32_t div) {
    // For a power of two the number of trailing zeros is its base-2 logarithm. The code 3 is
    // skipped: 4 gives 2, but 8 gives 3 + 1 = 4. A div of 0 would give 32 zeros, which
    // msf2_sysreg_realize rules out.
    const uint32_t bits = uint32_t(std::countr_zero(div));
    return div >= 8 ? bits + 1 : bits;
}

void msf2_sysreg_reset(Msf2Sysreg* s) {
    s->regs[MSSDDR_PLL_STATUS_LOW_CR / 4] = 0x021a2358;
    // The shifts bind tighter than the or. The default divisors 2 and 2 give 1 << 5 | 1 << 2 =
    // 0x24.
    s->regs[MSSDDR_FACC1_CR / 4] = msf2_divbits(s->apb0div) << 5 | msf2_divbits(s->apb1div) << 2;
    s->regs[MSSDDR_PLL_STATUS / 4] = 0x3;  // locked
}

uint64_t msf2_sysreg_read(Msf2Sysreg* s, hwaddr offset, unsigned) {
    const hwaddr addr = offset & ~hwaddr(3);
    // Guards the array, whose last word is index 191 at offset 0x2fc.
    if (addr >= MSF2_SYSREG_SIZE) {
        log_guest_error("msf2_sysreg_read: Bad offset 0x%08lx\n", uint64_t(offset));
        return 0;
    }
    const uint32_t value = s->regs[addr / 4];
    trace_msf2_sysreg_read(uint64_t(addr), value);
    return value;
}

void msf2_sysreg_write(Msf2Sysreg* s, hwaddr offset, uint64_t val, unsigned) {
    const hwaddr addr = offset & ~hwaddr(3);
    const uint32_t value = uint32_t(val);
    switch (addr) {
    case ESRAM_CR:
    case DDR_CR:
    case ENVM_REMAP_BASE_CR:
        // These words start at zero and are not stored to here, so a guest may write 0 in silence,
        // while another value is logged and dropped.
        if (value != s->regs[addr / 4]) {
            log_unimp("msf2-sysreg: remapping not supported\n");
        }
        return;
    case MSSDDR_PLL_STATUS: trace_msf2_sysreg_write_pll_status(); return;
    default:
        if (addr >= MSF2_SYSREG_SIZE) {
            log_guest_error("msf2_sysreg_write: Bad offset 0x%08lx\n", uint64_t(offset));
            return;
        }
        // Traced before the store, while the array still holds the previous value.
        trace_msf2_sysreg_write(uint64_t(addr), value, s->regs[addr / 4]);
        s->regs[addr / 4] = value;
        return;
    }
}

constexpr MemoryRegionOps msf2_sysreg_ops{
    .read = hook<msf2_sysreg_read>,
    .write = hook<msf2_sysreg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void msf2_sysreg_init(Msf2Sysreg* s) {
    memory_region_init_with_ops(&s->iomem, s, &msf2_sysreg_ops, s, "msf2-sysreg", MSF2_SYSREG_SIZE);
    sysbus_init_mmio(s, &s->iomem);
}

void msf2_sysreg_realize(Msf2Sysreg* s, Error** errp) {
    for (const uint8_t div : {s->apb0div, s->apb1div}) {
        // Zero has no bit set and fails the second test. Together the tests keep msf2_divbits
        // within 0 to 6, which fits the three bits between the two shifts in msf2_sysreg_reset.
        if (div > 32 || !std::has_single_bit(unsigned(div))) {
            error_set_msg(errp, "Invalid apb divisor value");
            error_append_hint(errp, "apb divisor must be a power of 2 and maximum value is 32\n");
            return;
        }
    }
}

constexpr Property msf2_sysreg_properties[] = {
    PROPERTY(Msf2Sysreg, apb0div, "apb0divisor", uint8_t(2)),
    PROPERTY(Msf2Sysreg, apb1div, "apb1divisor", uint8_t(2)),
};

constexpr VMStateField msf2_sysreg_fields[] = {VMSTATE(Msf2Sysreg, regs)};

constexpr VMStateDescription msf2_sysreg_vmstate{
    .name = "msf2-sysreg",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = msf2_sysreg_fields,
};

void msf2_sysreg_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<msf2_sysreg_realize>;
    dc->reset = hook<msf2_sysreg_reset>;
    dc->vmsd = &msf2_sysreg_vmstate;
    device_class_set_props(dc, msf2_sysreg_properties);
}

const TypeRegistration<Msf2Sysreg> msf2_sysreg_type{{
    .name = "msf2-sysreg",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<msf2_sysreg_init>,
    .class_init = hook<msf2_sysreg_class_init>,
}};

}  // namespace
}  // namespace zova
