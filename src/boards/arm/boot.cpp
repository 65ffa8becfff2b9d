// The boot loader of the A-profile boards. Images, stubs and the device tree are ROM blobs, so that every
// system reset copies them back and re-creates the boot state exactly; do_cpu_reset then puts each CPU where
// firmware would have left it.

#include "boards/arm/boot.h"

#include <libfdt.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/sysregs/fields.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "hw/nvram/fw_cfg.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/interfaces.h"
#include "machine/device/reset.h"
#include "machine/loader/loader.h"
#include "machine/loader/rom.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/data_dirs.h"
#include "machine/runstate/settings.h"

namespace zova {
namespace {

constexpr hwaddr KERNEL_ARGS_ADDR = 0x100;
constexpr hwaddr KERNEL_NOLOAD_ADDR = 0x02000000;
constexpr hwaddr KERNEL_LOAD_ADDR = 0x00010000;
constexpr hwaddr KERNEL64_LOAD_ADDR = 0x00080000;
constexpr uint32_t ARM64_MAGIC_OFFSET = 56;
constexpr uint32_t ARM64_MAGIC = 0x644d5241;  // "ARM\x64"
constexpr size_t BOOTLOADER_MAX_SIZE = 4096;

constexpr int EM_ARM = 40;
constexpr int EM_AARCH64 = 183;
constexpr uint32_t EF_ARM_BE8 = 0x00800000;

enum BootStubFixup : uint32_t {
    STUB_FIX_NONE,
    STUB_FIX_END,
    STUB_FIX_BOARD_ID,
    STUB_FIX_BOARD_SETUP,
    STUB_FIX_ARG_LO,
    STUB_FIX_ARG_HI,
    STUB_FIX_ENTRY_LO,
    STUB_FIX_ENTRY_HI,
    STUB_FIX_GIC_CPU,
    STUB_FIX_RELEASE_ADDR,
    STUB_FIX_DSB,
    STUB_FIX_MAX,
};

struct BootStubWord {
    uint32_t insn;
    BootStubFixup fixup;
};

constexpr BootStubWord bootloader_aarch64[] = {
    {0x580000c0, STUB_FIX_NONE},  // ldr x0, arg ; Load the lower 32-bits of DTB
    {0xaa1f03e1, STUB_FIX_NONE},  // mov x1, xzr
    {0xaa1f03e2, STUB_FIX_NONE},  // mov x2, xzr
    {0xaa1f03e3, STUB_FIX_NONE},  // mov x3, xzr
    {0x58000084, STUB_FIX_NONE},  // ldr x4, entry ; Load the lower 32-bits of kernel entry
    {0xd61f0080, STUB_FIX_NONE},  // br x4      ; Jump to the kernel entry point
    {0, STUB_FIX_ARG_LO},         // arg: .word @DTB Lower 32-bits
    {0, STUB_FIX_ARG_HI},         // .word @DTB Higher 32-bits
    {0, STUB_FIX_ENTRY_LO},       // entry: .word @Kernel Entry Lower 32-bits
    {0, STUB_FIX_ENTRY_HI},       // .word @Kernel Entry Higher 32-bits
    {0, STUB_FIX_END},
};

// The first three words call the board setup stub; boards without one start at word 3.
constexpr BootStubWord bootloader[] = {
    {0xe28fe004, STUB_FIX_NONE},  // add lr, pc, #4
    {0xe51ff004, STUB_FIX_NONE},  // ldr pc, [pc, #-4]
    {0, STUB_FIX_BOARD_SETUP},    // board setup address
    {0xe3a00000, STUB_FIX_NONE},  // mov r0, #0
    {0xe59f1004, STUB_FIX_NONE},  // ldr r1, [pc, #4]
    {0xe59f2004, STUB_FIX_NONE},  // ldr r2, [pc, #4]
    {0xe59ff004, STUB_FIX_NONE},  // ldr pc, [pc, #4]
    {0, STUB_FIX_BOARD_ID},      {0, STUB_FIX_ARG_LO}, {0, STUB_FIX_ENTRY_LO}, {0, STUB_FIX_END},
};
constexpr size_t BOOTLOADER_SETUP_WORDS = 3;

// Secondary CPUs enable their GIC CPU interface and wait for a start address in the release word.
constexpr BootStubWord smpboot[] = {
    {0xe59f2028, STUB_FIX_NONE},  // ldr r2, gic_cpu_if
    {0xe59f0028, STUB_FIX_NONE},  // ldr r0, bootreg_addr
    {0xe3a01001, STUB_FIX_NONE},  // mov r1, #1
    {0xe5821000, STUB_FIX_NONE},  // str r1, [r2] - set GICC_CTLR.Enable
    {0xe3a010ff, STUB_FIX_NONE},  // mov r1, #0xff
    {0xe5821004, STUB_FIX_NONE},  // str r1, [r2, 4] - set GIC_PMR.Priority to 0xff
    {0, STUB_FIX_DSB},            // dsb
    {0xe320f003, STUB_FIX_NONE},  // wfi
    {0xe5901000, STUB_FIX_NONE},  // ldr r1, [r0]
    {0xe1110001, STUB_FIX_NONE},  // tst r1, r1
    {0x0afffffb, STUB_FIX_NONE},  // beq <wfi>
    {0xe12fff11, STUB_FIX_NONE},  // bx  r1
    {0, STUB_FIX_GIC_CPU},        // gic_cpu_if: .word 0x....
    {0, STUB_FIX_RELEASE_ADDR},   // bootreg_addr: .word 0x....
    {0, STUB_FIX_END},
};

bool cpu_is_aarch64(const ARMCPU* cpu) { return arm_feature(&cpu->env, ARM_FEATURE_AARCH64); }

/// Emits a stub with its fix-ups, little-endian, as the ROM blob `name`.
void arm_boot_write_stub(const char* name, AddressSpace* as, hwaddr addr, std::span<const BootStubWord> table,
                         const uint32_t (&fixups)[STUB_FIX_MAX]) {
    std::vector<uint8_t> code;
    for (const BootStubWord& word : table) {
        if (word.fixup == STUB_FIX_END) {
            break;
        }
        uint32_t insn = word.insn;
        if (word.fixup != STUB_FIX_NONE) {
            assert(word.fixup > STUB_FIX_END && word.fixup < STUB_FIX_MAX);
            insn = fixups[word.fixup];
        }
        for (int i = 0; i < 4; i++) {
            code.push_back(uint8_t(insn >> (8 * i)));
        }
    }
    assert(code.size() < BOOTLOADER_MAX_SIZE);
    rom_add_blob_fixed_as(name, code, addr, as);
}

/// The ATAGS list that the kernel finds at its argument address.
std::vector<uint8_t> arm_boot_atags(const ArmBootInfo* info) {
    std::vector<uint32_t> words;
    auto tag = [&](std::initializer_list<uint32_t> list) { words.insert(words.end(), list); };
    tag({5, 0x54410001, 1, 0x1000, 0});                                            // ATAG_CORE
    tag({4, 0x54410002, uint32_t(info->ram_size), uint32_t(info->loader_start)});  // ATAG_MEM
    if (info->initrd_size) {
        tag({4, 0x54420005, uint32_t(info->initrd_start), uint32_t(info->initrd_size)});  // ATAG_INITRD2
    }
    const std::string& cmdline = info->kernel_cmdline;
    if (!cmdline.empty()) {
        const size_t n = cmdline.size();
        tag({uint32_t(n / 4 + 3), 0x54410009});  // ATAG_CMDLINE
        std::vector<uint32_t> text(n / 4 + 1, 0);
        memcpy(text.data(), cmdline.c_str(), n + 1 > text.size() * 4 ? text.size() * 4 : n + 1);
        words.insert(words.end(), text.begin(), text.end());
    }
    if (info->write_board_atag) {
        std::vector<uint8_t> buffer(4096, 0);
        const int length = info->write_board_atag(info, buffer.data());
        const uint32_t m = (uint32_t(length) + 3) & ~3u;
        tag({(m + 8) / 4, 0x414f4d50});
        std::vector<uint32_t> payload(m / 4, 0);
        memcpy(payload.data(), buffer.data(), std::min<size_t>(m, buffer.size()));
        words.insert(words.end(), payload.begin(), payload.end());
    }
    tag({0, 0});  // ATAG_NONE
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; i++) {
            bytes.push_back(uint8_t(w >> (8 * i)));
        }
    }
    return bytes;
}

