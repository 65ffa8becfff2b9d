// The system registers of Calxeda's server SoCs: a plain word store, with the PLLs always reporting lock and a
// word through which the management firmware is asked to reset or power off the system.

#include <array>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

constexpr char TYPE_HIGHBANK_REGISTERS[] = "highbank-regs";
constexpr int NUM_REGS = 0x200;
constexpr hwaddr REG_WINDOW = 0x800;  // the words that store; the rest of the page reads 0
constexpr hwaddr REG_PLL_A9 = 0x100, REG_PLL_DDR = 0x108, REG_PLL_EMMC = 0x10c;
constexpr hwaddr REG_POWER_REQUEST = 0xf00;
constexpr uint32_t PLL_LOCKED = 0x30000000;

struct HighbankRegsState : SysBusDevice {
    MemoryRegion iomem;
    std::array<uint32_t, NUM_REGS> regs{};
};

uint64_t hb_regs_read(HighbankRegsState* s, hwaddr offset, unsigned) {
    if (offset >= REG_WINDOW) {
        log_guest_error("highbank: bad read offset 0x%lx\n", uint64_t(offset));
        return 0;
    }
    uint32_t value = s->regs[offset / 4];
    if (offset == REG_PLL_A9 || offset == REG_PLL_DDR || offset == REG_PLL_EMMC) {
        value |= PLL_LOCKED;
    }
    return value;
}

void hb_regs_write(HighbankRegsState* s, hwaddr offset, uint64_t value, unsigned) {
    if (offset == REG_POWER_REQUEST) {
        if (value == 1 || value == 2) {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        } else if (value == 3) {
            zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        }
    }
    if (offset >= REG_WINDOW) {
        log_guest_error("highbank: bad write offset 0x%lx\n", uint64_t(offset));
        return;
    }
    s->regs[offset / 4] = uint32_t(value);
}

constexpr MemoryRegionOps hb_regs_ops{
    .read = hook<hb_regs_read>,
    .write = hook<hb_regs_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// The clock words the firmware would have set up; the rest keep what the guest wrote.
void highbank_regs_reset(HighbankRegsState* s) {
    s->regs[0x40] = 0x05f20121;
    s->regs[0x41] = 0x2;
    s->regs[0x42] = 0x05f30121;
    s->regs[0x43] = 0x05f40121;
}

void highbank_regs_init(HighbankRegsState* s) {
    memory_region_init_with_ops(&s->iomem, s, &hb_regs_ops, s, "highbank_regs", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField highbank_regs_fields[] = {
    VMSTATE(HighbankRegsState, regs),
};
constexpr VMStateDescription highbank_regs_vmstate{
    .name = TYPE_HIGHBANK_REGISTERS,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = highbank_regs_fields,
};

void highbank_regs_class_init(DeviceClass* dc) {
    dc->desc = "Calxeda Highbank registers";
    dc->vmsd = &highbank_regs_vmstate;
    dc->reset = hook<highbank_regs_reset>;
}

const TypeRegistration<HighbankRegsState> highbank_regs_type{{
    .name = TYPE_HIGHBANK_REGISTERS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<highbank_regs_init>,
    .class_init = hook<highbank_regs_class_init>,
}};

}  // namespace
}  // namespace zova
