// The power management unit of the Exynos4210: a table of 144 power registers that keep what the guest writes,
// and the power-off request through PS_HOLD.

#include <array>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

// Serves a register file driven by one table: an entry's position in exynos4210_pmu_regs is also
// the index of its value in Exynos4210PmuState::reg. Guest reads and writes turn the bus offset
// into that index, and reset copies the table's reset values into the array. Registers do not act
// on one another, so writing a configuration word leaves its status word as it was. The one write
// with an effect beyond the array is PS_HOLD_CONTROL with bit 8 clear, which asks the machine to
// shut down. Saved state is the bare array, so its meaning depends on the table order.
constexpr char TYPE_EXYNOS4210_PMU[] = "exynos4210.pmu";
// The last register sits at 0x3d08 and is 4 bytes wide, so the window ends at 0x3d0c. A register
// added beyond that needs a larger window as well as a table entry.
constexpr hwaddr EXYNOS4210_PMU_REGS_MEM_SIZE = 0x3d0c;
constexpr hwaddr PS_HOLD_CONTROL = 0x330c;
// Mask 0x100. The reset value 0x5300 has this bit set, so a guest that reads the register and
// changes only other bits stays powered.
constexpr uint32_t EXYNOS4210_PS_HOLD_CONTROL_DATA_HIGH = 1u << 8;

// One constant row of the table; the live value is kept apart from it, in the device's reg array
// at the same index.
struct Exynos4210Reg {
    const char* name;  ///< For debugging.
    // Byte offset from the start of the window. Lookup compares it for equality and stops at the
    // first match, so it must be unique and a multiple of 4.
    hwaddr offset;
    uint32_t reset_value;
};

