// The CPU list.

#include "machine/cpu/cpu_list.h"

#include <algorithm>

#include "base/async/mutex.h"

namespace zova {
namespace {

// Keeps CPUs in a singly linked list threaded through their next_cpu fields. Adding and removing
// take list_mutex and bump the generation; lookups follow the atomic links without it, so a change
// must leave the chain walkable at every step.
constinit ZovaMutex list_mutex;
constinit std::atomic<CPU*> list_head;
constinit std::atomic<unsigned> cpu_list_generation_id;
bool cpu_index_auto_assigned;

/// The link that points at `cpu`, or else the null one at the end.
std::atomic<CPU*>* link_to(const CPU* cpu) {
    std::atomic<CPU*>* link = &list_head;
    while (*link && *link != cpu) {
        link = &link->load()->next_cpu;
    }
    return link;
}

int next_free_index() {
    int index = 0;
    for (const CPU* cpu : all_cpus()) {
        // One past the highest index in use, so gaps are not filled: 0, 1 and 3 give 4. An empty
        // list gives 0.
        index = std::max(index, cpu->cpu_index + 1);
    }
    return index;
}

}  // namespace

ZovaMutex& cpu_list_mutex() { return list_mutex; }
CPU* first_cpu() { return list_head.load(std::memory_order_acquire); }
unsigned cpu_list_generation_id_get() { return cpu_list_generation_id; }

CPU* zova_get_cpu(int index) {
    for (CPU* cpu : all_cpus()) {
        if (cpu->cpu_index == index) {
            return cpu;
        }
    }
    return nullptr;
}

CPU* cpu_by_arch_id(int64_t id) {
    for (CPU* cpu : all_cpus()) {
        if (cpu->cc->get_arch_id(cpu) == id) {
            return cpu;
        }
    }
    return nullptr;
}

void cpu_list_add(CPU* cpu) {
    LockGuard locked(list_mutex);
    if (cpu->cpu_index == UNASSIGNED_CPU_INDEX) {
        cpu_index_auto_assigned = true;
        cpu->cpu_index = next_free_index();
    } else {
        // The flag is never cleared, so after one automatic assignment a CPU that brings its own
        // index fails this check.
        assert(!cpu_index_auto_assigned);
    }
    // Cleared before the CPU is linked in, since a reader may follow this field as soon as it is.
    cpu->next_cpu = nullptr;
    *link_to(nullptr) = cpu;
    cpu_list_generation_id++;
}

void cpu_list_remove(CPU* cpu) {
    LockGuard locked(list_mutex);
    if (std::atomic<CPU*>* link = link_to(cpu); *link) {
        *link = next_cpu(cpu);  // The CPU keeps its own link, for a reader that stands on it.
        cpu->cpu_index = UNASSIGNED_CPU_INDEX;
        cpu_list_generation_id++;
    }
}

}  // namespace zova
