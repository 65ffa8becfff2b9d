// imx7.ccm, imx7.analog, imx7.gpr, imx7.snvs: small blocks of the i.MX7. The clock control module and the analog
// block are register files with set, clear and toggle aliases, whose reset values show the guest locked PLLs; the
// general-purpose registers read as zero but for one ready bit; of the secure storage only the power-off request
// is modelled.

#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/imx_ccm.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Backs four devices whose guest accesses reach small callbacks through their ops tables. The
// clock module and the analog block pass their own arrays to the same two helpers, which fold the
// four addresses of a register onto one stored word; the analog block adds a second array for its
// PMU window and a one-word window laid over the main one. The other two blocks store nothing, so
// their callbacks act on the access alone. Reset gives the arrays their starting values.
inline constexpr char TYPE_IMX7_CCM[] = "imx7.ccm";
inline constexpr char TYPE_IMX7_ANALOG[] = "imx7.analog";
inline constexpr char TYPE_IMX7_GPR[] = "imx7.gpr";
inline constexpr char TYPE_IMX7_SNVS[] = "imx7.snvs";

ZOVA_TRACE_EVENT(imx7_gpr_read, "addr 0x%08lx");
ZOVA_TRACE_EVENT(imx7_gpr_write, "addr 0x%08lx, value 0x%08lx");

// A register occupies 16 bytes and one word of storage, the word at its offset / 4; the low four address bits pick
// a plain access or a set, clear or toggle write.
constexpr hwaddr CCM_BITOP_MASK = 0xf;
constexpr hwaddr CCM_BITOP_SET = 0x4;
constexpr hwaddr CCM_BITOP_CLR = 0x8;
constexpr hwaddr CCM_BITOP_TOG = 0xc;

// Dropping the low four bits makes all addresses of a register read alike: 0x70, 0x74, 0x78 and
// 0x7c give words[28]. Neither helper checks the offset, so the region must not be longer than the
// array behind it.
uint64_t imx7_set_clr_tog_read(uint32_t* words, hwaddr offset) { return words[(offset & ~CCM_BITOP_MASK) / 4]; }

void imx7_set_clr_tog_write(uint32_t* words, hwaddr offset, uint64_t v) {
    uint32_t& word = words[(offset & ~CCM_BITOP_MASK) / 4];
    const uint32_t value = uint32_t(v);
    // With 0x0c stored, writing 0x05 gives 0x05 at the plain address, 0x0d at set, 0x08 at clear
    // and 0x09 at toggle. There is no read-only mask, so each bit can change.
    switch (offset & CCM_BITOP_MASK) {
    case 0: word = value; break;
    case CCM_BITOP_SET: word |= value; break;
    case CCM_BITOP_CLR: word &= ~value; break;
    case CCM_BITOP_TOG: word ^= value; break;
    // Offsets that are not on a word boundary leave the register as it is.
    default: break;
    }
}

// The clock control module.

constexpr hwaddr IMX7_CCM_SIZE = 0xbe04;
constexpr int IMX7_CCM_MAX = int(IMX7_CCM_SIZE / 4);

// Written values read back but alter no clock, because the frequency hook does not look at the
// state.
struct IMX7CCMState : IMXCCMState {
    MemoryRegion iomem;
    uint32_t ccm[IMX7_CCM_MAX] = {};
};

uint64_t imx7_ccm_read(IMX7CCMState* s, hwaddr offset, unsigned) { return imx7_set_clr_tog_read(s->ccm, offset); }

void imx7_ccm_write(IMX7CCMState* s, hwaddr offset, uint64_t value, unsigned) {
    imx7_set_clr_tog_write(s->ccm, offset, value);
}

