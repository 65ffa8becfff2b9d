// "imx.usbphy": the register bank of the i.MX SoCs' USB PHY. The values only need to hold what the guest's driver
// writes; the bank has the set, clear and toggle alias addresses of the hardware and the soft reset that its
// control register asks for.

#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

constexpr char TYPE_IMX_USBPHY[] = "imx.usbphy";

enum UsbphyReg : uint32_t {
    USBPHY_PWD = 0x00 / 4,
    USBPHY_PWD_SET,
    USBPHY_PWD_CLR,
    USBPHY_PWD_TOG,
    USBPHY_TX,
    USBPHY_TX_SET,
    USBPHY_TX_CLR,
    USBPHY_TX_TOG,
    USBPHY_RX,
    USBPHY_RX_SET,
    USBPHY_RX_CLR,
    USBPHY_RX_TOG,
    USBPHY_CTRL,
    USBPHY_CTRL_SET,
    USBPHY_CTRL_CLR,
    USBPHY_CTRL_TOG,
    USBPHY_STATUS,
    USBPHY_DEBUG = 0x50 / 4,
    USBPHY_DEBUG_SET,
    USBPHY_DEBUG_CLR,
    USBPHY_DEBUG_TOG,
    USBPHY_DEBUG0_STATUS,
    USBPHY_DEBUG1 = 0x70 / 4,
    USBPHY_DEBUG1_SET,
    USBPHY_DEBUG1_CLR,
    USBPHY_DEBUG1_TOG,
    USBPHY_VERSION,
    USBPHY_MAX
};

constexpr uint32_t USBPHY_CTRL_SFTRST = 1u << 31;

struct IMXUSBPHY : SysBusDevice {
    MemoryRegion iomem;
    uint32_t usbphy[USBPHY_MAX] = {};
};

inline constexpr ObjectCast<IMXUSBPHY> IMX_USBPHY{TYPE_IMX_USBPHY};

void usbphy_soft_reset(IMXUSBPHY* s) {
    s->usbphy[USBPHY_PWD] = 0x001e1c00;
    s->usbphy[USBPHY_TX] = 0x10060607;
    s->usbphy[USBPHY_RX] = 0x00000000;
    s->usbphy[USBPHY_CTRL] = 0xc0200000;
}

void usbphy_device_reset(Device* dev) {
    IMXUSBPHY* s = IMX_USBPHY(dev);
    s->usbphy[USBPHY_STATUS] = 0x00000000;
    s->usbphy[USBPHY_DEBUG] = 0x7f180000;
    s->usbphy[USBPHY_DEBUG0_STATUS] = 0x00000000;
    s->usbphy[USBPHY_DEBUG1] = 0x00001000;
    s->usbphy[USBPHY_VERSION] = 0x04020000;
    usbphy_soft_reset(s);
}

bool usbphy_has_aliases(uint32_t base) {
    switch (base) {
    case USBPHY_PWD:
    case USBPHY_TX:
    case USBPHY_RX:
    case USBPHY_CTRL:
    case USBPHY_DEBUG:
    case USBPHY_DEBUG1: return true;
    default: return false;
    }
}

uint64_t usbphy_reg_read(IMXUSBPHY* s, hwaddr offset, unsigned) {
    const uint32_t index = uint32_t(offset >> 2);
    // Past the bank the window reads 0.
    if (index >= USBPHY_MAX) {
        return 0;
    }
    if (index <= 31 && (index & 3) != 0 && usbphy_has_aliases(index & ~3u)) {
        return s->usbphy[index & ~3u];
    }
    return s->usbphy[index];
}

void usbphy_reg_write(IMXUSBPHY* s, hwaddr offset, uint64_t value, unsigned) {
    const uint32_t index = uint32_t(offset >> 2);
    const uint32_t val = uint32_t(value);
    if (index > 31) {
        return;
    }
    switch (index) {
    case USBPHY_CTRL:
        s->usbphy[index] = val;
        if (val & USBPHY_CTRL_SFTRST) {
            usbphy_soft_reset(s);
        }
        break;
    case USBPHY_CTRL_SET:
        s->usbphy[USBPHY_CTRL] |= val;
        if (val & USBPHY_CTRL_SFTRST) {
            usbphy_soft_reset(s);
        }
        break;
    case USBPHY_CTRL_CLR: s->usbphy[USBPHY_CTRL] &= ~val; break;
    case USBPHY_CTRL_TOG:
        s->usbphy[USBPHY_CTRL] ^= val;
        if ((val & USBPHY_CTRL_SFTRST) && (s->usbphy[USBPHY_CTRL] & USBPHY_CTRL_SFTRST)) {
            usbphy_soft_reset(s);
        }
        break;
    case USBPHY_PWD:
    case USBPHY_TX:
    case USBPHY_RX:
    case USBPHY_STATUS:
    case USBPHY_DEBUG:
    case USBPHY_DEBUG1: s->usbphy[index] = val; break;
    case USBPHY_PWD_SET:
    case USBPHY_TX_SET:
    case USBPHY_RX_SET:
    case USBPHY_DEBUG_SET:
    case USBPHY_DEBUG1_SET: s->usbphy[index - 1] |= val; break;
    case USBPHY_PWD_CLR:
    case USBPHY_TX_CLR:
    case USBPHY_RX_CLR:
    case USBPHY_DEBUG_CLR:
    case USBPHY_DEBUG1_CLR: s->usbphy[index - 2] &= ~val; break;
    case USBPHY_PWD_TOG:
    case USBPHY_TX_TOG:
    case USBPHY_RX_TOG:
    case USBPHY_DEBUG_TOG:
    case USBPHY_DEBUG1_TOG: s->usbphy[index - 3] ^= val; break;
    default: break;  // read-only, or no register
    }
}

constexpr MemoryRegionOps usbphy_ops{
    .read = hook<usbphy_reg_read>,
    .write = hook<usbphy_reg_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void usbphy_realize(IMXUSBPHY* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &usbphy_ops, s, "imx-usbphy", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField usbphy_fields[] = {VMSTATE(IMXUSBPHY, usbphy)};
constexpr VMStateDescription vmstate_imx_usbphy{
    .name = TYPE_IMX_USBPHY, .version_id = 1, .minimum_version_id = 1, .fields = usbphy_fields};

void imx_usbphy_class_init(DeviceClass* dc) {
    dc->reset = usbphy_device_reset;
    dc->vmsd = &vmstate_imx_usbphy;
    dc->desc = "i.MX USB PHY Module";
    dc->realize = hook<usbphy_realize>;
}

const TypeRegistration<IMXUSBPHY> imx_usbphy_type{{
    .name = TYPE_IMX_USBPHY,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx_usbphy_class_init>,
}};

}  // namespace
}  // namespace zova
