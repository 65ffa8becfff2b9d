// The boot loader of the A-profile boards: it places a kernel, its initial RAM disk and its device tree or
// ATAGS in guest RAM with a small entry stub, or hands them to firmware, and re-creates the entry state of
// every CPU at each system reset. Main thread only.

#pragma once

#include <cstdint>
#include <string>

#include "machine/fdt/device_tree.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct AddressSpace;
struct Machine;

/// The data byte order of an image that is not Linux.
enum BootEndianness { BOOT_ENDIAN_UNKNOWN, BOOT_ENDIAN_LE, BOOT_ENDIAN_BE8, BOOT_ENDIAN_BE32 };

/// Owned by the board, which keeps it for the machine's lifetime: every CPU points at it after a direct boot.
struct ArmBootInfo {
    uint64_t ram_size = 0;
    std::string kernel_filename;
    std::string kernel_cmdline;
    std::string initrd_filename;
    std::string dtb_filename;
    hwaddr loader_start = 0;
    hwaddr dtb_start = 0;
    hwaddr dtb_limit = 0;          ///< 0 is no limit.
    bool no_dtb_autoload = false;  ///< The board installs the tree itself, with arm_boot_load_dtb.
    hwaddr smp_loader_start = 0;
    hwaddr smp_release_addr = 0;
    hwaddr gic_cpu_iface_addr = 0;
    int32_t board_id = -1;
    bool secure_boot = false;
    int (*write_board_atag)(const ArmBootInfo* info, uint8_t* buffer) = nullptr;
    void (*write_secondary_stub)(ARMCPU* cpu, const ArmBootInfo* info) = nullptr;
    void (*reset_secondary_cpu)(ARMCPU* cpu, const ArmBootInfo* info) = nullptr;
    /// The board keeps the tree that it returns.
    DeviceTree* (*build_dtb)(const ArmBootInfo* info, int* size) = nullptr;
    void (*fixup_dtb)(const ArmBootInfo* info, DeviceTree* fdt) = nullptr;
    int32_t psci_conduit = 0;  ///< A PsciConduit.
    int32_t boots_linux = 0;
    hwaddr initrd_start = 0;
    uint64_t initrd_size = 0;
    hwaddr entry_point = 0;
    bool firmware_present = false;
    hwaddr board_setup_addr = 0;
    void (*write_board_setup_stub)(ARMCPU* cpu, const ArmBootInfo* info) = nullptr;
    bool secure_board_setup = false;
    BootEndianness endianness = BOOT_ENDIAN_UNKNOWN;

    /// What was installed of the tree, kept so that each reset can give it fresh random seeds.
    DeviceTree installed_dtb;
    hwaddr installed_dtb_addr = 0;
    AddressSpace* installed_dtb_as = nullptr;
};

/// The board's one call, with the first CPU once all exist. Every failure ends the program.
void arm_load_kernel(ARMCPU* cpu, Machine* machine, ArmBootInfo* info);

/// Installs the tree at `address`: returns its size, 0 when it would reach `limit` (when that is above `address`),
/// or -1 after printing why it failed.
int arm_boot_load_dtb(hwaddr address, ArmBootInfo* info, hwaddr limit, AddressSpace* as, Machine* machine);

/// Where the stubs, images and the tree go: Secure memory for a Secure boot of a CPU with EL3.
AddressSpace* arm_boot_address_space(ARMCPU* cpu, const ArmBootInfo* info);

/// For boards whose CPUs start Secure without Secure firmware: a setup stub that drops to Non-secure through a
/// monitor vector table at `mvbar_addr`.
void arm_write_secure_board_setup_dummy_smc(ARMCPU* cpu, const ArmBootInfo* info, hwaddr mvbar_addr);

void arm_boot_write_secondary_stub_default(ARMCPU* cpu, const ArmBootInfo* info);
void arm_boot_reset_secondary_default(ARMCPU* cpu, const ArmBootInfo* info);

}  // namespace zova
