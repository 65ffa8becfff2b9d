// The Memory Tagging Extension: where allocation tags live, the instructions that read and write them, and the tag
// check of loads and stores.
//
// Every 32 bytes of physical memory have one tag byte in the CPU's tag address space, at the data address >> 5: the
// low nibble tags the even 16-byte granule, the high nibble the odd one.

#include "arm/helpers/mte.h"

#include <atomic>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/mmu/fault.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/random.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/probe.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/dispatch.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// The MAIR attribute of Tagged Normal memory, which the page walker leaves in the TLB entry.
constexpr uint8_t MEMATTR_TAGGED = 0xf0;
constexpr uint32_t DFSC_SYNC_TAG_CHECK = 0x11;
constexpr int LOG2_TAG_BYTE_GRANULES = LOG2_TAG_GRANULE + 1;

// The tag is bits 56 to 59 of the pointer, so 0x0500000000001000 carries tag 5. Bits 60 to 63 are
// no part of it.
constexpr unsigned allocation_tag_from_addr(uint64_t ptr) { return ADDRESS_TAG.get(ptr); }
constexpr uint64_t address_with_allocation_tag(uint64_t ptr, unsigned tag) { return ADDRESS_TAG.with(ptr, tag); }

/// The tag byte at `tag_paddr` in the tag space, or null when no RAM is there.
uint8_t* tag_space_host(ARMCPUState* env, bool secure, hwaddr tag_paddr, hwaddr data_paddr, bool is_store) {
    // The tag space is chosen by the security state of the data page, so secure and non-secure
    // memory at the same physical address have separate tags.
    AddressSpace* as = cpu_address_space_get(env_cpu(env), secure ? ARM_AS_TAG_SECURE : ARM_AS_TAG_NONSECURE);
    // The read lock covers the walk of the flat view and its dispatch table, which a change of the
    // memory map may replace.
    RcuReadGuard rcu;
    const SectionSlice slice = address_space_to_flatview(as)->dispatch->translate_section(tag_paddr, 1, true);
    MemoryRegion* mr = slice.section->mr;
    // A store also needs a writable section. On null the callers go on without tags: checks pass,
    // tag loads give 0 and tag stores are dropped.
    if (!memory_region_is_ram(mr) || (is_store && slice.section->read_only)) {
        log_unimp("Tag Memory @ 0x%lx not found for Normal Memory @ 0x%lx\n", tag_paddr, data_paddr);
        return nullptr;
    }
    // The caller writes through the returned pointer, past the normal store path, so the byte has
    // to be marked dirty here or migration could miss the new tag.
    if (is_store) {
        ram_dirty_range_set(memory_region_ram_offset(mr) + slice.offset, 1, dirty_client_bit(DIRTY_MEMORY_MIGRATION));
    }
    return memory_region_get_ram_ptr(mr) + slice.offset;
}

/// The number of granules from the first whose tags equal `tag`, at most `count`. `odd` starts at the high nibble.
int tag_match_count(const uint8_t* mem, bool odd, unsigned tag, int count) {
    // Doubling the tag lets one XOR compare both nibbles: tag 5 gives 0x55, and a tag byte of 0x75
    // leaves 0x20, so the even granule matches and the odd one does not.
    const unsigned pair = tag * 0x11;
    int n = 0;
    unsigned nibble = odd;
    while (n < count) {
        const unsigned diff = *mem ^ pair;
        if ((diff >> (4 * nibble)) & 0xf) {
            break;
        }
        n++;
        // The pointer moves on only after the high nibble, since two granules share each byte.
        if (nibble == 1) {
            mem++;
        }
        nibble ^= 1;
    }
    return n;
}

/// The outcome of a check: `ok`, or the address of the first granule whose tag differs.
struct TagCheck {
    bool ok;
    uint64_t fault_address;
};

