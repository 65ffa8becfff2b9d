// The system registers of the Versatile, RealView and Versatile Express boards: identity, LEDs, flags, a
// locked reset control, a 24 MHz counter, the MMC and CLCD bits, and on the Versatile Express the
// configuration bus to the oscillators, voltage sensors and power controller. The board id in "sys_id"
// selects which registers behave how.

#include <vector>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

constexpr char TYPE_ARM_SYSCTL[] = "realview_sysctl";

constexpr uint32_t BOARD_ID_PBA8 = 0x178;
constexpr uint32_t BOARD_ID_PBX = 0x182;
constexpr uint32_t BOARD_ID_EB = 0x140;
constexpr uint32_t BOARD_ID_VEXPRESS = 0x190;
constexpr uint32_t BOARD_ID_VERSATILE = 0x100;

constexpr uint16_t LOCK_VALUE = 0xa05f;

constexpr uint32_t SYS_CFG_START = 1u << 31;
constexpr uint32_t SYS_CFG_WRITE = 1u << 30;
constexpr uint32_t SYS_CFGSTAT_COMPLETE = 1;
constexpr uint32_t SYS_CFGSTAT_ERROR = 2;

enum SysCfgFunction : unsigned {
    SYS_CFG_OSC = 1,
    SYS_CFG_VOLT = 2,
    SYS_CFG_MUXFPGA = 7,
    SYS_CFG_SHUTDOWN = 8,
    SYS_CFG_REBOOT = 9,
    SYS_CFG_DVIMODE = 11,
};

enum SysCfgSite : unsigned { SYS_CFG_SITE_MB = 0, SYS_CFG_SITE_DB1 = 1 };

constexpr uint32_t mb_clock_reset[6] = {50000000, 23750000, 24000000, 24000000, 24000000, 24000000};

ZOVA_TRACE_EVENT(arm_sysctl_cfgctrl, "arm_sysctl: SYS_CFGCTRL 0x%x data 0x%x");

struct ArmSysctlState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* pl110_mux = nullptr;
    uint32_t sys_id = 0;
    uint32_t leds = 0;
    uint16_t lockval = 0;
    uint32_t cfgdata1 = 0;
    uint32_t cfgdata2 = 0;
    uint32_t flags = 0;
    uint32_t nvflags = 0;
    uint32_t resetlevel = 0;
    uint32_t proc_id = 0;
    uint32_t sys_mci = 0;
    uint32_t sys_cfgdata = 0;
    uint32_t sys_cfgctrl = 0;
    uint32_t sys_cfgstat = 0;
    uint32_t sys_clcd = 0;
    uint32_t mb_clock[6] = {};
    uint32_t db_num_vsensors = 0;
    std::vector<uint32_t> db_voltage;
    uint32_t db_num_clocks = 0;
    std::vector<uint32_t> db_clock_reset;
    std::vector<uint32_t> db_clock;
};

[[maybe_unused]] constexpr ObjectCast<ArmSysctlState> ARM_SYSCTL{TYPE_ARM_SYSCTL};

uint32_t board_id(const ArmSysctlState* s) { return (s->sys_id >> 16) & 0xfff; }

void arm_sysctl_reset(ArmSysctlState* s) {
    s->leds = 0;
    s->lockval = 0;
    s->cfgdata1 = 0;
    s->cfgdata2 = 0;
    s->flags = 0;
    s->resetlevel = 0;
    for (int i = 0; i < 6; i++) {
        s->mb_clock[i] = mb_clock_reset[i];
    }
    s->db_clock = s->db_clock_reset;
    s->sys_clcd = board_id(s) == BOARD_ID_VEXPRESS ? 0 : 0x1f00;
}

