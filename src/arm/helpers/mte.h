// Run-time helpers of the Memory Tagging Extension. Those that fault restore the PC themselves.

#pragma once

#include "base/util/bitfield.h"
#include "jit/exec/tlb_entry.h"
#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPUState;

constexpr int LOG2_TAG_GRANULE = 4;
constexpr int TAG_GRANULE = 1 << LOG2_TAG_GRANULE;
/// The bytes whose tags LDGM and STGM transfer.
constexpr int TAG_BLOCK_SIZE = 256;
/// Where an address carries its tag.
constexpr BitField ADDRESS_TAG{56, 4};

/// The fields of the descriptor of a tag check: what the translator knows about the access.
namespace MteDesc {
constexpr BitField MIDX{0, 4};  ///< The core MMU index.
constexpr BitField TBI{4, 2};
constexpr BitField TCMA{6, 2};
constexpr BitField WRITE{8};
constexpr BitField SIZEM1{9, 13};  ///< The size in bytes, less one.
}  // namespace MteDesc

/// The host address of the tag byte of `ptr`, or null when the page is not tag-checked. Faults of the data access
/// and watchpoints come first; a `retaddr` of 0 makes the probe non-faulting, for a page already known to be valid.
uint8_t* allocation_tag_mem(ARMCPUState* env, int mmu_idx, uint64_t ptr, MMUAccessType data_access, int data_size,
                            MMUAccessType tag_access, uintptr_t retaddr);

/// Checks the tags of an access as `desc` describes it, and reports a mismatch. Returns `ptr`.
uint64_t mte_check_access(ARMCPUState* env, uint32_t desc, uint64_t ptr, uintptr_t retaddr);
/// The same check without reporting or faulting: false only when the access is checked and a tag differs.
bool mte_probe(ARMCPUState* env, uint32_t desc, uint64_t ptr);
/// Reports one failed check: a synchronous abort, or a bit of TFSR, as SCTLR asks.
void mte_check_fail(ARMCPUState* env, uint32_t desc, uint64_t fault_address, uintptr_t retaddr);

/// The tag after `tag` that is `offset` steps on, skipping those in `exclude`; 0 when all are excluded.
unsigned mte_choose_nonexcluded_tag(unsigned tag, unsigned offset, uint16_t exclude);

// clang-format off
/// These check the tag, and return the address to access.
ZOVA_HELPER(mte_check, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint32_t desc, uint64_t ptr));
ZOVA_HELPER(mte_check_zva, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint32_t desc, uint64_t ptr));

ZOVA_HELPER(irg, TCG_CALL_NO_READ_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t rn, uint64_t rm));
ZOVA_HELPER(addsubg, TCG_CALL_PURE, uint64_t, (ARMCPUState* env, uint64_t ptr, int32_t offset, uint32_t tag_offset));

ZOVA_HELPER(ldg, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr, uint64_t xt));
ZOVA_HELPER(stg, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr, uint64_t xt));
ZOVA_HELPER(stg_parallel, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr, uint64_t xt));
ZOVA_HELPER(st2g, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr, uint64_t xt));
ZOVA_HELPER(st2g_parallel, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr, uint64_t xt));
/// With tag access disabled, these still check the alignment and the permission.
ZOVA_HELPER(stg_stub, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr));
ZOVA_HELPER(st2g_stub, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr));

ZOVA_HELPER(ldgm, TCG_CALL_NO_WRITE_GLOBALS, uint64_t, (ARMCPUState* env, uint64_t ptr));
ZOVA_HELPER(stgm, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr, uint64_t tags));
/// Gives every granule of a DC ZVA block the tag in the low four bits of `tag`.
ZOVA_HELPER(stzgm_tags, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState* env, uint64_t ptr, uint64_t tag));
// clang-format on

}  // namespace zova
