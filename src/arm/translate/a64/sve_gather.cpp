// SVE gathers, scatters and prefetches. Each gather or scatter is one helper call, which walks the active
// elements; prefetches emit nothing.

#include <utility>

#include "arm/helpers/sve_gather.h"
#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_gather.records.inc"

using SveGatherHelper = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32);

// Each pair of function and name gives one registered helper. The flag promises that the helper
// writes no TCG global, so values of globals cached in host registers stay in use after the call;
// a helper that changed one would break this.
template <auto F, TCGHelperName Name>
constexpr SveGatherHelper* gather_helper = sve_helper<F, Name, TCG_CALL_NO_WRITE_GLOBALS>;

/// The registry name: sve_ld, sve_ldff or sve_st, the memory and register element letters, u or s for an
/// extension, the byte order of multi-byte elements, the offset kind, and _mte for the tag-checked forms.
constexpr TCGHelperName<40> gather_name(const char* kind, unsigned msz, unsigned esz, bool extends, bool sign, bool be,
                                        unsigned xs, bool mte) {
    constexpr const char* letters[] = {"b", "h", "s", "d"};
    // Indexed by the same number as offset_kinds, so the two arrays must keep one order.
    constexpr const char* offsets[] = {"_zsu", "_zss", "_zd"};
    // With sve_ld, msz 0, esz 2, a sign extension, xs 0 and no tag checks this gives
    // sve_ldbss_zsu. Byte elements carry no byte order, so both orders share one name.
    return sve_helper_name_of({kind, letters[msz], letters[esz], extends ? (sign ? "s" : "u") : "",
                               msz == 0 ? ""
                               : be     ? "_be"
                                        : "_le",
                               offsets[xs], mte ? "_mte" : ""});
}

// The position is the xs index of the tables. The first two serve elements of either size; the
// third is reached only by 64-bit elements.
constexpr SveOffset offset_kinds[3] = {SveOffset::ZeroExtended32, SveOffset::SignExtended32, SveOffset::Whole64};

// Byte elements are little-endian whatever BigEndian says, so that both orders yield the same
// type, matching the single name that gather_name gives them.
template <unsigned Msz, unsigned Esz, bool Sign, bool BigEndian>
using ElementOf =
    SveElement<ULane<Msz>, ULane<Esz>, Sign, BigEndian && Msz != 0 ? std::endian::big : std::endian::little>;

/// Gathers of elements of 2^Esz bytes, by tag checking, byte order, first-fault, offset kind, zero extension and
/// memory size. Loads of the element's own size exist only unextended.
template <unsigned Esz>
constexpr auto make_gathers() {
    constexpr unsigned kinds = Esz == 2 ? 2 : 3;
    // Value-initialised, so a combination that fill skips stays null, which is how gather_for
    // reports a form that does not exist.
    std::array<std::array<std::array<std::array<std::array<std::array<SveGatherHelper*, Esz + 1>, 2>, kinds>, 2>, 2>, 2>
        table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        // Index is a mixed-radix number with msz as its fastest digit. For Esz 2 there are 96
        // values; 29 gives msz 2, u 1, xs 0, ff 0, be 1 and mte 0: a plain big-endian word gather
        // with zero-extended offsets. The divisors and the sequence length must change together if
        // a dimension does.
        const auto fill = [&]<size_t Index> {
            constexpr unsigned msz = Index % (Esz + 1);
            constexpr bool u = Index / (Esz + 1) % 2;
            constexpr unsigned xs = Index / (2 * (Esz + 1)) % kinds;
            constexpr bool ff = Index / (2 * (Esz + 1) * kinds) % 2;
            constexpr bool be = Index / (4 * (Esz + 1) * kinds) % 2;
            constexpr bool mte = Index / (8 * (Esz + 1) * kinds) % 2;
            if constexpr (u || msz < Esz) {
                using E = ElementOf<msz, Esz, !u, be>;
                constexpr SveOffset kind = offset_kinds[Esz == 2 ? xs : xs];
                if constexpr (ff) {
                    table[mte][be][ff][xs][u][msz] =
                        gather_helper<sve_ldff_gather<E, ULane<Esz>, kind, mte>,
                                      gather_name("sve_ldff", msz, Esz, msz != Esz, !u, be, xs, mte)>;
                } else {
                    table[mte][be][ff][xs][u][msz] =
                        gather_helper<sve_ld_gather<E, ULane<Esz>, kind, mte>,
                                      gather_name("sve_ld", msz, Esz, msz != Esz, !u, be, xs, mte)>;
                }
            }
        };
        (fill.template operator()<I>(), ...);
    }
    (std::make_index_sequence<16 * (Esz + 1) * kinds>{});
    return table;
}

