// The XDMA engine of the Aspeed SoCs: the command queue pointers and the completion interrupt. A command counts
// as carried out as soon as the write pointer moves; no data is moved.

#include <algorithm>
#include <iterator>

#include "base/trace/trace.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps the queue pointers and interrupt state in one register array and finishes a command inside
// the write that submits it. Moving the write pointer copies it to the read pointer, sets the
// completion bits and raises the interrupt if the control register enables it. Writing a
// completion bit to the status register clears them and lowers the line. Offsets and masks come
// from the class, which each model fills from a table row.
constexpr char TYPE_ASPEED_XDMA[] = "aspeed.xdma";
// 31 words, the last at offset 0x78.
constexpr int ASPEED_XDMA_NUM_REGS = 0x7c >> 2;

ZOVA_TRACE_EVENT(aspeed_xdma_write, "XDMA write: offset 0x%lx data 0x%lx");

constexpr uint32_t XDMA_CMDQ_MASK = 0x3ffff;
constexpr uint32_t XDMA_BMC_CMDQ_READP_MAGIC = 0xaf020622;
constexpr uint32_t XDMA_IRQ_ENG_STAT_RESET = 0xf8000000;

struct AspeedXdma : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    // Set by the magic value on the read pointer register and used up by the next write pointer
    // write, which then signals no completion.
    bool bmc_cmdq_readp_set = false;
    uint32_t regs[ASPEED_XDMA_NUM_REGS] = {};
};

// Register places are byte offsets, compared directly with the access address and divided by 4 to
// index the array: 0x3c is word 15. They must stay below 0x7c, because the indexing through them
// is not checked.
struct AspeedXdmaClass : SysBusDeviceClass {
    uint8_t cmdq_endp = 0;
    uint8_t cmdq_wrp = 0;
    uint8_t cmdq_rdp = 0;
    uint8_t intr_ctrl = 0;
    uint32_t intr_ctrl_mask = 0;
    uint8_t intr_status = 0;
    uint32_t intr_complete = 0;
};

[[maybe_unused]] constexpr ObjectCast<AspeedXdma> ASPEED_XDMA{TYPE_ASPEED_XDMA};

constexpr ClassCast<AspeedXdmaClass> ASPEED_XDMA_CLASS{TYPE_ASPEED_XDMA};
constexpr ClassOf<AspeedXdmaClass> ASPEED_XDMA_GET_CLASS{TYPE_ASPEED_XDMA};

uint64_t aspeed_xdma_read(AspeedXdma* xdma, hwaddr addr, unsigned) {
    // The region is larger than the array; offsets from 0x7c up read as zero, and writes there are
    // dropped.
    return addr < ASPEED_XDMA_NUM_REGS * 4 ? xdma->regs[addr / 4] : 0;
}

void aspeed_xdma_write(AspeedXdma* xdma, hwaddr addr, uint64_t val, unsigned) {
    const AspeedXdmaClass* axc = ASPEED_XDMA_GET_CLASS(xdma);
    const uint32_t val32 = uint32_t(val);
    if (addr >= ASPEED_XDMA_NUM_REGS * 4) {
        return;
    }
    const hwaddr idx = addr / 4;
    // A chain of comparisons, not a switch, because the offsets are class data: 0x18 is the write
    // pointer on the AST2400 but the end pointer on the AST2600.
    if (addr == axc->cmdq_endp) {
        xdma->regs[idx] = val32 & XDMA_CMDQ_MASK;
    } else if (addr == axc->cmdq_wrp) {
        trace_aspeed_xdma_write(uint64_t(addr), val);
        xdma->regs[idx] = val32 & XDMA_CMDQ_MASK;
        // Equal pointers show the guest that nothing is left in the queue. This happens even when
        // the completion is suppressed below.
        xdma->regs[axc->cmdq_rdp / 4] = xdma->regs[idx];
        if (xdma->bmc_cmdq_readp_set) {
            xdma->bmc_cmdq_readp_set = false;
        } else {
            // The command is done at once.
            xdma->regs[axc->intr_status / 4] |= axc->intr_complete;
            // The status bits are set whether or not this test passes, so a guest can poll for
            // completion with the interrupt disabled.
            if (xdma->regs[axc->intr_ctrl / 4] & axc->intr_complete) {
                zova_irq_raise(xdma->irq);
            }
        }
    } else if (addr == axc->cmdq_rdp) {
        trace_aspeed_xdma_write(uint64_t(addr), val);
        // The written value is never stored; the read pointer register changes only through the
        // write pointer or reset.
        if (val32 == XDMA_BMC_CMDQ_READP_MAGIC) {
            xdma->bmc_cmdq_readp_set = true;
        }
    } else if (addr == axc->intr_ctrl) {
        xdma->regs[idx] = val32 & axc->intr_ctrl_mask;
    } else if (addr == axc->intr_status) {
        trace_aspeed_xdma_write(uint64_t(addr), val);
        // One completion bit is enough to clear them all: on the AST2500, writing 0x10 turns
        // 0xf8000030 into 0xf8000000. A value without such a bit changes nothing.
        if (val32 & axc->intr_complete) {
            xdma->regs[idx] &= ~axc->intr_complete;
            zova_irq_lower(xdma->irq);
        }
    } else {
        xdma->regs[idx] = val32;
    }
}