/// Whether the descriptor asks for no check of this pointer: top-byte ignore off, or a tag that TCMA exempts.
bool mte_unchecked(uint32_t desc, uint64_t ptr) {
    // Bit 55 tells the upper address range from the lower, and picks which of the two bits of TBI
    // and of TCMA applies.
    const unsigned bit55 = (ptr >> 55) & 1;
    if (!((MteDesc::TBI.get(desc) >> bit55) & 1)) {
        return true;
    }
    const unsigned ptr_tag = allocation_tag_from_addr(ptr);
    // The exempt tag is 0 in the lower range and 15 in the upper: adding bit 55 turns both into 0
    // modulo 16.
    return ((MteDesc::TCMA.get(desc) >> bit55) & 1) && ((ptr_tag + bit55) & 0xf) == 0;
}

// Works out which granules the access touches and counts how many match from the first. For 16
// bytes at 0x18, the last byte is 0x27, so the granules are 0x10 and 0x20, count is 2 and the
// first is odd. With a retaddr of 0 the lookups do not fault, which is how mte_probe uses it.
// Reporting is left to the caller.
TagCheck mte_check_tags(ARMCPUState* env, uint32_t desc, uint64_t ptr, uintptr_t retaddr) {
    if (mte_unchecked(desc, ptr)) {
        return {true, ptr};
    }
    const int mmu_idx = MteDesc::MIDX.get(desc);
    const MMUAccessType type = MteDesc::WRITE.get(desc) ? MMU_DATA_STORE : MMU_DATA_LOAD;
    const uint64_t sizem1 = MteDesc::SIZEM1.get(desc);
    const unsigned ptr_tag = allocation_tag_from_addr(ptr);

    const uint64_t last = ptr + sizem1;
    const uint64_t tag_first = ptr & -uint64_t{TAG_GRANULE};
    const uint64_t tag_last = last & -uint64_t{TAG_GRANULE};
    const int count = ((tag_last - tag_first) >> LOG2_TAG_GRANULE) + 1;
    const bool odd = (ptr >> LOG2_TAG_GRANULE) & 1;

    int n;
    // Granules never straddle a page, so the page of the last granule tells whether the access
    // crosses. The two-page case needs two lookups, because adjacent virtual pages may have their
    // tags in unrelated places.
    if ((tag_last & TARGET_PAGE_MASK) == (ptr & TARGET_PAGE_MASK)) {
        const uint8_t* mem = allocation_tag_mem(env, mmu_idx, ptr, type, sizem1 + 1, MMU_DATA_LOAD, retaddr);
        if (!mem) {
            return {true, ptr};
        }
        n = tag_match_count(mem, odd, ptr_tag, count);
    } else {
        // Both pages are looked up before either is compared, so that a fault of the second comes first.
        const uint64_t next_page = (ptr | ~TARGET_PAGE_MASK) + 1;
        const uint8_t* mem1 = allocation_tag_mem(env, mmu_idx, ptr, type, next_page - ptr, MMU_DATA_LOAD, retaddr);
        const uint8_t* mem2 =
            allocation_tag_mem(env, mmu_idx, next_page, type, last - next_page + 1, MMU_DATA_LOAD, retaddr);
        // The granules of the first page. With 4 KiB pages, 16 bytes at 0x1ff8 give tag_first
        // 0x1ff0 and next_page 0x2000, so c is 1 of a count of 2.
        const int c = (next_page - tag_first) >> LOG2_TAG_GRANULE;
        // An untagged first page counts as fully matched, so the tags of the second page are still
        // compared.
        n = mem1 ? tag_match_count(mem1, odd, ptr_tag, c) : c;
        if (n == c) {
            if (!mem2) {
                return {true, ptr};
            }
            // The second page starts on an even granule, hence the low nibble.
            n += tag_match_count(mem2, false, ptr_tag, count - c);
        }
    }
    if (n == count) {
        return {true, ptr};
    }
    // A mismatch in the first granule reports the pointer itself, not rounded down; a later one
    // reports the start of its granule. For 16 bytes at 0x18 that is 0x18 or 0x20. The tag bits of
    // the pointer stay in the address either way.
    return {false, n == 0 ? ptr : tag_first + uint64_t(n) * TAG_GRANULE};
}

