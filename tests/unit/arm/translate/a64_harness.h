// A translator of single A64 instructions for unit tests: each word becomes a block of its own, compiled to host code,
// for a CPU at EL1, or EL0, with the features that the ID registers below give.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "arm/cpu/tb_flags.h"
#include "arm/translate/a64/translate_a64.h"
#include "jit/exec/float_arith.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/guest_atomic.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/dump.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/code_generator.h"

namespace zova::a64_test {

constexpr uint64_t PC = 0x40001000;

/// The ID registers of a CPU with every feature that this translator has.
inline ARMIdRegisters max_id_registers() {
    ARMIdRegisters isar{};
    isar.id_aa64pfr0 = 0x1201001120112222;
    isar.id_aa64pfr1 = 0x01000321;
    isar.id_aa64isar0 = 0x1221111110212120;
    isar.id_aa64isar1 = 0x0011111101211012;
    isar.id_aa64mmfr0 = 0x0000022200101126;
    isar.id_aa64mmfr1 = 0x0000011010211122;
    isar.id_aa64mmfr2 = 0x1021011010011011;
    isar.id_aa64dfr0 = 0x10305609;
    isar.id_aa64zfr0 = 0x0110110100110021;   // SVE2 with AES and PMULL128, BitPerm, BF16, SHA3, SM4 and the MMs
    isar.id_aa64smfr0 = 0x80f1000000000000;  // SME with FA64, F64F64 and I16I64
    return isar;
}

/// There is one, as the code generator is set up once in a process: see translator().
struct Translator {
    ARMIdRegisters isar = max_id_registers();
    TranslationBlock tb{};
    int vector_length = 16;  ///< In bytes: more than 16 stands for a CPU with SVE.
    bool at_el0 = false;     ///< Translate for EL0 rather than EL1.
    bool streaming = false;  ///< In streaming mode with ZA on, where what is not for streaming mode traps.
    int last_jump_type = 0;  ///< How the last word translated ended its block.
    /// The CPU's features; 0 for those of an ARMv8 core with EL2, EL3, Neon and the PMU.
    uint64_t features = 0;
    int fp_excp_el = 0;                      ///< Where FP, SIMD and SVE accesses trap to, or 0.
    int sme_excp_el = 0;                     ///< Where SME accesses trap to, or 0.
    bool mte = false;                        ///< Ordinary accesses are tag-checked.
    const ARMCPRegTable* cp_regs = nullptr;  ///< The system registers, for a test that reaches them.
    /// The key's FPCR modes are the host's (tb_flag_a64::FP_HOST_MODES): set from the state the code will run on.
    bool fp_host_modes = true;
    uint32_t cflags = CF_PARALLEL;  ///< The compile flags of the blocks.
    /// Blocks of several words may go round a loop: they have a way out for exit requests, though no test for them.
    bool loops = false;
    TranslationBlock* last_block = nullptr;
    bool near_jumps_ = true;           ///< For the attempt at a block (TCGContext::near_jumps).
    TCGLabelIds far_labels_;           ///< Labels that short jumps missed in the earlier attempts.
    std::vector<uint32_t> code_page_;  ///< The words being translated, at the start of a page of their own.

    Translator() {
        set_preferred_target_page_bits(12);
        finalize_target_page_bits();
        // Code that runs on a bare ARMCPUState makes no guest access: only a CPU with a soft TLB may run one.
        code_generator_init();
        tb.cflags = CF_PARALLEL;
    }

    /// Translates one word at EL1 and compiles it. Returns whether a decoder allocated it; `code` is the block's
    /// host code, or null if it was not compiled.
    ///
    /// With `return_after`, an instruction that does not end the block returns from the host code when it is done,
    /// so that the code can run on a bare ARMCPUState; others may not be run.
    bool translate(uint32_t insn, const uint8_t** code = nullptr, bool return_after = false) {
        int size;
        bool allocated = translate_once(insn, &size, code, return_after);
        if (size == TCG_BUFFER_FULL) {
            tcg_region_reset_all();
            allocated = translate_once(insn, &size, code, return_after);
        }
        return allocated;
    }

    bool translate_once(uint32_t insn, int* size_out, const uint8_t** code, bool return_after) {
        return translate_words({&insn, 1}, size_out, code, return_after, nullptr);
    }