/// The old-style parameter block, for kernels that predate ATAGS.
std::vector<uint8_t> arm_boot_old_params(const ArmBootInfo* info) {
    // The command line with its NUL follows the fixed words, or one zero word stands there without one.
    const std::string& cmdline = info->kernel_cmdline;
    std::vector<uint8_t> block(0x500 + (cmdline.empty() ? 4 : cmdline.size() + 1), 0);
    auto put = [&](size_t offset, uint32_t value) {
        for (int i = 0; i < 4; i++) {
            block[offset + i] = uint8_t(value >> (8 * i));
        }
    };
    put(0x00, 4096);                             // page size
    put(0x04, uint32_t(info->ram_size / 4096));  // pages
    put(0x08, 0);                                // ramdisk size
    put(0x0c, 13);                               // read-only root, load ramdisk, prompt for ramdisk
    put(0x10, 0x1f00);                           // root device
    put(0x40, info->initrd_size ? uint32_t(info->initrd_start) : 0);
    put(0x44, uint32_t(info->initrd_size));
    std::copy(cmdline.begin(), cmdline.end(), block.begin() + 0x500);
    return block;
}

/// What a kernel without a device tree is handed: ATAGS, or the old parameter block where the user asked for it.
std::vector<uint8_t> arm_boot_args(const ArmBootInfo* info) {
    return system_settings().old_param ? arm_boot_old_params(info) : arm_boot_atags(info);
}

void arm_boot_write_atags(const ArmBootInfo* info, AddressSpace* as) {
    address_space_write(as, info->loader_start + KERNEL_ARGS_ADDR, MEMTXATTRS_UNSPECIFIED, arm_boot_atags(info));
}

void arm_boot_write_old_params(const ArmBootInfo* info, AddressSpace* as) {
    address_space_write(as, info->loader_start + KERNEL_ARGS_ADDR, MEMTXATTRS_UNSPECIFIED, arm_boot_old_params(info));
}

/// Ends the program when the boot arguments would run into something that is loaded above them: both are put in
/// place at every reset, and one would overwrite the other, the kernel's or a stub's code or the arguments' end.
/// Something placed at the argument address itself is the board's own layout and is left as it is.
void arm_boot_check_args_room(const ArmBootInfo* info, hwaddr kernel_low) {
    const hwaddr args = info->loader_start + KERNEL_ARGS_ADDR;
    hwaddr limit = info->loader_start + info->ram_size;
    const char* what = "end of RAM";
    auto consider = [&](bool present, hwaddr addr, const char* name) {
        if (present && addr > args && addr < limit) {
            limit = addr;
            what = name;
        }
    };
    consider(true, kernel_low, "kernel");
    consider(info->initrd_size != 0, info->initrd_start, "initrd");
    consider(info->write_board_setup_stub != nullptr, info->board_setup_addr, "board setup code");
    consider(info->write_secondary_stub != nullptr, info->smp_loader_start, "secondary CPU boot code");
    if (limit <= args) {
        return;  // RAM does not reach the argument address: the board places nothing there.
    }
    const size_t size = arm_boot_args(info).size();
    const uint64_t room = limit - args;
    if (size <= room) {
        return;
    }
    if (!info->kernel_cmdline.empty()) {
        error_report_msg("kernel command line of %zu bytes is too long: the boot arguments that hold it take %zu "
                         "bytes at 0x%" PRIx64 ", and only %" PRIu64 " fit before the %s at 0x%" PRIx64,
                         info->kernel_cmdline.size(), size, uint64_t(args), room, what, uint64_t(limit));
    } else {
        error_report_msg("the boot arguments take %zu bytes at 0x%" PRIx64 ", and only %" PRIu64
                         " fit before the %s at 0x%" PRIx64,
                         size, uint64_t(args), room, what, uint64_t(limit));
    }
    exit(1);
}

