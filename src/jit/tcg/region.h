// The buffer of generated code. It is cut into regions so that each thread fills its own without a lock, and
// each region knows its blocks, so that a host address leads back to one. All of this is safe on any thread.

#pragma once

#include <cstddef>
#include <cstdint>

#include "base/util/callback.h"

namespace zova {

struct TCGContext;
struct TranslationBlock;

/// The executable view of the buffer minus the writable one; 0 unless they are split.
extern uintptr_t tcg_splitwx_diff;

inline const void* tcg_splitwx_to_rx(const void* rw) {
    return rw ? reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(rw) + tcg_splitwx_diff) : nullptr;
}

inline void* tcg_splitwx_to_rw(const void* rx) {
    return rx ? reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rx) - tcg_splitwx_diff) : nullptr;
}

/// Whether an address lies in the writable view.
bool in_code_gen_buffer(const void* address);

/// Uninitialised space of `record_size` bytes for the next block's record in the region's cold chunk (see
/// tb_record_size()), with s->cold_gen_ptr just after it, and s->code_gen_ptr where its main line will go. Null when
/// the buffer is full.
TranslationBlock* tcg_tb_alloc(TCGContext* s, size_t record_size);
/// The same, with room for any record.
TranslationBlock* tcg_tb_alloc(TCGContext* s);

/// Whether `code`, in the writable view, is where the first main line of the context's region goes: a block there
/// that does not fit has all the room that any could have.
bool tcg_region_starts_at(const TCGContext* s, const void* code);

/// In a forked child, which has none of its parent's threads, before any vCPU thread starts there: forgets the
/// contexts that the parent's threads registered, so that the child's own register afresh, and the thread that
/// faults pages in for them. The parent must not have run guest code.
void tcg_region_forget_threads();
/// Empties the buffer. Every vCPU must be stopped.
void tcg_region_reset_all();
/// Returns once the huge pages that the writers have asked to be faulted in ahead of them so far are in, for a
/// caller that must know that no such request is still to come (the buffer's tests, which drop those pages).
void tcg_region_prefault_wait();

/// Makes a block known by the range of its main line, `host_code` and `host_size`.
void tcg_tb_insert(TranslationBlock* tb);
void tcg_tb_remove(TranslationBlock* tb);
/// The block whose code holds an address of the executable view, or null.
TranslationBlock* tcg_tb_lookup(uintptr_t host_pc);
/// `visit` may not insert, remove or look up blocks.
void tcg_tb_foreach(Callback<void(TranslationBlock*)> visit);
size_t tcg_nb_tbs();

/// Bytes in use, and bytes that could be.
size_t tcg_code_size();
size_t tcg_code_capacity();

// For the rest of the code generator.
void tcg_region_init(size_t requested_size, int split_wx, unsigned max_threads);
/// Enters a thread's context. The first takes over the region of the initial one.
void tcg_region_register(TCGContext* s);
/// Takes the code up to `end` out of the first region for good.
void tcg_region_prologue_set(TCGContext* s, uint8_t* end);

}  // namespace zova
