// The system control block of the Allwinner H3: thirteen plain registers and a read-only version word.

#include <array>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest loads and stores land in the read and write handlers, which turn a byte offset into an
// index of the shared regs array. A store changes one word and has no other effect on the device,
// and reset gives two of the words their starting values. The same array is saved and restored as
// a whole through the vmstate description.
constexpr char TYPE_AW_H3_SYSCTRL[] = "allwinner-h3-sysctrl";
constexpr hwaddr REG_VER = 0x24;           // version
constexpr hwaddr REG_EMAC_PHY_CLK = 0x30;  // the Ethernet PHY's clock
constexpr hwaddr REGS_END = 0x34;
// 0x34 / 4 gives 13 words, so the highest valid offset, 0x30, is index 12.
constexpr size_t AW_H3_SYSCTRL_REGS_NUM = REGS_END / 4;

struct AwH3SysCtrlState : SysBusDevice {
    MemoryRegion iomem;
    std::array<uint32_t, AW_H3_SYSCTRL_REGS_NUM> regs = {};
};

[[maybe_unused]] constexpr ObjectCast<AwH3SysCtrlState> AW_H3_SYSCTRL{TYPE_AW_H3_SYSCTRL};

uint64_t allwinner_h3_sysctrl_read(AwH3SysCtrlState* s, hwaddr offset, unsigned) {
    if (offset >= REGS_END) {
        log_guest_error("allwinner_h3_sysctrl_read: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return 0;
    }
    // The ops table limits accesses to 4 bytes, so dividing by 4 picks the word: offset 0x24 gives
    // index 9.
    return s->regs[offset / 4];
}

void allwinner_h3_sysctrl_write(AwH3SysCtrlState* s, hwaddr offset, uint64_t value, unsigned) {
    if (offset >= REGS_END) {
        log_guest_error("allwinner_h3_sysctrl_write: out-of-bounds offset 0x%04x\n", unsigned(offset));
        return;
    }
    if (offset == REG_VER) {
        // The store is dropped without a log entry, so the word keeps the 0 that reset gives it.
        return;  // read-only
    }
    s->regs[offset / 4] = uint32_t(value);
}

constexpr MemoryRegionOps allwinner_h3_sysctrl_ops{
    .read = hook<allwinner_h3_sysctrl_read>,
    .write = hook<allwinner_h3_sysctrl_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};

void allwinner_h3_sysctrl_reset(AwH3SysCtrlState* s) {
    s->regs[REG_VER / 4] = 0;
    s->regs[REG_EMAC_PHY_CLK / 4] = 0x00058000;
}

void allwinner_h3_sysctrl_init(AwH3SysCtrlState* s) {
    // The region is larger than the register block, so offsets from 0x34 to 0xfff also arrive at
    // the handlers; both must check the bound before they index regs.
    memory_region_init_with_ops(&s->iomem, s, &allwinner_h3_sysctrl_ops, s, TYPE_AW_H3_SYSCTRL, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField allwinner_h3_sysctrl_fields[] = {VMSTATE(AwH3SysCtrlState, regs)};
constexpr VMStateDescription allwinner_h3_sysctrl_vmstate{
    .name = TYPE_AW_H3_SYSCTRL,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = allwinner_h3_sysctrl_fields,
};

void allwinner_h3_sysctrl_class_init(DeviceClass* dc) {
    dc->reset = hook<allwinner_h3_sysctrl_reset>;
    dc->vmsd = &allwinner_h3_sysctrl_vmstate;
}

const TypeRegistration<AwH3SysCtrlState> allwinner_h3_sysctrl_type{{
    .name = TYPE_AW_H3_SYSCTRL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<allwinner_h3_sysctrl_init>,
    .class_init = hook<allwinner_h3_sysctrl_class_init>,
}};

}  // namespace
}  // namespace zova
