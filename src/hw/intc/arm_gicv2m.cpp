// "arm-gicv2m": an MSI frame in front of a GIC without one. A write of an SPI number pulses the output that a
// board has wired to that SPI. It keeps no state.

#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/intc/arm_gic.h"
#include "hw/pci/msi.h"

namespace zova {
namespace {

// Turns a guest write of an interrupt number into a pulse on one output line. Init creates the 4
// KiB register page, and realize then checks the two properties, creates the lines and announces
// MSI support. The register handlers share only those properties, which number SPIs from 0, while
// the guest sees INTIDs, so both handlers add GIC_INTERNAL.
constexpr int GICV2M_NUM_SPI_MAX = 128;

enum Reg : hwaddr { V2M_MSI_TYPER = 0x008, V2M_MSI_SETSPI_NS = 0x040, V2M_MSI_IIDR = 0xfcc };

struct ARMGICv2mState : SysBusDevice {
    MemoryRegion iomem;
    std::array<IRQ*, GICV2M_NUM_SPI_MAX> spi = {};
    uint32_t base_spi = 0;
    uint32_t num_spi = 64;
};

uint64_t gicv2m_read(ARMGICv2mState* s, hwaddr offset, unsigned size) {
    if (size != 4) {
        log_guest_error("gicv2m_read: bad size %u\n", size);
        return 0;
    }
    switch (offset) {
    case V2M_MSI_TYPER: return ((s->base_spi + GIC_INTERNAL) << 16) | s->num_spi;
    case V2M_MSI_IIDR:
        // Product identifier in bits 31:20; implementer and revision 0.
        return 0x5a00000;
    default:
        // The identification range reads as zero and is not logged as a guest error.
        if (offset >= 0xfd0 && offset <= 0xffc) {
            return 0;
        }
        log_guest_error("gicv2m_read: Bad offset %x\n", unsigned(offset));
        return 0;
    }
}

void gicv2m_write(ARMGICv2mState* s, hwaddr offset, uint64_t value, unsigned size) {
    if (size != 2 && size != 4) {
        log_guest_error("gicv2m_write: bad size %u\n", size);
        return;
    }
    if (offset != V2M_MSI_SETSPI_NS) {
        log_guest_error("gicv2m_write: Bad offset %x\n", unsigned(offset));
        return;
    }
    // The subtraction is signed so that a number below the frame's base goes negative instead of
    // wrapping to a large index. With base_spi 0, a write of GIC_INTERNAL + 5 pulses spi[5].
    // Numbers outside the frame are dropped silently.
    const int64_t spi = int64_t(value & 0x3ff) - int64_t(s->base_spi + GIC_INTERNAL);
    if (spi >= 0 && spi < int64_t(s->num_spi)) {
        zova_irq_pulse(s->spi[spi]);
    }
}

constexpr MemoryRegionOps gicv2m_ops{
    .read = hook<gicv2m_read>,
    .write = hook<gicv2m_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void gicv2m_init(ARMGICv2mState* s) {
    memory_region_init_with_ops(&s->iomem, s, &gicv2m_ops, s, "gicv2m", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void gicv2m_realize(ARMGICv2mState* s, Error** errp) {
    if (s->num_spi > GICV2M_NUM_SPI_MAX) {
        error_set_msg(errp, "requested %u SPIs exceeds GICv2m frame maximum %d", s->num_spi, GICV2M_NUM_SPI_MAX);
        return;
    }
    // The sum is taken in 64 bits so that a huge base cannot wrap past the test. With 64 SPIs and
    // the limit of 1020, base_spi + GIC_INTERNAL may be at most 956.
    if (uint64_t(s->base_spi) + GIC_INTERNAL > uint64_t(ARM_GIC_MAX_IRQ) - s->num_spi) {
        error_set_msg(errp, "requested base SPI %u+%u exceeds max. number 1020", s->base_spi + GIC_INTERNAL,
                      s->num_spi);
        return;
    }
    // Runs only after the checks, since spi has room for GICV2M_NUM_SPI_MAX entries.
    for (uint32_t i = 0; i < s->num_spi; i++) {
        sysbus_init_irq(s, &s->spi[i]);
    }
    msi_nonbroken = true;
}

constexpr Property gicv2m_properties[] = {
    PROPERTY(ARMGICv2mState, base_spi, "base-spi", 0),
    PROPERTY(ARMGICv2mState, num_spi, "num-spi", 64),
};

void gicv2m_class_init(DeviceClass* dc) {
    dc->realize = hook<gicv2m_realize>;
    device_class_set_props(dc, gicv2m_properties);
}

const TypeRegistration<ARMGICv2mState> gicv2m_type{{
    .name = "arm-gicv2m",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<gicv2m_init>,
    .class_init = hook<gicv2m_class_init>,
}};

}  // namespace
}  // namespace zova