// The callbacks ignore the size argument and count on aligned four-byte calls, which the bounds
// under .impl describe.
constexpr MemoryRegionOps imx7_ccm_ops{
    .read = hook<imx7_ccm_read>,
    .write = hook<imx7_ccm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Logs and returns 0 for whichever clock is asked for, CLK_NONE included.
uint32_t imx7_ccm_get_clock_frequency(IMXCCMState*, IMXClk) {
    // The clock tree of the i.MX7 is not modelled.
    log_guest_error("[imx7.ccm]imx7_ccm_get_clock_frequency: Not implemented\n");
    return 0;
}

void imx7_ccm_reset(IMX7CCMState* s) { memset(s->ccm, 0, sizeof(s->ccm)); }

void imx7_ccm_init(IMX7CCMState* s) {
    memory_region_init_with_ops(&s->iomem, s, &imx7_ccm_ops, s, "imx7.ccm.ccm", IMX7_CCM_SIZE);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField imx7_ccm_fields[] = {VMSTATE(IMX7CCMState, ccm)};
constexpr VMStateDescription vmstate_imx7_ccm{
    .name = TYPE_IMX7_CCM,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx7_ccm_fields,
};

void imx7_ccm_class_init(IMXCCMClass* k) {
    k->reset = hook<imx7_ccm_reset>;
    k->vmsd = &vmstate_imx7_ccm;
    k->desc = "i.MX7 Clock Control Module";
    k->get_clock_frequency = imx7_ccm_get_clock_frequency;
}

// The analog block.

constexpr hwaddr IMX7_ANALOG_BASE = 0x60;   // where the analog file sits in the block
constexpr hwaddr IMX7_ANALOG_SIZE = 0x804;  // its extent, up to the digital program word
// 513 words, of which the last, index 512, holds the digital program word.
constexpr int IMX7_ANALOG_MAX = int(IMX7_ANALOG_SIZE / 4);
constexpr hwaddr IMX7_PMU_BASE = 0x200;
constexpr hwaddr IMX7_PMU_SIZE = 0x140;
constexpr int IMX7_PMU_MAX = int(IMX7_PMU_SIZE / 4);
constexpr hwaddr IMX7_DIGPROG = 0x800;  // container offset of the read-only digital program word
// Reset stores the word under this index and imx7_digprog_read fetches it from there, so both have
// to use the same constant.
constexpr int IMX7_DIGPROG_INDEX = int(IMX7_DIGPROG / 4);

// Accesses in the PMU window use pmu, with offsets counted from IMX7_PMU_BASE, and leave analog
// untouched.
struct IMX7AnalogState : SysBusDevice {
    MemoryRegion mmio_container;
    MemoryRegion mmio_analog;
    MemoryRegion mmio_digprog;
    MemoryRegion mmio_pmu;
    uint32_t analog[IMX7_ANALOG_MAX] = {};
    uint32_t pmu[IMX7_PMU_MAX] = {};
};

uint64_t imx7_analog_read(IMX7AnalogState* s, hwaddr offset, unsigned) {
    return imx7_set_clr_tog_read(s->analog, offset);
}

void imx7_analog_write(IMX7AnalogState* s, hwaddr offset, uint64_t value, unsigned) {
    imx7_set_clr_tog_write(s->analog, offset, value);
}

uint64_t imx7_pmu_read(IMX7AnalogState* s, hwaddr offset, unsigned) { return imx7_set_clr_tog_read(s->pmu, offset); }

void imx7_pmu_write(IMX7AnalogState* s, hwaddr offset, uint64_t value, unsigned) {
    imx7_set_clr_tog_write(s->pmu, offset, value);
}

// The window is four bytes long, so the offset carries no information and is ignored.
uint64_t imx7_digprog_read(IMX7AnalogState* s, hwaddr, unsigned) { return s->analog[IMX7_DIGPROG_INDEX]; }

// Drops the write after logging it. Without this window on top, a write to the address would fall
// through to the analog window and be stored.
void imx7_digprog_write(IMX7AnalogState*, hwaddr, uint64_t, unsigned) {
    log_guest_error("Guest write to read-only ANALOG_DIGPROG register\n");
}

constexpr MemoryRegionOps imx7_analog_ops{
    .read = hook<imx7_analog_read>,
    .write = hook<imx7_analog_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps imx7_pmu_ops{
    .read = hook<imx7_pmu_read>,
    .write = hook<imx7_pmu_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps imx7_digprog_ops{
    .read = hook<imx7_digprog_read>,
    .write = hook<imx7_digprog_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// The order matters: the program word lives in analog, so it has to be written after the memset
// that clears the array.
void imx7_analog_reset(IMX7AnalogState* s) {
    memset(s->analog, 0, sizeof(s->analog));
    memset(s->pmu, 0, sizeof(s->pmu));
    struct Value {
        hwaddr offset;  // in the container
        uint32_t value;
    };
    static constexpr Value values[] = {
        {0x060, 0x80002042}, {0x070, 0x8060302c}, {0x080, 0},          {0x090, 0x06aaac4d}, {0x0a0, 0x100003ec},
        {0x0b0, 0x80002000}, {0x0c0, 0xd2605a56}, {0x0d0, 0xd2525216}, {0x0e0, 0x80001fc0}, {0x0f0, 0x8001301b},
        {0x100, 0},          {0x110, 0x05f5e100}, {0x120, 0x2964619c}, {0x130, 0x8008201b}, {0x140, 0},
        {0x150, 0x0000f699}, {0x160, 0x000f4240}, {0x170, 0x80000000},
    };
    for (const Value& v : values) {
        // Table offsets count from the container, array indexes from the analog window: 0x070
        // gives (0x070 - 0x060) / 4 = 4. An entry below 0x060 would wrap the unsigned subtraction,
        // and one that is not a multiple of 16 would land in a word that guest reads never reach.
        s->analog[(v.offset - IMX7_ANALOG_BASE) / 4] = v.value;
    }
    s->analog[IMX7_DIGPROG_INDEX] = 0x00720010;
}

void imx7_analog_init(IMX7AnalogState* s) {
    memory_region_init_container(&s->mmio_container, s, TYPE_IMX7_ANALOG, 0x10000);
    memory_region_init_with_ops(&s->mmio_analog, s, &imx7_analog_ops, s, TYPE_IMX7_ANALOG, IMX7_ANALOG_SIZE);
    memory_region_attach_subregion(&s->mmio_container, IMX7_ANALOG_BASE, &s->mmio_analog);
    memory_region_init_with_ops(&s->mmio_pmu, s, &imx7_pmu_ops, s, "imx7.analog.pmu", IMX7_PMU_SIZE);
    // The windows overlap: analog spans container offsets 0x060 to 0x863, the PMU 0x200 to 0x33f
    // and the program word 0x800 to 0x803. The raised priorities decide that the two smaller
    // windows answer for their own addresses.
    memory_region_attach_subregion_prio(&s->mmio_container, IMX7_PMU_BASE, &s->mmio_pmu, 1);
    memory_region_init_with_ops(&s->mmio_digprog, s, &imx7_digprog_ops, s, "imx7.analog.digprog", 4);
    memory_region_attach_subregion_prio(&s->mmio_container, IMX7_DIGPROG, &s->mmio_digprog, 10);
    sysbus_init_mmio(s, &s->mmio_container);
}

// The program word needs no field of its own, being part of analog.
constexpr VMStateField imx7_analog_fields[] = {VMSTATE(IMX7AnalogState, analog), VMSTATE(IMX7AnalogState, pmu)};
constexpr VMStateDescription vmstate_imx7_analog{
    .name = TYPE_IMX7_ANALOG,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx7_analog_fields,
};

void imx7_analog_class_init(DeviceClass* dc) {
    dc->reset = hook<imx7_analog_reset>;
    dc->vmsd = &vmstate_imx7_analog;
    dc->desc = "i.MX7 Analog Module";
}

// The general-purpose registers.

constexpr hwaddr IMX7_GPR22 = 0x58;
constexpr uint32_t IMX7_GPR22_PCIE_PHY_PLL_LOCKED = 1u << 31;

// No register contents are kept, which is why the class init sets neither a reset hook nor a saved
// state description.
struct IMX7GPRState : SysBusDevice {
    MemoryRegion mmio;
};

// Earlier writes have no influence: offset 0x58 reads 0x80000000 and other offsets read 0,
// whatever the guest stored there.
uint64_t imx7_gpr_read(IMX7GPRState*, hwaddr offset, unsigned) {
    trace_imx7_gpr_read(offset);
    // The PCIe PHY's PLL is always locked.
    return offset == IMX7_GPR22 ? IMX7_GPR22_PCIE_PHY_PLL_LOCKED : 0;
}

void imx7_gpr_write(IMX7GPRState*, hwaddr offset, uint64_t value, unsigned) { trace_imx7_gpr_write(offset, value); }

constexpr MemoryRegionOps imx7_gpr_ops{
    .read = hook<imx7_gpr_read>,
    .write = hook<imx7_gpr_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void imx7_gpr_init(IMX7GPRState* s) {
    memory_region_init_with_ops(&s->mmio, s, &imx7_gpr_ops, s, TYPE_IMX7_GPR, 64 * 1024);
    sysbus_init_mmio(s, &s->mmio);
}

void imx7_gpr_class_init(DeviceClass* dc) { dc->desc = "i.MX7 General Purpose Registers Module"; }

// The secure non-volatile storage.

constexpr hwaddr SNVS_LPCR = 0x38;
constexpr uint32_t SNVS_LPCR_TOP = 1u << 6;
constexpr uint32_t SNVS_LPCR_DP_EN = 1u << 5;

struct IMX7SNVSState : SysBusDevice {
    MemoryRegion mmio;
};

// SNVS_LPCR reads as 0 too, so a guest that reads it, sets both power-off bits and writes it back
// sends 0x60.
uint64_t imx7_snvs_read(IMX7SNVSState*, hwaddr, unsigned) { return 0; }

// Both bits must arrive in one write, as nothing is remembered between writes: 0x60 or 0x61 at
// offset 0x38 requests the shutdown, while 0x40 followed by 0x20 does not.
void imx7_snvs_write(IMX7SNVSState*, hwaddr offset, uint64_t v, unsigned) {
    const uint32_t mask = SNVS_LPCR_TOP | SNVS_LPCR_DP_EN;
    if (offset == SNVS_LPCR && (uint32_t(v) & mask) == mask) {
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    }
}

constexpr MemoryRegionOps imx7_snvs_ops{
    .read = hook<imx7_snvs_read>,
    .write = hook<imx7_snvs_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void imx7_snvs_init(IMX7SNVSState* s) {
    memory_region_init_with_ops(&s->mmio, s, &imx7_snvs_ops, s, TYPE_IMX7_SNVS, 0x1000);
    sysbus_init_mmio(s, &s->mmio);
}

void imx7_snvs_class_init(DeviceClass* dc) { dc->desc = "i.MX7 Secure Non-Volatile Storage Module"; }

// Registered with IMXCCMClass, which has the slot for the clock hook; the three devices below are
// plain bus devices and cannot be asked for a frequency.
const TypeRegistration<IMX7CCMState, IMXCCMClass> imx7_ccm_type{{
    .name = TYPE_IMX7_CCM,
    .parent = TYPE_IMX_CCM,
    .instance_init = hook<imx7_ccm_init>,
    .class_init = hook<imx7_ccm_class_init>,
}};

const TypeRegistration<IMX7AnalogState> imx7_analog_type{{
    .name = TYPE_IMX7_ANALOG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx7_analog_init>,
    .class_init = hook<imx7_analog_class_init>,
}};

const TypeRegistration<IMX7GPRState> imx7_gpr_type{{
    .name = TYPE_IMX7_GPR,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx7_gpr_init>,
    .class_init = hook<imx7_gpr_class_init>,
}};

const TypeRegistration<IMX7SNVSState> imx7_snvs_type{{
    .name = TYPE_IMX7_SNVS,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx7_snvs_init>,
    .class_init = hook<imx7_snvs_class_init>,
}};

}  // namespace
}  // namespace zova