/// STG and ST2G write whole granules.
void check_tag_aligned(ARMCPUState* env, uint64_t ptr, uintptr_t retaddr) {
    if (ptr & (TAG_GRANULE - 1)) [[unlikely]] {
        arm_raise_alignment_fault(env_cpu(env), ptr, MMU_DATA_STORE, arm_cpu_mmu_index(env), retaddr);
    }
}

// Keeps the other granule's nibble: storing tag 5 into 0xab gives 0x5b for the odd granule and
// 0xa5 for the even one. The tag must fit in four bits. The read and write are separate, so this
// form is for blocks that run alone.
void store_tag_nibble(uint8_t* mem, bool odd, unsigned tag) {
    *mem = odd ? (*mem & 0x0f) | (tag << 4) : (*mem & 0xf0) | tag;
}

/// For blocks that may run beside other vCPUs: another may be writing the other nibble of the byte.
void store_tag_nibble_parallel(uint8_t* mem, bool odd, unsigned tag) {
    // Relaxed order is enough to keep the neighbouring nibble, which is all that is promised here;
    // it orders no other memory access.
    std::atomic_ref byte(*mem);
    uint8_t old = byte.load(std::memory_order_relaxed);
    uint8_t desired;
    // A failed exchange reloads old, so the new byte is built again from what the other vCPU
    // wrote.
    do {
        desired = odd ? (old & 0x0f) | (tag << 4) : (old & 0xf0) | tag;
    } while (!byte.compare_exchange_weak(old, desired, std::memory_order_relaxed));
}

using StoreNibble = void (*)(uint8_t* mem, bool odd, unsigned tag);

// Alignment is tested before the page is looked up, so a misaligned address faults first, even on
// an unmapped page. The tag comes from xt, not from the address. On an untagged page the lookup
// may still fault, but nothing is stored.
void do_stg(ARMCPUState* env, uint64_t ptr, uint64_t xt, uintptr_t retaddr, StoreNibble store) {
    check_tag_aligned(env, ptr, retaddr);
    uint8_t* mem =
        allocation_tag_mem(env, arm_cpu_mmu_index(env), ptr, MMU_DATA_STORE, TAG_GRANULE, MMU_DATA_STORE, retaddr);
    if (mem) {
        store(mem, (ptr >> LOG2_TAG_GRANULE) & 1, allocation_tag_from_addr(xt));
    }
}

void do_st2g(ARMCPUState* env, uint64_t ptr, uint64_t xt, uintptr_t retaddr, StoreNibble store, bool parallel) {
    const int mmu_idx = arm_cpu_mmu_index(env);
    const unsigned tag = allocation_tag_from_addr(xt);
    check_tag_aligned(env, ptr, retaddr);

    // The address is a multiple of 16 here; this bit says whether it is also a multiple of 32. At
    // 0x30 the granules are the high nibble of one byte and the low nibble of the next; at 0x20
    // they fill a single byte.
    if (ptr & TAG_GRANULE) {
        // The two granules lie in two tag bytes, perhaps on two pages: look both up before writing either.
        uint8_t* mem1 = allocation_tag_mem(env, mmu_idx, ptr, MMU_DATA_STORE, TAG_GRANULE, MMU_DATA_STORE, retaddr);
        uint8_t* mem2 =
            allocation_tag_mem(env, mmu_idx, ptr + TAG_GRANULE, MMU_DATA_STORE, TAG_GRANULE, MMU_DATA_STORE, retaddr);
        if (mem1) {
            store(mem1, true, tag);
        }
        if (mem2) {
            store(mem2, false, tag);
        }
        return;
    }
    uint8_t* mem = allocation_tag_mem(env, mmu_idx, ptr, MMU_DATA_STORE, 2 * TAG_GRANULE, MMU_DATA_STORE, retaddr);
    if (mem) {
        // Both nibbles are replaced, so no old value has to be kept and a plain atomic store does
        // in place of the exchange loop.
        const uint8_t pair = tag * 0x11;
        if (parallel) {
            std::atomic_ref(*mem).store(pair, std::memory_order_relaxed);
        } else {
            *mem = pair;
        }
    }
}

