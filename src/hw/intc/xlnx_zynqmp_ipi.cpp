// One channel of the ZynqMP inter-processor interrupt block: a trigger register that pulses the other
// processors' lines, and a status register of incoming requests with mask, enable and disable registers.

#include <array>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Sends and receives requests through a small register file whose side effects sit in write hooks.
// A trigger write raises the chosen target lines and drops them again within the same write. An
// incoming request is latched in the status register, so it outlasts such a pulse until the guest
// clears it. The interrupt output is high while a status bit is set whose mask bit is clear, and
// it is recomputed after each change to either register. The observation outputs follow the status
// bits.
constexpr char TYPE_XLNX_ZYNQMP_IPI[] = "xlnx.zynqmp_ipi";

enum Addr : hwaddr {
    A_IPI_TRIG = 0x00,
    A_IPI_OBS = 0x04,
    A_IPI_ISR = 0x10,
    A_IPI_IMR = 0x14,
    A_IPI_IER = 0x18,
    A_IPI_IDR = 0x1c,
};
constexpr unsigned IPI_R_MAX = 8;

// Exactly the bits listed in ipi_targets: 0, 8, 9, 16 to 19 and 24 to 27. IPI_RSVD is the
// complement, so a new target means changing all three.
constexpr uint32_t IPI_VALID = 0x0f0f0301;
constexpr uint32_t IPI_RSVD = 0xf0f0fcfe;

struct IpiTarget {
    const char* name;
    const char* obs_name;
    unsigned bit;
};

// The position in this table picks the output line, while bit picks the register bit; RPU_1 is
// entry 2 but bit 9.
constexpr std::array<IpiTarget, 11> ipi_targets = {{
    {"APU", "OBS_APU", 0},
    {"RPU_0", "OBS_RPU_0", 8},
    {"RPU_1", "OBS_RPU_1", 9},
    {"PMU_0", "OBS_PMU_0", 16},
    {"PMU_1", "OBS_PMU_1", 17},
    {"PMU_2", "OBS_PMU_2", 18},
    {"PMU_3", "OBS_PMU_3", 19},
    {"PL_0", "OBS_PL_0", 24},
    {"PL_1", "OBS_PL_1", 25},
    {"PL_2", "OBS_PL_2", 26},
    {"PL_3", "OBS_PL_3", 27},
}};

struct XlnxZynqmpIpiState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    std::array<IRQ*, ipi_targets.size()> irq_trig_out{};
    std::array<IRQ*, ipi_targets.size()> irq_obs_out{};
    std::array<uint32_t, IPI_R_MAX> regs{};
    std::array<RegisterInfo, IPI_R_MAX> regs_info;
    // Its memory is mapped inside iomem, so the block must live as long as that region.
    RegisterBlockPtr block;
};

inline constexpr ObjectCast<XlnxZynqmpIpiState> XLNX_ZYNQMP_IPI{TYPE_XLNX_ZYNQMP_IPI};

XlnxZynqmpIpiState* ipi_of(RegisterInfo* reg) { return XLNX_ZYNQMP_IPI(reg->opaque); }

// Turns a byte offset into a word index; the last register, at 0x1c, gives 7, which is why
// IPI_R_MAX is 8.
uint32_t& ipi_reg(XlnxZynqmpIpiState* s, hwaddr addr) { return s->regs[addr / 4]; }

void xlnx_zynqmp_ipi_update_irq(XlnxZynqmpIpiState* s) {
    zova_set_irq(s->irq, (ipi_reg(s, A_IPI_ISR) & ~ipi_reg(s, A_IPI_IMR)) != 0);
}

void xlnx_zynqmp_ipi_set_obs(XlnxZynqmpIpiState* s, uint64_t value) {
    for (size_t i = 0; i < ipi_targets.size(); i++) {
        zova_set_irq(s->irq_obs_out[i], (value >> ipi_targets[i].bit) & 1);
    }
}

// Raises the lines before ipi_trig_postw lowers them. Writing 0x101 pulses APU and RPU_0; bits
// without a table entry drive nothing.
uint64_t ipi_trig_prew(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpIpiState* s = ipi_of(reg);
    for (size_t i = 0; i < ipi_targets.size(); i++) {
        zova_set_irq(s->irq_trig_out[i], (value >> ipi_targets[i].bit) & 1);
    }
    return value;
}

/// A trigger is a pulse: the register reads 0 again and every target line falls.
void ipi_trig_postw(RegisterInfo* reg, uint64_t) {
    XlnxZynqmpIpiState* s = ipi_of(reg);
    ipi_reg(s, A_IPI_TRIG) = 0;
    for (IRQ* line : s->irq_trig_out) {
        zova_set_irq(line, 0);
    }
}

// Runs ahead of the store, so the observation lines are taken from the value passed in. The
// interrupt waits for the post-write hook, because it is computed from the stored register.
uint64_t ipi_isr_prew(RegisterInfo* reg, uint64_t value) {
    xlnx_zynqmp_ipi_set_obs(ipi_of(reg), value);
    return value;
}

void ipi_isr_postw(RegisterInfo* reg, uint64_t) { xlnx_zynqmp_ipi_update_irq(ipi_of(reg)); }

// A set mask bit blocks its source, so enabling clears bits. From the reset mask 0x0f0f0301,
// writing 0x100 leaves 0x0f0f0201 and lets RPU_0 interrupt. The register is then zeroed, so it
// reads 0 and keeps no request.
void ipi_ier_postw(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpIpiState* s = ipi_of(reg);
    ipi_reg(s, A_IPI_IMR) &= ~uint32_t(value);
    ipi_reg(s, A_IPI_IER) = 0;
    xlnx_zynqmp_ipi_update_irq(s);
}