// In increasing offset order, which is also the order of the saved values.
constexpr Exynos4210Reg exynos4210_pmu_regs[] = {
    {"OM_STAT", 0x0000, 0x00000000},
    {"RTC_CLKO_SEL", 0x000c, 0x00000000},
    {"GNSS_RTC_OUT_CTRL", 0x0010, 0x00000001},
    {"SYSTEM_POWER_DOWN_CTRL", 0x0200, 0x00010000},
    {"SYSTEM_POWER_DOWN_OPTION", 0x0208, 0x03030000},
    {"SWRESET", 0x0400, 0x00000000},
    {"RST_STAT", 0x0404, 0x00000000},
    {"WAKEUP_STAT", 0x0600, 0x00000000},
    {"EINT_WAKEUP_MASK", 0x0604, 0x00000000},
    {"WAKEUP_MASK", 0x0608, 0x00000000},
    {"HDMI_PHY_CONTROL", 0x0700, 0x00960000},
    {"USBDEVICE_PHY_CONTROL", 0x0704, 0x00000000},
    {"USBHOST_PHY_CONTROL", 0x0708, 0x00000000},
    {"DAC_PHY_CONTROL", 0x070c, 0x00000000},
    {"MIPI_PHY0_CONTROL", 0x0710, 0x00000000},
    {"MIPI_PHY1_CONTROL", 0x0714, 0x00000000},
    {"ADC_PHY_CONTROL", 0x0718, 0x00000001},
    {"PCIe_PHY_CONTROL", 0x071c, 0x00000000},
    {"SATA_PHY_CONTROL", 0x0720, 0x00000000},
    {"INFORM0", 0x0800, 0x00000000},
    {"INFORM1", 0x0804, 0x00000000},
    {"INFORM2", 0x0808, 0x00000000},
    {"INFORM3", 0x080c, 0x00000000},
    {"INFORM4", 0x0810, 0x00000000},
    {"INFORM5", 0x0814, 0x00000000},
    {"INFORM6", 0x0818, 0x00000000},
    {"INFORM7", 0x081c, 0x00000000},
    {"PMU_DEBUG", 0x0a00, 0x00000000},
    {"ARM_CORE0_SYS_PWR_REG", 0x1000, 0xffffffff},
    {"ARM_CORE1_SYS_PWR_REG", 0x1010, 0xffffffff},
    {"ARM_COMMON_SYS_PWR_REG", 0x1080, 0xffffffff},
    {"ARM_CPU_L2_0_SYS_PWR_REG", 0x10c0, 0xffffffff},
    {"ARM_CPU_L2_1_SYS_PWR_REG", 0x10c4, 0xffffffff},
    {"CMU_ACLKSTOP_SYS_PWR_REG", 0x1100, 0xffffffff},
    {"CMU_SCLKSTOP_SYS_PWR_REG", 0x1104, 0xffffffff},
    {"CMU_RESET_SYS_PWR_REG", 0x110c, 0xffffffff},
    {"APLL_SYSCLK_SYS_PWR_REG", 0x1120, 0xffffffff},
    {"MPLL_SYSCLK_SYS_PWR_REG", 0x1124, 0xffffffff},
    {"VPLL_SYSCLK_SYS_PWR_REG", 0x1128, 0xffffffff},
    {"EPLL_SYSCLK_SYS_PWR_REG", 0x112c, 0xffffffff},
    {"CMU_CLKSTOP_GPS_ALIVE_SYS_PWR_REG", 0x1138, 0xffffffff},
    {"CMU_RESET_GPS_ALIVE_SYS_PWR_REG", 0x113c, 0xffffffff},
    {"CMU_CLKSTOP_CAM_SYS_PWR_REG", 0x1140, 0xffffffff},
    {"CMU_CLKSTOP_TV_SYS_PWR_REG", 0x1144, 0xffffffff},
    {"CMU_CLKSTOP_MFC_SYS_PWR_REG", 0x1148, 0xffffffff},
    {"CMU_CLKSTOP_G3D_SYS_PWR_REG", 0x114c, 0xffffffff},
    {"CMU_CLKSTOP_LCD0_SYS_PWR_REG", 0x1150, 0xffffffff},
    {"CMU_CLKSTOP_LCD1_SYS_PWR_REG", 0x1154, 0xffffffff},
    {"CMU_CLKSTOP_MAUDIO_SYS_PWR_REG", 0x1158, 0xffffffff},
    {"CMU_CLKSTOP_GPS_SYS_PWR_REG", 0x115c, 0xffffffff},
    {"CMU_RESET_CAM_SYS_PWR_REG", 0x1160, 0xffffffff},
    {"CMU_RESET_TV_SYS_PWR_REG", 0x1164, 0xffffffff},
    {"CMU_RESET_MFC_SYS_PWR_REG", 0x1168, 0xffffffff},
    {"CMU_RESET_G3D_SYS_PWR_REG", 0x116c, 0xffffffff},
    {"CMU_RESET_LCD0_SYS_PWR_REG", 0x1170, 0xffffffff},
    {"CMU_RESET_LCD1_SYS_PWR_REG", 0x1174, 0xffffffff},
    {"CMU_RESET_MAUDIO_SYS_PWR_REG", 0x1178, 0xffffffff},
    {"CMU_RESET_GPS_SYS_PWR_REG", 0x117c, 0xffffffff},
    {"TOP_BUS_SYS_PWR_REG", 0x1180, 0xffffffff},
    {"TOP_RETENTION_SYS_PWR_REG", 0x1184, 0xffffffff},
    {"TOP_PWR_SYS_PWR_REG", 0x1188, 0xffffffff},
    {"LOGIC_RESET_SYS_PWR_REG", 0x11a0, 0xffffffff},
    {"OneNANDXL_MEM_SYS_PWR_REG", 0x11c0, 0xffffffff},
    {"MODEMIF_MEM_SYS_PWR_REG", 0x11c4, 0xffffffff},
    {"USBDEVICE_MEM_SYS_PWR_REG", 0x11cc, 0xffffffff},
    {"SDMMC_MEM_SYS_PWR_REG", 0x11d0, 0xffffffff},
    {"CSSYS_MEM_SYS_PWR_REG", 0x11d4, 0xffffffff},
    {"SECSS_MEM_SYS_PWR_REG", 0x11d8, 0xffffffff},
    {"PCIe_MEM_SYS_PWR_REG", 0x11e0, 0xffffffff},
    {"SATA_MEM_SYS_PWR_REG", 0x11e4, 0xffffffff},
    {"PAD_RETENTION_DRAM_SYS_PWR_REG", 0x1200, 0xffffffff},
    {"PAD_RETENTION_MAUDIO_SYS_PWR_REG", 0x1204, 0xffffffff},
    {"PAD_RETENTION_GPIO_SYS_PWR_REG", 0x1220, 0xffffffff},
    {"PAD_RETENTION_UART_SYS_PWR_REG", 0x1224, 0xffffffff},
    {"PAD_RETENTION_MMCA_SYS_PWR_REG", 0x1228, 0xffffffff},
    {"PAD_RETENTION_MMCB_SYS_PWR_REG", 0x122c, 0xffffffff},
    {"PAD_RETENTION_EBIA_SYS_PWR_REG", 0x1230, 0xffffffff},
    {"PAD_RETENTION_EBIB_SYS_PWR_REG", 0x1234, 0xffffffff},
    {"PAD_ISOLATION_SYS_PWR_REG", 0x1240, 0xffffffff},
    {"PAD_ALV_SEL_SYS_PWR_REG", 0x1260, 0xffffffff},
    {"XUSBXTI_SYS_PWR_REG", 0x1280, 0xffffffff},
    {"XXTI_SYS_PWR_REG", 0x1284, 0xffffffff},
    {"EXT_REGULATOR_SYS_PWR_REG", 0x12c0, 0xffffffff},
    {"GPIO_MODE_SYS_PWR_REG", 0x1300, 0xffffffff},
    {"GPIO_MODE_MAUDIO_SYS_PWR_REG", 0x1340, 0xffffffff},
    {"CAM_SYS_PWR_REG", 0x1380, 0xffffffff},
    {"TV_SYS_PWR_REG", 0x1384, 0xffffffff},
    {"MFC_SYS_PWR_REG", 0x1388, 0xffffffff},
    {"G3D_SYS_PWR_REG", 0x138c, 0xffffffff},
    {"LCD0_SYS_PWR_REG", 0x1390, 0xffffffff},
    {"LCD1_SYS_PWR_REG", 0x1394, 0xffffffff},
    {"MAUDIO_SYS_PWR_REG", 0x1398, 0xffffffff},
    {"GPS_SYS_PWR_REG", 0x139c, 0xffffffff},
    {"GPS_ALIVE_SYS_PWR_REG", 0x13a0, 0xffffffff},
    {"ARM_CORE0_CONFIGURATION", 0x2000, 0x00000003},
    {"ARM_CORE0_STATUS", 0x2004, 0x00030003},
    {"ARM_CORE0_OPTION", 0x2008, 0x01010001},
    {"ARM_CORE1_CONFIGURATION", 0x2080, 0x00000003},
    {"ARM_CORE1_STATUS", 0x2084, 0x00030003},
    {"ARM_CORE1_OPTION", 0x2088, 0x01010001},
    {"ARM_COMMON_OPTION", 0x2408, 0x00000001},
    {"ARM_CPU_L2_0_CONFIGURATION", 0x2600, 0x00000003},
    {"ARM_CPU_L2_0_STATUS", 0x2604, 0x00000003},
    {"ARM_CPU_L2_1_CONFIGURATION", 0x2620, 0x00000003},
    {"ARM_CPU_L2_1_STATUS", 0x2624, 0x00000003},
    {"PAD_RETENTION_MAUDIO_OPTION", 0x3028, 0x00000000},
    {"PAD_RETENTION_GPIO_OPTION", 0x3108, 0x00000000},
    {"PAD_RETENTION_UART_OPTION", 0x3128, 0x00000000},
    {"PAD_RETENTION_MMCA_OPTION", 0x3148, 0x00000000},
    {"PAD_RETENTION_MMCB_OPTION", 0x3168, 0x00000000},
    {"PAD_RETENTION_EBIA_OPTION", 0x3188, 0x00000000},
    {"PAD_RETENTION_EBIB_OPTION", 0x31a8, 0x00000000},
    {"PS_HOLD_CONTROL", 0x330c, 0x00005300},
    {"XUSBXTI_CONFIGURATION", 0x3400, 0x00000001},
    {"XUSBXTI_STATUS", 0x3404, 0x00000001},
    {"XUSBXTI_DURATION", 0x341c, 0xfff00000},
    {"XXTI_CONFIGURATION", 0x3420, 0x00000001},
    {"XXTI_STATUS", 0x3424, 0x00000001},
    {"XXTI_DURATION", 0x343c, 0xfff00000},
    {"EXT_REGULATOR_DURATION", 0x361c, 0xfff03fff},
    {"CAM_CONFIGURATION", 0x3c00, 0x00000007},
    {"CAM_STATUS", 0x3c04, 0x00060007},
    {"CAM_OPTION", 0x3c08, 0x00000001},
    {"TV_CONFIGURATION", 0x3c20, 0x00000007},
    {"TV_STATUS", 0x3c24, 0x00060007},
    {"TV_OPTION", 0x3c28, 0x00000001},
    {"MFC_CONFIGURATION", 0x3c40, 0x00000007},
    {"MFC_STATUS", 0x3c44, 0x00060007},
    {"MFC_OPTION", 0x3c48, 0x00000001},
    {"G3D_CONFIGURATION", 0x3c60, 0x00000007},
    {"G3D_STATUS", 0x3c64, 0x00060007},
    {"G3D_OPTION", 0x3c68, 0x00000001},
    {"LCD0_CONFIGURATION", 0x3c80, 0x00000007},
    {"LCD0_STATUS", 0x3c84, 0x00060007},
    {"LCD0_OPTION", 0x3c88, 0x00000001},
    {"LCD1_CONFIGURATION", 0x3ca0, 0x00000007},
    {"LCD1_STATUS", 0x3ca4, 0x00060007},
    {"LCD1_OPTION", 0x3ca8, 0x00000001},
    {"GPS_CONFIGURATION", 0x3ce0, 0x00000007},
    {"GPS_STATUS", 0x3ce4, 0x00060007},
    {"GPS_OPTION", 0x3ce8, 0x00000001},
    {"GPS_ALIVE_CONFIGURATION", 0x3d00, 0x00000007},
    {"GPS_ALIVE_STATUS", 0x3d04, 0x00060007},
    {"GPS_ALIVE_OPTION", 0x3d08, 0x00000001},
};