// The register field holds the log2 of the size in four-byte words: a value of 4 gives 64 bytes.
int dc_zva_block_size(const ARMCPUState* env) { return 4 << env_archcpu(env)->dczid_bs; }

}  // namespace

uint8_t* allocation_tag_mem(ARMCPUState* env, int mmu_idx, uint64_t ptr, MMUAccessType data_access, int data_size,
                            MMUAccessType tag_access, uintptr_t retaddr) {
    const bool nonfault = retaddr == 0;
    // The bytes from ptr to the end of its page, from 1 up to the page size: with 4 KiB pages,
    // offset 0xff0 gives 16 and offset 0 gives 4096.
    const uint64_t in_page = -(ptr | TARGET_PAGE_MASK);
    const int first_size = data_size < 0 || uint64_t(data_size) > in_page ? int(in_page) : data_size;

    ProbeResult probe = probe_access_full(env, ptr, data_access, mmu_idx, nonfault, retaddr, first_size);
    int flags = probe.flags;
    // A faulting probe does not come back with an invalid page, so this holds non-faulting callers
    // to their promise that the page is valid.
    assert(!(flags & TLB_INVALID_MASK));
    // Only the first page decides here. When it is untagged the second is not looked up, which is
    // why mte_check_tags makes its own call for each page.
    if (probe.full->pte_attrs != MEMATTR_TAGGED) {
        return nullptr;
    }
    if (probe.flags & TLB_MMIO) {
        log_guest_error("Page @ 0x%lx indicates Tagged Normal memory but is not backed by host ram\n", ptr);
        return nullptr;
    }

    const MemTxAttrs attrs = probe.full->attrs;
    // The frame comes from the TLB entry and the offset from ptr, whose tag bits are masked away
    // with the rest of the page number.
    const hwaddr data_paddr = (probe.full->phys_addr & TARGET_PAGE_MASK) | (ptr & ~TARGET_PAGE_MASK);

    // A fault of the second page comes before any tag check of the first.
    if (uint64_t(data_size) > in_page) {
        // Only the flags of the second page are used, for its faults and watchpoints. The returned
        // pointer covers the tags of the first page alone, so a caller must not read past them.
        const ProbeResult next =
            probe_access_full(env, ptr + in_page, data_access, mmu_idx, nonfault, retaddr, data_size - int(in_page));
        flags |= next.flags;
        assert(!(flags & TLB_INVALID_MASK));
    }

    // A watchpoint hit comes before a tag check fault. A non-faulting probe has no state to restore, so it must not
    // stop for a watchpoint: it only answers whether the tags match.
    if ((flags & TLB_WATCHPOINT) && !nonfault) {
        const int access = data_access == MMU_DATA_STORE ? BP_MEM_WRITE : BP_MEM_READ;
        cpu_check_watchpoint(env_cpu(env), ptr, data_size, attrs, access, retaddr);
    }

    return tag_space_host(env, attrs.secure, data_paddr >> LOG2_TAG_BYTE_GRANULES, data_paddr,
                          tag_access == MMU_DATA_STORE);
}

// Each step goes to the next tag not excluded, wrapping from 15 to 0. From tag 3 with offset 2 and
// exclude 0x0010, the first step skips 4 and lands on 5, and the second gives 6.
unsigned mte_choose_nonexcluded_tag(unsigned tag, unsigned offset, uint16_t exclude) {
    // With every tag excluded the loops below would never end.
    if (exclude == 0xffff) {
        return 0;
    }
    // With no steps to take, a permitted tag stays as it is; an excluded one moves to the next
    // permitted.
    if (offset == 0) {
        while (exclude & (1u << tag)) {
            tag = (tag + 1) & 15;
        }
        return tag;
    }
    for (; offset > 0; offset--) {
        do {
            tag = (tag + 1) & 15;
        } while (exclude & (1u << tag));
    }
    return tag;
}

