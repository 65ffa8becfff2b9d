// The ARMv7-M container: it creates the CPU, points it and its NVIC at each other, lays out the private
// peripheral bus over the board's memory, and loads M-profile firmware.

#include "hw/arm/armv7m.h"

#include <elf.h>

#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/cpu/cpu.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/loader/loader.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"

namespace zova {
namespace {

// Builds an M-profile CPU's address space as one container region, with the board's memory at the
// bottom and system registers, timers and bit-band windows layered over it by priority.
// Initialisation creates the children and clocks that do not depend on the CPU model; realize then
// makes the CPU, wires it to the interrupt controller and adds the windows its features call for.
// Guest accesses land in small handlers that redirect them to another region, and the access
// attributes decide which security bank answers. The image loader runs separately, on a CPU that
// already exists.
constexpr hwaddr BITBAND_ALIAS_SIZE = 0x2000000;
// Entry i of this table pairs with entry i of the next: the bits at 0x20000000 appear at
// 0x22000000, those at 0x40000000 at 0x42000000. Each window spans 1 MB of target, since 32 bytes
// of alias stand for one byte: 0x2000000 / 32 = 0x100000.
constexpr hwaddr bitband_input_addr[2] = {0x20000000, 0x40000000};
constexpr hwaddr bitband_output_addr[2] = {0x22000000, 0x42000000};

constexpr hwaddr PPB_BASE = 0xe0000000;
constexpr uint64_t PPB_SIZE = 0x100000;
constexpr hwaddr RAS_BASE = 0xe0005000;
constexpr hwaddr SCS_BASE = 0xe000e000;
constexpr hwaddr SCS_NS_BASE = 0xe002e000;
// Applied to both SCS_BASE and SCS_NS_BASE, so the timer sits at the same place in the Secure view
// and in the alias.
constexpr hwaddr SYSTICK_OFFSET = 0x10;
constexpr uint64_t SYSTICK_SIZE = 0xe0;

// The bit-band alias.

/// The word of the window that holds the bit that `offset` names, aligned to the access.
hwaddr bitband_addr(BitBandState* s, hwaddr offset, unsigned size) {
    // Each alias word stands for one bit, so 32 alias bytes cover one target byte. With base
    // 0x20000000, offset 0x64 gives byte 3, address 0x20000003; a 4-byte access is then aligned
    // down to 0x20000000. The OR works as an addition only while the low 20 bits of the base are
    // zero.
    const hwaddr addr = s->base | ((offset >> 5) & 0xfffff);
    return addr & ~hwaddr(size - 1);
}

MemTxResult bitband_read(BitBandState* s, hwaddr offset, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    // Four bytes are enough because bitband_ops admits no wider access.
    uint8_t buf[4] = {};
    const MemTxResult res =
        address_space_read_bytes(&s->source_as, bitband_addr(s, offset, size), attrs, std::span<uint8_t>(buf, size));
    if (res != MEMTX_OK) {
        return res;
    }
    // The bit number is taken within the unit just read, so it has to match the alignment done in
    // bitband_addr. Offset 0x64 names bit 25: a 4-byte access finds it in buf[3], bit 1, while a
    // 1-byte access has already moved to byte 3 and finds it in buf[0], bit 1. The guest reads 0
    // or 1, whatever the width.
    const unsigned bit = (offset >> 2) & (size * 8 - 1);
    *data = (buf[bit >> 3] >> (bit & 7)) & 1;
    return MEMTX_OK;
}

// Changes one bit by reading the surrounding unit, editing it and writing the whole unit back with
// the same size and attributes. A failed read returns before anything is written.
MemTxResult bitband_write(BitBandState* s, hwaddr offset, uint64_t value, unsigned size, MemTxAttrs attrs) {
    const hwaddr addr = bitband_addr(s, offset, size);
    uint8_t buf[4] = {};
    const std::span<uint8_t> bytes(buf, size);
    const MemTxResult res = address_space_read_bytes(&s->source_as, addr, attrs, bytes);
    if (res != MEMTX_OK) {
        return res;
    }
    const unsigned bit = (offset >> 2) & (size * 8 - 1);
    const uint8_t mask = uint8_t(1u << (bit & 7));
    // Only bit 0 of the value counts: 0xff sets the target bit, 0xfe clears it.
    if (value & 1) {
        buf[bit >> 3] |= mask;
    } else {
        buf[bit >> 3] &= uint8_t(~mask);
    }
    return address_space_write(&s->source_as, addr, attrs, bytes);
}

// The valid and implemented sizes agree, so the handlers see the guest's own access width and
// repeat it on the target.
constexpr MemoryRegionOps bitband_ops{
    .read_with_attrs = hook<bitband_read>,
    .write_with_attrs = hook<bitband_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void bitband_init(BitBandState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bitband_ops, s, "bitband", BITBAND_ALIAS_SIZE);
    sysbus_init_mmio(s, &s->iomem);
}

void bitband_realize(BitBandState* s, Error** errp) {
    // The handlers go through source_as, which can be built only once the link is set; realize
    // therefore fails early without it.
    if (!s->source_memory) {
        error_set_msg(errp, "source-memory property not set");
        return;
    }
    address_space_setup(&s->source_as, s->source_memory, "bitband-source");
}

void bitband_unrealize(BitBandState* s) { address_space_teardown(&s->source_as); }

// The base is an address within source-memory, and must be set before the first access since
// bitband_addr reads it each time.
constexpr Property bitband_properties[] = {
    PROPERTY(BitBandState, base, "base", 0),
    PROPERTY_LINK(BitBandState, source_memory, "source-memory", TYPE_MEMORY_REGION),
};

void bitband_class_init(DeviceClass* dc) {
    dc->realize = hook<bitband_realize>;
    dc->unrealize = hook<bitband_unrealize>;
    device_class_set_props(dc, bitband_properties);
}

const TypeRegistration<BitBandState> bitband_type{{
    .name = TYPE_BITBAND,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bitband_init>,
    .class_init = hook<bitband_class_init>,
}};

// The private peripheral bus.

MemTxResult ppb_default_read(ARMv7MState*, hwaddr addr, uint64_t* data, unsigned, MemTxAttrs attrs) {
    log_unimp("Read of unassigned area of PPB: offset 0x%x\n", uint32_t(addr));
    *data = 0;
    // Privileged code reads zero and carries on, while an unprivileged access gets a bus error.
    // The write handler follows the same rule and drops the value.
    return attrs.user ? MEMTX_ERROR : MEMTX_OK;
}

MemTxResult ppb_default_write(ARMv7MState*, hwaddr addr, uint64_t, unsigned, MemTxAttrs attrs) {
    log_unimp("Write of unassigned area of PPB: offset 0x%x\n", uint32_t(addr));
    return attrs.user ? MEMTX_ERROR : MEMTX_OK;
}

constexpr MemoryRegionOps ppb_default_ops{
    .read_with_attrs = hook<ppb_default_read>,
    .write_with_attrs = hook<ppb_default_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
};

/// A Secure access to a Non-secure alias reaches the target as a Non-secure one; a Non-secure access goes no further.
MemTxResult ns_alias_access(MemoryRegion* target, hwaddr addr, uint64_t* data, unsigned size, MemTxAttrs attrs,
                            bool is_write) {
    // The alias behaves like unassigned space for a Non-secure caller: reads give zero, writes are
    // ignored, and unprivileged accesses fail.
    if (!attrs.secure) {
        if (!is_write) {
            *data = 0;
        }
        return attrs.user ? MEMTX_ERROR : MEMTX_OK;
    }
    // The attributes are a by-value copy, so the caller's stay as they were. Clearing the flag is
    // what makes the target pick its Non-secure bank.
    attrs.secure = 0;
    return is_write ? memory_region_io_write(target, addr, *data, size_memop(size), attrs)
                    : memory_region_io_read(target, addr, data, size_memop(size), attrs);
}

MemTxResult sysreg_ns_read(ARMv7MState* s, hwaddr addr, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    // The target is the same region that realize attaches at SCS_BASE, and the offset carries over
    // unchanged: 0xe002ed08 reaches offset 0xd08, the register also seen at 0xe000ed08.
    return ns_alias_access(sysbus_mmio_get_region(&s->nvic, 0), addr, data, size, attrs, false);
}

MemTxResult sysreg_ns_write(ARMv7MState* s, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs attrs) {
    return ns_alias_access(sysbus_mmio_get_region(&s->nvic, 0), addr, &data, size, attrs, true);
}

MemTxResult systick_ns_read(ARMv7MState* s, hwaddr addr, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    // Goes through systickmem instead of straight to a timer: with the secure flag cleared by
    // ns_alias_access, banked_systick then selects M_REG_NS.
    return ns_alias_access(&s->systickmem, addr, data, size, attrs, false);
}

MemTxResult systick_ns_write(ARMv7MState* s, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs attrs) {
    return ns_alias_access(&s->systickmem, addr, &data, size, attrs, true);
}

constexpr MemoryRegionOps sysreg_ns_ops{
    .read_with_attrs = hook<sysreg_ns_read>,
    .write_with_attrs = hook<sysreg_ns_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

constexpr MemoryRegionOps systick_ns_ops{
    .read_with_attrs = hook<systick_ns_read>,
    .write_with_attrs = hook<systick_ns_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

/// The SysTick of the access's security state.
MemoryRegion* banked_systick(ARMv7MState* s, MemTxAttrs attrs) {
    // The Secure bank is set up only for a CPU with the Security Extension, so on other CPUs
    // accesses have to arrive with the secure flag clear.
    return sysbus_mmio_get_region(&s->systick[attrs.secure ? M_REG_S : M_REG_NS], 0);
}

MemTxResult v7m_systick_read(ARMv7MState* s, hwaddr addr, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    return memory_region_io_read(banked_systick(s, attrs), addr, data, size_memop(size), attrs);
}

MemTxResult v7m_systick_write(ARMv7MState* s, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs attrs) {
    return memory_region_io_write(banked_systick(s, attrs), addr, data, size_memop(size), attrs);
}

constexpr MemoryRegionOps v7m_systick_ops{
    .read_with_attrs = hook<v7m_systick_read>,
    .write_with_attrs = hook<v7m_systick_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// The container.

void armv7m_instance_init(ARMv7MState* s) {
    memory_region_init_container(&s->container, s, "armv7m-container", UINT64_MAX);
    object_initialize_child(s, "nvic", &s->nvic, TYPE_NVIC);
    // Lets the container's user size the NVIC before realize, which is when the NVIC itself is
    // realized.
    object_property_add_alias(s, "num-irq", &s->nvic, "num-irq");
    object_initialize_child(s, "systick-reg-ns", &s->systick[M_REG_NS], TYPE_SYSTICK);
    // The Secure SysTick is initialised at realize, for a CPU with the Security Extension.
    for (BitBandState& b : s->bitband) {
        object_initialize_child(s, "bitband[*]", &b, TYPE_BITBAND);
    }
    // The clock inputs exist from initialisation on so that they can be connected before realize,
    // which rejects an unconnected cpuclk.
    s->refclk = zdev_init_clock_in(s, "refclk");
    s->cpuclk = zdev_init_clock_in(s, "cpuclk");
}

/// Sets a property of the CPU only if its model has it.
bool armv7m_set_cpu_bool(ARMv7MState* s, const char* name, bool value, Error** errp) {
    // A missing property counts as success, so false means a set that failed, with the reason left
    // in errp. The checks chained in realize rely on this.
    return !object_property_find(s->cpu, name) || object_property_set_bool(s->cpu, name, value, errp);
}

/// Hands a feature of the board's choice to the CPU. The board may take a feature away but gives none back: one that
/// the CPU's own configuration (the -cpu option's features) switched off stays off.
bool armv7m_limit_cpu_feature(ARMv7MState* s, const char* name, bool board_has_it, Error** errp) {
    return board_has_it || armv7m_set_cpu_bool(s, name, false, errp);
}

bool armv7m_set_cpu_uint(ARMv7MState* s, const char* name, uint32_t value, Error** errp) {
    return !object_property_find(s->cpu, name) || object_property_set_uint(s->cpu, name, value, errp);
}

// Brings up one timer bank, which must already be initialised as a child. The clocks are attached
// before the timer is realized, and its interrupt goes to the NVIC's trigger input of the same
// bank number, so the NVIC has to be ready first.
bool armv7m_realize_systick(ARMv7MState* s, int bank, Error** errp) {
    SysTickState* st = &s->systick[bank];
    zdev_connect_clock_in(st, "refclk", s->refclk);
    zdev_connect_clock_in(st, "cpuclk", s->cpuclk);
    if (!sysbus_realize(st, errp)) {
        return false;
    }
    sysbus_connect_irq(st, 0, zdev_get_gpio_in_named(&s->nvic, "systick-trigger", bank));
    return true;
}

void armv7m_realize(ARMv7MState* s, Error** errp) {
    if (!s->board_memory) {
        error_set_msg(errp, "memory property was not set");
        return;
    }
    if (!clock_has_source(s->cpuclk)) {
        error_set_msg(errp, "armv7m: cpuclk must be connected");
        return;
    }
    // Priority -1 keeps the board's memory beneath the system registers and bit-band windows,
    // which would otherwise compete with whatever the board maps at those addresses.
    memory_region_attach_subregion_prio(&s->container, 0, s->board_memory, -1);

    // The CPU is created here and not at initialisation because its type is itself a property of
    // the container.
    Object* cpuobj = object_new_with_props(s->cpu_type, s, "cpu", {}, errp);
    if (!cpuobj) {
        return;
    }
    s->cpu = ARM_CPU(cpuobj);
    // The CPU is given the container, not the bare board memory; that is how its accesses reach
    // the windows attached below.
    object_property_set_link(s->cpu, "memory", &s->container, &error_abort);
    if (object_property_find(s->cpu, "idau")) {
        object_property_set_link(s->cpu, "idau", s->idau, &error_abort);
    }
    // These have to be set before the CPU is realized. The chain stops at the first failure, so
    // errp is filled at most once.
    if (!armv7m_set_cpu_uint(s, "init-svtor", s->init_svtor, errp) ||
        !armv7m_set_cpu_uint(s, "init-nsvtor", s->init_nsvtor, errp) ||
        !armv7m_set_cpu_bool(s, "start-powered-off", s->start_powered_off, errp) ||
        !armv7m_limit_cpu_feature(s, "vfp", s->vfp, errp) || !armv7m_limit_cpu_feature(s, "dsp", s->dsp, errp)) {
        return;
    }

    // Each refuses to realize without the other.
    ARMCPUState* env = &s->cpu->env;
    env->nvic = &s->nvic;
    env->nvic_ops = &armv7m_nvic_ops;
    s->nvic.cpu = s->cpu;
    if (!zdev_realize(s->cpu, nullptr, errp) || !sysbus_realize(&s->nvic, errp)) {
        return;
    }

    // Republishes the NVIC's lines on the container, so that boards can wire interrupts, the reset
    // request and NMI without reaching into the child.
    zdev_pass_gpios(&s->nvic, s);
    zdev_pass_gpios(&s->nvic, s, "SYSRESETREQ");
    zdev_pass_gpios(&s->nvic, s, "NMI");

    // A backstop for 0xe0000000 to 0xe00fffff: at priority -1 it answers just those addresses that
    // no higher window claims.
    memory_region_init_with_ops(&s->defaultmem, s, &ppb_default_ops, s, "nvic-default", PPB_SIZE);
    memory_region_attach_subregion_prio(&s->container, PPB_BASE, &s->defaultmem, -1);

    sysbus_connect_irq(&s->nvic, 0, zdev_get_gpio_in(s->cpu, ARM_CPU_IRQ));
    memory_region_attach_subregion(&s->container, SCS_BASE, sysbus_mmio_get_region(&s->nvic, 0));

    const bool v8 = arm_feature(env, ARM_FEATURE_V8);
    if (v8) {
        memory_region_init_with_ops(&s->sysreg_ns_mem, s, &sysreg_ns_ops, s, "nvic_sysregs_ns", 0x1000);
        memory_region_attach_subregion(&s->container, SCS_NS_BASE, &s->sysreg_ns_mem);
    }

    if (!armv7m_realize_systick(s, M_REG_NS, errp)) {
        return;
    }
    // Whether a Secure bank is needed depends on the CPU's features, which are unknown until the
    // CPU exists; hence this child is initialised here and not with its Non-secure twin.
    if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
        object_initialize_child(s, "systick-reg-s", &s->systick[M_REG_S], TYPE_SYSTICK);
        if (!armv7m_realize_systick(s, M_REG_S, errp)) {
            return;
        }
    }

    memory_region_init_with_ops(&s->systickmem, s, &v7m_systick_ops, s, "v7m_systick", SYSTICK_SIZE);
    // Covers 0xe000e010 to 0xe000e0ef. Priority 1 lifts it over the NVIC's register region, which
    // would otherwise answer for the timer registers where the two overlap.
    memory_region_attach_subregion_prio(&s->container, SCS_BASE + SYSTICK_OFFSET, &s->systickmem, 1);
    if (v8) {
        memory_region_init_with_ops(&s->systick_ns_mem, s, &systick_ns_ops, s, "v7m_systick_ns", SYSTICK_SIZE);
        memory_region_attach_subregion_prio(&s->container, SCS_NS_BASE + SYSTICK_OFFSET, &s->systick_ns_mem, 1);
    }

    // The RAS register block is added only if the CPU's ID register reports the feature; without
    // it, the address falls through to the default region.
    if (ID_PFR0::RAS.get(s->cpu->isar.id_pfr0)) {
        object_initialize_child(s, "armv7m-ras", &s->ras, TYPE_ARMV7M_RAS);
        if (!sysbus_realize(&s->ras, errp)) {
            return;
        }
        memory_region_attach_subregion_prio(&s->container, RAS_BASE, sysbus_mmio_get_region(&s->ras, 0), 1);
    }

    for (size_t i = 0; i < s->bitband.size(); i++) {
        BitBandState* b = &s->bitband[i];
        // Both children were created at initialisation, before the property could be known, so
        // unwanted ones are removed here instead of being left unrealized.
        if (!s->enable_bitband) {
            object_unparent(b);
            continue;
        }
        object_property_set_uint(b, "base", bitband_input_addr[i], &error_abort);
        // The source is the board's memory and not the container, so a bit-band access cannot loop
        // back into the alias or reach the system registers. Addresses still match, because that
        // memory sits at offset 0 of the container.
        object_property_set_link(b, "source-memory", s->board_memory, &error_abort);
        if (!sysbus_realize(b, errp)) {
            return;
        }
        memory_region_attach_subregion(&s->container, bitband_output_addr[i], sysbus_mmio_get_region(b, 0));
    }
}

// Covers the container's two clocks only; the state of the child devices is not part of this
// description.
constexpr VMStateField armv7m_fields[] = {VMSTATE(ARMv7MState, refclk), VMSTATE(ARMv7MState, cpuclk)};
constexpr VMStateDescription armv7m_vmstate{
    .name = "armv7m",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = armv7m_fields,
};

// Because vfp and dsp default to true, a board that says nothing leaves the CPU's features alone.
// Bit-banding is the opposite: a board has to ask for it.
constexpr Property armv7m_properties[] = {
    PROPERTY(ARMv7MState, cpu_type, "cpu-type"),
    PROPERTY_LINK(ARMv7MState, board_memory, "memory", TYPE_MEMORY_REGION),
    PROPERTY_LINK(ARMv7MState, idau, "idau", TYPE_OBJECT),
    PROPERTY(ARMv7MState, init_svtor, "init-svtor", 0),
    PROPERTY(ARMv7MState, init_nsvtor, "init-nsvtor", 0),
    PROPERTY(ARMv7MState, enable_bitband, "enable-bitband", false),
    PROPERTY(ARMv7MState, start_powered_off, "start-powered-off", false),
    PROPERTY(ARMv7MState, vfp, "vfp", true),
    PROPERTY(ARMv7MState, dsp, "dsp", true),
};

void armv7m_class_init(DeviceClass* dc) {
    dc->realize = hook<armv7m_realize>;
    dc->vmsd = &armv7m_vmstate;
    device_class_set_props(dc, armv7m_properties);
}

const TypeRegistration<ARMv7MState> armv7m_type{{
    .name = TYPE_ARMV7M,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<armv7m_instance_init>,
    .class_init = hook<armv7m_class_init>,
}};

void armv7m_reset(CPU* s) { cpu_reset(s); }

}  // namespace

void armv7m_boot_image_load(ARMCPU* cpu, const char* filename, hwaddr mem_base, int mem_size) {
    // The image goes where the CPU looks for its vector table: the Secure view when there is one.
    AddressSpace* as = cpu_address_space_get(cpu, arm_feature(&cpu->env, ARM_FEATURE_EL3) ? 1 : 0);
    // Without a filename nothing is loaded, but the reset handler is still registered below.
    if (filename) {
        uint64_t entry = 0;
        // ELF is tried first and is placed by the addresses in the file. If that fails, the file
        // is loaded as a raw image at mem_base, limited to mem_size, which must not be negative
        // because it is cast to unsigned. The ELF entry point is not used, since the CPU starts
        // from its vector table.
        int64_t size = load_elf_as(filename, {.entry = &entry, .elf_machine = EM_ARM, .clear_lsb = true, .as = as});
        if (size < 0) {
            size = load_image_targphys_as(filename, mem_base, uint64_t(mem_size), as);
        }
        if (size < 0) {
            error_report_msg("Could not load kernel '%s'", filename);
            exit(1);
        }
    }
    // CPUs are not devices on the reset tree; the reset also fetches the vector table again.
    zova_register_reset({armv7m_reset, cpu});
}

}  // namespace zova