    /// Translates `words` as one block at PC, read from the words themselves as from RAM, and compiles it, so that
    /// the code returns after the last. Returns whether a decoder allocated every word; `steps` is how many times the
    /// translator was called, which is fewer than the words where it took two at once.
    bool translate_block(std::span<const uint32_t> words, const uint8_t** code, int* steps) {
        int size;
        bool allocated = translate_words(words, &size, code, true, steps);
        if (size == TCG_BUFFER_FULL) {
            tcg_region_reset_all();
            allocated = translate_words(words, &size, code, true, steps);
        }
        return allocated;
    }

    /// Generates the block again where a short jump did not reach its label, as the engine does.
    bool translate_words(std::span<const uint32_t> words, int* size_out, const uint8_t** code, bool return_after,
                         int* steps) {
        far_labels_ = {};
        near_jumps_ = true;
        for (unsigned attempt = 1;; attempt++) {
            const bool allocated = attempt_words(words, size_out, code, return_after, steps);
            if (*size_out != TCG_NEAR_LABEL_FAR) {
                return allocated;
            }
            const TCGLabelIds& missed = tcg_ctx->missed_labels;
            for (const uint32_t id : missed.ids) {
                far_labels_.add(id);
            }
            near_jumps_ = !missed.left_out && !far_labels_.left_out && attempt < 3;
        }
    }

    bool attempt_words(std::span<const uint32_t> words, int* size_out, const uint8_t** code, bool return_after,
                       int* steps) {
        TCGContext* ctx = tcg_ctx;
        void* space = tcg_tb_alloc(ctx);
        if (!space) {
            tcg_region_reset_all();
            space = tcg_tb_alloc(ctx);
        }
        auto* block = new (space)
            TranslationBlock{.host_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(ctx->code_gen_ptr))};
        block->cflags = cflags;
        // A single word is translated as from a device, where nothing after it is looked at.
        if (steps) {
            block->page_addr[0] = PC & TARGET_PAGE_MASK;
        }

        tcg_func_start(ctx);
        ctx->near_jumps = near_jumps_;
        ctx->far_labels = &far_labels_;
        if (loops && steps) {
            ctx->exitreq_label = gen_new_label();
        }
        DisasContext s{};
        s.tb = block;
        s.pc_first = s.pc_curr = s.pc_save = PC;
        s.pc_next = PC + 4;
        s.num_insns = 1;
        s.max_insns = s.insn_budget = int(words.size());
        s.run_start = PC;
        // The translator may read ahead to the end of the page, as it may in RAM: the words lie at the start of a
        // page's worth of zeros (an undefined instruction, which no read ahead takes for an access).
        code_page_.assign(std::max<size_t>(words.size(), TARGET_PAGE_SIZE / 4), 0);
        std::copy(words.begin(), words.end(), code_page_.begin());
        s.host_addr[0] = reinterpret_cast<const uint8_t*>(code_page_.data());
        s.isar = &isar;
        s.cp_regs = cp_regs;
        s.features = arm_feature_bit(ARM_FEATURE_AARCH64) | arm_feature_bit(ARM_FEATURE_V8) |
                     arm_feature_bit(ARM_FEATURE_EL2) | arm_feature_bit(ARM_FEATURE_EL3) |
                     arm_feature_bit(ARM_FEATURE_NEON) | arm_feature_bit(ARM_FEATURE_PMU);
        if (features) {
            s.features = features;
        }
        s.aarch64 = true;
        s.current_el = at_el0 ? 0 : 1;
        s.user = at_el0;
        s.mmu_idx = at_el0 ? ARMMMUIdx_E10_0 : ARMMMUIdx_E10_1;
        s.be_data = MO_LE;
        s.vl = s.svl = vector_length;
        s.pstate_sm = s.pstate_za = s.sme_trap_nonstreaming = streaming;
        s.dcz_blocksize = 4;
        s.fp_excp_el = fp_excp_el;
        s.sme_excp_el = sme_excp_el;
        s.mte_active[0] = mte;
        s.nzcv_form = NZCV_FORM_UNKNOWN;
        s.fp_host_modes = fp_host_modes;
        bool allocated = true;
        int calls = 0;
        for (;;) {
            s.insn = words[(s.pc_curr - PC) / 4];
            arm_gen_insn_start(&s, 0);
            s.fp_access_checked = s.sve_access_checked = false;
            calls++;
            a64_end_double_run_before(&s, s.insn);
            a64_follow_access_window(&s);
            if (!disas_a64(&s, s.insn)) {
                gen_undefined_insn(&s);
                allocated = false;
            }
            // A block that ran on through a branch forwards ends with the words all the same.
            if (s.jump_type != DISAS_NEXT || s.num_insns >= s.max_insns || (s.pc_next - PC) / 4 >= words.size()) {
                break;
            }
            s.num_insns++;
            s.pc_curr = s.pc_next;
            s.pc_next += 4;
        }
        if (steps) {
            *steps = calls;
        }
        last_jump_type = s.jump_type;
        if (return_after && s.jump_type == DISAS_NEXT) {
            a64_end_double_run(&s);
            tcg_gen_exit_tb(nullptr, 0);
            gen_side_exit_jump(&s);
        } else {
            aarch64_translator_ops.tb_stop(&s, nullptr);
        }
        if (ctx->exitreq_label) {
            gen_set_label(ctx->exitreq_label);
            tcg_gen_exit_tb(block, TB_EXIT_REQUESTED);
        }

