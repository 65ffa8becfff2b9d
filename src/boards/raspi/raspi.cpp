// The Raspberry Pi boards. Each is defined by its board revision word, from which its name, SoC, CPU count and
// RAM size follow. The board maps RAM, creates the SoC, plugs an SD card, optionally loads a firmware image and
// boots through the ARM boot loader, with the secondary cores waiting in a mailbox loop (BCM2836) or a spin
// table (BCM2837).

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/raspi/bcm2836.h"
#include "host/block/core/drive.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/bus.h"
#include "machine/device/properties.h"
#include "machine/loader/loader.h"
#include "machine/loader/rom.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_RASPI_MACHINE[] = "raspi-common-machine";

constexpr hwaddr SMPBOOT_ADDR = 0x300;  // this value is hard-coded in the stubs below
constexpr hwaddr MVBAR_ADDR = 0x400;    // secure vectors
constexpr hwaddr BOARDSETUP_ADDR = MVBAR_ADDR + 0x20;
constexpr hwaddr FIRMWARE_ADDR_2 = 0x8000;   // where the 32-bit firmware is loaded
constexpr hwaddr FIRMWARE_ADDR_3 = 0x80000;  // where the 64-bit firmware is loaded
constexpr hwaddr SPINTABLE_ADDR = 0xd8;      // release addresses of the 64-bit secondaries
constexpr int MACH_TYPE_BCM2708 = 3138;      // the board id that Linux knows the family by

struct RaspiMachine : Machine {
    Bcm283x soc;
    ArmBootInfo binfo;
};

struct RaspiMachineClass : MachineClass {
    uint32_t board_rev = 0;
};

constexpr ObjectCast<RaspiMachine> RASPI_MACHINE{TYPE_RASPI_MACHINE};

[[maybe_unused]] constexpr ClassCast<RaspiMachineClass> RASPI_MACHINE_CLASS{TYPE_RASPI_MACHINE};

constexpr ClassOf<RaspiMachineClass> RASPI_MACHINE_GET_CLASS{TYPE_RASPI_MACHINE};

// The new-style board revision word.
constexpr uint32_t rev_code_revision(uint32_t rev) { return rev & 0xf; }
constexpr uint32_t rev_code_type(uint32_t rev) { return (rev >> 4) & 0xff; }
constexpr uint32_t rev_code_processor(uint32_t rev) { return (rev >> 12) & 0xf; }
constexpr uint32_t rev_code_memory_size(uint32_t rev) { return (rev >> 20) & 0x7; }
constexpr bool rev_code_style(uint32_t rev) { return (rev >> 23) & 0x1; }

struct SocProperty {
    const char* type;
    int cores_count;
};

constexpr SocProperty soc_property[] = {
    {TYPE_BCM2835, 1},
    {TYPE_BCM2836, BCM283X_NCPUS},
    {TYPE_BCM2837, BCM283X_NCPUS},
};

int board_processor_id(uint32_t board_rev) {
    assert(rev_code_style(board_rev) && "FIELD_EX32(board_rev, REV_CODE, STYLE)");
    const uint32_t proc_id = rev_code_processor(board_rev);
    assert(proc_id < std::size(soc_property) && soc_property[proc_id].type &&
           "proc_id < ARRAY_SIZE(soc_property) && soc_property[proc_id].type");
    return int(proc_id);
}

uint64_t board_ram_size(uint32_t board_rev) {
    assert(rev_code_style(board_rev) && "FIELD_EX32(board_rev, REV_CODE, STYLE)");
    return uint64_t{256} * MiB << rev_code_memory_size(board_rev);
}

const char* board_soc_type(uint32_t board_rev) { return soc_property[board_processor_id(board_rev)].type; }

int cores_count(uint32_t board_rev) { return soc_property[board_processor_id(board_rev)].cores_count; }

const char* board_type(uint32_t board_rev) {
    static constexpr const char* types[] = {
        "A",    "B",   "A+",    "B+",     "2B",  "Alpha", "CM1",   nullptr, "3B",
        "Zero", "CM3", nullptr, "Zero W", "3B+", "3A+",   nullptr, "CM3+",  "4B",
    };
    assert(rev_code_style(board_rev));
    const uint32_t bt = rev_code_type(board_rev);
    if (bt >= std::size(types) || !types[bt]) {
        return "Unknown";
    }
    return types[bt];
}