bool have_dtb(const ArmBootInfo* info) { return !info->dtb_filename.empty() || info->build_dtb; }

/// The level at which the kernel is entered: the highest the CPU has, or for a Non-secure Linux boot no higher
/// than EL2.
int arm_boot_el(const ARMCPU* cpu, const ArmBootInfo* info, bool boots_linux) {
    const ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_EL3) && !(boots_linux && !info->secure_boot)) {
        return 3;
    }
    return arm_feature(env, ARM_FEATURE_EL2) ? 2 : 1;
}

void do_cpu_reset(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const ArmBootInfo* info = env->boot_info;

    cpu_reset(cpu);
    if (!info) {
        return;  // Firmware boots the way real hardware does.
    }
    if (!info->boots_linux) {
        switch (info->endianness) {
        case BOOT_ENDIAN_LE:
            env->sysregs.sctlr_el[1] &= ~(SCTLR_E0E | SCTLR_EE);
            env->sysregs.sctlr_el[2] &= ~SCTLR_EE;
            env->sysregs.sctlr_el[3] &= ~SCTLR_EE;
            env->cpsr_rest &= ~CPSR_E;
            break;
        case BOOT_ENDIAN_BE8:
            env->sysregs.sctlr_el[1] |= SCTLR_E0E | SCTLR_EE;
            env->sysregs.sctlr_el[2] |= SCTLR_EE;
            env->sysregs.sctlr_el[3] |= SCTLR_EE;
            env->cpsr_rest |= CPSR_E;
            break;
        case BOOT_ENDIAN_BE32: env->sysregs.sctlr_el[1] |= SCTLR_B; break;
        case BOOT_ENDIAN_UNKNOWN: break;
        }
        if (env->aarch64) {
            env->pc = info->entry_point;
        } else {
            env->regs[15] = uint32_t(info->entry_point & ~uint64_t{1});
            env->thumb = info->entry_point & 1;
        }
    } else {
        const bool first = cpu == first_cpu();
        const bool has_el3 = arm_feature(env, ARM_FEATURE_EL3);
        assert(!(cpu_is_aarch64(cpu) && has_el3 && (info->secure_boot || info->secure_board_setup)));
        int target_el = arm_boot_el(cpu, info, true);
        // The first CPU of a board with a Secure setup stub starts Secure; the stub switches it over.
        if (has_el3 && first && info->secure_board_setup) {
            target_el = 3;
        }
        if (has_el3 || arm_feature(env, ARM_FEATURE_EL2) || cpu_is_aarch64(cpu)) {
            arm_firmware_handover(cpu, target_el);
        }
        AddressSpace* as = arm_boot_address_space(cpu, info);
        if (first) {
            if (env->aarch64) {
                env->pc = info->loader_start;
            } else {
                env->regs[15] = uint32_t(info->loader_start);
                env->thumb = 0;
            }
            if (!have_dtb(info)) {
                if (system_settings().old_param) {
                    arm_boot_write_old_params(info, as);
                } else {
                    arm_boot_write_atags(info, as);
                }
            }
        } else if (info->reset_secondary_cpu) {
            info->reset_secondary_cpu(cpu, info);
        }
    }
    arm_recompute_tb_flags(env);
}

// The bytes of a tree of `size` that are not free space: its blocks as the header places them and any byte past
// them that is not zero. A tree is built in a buffer of 1 MiB of which it fills a few KiB; the rest is zeros.
size_t dtb_used_length(const DeviceTree& fdt, int size) {
    const void* blob = fdt.data();
    size_t used =
        std::max({size_t(fdt_off_dt_struct(blob)) + fdt_size_dt_struct(blob),
                  size_t(fdt_off_dt_strings(blob)) + fdt_size_dt_strings(blob), size_t(fdt_off_mem_rsvmap(blob))});
    used = std::min(used, size_t(size));
    const uint8_t* bytes = fdt.blob.data();
    size_t end = size_t(size);
    while (end > used && bytes[end - 1] == 0) {
        --end;
    }
    return end;
}

void refresh_dtb_rng_seeds(ArmBootInfo* info) {
    zova_fdt_refresh_rng_seeds(&info->installed_dtb);
    const std::vector<uint8_t>& blob = info->installed_dtb.blob;
    if (uint8_t* rom = rom_ptr_for_as(info->installed_dtb_as, info->installed_dtb_addr, blob.size())) {
        memcpy(rom, blob.data(), blob.size());
    }
}

int arm_boot_add_memory_node(DeviceTree* fdt, uint32_t acells, hwaddr mem_base, uint32_t scells, uint64_t mem_len,
                             int numa_node_id) {
    const std::string path = string_printf("/memory@%" PRIx64, uint64_t(mem_base));
    const char* name = path.c_str();
    const SizedCell reg[] = {{int(acells), mem_base}, {int(scells), mem_len}};
    int ret = zova_fdt_add_path(fdt, name) < 0 ? -1 : 0;
    if (ret == 0) {
        zova_fdt_setprop_string(fdt, name, "device_type", "memory");
        ret = zova_fdt_setprop_sized_cells(fdt, name, "reg", reg);
    }
    if (ret >= 0 && numa_node_id >= 0) {
        ret = zova_fdt_setprop_cell(fdt, name, "numa-node-id", uint32_t(numa_node_id));
    }
    return ret;
}

