// Guest physical blocks and memory mapping lists.

#include "control/dump/memory_mapping.h"

#include <cassert>

#include "base/zom/object.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_listener.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_discard_manager.h"

namespace zova {
namespace {

// Builds the two pictures of guest RAM that a dump works from: blocks of guest-physical memory
// with the host memory behind them, and mappings from physical to virtual ranges. A memory
// listener, registered on the system address space just long enough to be shown its sections,
// fills the block list. The mapping list is then built from the CPUs' page tables or from the
// blocks themselves, and may be clipped to a window. Blocks hold references on their regions'
// owners, so a filled list must be released with guest_phys_blocks_free.
struct BlockCollector : MemoryListener {
    GuestPhysBlockList* list = nullptr;
};

void guest_phys_block_add_section(GuestPhysBlockList* list, const MemoryRegionSection& section) {
    assert(section.size <= Int128(UINT64_MAX));
    const uint64_t start = section.offset_within_address_space;
    const uint64_t end = start + uint64_t(section.size);
    uint8_t* host = memory_region_get_ram_ptr(section.mr) + section.offset_within_region;
    if (!list->blocks.empty()) {
        GuestPhysBlock& last = list->blocks.back();
        // Sections must arrive in increasing address order without overlap; comparing with the
        // last block alone is enough because of that.
        assert(last.target_end <= start && "predecessor->target_end <= target_start");
        // Adjacent guest addresses are not enough to join: the host bytes must also follow on,
        // since a block has a single host_addr, and the region must match, since a block
        // references a single owner.
        if (last.target_end == start && last.host_addr + (last.target_end - last.target_start) == host &&
            last.mr == section.mr) {
            last.target_end = end;
            return;
        }
    }
    // One reference per block, taken only when a block is created; extending one takes none, which
    // matches the single unref per block in guest_phys_blocks_free.
    if (section.mr->owner) {
        object_ref(section.mr->owner);
    }
    list->blocks.push_back({start, end, host, section.mr});
}

void guest_phys_blocks_region_add(MemoryListener* listener, const MemoryRegionSection& section) {
    GuestPhysBlockList* list = static_cast<BlockCollector*>(listener)->list;
    if (!memory_region_is_ram(section.mr) || memory_region_is_device_ram(section.mr) || section.mr->nonvolatile ||
        section.nonvolatile) {
        return;
    }
    // Such a region may be backed only in part, so just the populated parts become blocks.
    if (section.mr->rdm) {
        ram_discard_manager_replay_populated(section.mr->rdm, section, [list](const MemoryRegionSection& part) {
            guest_phys_block_add_section(list, part);
            return 0;
        });
        return;
    }
    guest_phys_block_add_section(list, section);
}

}  // namespace

// Drops no references, so it is for a list that holds no blocks yet.
void guest_phys_blocks_init(GuestPhysBlockList* list) { list->blocks.clear(); }

void guest_phys_blocks_collect(GuestPhysBlockList* list) {
    BlockCollector collector;
    collector.region_add = guest_phys_blocks_region_add;
    collector.name = "dump";
    collector.list = list;
    // The callback and list must be set before this call, which reports the existing sections. The
    // collector lives on the stack, so it has to be removed before returning.
    memory_listener_register(&collector, &system_address_space);
    memory_listener_remove(&collector);
}

void guest_phys_blocks_free(GuestPhysBlockList* list) {
    for (GuestPhysBlock& block : list->blocks) {
        if (block.mr->owner) {
            object_unref(block.mr->owner);
        }
    }
    list->blocks.clear();
}

void memory_mapping_list_init(MemoryMappingList* list) {
    list->mappings.clear();
    list->last_mapping = nullptr;
    list->num = 0;
}

void memory_mapping_new_sorted(MemoryMappingList* list, uint64_t phys, uint64_t virt, uint64_t length) {
    auto it = list->mappings.begin();
    while (it != list->mappings.end() && it->phys_addr < phys) {
        ++it;
    }
    // Elements of a std::list keep their address when others are inserted or erased, so this
    // pointer stays valid until its own element goes.
    list->last_mapping = &*list->mappings.insert(it, {phys, virt, length});
    list->num++;
}

void memory_mapping_list_merge(MemoryMappingList* list, uint64_t phys, uint64_t virt, uint64_t length) {
    if (list->mappings.empty()) {
        memory_mapping_new_sorted(list, phys, virt, length);
        return;
    }
    // Fast path for ranges that arrive in sequence, such as consecutive pages: both addresses must
    // continue the last mapping.
    if (MemoryMapping* last = list->last_mapping;
        last && phys == last->phys_addr + last->length && virt == last->virt_addr + last->length) {
        last->length += length;
        return;
    }
    for (MemoryMapping& m : list->mappings) {
        if (phys == m.phys_addr + m.length && virt == m.virt_addr + m.length) {
            m.length += length;
            list->last_mapping = &m;
            return;
        }
        // The list is sorted by physical address, so no later mapping can touch the range either.
        if (phys + length < m.phys_addr) {
            break;
        }
        // Only a mapping that touches the range and has the same virtual-to-physical offset can
        // absorb it. With phys 0x1000, virt 0x5000, length 0x1000, adding phys 0x1800, virt
        // 0x5800, length 0x1000 gives length 0x1800.
        if (m.phys_addr + m.length < phys || m.virt_addr - m.phys_addr != virt - phys) {
            continue;
        }
        if (phys < m.phys_addr) {
            m.length += m.phys_addr - phys;
            m.virt_addr = virt;
            m.phys_addr = phys;
        }
        if (phys + length > m.phys_addr + m.length) {
            m.length = phys + length - m.phys_addr;
        }
        list->last_mapping = &m;
        return;
    }
    memory_mapping_new_sorted(list, phys, virt, length);
}

void guest_memory_mapping_collect(MemoryMappingList* list, const GuestPhysBlockList* blocks, Error** errp) {
    CPU* first_paging = nullptr;
    for (CPU* cpu : all_cpus()) {
        if (cpu_paging_enabled(cpu)) {
            first_paging = cpu;
            break;
        }
    }
    if (first_paging) {
        // CPUs before the first one with paging on are skipped. An error ends the walk and leaves
        // the mappings gathered so far in the list.
        for (CPU* cpu = first_paging; cpu; cpu = cpu->next_cpu.load()) {
            LocalError err;
            cpu_get_memory_mapping(cpu, list, err.out());
            if (err) {
                err.forward(errp);
                return;
            }
        }
        return;
    }
    for (const GuestPhysBlock& block : blocks->blocks) {
        memory_mapping_list_merge(list, block.target_start, block.target_start, block.target_end - block.target_start);
    }
}

void guest_memory_mapping_simple(MemoryMappingList* list, const GuestPhysBlockList* blocks) {
    for (const GuestPhysBlock& block : blocks->blocks) {
        // Inserted without merging, so adjacent blocks stay separate mappings.
        memory_mapping_new_sorted(list, block.target_start, 0, block.target_end - block.target_start);
    }
}

void memory_mapping_filter(MemoryMappingList* list, int64_t begin, int64_t length) {
    const uint64_t low = uint64_t(begin);
    const uint64_t high = uint64_t(begin) + uint64_t(length);
    for (auto it = list->mappings.begin(); it != list->mappings.end();) {
        MemoryMapping& m = *it;
        if (m.phys_addr >= high || m.phys_addr + m.length <= low) {
            // The element is about to be freed; a later merge would otherwise follow a dangling
            // pointer.
            if (list->last_mapping == &m) {
                list->last_mapping = nullptr;
            }
            it = list->mappings.erase(it);
            list->num--;
            continue;
        }
        if (m.phys_addr < low) {
            // Length and virtual address are adjusted while phys_addr still has its old value. For
            // the window [0x2000, 0x5000), phys 0x1000 with length 0x6000 becomes phys 0x2000 with
            // length 0x5000, then 0x3000 after the upper cut.
            m.length -= low - m.phys_addr;
            // Zero means no virtual address and must stay zero.
            if (m.virt_addr) {
                m.virt_addr += low - m.phys_addr;
            }
            m.phys_addr = low;
        }
        if (m.phys_addr + m.length > high) {
            m.length = high - m.phys_addr;
        }
        ++it;
    }
}

void memory_mapping_list_clear(MemoryMappingList* list) { memory_mapping_list_init(list); }

}  // namespace zova
