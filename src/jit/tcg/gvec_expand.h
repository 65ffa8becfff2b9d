// How a generic vector operation is cut into chunks that fit host registers. For the gvec sources only.

#pragma once

#include <array>
#include <optional>
#include <tuple>

#include "jit/tcg/gvec.h"

namespace zova {

/// Whether `size` bytes take few enough chunks of `type` to be done inline. Only host vectors can finish with
/// shorter ones.
bool gvec_fits_inline(uint32_t size, TCGType type);

/// The longest host vector in which `size` bytes can be done inline with the ops of `list`.
std::optional<TCGType> choose_vector_type(TCGVecOpList list, unsigned vece, uint32_t size, bool prefer_i64);

/// Zeroes the destination from `oprsz` to `maxsz`.
void gvec_clear_tail(uint32_t dofs, uint32_t oprsz, uint32_t maxsz);

/// The offsets of the destination and the sources, and how the two roles are mixed.
template <size_t N>
struct GVecOperands {
    std::array<uint32_t, N> offsets;
    bool load_dest = false;
    bool write_aofs = false;
};

inline void gvec_load(TCGv_i32 chunk, uint32_t offset) { tcg_gen_ld_i32(chunk, cpu_env, offset); }
inline void gvec_load(TCGv_i64 chunk, uint32_t offset) { tcg_gen_ld_i64(chunk, cpu_env, offset); }
inline void gvec_load(TCGv_vec chunk, uint32_t offset) { tcg_gen_ld_vec(chunk, cpu_env, offset); }
inline void gvec_store(TCGv_i32 chunk, uint32_t offset) { tcg_gen_st_i32(chunk, cpu_env, offset); }
inline void gvec_store(TCGv_i64 chunk, uint32_t offset) { tcg_gen_st_i64(chunk, cpu_env, offset); }
inline void gvec_store(TCGv_vec chunk, uint32_t offset) { tcg_gen_st_vec(chunk, cpu_env, offset); }

/// For each chunk of `type`: loads the sources, calls `compute` with a V for each operand, and stores the result.
template <class V, size_t N, class Compute>
void gvec_for_each_chunk(TCGType type, const GVecOperands<N>& operands, uint32_t oprsz, Compute compute) {
    for (uint32_t done = 0; done < oprsz; done += tcg_type_size(type)) {
        while (oprsz - done < tcg_type_size(type)) {
            type = TCGType(type - 1);
        }
        std::array<V, N> chunks;
        for (size_t i = 0; i < N; i++) {
            chunks[i] = {tcg_temp_new_internal(type)};
            if (i > 0 || operands.load_dest) {
                gvec_load(chunks[i], operands.offsets[i] + done);
            }
        }
        std::apply(compute, chunks);
        for (size_t i = 0; i < N; i++) {
            if (i == 0 || (i == 1 && operands.write_aofs)) {
                gvec_store(chunks[i], operands.offsets[i] + done);
            }
            tcg_temp_free(chunks[i]);
        }
    }
}

}  // namespace zova