inline constexpr auto gathers32 = make_gathers<2>();
inline constexpr auto gathers64 = make_gathers<3>();

/// Scatters, by tag checking, byte order, offset kind and memory size.
template <unsigned Esz>
constexpr auto make_scatters() {
    constexpr unsigned kinds = Esz == 2 ? 2 : 3;
    std::array<std::array<std::array<std::array<SveGatherHelper*, Esz + 1>, kinds>, 2>, 2> table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        // The digits are msz, xs, be and mte, fastest first. For Esz 3, index 17 gives msz 1, xs
        // 1, be 1 and mte 0. Stores have no extension, so every entry is filled.
        const auto fill = [&]<size_t Index> {
            constexpr unsigned msz = Index % (Esz + 1);
            constexpr unsigned xs = Index / (Esz + 1) % kinds;
            constexpr bool be = Index / ((Esz + 1) * kinds) % 2;
            constexpr bool mte = Index / (2 * (Esz + 1) * kinds) % 2;
            table[mte][be][xs][msz] =
                gather_helper<sve_st_scatter<ElementOf<msz, Esz, false, be>, ULane<Esz>, offset_kinds[xs], mte>,
                              gather_name("sve_st", msz, Esz, false, false, be, xs, mte)>;
        };
        (fill.template operator()<I>(), ...);
    }
    (std::make_index_sequence<4 * (Esz + 1) * kinds>{});
    return table;
}

inline constexpr auto scatters32 = make_scatters<2>();
inline constexpr auto scatters64 = make_scatters<3>();

bool big_endian(const DisasContext* s) { return s->be_data == MO_BE; }

/// The descriptor's data: the scale and, when tags are checked, the MTE descriptor of one element.
void do_mem_zpz(const DisasContext* s, int zt, int pg, int zm, unsigned scale, TCGv_i64 scalar, unsigned msz,
                bool is_write, SveGatherHelper* fn) {
    // Callers must have rejected encodings without a helper by now.
    assert(fn != nullptr);
    uint32_t data = scale;
    if (s->mte_active[0]) {
        const uint32_t mtedesc = mte_descriptor(s, get_mem_index(s), is_write, 1u << msz);
        // The low 5 bits hold the scale and the MTE descriptor starts at bit 5: scale 3 with
        // descriptor bits 0x12 gives 0x243. The same mte_active flag picks the helper, so the
        // helper and the layout of its data agree.
        data |= (mtedesc & ((1u << (SIMD_DATA_BITS - 5)) - 1)) << 5;
    }
    fn(cpu_env, sve_slot_ptr(vec_full_reg_offset(zt)), sve_slot_ptr(pred_full_reg_offset(pg)),
       sve_slot_ptr(vec_full_reg_offset(zm)), scalar,
       tcg_constant_i32(int32_t(simd_desc(s->vl, s->vl, int32_t(data)))));
}

// Returns null for a signed load of the element's own size, and for msz 3 with 32-bit elements,
// which would index past the end of gathers32.
SveGatherHelper* gather_for(const DisasContext* s, const Gather& a, bool ff, unsigned xs) {
    const bool mte = s->mte_active[0], be = big_endian(s);
    if (a.esz == 2) {
        return a.msz <= 2 ? gathers32[mte][be][ff][xs][a.u][a.msz] : nullptr;
    }
    return gathers64[mte][be][ff][xs][a.u][a.msz];
}