void fdt_add_psci_node(DeviceTree* fdt) {
    ARMCPU* armcpu = static_cast<ARMCPU*>(zova_get_cpu(0));
    const int64_t conduit = object_property_get_int(armcpu, "psci-conduit", &error_abort);
    const char* method;
    switch (conduit) {
    case ZOVA_PSCI_CONDUIT_DISABLED: return;
    case ZOVA_PSCI_CONDUIT_SMC: method = "smc"; break;
    case ZOVA_PSCI_CONDUIT_HVC: method = "hvc"; break;
    default: abort();
    }
    // Whatever the tree says of PSCI is replaced by what this machine implements.
    if (fdt_path_offset(fdt->data(), "/psci") >= 0) {
        zova_fdt_nop_node(fdt, "/psci");
    }
    zova_fdt_add_subnode(fdt, "/psci");

    uint32_t cpu_suspend_fn, cpu_off_fn, cpu_on_fn, migrate_fn;
    if (armcpu->psci_version <= 1) {
        const char comp[] = "arm,psci";
        zova_fdt_setprop(fdt, "/psci", "compatible", comp, sizeof(comp));
        cpu_suspend_fn = 0x95c1ba5e;
        cpu_off_fn = 0x95c1ba5f;
        cpu_on_fn = 0x95c1ba60;
        migrate_fn = 0x95c1ba61;
    } else {
        if (armcpu->psci_version < 0x10000) {
            const char* const comp[] = {"arm,psci-0.2", "arm,psci"};
            zova_fdt_setprop_strings(fdt, "/psci", "compatible", comp);
        } else {
            const char* const comp[] = {"arm,psci-1.0", "arm,psci-0.2", "arm,psci"};
            zova_fdt_setprop_strings(fdt, "/psci", "compatible", comp);
        }
        cpu_off_fn = 0x84000002;
        if (cpu_is_aarch64(armcpu)) {
            cpu_suspend_fn = 0xc4000001;
            cpu_on_fn = 0xc4000003;
            migrate_fn = 0xc4000005;
        } else {
            cpu_suspend_fn = 0x84000001;
            cpu_on_fn = 0x84000003;
            migrate_fn = 0x84000005;
        }
    }
    zova_fdt_setprop_string(fdt, "/psci", "method", method);
    zova_fdt_setprop_cell(fdt, "/psci", "cpu_suspend", cpu_suspend_fn);
    zova_fdt_setprop_cell(fdt, "/psci", "cpu_off", cpu_off_fn);
    zova_fdt_setprop_cell(fdt, "/psci", "cpu_on", cpu_on_fn);
    zova_fdt_setprop_cell(fdt, "/psci", "migrate", migrate_fn);
}

/// Sets a /chosen address as one cell when it fits, else as two: a tree with 32-bit cells cannot carry more.
int set_chosen_address(DeviceTree* fdt, const char* property, uint64_t value, bool wide) {
    return wide ? zova_fdt_setprop_u64(fdt, "/chosen", property, value)
                : zova_fdt_setprop_cell(fdt, "/chosen", property, uint32_t(value));
}

/// The AArch64 Image header, if the data has one: its load offset and its size.
bool load_aarch64_image_header(const std::vector<uint8_t>& data, hwaddr* offset, uint64_t* size) {
    auto le64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) {
            v = (v << 8) | data[at + i];
        }
        return v;
    };
    if (data.size() < ARM64_MAGIC_OFFSET + 4) {
        return false;
    }
    const uint8_t* at = &data[ARM64_MAGIC_OFFSET];
    const uint32_t magic = uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
    const uint64_t image_size = le64(16);
    if (magic != ARM64_MAGIC || image_size == 0) {
        return false;
    }
    uint64_t text_offset = le64(8);
    // Kernels from before the text offset was announced run 2 MiB above a 2 MiB boundary.
    if (text_offset < 4096) {
        text_offset += 2 * MiB;
    }
    *offset = text_offset;
    *size = image_size;
    return true;
}

/// Reads a kernel file, gunzipped when it is compressed. False when the file cannot be read.
bool read_kernel_data(const char* filename, std::vector<uint8_t>* data) {
    return read_image_gunzipped(filename, LOAD_IMAGE_MAX_GUNZIP_BYTES, data);
}

/// Loads an AArch64 Image, gunzipped when it is compressed. Returns the size of the kernel, or -1.
int64_t load_aarch64_image(const char* filename, hwaddr mem_base, hwaddr* entry, AddressSpace* as) {
    std::vector<uint8_t> data;
    if (!read_kernel_data(filename, &data)) {
        error_report_msg("could not load kernel '%s'", filename);
        exit(1);
    }
    hwaddr offset = KERNEL64_LOAD_ADDR;
    uint64_t size = data.size();
    load_aarch64_image_header(data, &offset, &size);
    *entry = mem_base + offset;
    rom_add_blob_fixed_as(filename, std::move(data), *entry, as);
    return int64_t(size);
}

/// The CPU name that the -cpu option takes for a CPU type.
std::string arm_cpu_model_name(std::string type) {
    if (type.ends_with(ARM_CPU_TYPE_NAME(""))) {
        type.resize(type.size() - strlen(ARM_CPU_TYPE_NAME("")));
    }
    return type;
}

/// An AArch64 CPU that the board offers to -cpu, or "" when it offers none: one of the board's own list, and a
/// board without a list is built around the CPU it has. A Cortex-A57 is named where there is one, as the CPU
/// that AArch64 kernels are most often tried on.
std::string board_aarch64_cpu(const MachineClass* mc) {
    std::string found;
    for (const char* type : mc->valid_cpu_types) {
        ObjectClass* oc = object_class_by_name(type);
        if (!oc || !object_class_dynamic_cast(oc, TYPE_AARCH64_CPU)) {
            continue;
        }
        if (found.empty() || strcmp(type, ARM_CPU_TYPE_NAME("cortex-a57")) == 0) {
            found = arm_cpu_model_name(type);
        }
    }
    return found;
}