uint64_t arm_sysctl_read(ArmSysctlState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case 0x00: return s->sys_id;
    case 0x04: return 0;  // the user switches
    case 0x08: return s->leds;
    case 0x0c:
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1c: return 0;  // the oscillators
    case 0x20: return s->lockval;
    case 0x28: return s->cfgdata1;
    case 0x2c: return s->cfgdata2;
    case 0x30: return s->flags;
    case 0x38: return s->nvflags;
    case 0x40: return board_id(s) == BOARD_ID_VEXPRESS ? 0 : s->resetlevel;
    case 0x44: return 1;  // PCI present
    case 0x48: return s->sys_mci;
    case 0x4c:
    case 0x54: return 0;
    case 0x50: return s->sys_clcd;
    case 0x5c: {
        const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
        return uint32_t(uint64_t((unsigned __int128)uint64_t(now) * 24000000 / 1000000000));
    }
    case 0x64:
    case 0x68:
    case 0x6c:
    case 0x70:
    case 0x74:
    case 0x80: return 0;
    case 0x84: return s->proc_id;
    case 0x88: return 0xff000000;
    case 0x8c:
    case 0x90:
    case 0x94:
    case 0x98:
    case 0x9c: return 0;
    case 0xa0:
    case 0xa4:
    case 0xa8:
        if (board_id(s) != BOARD_ID_VEXPRESS) {
            break;
        }
        return offset == 0xa0 ? s->sys_cfgdata : offset == 0xa4 ? s->sys_cfgctrl : s->sys_cfgstat;
    case 0xc0:
    case 0xc4:
    case 0xc8:
    case 0xcc:
    case 0xd0: return 0;
    default: break;
    }
    log_guest_error("arm_sysctl_read: Bad register offset 0x%x\n", unsigned(offset));
    return 0;
}

bool vexpress_cfgctrl_read(ArmSysctlState* s, unsigned dcc, unsigned function, unsigned site, unsigned position,
                           unsigned device, uint32_t* val) {
    // Only the motherboard and the first daughterboard, with one controller each.
    if (dcc == 0 && position == 0 && (site == SYS_CFG_SITE_MB || site == SYS_CFG_SITE_DB1)) {
        switch (function) {
        case SYS_CFG_OSC:
            if (site == SYS_CFG_SITE_MB && device < 6) {
                *val = s->mb_clock[device];
                return true;
            }
            if (site == SYS_CFG_SITE_DB1 && device < s->db_num_clocks) {
                *val = s->db_clock[device];
                return true;
            }
            break;
        case SYS_CFG_VOLT:
            if (site == SYS_CFG_SITE_DB1 && device < s->db_num_vsensors) {
                *val = s->db_voltage[device];
                return true;
            }
            if (site == SYS_CFG_SITE_MB && device == 0) {
                *val = 3300000;  // the motherboard's 3.3 V rail, in microvolts
                return true;
            }
            break;
        default: break;
        }
    }
    log_unimp("arm_sysctl: Unimplemented SYS_CFGCTRL read of function 0x%x DCC 0x%x site 0x%x position 0x%x "
              "device 0x%x\n",
              function, dcc, site, position, device);
    return false;
}

bool vexpress_cfgctrl_write(ArmSysctlState* s, unsigned dcc, unsigned function, unsigned site, unsigned position,
                            unsigned device, uint32_t val) {
    if (dcc == 0 && position == 0 && (site == SYS_CFG_SITE_MB || site == SYS_CFG_SITE_DB1)) {
        switch (function) {
        case SYS_CFG_OSC:
            if (site == SYS_CFG_SITE_MB && device < 6) {
                s->mb_clock[device] = val;
                return true;
            }
            if (site == SYS_CFG_SITE_DB1 && device < s->db_num_clocks) {
                s->db_clock[device] = val;
                return true;
            }
            break;
        case SYS_CFG_MUXFPGA:
            if (site == SYS_CFG_SITE_MB && device == 0) {
                log_unimp("arm_sysctl: selection of video output not supported, ignoring\n");
                return true;
            }
            break;
        case SYS_CFG_SHUTDOWN:
            if (site == SYS_CFG_SITE_MB && device == 0) {
                zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
                return true;
            }
            break;
        case SYS_CFG_REBOOT:
            if (site == SYS_CFG_SITE_MB && device == 0) {
                zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
                return true;
            }
            break;
        case SYS_CFG_DVIMODE:
            if (site == SYS_CFG_SITE_MB && device == 0) {
                // The DVI mode follows the video output, which is not selectable.
                return true;
            }
            break;
        default: break;
        }
    }
    log_unimp("arm_sysctl: Unimplemented SYS_CFGCTRL write of function 0x%x DCC 0x%x site 0x%x position 0x%x "
              "device 0x%x\n",
              function, dcc, site, position, device);
    return false;
}

