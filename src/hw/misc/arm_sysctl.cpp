// The system registers of the Versatile, RealView and Versatile Express boards: identity, LEDs, flags, a
// locked reset control, a 24 MHz counter, the MMC and CLCD bits, and on the Versatile Express the
// configuration bus to the oscillators, voltage sensors and power controller. The board id in "sys_id"
// selects which registers behave how.

#include <array>
#include <span>
#include <vector>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Guest accesses go through a register map, a table of rows that either name a field of
// ArmSysctlState or call a hook for registers with side effects. Two maps exist, and the board id
// taken from sys_id picks one on each access; the hooks test the same id for finer differences.
// Some sequences span several registers: the lock must be opened before a reset control write
// counts, and the configuration data must be written before the control word that starts a
// transfer. Two input lines feed the MMC bits, and one output line carries the colour format to
// the display controller.
constexpr char TYPE_ARM_SYSCTL[] = "realview_sysctl";

// These are compared with bits 16 to 27 of sys_id, not with the whole word.
constexpr uint32_t BOARD_ID_PBA8 = 0x178;
constexpr uint32_t BOARD_ID_PBX = 0x182;
constexpr uint32_t BOARD_ID_EB = 0x140;
constexpr uint32_t BOARD_ID_VEXPRESS = 0x190;
constexpr uint32_t BOARD_ID_VERSATILE = 0x100;

// Bit 15 is set in this value, which arm_sysctl_lock_check relies on to keep every other value
// distinct from it.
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

// The site field is two bits wide; values 2 and 3 match neither site and end as a configuration
// error.
enum SysCfgSite : unsigned { SYS_CFG_SITE_MB = 0, SYS_CFG_SITE_DB1 = 1 };

// The length 6 is repeated in mb_clock, in the reset loop and in the device checks of the
// configuration bus, so all of them must change together.
constexpr uint32_t mb_clock_reset[6] = {50000000, 23750000, 24000000, 24000000, 24000000, 24000000};

ZOVA_TRACE_EVENT(arm_sysctl_cfgctrl, "arm_sysctl: SYS_CFGCTRL 0x%x data 0x%x");

struct ArmSysctlState : SysBusDevice {
    MemoryRegion iomem;
    // A single line that carries a number from 0 to 3 rather than a plain high or low level.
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
    // This holds the configured rates and stays unchanged, while db_clock is the working copy that
    // the guest may alter and that reset restores from here.
    std::vector<uint32_t> db_clock_reset;
    std::vector<uint32_t> db_clock;
};

[[maybe_unused]] constexpr ObjectCast<ArmSysctlState> ARM_SYSCTL{TYPE_ARM_SYSCTL};

// A sys_id of 0x01780500 gives 0x178, the PBA8. The mask drops the top four bits, so 0x1190f500
// still gives 0x190, the Versatile Express.
uint32_t board_id(const ArmSysctlState* s) { return (s->sys_id >> 16) & 0xfff; }

// The nvflags field is left alone, so unlike flags it outlives a reset. So is sys_mci, which
// mirrors the input lines and would be out of step with them if it were cleared.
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
    // The bits of 0x1f00 lie inside CLCD_PANEL_ID, so on the Versatile and the EB a guest write
    // cannot change them.
    s->sys_clcd = board_id(s) == BOARD_ID_VEXPRESS ? 0 : 0x1f00;
}

// Fills in *val and returns true only for a supported combination. On failure *val is untouched,
// so the caller's sys_cfgdata keeps its contents.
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
            // The count equals the size of db_clock, so this check is what keeps a guest-chosen
            // device number, up to 0xfff, inside the vector.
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
    // Each break above leads here, so an unknown function, a wrong site and a device number out of
    // range are all reported alike.
    log_unimp("arm_sysctl: Unimplemented SYS_CFGCTRL read of function 0x%x DCC 0x%x site 0x%x position 0x%x "
              "device 0x%x\n",
              function, dcc, site, position, device);
    return false;
}

