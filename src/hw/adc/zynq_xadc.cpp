// The Zynq-7000 XADC interface: a command FIFO that reads and writes the 128 XADC registers and a 15-entry data
// FIFO through which each read result comes back one command late.

#include <algorithm>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// The guest drives this block by storing command words, and each accepted command moves the
// pending result into the data FIFO and leaves a new one pending. The guest collects results by
// loading from the FIFO's read register, which shifts the queue down. Register handlers turn byte
// offsets into word indexes first and check them for direction. FIFO changes, reset and register
// stores all finish in the same interrupt update, which derives the status bits and the line level
// from the shared state.
constexpr char TYPE_ZYNQ_XADC[] = "xlnx-zynq-xadc";

constexpr unsigned ZYNQ_XADC_MMIO_SIZE = 0x0020;
constexpr unsigned ZYNQ_XADC_NUM_IO_REGS = 0x0020 / 4;
constexpr unsigned ZYNQ_XADC_NUM_ADC_REGS = 128;
constexpr unsigned ZYNQ_XADC_FIFO_DEPTH = 15;

// These are word indexes, not byte offsets, so they can index regs directly. A handler must divide
// its offset by 4 before comparing.
enum Reg : hwaddr {
    CFG = 0x000 / 4,
    INT_STS = 0x004 / 4,
    INT_MASK = 0x008 / 4,
    MSTS = 0x00c / 4,
    CMDFIFO = 0x010 / 4,
    RDFIFO = 0x014 / 4,
    MCTL = 0x018 / 4
};

constexpr uint32_t CFG_REG_DFIFOTH_SHIFT = 16;
constexpr uint32_t CFG_REG_DFIFOTH_MASK = 0xfu << CFG_REG_DFIFOTH_SHIFT;
constexpr uint32_t INT_CFIFO_LTH = 1u << 9;
constexpr uint32_t INT_DFIFO_GTH = 1u << 8;
constexpr uint32_t INT_ALL = 0x3ff;
constexpr uint32_t STS_CFIFOE = 1u << 10;
constexpr uint32_t STS_DFIFOE = 1u << 8;
constexpr uint32_t STS_DFIFOF = 1u << 9;
constexpr uint32_t STS_DFIFO_LVL_SHIFT = 12;
constexpr uint32_t MCTL_RESET = 1u << 4;
constexpr uint32_t MCTL_WRITE_MASK = 0x00fffeff;

constexpr unsigned CMD_NOP = 0, CMD_READ = 1, CMD_WRITE = 2;

struct ZynqXADCState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t regs[ZYNQ_XADC_NUM_IO_REGS] = {};
    uint16_t xadc_regs[ZYNQ_XADC_NUM_ADC_REGS] = {};
    // The result waiting for the next command to push it out.
    uint16_t xadc_read_reg_previous = 0;
    uint16_t xadc_dfifo[ZYNQ_XADC_FIFO_DEPTH] = {};
    // Ranges from 0 to 15. The valid entries are the first ones in xadc_dfifo and the oldest is at
    // index 0.
    uint16_t xadc_dfifo_entries = 0;
    IRQ* irq = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<ZynqXADCState> ZYNQ_XADC{TYPE_ZYNQ_XADC};

// Status bits are only ever set here, so they stay set after the FIFO drains until the guest
// clears them. The comparison is strict: with the threshold field at 0, as after reset, a single
// entry raises the FIFO bit. A 1 in the mask register blocks its interrupt.
void zynq_xadc_update_ints(ZynqXADCState* s) {
    // The command FIFO runs empty at once, so it is always below its threshold.
    s->regs[INT_STS] |= INT_CFIFO_LTH;
    if (s->xadc_dfifo_entries > ((s->regs[CFG] & CFG_REG_DFIFOTH_MASK) >> CFG_REG_DFIFOTH_SHIFT)) {
        s->regs[INT_STS] |= INT_DFIFO_GTH;
    }
    zova_set_irq(s->irq, (s->regs[INT_STS] & ~s->regs[INT_MASK]) != 0);
}