void mte_check_fail(ARMCPUState* env, uint32_t desc, uint64_t fault_address, uintptr_t retaddr) {
    const ARMMMUIdx idx = core_to_aa64_mmu_idx(MteDesc::MIDX.get(desc));
    const bool is_write = MteDesc::WRITE.get(desc);
    const uint64_t sctlr = regime_sctlr(env, idx);

    unsigned tcf;
    int report_el;
    // Accesses made as EL0 have their own control field in SCTLR and their own status register,
    // index 0 of tfsr_el. This follows the MMU index, not the current level, so unprivileged
    // accesses from a higher level count as EL0 too.
    if (idx == ARMMMUIdx_E10_0 || idx == ARMMMUIdx_E20_0) {
        tcf = SCTLR_TCF0.get(sctlr);
        report_el = 0;
    } else {
        tcf = SCTLR_TCF.get(sctlr);
        report_el = regime_el(env, idx);
    }

    bool synchronous;
    // Mode 3 is synchronous for reads and asynchronous for writes. Mode 0 means that failures are
    // ignored, so no check should have been made and none may be reported.
    switch (tcf) {
    case 1: synchronous = true; break;
    case 2: synchronous = false; break;
    case 3: synchronous = !is_write; break;
    default: assert(!"tag check fault reported while checking is off"); __builtin_unreachable();
    }

    if (synchronous) {
        env->exception.vaddress = fault_address;
        // The syndrome depends on the level that is running, which may differ from the level of
        // the checked regime.
        const uint32_t flags = (is_write ? SYN_WNR : 0) | (arm_current_el(env) != 0 ? SYN_SAME_EL : 0);
        raise_exception_restoring_pc(env, EXCP_DATA_ABORT, syn_data_abort(flags, DFSC_SYNC_TAG_CHECK),
                                     usual_exception_target_el(env), retaddr);
    }
    // Asynchronous: only TF0 or TF1 records it, and the guest reads TFSR when it likes.
    const unsigned select = regime_has_two_ranges(idx) ? (fault_address >> 55) & 1 : 0;
    // Bits are only ever added here, so failures pile up until the guest clears them. In this case
    // the function returns and the access goes ahead.
    env->sysregs.tfsr_el[report_el] |= uint64_t{1} << select;
}

uint64_t mte_check_access(ARMCPUState* env, uint32_t desc, uint64_t ptr, uintptr_t retaddr) {
    const TagCheck check = mte_check_tags(env, desc, ptr, retaddr);
    if (!check.ok) {
        mte_check_fail(env, desc, check.fault_address, retaddr);
    }
    return ptr;
}

bool mte_probe(ARMCPUState* env, uint32_t desc, uint64_t ptr) { return mte_check_tags(env, desc, ptr, 0).ok; }

uint64_t helper_mte_check(ARMCPUState* env, uint32_t desc, uint64_t ptr) {
    return mte_check_access(env, desc, ptr, HOST_RETURN_ADDRESS());
}

uint64_t helper_mte_check_zva(ARMCPUState* env, uint32_t desc, uint64_t ptr) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    // The exemption is tested before anything is probed, so an unchecked pointer causes no fault
    // from here.
    if (mte_unchecked(desc, ptr)) {
        return ptr;
    }
    const int mmu_idx = MteDesc::MIDX.get(desc);
    const unsigned ptr_tag = allocation_tag_from_addr(ptr);
    const int block = dc_zva_block_size(env);
    const uint64_t align_ptr = ptr & -uint64_t(block);

    // A fault reports the address that the guest gave, and watchpoints see it.
    probe_access(env, ptr, 1, MMU_DATA_STORE, mmu_idx, retaddr);
    const uint8_t* mem = allocation_tag_mem(env, mmu_idx, align_ptr, MMU_DATA_STORE, block, MMU_DATA_LOAD, retaddr);
    if (!mem) {
        return ptr;
    }

    // Compare up to 64 bits of tags (256 bytes of data) at a time.
    const int tag_bytes = block >> LOG2_TAG_BYTE_GRANULES;
    // A 64-byte block has 2 tag bytes and is compared in one go; a 512-byte block has 16 and takes
    // two rounds.
    const int word_bytes = tag_bytes < 8 ? tag_bytes : 8;
    const uint64_t expected = ptr_tag * 0x1111111111111111ull;
    for (int i = 0; i < tag_bytes; i += word_bytes) {
        uint64_t diff = load_le_sized(mem + i, word_bytes) ^ expected;
        // The expected pattern fills all 64 bits, so the bits above a shorter load would otherwise
        // show up as differences.
        if (word_bytes < 8) {
            diff &= (uint64_t{1} << (8 * word_bytes)) - 1;
        }
        if (diff) {
            // The lowest set bit names the first bad granule, four bits to each: a difference of
            // 0x300 has 8 trailing zeros, so it is granule 2, 32 bytes into this group.
            const uint64_t fault =
                align_ptr + (uint64_t(i) << LOG2_TAG_BYTE_GRANULES) + uint64_t(__builtin_ctzll(diff) / 4) * TAG_GRANULE;
            mte_check_fail(env, desc, fault, retaddr);
            // An asynchronous report returns, and one instruction reports one failure.
            break;
        }
    }
    return ptr;
}