// The counterpart of the read, with the same addressing rules. Voltages have no case here, so an
// attempt to set one is logged and returns false.
bool vexpress_cfgctrl_write(ArmSysctlState* s, unsigned dcc, unsigned function, unsigned site, unsigned position,
                            unsigned device, uint32_t val) {
    if (dcc == 0 && position == 0 && (site == SYS_CFG_SITE_MB || site == SYS_CFG_SITE_DB1)) {
        switch (function) {
        case SYS_CFG_OSC:
            if (site == SYS_CFG_SITE_MB && device < 6) {
                // The new rate is only remembered for later configuration reads; it drives no
                // clock in this device.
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
                // Returning true after the log entry lets the guest see a successful transfer
                // although nothing was switched.
                log_unimp("arm_sysctl: selection of video output not supported, ignoring\n");
                return true;
            }
            break;
        case SYS_CFG_SHUTDOWN:
            if (site == SYS_CFG_SITE_MB && device == 0) {
                // This is a request, so control comes back here and the transfer is still reported
                // as complete without error.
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

// Decodes one control word and carries out the transfer before returning, so the guest never finds
// one in progress. For example 0xc0110001 has the start and write bits set, with function 1, site
// 1, position 0 and device 1: it stores sys_cfgdata in db_clock[1], provided the daughterboard has
// at least two clocks.
void arm_sysctl_cfgctrl(ArmSysctlState* s, uint32_t val) {
    trace_arm_sysctl_cfgctrl(val, s->sys_cfgdata);
    // The start bit and bits 18 and 19 are never stored, so the word in that example reads back as
    // 0x40110001.
    s->sys_cfgctrl = val & ~((3u << 18) | SYS_CFG_START);
    // Without the start bit the word is only stored, and the status of the previous transfer stays
    // as it is.
    if (!(val & SYS_CFG_START)) {
        return;
    }
    // Assigning rather than OR-ing drops an error left by the previous transfer. A failure adds
    // its bit below, so the guest then reads 3.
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
        // The result lands in the same register that supplies the operand of a write, so a
        // successful read overwrites what the guest put there.
        ok = vexpress_cfgctrl_read(s, dcc, function, site, position, device, &s->sys_cfgdata);
    }
    if (!ok) {
        s->sys_cfgstat |= SYS_CFGSTAT_ERROR;
    }
}

// ---- Registers ----

constexpr BitField VERSATILE_RESET{8};  // of the reset control: resets the board
constexpr BitField REALVIEW_RESET{2};
constexpr uint32_t CLCD_PANEL_ID = 0x3f00;  // which panel is fitted, kept when written
constexpr uint32_t REALVIEW_CLCD_KEPT = 0x80;
constexpr BitField CLCD_COLOUR_FORMAT{0, 2};
constexpr uint32_t CFGSTAT_BITS = SYS_CFGSTAT_COMPLETE | SYS_CFGSTAT_ERROR;
constexpr uint64_t COUNTER_HZ = 24000000;
constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;

void arm_sysctl_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("arm_sysctl_write: Bad register offset 0x%x\n", unsigned(offset));
    } else {
        log_guest_error("arm_sysctl_read: Bad register offset 0x%x\n", unsigned(offset));
    }
}

// Writing the lock value unlocks the reset control; any other value is kept in 15 bits and locks it.
uint32_t arm_sysctl_lock_check(ArmSysctlState*, hwaddr, uint32_t value) {
    // Clearing bit 15 makes sure that no other value can come out as the lock value: 0x1a05f fails
    // the full 32-bit comparison and is kept as 0x205f.
    return value == LOCK_VALUE ? LOCK_VALUE : value & 0x7fff;
}

uint32_t arm_sysctl_resetctl_read(ArmSysctlState* s, hwaddr, uint32_t) {
    return board_id(s) == BOARD_ID_VEXPRESS ? 0 : s->resetlevel;
}

// Runs after a write to the reset control. On a Versatile the guest writes 0xa05f to offset 0x20
// and then 0x100 to offset 0x40 to reset the board; a PBA8 or PBX takes 0x4 instead. On the other
// boards the value is dropped even when unlocked.
void arm_sysctl_resetctl_written(ArmSysctlState* s, hwaddr, uint32_t, uint32_t value) {
    // A locked write leaves resetlevel unchanged, so a later read still shows the last accepted
    // value.
    if (s->lockval != LOCK_VALUE) {
        return;
    }
    const uint32_t board = board_id(s);
    if (board == BOARD_ID_VERSATILE) {
        s->resetlevel = value;
        if (VERSATILE_RESET.get(value)) {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
    } else if (board == BOARD_ID_PBA8 || board == BOARD_ID_PBX) {
        s->resetlevel = value;
        if (REALVIEW_RESET.get(value)) {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
    }
}

void arm_sysctl_clcd_written(ArmSysctlState* s, hwaddr, uint32_t, uint32_t value) {
    switch (board_id(s)) {
    case BOARD_ID_VERSATILE:
        // Bits 8 to 13 say which panel is fitted; bits 0 and 1 steer the colour format into the CLCD.
        s->sys_clcd = (s->sys_clcd & CLCD_PANEL_ID) | (value & ~CLCD_PANEL_ID);
        // With sys_clcd at 0x1f00, writing 0x2 stores 0x1f02 and sets the line to 2. Only this
        // board drives the line.
        zova_set_irq(s->pl110_mux, int(CLCD_COLOUR_FORMAT.get(value)));
        break;
    case BOARD_ID_EB: s->sys_clcd = (s->sys_clcd & CLCD_PANEL_ID) | (value & ~CLCD_PANEL_ID); break;
    case BOARD_ID_PBA8:
    // Bit 7 is the only one kept from the old value here; the panel bits are writable on these
    // boards.
    case BOARD_ID_PBX: s->sys_clcd = (s->sys_clcd & REALVIEW_CLCD_KEPT) | (value & ~REALVIEW_CLCD_KEPT); break;
    // The Versatile Express comes here, so its register stays at the 0 set by reset.
    default: break;
    }
}

uint32_t arm_sysctl_clcd_read(ArmSysctlState* s, hwaddr, uint32_t) { return s->sys_clcd; }

// The 24 MHz counter counts from the virtual clock.
uint32_t arm_sysctl_counter_read(ArmSysctlState*, hwaddr, uint32_t) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    // One millisecond is 1000000 ns and gives 24000 ticks. The product needs 128 bits because it
    // would overflow 64 after about 768 seconds. The result is cut to 32 bits, so the counter
    // wraps about every 179 seconds.
    return uint32_t(uint64_t((unsigned __int128)uint64_t(now) * COUNTER_HZ / NANOSECONDS_PER_SECOND));
}

void arm_sysctl_cfgctrl_written(ArmSysctlState* s, hwaddr, uint32_t, uint32_t value) { arm_sysctl_cfgctrl(s, value); }
uint32_t arm_sysctl_cfgctrl_read(ArmSysctlState* s, hwaddr, uint32_t) { return s->sys_cfgctrl; }
// Both status bits remain writable, so a guest can clear them before it starts a transfer.
uint32_t arm_sysctl_cfgstat_check(ArmSysctlState*, hwaddr, uint32_t value) { return value & CFGSTAT_BITS; }

// The processor identity is a property; writes are dropped.
uint32_t arm_sysctl_proc_id_read(ArmSysctlState* s, hwaddr, uint32_t) { return s->proc_id; }

using SysctlRow = RegisterRow<ArmSysctlState>;

// Words that read as zero and drop what is written.
constexpr SysctlRow zero_row(hwaddr offset, const char* name, unsigned count = 1) {
    return {.offset = offset, .name = name, .count = count};
}

// Rows with a field are backed by that member, and rows with hooks get their behaviour from the
// functions above. The flag registers come in pairs that share one member, one offset for setting
// bits and the next for clearing them. A count covers consecutive words: SYS_OSC at 0x0c with five
// words ends just before SYS_LOCK at 0x20.
constexpr SysctlRow arm_sysctl_rows_head[] = {
    {.offset = 0x00, .name = "SYS_ID", .field = register_field<&ArmSysctlState::sys_id>, .no_write = true},
    {.offset = 0x04, .name = "SYS_SW", .no_write = true},
    {.offset = 0x08, .name = "SYS_LED", .field = register_field<&ArmSysctlState::leds>},
    zero_row(0x0c, "SYS_OSC", 5),  // the oscillators are fixed
    {.offset = 0x20,
     .name = "SYS_LOCK",
     .field = register_field<&ArmSysctlState::lockval>,
     .pre_write = arm_sysctl_lock_check},
    {.offset = 0x28, .name = "SYS_CFGDATA1", .field = register_field<&ArmSysctlState::cfgdata1>},
    {.offset = 0x2c, .name = "SYS_CFGDATA2", .field = register_field<&ArmSysctlState::cfgdata2>},
    {.offset = 0x30, .name = "SYS_FLAGS", .field = register_field<&ArmSysctlState::flags>, .alias = RegisterAlias::Set},
    {.offset = 0x34,
     .name = "SYS_FLAGSCLR",
     .field = register_field<&ArmSysctlState::flags>,
     .no_read = true,
     .alias = RegisterAlias::Clear},
    {.offset = 0x38,
     .name = "SYS_NVFLAGS",
     .field = register_field<&ArmSysctlState::nvflags>,
     .alias = RegisterAlias::Set},
    {.offset = 0x3c,
     .name = "SYS_NVFLAGSCLR",
     .field = register_field<&ArmSysctlState::nvflags>,
     .no_read = true,
     .alias = RegisterAlias::Clear},
    {.offset = 0x40,
     .name = "SYS_RESETCTL",
     .post_write = arm_sysctl_resetctl_written,
     .post_read = arm_sysctl_resetctl_read},
    {.offset = 0x44, .name = "SYS_PCICTL", .reset = 1},  // PCI present
    {.offset = 0x48, .name = "SYS_MCI", .field = register_field<&ArmSysctlState::sys_mci>, .no_write = true},
    zero_row(0x4c, "SYS_FLASH"),
    {.offset = 0x50, .name = "SYS_CLCD", .post_write = arm_sysctl_clcd_written, .post_read = arm_sysctl_clcd_read},
    zero_row(0x54, "SYS_CLCDSER"),
    {.offset = 0x5c, .name = "SYS_24MHZ", .no_write = true, .post_read = arm_sysctl_counter_read},
    zero_row(0x64, "SYS_MISC", 5),
    zero_row(0x80, "SYS_TEST_OSC"),
    {.offset = 0x84, .name = "SYS_PROCID0", .post_read = arm_sysctl_proc_id_read},
    {.offset = 0x88, .name = "SYS_PROCID1", .reset = 0xff000000},
    zero_row(0x8c, "SYS_OSC_TEST", 5),
};

// Only the Versatile Express has the configuration bus.
constexpr SysctlRow arm_sysctl_cfg_rows[] = {
    {.offset = 0xa0, .name = "SYS_CFGDATA", .field = register_field<&ArmSysctlState::sys_cfgdata>},
    {.offset = 0xa4,
     .name = "SYS_CFGCTRL",
     .post_write = arm_sysctl_cfgctrl_written,
     .post_read = arm_sysctl_cfgctrl_read},
    {.offset = 0xa8,
     .name = "SYS_CFGSTAT",
     .field = register_field<&ArmSysctlState::sys_cfgstat>,
     .pre_write = arm_sysctl_cfgstat_check},
};

// Kept apart from the head so that the configuration rows, 0xa0 to 0xa8, can go between the two
// and leave the offsets in ascending order.
constexpr SysctlRow arm_sysctl_rows_tail[] = {
    {.offset = 0xc0, .name = "SYS_TEST", .count = 5, .no_write = true},
};

// Concatenates the row tables at compile time. The template arguments are the lengths of the
// parts, in the same order, and their sum fixes the size of the result. Too small a sum would make
// the loop index past the array; too large a one would leave blank rows at the end.
template <size_t... N>
constexpr auto arm_sysctl_join(const std::span<const SysctlRow> (&parts)[sizeof...(N)]) {
    std::array<SysctlRow, (N + ...)> rows{};
    size_t n = 0;
    for (const std::span<const SysctlRow>& part : parts) {
        for (const SysctlRow& row : part) {
            rows[n++] = row;
        }
    }
    return rows;
}

constexpr auto arm_sysctl_rows = arm_sysctl_join<std::size(arm_sysctl_rows_head), std::size(arm_sysctl_rows_tail)>(
    {arm_sysctl_rows_head, arm_sysctl_rows_tail});
constexpr auto vexpress_sysctl_rows =
    arm_sysctl_join<std::size(arm_sysctl_rows_head), std::size(arm_sysctl_cfg_rows), std::size(arm_sysctl_rows_tail)>(
        {arm_sysctl_rows_head, arm_sysctl_cfg_rows, arm_sysctl_rows_tail});
// A mistake in either joined table stops the build rather than showing up at run time.
static_assert(register_rows_valid(std::span<const SysctlRow>(arm_sysctl_rows)));
static_assert(register_rows_valid(std::span<const SysctlRow>(vexpress_sysctl_rows)));

constexpr RegisterMap<ArmSysctlState> arm_sysctl_map{
    .rows = arm_sysctl_rows,
    .read_prefix = "arm_sysctl_read",
    .write_prefix = "arm_sysctl_write",
    .log_bad_offset = arm_sysctl_log_bad_offset,
};
constexpr RegisterMap<ArmSysctlState> vexpress_sysctl_map{
    .rows = vexpress_sysctl_rows,
    .read_prefix = "arm_sysctl_read",
    .write_prefix = "arm_sysctl_write",
    .log_bad_offset = arm_sysctl_log_bad_offset,
};

// sys_id comes from a property and its register row refuses writes, so the guest cannot switch
// maps.
const RegisterMap<ArmSysctlState>& arm_sysctl_map_of(const ArmSysctlState* s) {
    return board_id(s) == BOARD_ID_VEXPRESS ? vexpress_sysctl_map : arm_sysctl_map;
}

uint64_t arm_sysctl_read(ArmSysctlState* s, hwaddr offset, unsigned size) {
    return register_map_read(arm_sysctl_map_of(s), s, offset, size);
}

void arm_sysctl_write(ArmSysctlState* s, hwaddr offset, uint64_t value, unsigned size) {
    register_map_write(arm_sysctl_map_of(s), s, offset, uint32_t(value), size);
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

// The property arrays must have their final sizes by now, because the counts taken here bound
// every later access to them. Filling db_clock as well makes it match its count even before the
// first reset.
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

// Values that come from properties, such as sys_id and the configured clock rates, are not listed,
// so the receiving side must be configured alike.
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
// version_id has to cover the highest since() in the field list, now 4. A new field needs the next
// number in both places, so that older saved state can still be told apart.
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
