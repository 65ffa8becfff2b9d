// The SSE subsystems: IoTKit, SSE-200 and SSE-300. One realize builds all three from the variant's description,
// which says what differs: the CPUs, the SRAM banks, the table of devices and which interrupts all CPUs share.
//
// The subsystem is also the attribution unit of its CPUs: addresses whose bits 31:28 are odd are secure. The
// secure views at 0x10000000, 0x30000000 and 0x50000000 are aliases, below everything else, of the non-secure
// ones 0x10000000 lower.

#include "hw/arm/armsse.h"

#include <bit>
#include <span>

#include "arm/cpu/idau.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/unimp.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"

namespace zova {

/// The subsystem's own devices: what each is, where it goes and what it is connected to.
struct ARMSSEDeviceInfo {
    // Becomes the name of the child object and, for a placeholder, also its "name" property.
    const char* name;
    const char* type;
    // Numbers the devices of one type within a variant. It is only checked against that type's
    // limit in armsse_init and does not choose an address or a line.
    unsigned index;
    // Used as written, so an entry with an odd top digit is mapped at its secure address directly.
    // An entry with an even one also shows up 0x10000000 higher through the aliases.
    hwaddr addr;
    hwaddr size = 0;  ///< Of a placeholder.
    int ppc = -1;     ///< The internal PPC in front of it, or none.
    int ppc_port = 0;
    int irq = -1;  ///< A common interrupt 0 to 31, none, or NMI_0 and NMI_1 of the NMI gate.
    bool slowclk = false;
};

// Describes one variant. Both armsse_init, which creates the children, and armsse_realize, which
// connects them, follow the same flags and counts, so a child pointer may be used only under the
// flag that created it.
struct ARMSSEInfo {
    const char* name;
    const char* cpu_type;
    // Selects the layout of SYS_CONFIG and is handed to the security controller, the system
    // information block and the system control block.
    uint32_t sse_version;
    // Must be a power of two, because the limit on the bank size is worked out from its trailing
    // zero bits.
    int sram_banks;
    uint32_t sram_bank_base;
    int num_cpus;
    uint32_t sys_version;
    uint32_t iidr;
    // Bit i keeps CPU i powered off at start. The same value becomes the reset value of the system
    // control block's CPUWAIT register.
    uint32_t cpuwait_rst;
    bool has_mhus;
    bool has_cachectrl;
    bool has_cpusecctrl;
    bool has_cpuid;
    bool has_cpu_pwrctrl;
    bool has_sse_counter;
    bool has_tcms;
    // This span and the next only point at the arrays, which therefore have to live as long as the
    // class does.
    std::span<const Property> props;
    std::span<const ARMSSEDeviceInfo> devinfo;
    // Indexed by interrupt number. Only a true entry may be requested through
    // armsse_get_common_irq_in. 6 and 7 are false in both tables because the MHUs connect to each
    // CPU separately.
    std::array<bool, 32> irq_is_common;
};

namespace {

constexpr int NO_PPC = -1;
// Both values lie outside 0 to 31 so that they cannot be mistaken for a common interrupt. They
// must stay consecutive, as subtracting NMI_0 gives the input of the NMI gate: 0 or 1.
constexpr int NMI_0 = 10000;
constexpr int NMI_1 = 10001;

constexpr char TYPE_CMSDK_APB_TIMER_NAME[] = "cmsdk-apb-timer";
constexpr char TYPE_CMSDK_APB_DUALTIMER[] = "cmsdk-apb-dualtimer";
constexpr char TYPE_CMSDK_APB_WATCHDOG[] = "cmsdk-apb-watchdog";
constexpr char TYPE_IOTKIT_SYSINFO[] = "iotkit-sysinfo";
constexpr char TYPE_IOTKIT_SYSCTL[] = "iotkit-sysctl";
constexpr char TYPE_SSE_TIMER[] = "sse-timer";

// The order matters, because the SSE-200 table copies these entries by position. Entries without a
// PPC are mapped straight into the container, and those without an interrupt are left unconnected.
constexpr ARMSSEDeviceInfo iotkit_devices[] = {
    {.name = "timer0",
     .type = TYPE_CMSDK_APB_TIMER_NAME,
     .index = 0,
     .addr = 0x40000000,
     .ppc = 0,
     .ppc_port = 0,
     .irq = 3},
    {.name = "timer1",
     .type = TYPE_CMSDK_APB_TIMER_NAME,
     .index = 1,
     .addr = 0x40001000,
     .ppc = 0,
     .ppc_port = 1,
     .irq = 4},
    {.name = "s32ktimer",
     .type = TYPE_CMSDK_APB_TIMER_NAME,
     .index = 2,
     .addr = 0x4002f000,
     .ppc = 1,
     .ppc_port = 0,
     .irq = 2,
     .slowclk = true},
    {.name = "dualtimer",
     .type = TYPE_CMSDK_APB_DUALTIMER,
     .index = 0,
     .addr = 0x40002000,
     .ppc = 0,
     .ppc_port = 2,
     .irq = 5},
    {.name = "s32kwatchdog",
     .type = TYPE_CMSDK_APB_WATCHDOG,
     .index = 0,
     .addr = 0x5002e000,
     .irq = NMI_0,
     .slowclk = true},
    {.name = "nswatchdog", .type = TYPE_CMSDK_APB_WATCHDOG, .index = 1, .addr = 0x40081000, .irq = 1},
    {.name = "swatchdog", .type = TYPE_CMSDK_APB_WATCHDOG, .index = 2, .addr = 0x50081000, .irq = NMI_1},
    {.name = "armsse-sysinfo", .type = TYPE_IOTKIT_SYSINFO, .index = 0, .addr = 0x40020000},
    {.name = "armsse-sysctl", .type = TYPE_IOTKIT_SYSCTL, .index = 0, .addr = 0x50021000},
};

// Nine entries shared with the IoTKit, then eight placeholders. A device added to the IoTKit table
// does not appear here by itself, and one inserted in the middle would shift what these indexes
// pick. Placeholder indexes run from 0 to 7, the highest that armsse_init accepts.
constexpr ARMSSEDeviceInfo sse200_devices[] = {
    iotkit_devices[0],
    iotkit_devices[1],
    iotkit_devices[2],
    iotkit_devices[3],
    iotkit_devices[4],
    iotkit_devices[5],
    iotkit_devices[6],
    iotkit_devices[7],
    iotkit_devices[8],
    {.name = "CPU0CORE_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 0, .addr = 0x50023000, .size = 0x1000},
    {.name = "CPU1CORE_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 1, .addr = 0x50025000, .size = 0x1000},
    {.name = "DBG_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 2, .addr = 0x50029000, .size = 0x1000},
    {.name = "RAM0_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 3, .addr = 0x5002a000, .size = 0x1000},
    {.name = "RAM1_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 4, .addr = 0x5002b000, .size = 0x1000},
    {.name = "RAM2_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 5, .addr = 0x5002c000, .size = 0x1000},
    {.name = "RAM3_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 6, .addr = 0x5002d000, .size = 0x1000},
    {.name = "SYS_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 7, .addr = 0x50022000, .size = 0x1000},
};

// The timers here are of the type that counts from the shared counter, so the variant must also
// set has_sse_counter. The slow timer is then the only one of its type and has index 0.
constexpr ARMSSEDeviceInfo sse300_devices[] = {
    {.name = "timer0", .type = TYPE_SSE_TIMER, .index = 0, .addr = 0x48000000, .ppc = 0, .ppc_port = 0, .irq = 3},
    {.name = "timer1", .type = TYPE_SSE_TIMER, .index = 1, .addr = 0x48001000, .ppc = 0, .ppc_port = 1, .irq = 4},
    {.name = "timer2", .type = TYPE_SSE_TIMER, .index = 2, .addr = 0x48002000, .ppc = 0, .ppc_port = 2, .irq = 5},
    {.name = "timer3", .type = TYPE_SSE_TIMER, .index = 3, .addr = 0x48003000, .ppc = 0, .ppc_port = 5, .irq = 27},
    {.name = "s32ktimer",
     .type = TYPE_CMSDK_APB_TIMER_NAME,
     .index = 0,
     .addr = 0x4802f000,
     .ppc = 1,
     .ppc_port = 0,
     .irq = 2,
     .slowclk = true},
    {.name = "s32kwatchdog",
     .type = TYPE_CMSDK_APB_WATCHDOG,
     .index = 0,
     .addr = 0x4802e000,
     .irq = NMI_0,
     .slowclk = true},
    {.name = "watchdog", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 0, .addr = 0x48040000, .size = 0x2000},
    {.name = "armsse-sysinfo", .type = TYPE_IOTKIT_SYSINFO, .index = 0, .addr = 0x48020000},
    {.name = "armsse-sysctl", .type = TYPE_IOTKIT_SYSCTL, .index = 0, .addr = 0x58021000},
    {.name = "SYS_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 1, .addr = 0x58022000, .size = 0x1000},
    {.name = "CPU0CORE_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 2, .addr = 0x50023000, .size = 0x1000},
    {.name = "MGMT_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 3, .addr = 0x50028000, .size = 0x1000},
    {.name = "DEBUG_PPU", .type = TYPE_UNIMPLEMENTED_DEVICE, .index = 4, .addr = 0x50029000, .size = 0x1000},
};

/// 0-5, 8-12, 14-16, 26 and 27.
constexpr std::array<bool, 32> sse300_common_irqs = {
    true, true,  true,  true,  true,  true,  false, false, true,  true,  true, true, true,  false, true,  true,
    true, false, false, false, false, false, false, false, false, false, true, true, false, false, false, false,
};

/// 0-5, 8-12, 15-20 and 22-26.
constexpr std::array<bool, 32> iotkit_common_irqs = {
    true, true, true, true, true, true,  false, false, true, true, true, true,  true,  false, false, true,
    true, true, true, true, true, false, true,  true,  true, true, true, false, false, false, false, false,
};

// With the default of 64 expansion interrupts a CPU gets 96 inputs. The default width of 15 gives
// SRAM banks of 32 KiB. The settings of a second CPU are left out, and armsse_realize does not
// look at them when there is one CPU.
constexpr Property iotkit_properties[] = {
    PROPERTY_LINK(ARMSSE, board_memory, "memory", TYPE_MEMORY_REGION),
    PROPERTY(ARMSSE, exp_numirq, "EXP_NUMIRQ", 64),
    PROPERTY(ARMSSE, sram_addr_width, "SRAM_ADDR_WIDTH", 15),
    PROPERTY(ARMSSE, init_svtor, "init-svtor", 0x10000000),
    PROPERTY(ARMSSE, cpu_fpu[0], "CPU0_FPU", true),
    PROPERTY(ARMSSE, cpu_dsp[0], "CPU0_DSP", true),
};

// The two CPUs differ by default: CPU 0 has neither FPU nor DSP, and CPU 1 has both.
constexpr Property sse200_properties[] = {
    PROPERTY_LINK(ARMSSE, board_memory, "memory", TYPE_MEMORY_REGION),
    PROPERTY(ARMSSE, exp_numirq, "EXP_NUMIRQ", 64),
    PROPERTY(ARMSSE, sram_addr_width, "SRAM_ADDR_WIDTH", 15),
    PROPERTY(ARMSSE, init_svtor, "init-svtor", 0x10000000),
    PROPERTY(ARMSSE, cpu_fpu[0], "CPU0_FPU", false),
    PROPERTY(ARMSSE, cpu_dsp[0], "CPU0_DSP", false),
    PROPERTY(ARMSSE, cpu_fpu[1], "CPU1_FPU", true),
    PROPERTY(ARMSSE, cpu_dsp[1], "CPU1_DSP", true),
};

// The default width of 18 gives banks of 256 KiB.
constexpr Property sse300_properties[] = {
    PROPERTY_LINK(ARMSSE, board_memory, "memory", TYPE_MEMORY_REGION),
    PROPERTY(ARMSSE, exp_numirq, "EXP_NUMIRQ", 64),
    PROPERTY(ARMSSE, sram_addr_width, "SRAM_ADDR_WIDTH", 18),
    PROPERTY(ARMSSE, init_svtor, "init-svtor", 0x10000000),
    PROPERTY(ARMSSE, cpu_fpu[0], "CPU0_FPU", true),
    PROPERTY(ARMSSE, cpu_dsp[0], "CPU0_DSP", true),
};

// The class init functions pick entries by position, so the order here must match the indexes they
// use. The SSE-300 bank base is 0x21000000, not 0x20000000, because its data TCM is mapped at the
// lower address.
const ARMSSEInfo armsse_variants[] = {
    {
        .name = TYPE_IOTKIT,
        .cpu_type = "cortex-m33-arm-cpu",
        .sse_version = 0,
        .sram_banks = 1,
        .sram_bank_base = 0x20000000,
        .num_cpus = 1,
        .sys_version = 0x41743,
        .iidr = 0,
        .cpuwait_rst = 0,
        .has_mhus = false,
        .has_cachectrl = false,
        .has_cpusecctrl = false,
        .has_cpuid = false,
        .has_cpu_pwrctrl = false,
        .has_sse_counter = false,
        .has_tcms = false,
        .props = iotkit_properties,
        .devinfo = iotkit_devices,
        .irq_is_common = iotkit_common_irqs,
    },
    {
        .name = TYPE_SSE200,
        .cpu_type = "cortex-m33-arm-cpu",
        .sse_version = 200,
        .sram_banks = 4,
        .sram_bank_base = 0x20000000,
        .num_cpus = 2,
        .sys_version = 0x22041743,
        .iidr = 0,
        .cpuwait_rst = 2,
        .has_mhus = true,
        .has_cachectrl = true,
        .has_cpusecctrl = true,
        .has_cpuid = true,
        .has_cpu_pwrctrl = false,
        .has_sse_counter = false,
        .has_tcms = false,
        .props = sse200_properties,
        .devinfo = sse200_devices,
        .irq_is_common = iotkit_common_irqs,
    },
    {
        .name = TYPE_SSE300,
        .cpu_type = "cortex-m55-arm-cpu",
        .sse_version = 300,
        .sram_banks = 2,
        .sram_bank_base = 0x21000000,
        .num_cpus = 1,
        .sys_version = 0x7e00043b,
        .iidr = 0x74a0043b,
        .cpuwait_rst = 0,
        .has_mhus = false,
        .has_cachectrl = false,
        .has_cpusecctrl = true,
        .has_cpuid = true,
        .has_cpu_pwrctrl = true,
        .has_sse_counter = true,
        .has_tcms = true,
        .props = sse300_properties,
        .devinfo = sse300_devices,
        .irq_is_common = sse300_common_irqs,
    },
};

constexpr ClassCast<ARMSSEClass> ARM_SSE_CLASS{TYPE_ARM_SSE};

// The description hangs off the class, so it can be used in armsse_init, before any property has
// been set.
const ARMSSEInfo* sse_info(const ARMSSE* s) { return ARM_SSE_CLASS(s->klass)->info; }

/// SYS_CONFIG of the system information block.
uint32_t armsse_sys_config_value(const ARMSSE* s, const ARMSSEInfo* info) {
    // Both inputs are final only once the properties are set, which is why armsse_realize asks for
    // this value and armsse_init does not.
    const uint32_t w = s->sram_addr_width;
    const uint32_t b = uint32_t(info->sram_banks);
    switch (info->sse_version) {
    // The default width of 15 with one bank gives (3 << 4) | 1 = 0x31.
    case 0: return ((w - 12) << 4 & 0xf0) | (b & 0xf);
    case 200: {
        // For width 15, four banks and two CPUs, this line gives 0x020000f4. The second CPU then
        // adds 0x400, 0x300000 (the number of the last bank) and 0x20000000, for 0x223004f4 in
        // all.
        uint32_t v = (w << 4 & 0x1f0) | (b & 0xf) | 2u << 24;
        if (info->num_cpus > 1) {
            v |= 1u << 10 | ((b - 1) << 20 & 0xf00000) | 2u << 28;
        }
        return v;
    }
    // For width 18 and two banks this is 0x120 | 2 | 0x30000 = 0x30122.
    default: return (w << 4 & 0x1f0) | (b & 0xf) | 0x30000;
    }
}

/// The input for common interrupt `irqno`: the CPU's own line, or with two CPUs the splitter that feeds both.
IRQ* armsse_get_common_irq_in(ARMSSE* s, int irqno) {
    const ARMSSEInfo* info = sse_info(s);
    // With two CPUs a splitter exists only for the common interrupts, so any other number would
    // find no device behind its pointer.
    assert(info->irq_is_common[irqno] && "info->irq_is_common[irqno]");
    if (info->num_cpus == 1) {
        return zdev_get_gpio_in(&s->armv7m[0], irqno);
    }
    return zdev_get_gpio_in(s->cpu_irq_splitter[irqno], 0);
}

// The CPUs reach this through their "idau" link, which points at the subsystem itself. The region
// is the top hex digit: 0x40080000 is in region 4 and non-secure, 0x50080000 in region 5 and
// secure.
IDAUAttribution armsse_idau_check(Object* idau, uint32_t address) {
    const ARMSSE* s = ARM_SSE(idau);
    const int region = int(address >> 28);
    IDAUAttribution a;
    a.region = region;
    a.ns = !(region & 1);
    // Only regions 1 and 3 can be non-secure callable: bit 0 of the configuration opens the first
    // and bit 1 the second.
    a.nsc = (region == 1 && (s->nsccfg & 1)) || (region == 3 && (s->nsccfg & 2));
    // The mask leaves out bit 28, so the exempt ranges are 0xe0000000 to 0xe00fffff and 0xf0000000
    // to 0xf00fffff.
    a.exempt = (address & 0xeff00000) == 0xe0000000;
    return a;
}

/// Expansion interrupt `n` of CPU `cpu`.
void armsse_exp_irq(ARMSSE* s, int cpu, int n, int level) { zova_set_irq(s->exp_irqs[cpu][n], level); }

/// The security controller's non-secure callable configuration, which the attribution unit reads.
void armsse_nsccfg_handler(ARMSSE* s, int, int level) { s->nsccfg = uint32_t(level); }

/// Expansion MPC `n`'s interrupt goes through its splitter to the security controller and the MPC gate.
void armsse_mpcexp_status(ARMSSE* s, int n, int level) {
    zova_set_irq(zdev_get_gpio_in(s->mpc_irq_splitter[n], 0), level);
}

/// Passes a level on to the line it was given.
void irq_status_forwarder(IRQ* target, int level) { zova_set_irq(target, level); }

// Creates the children the variant calls for and connects almost nothing, since the properties are
// not set yet. Child names and array positions fixed here are what armsse_realize relies on later.
void armsse_init(ARMSSE* s) {
    const ARMSSEInfo* info = sse_info(s);
    assert(info->num_cpus <= SSE_MAX_CPUS && "info->num_cpus <= SSE_MAX_CPUS");
    assert(std::has_single_bit(unsigned(info->sram_banks)) && "is_power_of_2(info->sram_banks)");
    assert(info->devinfo.size() <= SSE_MAX_DEVICES);

    s->mainclk = zdev_init_clock_in(s, "MAINCLK");
    s->s32kclk = zdev_init_clock_in(s, "S32KCLK");
    memory_region_init_container(&s->container, s, "armsse-container", UINT64_MAX);
    for (int i = 0; i < info->num_cpus; i++) {
        const std::string cluster = string_printf("cluster%d", i);
        // Each CPU sits in a cluster of its own, and the cluster must be initialized first because
        // the CPU becomes its child.
        object_initialize_child(s, cluster, &s->cluster[i], TYPE_CPU_CLUSTER);
        zdev_prop_set_uint32(&s->cluster[i], "cluster-id", uint32_t(i));
        object_initialize_child(&s->cluster[i], string_printf("armv7m%d", i), &s->armv7m[i], TYPE_ARMV7M);
        zdev_prop_set_string(&s->armv7m[i], "cpu-type", info->cpu_type);
        memory_region_init_container(&s->cpu_container[i], s, string_printf("arm-sse-cpu-container%d", i), UINT64_MAX);
        // CPU 0 maps the shared container itself, and each further CPU maps an alias of it. Alias
        // i - 1 therefore belongs to CPU i.
        if (i > 0) {
            memory_region_init_as_alias(&s->container_alias[i - 1], s, string_printf("arm-sse-container-alias%d", i),
                                        &s->container, 0, UINT64_MAX);
        }
    }
    for (size_t i = 0; i < info->devinfo.size(); i++) {
        const ARMSSEDeviceInfo& d = info->devinfo[i];
        const std::string_view type = d.type;
        // Catches a table entry with an unknown type or an index beyond its type's limit. The PPC
        // test accepts -1, which means none.
        const bool known =
            (type == TYPE_CMSDK_APB_TIMER_NAME && d.index < 3) || (type == TYPE_CMSDK_APB_DUALTIMER && d.index == 0) ||
            (type == TYPE_SSE_TIMER && d.index < 4) || (type == TYPE_CMSDK_APB_WATCHDOG && d.index < 3) ||
            ((type == TYPE_IOTKIT_SYSINFO || type == TYPE_IOTKIT_SYSCTL) && d.index == 0) ||
            (type == TYPE_UNIMPLEMENTED_DEVICE && d.index < 8);
        assert(known && d.ppc < 2 && "a device the subsystem does not know");
        // Entry i of devices stays paired with entry i of the table; armsse_realize walks both
        // with one index.
        s->devices[i] = object_new_child<Device>(s, d.name, d.type);
    }
    s->secctl = object_new_child<Device>(s, "secctl", "iotkit-secctl");
    for (int i = 0; i < 2; i++) {
        s->apb_ppc[i] = object_new_child<Device>(s, string_printf("apb-ppc%d", i), "tz-ppc");
    }
    for (int i = 0; i < info->sram_banks; i++) {
        s->mpc[i] = object_new_child<Device>(s, string_printf("mpc%d", i), "tz-mpc");
    }
    s->mpc_irq_orgate = object_new_child<Device>(s, "mpc-irq-orgate", TYPE_OR_IRQ);
    // One splitter for each MPC, the board's first and the subsystem's own after them. The
    // interrupt wiring in armsse_realize uses the same numbering.
    for (int i = 0; i < info->sram_banks + SSE_NUM_EXP_MPC; i++) {
        s->mpc_irq_splitter[i] = object_new_child<Device>(s, string_printf("mpc-irq-splitter-%d", i), TYPE_SPLIT_IRQ);
    }
    if (info->has_mhus) {
        s->mhu[0] = object_new_child<Device>(s, "mhu0", "armsse-mhu");
        s->mhu[1] = object_new_child<Device>(s, "mhu1", "armsse-mhu");
    }
    for (int i = 0; i < info->num_cpus; i++) {
        if (info->has_cachectrl) {
            s->cachectrl[i] = object_new_child<Device>(s, string_printf("cachectrl%d", i), TYPE_UNIMPLEMENTED_DEVICE);
        }
        if (info->has_cpusecctrl) {
            s->cpusecctrl[i] = object_new_child<Device>(s, string_printf("cpusecctrl%d", i), TYPE_UNIMPLEMENTED_DEVICE);
        }
        if (info->has_cpuid) {
            s->cpuid[i] = object_new_child<Device>(s, string_printf("cpuid%d", i), "armsse-cpuid");
        }
        if (info->has_cpu_pwrctrl) {
            s->cpu_pwrctrl[i] = object_new_child<Device>(s, string_printf("cpu_pwrctrl%d", i), "armsse-cpu-pwrctrl");
        }
    }
    if (info->has_sse_counter) {
        s->sse_counter = object_new_child<Device>(s, "sse-counter", "sse-counter");
    }
    s->nmi_orgate = object_new_child<Device>(s, "nmi-orgate", TYPE_OR_IRQ);
    s->ppc_irq_orgate = object_new_child<Device>(s, "ppc-irq-orgate", TYPE_OR_IRQ);
    s->sec_resp_splitter = object_new_child<Device>(s, "sec-resp-splitter", TYPE_SPLIT_IRQ);
    for (int i = 0; i < SSE_NUM_PPC_STATUS; i++) {
        s->ppc_irq_splitter[i] = object_new_child<Device>(s, string_printf("ppc-irq-splitter-%d", i), TYPE_SPLIT_IRQ);
    }
    // With a single CPU the common interrupts go straight to its lines, so these pointers are not
    // filled in.
    if (info->num_cpus > 1) {
        for (int i = 0; i < 32; i++) {
            if (info->irq_is_common[i]) {
                s->cpu_irq_splitter[i] =
                    object_new_child<Device>(s, string_printf("cpu-irq-splitter%d", i), TYPE_SPLIT_IRQ);
            }
        }
    }
}

// For an OR gate the count is its inputs, for a splitter its outputs. It has to be set before
// realizing, and the callers realize a gate before they connect its numbered lines. Returns false
// with errp set on failure.
bool realize_gate(Device* gate, int lines, Error** errp) {
    zdev_prop_set_uint16(gate, "num-lines", uint16_t(lines));
    return zdev_realize(gate, nullptr, errp);
}

SysBusDevice* sbd(Device* dev) { return SYS_BUS_DEVICE(dev); }

/// An expansion PPC of the board: the security controller's lines for it become the subsystem's own, and its
/// interrupt comes back through the subsystem to the controller and to the PPC gate.
void armsse_forward_ppc(ARMSSE* s, const std::string& ppcname, int ppcnum) {
    // These lines keep their names on the way out, so the board finds for example
    // "ahb_ppcexp0_nonsec" on the subsystem. armsse_connect_expansion_ppc builds the same names.
    for (const char* suffix : {"_nonsec", "_ap", "_irq_enable", "_irq_clear"}) {
        zdev_pass_gpios(s->secctl, s, ppcname + suffix);
    }
    // The splitter must already be realized with two outputs. One tells the controller which PPC
    // raised the interrupt, the other feeds the shared gate at the same number.
    Device* splitter = s->ppc_irq_splitter[ppcnum];
    zdev_connect_gpio_out(splitter, 0, zdev_get_gpio_in_named(s->secctl, ppcname + "_irq_status", 0));
    zdev_connect_gpio_out(splitter, 1, zdev_get_gpio_in(s->ppc_irq_orgate, ppcnum));
    s->irq_status_in[ppcnum] = zdev_get_gpio_in(splitter, 0);
    // The lambda copies this pointer, so the input has to be looked up before the lambda is made.
    IRQ* target = s->irq_status_in[ppcnum];
    zdev_init_gpio_in_named_with_opaque(s, {[target](int, int level) { irq_status_forwarder(target, level); }},
                                        ppcname + "_irq_status", 1);
}

/// Maps a device's registers where the table says: straight into the container, or behind a port of a PPC.
void armsse_realize(ARMSSE* s, Error** errp) {
    // The order follows the dependencies. CPUs come first, as interrupts are connected to their
    // inputs. Devices come before the PPCs that guard them, and PPCs before their ports are
    // mapped. The first failure ends the function with errp set.
    const ARMSSEInfo* info = sse_info(s);
    if (!s->board_memory) {
        error_set_msg(errp, "memory property was not set");
        return;
    }
    if (!clock_has_source(s->mainclk)) {
        error_set_msg(errp, "MAINCLK clock was not connected");
        return;
    }
    if (!clock_has_source(s->s32kclk)) {
        error_set_msg(errp, "S32KCLK clock was not connected");
        return;
    }
    // Limits all banks together to 16 MiB: 24 bits for one bank, 23 for two and 22 for four, since
    // 4 banks of 4 MiB make 16 MiB.
    const uint32_t max_width = 24 - uint32_t(std::countr_zero(unsigned(info->sram_banks)));
    if (s->sram_addr_width < 1 || s->sram_addr_width > max_width) {
        error_set_msg(errp, "SRAM_ADDR_WIDTH must be between 1 and %d", int(max_width));
        return;
    }
    assert(s->exp_numirq <= SSE_MAX_EXP_IRQ);
    // Priority -2 puts the board's memory below the subsystem's own devices but above the secure
    // aliases at -1500, so a board can still map something of its own at a secure address.
    memory_region_attach_subregion_prio(&s->container, 0, s->board_memory, -2);

    // The CPUs, each with its own view: the container, and the per-CPU devices over it.
    for (int i = 0; i < info->num_cpus; i++) {
        Device* cpudev = &s->armv7m[i];
        zdev_connect_clock_in(cpudev, "cpuclk", s->mainclk);
        // Inputs 0 to 31 belong to the subsystem, and the expansion interrupts follow them.
        zdev_prop_set_uint32(cpudev, "num-irq", s->exp_numirq + 32);
        zdev_prop_set_uint32(cpudev, "init-svtor", s->init_svtor);
        // For the SSE-200 the value is 2, so only bit 1 is set and CPU 1 starts powered off while
        // CPU 0 runs.
        if (info->cpuwait_rst & (1u << i)) {
            zdev_prop_set_bit(cpudev, "start-powered-off", true);
        }
        // Both features are only ever switched off here. When a setting is true, the CPU property
        // is left as it is.
        if (!s->cpu_fpu[i]) {
            zdev_prop_set_bit(cpudev, "vfp", false);
        }
        if (!s->cpu_dsp[i]) {
            zdev_prop_set_bit(cpudev, "dsp", false);
        }
        MemoryRegion* shared = i == 0 ? &s->container : &s->container_alias[i - 1];
        // Priority -1 lets the per-CPU devices, attached to the same view at the default priority,
        // win over the shared container.
        memory_region_attach_subregion_prio(&s->cpu_container[i], 0, shared, -1);
        // The CPU's links have to be in place before it is realized, and each CPU is given its own
        // view, not the shared container.
        object_property_set_link(cpudev, "memory", &s->cpu_container[i], &error_abort);
        object_property_set_link(cpudev, "idau", s, &error_abort);
        // The CPU is realized first, and its cluster only if that succeeded.
        if (!sysbus_realize(&s->armv7m[i], errp) || !zdev_realize(&s->cluster[i], nullptr, errp)) {
            return;
        }
        for (uint32_t k = 0; k < s->exp_numirq; k++) {
            // Expansion interrupt 5 is CPU input 37. The lines are kept here because
            // armsse_exp_irq looks them up on each change of level.
            s->exp_irqs[i][k] = zdev_get_gpio_in(cpudev, int(32 + k));
        }
        // CPU 0 keeps the plain name, so the inputs of a second CPU are called "EXP_CPU1_IRQ".
        const std::string name = i == 0 ? std::string("EXP_IRQ") : string_printf("EXP_CPU%d_IRQ", i);
        zdev_init_gpio_in_named_with_opaque(s, {[s, i](int n, int level) { armsse_exp_irq(s, i, n, level); }}, name,
                                            int(s->exp_numirq));
    }
    if (info->num_cpus > 1) {
        for (int k = 0; k < 32; k++) {
            if (!info->irq_is_common[k]) {
                continue;
            }
            if (!realize_gate(s->cpu_irq_splitter[k], info->num_cpus, errp)) {
                return;
            }
            // Output n goes to the same interrupt number on CPU n, so one device line raises it on
            // every CPU. The CPUs must be realized by now to have these inputs.
            for (int n = 0; n < info->num_cpus; n++) {
                zdev_connect_gpio_out(s->cpu_irq_splitter[k], n, zdev_get_gpio_in(&s->armv7m[n], k));
            }
        }
    }

    // The secure views.
    memory_region_init_as_alias(&s->alias1, s, "alias 1", &s->container, 0, 0x10000000);
    // An access to 0x10000400 ends at 0x00000400. The low priority means that anything mapped at
    // the secure address itself hides the alias.
    memory_region_attach_subregion_prio(&s->container, 0x10000000, &s->alias1, -1500);
    memory_region_init_as_alias(&s->alias2, s, "alias 2", &s->container, 0x20000000, 0x10000000);
    // In the same way 0x30001000 leads to 0x20001000, so the SRAM banks need mapping only once.
    memory_region_attach_subregion_prio(&s->container, 0x30000000, &s->alias2, -1500);
    for (int i = 0; i < info->num_cpus; i++) {
        // Taken from the CPU's view and not from the container, because some per-CPU blocks sit at
        // 0x4 addresses. Each CPU thus finds its own identification block at 0x5001f000 as well as
        // at 0x4001f000.
        memory_region_init_as_alias(&s->alias3[i], s, "alias 3", &s->cpu_container[i], 0x40000000, 0x10000000);
        memory_region_attach_subregion_prio(&s->cpu_container[i], 0x50000000, &s->alias3[i], -1500);
    }

    // The security controller.
    zdev_prop_set_uint32(s->secctl, "sse-version", info->sse_version);
    if (!sysbus_realize(sbd(s->secctl), errp)) {
        return;
    }
    // The controller has two register regions, one for each security state. Mapping both keeps the
    // alias at 0x50000000 from showing the non-secure one at the secure address.
    memory_region_attach_subregion(&s->container, 0x50080000, sysbus_mmio_get_region(sbd(s->secctl), 0));
    memory_region_attach_subregion(&s->container, 0x40080000, sysbus_mmio_get_region(sbd(s->secctl), 1));
    // The level on this line is not just 0 or 1: it carries the two configuration bits that
    // armsse_idau_check tests.
    zdev_connect_gpio_out_named(s->secctl, "nsc_cfg", 0,
                                zova_allocate_irq({[s](int n, int level) { armsse_nsccfg_handler(s, n, level); }}, 0));
    // Outputs 0 and 1 go to the two internal PPCs, and output 2 leaves the subsystem.
    if (!realize_gate(s->sec_resp_splitter, 3, errp)) {
        return;
    }
    zdev_connect_gpio_out_named(s->secctl, "sec_resp_cfg", 0, zdev_get_gpio_in(s->sec_resp_splitter, 0));

    // The SRAM banks, each behind its MPC.
    const uint64_t bank_size = uint64_t{1} << s->sram_addr_width;
    for (int j = 0; j < info->sram_banks; j++) {
        Error* err = nullptr;
        // A local error is tested here, so that a failure is noticed whatever the caller passed as
        // errp.
        memory_region_init_ram_migratable(&s->sram[j], nullptr, string_printf("armsse.sram%d", j), bank_size, &err);
        if (err) {
            error_forward(errp, err);
            return;
        }
        // The bank is not mapped itself. The MPC takes it as its downstream memory, which has to
        // be set before realizing, and offers the checked view as region 1.
        object_property_set_link(s->mpc[j], "downstream", &s->sram[j], &error_abort);
        if (!sysbus_realize(sbd(s->mpc[j]), errp)) {
            return;
        }
        // The banks lie end to end. With four banks of width 15, bank 2 is at 0x20000000 + 2 *
        // 0x8000 = 0x20010000 and its MPC registers are at 0x50085000.
        memory_region_attach_subregion(&s->container, info->sram_bank_base + j * bank_size,
                                       sysbus_mmio_get_region(sbd(s->mpc[j]), 1));
        memory_region_attach_subregion(&s->container, (0x50083 + j) * 0x1000,
                                       sysbus_mmio_get_region(sbd(s->mpc[j]), 0));
    }
    // One input for each MPC, the expansion ones included. They are connected near the end, when
    // the splitters are realized.
    if (!realize_gate(s->mpc_irq_orgate, info->sram_banks + SSE_NUM_EXP_MPC, errp)) {
        return;
    }
    zdev_connect_gpio_out(s->mpc_irq_orgate, 0, armsse_get_common_irq_in(s, 9));
    if (!realize_gate(s->nmi_orgate, 2, errp)) {
        return;
    }
    // Both watchdog inputs of this gate end at CPU 0, also when there is a second CPU.
    zdev_connect_gpio_out(s->nmi_orgate, 0, zdev_get_gpio_in_named(&s->armv7m[0], "NMI", 0));

    // Has to be realized before the device loop below, where the timers are linked to it.
    if (info->has_sse_counter) {
        zdev_connect_clock_in(s->sse_counter, "CLK", s->mainclk);
        if (!sysbus_realize(sbd(s->sse_counter), errp)) {
            return;
        }
        memory_region_attach_subregion(&s->container, 0x58100000, sysbus_mmio_get_region(sbd(s->sse_counter), 0));
        memory_region_attach_subregion(&s->container, 0x48101000, sysbus_mmio_get_region(sbd(s->sse_counter), 1));
    }
    if (info->has_tcms) {
        Error* err = nullptr;
        memory_region_init_ram_migratable(&s->itcm, nullptr, "sse300-itcm", 0x80000, &err);
        // The second block is attempted only if the first succeeded, so that one check covers
        // both.
        if (!err) {
            memory_region_init_ram_migratable(&s->dtcm, nullptr, "sse300-dtcm", 0x80000, &err);
        }
        if (err) {
            error_forward(errp, err);
            return;
        }
        memory_region_attach_subregion(&s->container, 0x00000000, &s->itcm);
        // 512 KiB from here ends at 0x2007ffff, well below the SRAM banks of this variant.
        memory_region_attach_subregion(&s->container, 0x20000000, &s->dtcm);
    }

    // The devices of the table.
    for (size_t i = 0; i < info->devinfo.size(); i++) {
        const ARMSSEDeviceInfo& d = info->devinfo[i];
        Device* dev = s->devices[i];
        const std::string_view type = d.type;
        // The table's slowclk flag matters only to the simple timers and the watchdogs. The dual
        // timer always gets the main clock.
        Clock* clk = d.slowclk ? s->s32kclk : s->mainclk;
        if (type == TYPE_CMSDK_APB_TIMER_NAME) {
            zdev_connect_clock_in(dev, "pclk", clk);
        } else if (type == TYPE_CMSDK_APB_WATCHDOG) {
            zdev_connect_clock_in(dev, "WDOGCLK", clk);
        } else if (type == TYPE_CMSDK_APB_DUALTIMER) {
            zdev_connect_clock_in(dev, "TIMCLK", s->mainclk);
        } else if (type == TYPE_SSE_TIMER) {
            assert(info->has_sse_counter && "info->has_sse_counter");
            object_property_set_link(dev, "counter", s->sse_counter, &error_abort);
        } else if (type == TYPE_IOTKIT_SYSINFO) {
            zdev_prop_set_uint32(dev, "SYS_VERSION", info->sys_version);
            // The SRAM width has passed its range check by now, so the value describes the real
            // memory.
            zdev_prop_set_uint32(dev, "SYS_CONFIG", armsse_sys_config_value(s, info));
            zdev_prop_set_uint32(dev, "sse-version", info->sse_version);
            zdev_prop_set_uint32(dev, "IIDR", info->iidr);
        } else if (type == TYPE_IOTKIT_SYSCTL) {
            zdev_prop_set_uint32(dev, "sse-version", info->sse_version);
            zdev_prop_set_uint32(dev, "CPUWAIT_RST", info->cpuwait_rst);
            // Both CPUs get the same initial vector table address, which is also the one set on
            // the CPUs themselves above.
            zdev_prop_set_uint32(dev, "INITSVTOR0_RST", s->init_svtor);
            zdev_prop_set_uint32(dev, "INITSVTOR1_RST", s->init_svtor);
        } else if (type == TYPE_UNIMPLEMENTED_DEVICE) {
            zdev_prop_set_string(dev, "name", d.name);
            zdev_prop_set_uint64(dev, "size", d.size);
        }
        if (!sysbus_realize(sbd(dev), errp)) {
            return;
        }
        // An interrupt of -1 matches neither branch, and the line stays unconnected.
        if (d.irq >= 0 && d.irq < 32) {
            sysbus_connect_irq(sbd(dev), 0, armsse_get_common_irq_in(s, d.irq));
        } else if (d.irq == NMI_0 || d.irq == NMI_1) {
            sysbus_connect_irq(sbd(dev), 0, zdev_get_gpio_in(s->nmi_orgate, d.irq - NMI_0));
        }
        MemoryRegion* mr = sysbus_mmio_get_region(sbd(dev), 0);
        // A device behind a PPC is only linked as a port here, since the PPC must know its ports
        // before it is realized. The last loop over the table maps it.
        if (d.ppc == NO_PPC) {
            memory_region_attach_subregion(&s->container, d.addr, mr);
        } else {
            object_property_set_link(s->apb_ppc[d.ppc], string_printf("port[%d]", d.ppc_port), mr, &error_abort);
        }
    }

    if (info->has_mhus) {
        assert(info->num_cpus == int(s->mhu.size()) && "info->num_cpus == ARRAY_SIZE(s->mhu)");
        for (int i = 0; i < 2; i++) {
            if (!sysbus_realize(sbd(s->mhu[i]), errp)) {
                return;
            }
            // The MHUs take ports 3 and 4, which the SSE-200 table leaves free.
            object_property_set_link(s->apb_ppc[0], string_printf("port[%d]", 3 + i),
                                     sysbus_mmio_get_region(sbd(s->mhu[i]), 0), &error_abort);
            for (int n = 0; n < info->num_cpus; n++) {
                // Line n of MHU i goes to interrupt 6 + i of CPU n only. That lets one CPU be
                // interrupted without the other, which a splitter could not do.
                sysbus_connect_irq(sbd(s->mhu[i]), n, zdev_get_gpio_in(&s->armv7m[n], 6 + i));
            }
        }
    }

    // The first internal PPC: only its ports 0 to 2 have configuration lines.
    if (!sysbus_realize(sbd(s->apb_ppc[0]), errp)) {
        return;
    }
    if (info->has_mhus) {
        // The region mapped is the PPC's port, not the MHU's own, so that accesses are checked on
        // the way.
        memory_region_attach_subregion(&s->container, 0x40003000, sysbus_mmio_get_region(sbd(s->apb_ppc[0]), 3));
        memory_region_attach_subregion(&s->container, 0x40004000, sysbus_mmio_get_region(sbd(s->apb_ppc[0]), 4));
    }
    for (int i = 0; i < 3; i++) {
        zdev_connect_gpio_out_named(s->secctl, "apb_ppc0_nonsec", i,
                                    zdev_get_gpio_in_named(s->apb_ppc[0], "cfg_nonsec", i));
        zdev_connect_gpio_out_named(s->secctl, "apb_ppc0_ap", i, zdev_get_gpio_in_named(s->apb_ppc[0], "cfg_ap", i));
    }
    zdev_connect_gpio_out_named(s->secctl, "apb_ppc0_irq_enable", 0,
                                zdev_get_gpio_in_named(s->apb_ppc[0], "irq_enable", 0));
    zdev_connect_gpio_out_named(s->secctl, "apb_ppc0_irq_clear", 0,
                                zdev_get_gpio_in_named(s->apb_ppc[0], "irq_clear", 0));
    zdev_connect_gpio_out(s->sec_resp_splitter, 0, zdev_get_gpio_in_named(s->apb_ppc[0], "cfg_sec_resp", 0));

    if (!realize_gate(s->ppc_irq_orgate, SSE_NUM_PPC_STATUS, errp)) {
        return;
    }
    // All PPC interrupts share common interrupt 10. The controller's status inputs tell which PPC
    // it was.
    zdev_connect_gpio_out(s->ppc_irq_orgate, 0, armsse_get_common_irq_in(s, 10));

    // The per-CPU blocks, each in its CPU's own view.
    for (int i = 0; i < info->num_cpus; i++) {
        MemoryRegion* view = &s->cpu_container[i];
        if (info->has_cachectrl) {
            zdev_prop_set_string(s->cachectrl[i], "name", string_printf("cachectrl%d", i));
            zdev_prop_set_uint64(s->cachectrl[i], "size", 0x1000);
            if (!sysbus_realize(sbd(s->cachectrl[i]), errp)) {
                return;
            }
            // Seen only by this CPU. The same address is used in every view, each with a different
            // device behind it.
            memory_region_attach_subregion(view, 0x50010000, sysbus_mmio_get_region(sbd(s->cachectrl[i]), 0));
        }
        if (info->has_cpusecctrl) {
            zdev_prop_set_string(s->cpusecctrl[i], "name", string_printf("CPUSECCTRL%d", i));
            zdev_prop_set_uint64(s->cpusecctrl[i], "size", 0x1000);
            if (!sysbus_realize(sbd(s->cpusecctrl[i]), errp)) {
                return;
            }
            memory_region_attach_subregion(view, 0x50011000, sysbus_mmio_get_region(sbd(s->cpusecctrl[i]), 0));
        }
        if (info->has_cpuid) {
            // A load from 0x4001f000 thus gives 0 on CPU 0 and 1 on CPU 1, which is how code
            // running on both can tell them apart.
            zdev_prop_set_uint32(s->cpuid[i], "CPUID", uint32_t(i));
            if (!sysbus_realize(sbd(s->cpuid[i]), errp)) {
                return;
            }
            memory_region_attach_subregion(view, 0x4001f000, sysbus_mmio_get_region(sbd(s->cpuid[i]), 0));
        }
        if (info->has_cpu_pwrctrl) {
            if (!sysbus_realize(sbd(s->cpu_pwrctrl[i]), errp)) {
                return;
            }
            memory_region_attach_subregion(view, 0x40012000, sysbus_mmio_get_region(sbd(s->cpu_pwrctrl[i]), 0));
        }
    }

    if (!sysbus_realize(sbd(s->apb_ppc[1]), errp)) {
        return;
    }
    // The tables place a single device, the slow timer, behind this PPC at port 0, so one line of
    // each kind is enough.
    zdev_connect_gpio_out_named(s->secctl, "apb_ppc1_nonsec", 0,
                                zdev_get_gpio_in_named(s->apb_ppc[1], "cfg_nonsec", 0));
    zdev_connect_gpio_out_named(s->secctl, "apb_ppc1_ap", 0, zdev_get_gpio_in_named(s->apb_ppc[1], "cfg_ap", 0));
    zdev_connect_gpio_out_named(s->secctl, "apb_ppc1_irq_enable", 0,
                                zdev_get_gpio_in_named(s->apb_ppc[1], "irq_enable", 0));
    zdev_connect_gpio_out_named(s->secctl, "apb_ppc1_irq_clear", 0,
                                zdev_get_gpio_in_named(s->apb_ppc[1], "irq_clear", 0));
    zdev_connect_gpio_out(s->sec_resp_splitter, 1, zdev_get_gpio_in_named(s->apb_ppc[1], "cfg_sec_resp", 0));

    for (size_t i = 0; i < info->devinfo.size(); i++) {
        const ARMSSEDeviceInfo& d = info->devinfo[i];
        // A second pass over the table is needed because a PPC's port regions can be mapped only
        // after the PPC is realized.
        if (d.ppc != NO_PPC) {
            memory_region_attach_subregion(&s->container, d.addr,
                                           sysbus_mmio_get_region(sbd(s->apb_ppc[d.ppc]), d.ppc_port));
        }
    }

    // Splitters 0 to 3 serve the AHB expansion PPCs, 4 to 7 the APB ones, and 8 and 9 the internal
    // pair. They must have their outputs before the connections below are made.
    for (Device* splitter : s->ppc_irq_splitter) {
        if (!realize_gate(splitter, 2, errp)) {
            return;
        }
    }
    // The board's expansion PPCs: the security controller's lines become the subsystem's own, and their
    // interrupts come back through the subsystem to the controller and the PPC interrupt gate.
    for (int i = 0; i < 4; i++) {
        armsse_forward_ppc(s, string_printf("ahb_ppcexp%d", i), i);
        armsse_forward_ppc(s, string_printf("apb_ppcexp%d", i), 4 + i);
    }
    for (int i = 0; i < 2; i++) {
        Device* splitter = s->ppc_irq_splitter[8 + i];
        zdev_connect_gpio_out(splitter, 0,
                              zdev_get_gpio_in_named(s->secctl, string_printf("apb_ppc%d_irq_status", i), 0));
        zdev_connect_gpio_out(splitter, 1, zdev_get_gpio_in(s->ppc_irq_orgate, 8 + i));
        // An internal PPC drives its splitter directly, where the board's PPCs come in through a
        // named input of the subsystem.
        zdev_connect_gpio_out_named(s->apb_ppc[i], "irq", 0, zdev_get_gpio_in(splitter, 0));
    }

    // MPC interrupts: the expansion ones first, then the subsystem's own.
    for (int i = 0; i < info->sram_banks + SSE_NUM_EXP_MPC; i++) {
        Device* splitter = s->mpc_irq_splitter[i];
        if (!realize_gate(splitter, 2, errp)) {
            return;
        }
        if (i < SSE_NUM_EXP_MPC) {
            zdev_connect_gpio_out(splitter, 0, zdev_get_gpio_in_named(s->secctl, "mpcexp_status", i));
        } else {
            zdev_connect_gpio_out(splitter, 0, zdev_get_gpio_in_named(s->secctl, "mpc_status", i - SSE_NUM_EXP_MPC));
            // Only the subsystem's own MPCs are connected here. Splitter SSE_NUM_EXP_MPC belongs
            // to bank 0, the next to bank 1. The expansion splitters are driven by
            // armsse_mpcexp_status.
            zdev_connect_gpio_out_named(s->mpc[i - SSE_NUM_EXP_MPC], "irq", 0, zdev_get_gpio_in(splitter, 0));
        }
        zdev_connect_gpio_out(splitter, 1, zdev_get_gpio_in(s->mpc_irq_orgate, i));
    }
    zdev_init_gpio_in_named_with_opaque(s, {[s](int n, int level) { armsse_mpcexp_status(s, n, level); }},
                                        "mpcexp_status", SSE_NUM_EXP_MPC);

    // The security response setting leaves through the subsystem at all times.
    zdev_init_gpio_out_named(s, &s->sec_resp_cfg, "sec_resp_cfg", 1);
    // The lambda reads s->sec_resp_cfg anew on each change, so a line that the board connects
    // after this point is still found. Copying the pointer here would fix whatever it holds now.
    s->sec_resp_cfg_in = zova_allocate_irq({[s](int, int level) { irq_status_forwarder(s->sec_resp_cfg, level); }}, 0);
    zdev_connect_gpio_out(s->sec_resp_splitter, 2, s->sec_resp_cfg_in);

    zdev_pass_gpios(s->secctl, s, "mscexp_status");
    zdev_pass_gpios(s->secctl, s, "mscexp_clear");
    zdev_pass_gpios(s->secctl, s, "mscexp_ns");
    // The controller combines nothing through a gate here: its own "msc_irq" output goes straight
    // to common interrupt 11.
    zdev_connect_gpio_out_named(s->secctl, "msc_irq", 0, armsse_get_common_irq_in(s, 11));
    sysbus_init_mmio(s, &s->container);
}

// Makes no region non-secure callable until the controller's line delivers a new value.
void armsse_reset(ARMSSE* s) { s->nsccfg = 0; }

// The lines, links and mappings are not saved, since armsse_realize builds them again from the
// properties.
constexpr VMStateField armsse_fields[] = {
    VMSTATE(ARMSSE, mainclk),
    VMSTATE(ARMSSE, s32kclk),
    VMSTATE(ARMSSE, nsccfg),
};
// All variants save under this one name, whatever their type is called.
constexpr VMStateDescription armsse_vmstate{
    .name = "iotkit",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = armsse_fields,
};

// Shared by the concrete types. The stored pointer must stay valid for as long as the class
// exists, which holds because the variants are static.
void armsse_class_init(ObjectClass* oc, const ARMSSEInfo* info) {
    DeviceClass* dc = DEVICE_CLASS(oc);
    dc->realize = hook<armsse_realize>;
    dc->reset = hook<armsse_reset>;
    dc->vmsd = &armsse_vmstate;
    device_class_set_props(dc, info->props);
    IDAU_INTERFACE_CLASS(oc)->check = armsse_idau_check;
    ARM_SSE_CLASS(oc)->info = info;
}

// The index has to name the variant whose type is registered with this function; nothing checks
// that they match.
void iotkit_class_init(ObjectClass* oc) { armsse_class_init(oc, &armsse_variants[0]); }
void sse200_class_init(ObjectClass* oc) { armsse_class_init(oc, &armsse_variants[1]); }
void sse300_class_init(ObjectClass* oc) { armsse_class_init(oc, &armsse_variants[2]); }

// Abstract because it has no description of its own: armsse_init reads one from the class, and
// only the three types below set it.
const TypeRegistration<ARMSSE, ARMSSEClass> armsse_type{{
    .name = TYPE_ARM_SSE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<armsse_init>,
    .abstract = true,
    .interfaces = {TYPE_IDAU_INTERFACE},
}};

const TypeRegistration<ARMSSE, ARMSSEClass> iotkit_type{
    {.name = TYPE_IOTKIT, .parent = TYPE_ARM_SSE, .class_init = hook<iotkit_class_init>}};
const TypeRegistration<ARMSSE, ARMSSEClass> sse200_type{
    {.name = TYPE_SSE200, .parent = TYPE_ARM_SSE, .class_init = hook<sse200_class_init>}};
const TypeRegistration<ARMSSE, ARMSSEClass> sse300_type{
    {.name = TYPE_SSE300, .parent = TYPE_ARM_SSE, .class_init = hook<sse300_class_init>}};

}  // namespace

// The board's half of what armsse_forward_ppc prepares. The subsystem must be realized first, as
// its named lines are created then, and the name must be one forwarded there, such as
// "apb_ppcexp0".
void armsse_connect_expansion_ppc(Device* sse, Device* ppc, const std::string& name, uint32_t ports,
                                  Device* sec_resp_splitter, int sec_resp_line) {
    for (int j = 0; j < 16; j++) {
        // One bit for each port in use: 0x5 connects ports 0 and 2. Bits above 15 are ignored.
        if (ports & (1u << j)) {
            zdev_connect_gpio_out_named(sse, name + "_nonsec", j, zdev_get_gpio_in_named(ppc, "cfg_nonsec", j));
            zdev_connect_gpio_out_named(sse, name + "_ap", j, zdev_get_gpio_in_named(ppc, "cfg_ap", j));
        }
    }
    zdev_connect_gpio_out_named(sse, name + "_irq_enable", 0, zdev_get_gpio_in_named(ppc, "irq_enable", 0));
    zdev_connect_gpio_out_named(sse, name + "_irq_clear", 0, zdev_get_gpio_in_named(ppc, "irq_clear", 0));
    zdev_connect_gpio_out_named(ppc, "irq", 0, zdev_get_gpio_in_named(sse, name + "_irq_status", 0));
    // The splitter is the caller's, and each PPC needs an output of its own on it, given by
    // sec_resp_line.
    zdev_connect_gpio_out(sec_resp_splitter, sec_resp_line, zdev_get_gpio_in_named(ppc, "cfg_sec_resp", 0));
}

}  // namespace zova