void zynq_xadc_reset(ZynqXADCState* s) {
    s->regs[CFG] = 0x00001814;
    s->regs[INT_STS] = 0x00000200;
    s->regs[INT_MASK] = 0xffffffff;
    s->regs[CMDFIFO] = 0;
    s->regs[RDFIFO] = 0;
    // The channel starts held in reset, so commands are refused until the guest stores a value to
    // MCTL with this bit clear.
    s->regs[MCTL] = MCTL_RESET;
    std::fill(std::begin(s->xadc_regs), std::end(s->xadc_regs), 0);
    std::fill(std::begin(s->xadc_dfifo), std::end(s->xadc_dfifo), 0);
    s->xadc_dfifo_entries = 0;
    // Runs last because it reads the configuration, mask and entry count set above.
    zynq_xadc_update_ints(s);
}

uint16_t xadc_pop_dfifo(ZynqXADCState* s) {
    const uint16_t rv = s->xadc_dfifo[0];
    // On an empty FIFO the count stays at 0 and the load returns 0, since vacated slots are
    // zeroed.
    if (s->xadc_dfifo_entries > 0) {
        s->xadc_dfifo_entries--;
    }
    std::copy(s->xadc_dfifo + 1, s->xadc_dfifo + ZYNQ_XADC_FIFO_DEPTH, s->xadc_dfifo);
    // The count must be lowered first: from a full FIFO it goes from 15 to 14, the last valid
    // index.
    s->xadc_dfifo[s->xadc_dfifo_entries] = 0;
    zynq_xadc_update_ints(s);
    return rv;
}

void xadc_push_dfifo(ZynqXADCState* s, uint16_t regval) {
    // When the FIFO is full the new value is dropped and the older entries are kept.
    if (s->xadc_dfifo_entries < ZYNQ_XADC_FIFO_DEPTH) {
        s->xadc_dfifo[s->xadc_dfifo_entries++] = regval;
    }
    zynq_xadc_update_ints(s);
}

// Takes the word index, not the byte offset. Index 7, the last word of the region, names no
// register and is refused both ways.
bool zynq_xadc_check_offset(hwaddr offset, bool rnw) {
    switch (offset) {
    case CFG:
    case INT_MASK:
    case INT_STS:
    case MCTL: return true;
    case RDFIFO:
    case MSTS: return rnw;      // read only
    case CMDFIFO: return !rnw;  // write only
    default: return false;
    }
}

uint64_t zynq_xadc_read(ZynqXADCState* s, hwaddr offset, unsigned) {
    const hwaddr reg = offset / 4;
    if (!zynq_xadc_check_offset(reg, true)) {
        log_guest_error("zynq_xadc: Invalid read access to addr %lx\n", uint64_t(offset));
        return 0;
    }
    switch (reg) {
    case CFG:
    case INT_MASK:
    case INT_STS:
    case MCTL: return s->regs[reg];
    case MSTS: {
        // The level sits above the flags. Three entries give 0x3000 | 0x400 = 0x3400, an empty
        // FIFO gives 0x500 and a full one 0xf600.
        uint32_t rv = uint32_t(s->xadc_dfifo_entries) << STS_DFIFO_LVL_SHIFT;
        if (!s->xadc_dfifo_entries) {
            rv |= STS_DFIFOE;
        } else if (s->xadc_dfifo_entries == ZYNQ_XADC_FIFO_DEPTH) {
            rv |= STS_DFIFOF;
        }
        // The command FIFO is always empty.
        return rv | STS_CFIFOE;
    }
    case RDFIFO: return xadc_pop_dfifo(s);
    default: return 0;
    }
}