bool trans_ld_zprz(DisasContext* s, const Gather& a) {
    // The lookup is also the size check here, so it comes before anything is emitted.
    SveGatherHelper* fn = gather_for(s, a, a.ff, a.xs);
    if (fn == nullptr) {
        return false;
    }
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        // The product is the shift of the offsets: a.scale 1 with msz 3 gives 3, offsets counted
        // in 8 bytes, and a.scale 0 leaves them in bytes.
        do_mem_zpz(s, a.rt, a.pg, a.rm, a.scale * a.msz, a64_reg_or_sp(a.rn), a.msz, false, fn);
    }
    return true;
}

/// The vector of addresses takes the place of the offsets, and the immediate that of the base.
bool trans_ld_zpiz(DisasContext* s, const Gather& a) {
    // Rejects just the combinations for which gather_for has no helper, so fn is not null below.
    if (a.esz < a.msz || (a.esz == a.msz && !a.u)) {
        return false;
    }
    // 32-bit addresses are zero-extended and 64-bit ones used whole.
    SveGatherHelper* fn = gather_for(s, a, a.ff, a.esz == 2 ? 0 : 2);
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        // The immediate counts memory elements: 5 with msz 2 adds 20 bytes. The scale is 0 because
        // the vector already holds byte addresses.
        do_mem_zpz(s, a.rt, a.pg, a.rn, 0, tcg_constant_i64(int64_t{a.imm} << a.msz), a.msz, false, fn);
    }
    return true;
}

bool trans_ldnt1_zprz(DisasContext* s, const Gather& a) {
    // The same test as in trans_ld_zpiz, in one comparison: a signed load needs a strictly wider
    // element, so esz 2 with msz 2 fails for u 0 (2 < 3) and passes for u 1.
    if (a.esz < a.msz + (1 - a.u)) {
        return false;
    }
    SveGatherHelper* fn = gather_for(s, a, false, a.esz == 2 ? 0 : 2);
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        // Here rn names the vector of addresses and rm the scalar added to each, where register 31
        // reads as zero and not as SP.
        do_mem_zpz(s, a.rt, a.pg, a.rn, 0, a64_reg_or_zero(a.rm), a.msz, false, fn);
    }
    return true;
}

// Makes no size check of its own: msz 3 with 32-bit elements would run past the row, so callers
// first reject esz below msz.
SveGatherHelper* scatter_for(const DisasContext* s, const Scatter& a, unsigned xs) {
    const bool mte = s->mte_active[0], be = big_endian(s);
    return a.esz == 2 ? scatters32[mte][be][xs][a.msz] : scatters64[mte][be][xs][a.msz];
}

bool trans_st_zprz(DisasContext* s, const Scatter& a) {
    if (a.esz < a.msz) {
        return false;
    }
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        do_mem_zpz(s, a.rt, a.pg, a.rm, a.scale * a.msz, a64_reg_or_sp(a.rn), a.msz, true, scatter_for(s, a, a.xs));
    }
    // True even when the access check fails, since the encoding is valid and only the store is
    // left out.
    return true;
}

bool trans_st_zpiz(DisasContext* s, const Scatter& a) {
    if (a.esz < a.msz) {
        return false;
    }
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        do_mem_zpz(s, a.rt, a.pg, a.rn, 0, tcg_constant_i64(int64_t{a.imm} << a.msz), a.msz, true,
                   scatter_for(s, a, a.esz == 2 ? 0 : 2));
    }
    return true;
}

bool trans_stnt1_zprz(DisasContext* s, const Scatter& a) {
    if (a.esz < a.msz) {
        return false;
    }
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        do_mem_zpz(s, a.rt, a.pg, a.rn, 0, a64_reg_or_zero(a.rm), a.msz, true, scatter_for(s, a, a.esz == 2 ? 0 : 2));
    }
    return true;
}

// Prefetches only hint, and emit nothing.

bool trans_prf(DisasContext* s, const Gather&) {
    // The check still runs for its effect when SVE access is not allowed; its result is unused, as
    // there is no access to skip.
    sve_access_check(s);
    return true;
}

bool trans_prf_gather(DisasContext* s, const Gather&) {
    // Marked before the check, the order that the gathers and scatters above also keep.
    sve_mark_nonstreaming(s);
    sve_access_check(s);
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_gather.decode.inc"

}  // namespace zova
