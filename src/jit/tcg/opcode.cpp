// The name, operand counts and flags of each op.

#include "jit/tcg/opcode.h"

namespace zova {
namespace {

// Builds, at compile time, the table that tells the rest of the translator the shape of an op: its
// printed name, how many outputs, inputs and constants it takes, and flags for its effect on
// control flow, guest memory and operand type. The function holds one list of rows, each pairing
// an opcode with its definition, and copies every row into the slot numbered by that opcode. The
// result becomes the one constant table that tcg_op_def() in the header indexes directly, without
// a search or a bounds check. Nothing changes it afterwards, so readers need no lock and no set-up
// call.
constexpr TCGOpDefTable make_op_defs() {
    using enum TCGOpcode;
    // EXIT and COND are used here only together with END, since leaving the block or perhaps
    // jumping also ends the basic block. goto_tb carries all three, 0x02 | 0x01 | 0x04 = 0x07: it
    // may leave the translation block, or go on with the next op. br has END alone, as nothing
    // falls through it.
    constexpr uint8_t EXIT = TCG_OPF_BB_EXIT, END = TCG_OPF_BB_END, COND = TCG_OPF_COND_BRANCH;
    // FAULTS marks the guest accesses, before which globals must be up to date: zova_ld has 0x08 |
    // 0x10 = 0x18, while the plain ld has only TYPED. Conversions such as ext_i32_i64 leave TYPED
    // out because their widths are fixed. These constants must stay constexpr: an OR of them is an
    // int, which the braces narrow to the uint8_t field only when it is a constant that fits.
    constexpr uint8_t FAULTS = TCG_OPF_SIDE_EFFECTS, TYPED = TCG_OPF_TYPED, VEC = TCG_OPF_VECTOR;

    // The three numbers count outputs, inputs and constants, in the order of the operand notes
    // beside the enumerators. movcond, noted as d <- a, b, if_true, if_false; cond, is therefore
    // 1, 4, 1. For call they cover just the two constants, because its result and arguments vary
    // from one call to the next.
    constexpr struct {
        // Serves only as the index into the table and is not stored there.
        TCGOpcode opc;
        // Filled by position. The counts and flags share one type, so two swapped numbers would
        // still compile.
        TCGOpDef def;
    } rows[] = {
        {discard, {"discard", 1, 0, 0, 0}},
        {set_label, {"set_label", 0, 0, 1, END}},
        {br, {"br", 0, 0, 1, END}},
        {brcond, {"brcond", 0, 2, 2, END | COND | TYPED}},
        {call, {"call", 0, 0, 2, 0}},
        {mb, {"mb", 0, 0, 1, 0}},
        {insn_start, {"insn_start", 0, 0, 3, 0}},
        {exit_tb, {"exit_tb", 0, 0, 1, END | EXIT}},
        {goto_tb, {"goto_tb", 0, 0, 1, END | EXIT | COND}},
        {goto_ptr, {"goto_ptr", 0, 1, 0, END | EXIT}},
        {plugin_cb_start, {"plugin_cb_start", 0, 0, 3, 0}},
        {plugin_cb_end, {"plugin_cb_end", 0, 0, 0, 0}},
        {mov, {"mov", 1, 1, 0, TYPED}},
        {neg, {"neg", 1, 1, 0, TYPED}},
        {not_, {"not", 1, 1, 0, TYPED}},
        {ctpop, {"ctpop", 1, 1, 0, TYPED}},
        {add, {"add", 1, 2, 0, TYPED}},
        {sub, {"sub", 1, 2, 0, TYPED}},
        {mul, {"mul", 1, 2, 0, TYPED}},
        {and_, {"and", 1, 2, 0, TYPED}},
        {or_, {"or", 1, 2, 0, TYPED}},
        {xor_, {"xor", 1, 2, 0, TYPED}},
        {andc, {"andc", 1, 2, 0, TYPED}},
        {shl, {"shl", 1, 2, 0, TYPED}},
        {shr, {"shr", 1, 2, 0, TYPED}},
        {sar, {"sar", 1, 2, 0, TYPED}},
        {rotl, {"rotl", 1, 2, 0, TYPED}},
        {rotr, {"rotr", 1, 2, 0, TYPED}},
        {clz, {"clz", 1, 2, 0, TYPED}},
        {ctz, {"ctz", 1, 2, 0, TYPED}},
        {add_shifted, {"add_shifted", 1, 2, 1, TYPED}},
        {add2, {"add2", 2, 4, 0, TYPED}},
        {sub2, {"sub2", 2, 4, 0, TYPED}},
        {mulu2, {"mulu2", 2, 2, 0, TYPED}},
        {muls2, {"muls2", 2, 2, 0, TYPED}},
        {div2, {"div2", 2, 3, 0, TYPED}},
        {divu2, {"divu2", 2, 3, 0, TYPED}},
        {setcond, {"setcond", 1, 2, 1, TYPED}},
        {movcond, {"movcond", 1, 4, 1, TYPED}},
        {deposit, {"deposit", 1, 2, 2, TYPED}},
        {extract, {"extract", 1, 1, 2, TYPED}},
        {sextract, {"sextract", 1, 1, 2, TYPED}},
        {extract2, {"extract2", 1, 2, 1, TYPED}},
        {ext_i32_i64, {"ext_i32_i64", 1, 1, 0, 0}},
        {extu_i32_i64, {"extu_i32_i64", 1, 1, 0, 0}},
        {extrl_i64_i32, {"extrl_i64_i32", 1, 1, 0, 0}},
        {bswap16, {"bswap16", 1, 1, 1, TYPED}},
        {bswap32, {"bswap32", 1, 1, 1, TYPED}},
        {bswap64, {"bswap64", 1, 1, 1, TYPED}},
        {ld, {"ld", 1, 1, 2, TYPED}},
        {st, {"st", 0, 2, 2, TYPED}},
        {zova_ld, {"zova_ld", 1, 1, 1, FAULTS | TYPED}},
        {zova_st, {"zova_st", 0, 2, 1, FAULTS | TYPED}},
        {zova_ld_pair, {"zova_ld_pair", 2, 1, 1, FAULTS | TYPED}},
        {zova_st_pair, {"zova_st_pair", 0, 3, 1, FAULTS | TYPED}},
        {zova_page_addend, {"zova_page_addend", 1, 1, 3, 0}},
        {zova_ld_kept, {"zova_ld_kept", 1, 2, 2, FAULTS | TYPED}},
        {zova_st_kept, {"zova_st_kept", 0, 3, 2, FAULTS | TYPED}},
        {zova_ld_pair_kept, {"zova_ld_pair_kept", 2, 2, 2, FAULTS | TYPED}},
        {zova_st_pair_kept, {"zova_st_pair_kept", 0, 4, 2, FAULTS | TYPED}},
        {float_arith, {"float_arith", 1, 3, 1, 0}},
        {float_flags_branch, {"float_flags_branch", 0, 1, 2, END | COND}},
        {float_run_test, {"float_run_test", 1, 1, 0, 0}},
        {mov_vec, {"mov_vec", 1, 1, 0, VEC}},
        {dup_vec, {"dup_vec", 1, 1, 0, VEC}},
        {neg_vec, {"neg_vec", 1, 1, 0, VEC}},
        {abs_vec, {"abs_vec", 1, 1, 0, VEC}},
        {not_vec, {"not_vec", 1, 1, 0, VEC}},
        {ld_vec, {"ld_vec", 1, 1, 1, VEC}},
        {dupm_vec, {"dupm_vec", 1, 1, 1, VEC}},
        {shli_vec, {"shli_vec", 1, 1, 1, VEC}},
        {shri_vec, {"shri_vec", 1, 1, 1, VEC}},
        {sari_vec, {"sari_vec", 1, 1, 1, VEC}},
        {rotli_vec, {"rotli_vec", 1, 1, 1, VEC}},
        {st_vec, {"st_vec", 0, 2, 1, VEC}},
        {add_vec, {"add_vec", 1, 2, 0, VEC}},
        {sub_vec, {"sub_vec", 1, 2, 0, VEC}},
        {mul_vec, {"mul_vec", 1, 2, 0, VEC}},
        {ssadd_vec, {"ssadd_vec", 1, 2, 0, VEC}},
        {usadd_vec, {"usadd_vec", 1, 2, 0, VEC}},
        {sssub_vec, {"sssub_vec", 1, 2, 0, VEC}},
        {ussub_vec, {"ussub_vec", 1, 2, 0, VEC}},
        {smin_vec, {"smin_vec", 1, 2, 0, VEC}},
        {umin_vec, {"umin_vec", 1, 2, 0, VEC}},
        {smax_vec, {"smax_vec", 1, 2, 0, VEC}},
        {umax_vec, {"umax_vec", 1, 2, 0, VEC}},
        {and_vec, {"and_vec", 1, 2, 0, VEC}},
        {or_vec, {"or_vec", 1, 2, 0, VEC}},
        {xor_vec, {"xor_vec", 1, 2, 0, VEC}},
        {andc_vec, {"andc_vec", 1, 2, 0, VEC}},
        {orc_vec, {"orc_vec", 1, 2, 0, VEC}},
        {nand_vec, {"nand_vec", 1, 2, 0, VEC}},
        {nor_vec, {"nor_vec", 1, 2, 0, VEC}},
        {eqv_vec, {"eqv_vec", 1, 2, 0, VEC}},
        {shls_vec, {"shls_vec", 1, 2, 0, VEC}},
        {shrs_vec, {"shrs_vec", 1, 2, 0, VEC}},
        {sars_vec, {"sars_vec", 1, 2, 0, VEC}},
        {rotls_vec, {"rotls_vec", 1, 2, 0, VEC}},
        {shlv_vec, {"shlv_vec", 1, 2, 0, VEC}},
        {shrv_vec, {"shrv_vec", 1, 2, 0, VEC}},
        {sarv_vec, {"sarv_vec", 1, 2, 0, VEC}},
        {rotlv_vec, {"rotlv_vec", 1, 2, 0, VEC}},
        {rotrv_vec, {"rotrv_vec", 1, 2, 0, VEC}},
        {cmp_vec, {"cmp_vec", 1, 2, 1, VEC}},
        {bitsel_vec, {"bitsel_vec", 1, 3, 0, VEC}},
        {cmpsel_vec, {"cmpsel_vec", 1, 4, 1, VEC}},
        {aes_enc_vec, {"aes_enc_vec", 1, 2, 0, VEC}},
        {aes_enc_last_vec, {"aes_enc_last_vec", 1, 2, 0, VEC}},
        {aes_dec_last_vec, {"aes_dec_last_vec", 1, 2, 0, VEC}},
        {aes_dec_vec, {"aes_dec_vec", 1, 2, 0, VEC}},
        {aes_inv_mix_vec, {"aes_inv_mix_vec", 1, 1, 0, VEC}},
        {clmul_vec, {"clmul_vec", 1, 2, 1, VEC}},
        {sha256_rounds_vec, {"sha256_rounds_vec", 1, 3, 1, VEC}},
        {sha256_schedule0_vec, {"sha256_schedule0_vec", 1, 2, 0, VEC}},
        {sha256_schedule1_vec, {"sha256_schedule1_vec", 1, 3, 0, VEC}},
        {float_vec, {"float_vec", 1, 4, 1, VEC}},
        {float_arith_vec, {"float_arith_vec", 1, 3, 1, VEC}},
        {float_host_vec, {"float_host_vec", 1, 2, 1, VEC}},
        {float_run_range, {"float_run_range", 1, 4, 1, VEC}},
        {x86_packss_vec, {"x86_packss_vec", 1, 2, 0, VEC}},
        {x86_packus_vec, {"x86_packus_vec", 1, 2, 0, VEC}},
        {x86_punpckl_vec, {"x86_punpckl_vec", 1, 2, 0, VEC}},
        {x86_punpckh_vec, {"x86_punpckh_vec", 1, 2, 0, VEC}},
        {x86_blend_vec, {"x86_blend_vec", 1, 2, 1, VEC}},
        {x86_vpshldi_vec, {"x86_vpshldi_vec", 1, 2, 1, VEC}},
        {x86_vpblendvb_vec, {"x86_vpblendvb_vec", 1, 3, 0, VEC}},
        {x86_vpshldv_vec, {"x86_vpshldv_vec", 1, 3, 0, VEC}},
        {x86_vpshrdv_vec, {"x86_vpshrdv_vec", 1, 3, 0, VEC}},
    };
    static_assert(sizeof(rows) / sizeof(rows[0]) == unsigned(count));

    // The braces give each entry a null name and zeros first, since a constant expression may not
    // return indeterminate values.
    TCGOpDefTable table{};
    for (const auto& row : rows) {
        // Placing by opcode value leaves the rows free to be grouped by shape: st_vec is listed
        // after rotli_vec, though its enumerator follows ld_vec. Were an opcode listed twice, the
        // later row would win. The name pointers stay valid after the function returns because
        // they point to string literals.
        table.defs[unsigned(row.opc)] = row.def;
    }
    return table;
}

}  // namespace

// constexpr implies const, which alone would make this name local to the file; the extern
// declaration in the included header gives it external linkage. Being a compile-time constant, it
// can also be read by initialisers of static objects elsewhere, whatever order they run in.
constexpr TCGOpDefTable tcg_op_defs = make_op_defs();

}  // namespace zova