void zynq_xadc_write(ZynqXADCState* s, hwaddr offset, uint64_t value, unsigned) {
    const hwaddr reg = offset / 4;
    const uint32_t val = uint32_t(value);
    if (!zynq_xadc_check_offset(reg, false)) {
        log_guest_error("zynq_xadc: Invalid write access to addr %lx\n", uint64_t(offset));
        return;
    }
    switch (reg) {
    case CFG: s->regs[CFG] = val; break;
    // Writing 1 clears a bit, but the update at the end of this function sets it again at once if
    // its condition still holds.
    case INT_STS: s->regs[INT_STS] &= ~val; break;
    case INT_MASK: s->regs[INT_MASK] = val & INT_ALL; break;
    case CMDFIFO: {
        if (s->regs[MCTL] & MCTL_RESET) {
            log_guest_error("zynq_xadc: Sending command while comm channel held in reset: %x\n", val);
            break;
        }
        // Bits 25:16 select the register, 29:26 the command and 15:0 the data. Reading register 5
        // is 0x04050000; its value is pushed only by the next command, for which 0 (a no-op) will
        // do.
        const unsigned xadc_reg = (val >> 16) & 0x3ff;
        const unsigned xadc_cmd = (val >> 26) & 0x0f;
        const uint16_t xadc_data = uint16_t(val);
        // The field can name 1024 registers but the array has 128. A no-op is let through because
        // it does not use the number.
        if (xadc_reg > ZYNQ_XADC_NUM_ADC_REGS - 1 && xadc_cmd != CMD_NOP) {
            log_guest_error("read/write op to invalid xadc reg 0x%x\n", xadc_reg);
            break;
        }
        switch (xadc_cmd) {
        case CMD_READ:
            // Push before replacing the pending value, or the result of the previous read would be
            // lost.
            xadc_push_dfifo(s, s->xadc_read_reg_previous);
            s->xadc_read_reg_previous = s->xadc_regs[xadc_reg];
            break;
        case CMD_NOP:
            xadc_push_dfifo(s, s->xadc_read_reg_previous);
            s->xadc_read_reg_previous = 0;
            break;
        case CMD_WRITE:
            s->xadc_regs[xadc_reg] = xadc_data;
            xadc_push_dfifo(s, s->xadc_read_reg_previous);
            s->xadc_read_reg_previous = 0;
            break;
        // Unknown commands push nothing and leave the pending result alone.
        default: break;
        }
        break;
    }
    case MCTL: s->regs[MCTL] = val & MCTL_WRITE_MASK; break;
    default: break;
    }
    zynq_xadc_update_ints(s);
}

constexpr MemoryRegionOps xadc_ops{
    .read = hook<zynq_xadc_read>,
    .write = hook<zynq_xadc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void zynq_xadc_init(ZynqXADCState* s) {
    memory_region_init_with_ops(&s->iomem, s, &xadc_ops, s, "zynq-xadc", ZYNQ_XADC_MMIO_SIZE);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

// A full FIFO of 15 is valid, because pop lowers the count before indexing and push tests it
// first. A count of 16 would make pop write to index 15, past the end, so such a state is refused.
int zynq_xadc_post_load(ZynqXADCState* s, int) {
    // The count from the stream becomes an index into the FIFO.
    return s->xadc_dfifo_entries > ZYNQ_XADC_FIFO_DEPTH ? -1 : 0;
}

constexpr VMStateField zynq_xadc_fields[] = {
    VMSTATE(ZynqXADCState, regs),
    VMSTATE(ZynqXADCState, xadc_regs),
    VMSTATE(ZynqXADCState, xadc_dfifo),
    VMSTATE(ZynqXADCState, xadc_read_reg_previous),
    VMSTATE(ZynqXADCState, xadc_dfifo_entries),
};
constexpr VMStateDescription zynq_xadc_vmstate{
    .name = "zynq-xadc",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<zynq_xadc_post_load>,
    .fields = zynq_xadc_fields,
};

void zynq_xadc_class_init(DeviceClass* dc) {
    dc->vmsd = &zynq_xadc_vmstate;
    dc->reset = hook<zynq_xadc_reset>;
}

const TypeRegistration<ZynqXADCState> zynq_xadc_type{{
    .name = TYPE_ZYNQ_XADC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<zynq_xadc_init>,
    .class_init = hook<zynq_xadc_class_init>,
}};

}  // namespace
}  // namespace zova
