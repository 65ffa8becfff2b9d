// The M-profile RAS registers: the two that software probes say there are no error records, and every other one
// reads as zero.

#include "hw/arm/armv7m_ras.h"

#include "base/util/log.h"

namespace zova {
namespace {

enum Reg : hwaddr {
    ERRIIDR = 0xe10,
    ERRDEVID = 0xfc8,
};

/// Implementer Arm, product, variant and revision 0.
constexpr uint32_t RAS_ERRIIDR = 0x43b;

MemTxResult ras_read(ARMv7MRAS*, hwaddr addr, uint64_t* data, unsigned, MemTxAttrs attrs) {
    if (attrs.user) {
        return MEMTX_ERROR;
    }
    switch (addr) {
    case ERRIIDR: *data = RAS_ERRIIDR; break;
    case ERRDEVID: *data = 0; break;  // No error records.
    default:
        log_unimp("Read RAS register offset 0x%x\n", uint32_t(addr));
        *data = 0;
        break;
    }
    return MEMTX_OK;
}

MemTxResult ras_write(ARMv7MRAS*, hwaddr addr, uint64_t, unsigned, MemTxAttrs attrs) {
    if (attrs.user) {
        return MEMTX_ERROR;
    }
    log_unimp("Write to RAS register offset 0x%x\n", uint32_t(addr));
    return MEMTX_OK;
}

constexpr MemoryRegionOps ras_ops{
    .read_with_attrs = hook<ras_read>,
    .write_with_attrs = hook<ras_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void ras_init(ARMv7MRAS* s) {
    memory_region_init_with_ops(&s->iomem, s, &ras_ops, s, "armv7m-ras", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

const TypeRegistration<ARMv7MRAS> ras_type{{
    .name = TYPE_ARMV7M_RAS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<ras_init>,
}};

}  // namespace
}  // namespace zova
