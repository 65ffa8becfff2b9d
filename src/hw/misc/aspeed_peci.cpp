// The PECI controller of the Aspeed SoCs: every command completes at once with the success completion code,
// and raises the command-done interrupt when it is enabled.

#include <algorithm>
#include <iterator>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest accesses go to a small register file in which two registers have side effects. Writing the
// command register with the fire bit set puts the success code in the data registers and then
// latches the done bit, masked by the interrupt control register, into the interrupt status. A
// nonzero status raises the line and blocks further commands until the guest acknowledges it by
// writing ones to the status register. Because a command completes within the write that fires it,
// there is no busy state to track.
constexpr char TYPE_ASPEED_PECI[] = "aspeed.peci";
constexpr int ASPEED_PECI_NR_REGS = 0x100 >> 2;

ZOVA_TRACE_EVENT(aspeed_peci_read, "offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_peci_write, "offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(aspeed_peci_raise_interrupt, "ctrl 0x%x status 0x%x");

constexpr int PECI_CMD = 0x08 / 4;
constexpr int PECI_INT_CTRL = 0x18 / 4;
constexpr int PECI_INT_STS = 0x1c / 4;
constexpr int PECI_WR_DATA0 = 0x20 / 4;
constexpr int PECI_RD_DATA0 = 0x30 / 4;

constexpr uint32_t PECI_CMD_FIRE = 1u << 0;
constexpr uint32_t PECI_INT_CMD_DONE = 1u << 0;
/// The completion code of a command that succeeded.
constexpr uint32_t PECI_CC_RSP_SUCCESS = 0x40;

struct AspeedPeci : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    uint32_t regs[ASPEED_PECI_NR_REGS] = {};
};

[[maybe_unused]] constexpr ObjectCast<AspeedPeci> ASPEED_PECI{TYPE_ASPEED_PECI};

// Status is the event masked by the control register: with control 0 a finished command leaves
// status 0 and the line alone, with control 1 it sets status 1 and raises the line. The status is
// replaced rather than merged, which fits the caller's check that it was zero.
void aspeed_peci_raise_interrupt(AspeedPeci* s, uint32_t status) {
    trace_aspeed_peci_raise_interrupt(s->regs[PECI_INT_CTRL], status);
    s->regs[PECI_INT_STS] = s->regs[PECI_INT_CTRL] & status;
    if (s->regs[PECI_INT_STS]) {
        zova_irq_raise(s->irq);
    }
}

uint64_t aspeed_peci_read(AspeedPeci* s, hwaddr offset, unsigned) {
    // The register file covers 0x100 bytes (64 words) of a 0x1000 byte region, so higher offsets
    // do reach this hook.
    if (offset >= ASPEED_PECI_NR_REGS * 4) {
        log_guest_error("aspeed_peci_read: Out-of-bounds read at offset 0x%lx\n", uint64_t(offset));
        return 0;
    }
    const uint64_t data = s->regs[offset / 4];
    trace_aspeed_peci_read(uint64_t(offset), data);
    return data;
}

void aspeed_peci_write(AspeedPeci* s, hwaddr offset, uint64_t data, unsigned) {
    trace_aspeed_peci_write(uint64_t(offset), data);
    if (offset >= ASPEED_PECI_NR_REGS * 4) {
        log_guest_error("aspeed_peci_write: Out-of-bounds write at offset 0x%lx\n", uint64_t(offset));
        return;
    }
    switch (offset / 4) {
    case PECI_INT_STS:
        // Write one to clear. The line drops only when no status bit is left, so writing 0 to a
        // pending status of 1 keeps it raised.
        s->regs[PECI_INT_STS] &= ~uint32_t(data);
        if (!s->regs[PECI_INT_STS]) {
            zova_irq_lower(s->irq);
        }
        break;
    case PECI_CMD:
        // Without the fire bit the write has no effect. The command word is not stored in either
        // case, so the register keeps reading as its reset value 0.
        if (!(data & PECI_CMD_FIRE)) {
            break;
        }
        // Only an enabled interrupt can leave a status behind, so a guest that polls with the
        // control register at 0 may fire commands back to back.
        if (s->regs[PECI_INT_STS]) {
            log_guest_error(
                "aspeed_peci_write: Interrupt status must be cleared before firing another command: 0x%08x\n",
                s->regs[PECI_INT_STS]);
            break;
        }
        // The response is in place before the interrupt is raised, so the handler can read it at
        // once.
        s->regs[PECI_RD_DATA0] = PECI_CC_RSP_SUCCESS;
        s->regs[PECI_WR_DATA0] = PECI_CC_RSP_SUCCESS;
        aspeed_peci_raise_interrupt(s, PECI_INT_CMD_DONE);
        break;
    default: s->regs[offset / 4] = uint32_t(data); break;
    }
}

constexpr MemoryRegionOps aspeed_peci_ops{
    .read = hook<aspeed_peci_read>,
    .write = hook<aspeed_peci_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Clearing the control register also masks the done interrupt until the guest enables it again.
void aspeed_peci_reset(AspeedPeci* s) { std::fill(std::begin(s->regs), std::end(s->regs), 0u); }

void aspeed_peci_realize(AspeedPeci* s, Error**) {
    memory_region_init_with_ops(&s->mmio, s, &aspeed_peci_ops, s, TYPE_ASPEED_PECI, 0x1000);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
}

void aspeed_peci_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed PECI Controller";
    dc->realize = hook<aspeed_peci_realize>;
    dc->reset = hook<aspeed_peci_reset>;
}

const TypeRegistration<AspeedPeci> aspeed_peci_type{{
    .name = TYPE_ASPEED_PECI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_peci_class_init>,
}};

}  // namespace
}  // namespace zova