// Taken from the table itself, so the array in the device state and the loops below follow the
// table's length.
constexpr size_t PMU_NUM_OF_REGISTERS = std::size(exynos4210_pmu_regs);
// The count is part of the saved layout, so adding or removing a row stops the build here until
// the version below has been thought about. Swapping two rows passes this check but still changes
// what the saved values mean.
static_assert(PMU_NUM_OF_REGISTERS == 144);

struct Exynos4210PmuState : SysBusDevice {
    MemoryRegion iomem;
    // reg[i] belongs to exynos4210_pmu_regs[i]. The values are zero from construction until the
    // first reset loads the real ones.
    std::array<uint32_t, PMU_NUM_OF_REGISTERS> reg = {};
};

// Finds the table row of a byte offset by linear search. For example, 0x000c gives 1 and 0x0010
// gives 2, while 0x0004 lies in a gap and gives -1. Callers must test for a negative result before
// indexing reg.
int exynos4210_pmu_index(hwaddr offset) {
    for (size_t i = 0; i < PMU_NUM_OF_REGISTERS; i++) {
        if (exynos4210_pmu_regs[i].offset == offset) {
            return int(i);
        }
    }
    return -1;
}

// A gap between registers reads as 0 without a log message. The size argument is unused because
// exynos4210_pmu_ops allows 4-byte aligned accesses only.
uint64_t exynos4210_pmu_read(Exynos4210PmuState* s, hwaddr offset, unsigned) {
    const int i = exynos4210_pmu_index(offset);
    // The sign is tested before the cast, since -1 turned into size_t would index far outside the
    // array.
    return i < 0 ? 0 : s->reg[size_t(i)];
}

