// The list of realized CPUs, in the order of their creation. Any thread may walk it without a lock.

#pragma once

#include <cstdint>

#include "machine/cpu/cpu.h"

namespace zova {

/// Null while the machine has no CPU.
CPU* first_cpu();
inline CPU* next_cpu(const CPU* cpu) { return cpu->next_cpu.load(std::memory_order_acquire); }

struct CpuRange {
    struct Iterator {
        CPU* cpu;

        CPU* operator*() const { return cpu; }
        void operator++() { cpu = next_cpu(cpu); }
        bool operator==(const Iterator&) const = default;
    };

    static Iterator begin() { return {first_cpu()}; }
    static Iterator end() { return {nullptr}; }
};

/// `for (CPU* cpu : all_cpus())`
constexpr CpuRange all_cpus() { return {}; }

/// These two return null when there is no such CPU.
CPU* zova_get_cpu(int index);
CPU* cpu_by_arch_id(int64_t id);
inline bool cpu_exists(int64_t arch_id) { return cpu_by_arch_id(arch_id) != nullptr; }

/// Appends the CPU, and gives it the next index unless it has one.
void cpu_list_add(CPU* cpu);
/// Does nothing for a CPU that is not listed.
void cpu_list_remove(CPU* cpu);
/// Changes whenever the list does.
unsigned cpu_list_generation_id_get();

/// Held to change the list. It also guards exclusive sections.
ZovaMutex& cpu_list_mutex();

}  // namespace zova
