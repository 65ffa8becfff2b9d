// "imx.usbphy": the register bank of the i.MX SoCs' USB PHY. The values only need to hold what the guest's driver
// writes; the bank has the set, clear and toggle alias addresses of the hardware and the soft reset that its
// control register asks for.

#include <array>
#include <span>

#include "base/vmstate/vmstate.h"
#include "machine/device/register_map.h"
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

void usbphy_soft_reset(IMXUSBPHY* s) {
    s->usbphy[USBPHY_PWD] = 0x001e1c00;
    s->usbphy[USBPHY_TX] = 0x10060607;
    s->usbphy[USBPHY_RX] = 0x00000000;
    s->usbphy[USBPHY_CTRL] = 0xc0200000;
}

void usbphy_device_reset(IMXUSBPHY* s) {
    s->usbphy[USBPHY_STATUS] = 0x00000000;
    s->usbphy[USBPHY_DEBUG] = 0x7f180000;
    s->usbphy[USBPHY_DEBUG0_STATUS] = 0x00000000;
    s->usbphy[USBPHY_DEBUG1] = 0x00001000;
    s->usbphy[USBPHY_VERSION] = 0x04020000;
    usbphy_soft_reset(s);
}

// Soft reset, asked for by writing the bit to the control register or its set alias, or by toggling it on.
void usbphy_ctrl_written(IMXUSBPHY* s, hwaddr, uint32_t, uint32_t value) {
    if (value & USBPHY_CTRL_SFTRST) {
        usbphy_soft_reset(s);
    }
}

void usbphy_ctrl_toggled(IMXUSBPHY* s, hwaddr, uint32_t, uint32_t value) {
    if ((value & USBPHY_CTRL_SFTRST) && (s->usbphy[USBPHY_CTRL] & USBPHY_CTRL_SFTRST)) {
        usbphy_soft_reset(s);
    }
}

using UsbphyHook = void (*)(IMXUSBPHY*, hwaddr, uint32_t, uint32_t);

/// A register and its set, clear and toggle aliases in the three words after it.
template <uint32_t Reg>
constexpr std::array<RegisterRow<IMXUSBPHY>, 4> usbphy_aliased(const char* name, UsbphyHook written = nullptr,
                                                               UsbphyHook set = nullptr, UsbphyHook toggled = nullptr) {
    constexpr auto field = register_field<&IMXUSBPHY::usbphy, Reg>;
    return {{
        {.offset = Reg * 4, .name = name, .field = field, .post_write = written},
        {.offset = Reg * 4 + 4, .name = name, .field = field, .alias = RegisterAlias::Set, .post_write = set},
        {.offset = Reg * 4 + 8, .name = name, .field = field, .alias = RegisterAlias::Clear},
        {.offset = Reg * 4 + 12, .name = name, .field = field, .alias = RegisterAlias::Toggle, .post_write = toggled},
    }};
}

// The status words other than STATUS and the three words after each take no writes and read 0; VERSION is past the
// writable words.
constexpr auto usbphy_rows = [] {
    const std::array<RegisterRow<IMXUSBPHY>, 4> groups[] = {
        usbphy_aliased<USBPHY_PWD>("PWD"),
        usbphy_aliased<USBPHY_TX>("TX"),
        usbphy_aliased<USBPHY_RX>("RX"),
        usbphy_aliased<USBPHY_CTRL>("CTRL", usbphy_ctrl_written, usbphy_ctrl_written, usbphy_ctrl_toggled),
        {{{.offset = USBPHY_STATUS * 4, .name = "STATUS", .field = register_field<&IMXUSBPHY::usbphy, USBPHY_STATUS>},
          {.offset = USBPHY_STATUS * 4 + 4, .name = "STATUS+4", .count = 3}}},
        usbphy_aliased<USBPHY_DEBUG>("DEBUG"),
        {{{.offset = USBPHY_DEBUG0_STATUS * 4, .name = "DEBUG0_STATUS", .count = 4}}},
        usbphy_aliased<USBPHY_DEBUG1>("DEBUG1"),
        {{{.offset = USBPHY_VERSION * 4,
           .name = "VERSION",
           .field = register_field<&IMXUSBPHY::usbphy, USBPHY_VERSION>}}},
    };
    std::array<RegisterRow<IMXUSBPHY>, 28> rows{};
    size_t n = 0;
    for (const auto& group : groups) {
        for (const RegisterRow<IMXUSBPHY>& row : group) {
            if (row.name) {
                rows[n++] = row;
            }
        }
    }
    return rows;
}();
static_assert(register_rows_cover(std::span<const RegisterRow<IMXUSBPHY>>(usbphy_rows), USBPHY_MAX * 4));

constexpr RegisterMap<IMXUSBPHY> usbphy_map{
    .rows = usbphy_rows,
    .read_prefix = "usbphy_reg_read",
    .write_prefix = "usbphy_reg_write",
};

// Past the bank the window reads 0, and VERSION and the words past it ignore writes.
constexpr uint32_t USBPHY_WRITABLE = 32;

uint64_t usbphy_reg_read(IMXUSBPHY* s, hwaddr offset, unsigned size) {
    if ((offset >> 2) >= USBPHY_MAX) {
        return 0;
    }
    return register_map_read(usbphy_map, s, offset, size);
}

void usbphy_reg_write(IMXUSBPHY* s, hwaddr offset, uint64_t value, unsigned size) {
    if ((offset >> 2) >= USBPHY_WRITABLE) {
        return;
    }
    register_map_write(usbphy_map, s, offset, uint32_t(value), size);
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
    dc->reset = hook<usbphy_device_reset>;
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