uint64_t helper_irg(ARMCPUState* env, uint64_t rn, uint64_t rm) {
    // Tags are excluded by either source: the low 16 bits of the register operand or of GCR_EL1,
    // one bit for each tag.
    const uint16_t exclude = (rm | env->sysregs.gcr_el1) & 0xffff;
    const bool rrnd = env->sysregs.gcr_el1 & (1u << 16);
    const unsigned start = env->sysregs.rgsr_el1 & 0xf;
    unsigned seed = (env->sysregs.rgsr_el1 >> 8) & 0xffff;

    // A seed of 0 stays 0 in the shift register below, so it would give offset 0 for ever. It is
    // replaced by random bytes only when bit 16 of GCR_EL1 is set.
    if (seed == 0 && rrnd) {
        do {
            LocalError err;
            uint8_t two[2];
            if (zova_guest_random_bytes(two, err.out()) < 0) {
                log_unimp("IRG: Crypto failure: %s\n", err.message());
                // Any nonzero seed gets the generator going, so the instruction still completes
                // without a random source.
                seed = 1;
                break;
            }
            seed = two[0] | two[1] << 8;
        } while (seed == 0);
    }

    // Four steps of a 16-bit linear feedback shift register yield the offset, lowest bit first.
    // Seed 1 feeds back 1, 0, 0, 0, so the offset is 1 and the seed becomes 0x1000; with start 0
    // and nothing excluded, the tag is 1.
    unsigned offset = 0;
    for (int i = 0; i < 4; i++) {
        const unsigned bit = ((seed >> 5) ^ (seed >> 3) ^ (seed >> 2) ^ seed) & 1;
        seed = (seed >> 1) | (bit << 15);
        offset |= bit << i;
    }
    const unsigned tag = mte_choose_nonexcluded_tag(start, offset, exclude);
    // The new tag and seed are the starting point of the next IRG, so its result depends on this
    // write.
    env->sysregs.rgsr_el1 = tag | seed << 8;
    return address_with_allocation_tag(rn, tag);
}

// The tag is taken from ptr before the offset is added and then written over the sum, so a carry
// out of the address cannot alter it. Only GCR_EL1 excludes tags here.
uint64_t helper_addsubg(ARMCPUState* env, uint64_t ptr, int32_t offset, uint32_t tag_offset) {
    const unsigned tag =
        mte_choose_nonexcluded_tag(allocation_tag_from_addr(ptr), tag_offset, env->sysregs.gcr_el1 & 0xffff);
    return address_with_allocation_tag(ptr + offset, tag);
}

uint64_t helper_ldg(ARMCPUState* env, uint64_t ptr, uint64_t xt) {
    const uint8_t* mem =
        allocation_tag_mem(env, arm_cpu_mmu_index(env), ptr, MMU_DATA_LOAD, 1, MMU_DATA_LOAD, HOST_RETURN_ADDRESS());
    // ptr need not be aligned: bit 4 picks the nibble of the granule that holds it. An untagged
    // page reads as tag 0.
    const unsigned tag = mem ? (*mem >> (((ptr >> LOG2_TAG_GRANULE) & 1) * 4)) & 0xf : 0;
    return address_with_allocation_tag(xt, tag);
}

