// Looking into a CPU from outside: debug translation and memory access, and what a guest memory dump asks.

#include <algorithm>

#include "base/util/error.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/vcpu.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

// Answers questions about a CPU through optional hooks in its class's sysemu_ops table. An absent
// table counts as one without hooks, and an absent hook gives a fallback chosen for that question,
// or an error for memory mappings. Debug memory access builds on the same hooks: it translates one
// page at a time, lets the resulting attributes pick the address space, and copies there.
const SysemuCPUOps& sysemu_ops(const CPU* cpu) {
    static constexpr SysemuCPUOps none{};
    return cpu->cc->sysemu_ops ? *cpu->cc->sysemu_ops : none;
}

template <class Result, class Hook, class... Args>
Result call_or(Result fallback, Hook hook, Args... args) {
    return hook ? hook(args...) : fallback;
}

}  // namespace

hwaddr cpu_asidx_get_phys_page_attrs_debug(CPU* cpu, uint64_t addr, MemTxAttrs* attrs) {
    const SysemuCPUOps& ops = sysemu_ops(cpu);
    // The hook that reports attributes takes precedence. The plain one yields only an address, so
    // the attributes are then set to unspecified before it is called.
    if (ops.get_phys_page_attrs_debug) {
        return ops.get_phys_page_attrs_debug(cpu, addr, attrs);
    }
    *attrs = MEMTXATTRS_UNSPECIFIED;
    return call_or(NO_PHYS_PAGE, ops.get_phys_page_debug, cpu, addr);
}

hwaddr cpu_get_phys_page_debug(CPU* cpu, uint64_t addr) {
    MemTxAttrs attrs;
    return cpu_asidx_get_phys_page_attrs_debug(cpu, addr, &attrs);
}

int cpu_asidx_from_attrs(CPU* cpu, MemTxAttrs attrs) {
    const int index = call_or(0, sysemu_ops(cpu).asidx_from_attrs, cpu, attrs);
    // Without a hook the index is 0. Either way it must name one of this CPU's address spaces.
    assert(index >= 0 && index < cpu->num_ases);
    return index;
}

int cpu_debug_memory_rw(CPU* cpu, uint64_t addr, void* data, size_t len, bool is_write) {
    cpu_sync_state(cpu);
    // Neighbouring guest pages may map to unrelated physical ones, so each piece stops at a page
    // end. With 4 KiB pages, 0x20 bytes at 0x1ff0 become 0x10 at offset 0xff0 and 0x10 at offset 0
    // of the next page. A length of 0 returns 0 without translating anything.
    for (std::span rest(static_cast<uint8_t*>(data), len); !rest.empty();) {
        MemTxAttrs attrs;
        const hwaddr page = cpu_asidx_get_phys_page_attrs_debug(cpu, addr & TARGET_PAGE_MASK, &attrs);
        if (page == NO_PHYS_PAGE) {
            // Earlier pieces have already been copied, so -1 does not mean that nothing was
            // transferred.
            return -1;
        }
        AddressSpace* as = cpu_address_space_get(cpu, cpu_asidx_from_attrs(cpu, attrs));
        const uint64_t offset = target_page_offset(addr);
        const std::span piece = rest.first(std::min<size_t>(rest.size(), TARGET_PAGE_SIZE - offset));
        if (is_write) {
            address_space_write_to_rom(as, page + offset, attrs, piece);
        } else if (address_space_read_bytes(as, page + offset, attrs, piece) != MEMTX_OK) {
            return -1;
        }
        addr += piece.size();
        rest = rest.subspan(piece.size());
    }
    return 0;
}

bool cpu_paging_enabled(const CPU* cpu) { return call_or(false, sysemu_ops(cpu).get_paging_enabled, cpu); }

void cpu_get_memory_mapping(CPU* cpu, MemoryMappingList* list, Error** errp) {
    if (const auto get = sysemu_ops(cpu).get_memory_mapping) {
        get(cpu, list, errp);
    } else {
        error_set_msg(errp, "Obtaining memory mappings is unsupported on this CPU.");
    }
}

const GuestPanicInformation* cpu_get_crash_info(CPU* cpu) {
    return call_or<const GuestPanicInformation*>(nullptr, sysemu_ops(cpu).get_crash_info, cpu);
}

int cpu_write_elf32_note(WriteCoreDumpFunction write, CPU* cpu, int cpuid, void* opaque) {
    return call_or(-1, sysemu_ops(cpu).write_elf32_note, write, cpu, cpuid, opaque);
}

int cpu_write_elf64_note(WriteCoreDumpFunction write, CPU* cpu, int cpuid, void* opaque) {
    return call_or(-1, sysemu_ops(cpu).write_elf64_note, write, cpu, cpuid, opaque);
}

// A missing hook gives 0 here, not the -1 of the two functions above: this note is optional.
int cpu_write_elf32_zovanote(WriteCoreDumpFunction write, CPU* cpu, void* opaque) {
    return call_or(0, sysemu_ops(cpu).write_elf32_zovanote, write, cpu, opaque);
}

int cpu_write_elf64_zovanote(WriteCoreDumpFunction write, CPU* cpu, void* opaque) {
    return call_or(0, sysemu_ops(cpu).write_elf64_zovanote, write, cpu, opaque);
}

bool cpu_virtio_is_big_endian(CPU* cpu) {
    return call_or(target_words_bigendian(), sysemu_ops(cpu).virtio_is_big_endian, cpu);
}

}  // namespace zova