// The reverse of enabling: writing 0x100 to a mask of 0x0f0f0201 restores 0x0f0f0301. A source
// that is pending stays in the status register and shows again once enabled.
void ipi_idr_postw(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpIpiState* s = ipi_of(reg);
    ipi_reg(s, A_IPI_IMR) |= uint32_t(value);
    ipi_reg(s, A_IPI_IDR) = 0;
    xlnx_zynqmp_ipi_update_irq(s);
}

// IPI_OBS and IPI_IMR are fully read-only to the guest. The first changes through the OBS_INPUTS
// lines, the second through IPI_IER and IPI_IDR.
constexpr RegisterAccessInfo zynqmp_ipi_regs_info[] = {
    {.name = "IPI_TRIG",
     .ro = IPI_RSVD,
     .rsvd = IPI_RSVD,
     .pre_write = ipi_trig_prew,
     .post_write = ipi_trig_postw,
     .addr = A_IPI_TRIG},
    {.name = "IPI_OBS", .ro = 0xffffffff, .rsvd = IPI_RSVD, .addr = A_IPI_OBS},
    {.name = "IPI_ISR",
     .ro = IPI_RSVD,
     .w1c = IPI_VALID,
     .rsvd = IPI_RSVD,
     .pre_write = ipi_isr_prew,
     .post_write = ipi_isr_postw,
     .addr = A_IPI_ISR},
    {.name = "IPI_IMR", .ro = 0xffffffff, .reset = IPI_VALID, .rsvd = IPI_RSVD, .addr = A_IPI_IMR},
    {.name = "IPI_IER", .ro = IPI_RSVD, .rsvd = IPI_RSVD, .post_write = ipi_ier_postw, .addr = A_IPI_IER},
    {.name = "IPI_IDR", .ro = IPI_RSVD, .rsvd = IPI_RSVD, .post_write = ipi_idr_postw, .addr = A_IPI_IDR},
};

// IPI_IMR resets to IPI_VALID, so every target starts masked. The output has to be recomputed
// because the reset may have cleared the status bits that held it high.
void xlnx_zynqmp_ipi_reset(XlnxZynqmpIpiState* s) {
    register_reset_all(s->regs_info);
    xlnx_zynqmp_ipi_update_irq(s);
}

/// Line n of "IPI_INPUTS" is a request from the source of bit n.
void xlnx_zynqmp_ipi_handler(XlnxZynqmpIpiState* s, int n, int level) {
    // A falling line is deliberately not recorded; clearing the bit here would lose a pulsed
    // request before the guest saw it.
    if (level) {
        ipi_reg(s, A_IPI_ISR) |= 1u << n;
    }
    xlnx_zynqmp_ipi_set_obs(s, ipi_reg(s, A_IPI_ISR));
    xlnx_zynqmp_ipi_update_irq(s);
}

// Unlike the status register, IPI_OBS follows its inputs both ways and has no effect on the
// interrupt.
void xlnx_zynqmp_obs_handler(XlnxZynqmpIpiState* s, int n, int level) {
    uint32_t& obs = ipi_reg(s, A_IPI_OBS);
    obs = level ? obs | (1u << n) : obs & ~(1u << n);
}

void xlnx_zynqmp_ipi_realize(XlnxZynqmpIpiState* s, Error**) {
    zdev_init_gpio_in_named(s, hook<xlnx_zynqmp_ipi_handler>, "IPI_INPUTS", 32);
    zdev_init_gpio_in_named(s, hook<xlnx_zynqmp_obs_handler>, "OBS_INPUTS", 32);
}

void xlnx_zynqmp_ipi_init(XlnxZynqmpIpiState* s) {
    memory_region_init_container(&s->iomem, s, TYPE_XLNX_ZYNQMP_IPI, IPI_R_MAX * 4);
    s->block =
        register_init_block32(s, zynqmp_ipi_regs_info, s->regs_info, s->regs, &register_ops_le32, false, IPI_R_MAX * 4);
    memory_region_attach_subregion(&s->iomem, 0, &s->block->mem);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    for (size_t i = 0; i < ipi_targets.size(); i++) {
        zdev_init_gpio_out_named(s, &s->irq_trig_out[i], ipi_targets[i].name, 1);
        zdev_init_gpio_out_named(s, &s->irq_obs_out[i], ipi_targets[i].obs_name, 1);
    }
}

// Only the register values are saved; the hooks and lines are set up again when the device is
// created.
constexpr VMStateField xlnx_zynqmp_ipi_fields[] = {VMSTATE(XlnxZynqmpIpiState, regs)};
constexpr VMStateDescription xlnx_zynqmp_ipi_vmstate{
    .name = TYPE_XLNX_ZYNQMP_IPI,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = xlnx_zynqmp_ipi_fields,
};

void xlnx_zynqmp_ipi_class_init(DeviceClass* dc) {
    dc->reset = hook<xlnx_zynqmp_ipi_reset>;
    dc->realize = hook<xlnx_zynqmp_ipi_realize>;
    dc->vmsd = &xlnx_zynqmp_ipi_vmstate;
}

const TypeRegistration<XlnxZynqmpIpiState> xlnx_zynqmp_ipi_type{{
    .name = TYPE_XLNX_ZYNQMP_IPI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xlnx_zynqmp_ipi_init>,
    .class_init = hook<xlnx_zynqmp_ipi_class_init>,
}};

}  // namespace
}  // namespace zova