void helper_stg(ARMCPUState* env, uint64_t ptr, uint64_t xt) {
    do_stg(env, ptr, xt, HOST_RETURN_ADDRESS(), store_tag_nibble);
}

void helper_stg_parallel(ARMCPUState* env, uint64_t ptr, uint64_t xt) {
    do_stg(env, ptr, xt, HOST_RETURN_ADDRESS(), store_tag_nibble_parallel);
}

void helper_stg_stub(ARMCPUState* env, uint64_t ptr) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    check_tag_aligned(env, ptr, retaddr);
    probe_access(env, ptr, TAG_GRANULE, MMU_DATA_STORE, arm_cpu_mmu_index(env), retaddr);
}

void helper_st2g(ARMCPUState* env, uint64_t ptr, uint64_t xt) {
    do_st2g(env, ptr, xt, HOST_RETURN_ADDRESS(), store_tag_nibble, false);
}

void helper_st2g_parallel(ARMCPUState* env, uint64_t ptr, uint64_t xt) {
    do_st2g(env, ptr, xt, HOST_RETURN_ADDRESS(), store_tag_nibble_parallel, true);
}

void helper_st2g_stub(ARMCPUState* env, uint64_t ptr) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    const int mmu_idx = arm_cpu_mmu_index(env);
    check_tag_aligned(env, ptr, retaddr);
    // The pair is probed as two granules when it runs over the end of the page, so that each probe
    // stays in one page. This happens only when ptr is the last granule.
    if (-(ptr | TARGET_PAGE_MASK) < 2 * TAG_GRANULE) {
        probe_access(env, ptr, TAG_GRANULE, MMU_DATA_STORE, mmu_idx, retaddr);
        probe_access(env, ptr + TAG_GRANULE, TAG_GRANULE, MMU_DATA_STORE, mmu_idx, retaddr);
    } else {
        probe_access(env, ptr, 2 * TAG_GRANULE, MMU_DATA_STORE, mmu_idx, retaddr);
    }
}

uint64_t helper_ldgm(ARMCPUState* env, uint64_t ptr) {
    // Rounding down to 256 bytes gives 16 granules, whose tags are 8 whole bytes, so one 64-bit
    // value holds them all within a page.
    ptr &= -uint64_t{TAG_BLOCK_SIZE};
    const uint8_t* mem = allocation_tag_mem(env, arm_cpu_mmu_index(env), ptr, MMU_DATA_LOAD, TAG_BLOCK_SIZE,
                                            MMU_DATA_LOAD, HOST_RETURN_ADDRESS());
    if (!mem) {
        return 0;
    }
    // Little-endian order on any host puts the tag of granule i in bits 4i to 4i + 3; helper_stgm
    // stores the same layout.
    return load_le<uint64_t>(mem);
}

void helper_stgm(ARMCPUState* env, uint64_t ptr, uint64_t tags) {
    ptr &= -uint64_t{TAG_BLOCK_SIZE};
    uint8_t* mem = allocation_tag_mem(env, arm_cpu_mmu_index(env), ptr, MMU_DATA_STORE, TAG_BLOCK_SIZE, MMU_DATA_STORE,
                                      HOST_RETURN_ADDRESS());
    if (mem) {
        store_le<uint64_t>(mem, tags);
    }
}

void helper_stzgm_tags(ARMCPUState* env, uint64_t ptr, uint64_t tag) {
    const int block = dc_zva_block_size(env);
    ptr &= -uint64_t(block);
    uint8_t* mem = allocation_tag_mem(env, arm_cpu_mmu_index(env), ptr, MMU_DATA_STORE, block, MMU_DATA_STORE,
                                      HOST_RETURN_ADDRESS());
    if (mem) {
        // Both nibbles of each byte get the tag, one byte for 32 bytes of data: a 64-byte block
        // with tag 5 has two bytes set to 0x55. Only tags are written here, not the data.
        std::memset(mem, (tag & 0xf) * 0x11, block >> LOG2_TAG_BYTE_GRANULES);
    }
}

}  // namespace zova