/// An AArch64 kernel on a CPU without AArch64 runs as AArch32 code and prints nothing, ever: say why before it does,
/// and go on as asked.
void warn_if_aarch64_image(const char* filename, const ARMCPU* cpu) {
    std::vector<uint8_t> data;
    hwaddr offset = 0;
    uint64_t size = 0;
    if (!read_kernel_data(filename, &data) || !load_aarch64_image_header(data, &offset, &size)) {
        return;
    }
    const std::string model = arm_cpu_model_name(object_get_typename(cpu));
    const MachineClass* mc = current_machine ? MACHINE_GET_CLASS(current_machine) : nullptr;
    const std::string other = mc ? board_aarch64_cpu(mc) : "cortex-a57";
    if (!other.empty()) {
        warn_report_msg("kernel '%s' is an AArch64 Image, but CPU '%s' cannot run AArch64 code: choose an AArch64 "
                        "CPU with the -cpu option, such as -cpu %s",
                        filename, model.c_str(), other.c_str());
        return;
    }
    warn_report_msg("kernel '%s' is an AArch64 Image, but CPU '%s' cannot run AArch64 code and machine '%s' has no "
                    "AArch64 CPU: boot the kernel on a machine that has one, such as -M virt -cpu cortex-a57",
                    filename, model.c_str(), mc->name.c_str());
}

/// Sets up the devices that firmware would have configured for the kernel.
void do_arm_linux_init(bool secure_boot) {
    object_child_foreach_recursive(object_get_root(), [secure_boot](Object* obj) {
        if (object_dynamic_cast(obj, TYPE_ARM_LINUX_BOOT_IF)) {
            ARM_LINUX_BOOT_IF_GET_CLASS(obj)->arm_linux_init(obj, secure_boot);
        }
        return 0;
    });
}

/// Returns the lowest address of the kernel image.
hwaddr arm_setup_direct_kernel_boot(ARMCPU* cpu, ArmBootInfo* info) {
    AddressSpace* as = arm_boot_address_space(cpu, info);
    const hwaddr ram_end = info->loader_start + info->ram_size;
    const bool aa64 = cpu_is_aarch64(cpu);
    const char* kernel = info->kernel_filename.c_str();

    std::span<const BootStubWord> primary_loader;
    int elf_machine;
    if (aa64) {
        primary_loader = bootloader_aarch64;
        elf_machine = EM_AARCH64;
    } else {
        primary_loader = bootloader;
        if (!info->write_board_setup_stub) {
            primary_loader = primary_loader.subspan(BOOTLOADER_SETUP_WORDS);
        }
        elf_machine = EM_ARM;
    }

    int64_t kernel_size = -1;
    uint64_t entry = 0;
    uint64_t image_low_addr = 0, image_high_addr = 0;
    int is_linux = 0;

    // ELF: its header says the byte order.
    union {
        uint8_t bytes[64];
    } header;
    bool is64 = false;
    LocalError header_err;
    if (load_elf_hdr(kernel, header.bytes, &is64, header_err.out())) {
        const bool big = header.bytes[5] == 2;  // EI_DATA: ELFDATA2MSB
        int data_swab = 0;
        if (is64) {
            info->endianness = big ? BOOT_ENDIAN_BE8 : BOOT_ENDIAN_LE;
        } else if (big) {
            // e_flags is at offset 36 of a 32-bit header, in the file's byte order.
            const uint32_t flags = uint32_t(header.bytes[36]) << 24 | uint32_t(header.bytes[37]) << 16 |
                                   uint32_t(header.bytes[38]) << 8 | header.bytes[39];
            if (flags & EF_ARM_BE8) {
                info->endianness = BOOT_ENDIAN_BE8;
            } else {
                info->endianness = BOOT_ENDIAN_BE32;
                data_swab = 2;
            }
        } else {
            info->endianness = BOOT_ENDIAN_LE;
        }
        kernel_size = load_elf_as(kernel, {.entry = &entry,
                                           .lowaddr = &image_low_addr,
                                           .highaddr = &image_high_addr,
                                           .big_endian = big,
                                           .elf_machine = elf_machine,
                                           .data_swab = data_swab,
                                           .as = as});
        if (kernel_size < 0) {
            error_report_msg("could not load kernel '%s'", kernel);
            exit(1);
        }
        if (have_dtb(info) && (image_low_addr > info->loader_start || image_high_addr < info->loader_start)) {
            // Put the tree at the bottom of RAM, clear of the image unless the image lies wholly below it.
            if (image_low_addr < info->loader_start) {
                image_low_addr = 0;
            }
            info->dtb_start = info->loader_start;
            info->dtb_limit = image_low_addr;
        }
    }
    if (kernel_size < 0) {
        hwaddr loadaddr = 0, ep = 0;
        kernel_size = load_uimage_as(kernel, &ep, &loadaddr, &is_linux, nullptr, nullptr, as);
        if (kernel_size >= 0) {
            entry = ep;
            image_low_addr = loadaddr;
            image_high_addr = loadaddr + uint64_t(kernel_size);
        } else {
            // Images without a load address go here.
            hwaddr noload = info->loader_start + KERNEL_NOLOAD_ADDR;
            ep = loadaddr = noload;
            kernel_size =
                load_uboot_image(kernel, &ep, &loadaddr, &is_linux, IH_TYPE_KERNEL_NOLOAD, nullptr, nullptr, as);
            if (kernel_size >= 0) {
                entry = ep;
                image_low_addr = loadaddr;
                image_high_addr = loadaddr + uint64_t(kernel_size);
            }
        }
    }
    bool loaded_image = false;
    if (kernel_size < 0 && aa64) {
        hwaddr ep = 0;
        kernel_size = load_aarch64_image(kernel, info->loader_start, &ep, as);
        entry = ep;
        is_linux = 1;
        loaded_image = true;
        // Nothing but the text offset and the image size says where the kernel ends.
        image_low_addr = ep;
        image_high_addr = ep + uint64_t(kernel_size);
    }
    if (kernel_size < 0 && !aa64) {
        warn_if_aarch64_image(kernel, cpu);
        entry = info->loader_start + KERNEL_LOAD_ADDR;
        kernel_size = load_image_targphys_as(kernel, entry, ram_end - entry, as);
        is_linux = 1;
        if (kernel_size >= 0) {
            image_low_addr = entry;
            image_high_addr = entry + uint64_t(kernel_size);
        }
    }
    if (kernel_size < 0) {
        error_report_msg("could not load kernel '%s'", kernel);
        exit(1);
    }
    // An Image goes where its header's text offset puts it, so its size has to fit the RAM that is left there.
    const bool image_past_ram =
        loaded_image && (entry < info->loader_start || entry >= ram_end || uint64_t(kernel_size) > ram_end - entry);
    if (uint64_t(kernel_size) > info->ram_size || image_past_ram) {
        error_report_msg("kernel '%s' is too large to fit in RAM (kernel size %zd, RAM size %ld)", kernel,
                         size_t(kernel_size), long(info->ram_size));
        exit(1);
    }
    // Linux on AArch64 starts in the Non-secure world, below the firmware that a Secure boot would need.
    if (is_linux && aa64 && arm_feature(&cpu->env, ARM_FEATURE_EL3) &&
        (info->secure_boot || info->secure_board_setup)) {
        const MachineClass* mc = MACHINE_GET_CLASS(current_machine);
        error_report_msg("machine '%s' starts its kernel in the Secure state, where an AArch64 Linux kernel cannot "
                         "start: choose an AArch32 CPU, or turn the Secure state off where the machine can "
                         "(-M %s,secure=off)",
                         mc->name.c_str(), mc->name.c_str());
        exit(1);
    }
    info->entry_point = entry;

    // Keep the initrd clear of the kernel's decompression: half of small RAM, else 128 MiB up.
    info->initrd_start = info->loader_start + std::min<uint64_t>(info->ram_size / 2, 128 * MiB);
    if (image_high_addr > info->initrd_start) {
        info->initrd_start = image_high_addr;
    }
    info->initrd_start = target_page_align_up(info->initrd_start);

    if (is_linux) {
        uint32_t fixupcontext[STUB_FIX_MAX] = {};
        if (!info->initrd_filename.empty()) {
            const char* initrd = info->initrd_filename.c_str();
            if (info->initrd_start >= ram_end) {
                error_report_msg("not enough space after kernel to load initrd");
                exit(1);
            }
            int64_t initrd_size = load_ramdisk_as(initrd, info->initrd_start, ram_end - info->initrd_start, as);
            if (initrd_size < 0) {
                initrd_size = load_image_targphys_as(initrd, info->initrd_start, ram_end - info->initrd_start, as);
            }
            if (initrd_size < 0) {
                error_report_msg("could not load initrd '%s'", initrd);
                exit(1);
            }
            if (info->initrd_start + uint64_t(initrd_size) > ram_end) {
                error_report_msg("could not load initrd '%s': too big to fit into RAM after the kernel", initrd);
                exit(1);
            }
            info->initrd_size = uint64_t(initrd_size);
        } else {
            info->initrd_size = 0;
        }
        hwaddr arg;
        if (have_dtb(info)) {
            const uint64_t align = aa64 ? 2 * MiB : 4096;
            info->dtb_start = (info->initrd_start + info->initrd_size + align - 1) & ~(align - 1);
            if (info->dtb_start >= ram_end) {
                error_report_msg("Not enough space for DTB after kernel/initrd");
                exit(1);
            }
            arg = info->dtb_start;
        } else {
            arg = info->loader_start + KERNEL_ARGS_ADDR;
            if (info->ram_size > 0xffffffff) {
                error_report_msg("RAM size must be less than 4GB to boot Linux kernel using ATAGS (try passing a "
                                 "device tree using -dtb)");
                exit(1);
            }
        }
        fixupcontext[STUB_FIX_BOARD_ID] = uint32_t(info->board_id);
        fixupcontext[STUB_FIX_BOARD_SETUP] = uint32_t(info->board_setup_addr);
        fixupcontext[STUB_FIX_ARG_LO] = uint32_t(arg);
        fixupcontext[STUB_FIX_ARG_HI] = uint32_t(uint64_t(arg) >> 32);
        fixupcontext[STUB_FIX_ENTRY_LO] = uint32_t(entry);
        fixupcontext[STUB_FIX_ENTRY_HI] = uint32_t(entry >> 32);
        arm_boot_write_stub("bootloader", as, info->loader_start, primary_loader, fixupcontext);

        if (info->write_board_setup_stub) {
            info->write_board_setup_stub(cpu, info);
        }
        do_arm_linux_init(info->secure_boot);
    }
    info->boots_linux = is_linux;
    for (CPU* cs : all_cpus()) {
        static_cast<ARMCPU*>(cs)->env.boot_info = info;
    }
    return image_low_addr;
}