        const int size = tcg_gen_code(ctx, block, PC);
        *size_out = size;
        last_block = block;
        if (size > 0 && ctx->loop_head) {
            block->loop_head =
                uint16_t(ctx->loop_head->value - static_cast<const uint8_t*>(tcg_splitwx_to_rw(block->host_code)));
        }
        EXPECT_TRUE(size > 0 || size == TCG_BUFFER_FULL || (size == TCG_NEAR_LABEL_FAR && near_jumps_))
            << std::hex << words[0];
        if (code) {
            *code = size > 0 ? block->host_code : nullptr;
        }
        if (size > 0) {
            uint8_t* end = static_cast<uint8_t*>(tcg_splitwx_to_rw(block->host_code)) + size;
            ctx->code_gen_ptr = end + (-reinterpret_cast<uintptr_t>(end) & 63);
        }
        return allocated;
    }
};

inline Translator& translator() {
    static Translator* const instance = new Translator;
    return *instance;
}

/// Runs the words as one block on the state; `steps` is how many times the translator was called for them. Where
/// the block leaves by a side exit for a later word, as a run of double arithmetic done one operation at a time
/// does, the words from there on run as the next block, as the engine would run them.
inline void run_words(ARMCPUState* env, const std::vector<uint32_t>& words, int* steps) {
    translator().fp_host_modes = arm_fp_host_modes(env);
    env->pc = PC;
    for (size_t first = 0; first < words.size();) {
        const std::vector<uint32_t> rest(words.begin() + ptrdiff_t(first), words.end());
        const uint8_t* code = nullptr;
        int later_steps = 0;
        ASSERT_TRUE(translator().translate_block(rest, &code, first ? &later_steps : steps)) << std::hex << rest[0];
        ASSERT_NE(code, nullptr);
        const uintptr_t result = tcg_tb_exec(env, code);
        if (result == 0) {
            return;
        }
        ASSERT_GE(result & TB_EXIT_MASK, TB_EXIT_IDX2);
        const uint64_t next = env->pc - PC;
        ASSERT_TRUE(next % 4 == 0 && next > 0 && next / 4 <= rest.size()) << std::hex << env->pc;
        first += next / 4;
        env->pc = PC;
    }
}

/// The ops of the last translation, as the op dump prints them.
inline std::string last_ops_text() {
    char* text = nullptr;
    size_t size = 0;
    FILE* dump = open_memstream(&text, &size);
    tcg_dump_ops(tcg_ctx, dump, false);
    fclose(dump);
    std::string ops(text, size);
    free(text);
    return ops;
}

/// Compiles what `emit` emits, followed by a return, into host code that runs on a bare ARMCPUState. When the code
/// buffer is full, it is emptied and `emit` called again.
template <class Emit>
const uint8_t* compile_ops(Emit emit) {
    translator();
    TCGContext* ctx = tcg_ctx;
    TranslationBlock* block = nullptr;
    int size = TCG_BUFFER_FULL;
    for (int attempt = 0; attempt < 2 && size == TCG_BUFFER_FULL; attempt++) {
        void* space = attempt == 0 ? tcg_tb_alloc(ctx) : nullptr;
        if (!space) {
            tcg_region_reset_all();
            space = tcg_tb_alloc(ctx);
        }
        block = new (space)
            TranslationBlock{.host_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(ctx->code_gen_ptr))};
        tcg_func_start(ctx);
        emit();
        tcg_gen_exit_tb(nullptr, 0);
        size = tcg_gen_code(ctx, block, PC);
    }
    EXPECT_GT(size, 0);
    if (size <= 0) {
        return nullptr;
    }
    uint8_t* end = static_cast<uint8_t*>(tcg_splitwx_to_rw(block->host_code)) + size;
    ctx->code_gen_ptr = end + (-reinterpret_cast<uintptr_t>(end) & 63);
    return block->host_code;
}

}  // namespace zova::a64_test