void raspi_write_smpboot(ARMCPU* cpu, const ArmBootInfo* info) {
    // Each secondary calls the board setup, then polls its mailbox 3 in the local interrupt controller
    // (0x400000cc + 16 x core) until a start address arrives, clears it and jumps there. Between two polls it
    // counts down in registers for a while: a read of the mailbox takes the big lock, and three cores polling
    // without a pause kept the boot core from it for most of the boot on a busy host.
    static constexpr uint32_t smpboot[] = {
        0xe1a0e00f,  // mov   lr, pc
        0xe3a0fe42,  // mov   pc, #0x420       @ board setup
        0xee100fb0,  // mrc   p15, 0, r0, c0, c0, 5
        0xe7e10050,  // ubfx  r0, r0, #0, #2   @ core number
        0xe59f5020,  // ldr   r5, =0x400000CC
        0xe320f001,  // 1: yield
        0xe3a04801,  // mov   r4, #0x10000
        0xe2544001,  // 2: subs r4, r4, #1
        0x1afffffd,  // bne   2b
        0xe7953200,  // ldr   r3, [r5, r0, lsl #4]
        0xe3530000,  // cmp   r3, #0
        0x0afffff8,  // beq   1b
        0xe7853200,  // str   r3, [r5, r0, lsl #4]
        0xe12fff13,  // bx    r3
        0x400000cc,  // mailbox 3 read/clear of core 0
    };
    static_assert(SMPBOOT_ADDR + sizeof(smpboot) <= MVBAR_ADDR, "the stub runs into the secure vectors");
    static_assert((BOARDSETUP_ADDR & 0xf) == 0 && BOARDSETUP_ADDR >> 4 <= 0xff, "the address is encoded in the stub");
    rom_add_blob_fixed_as("raspi_smpboot", bytes_of(smpboot), info->smp_loader_start,
                          arm_boot_address_space(cpu, info));
}

void raspi_write_smpboot64(ARMCPU* cpu, const ArmBootInfo* info) {
    AddressSpace* as = arm_boot_address_space(cpu, info);
    // Each secondary waits for an event, reads its release address from the spin table and jumps there once
    // it is not zero, with x0 to x3 cleared as the kernel's boot protocol asks.
    static constexpr uint32_t smpboot[] = {
        0xd2801b05,  //        mov     x5, 0xd8
        0xd53800a6,  //        mrs     x6, mpidr_el1
        0x924004c6,  //        and     x6, x6, #0x3
        0xd503205f,  // spin:  wfe
        0xf86678a4,  //        ldr     x4, [x5,x6,lsl #3]
        0xb4ffffc4,  //        cbz     x4, spin
        0xd2800000,  //        mov     x0, #0x0
        0xd2800001,  //        mov     x1, #0x0
        0xd2800002,  //        mov     x2, #0x0
        0xd2800003,  //        mov     x3, #0x0
        0xd61f0080,  //        br      x4
    };
    static constexpr uint64_t spintables[] = {0, 0, 0, 0};
    static_assert(SMPBOOT_ADDR + sizeof(smpboot) <= 0x400, "the stub runs past its space");
    rom_add_blob_fixed_as("raspi_smpboot", bytes_of(smpboot), info->smp_loader_start, as);
    rom_add_blob_fixed_as("raspi_spintables", bytes_of(spintables), SPINTABLE_ADDR, as);
}

void raspi_write_board_setup(ARMCPU* cpu, const ArmBootInfo* info) {
    arm_write_secure_board_setup_dummy_smc(cpu, info, MVBAR_ADDR);
}

void raspi_reset_secondary(ARMCPU* cpu, const ArmBootInfo* info) { cpu_set_pc(cpu, info->smp_loader_start); }

void setup_boot(RaspiMachine* s, Machine* machine, int processor_id, uint64_t ram_size) {
    ArmBootInfo* binfo = &s->binfo;
    binfo->board_id = MACH_TYPE_BCM2708;
    binfo->ram_size = ram_size;

    hwaddr firmware_addr = 0;
    if (processor_id <= 1) {  // BCM2835 and BCM2836
        binfo->board_setup_addr = BOARDSETUP_ADDR;
        binfo->write_board_setup_stub = raspi_write_board_setup;
        binfo->secure_board_setup = true;
        binfo->secure_boot = true;
        firmware_addr = FIRMWARE_ADDR_2;
    } else {
        firmware_addr = FIRMWARE_ADDR_3;
    }
    if (processor_id == 1) {
        binfo->smp_loader_start = SMPBOOT_ADDR;
        binfo->write_secondary_stub = raspi_write_smpboot;
        binfo->reset_secondary_cpu = raspi_reset_secondary;
    } else if (processor_id == 2) {
        binfo->smp_loader_start = SMPBOOT_ADDR;
        binfo->write_secondary_stub = raspi_write_smpboot64;
        binfo->reset_secondary_cpu = raspi_reset_secondary;
    }

    if (!machine->firmware.empty()) {
        const char* file = machine->firmware.c_str();
        const int64_t size = load_image_targphys(file, firmware_addr, binfo->ram_size - firmware_addr);
        if (size < 0) {
            error_report_msg("Failed to load firmware from %s", file);
            exit(1);
        }
        binfo->entry_point = firmware_addr;
        binfo->firmware_present = true;
    }
    arm_load_kernel(s->soc.cpu[0], machine, binfo);
}