void arm_setup_firmware_boot(ARMCPU* cpu, ArmBootInfo* info) {
    if (have_dtb(info)) {
        info->dtb_start = info->loader_start;
    }
    if (info->kernel_filename.empty()) {
        return;
    }
    FwCfg* fw_cfg = fw_cfg_lookup();
    if (!fw_cfg) {
        error_report_msg("This machine type does not support loading both a guest firmware/BIOS image and a guest "
                         "kernel at the same time. You should change your ZOVA command line to specify one or the "
                         "other, but not both.");
        exit(1);
    }
    // The firmware loads the kernel itself; an AArch64 one expects it unpacked.
    fw_cfg_load_image_item(fw_cfg, FW_CFG_KERNEL_SIZE, FW_CFG_KERNEL_DATA, info->kernel_filename.c_str(),
                           arm_feature(&cpu->env, ARM_FEATURE_AARCH64));
    fw_cfg_load_image_item(fw_cfg, FW_CFG_INITRD_SIZE, FW_CFG_INITRD_DATA,
                           info->initrd_filename.empty() ? nullptr : info->initrd_filename.c_str(), false);
    if (!info->kernel_cmdline.empty()) {
        fw_cfg_add_i32(fw_cfg, FW_CFG_CMDLINE_SIZE, uint32_t(info->kernel_cmdline.size() + 1));
        fw_cfg_add_string(fw_cfg, FW_CFG_CMDLINE_DATA, info->kernel_cmdline.c_str());
    }
}

}  // namespace