void arm_sysctl_cfgctrl(ArmSysctlState* s, uint32_t val) {
    trace_arm_sysctl_cfgctrl(val, s->sys_cfgdata);
    s->sys_cfgctrl = val & ~((3u << 18) | SYS_CFG_START);
    if (!(val & SYS_CFG_START)) {
        return;
    }
    s->sys_cfgstat = SYS_CFGSTAT_COMPLETE;
    const unsigned dcc = (val >> 26) & 0xf;
    const unsigned function = (val >> 20) & 0x3f;
    const unsigned site = (val >> 16) & 0x3;
    const unsigned position = (val >> 12) & 0xf;
    const unsigned device = val & 0xfff;
    bool ok;
    if (val & SYS_CFG_WRITE) {
        ok = vexpress_cfgctrl_write(s, dcc, function, site, position, device, s->sys_cfgdata);
    } else {
        ok = vexpress_cfgctrl_read(s, dcc, function, site, position, device, &s->sys_cfgdata);
    }
    if (!ok) {
        s->sys_cfgstat |= SYS_CFGSTAT_ERROR;
    }
}

void arm_sysctl_write(ArmSysctlState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t val = uint32_t(value64);
    const uint32_t board = board_id(s);
    switch (offset) {
    case 0x08: s->leds = val; return;
    case 0x0c:
    case 0x10:
    case 0x14:
    case 0x18:
    case 0x1c: return;  // the oscillators are fixed
    case 0x20: s->lockval = val == LOCK_VALUE ? LOCK_VALUE : uint16_t(val & 0x7fff); return;
    case 0x28: s->cfgdata1 = val; return;
    case 0x2c: s->cfgdata2 = val; return;
    case 0x30: s->flags |= val; return;
    case 0x34: s->flags &= ~val; return;
    case 0x38: s->nvflags |= val; return;
    case 0x3c: s->nvflags &= ~val; return;
    case 0x40:
        if (s->lockval == LOCK_VALUE) {
            if (board == BOARD_ID_VERSATILE) {
                s->resetlevel = val;
                if (val & 0x100) {
                    zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
                }
            } else if (board == BOARD_ID_PBA8 || board == BOARD_ID_PBX) {
                s->resetlevel = val;
                if (val & 0x04) {
                    zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
                }
            }
        }
        return;
    case 0x44:
    case 0x4c:
    case 0x54:
    case 0x64:
    case 0x68:
    case 0x6c:
    case 0x70:
    case 0x74:
    case 0x80:
    case 0x84:
    case 0x88:
    case 0x8c:
    case 0x90:
    case 0x94:
    case 0x98:
    case 0x9c: return;
    case 0x50:
        switch (board) {
        case BOARD_ID_VERSATILE:
            // Bits 8 to 13 say which panel is fitted; bits 0 and 1 steer the colour format into the CLCD.
            s->sys_clcd = (s->sys_clcd & 0x3f00) | (val & ~0x3f00u);
            zova_set_irq(s->pl110_mux, int(val & 3));
            break;
        case BOARD_ID_EB: s->sys_clcd = (s->sys_clcd & 0x3f00) | (val & ~0x3f00u); break;
        case BOARD_ID_PBA8:
        case BOARD_ID_PBX: s->sys_clcd = (s->sys_clcd & 0x80) | (val & ~0x80u); break;
        default: break;
        }
        return;
    case 0xa0:
        if (board == BOARD_ID_VEXPRESS) {
            s->sys_cfgdata = val;
            return;
        }
        break;
    case 0xa4:
        if (board == BOARD_ID_VEXPRESS) {
            arm_sysctl_cfgctrl(s, val);
            return;
        }
        break;
    case 0xa8:
        if (board == BOARD_ID_VEXPRESS) {
            s->sys_cfgstat = val & 3;
            return;
        }
        break;
    default: break;
    }
    log_guest_error("arm_sysctl_write: Bad register offset 0x%x\n", unsigned(offset));
}