// Names the guest as the cause, because its own register write leads here.
void exynos4210_pmu_poweroff() { zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN); }

// Stores the value whole, with no read-only or write-one-to-clear bits, then checks for the
// power-off case.
void exynos4210_pmu_write(Exynos4210PmuState* s, hwaddr offset, uint64_t val, unsigned) {
    const int i = exynos4210_pmu_index(offset);
    // Writes to a gap are dropped silently, matching the zero that a read of it gives.
    if (i < 0) {
        return;
    }
    // The store comes before the power-off check, so the register already shows the new value when
    // the shutdown is requested.
    s->reg[size_t(i)] = uint32_t(val);
    // Dropping the PS_HOLD line cuts the board's power.
    if (offset == PS_HOLD_CONTROL && !(val & EXYNOS4210_PS_HOLD_CONTROL_DATA_HIGH)) {
        // Reached on each write with the bit clear, not just on a change from high to low: 0x5200
        // gets here, 0x5300 does not.
        exynos4210_pmu_poweroff();
    }
}

constexpr MemoryRegionOps exynos4210_pmu_ops{
    .read = hook<exynos4210_pmu_read>,
    .write = hook<exynos4210_pmu_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Fills the array directly instead of going through exynos4210_pmu_write, so loading
// PS_HOLD_CONTROL can't trigger the power-off check.
void exynos4210_pmu_reset(Exynos4210PmuState* s) {
    for (size_t i = 0; i < PMU_NUM_OF_REGISTERS; i++) {
        s->reg[i] = exynos4210_pmu_regs[i].reset_value;
    }
}

// Sets up the one register window and offers it to the board, which decides the address. Register
// values are left to the reset handler.
void exynos4210_pmu_init(Exynos4210PmuState* s) {
    // The state pointer given here is what the read and write handlers get back as s.
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_pmu_ops, s, TYPE_EXYNOS4210_PMU,
                                EXYNOS4210_PMU_REGS_MEM_SIZE);
    sysbus_init_mmio(s, &s->iomem);
}

// The array is saved by position, without names or offsets, so a change to the table's order or
// length needs a new version number in the description below.
constexpr VMStateField exynos4210_pmu_fields[] = {VMSTATE(Exynos4210PmuState, reg)};
constexpr VMStateDescription exynos4210_pmu_vmstate{
    .name = TYPE_EXYNOS4210_PMU,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_pmu_fields,
};

// The reset handler and the saved-state description are set once for the class and shared by its
// instances.
void exynos4210_pmu_class_init(DeviceClass* dc) {
    dc->reset = hook<exynos4210_pmu_reset>;
    dc->vmsd = &exynos4210_pmu_vmstate;
}

// There is no realize step: the window has a fixed size and nothing is configurable, so
// instance_init completes the setup.
const TypeRegistration<Exynos4210PmuState> exynos4210_pmu_type{{
    .name = TYPE_EXYNOS4210_PMU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_pmu_init>,
    .class_init = hook<exynos4210_pmu_class_init>,
}};

}  // namespace
}  // namespace zova