AddressSpace* arm_boot_address_space(ARMCPU* cpu, const ArmBootInfo* info) {
    const int index = arm_feature(&cpu->env, ARM_FEATURE_EL3) && info->secure_boot ? ARM_AS_SECURE : ARM_AS_NONSECURE;
    return cpu_address_space_get(cpu, index);
}

void arm_boot_write_secondary_stub_default(ARMCPU* cpu, const ArmBootInfo* info) {
    uint32_t fixupcontext[STUB_FIX_MAX] = {};
    fixupcontext[STUB_FIX_GIC_CPU] = uint32_t(info->gic_cpu_iface_addr);
    fixupcontext[STUB_FIX_RELEASE_ADDR] = uint32_t(info->smp_release_addr);
    fixupcontext[STUB_FIX_DSB] = arm_feature(&cpu->env, ARM_FEATURE_V7) ? 0xf57ff04f : 0xee070f9a;
    arm_boot_write_stub("smpboot", arm_boot_address_space(cpu, info), info->smp_loader_start, smpboot, fixupcontext);
}

void arm_boot_reset_secondary_default(ARMCPU* cpu, const ArmBootInfo* info) {
    address_space_store_u32_notdirty(arm_boot_address_space(cpu, info), info->smp_release_addr, 0);
    cpu->env.regs[15] = uint32_t(info->smp_loader_start);
}

void arm_write_secure_board_setup_dummy_smc(ARMCPU* cpu, const ArmBootInfo* info, hwaddr mvbar_addr) {
    AddressSpace* as = arm_boot_address_space(cpu, info);
    constexpr size_t board_setup_words = 11, mvbar_words = 8;
    assert((mvbar_addr & 0x1f) == 0 && (mvbar_addr >> 4) < 0x100);
    assert(mvbar_addr + mvbar_words * 4 <= info->board_setup_addr ||
           info->board_setup_addr + board_setup_words * 4 <= mvbar_addr);

    std::vector<uint8_t> mvbar_blob;
    for (size_t i = 0; i < mvbar_words; i++) {
        const uint32_t word = i == 2 ? 0xe1b0f00e : 0xeafffffe;  // The SMC vector returns; the rest spin.
        for (int b = 0; b < 4; b++) {
            mvbar_blob.push_back(uint8_t(word >> (8 * b)));
        }
    }
    rom_add_blob_fixed_as("board-setup-mvbar", mvbar_blob, mvbar_addr, as);

    const uint32_t setup[board_setup_words] = {
        0xee110f51,                              // mrc p15, 0, r0, c1, c1, 2  ; read NSACR
        0xe3800b03,                              // orr r0, #0xc00            ; CP10 and CP11 for Non-secure
        0xee010f51,                              // mcr p15, 0, r0, c1, c1, 2  ; write NSACR
        0xe3a00e00 + uint32_t(mvbar_addr >> 4),  // mov r0, #mvbar_addr
        0xee0c0f30,                              // mcr p15, 0, r0, c12, c0, 1 ; write MVBAR
        0xee110f11,                              // mrc p15, 0, r0, c1 , c1, 0 ; read SCR
        0xe3800031,                              // orr r0, #0x31             ; NS, FW and AW
        0xee010f11,                              // mcr p15, 0, r0, c1, c1, 0  ; write SCR
        0xe1a0100e,                              // mov r1, lr
        0xe1600070,                              // smc #0                     ; to Monitor mode, for the new SCR
        0xe1a0f001,                              // mov pc, r1
    };
    std::vector<uint8_t> board_setup_blob;
    for (uint32_t word : setup) {
        for (int b = 0; b < 4; b++) {
            board_setup_blob.push_back(uint8_t(word >> (8 * b)));
        }
    }
    rom_add_blob_fixed_as("board-setup", board_setup_blob, info->board_setup_addr, as);
}