constexpr MemoryRegionOps arm_sysctl_ops{
    .read = hook<arm_sysctl_read>,
    .write = hook<arm_sysctl_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void arm_sysctl_gpio_set(ArmSysctlState* s, int line, int level) {
    uint32_t bit;
    if (line == 0) {
        // Write protect: its bit differs between the board families.
        const uint32_t board = board_id(s);
        bit = (board == BOARD_ID_VERSATILE || board == BOARD_ID_EB) ? 1u << 2 : 1u << 1;
    } else {
        bit = 1u << 0;  // card present
    }
    if (level) {
        s->sys_mci |= bit;
    } else {
        s->sys_mci &= ~bit;
    }
}

void arm_sysctl_init(ArmSysctlState* s) {
    memory_region_init_with_ops(&s->iomem, s, &arm_sysctl_ops, s, "arm-sysctl", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, hook<arm_sysctl_gpio_set>, 2);
    zdev_init_gpio_out(s, &s->pl110_mux, 1);
}

void arm_sysctl_realize(ArmSysctlState* s, Error**) {
    s->db_num_vsensors = uint32_t(s->db_voltage.size());
    s->db_num_clocks = uint32_t(s->db_clock_reset.size());
    s->db_clock = s->db_clock_reset;
}

constexpr Property arm_sysctl_properties[] = {
    PROPERTY(ArmSysctlState, sys_id, "sys_id", 0),
    PROPERTY(ArmSysctlState, proc_id, "proc_id", 0),
    PROPERTY_ARRAY(ArmSysctlState, db_voltage, "db-voltage", zdev_prop_uint32),
    PROPERTY_ARRAY(ArmSysctlState, db_clock_reset, "db-clock", zdev_prop_uint32),
};

constexpr VMStateField arm_sysctl_fields[] = {
    VMSTATE(ArmSysctlState, leds),
    VMSTATE(ArmSysctlState, lockval),
    VMSTATE(ArmSysctlState, cfgdata1),
    VMSTATE(ArmSysctlState, cfgdata2),
    VMSTATE(ArmSysctlState, flags),
    VMSTATE(ArmSysctlState, nvflags),
    VMSTATE(ArmSysctlState, resetlevel),
    VMSTATE(ArmSysctlState, sys_mci).since(2),
    VMSTATE(ArmSysctlState, sys_cfgdata).since(2),
    VMSTATE(ArmSysctlState, sys_cfgctrl).since(2),
    VMSTATE(ArmSysctlState, sys_cfgstat).since(2),
    VMSTATE(ArmSysctlState, sys_clcd).since(3),
    VMSTATE(ArmSysctlState, mb_clock).since(4),
    VMSTATE(ArmSysctlState, db_clock).since(4),
};
constexpr VMStateDescription arm_sysctl_vmstate{
    .name = "realview_sysctl",
    .version_id = 4,
    .minimum_version_id = 1,
    .fields = arm_sysctl_fields,
};

void arm_sysctl_class_init(DeviceClass* dc) {
    dc->realize = hook<arm_sysctl_realize>;
    dc->reset = hook<arm_sysctl_reset>;
    dc->vmsd = &arm_sysctl_vmstate;
    device_class_set_props(dc, arm_sysctl_properties);
}

const TypeRegistration<ArmSysctlState> arm_sysctl_type{{
    .name = TYPE_ARM_SYSCTL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<arm_sysctl_init>,
    .class_init = hook<arm_sysctl_class_init>,
}};

}  // namespace
}  // namespace zova
