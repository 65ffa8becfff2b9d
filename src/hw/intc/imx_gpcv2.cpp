// The general power controller of the i.MX7 SoCs, as plain storage: its power-up and power-down request bits
// read back as already completed.

#include <array>

#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Reads and writes go straight to one array of words indexed by byte offset, and only the two
// request registers are altered on the way in. Software that sets a request bit and polls until it
// clears therefore finds it clear on the first read. No power domain is modelled, so nothing else
// follows from a request.
constexpr char TYPE_IMX_GPCV2[] = "imx-gpcv2";

// A count of 32-bit words; the register window is 896 * 4 = 0xe00 bytes.
constexpr int GPC_NUM = 896;
constexpr hwaddr GPC_PU_PGC_SW_PUP_REQ = 0xf8;
constexpr hwaddr GPC_PU_PGC_SW_PDN_REQ = 0x104;
constexpr uint32_t USB_HSIC_PHY_SW_Pxx_REQ = 1u << 4;
constexpr uint32_t USB_OTG2_PHY_SW_Pxx_REQ = 1u << 3;
constexpr uint32_t USB_OTG1_PHY_SW_Pxx_REQ = 1u << 2;
constexpr uint32_t PCIE_PHY_SW_Pxx_REQ = 1u << 1;
constexpr uint32_t MIPI_PHY_SW_Pxx_REQ = 1u << 0;

struct ImxGpcv2State : SysBusDevice {
    MemoryRegion iomem;
    std::array<uint32_t, GPC_NUM> regs{};
};

// The window is as long as the array, so the last word, at 0xdfc, gives index 895 and no further
// bounds check is needed.
uint64_t imx_gpcv2_read(ImxGpcv2State* s, hwaddr offset, unsigned) { return s->regs[offset / 4]; }

void imx_gpcv2_write(ImxGpcv2State* s, hwaddr offset, uint64_t value64, unsigned) {
    uint32_t value = uint32_t(value64);
    // Just the five named bits are dropped: writing 0x3f to either register stores 0x20.
    if (offset == GPC_PU_PGC_SW_PUP_REQ || offset == GPC_PU_PGC_SW_PDN_REQ) {
        // The requests complete at once.
        value &= ~(USB_HSIC_PHY_SW_Pxx_REQ | USB_OTG2_PHY_SW_Pxx_REQ | USB_OTG1_PHY_SW_Pxx_REQ | PCIE_PHY_SW_Pxx_REQ |
                   MIPI_PHY_SW_Pxx_REQ);
    }
    s->regs[offset / 4] = value;
}

// Fixing the implemented access size at four bytes lets both handlers ignore the size and treat
// each access as a whole word.
constexpr MemoryRegionOps imx_gpcv2_ops{
    .read = hook<imx_gpcv2_read>,
    .write = hook<imx_gpcv2_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void imx_gpcv2_reset(ImxGpcv2State* s) { s->regs.fill(0); }

void imx_gpcv2_init(ImxGpcv2State* s) {
    // The size is taken from the array so that window and storage cannot drift apart.
    memory_region_init_with_ops(&s->iomem, s, &imx_gpcv2_ops, s, "imx-gpcv2.iomem", sizeof(s->regs));
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField imx_gpcv2_fields[] = {VMSTATE(ImxGpcv2State, regs)};
constexpr VMStateDescription imx_gpcv2_vmstate{
    .name = TYPE_IMX_GPCV2,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx_gpcv2_fields,
};

void imx_gpcv2_class_init(DeviceClass* dc) {
    dc->reset = hook<imx_gpcv2_reset>;
    dc->vmsd = &imx_gpcv2_vmstate;
    dc->desc = "i.MX GPCv2 Module";
}

const TypeRegistration<ImxGpcv2State> imx_gpcv2_type{{
    .name = TYPE_IMX_GPCV2,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx_gpcv2_init>,
    .class_init = hook<imx_gpcv2_class_init>,
}};

}  // namespace
}  // namespace zova