void raspi_machine_init(Machine* machine) {
    RaspiMachine* s = RASPI_MACHINE(machine);
    const RaspiMachineClass* mc = RASPI_MACHINE_GET_CLASS(machine);
    const uint32_t board_rev = mc->board_rev;
    const uint64_t ram_size = board_ram_size(board_rev);

    board_require_ram_size(machine, ram_size);
    memory_region_attach_subregion_prio(get_system_memory_root(), 0, machine->ram, 0);

    object_initialize_child(s, "soc", &s->soc, sizeof(s->soc), board_soc_type(board_rev));
    object_property_add_const_link(&s->soc, "ram", machine->ram);
    object_property_set_int(&s->soc, "board-rev", board_rev, &error_abort);
    zdev_realize(&s->soc, nullptr, &error_fatal);

    Bus* bus = zdev_get_child_bus(&s->soc, "sd-bus");
    if (!bus) {
        error_report_msg("No SD bus found in SOC object");
        exit(1);
    }
    sd_card_plug(bus, drive_get(IF_SD, 0, 0));

    const uint64_t vcram_size = object_property_get_uint(&s->soc, "vcram-size", &error_abort);
    // The video RAM at the top is not the kernel's.
    setup_boot(s, machine, board_processor_id(board_rev), machine->ram_size - vcram_size);
}

void raspi_machine_class_common_init(MachineClass* mc, uint32_t board_rev) {
    // Class records last as long as the process, and so do the texts they point at; a deque keeps them in place.
    static std::deque<std::string>& descriptions = *new std::deque<std::string>;
    mc->desc = descriptions
                   .emplace_back(string_printf("Raspberry Pi %s (revision 1.%u)", board_type(board_rev),
                                               rev_code_revision(board_rev)))
                   .c_str();
    mc->block_default_type = IF_SD;
    mc->no_parallel = true;
    mc->no_floppy = true;
    mc->no_cdrom = true;
    mc->init = raspi_machine_init;
    mc->default_cpus = mc->min_cpus = mc->max_cpus = cores_count(board_rev);
    mc->default_ram_size = board_ram_size(board_rev);
    mc->default_ram_id = "ram";
}

template <uint32_t BoardRev>
void raspi_class_init(RaspiMachineClass* rmc) {
    rmc->board_rev = BoardRev;
    raspi_machine_class_common_init(rmc, BoardRev);
}

const TypeRegistration<RaspiMachine, RaspiMachineClass> raspi_machine_type{{
    .name = TYPE_RASPI_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
}};

const TypeRegistration<> raspi0_type{{
    .name = "raspi0-machine",
    .parent = TYPE_RASPI_MACHINE,
    .class_init = hook<raspi_class_init<0x920092>>,
}};

const TypeRegistration<> raspi1ap_type{{
    .name = "raspi1ap-machine",
    .parent = TYPE_RASPI_MACHINE,
    .class_init = hook<raspi_class_init<0x900021>>,
}};

const TypeRegistration<> raspi2b_type{{
    .name = "raspi2b-machine",
    .parent = TYPE_RASPI_MACHINE,
    .class_init = hook<raspi_class_init<0xa21041>>,
}};

const TypeRegistration<> raspi3ap_type{{
    .name = "raspi3ap-machine",
    .parent = TYPE_RASPI_MACHINE,
    .class_init = hook<raspi_class_init<0x9020e0>>,
}};

const TypeRegistration<> raspi3b_type{{
    .name = "raspi3b-machine",
    .parent = TYPE_RASPI_MACHINE,
    .class_init = hook<raspi_class_init<0xa02082>>,
}};

}  // namespace
}  // namespace zova