constexpr MemoryRegionOps aspeed_xdma_ops{
    .read = hook<aspeed_xdma_read>,
    .write = hook<aspeed_xdma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void aspeed_xdma_reset(AspeedXdma* xdma) {
    const AspeedXdmaClass* axc = ASPEED_XDMA_GET_CLASS(xdma);
    xdma->bmc_cmdq_readp_set = false;
    std::fill(std::begin(xdma->regs), std::end(xdma->regs), 0u);
    // Has to come after the fill, since this register does not start at zero.
    xdma->regs[axc->intr_status / 4] = XDMA_IRQ_ENG_STAT_RESET;
    // The completion bits are gone now, so a line left raised would have no cause the guest could
    // see.
    zova_irq_lower(xdma->irq);
}

void aspeed_xdma_realize(AspeedXdma* xdma, Error**) {
    sysbus_init_irq(xdma, &xdma->irq);
    memory_region_init_with_ops(&xdma->iomem, xdma, &aspeed_xdma_ops, xdma, TYPE_ASPEED_XDMA, 0x1000);
    sysbus_init_mmio(xdma, &xdma->iomem);
}

constexpr VMStateField aspeed_xdma_fields[] = {VMSTATE(AspeedXdma, regs)};
constexpr VMStateDescription aspeed_xdma_vmstate{
    .name = TYPE_ASPEED_XDMA,
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = aspeed_xdma_fields,
};

void aspeed_xdma_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_xdma_realize>;
    dc->reset = hook<aspeed_xdma_reset>;
    dc->vmsd = &aspeed_xdma_vmstate;
}

// One row per model, in the field order that the initializers below depend on.
struct XdmaModel {
    const char* name;
    const char* desc;
    uint8_t cmdq_endp, cmdq_wrp, cmdq_rdp, intr_ctrl;
    uint32_t intr_ctrl_mask;
    uint8_t intr_status;
    uint32_t intr_complete;
};

constexpr XdmaModel xdma_models[] = {
    {"aspeed.xdma-ast2400", "ASPEED 2400 XDMA Controller", 0x14, 0x18, 0x1c, 0x20, 0xbfeff07f, 0x24, 0x30},
    {"aspeed.xdma-ast2500", "ASPEED 2500 XDMA Controller", 0x14, 0x18, 0x1c, 0x20, 0xbfeff07f, 0x24, 0x30},
    {"aspeed.xdma-ast2600", "ASPEED 2600 XDMA Controller", 0x18, 0x1c, 0x20, 0x38, 0x017003ff, 0x3c, 0x30000},
};

// Copies the row into the class, where the read-only layout is shared by all devices of that
// model.
void aspeed_xdma_model_class_init(ObjectClass* oc, const XdmaModel* m) {
    AspeedXdmaClass* axc = ASPEED_XDMA_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    axc->cmdq_endp = m->cmdq_endp;
    axc->cmdq_wrp = m->cmdq_wrp;
    axc->cmdq_rdp = m->cmdq_rdp;
    axc->intr_ctrl = m->intr_ctrl;
    axc->intr_ctrl_mask = m->intr_ctrl_mask;
    axc->intr_status = m->intr_status;
    axc->intr_complete = m->intr_complete;
}

const TypeRegistration<AspeedXdma, AspeedXdmaClass> aspeed_xdma_type{{
    .name = TYPE_ASPEED_XDMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<aspeed_xdma_class_init>,
}};

const TypeFamilyRegistration aspeed_xdma_models{[] {
    for (const XdmaModel& m : xdma_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_XDMA,
                       .class_init = hook<aspeed_xdma_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace
}  // namespace zova
