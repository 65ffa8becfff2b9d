// The system control block of the SSE subsystems. One type serves the three variants, whose register maps differ:
// "sse-version" 0 is the IoTKit, 200 the SSE-200 and 300 the SSE-300.

#include "hw/misc/iotkit_sysctl.h"

#include "arm/cpu/power.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/id_registers.h"
#include "machine/device/properties.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Models a 4 KiB block of word registers. sysctl_read and sysctl_write align the offset and call
// the word functions, whose switches choose a field by offset and by sse_version. The writes that
// act beyond their own field request a system reset, set a CPU's initial vector table or release a
// waiting CPU; many others store the value and log it as unimplemented. Realize admits only
// versions 0, 200 and 300, and the handlers rely on that when they take a nonzero version for
// SSE-200 or later. Reset loads the start values, some of them from properties.
ZOVA_TRACE_EVENT(iotkit_sysctl_read, "IoTKit SysCtl read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(iotkit_sysctl_write, "IoTKit SysCtl write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(iotkit_sysctl_reset, "IoTKit SysCtl: reset");

// The names follow the layout of the older variants. On the SSE-300 the WICCTRL and EWCTRL labels
// lead to the fields of CPUWAIT and NMI_ENABLE, so a case label alone does not tell which field is
// reached.
enum Reg : hwaddr {
    SECDBGSTAT = 0x000,
    SECDBGSET = 0x004,
    SECDBGCLR = 0x008,
    SCSECCTRL = 0x00c,
    FCLK_DIV = 0x010,
    SYSCLK_DIV = 0x014,
    CLOCK_FORCE = 0x018,
    RESET_SYNDROME = 0x100,
    RESET_MASK = 0x104,
    SWRESET = 0x108,
    GRETREG = 0x10c,
    INITSVTOR0 = 0x110,
    INITSVTOR1 = 0x114,
    CPUWAIT = 0x118,
    NMI_ENABLE = 0x11c,  ///< SSE-300: CPUWAIT is at 0x120, NMI_ENABLE at 0x124.
    WICCTRL = 0x120,
    EWCTRL = 0x124,
    PWRCTRL = 0x1fc,
    PDCM_PD_SYS_SENSE = 0x200,
    PDCM_PD_CPU0_SENSE = 0x204,
    PDCM_PD_SRAM0_SENSE = 0x20c,
    PDCM_PD_SRAM1_SENSE = 0x210,
    PDCM_PD_SRAM2_SENSE = 0x214,
    PDCM_PD_SRAM3_SENSE = 0x218,
};

constexpr uint32_t SWRESET_SYSRESETREQ = 1u << 9;

// Versions 200 and 300 share one set of ID values here, and version 0 has its own.
uint32_t sysctl_id(const IoTKitSysCtl* s, hwaddr offset) {
    return sse_block_ids(0x54, s->sse_version != 0 ? 0x1b : 0x0b).read(offset);
}

/// Sets the vector table that CPU `n` takes at its next reset.
void set_init_vtor(uint32_t n, uint32_t vtor) {
    // A CPU that does not exist, or that has no "init-svtor" property, is skipped without an
    // error. The callers store the register first, so it reads back either way.
    CPU* cpu = zova_get_cpu(int(n));
    if (cpu && object_property_find(cpu, "init-svtor")) {
        object_property_set_uint(cpu, "init-svtor", vtor, &error_abort);
    }
}

/// Releases each CPU whose wait bit goes from 1 to 0.
void cpuwait_write(IoTKitSysCtl* s, uint32_t value) {
    // Bit 0 stands for CPU 0 and, except on the SSE-300, bit 1 for CPU 1. Higher bits are stored
    // and read back but start nothing.
    const int num_cpus = s->sse_version == 300 ? 1 : 2;
    for (int i = 0; i < num_cpus; i++) {
        // The test needs the old value, so cpuwait is updated only after the loop. With cpuwait at
        // 0x3, writing 0x2 starts CPU 0 alone. Writing 0x3 after that sets the bit again but does
        // not stop the CPU.
        if ((s->cpuwait & (1u << i)) && !(value & (1u << i))) {
            arm_set_cpu_on_and_reset(uint64_t(i));
        }
    }
    s->cpuwait = value;
}

void log_bad_read(hwaddr offset) { log_guest_error("IoTKit SysCtl read: bad offset %x\n", unsigned(offset)); }
void log_bad_write(hwaddr offset) { log_guest_error("IoTKit SysCtl write: bad offset %x\n", unsigned(offset)); }

// Expects a word-aligned offset, which sysctl_read provides; size only feeds the trace. A bad or
// write-only offset logs a guest error and reads as 0, because r keeps its first value.
uint64_t sysctl_read_word(IoTKitSysCtl* s, hwaddr offset, unsigned size) {
    const bool sse200_up = s->sse_version != 0;
    const bool sse300 = s->sse_version == 300;
    uint64_t r = 0;
    switch (offset) {
    case SECDBGSTAT: r = s->secure_debug; break;
    case SCSECCTRL:
    case FCLK_DIV:
    case SYSCLK_DIV:
    case CLOCK_FORCE: {
        if (!sse200_up) {
            log_bad_read(offset);
            break;
        }
        // The four registers are adjacent words, so the offset gives the index: SYSCLK_DIV at
        // 0x014 is (0x014 - 0x00c) / 4 = 2. The arrays here and in sysctl_write_word must keep the
        // order of the offsets.
        const uint32_t values[] = {s->scsecctrl, s->fclk_div, s->sysclk_div, s->clock_force};
        r = values[(offset - SCSECCTRL) / 4];
        break;
    }
    case RESET_SYNDROME: r = s->reset_syndrome; break;
    case RESET_MASK: r = s->reset_mask; break;
    case GRETREG: r = s->gretreg; break;
    case INITSVTOR0: r = s->initsvtor0; break;
    case INITSVTOR1:
        if (s->sse_version != 200) {
            log_bad_read(offset);
            break;
        }
        r = s->initsvtor1;
        break;
    case CPUWAIT:
        if (sse300) {
            log_bad_read(offset);
            break;
        }
        r = s->cpuwait;
        break;
    case NMI_ENABLE:
        if (sse300) {
            log_bad_read(offset);
            break;
        }
        // On the IoTKit this offset is a read-only zero: reading it is no error, while writing it
        // is logged.
        r = s->sse_version == 200 ? s->nmi_enable : 0;
        break;
    // On the SSE-300 this offset shows the same cpuwait field that the other variants show at
    // 0x118.
    case WICCTRL: r = sse300 ? s->cpuwait : s->wicctrl; break;
    case EWCTRL:
        if (sse300) {
            r = s->nmi_enable;
        } else if (sse200_up) {
            r = s->ewctrl;
        } else {
            log_bad_read(offset);
        }
        break;
    case PWRCTRL:
        if (!sse300) {
            log_bad_read(offset);
            break;
        }
        r = s->pwrctrl;
        break;
    case PDCM_PD_SYS_SENSE:
        if (!sse200_up) {
            log_bad_read(offset);
            break;
        }
        r = s->pdcm_pd_sys_sense;
        break;
    case PDCM_PD_CPU0_SENSE:
        if (!sse300) {
            log_bad_read(offset);
            break;
        }
        r = s->pdcm_pd_cpu0_sense;
        break;
    case PDCM_PD_SRAM0_SENSE:
    case PDCM_PD_SRAM1_SENSE:
        if (s->sse_version != 200) {
            log_bad_read(offset);
            break;
        }
        r = offset == PDCM_PD_SRAM0_SENSE ? s->pdcm_pd_sram0_sense : s->pdcm_pd_sram1_sense;
        break;
    case PDCM_PD_SRAM2_SENSE:
        if (!sse200_up) {
            log_bad_read(offset);
            break;
        }
        // One offset serves different registers on the SSE-200 and the SSE-300. Each has its own
        // field, so reads and writes must choose between them by the same test.
        r = sse300 ? s->pdcm_pd_vmr0_sense : s->pdcm_pd_sram2_sense;
        break;
    case PDCM_PD_SRAM3_SENSE:
        if (!sse200_up) {
            log_bad_read(offset);
            break;
        }
        r = sse300 ? s->pdcm_pd_vmr1_sense : s->pdcm_pd_sram3_sense;
        break;
    case SECDBGSET:
    case SECDBGCLR:
    case SWRESET: log_guest_error("IoTKit SysCtl read: read of WO offset %x\n", unsigned(offset)); break;
    default:
        if (CoreSightIds::holds_through_last(offset)) {
            r = sysctl_id(s, offset);
            break;
        }
        log_bad_read(offset);
        break;
    }
    // The trace carries the aligned offset and the whole word next to the guest's access size: a
    // byte read at 0x119 appears as offset 0x118, size 1.
    trace_iotkit_sysctl_read(uint64_t(offset), r, size);
    return r;
}

/// Stores a register that has no effect here, and says so.
void store_unimp(uint32_t* reg, uint32_t value, const char* name) {
    *reg = value;
    log_unimp("IoTKit SysCtl %s unimplemented\n", name);
}

// Takes an aligned offset and a value already moved to its place in the word. A refused write is
// logged and leaves the fields as they were.
void sysctl_write_word(IoTKitSysCtl* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_iotkit_sysctl_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    const bool sse200_up = s->sse_version != 0;
    const bool sse300 = s->sse_version == 300;
    switch (offset) {
    case SECDBGSET:
        // SECDBGSET and SECDBGCLR are masks on one field. From 0x1, setting 0x4 gives 0x5, and
        // clearing 0x1 then leaves 0x4, which SECDBGSTAT returns.
        s->secure_debug |= value;
        log_unimp("IoTKit SysCtl SECDBGSET unimplemented\n");
        break;
    case SECDBGCLR: s->secure_debug &= ~value; break;
    case SCSECCTRL:
    case FCLK_DIV:
    case SYSCLK_DIV:
    case CLOCK_FORCE: {
        if (!sse200_up) {
            log_bad_write(offset);
            break;
        }
        uint32_t* regs[] = {&s->scsecctrl, &s->fclk_div, &s->sysclk_div, &s->clock_force};
        const char* names[] = {"SCSECCTRL", "FCLK_DIV", "SYSCLK_DIV", "CLOCK_FORCE"};
        const size_t i = (offset - SCSECCTRL) / 4;
        store_unimp(regs[i], value, names[i]);
        break;
    }
    case RESET_SYNDROME: store_unimp(&s->reset_syndrome, value, "RESET_SYNDROME"); break;
    case RESET_MASK: store_unimp(&s->reset_mask, value, "RESET_MASK"); break;
    case SWRESET:
        // SWRESET keeps no value. Bit 9 (0x200) requests the reset of the whole system, and a
        // write without it does nothing.
        if (value & SWRESET_SYSRESETREQ) {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        break;
    case GRETREG: s->gretreg = value; break;
    case INITSVTOR0:
        if (sse300) {
            // Bit 0 locks the register until the next reset.
            if (s->initsvtor0 & 1) {
                log_guest_error("IoTKit INITSVTOR0 write when register locked\n");
                break;
            }
            // The field keeps the whole value, lock bit included, while the CPU gets it with the
            // low seven bits cleared. Writing 0x100000ff stores just that, sets the vector table
            // to 0x10000080 and, as bit 0 is set, locks the register.
            s->initsvtor0 = value;
            set_init_vtor(0, value & ~0x7fu);
            break;
        }
        s->initsvtor0 = value;
        // The older variants have no lock bit and pass the value on unmasked.
        set_init_vtor(0, value);
        break;
    case INITSVTOR1:
        if (s->sse_version != 200) {
            log_bad_write(offset);
            break;
        }
        s->initsvtor1 = value;
        set_init_vtor(1, value);
        break;
    case CPUWAIT:
        if (sse300) {
            log_bad_write(offset);
            break;
        }
        cpuwait_write(s, value);
        break;
    case NMI_ENABLE:
        if (sse300) {
            log_bad_write(offset);
        } else if (sse200_up) {
            store_unimp(&s->nmi_enable, value, "NMI_ENABLE");
        } else {
            log_guest_error("IoTKit SysCtl write: write of RO offset %x\n", unsigned(offset));
        }
        break;
    case WICCTRL:
        if (sse300) {
            // This is CPUWAIT on the SSE-300, so clearing bit 0 here starts CPU 0 just as a write
            // to 0x118 does on the other variants.
            cpuwait_write(s, value);
        } else {
            store_unimp(&s->wicctrl, value, "WICCTRL");
        }
        break;
    case EWCTRL:
        if (sse300) {
            store_unimp(&s->nmi_enable, value, "NMI_ENABLE");
        } else if (sse200_up) {
            store_unimp(&s->ewctrl, value, "EWCTRL");
        } else {
            log_bad_write(offset);
        }
        break;
    case PWRCTRL:
        if (!sse300) {
            log_bad_write(offset);
            break;
        }
        // Clearing bit 0 locks the register.
        if (!(s->pwrctrl & 1)) {
            log_guest_error("IoTKit PWRCTRL write when register locked\n");
            break;
        }
        // Reset leaves 0x3, so the first write is accepted. Storing 0x2 clears bit 0, and further
        // writes are refused until sysctl_reset sets it again.
        s->pwrctrl = value;
        break;
    case PDCM_PD_SYS_SENSE:
        if (!sse200_up) {
            log_bad_write(offset);
            break;
        }
        store_unimp(&s->pdcm_pd_sys_sense, value, "PDCM_PD_SYS_SENSE");
        break;
    case PDCM_PD_CPU0_SENSE:
        if (!sse300) {
            log_bad_write(offset);
            break;
        }
        store_unimp(&s->pdcm_pd_cpu0_sense, value, "PDCM_PD_CPU0_SENSE");
        break;
    case PDCM_PD_SRAM0_SENSE:
    case PDCM_PD_SRAM1_SENSE:
        if (s->sse_version != 200) {
            log_bad_write(offset);
            break;
        }
        if (offset == PDCM_PD_SRAM0_SENSE) {
            store_unimp(&s->pdcm_pd_sram0_sense, value, "PDCM_PD_SRAM0_SENSE");
        } else {
            store_unimp(&s->pdcm_pd_sram1_sense, value, "PDCM_PD_SRAM1_SENSE");
        }
        break;
    case PDCM_PD_SRAM2_SENSE:
        if (sse300) {
            store_unimp(&s->pdcm_pd_vmr0_sense, value, "PDCM_PD_VMR0_SENSE");
        } else if (sse200_up) {
            store_unimp(&s->pdcm_pd_sram2_sense, value, "PDCM_PD_SRAM2_SENSE");
        } else {
            log_bad_write(offset);
        }
        break;
    case PDCM_PD_SRAM3_SENSE:
        if (sse300) {
            store_unimp(&s->pdcm_pd_vmr1_sense, value, "PDCM_PD_VMR1_SENSE");
        } else if (sse200_up) {
            store_unimp(&s->pdcm_pd_sram3_sense, value, "PDCM_PD_SRAM3_SENSE");
        } else {
            log_bad_write(offset);
        }
        break;
    case SECDBGSTAT: log_guest_error("IoTKit SysCtl write: write of RO offset %x\n", unsigned(offset)); break;
    default:
        // The ID registers are read-only, so a write to them gets its own message instead of the
        // one for a bad offset.
        if (CoreSightIds::holds_through_last(offset)) {
            log_guest_error("IoTKit SysCtl write: write of RO offset %x\n", unsigned(offset));
            break;
        }
        log_bad_write(offset);
        break;
    }
}

/// The registers are words: a narrower access is served as one of the whole word.
uint64_t sysctl_read(IoTKitSysCtl* s, hwaddr offset, unsigned size) {
    // A byte read at 0x10e fetches the word at 0x10c, shifts it right by (0x10e & 3) * 8 = 16 bits
    // and masks it with 0xff.
    const unsigned shift = unsigned(offset & 3) * 8;
    const uint64_t word = sysctl_read_word(s, offset & ~hwaddr{3}, size);
    return size == 4 ? word : (word >> shift) & ((uint64_t{1} << (size * 8)) - 1);
}

// The bytes that a narrow write does not cover reach the register as zeros, not with their old
// content: byte 0x12 written at 0x10d stores 0x1200 in GRETREG. Likewise byte 0x02 at 0x109
// becomes 0x200 in SWRESET and requests a system reset.
void sysctl_write(IoTKitSysCtl* s, hwaddr offset, uint64_t value, unsigned size) {
    sysctl_write_word(s, offset & ~hwaddr{3}, size == 4 ? value : value << (offset & 3) * 8, size);
}

// Accesses of one to four bytes are allowed, which is why the two functions above must deal with
// narrow ones.
constexpr MemoryRegionOps sysctl_ops{
    .read = hook<sysctl_read>,
    .write = hook<sysctl_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Puts back every register field, including those that the configured variant does not show, and
// leaves the properties alone.
void sysctl_reset(IoTKitSysCtl* s) {
    trace_iotkit_sysctl_reset();
    s->secure_debug = 0;
    s->reset_syndrome = 1;
    s->reset_mask = 0;
    s->gretreg = 0;
    // The start values of the vector tables and wait bits come from properties. On the SSE-300, an
    // INITSVTOR0_RST with bit 0 set would have the register locked straight from reset.
    s->initsvtor0 = s->initsvtor0_rst;
    s->initsvtor1 = s->initsvtor1_rst;
    s->cpuwait = s->cpuwait_rst;
    s->wicctrl = 0;
    s->scsecctrl = 0;
    s->fclk_div = 0;
    s->sysclk_div = 0;
    s->clock_force = 0;
    s->nmi_enable = 0;
    s->ewctrl = 0;
    // Bit 0 has to be set here, or the SSE-300 would refuse each write to PWRCTRL.
    s->pwrctrl = 0x3;
    s->pdcm_pd_sys_sense = 0x7f;
    s->pdcm_pd_sram0_sense = 0;
    s->pdcm_pd_sram1_sense = 0;
    s->pdcm_pd_sram2_sense = 0;
    s->pdcm_pd_sram3_sense = 0;
    s->pdcm_pd_cpu0_sense = 0;
    s->pdcm_pd_vmr0_sense = 0;
    s->pdcm_pd_vmr1_sense = 0;
}

// Runs when the object is created, before its properties are set, so nothing here may depend on
// sse_version. The region has the same size for all variants.
void sysctl_init(IoTKitSysCtl* s) {
    memory_region_init_with_ops(&s->iomem, s, &sysctl_ops, s, "iotkit-sysctl", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// Other versions must not get past this point. 201, for example, would pass the nonzero tests as
// SSE-200 or later but fail the tests for exactly 200.
void iotkit_sysctl_realize(IoTKitSysCtl* s, Error** errp) {
    if (s->sse_version != 0 && s->sse_version != 200 && s->sse_version != 300) {
        error_set_msg(errp, "invalid sse-version value %d", int(s->sse_version));
    }
}

// These two decide which subsections go with the saved state: version 0 sends neither, 200 sends
// the first and 300 sends both, since it also uses fields of the first, such as nmi_enable.
bool sysctl_sse200_needed(IoTKitSysCtl* s) { return s->sse_version != 0; }
bool sysctl_sse300_needed(IoTKitSysCtl* s) { return s->sse_version == 300; }

constexpr VMStateField sysctl_sse200_fields[] = {
    VMSTATE(IoTKitSysCtl, scsecctrl),           VMSTATE(IoTKitSysCtl, fclk_div),
    VMSTATE(IoTKitSysCtl, sysclk_div),          VMSTATE(IoTKitSysCtl, clock_force),
    VMSTATE(IoTKitSysCtl, initsvtor1),          VMSTATE(IoTKitSysCtl, nmi_enable),
    VMSTATE(IoTKitSysCtl, pdcm_pd_sys_sense),   VMSTATE(IoTKitSysCtl, pdcm_pd_sram0_sense),
    VMSTATE(IoTKitSysCtl, pdcm_pd_sram1_sense), VMSTATE(IoTKitSysCtl, pdcm_pd_sram2_sense),
    VMSTATE(IoTKitSysCtl, pdcm_pd_sram3_sense),
};
constexpr VMStateDescription sysctl_sse200_vmstate{
    .name = "iotkit-sysctl/sse-200",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<sysctl_sse200_needed>,
    .fields = sysctl_sse200_fields,
};

constexpr VMStateField sysctl_sse300_fields[] = {
    VMSTATE(IoTKitSysCtl, pwrctrl),
    VMSTATE(IoTKitSysCtl, pdcm_pd_cpu0_sense),
    VMSTATE(IoTKitSysCtl, pdcm_pd_vmr0_sense),
    VMSTATE(IoTKitSysCtl, pdcm_pd_vmr1_sense),
};
constexpr VMStateDescription sysctl_sse300_vmstate{
    .name = "iotkit-sysctl/sse-300",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<sysctl_sse300_needed>,
    .fields = sysctl_sse300_fields,
};

constexpr const VMStateDescription* sysctl_subsections[] = {&sysctl_sse200_vmstate, &sysctl_sse300_vmstate};

// The main section holds registers that version 0 has as well. Fields and their order form the
// saved format, so changing them affects whether older state can be loaded.
constexpr VMStateField sysctl_fields[] = {
    VMSTATE(IoTKitSysCtl, secure_debug), VMSTATE(IoTKitSysCtl, reset_syndrome), VMSTATE(IoTKitSysCtl, reset_mask),
    VMSTATE(IoTKitSysCtl, gretreg),      VMSTATE(IoTKitSysCtl, initsvtor0),     VMSTATE(IoTKitSysCtl, cpuwait),
    VMSTATE(IoTKitSysCtl, wicctrl),
};
constexpr VMStateDescription sysctl_vmstate{
    .name = "iotkit-sysctl",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = sysctl_fields,
    .subsections = sysctl_subsections,
};

// The three reset values are read in sysctl_reset, so they show in the registers only after a
// reset. By default both vector tables start at 0x10000000 and no wait bit is set.
constexpr Property sysctl_properties[] = {
    PROPERTY(IoTKitSysCtl, sse_version, "sse-version", 0),
    PROPERTY(IoTKitSysCtl, cpuwait_rst, "CPUWAIT_RST", 0),
    PROPERTY(IoTKitSysCtl, initsvtor0_rst, "INITSVTOR0_RST", 0x10000000),
    PROPERTY(IoTKitSysCtl, initsvtor1_rst, "INITSVTOR1_RST", 0x10000000),
};

void sysctl_class_init(DeviceClass* dc) {
    dc->realize = hook<iotkit_sysctl_realize>;
    dc->reset = hook<sysctl_reset>;
    dc->vmsd = &sysctl_vmstate;
    device_class_set_props(dc, sysctl_properties);
}

const TypeRegistration<IoTKitSysCtl> sysctl_type{{
    .name = TYPE_IOTKIT_SYSCTL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sysctl_init>,
    .class_init = hook<sysctl_class_init>,
}};

}  // namespace
}  // namespace zova
