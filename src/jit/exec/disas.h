// Printing guest and host code. No instruction printer is built in: a CPU class may supply one, and without it the
// logs get a hexadecimal dump that an outside tool can decode.

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace zova {

struct CPU;

/// What a CPU class's `disas_set_info` hook may adjust, and what a printer works with.
struct DisasInfo {
    /// Appends the text of the instruction at `addr` to `text`; returns its length, or a negative number on failure.
    int (*print_insn)(uint64_t addr, DisasInfo* info) = nullptr;
    /// Returns 0 or an errno.
    int (*read_memory)(uint64_t addr, std::span<uint8_t> bytes, DisasInfo* info) = nullptr;
    bool big_endian = false;
    CPU* cpu = nullptr;
    /// The code that is being printed.
    uint64_t buffer_start = 0;
    size_t buffer_length = 0;
    std::string text;
};

/// For printers: appends the report of a failed `read_memory`.
void disas_memory_error(DisasInfo* info, int status, uint64_t addr);

void target_disas(FILE* out, CPU* cpu, uint64_t addr, size_t size);
/// The same for host code.
void disas(FILE* out, const void* code, size_t size);
/// The text for the monitor's memory dump in instruction format.
std::string monitor_disas(CPU* cpu, uint64_t addr, int count, bool physical);
/// The text of one instruction, empty without a printer.
std::string plugin_disas(CPU* cpu, uint64_t addr, size_t size);

}  // namespace zova
