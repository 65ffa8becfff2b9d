// The values that translated code computes with: typed handles to temporaries, constants and globals.
//
// Everything here works on the calling thread's context. Running out of temporaries leaves the
// translation by siglongjmp, to be retried with a shorter block.

#pragma once

#include <cstdint>
#include <type_traits>

namespace zova {

enum TCGType : uint8_t { TCG_TYPE_I32, TCG_TYPE_I64, TCG_TYPE_V64, TCG_TYPE_V128, TCG_TYPE_V256, TCG_TYPE_COUNT };
constexpr TCGType TCG_TYPE_PTR = TCG_TYPE_I64;

constexpr unsigned tcg_type_size(TCGType type) { return type <= TCG_TYPE_I64 ? 4u << type : 2u << type; }

/// A temporary's place in its context, or 0 for none. A global has the same index in every thread.
using TCGTempIdx = uint16_t;

/// A handle to a value. One made with {} names nothing and is false.
template <class T>
struct TCGValue {
    TCGTempIdx index;

    constexpr explicit operator bool() const { return index != 0; }
    constexpr bool operator==(const TCGValue&) const = default;
};

struct TCGVector;
using TCGv_i32 = TCGValue<int32_t>;
using TCGv_i64 = TCGValue<int64_t>;
using TCGv_ptr = TCGValue<void*>;
using TCGv_vec = TCGValue<TCGVector>;
using TCGv = TCGv_i64;  ///< A guest address.

/// The same temporary, seen as the other of the two 64-bit kinds.
constexpr TCGv_i64 as_i64(TCGv_ptr value) { return {value.index}; }
constexpr TCGv_ptr as_ptr(TCGv_i64 value) { return {value.index}; }

/// The address of the CPU's architectural state. Read-only.
inline constexpr TCGv_ptr cpu_env{1};

// Bit 0 inverts a condition, bit 1 marks it signed, bit 2 unsigned, and bit 3 includes equality; bits 1 and 2 together
// test the operands' common bits, which branches alone do.
enum TCGCond : uint8_t {
    TCG_COND_NEVER = 0,
    TCG_COND_ALWAYS = 1,
    TCG_COND_LT = 2,
    TCG_COND_GE = 3,
    TCG_COND_LTU = 4,
    TCG_COND_GEU = 5,
    TCG_COND_TSTEQ = 6,  ///< No bit is set in both.
    TCG_COND_TSTNE = 7,  ///< Some bit is set in both.
    TCG_COND_EQ = 8,
    TCG_COND_NE = 9,
    TCG_COND_LE = 10,
    TCG_COND_GT = 11,
    TCG_COND_LEU = 12,
    TCG_COND_GTU = 13,
};

/// The condition with the opposite outcome.
constexpr TCGCond tcg_invert_cond(TCGCond cond) { return TCGCond(cond ^ 1); }
/// The condition with the same outcome when the operands are exchanged.
constexpr TCGCond tcg_swap_cond(TCGCond cond) { return (cond & 6) == 2 || (cond & 6) == 4 ? TCGCond(cond ^ 9) : cond; }
/// The signed counterpart of an unsigned ordering.
constexpr TCGCond tcg_signed_cond(TCGCond cond) { return (cond & 6) == 4 ? TCGCond(cond ^ 6) : cond; }
/// Whether the condition tests the operands' common bits.
constexpr bool tcg_is_test_cond(TCGCond cond) { return (cond & 6) == 6; }

/// The low element of `value`, of size `vece` (MO_8 to MO_64), repeated over 64 bits.
constexpr uint64_t dup_const(unsigned vece, uint64_t value) {
    const uint64_t element_mask = ~uint64_t{0} >> (64 - (8 << vece));
    return (value & element_mask) * (~uint64_t{0} / element_mask);
}

TCGTempIdx tcg_temp_new_internal(TCGType type);
void tcg_temp_free_internal(TCGTempIdx temp);
TCGTempIdx tcg_constant_internal(TCGType type, int64_t value);
TCGTempIdx tcg_global_mem_new_internal(TCGType type, TCGv_ptr base, intptr_t offset, const char* name);

// A temporary keeps its value across branches and labels, and needs no freeing: it is given back when the
// next guest instruction starts. One made before the block's first instruction lasts for the whole block.

inline TCGv_i32 tcg_temp_new_i32() { return {tcg_temp_new_internal(TCG_TYPE_I32)}; }
inline TCGv_i64 tcg_temp_new_i64() { return {tcg_temp_new_internal(TCG_TYPE_I64)}; }
inline TCGv_ptr tcg_temp_new_ptr() { return {tcg_temp_new_internal(TCG_TYPE_PTR)}; }
inline TCGv_vec tcg_temp_new_vec(TCGType type) { return {tcg_temp_new_internal(type)}; }

/// One that the following instructions may use too: it lasts until tcg_temp_free(), or the end of the block.
TCGv_i64 tcg_temp_new_lasting_i64();
TCGv_vec tcg_temp_new_lasting_vec(TCGType type);

TCGType tcg_vec_type(TCGv_vec value);
inline TCGv_vec tcg_temp_new_vec_like(TCGv_vec other) { return tcg_temp_new_vec(tcg_vec_type(other)); }

/// Gives temporaries back early, which matters only where one instruction would take hundreds.
/// Constants are ignored.
template <class... T>
void tcg_temp_free(TCGValue<T>... temps) {
    (tcg_temp_free_internal(temps.index), ...);
}

// Constants are read-only, shared, and last for the whole block.

inline TCGv_i32 tcg_constant_i32(int32_t value) { return {tcg_constant_internal(TCG_TYPE_I32, value)}; }
inline TCGv_i64 tcg_constant_i64(int64_t value) { return {tcg_constant_internal(TCG_TYPE_I64, value)}; }
inline TCGv_ptr tcg_constant_ptr(const void* value) { return as_ptr(tcg_constant_i64(intptr_t(value))); }

/// `value` in every element.
inline TCGv_vec tcg_constant_vec(TCGType type, unsigned vece, int64_t value) {
    return {tcg_constant_internal(type, dup_const(vece, value))};
}
inline TCGv_vec tcg_constant_vec_like(TCGv_vec other, unsigned vece, int64_t value) {
    return tcg_constant_vec(tcg_vec_type(other), vece, value);
}

// A global mirrors the memory at `base` + `offset`, where `base` is cpu_env or another global. All are made
// before the first vCPU thread registers. `name` is for dumps and must outlive the program.

inline TCGv_i32 tcg_global_mem_new_i32(TCGv_ptr base, intptr_t offset, const char* name) {
    return {tcg_global_mem_new_internal(TCG_TYPE_I32, base, offset, name)};
}
inline TCGv_i64 tcg_global_mem_new_i64(TCGv_ptr base, intptr_t offset, const char* name) {
    return {tcg_global_mem_new_internal(TCG_TYPE_I64, base, offset, name)};
}
inline TCGv_ptr tcg_global_mem_new_ptr(TCGv_ptr base, intptr_t offset, const char* name) {
    return {tcg_global_mem_new_internal(TCG_TYPE_PTR, base, offset, name)};
}

}  // namespace zova
