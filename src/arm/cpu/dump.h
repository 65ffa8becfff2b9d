// What a guest-memory dump writes of the ARM CPUs: the ELF parameters and each CPU's notes.

#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/cpu/cpu.h"

namespace zova {

/// The ELF header's machine, class and byte order, and the dump's page size and physical base.
struct ArchDumpInfo {
    int d_machine;
    int d_class;   ///< 1 for 32-bit, 2 for 64-bit.
    int d_endian;  ///< 1 little-endian, 2 big-endian.
    uint64_t page_size;
    uint64_t phys_base;
};

/// From the first CPU, and the lowest start of the guest's physical blocks if there are any. -1 without a CPU.
int arm_cpu_get_dump_info(ArchDumpInfo* info, bool have_blocks, uint64_t lowest_block_start);

/// The bytes of notes that all the CPUs write, each with its own vector length.
size_t arm_cpu_get_note_size(int elf_class);

// The CPU class's note writers: 0, or -1 when `write` fails.
int arm_cpu_write_elf64_note(WriteCoreDumpFunction write, CPU* cs, int cpuid, void* opaque);
int arm_cpu_write_elf32_note(WriteCoreDumpFunction write, CPU* cs, int cpuid, void* opaque);

}  // namespace zova