int arm_boot_load_dtb(hwaddr addr, ArmBootInfo* info, hwaddr addr_limit, AddressSpace* as, Machine* machine) {
    DeviceTree loaded;
    DeviceTree* fdt = nullptr;
    int size = 0;

    if (!info->dtb_filename.empty()) {
        std::optional<std::string> path = find_data_file(DataFileKind::Firmware, info->dtb_filename);
        if (!path) {
            error_print_fmt("Couldn't open dtb file %s\n", info->dtb_filename.c_str());
            return -1;
        }
        std::optional<DeviceTree> tree = load_device_tree(path->c_str());
        if (!tree) {
            error_print_fmt("Couldn't open dtb file %s\n", path->c_str());
            return -1;
        }
        loaded = std::move(*tree);
        fdt = &loaded;
        size = loaded.size();
    } else {
        fdt = info->build_dtb(info, &size);
        if (!fdt) {
            error_print_fmt("Board was unable to create a dtb blob\n");
            return -1;
        }
    }

    if (addr_limit > addr && uint64_t(size) > addr_limit - addr) {
        // Installing it would overlap something else; the board gives no tree then.
        return 0;
    }

    const void* blob = fdt->data();
    const int root = fdt_path_offset(blob, "/");
    int len = 0;
    const void* ac = root >= 0 ? fdt_getprop(blob, root, "#address-cells", &len) : nullptr;
    const void* sc = root >= 0 ? fdt_getprop(blob, root, "#size-cells", &len) : nullptr;
    if (!ac || !sc) {
        error_report_msg("couldn't read #address-cells or #size-cells of /");
        exit(1);
    }
    const uint32_t acells = fdt32_to_cpu(*static_cast<const fdt32_t*>(ac));
    const uint32_t scells = fdt32_to_cpu(*static_cast<const fdt32_t*>(sc));
    if (acells == 0 || scells == 0) {
        error_print_fmt("dtb file invalid (#address-cells or #size-cells 0)\n");
        return -1;
    }
    if (scells < 2 && info->ram_size > 0xffffffff) {
        // This is user error so deserves a friendlier error message than the failure of setprop_sized_cells.
        error_print_fmt("zova: dtb file not compatible with RAM size > 4GB\n");
        return -1;
    }

    // Replace whatever the tree says of memory by what the machine has.
    LocalError err;
    std::optional<std::vector<std::string>> nodes = zova_fdt_node_unit_path(fdt, "memory", err.out());
    if (!nodes) {
        error_report_msg("%s", err.message());
        return -1;
    }
    for (const std::string& node : *nodes) {
        if (node.starts_with("/memory")) {
            zova_fdt_nop_node(fdt, node.c_str());
        }
    }

    NumaState* numa = machine->numa_state.get();
    if (numa && numa->num_nodes > 0) {
        hwaddr mem_base = info->loader_start;
        for (int i = 0; i < numa->num_nodes; i++) {
            const uint64_t mem_len = numa->nodes[i].node_mem;
            if (!mem_len) {
                continue;
            }
            if (arm_boot_add_memory_node(fdt, acells, mem_base, scells, mem_len, i) < 0) {
                error_print_fmt("couldn't add /memory@%" PRIx64 " node\n", uint64_t(mem_base));
                return -1;
            }
            mem_base += mem_len;
        }
    } else if (arm_boot_add_memory_node(fdt, acells, info->loader_start, scells, info->ram_size, -1) < 0) {
        error_print_fmt("couldn't add /memory@%" PRIx64 " node\n", uint64_t(info->loader_start));
        return -1;
    }

    if (fdt_path_offset(fdt->data(), "/chosen") < 0) {
        zova_fdt_add_subnode(fdt, "/chosen");
    }
    if (!machine->kernel_cmdline.empty() &&
        zova_fdt_setprop_string(fdt, "/chosen", "bootargs", machine->kernel_cmdline.c_str()) < 0) {
        error_print_fmt("couldn't set /chosen/bootargs\n");
        return -1;
    }
    if (info->initrd_size) {
        // Addresses that do not fit a cell are written as two.
        const uint64_t initrd_end = info->initrd_start + info->initrd_size;
        const bool wide = initrd_end > 0xffffffff;
        if (set_chosen_address(fdt, "linux,initrd-start", info->initrd_start, wide) < 0) {
            error_print_fmt("couldn't set /chosen/linux,initrd-start\n");
            return -1;
        }
        if (set_chosen_address(fdt, "linux,initrd-end", initrd_end, wide) < 0) {
            error_print_fmt("couldn't set /chosen/linux,initrd-end\n");
            return -1;
        }
    }

    fdt_add_psci_node(fdt);

    if (info->fixup_dtb) {
        info->fixup_dtb(info, fdt);
    }
    zova_fdt_dumpdtb(fdt, size);

    // The tree is copied into RAM at every reset; the random seeds in the copy are made fresh each time. Both keep
    // only the tree's used bytes: the record fills the rest of its `size` with zeros.
    const size_t used = dtb_used_length(*fdt, size);
    rom_add_blob("dtb", std::span<const uint8_t>(fdt->blob.data(), used), size_t(size), addr, nullptr, nullptr, nullptr,
                 as, true);
    info->installed_dtb.blob.assign(fdt->blob.begin(), fdt->blob.begin() + ptrdiff_t(used));
    info->installed_dtb_addr = addr;
    info->installed_dtb_as = as;
    zova_register_reset_skip_snapshot_load({refresh_dtb_rng_seeds, info});
    return size;
}

void arm_load_kernel(ARMCPU* cpu, Machine* machine, ArmBootInfo* info) {
    int n_cpus = 0;
    // CPUs are outside the device tree, so the system reset resets them through these.
    for (CPU* cs : all_cpus()) {
        zova_register_reset({do_cpu_reset, static_cast<ARMCPU*>(cs)});
        n_cpus++;
    }

    info->kernel_filename = machine->kernel_filename;
    info->kernel_cmdline = machine->kernel_cmdline;
    info->initrd_filename = machine->initrd_filename;
    info->dtb_filename = machine->dtb;
    info->dtb_limit = 0;

    hwaddr kernel_low = 0;
    const bool direct_boot = !info->kernel_filename.empty() && !info->firmware_present;
    if (direct_boot) {
        kernel_low = arm_setup_direct_kernel_boot(cpu, info);
    } else {
        arm_setup_firmware_boot(cpu, info);
    }

    // PSCI is implemented by this machine only below the level at which the guest itself starts.
    assert(!(info->psci_conduit != ZOVA_PSCI_CONDUIT_DISABLED && info->secure_board_setup));
    const int boot_el = arm_boot_el(cpu, info, info->boots_linux != 0);
    if ((info->psci_conduit == ZOVA_PSCI_CONDUIT_HVC && boot_el >= 2) ||
        (info->psci_conduit == ZOVA_PSCI_CONDUIT_SMC && boot_el == 3)) {
        info->psci_conduit = ZOVA_PSCI_CONDUIT_DISABLED;
    }

    if (info->psci_conduit != ZOVA_PSCI_CONDUIT_DISABLED) {
        for (CPU* cs : all_cpus()) {
            object_property_set_int(cs, "psci-conduit", info->psci_conduit, &error_abort);
            if (cs != first_cpu()) {
                object_property_set_bool(cs, "start-powered-off", true, &error_abort);
            }
        }
    }

    if (info->psci_conduit == ZOVA_PSCI_CONDUIT_DISABLED && info->boots_linux && n_cpus > 1) {
        if (!info->write_secondary_stub) {
            info->write_secondary_stub = arm_boot_write_secondary_stub_default;
        }
        if (!info->reset_secondary_cpu) {
            info->reset_secondary_cpu = arm_boot_reset_secondary_default;
        }
        info->write_secondary_stub(cpu, info);
    } else {
        info->write_secondary_stub = nullptr;
        info->reset_secondary_cpu = nullptr;
    }

    if (direct_boot && info->boots_linux && !have_dtb(info)) {
        arm_boot_check_args_room(info, kernel_low);
    }

    if (!info->no_dtb_autoload && have_dtb(info)) {
        if (arm_boot_load_dtb(info->dtb_start, info, info->dtb_limit, arm_boot_address_space(cpu, info), machine) < 0) {
            exit(1);
        }
    }
}

}  // namespace zova
