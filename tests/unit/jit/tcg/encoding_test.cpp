// The x86-64 assembler's choice of encodings: where an address or an operand has a shorter form that means the same,
// the assembler takes it. Each case gives the bytes that the host's own assembler makes of the same instruction.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "jit/tcg/context.h"
#include "jit/tcg/x86_64/assembler.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

std::vector<uint8_t> assemble(const std::function<void(X86Assembler&)>& emit) {
    code_generator_init();
    std::array<uint8_t, 64> code{};
    X86Assembler as(tcg_ctx, code.data());
    emit(as);
    return {code.data(), as.position()};
}

struct EncodingCase {
    const char* what;
    std::function<void(X86Assembler&)> emit;
    std::vector<uint8_t> bytes;
};

TEST(CodeGeneratorEncoding, AnR13BaseWithAnIndexAndNoDisplacementChangesPlacesWithTheIndex) {
    const EncodingCase cases[] = {
        {"cmp (%rdi,%r13), %rsi",
         [](X86Assembler& as) {
             as.arith(ARITH_CMP, TCG_TYPE_I64, RSI, Mem{R13, 0, RDI});
         },
         {0x4a, 0x3b, 0x34, 0x2f}},
        {"lea (%r14,%r13), %r12",
         [](X86Assembler& as) {
             as.lea(TCG_TYPE_I64, R12, Mem{R13, 0, R14});
         },
         {0x4f, 0x8d, 0x24, 0x2e}},
        {"movl (%r12,%r13), %eax",
         [](X86Assembler& as) {
             as.load(TCG_TYPE_I32, RAX, Mem{R13, 0, R12});
         },
         {0x43, 0x8b, 0x04, 0x2c}},
        {"vmovdqu (%rdi,%r13), %xmm0",
         [](X86Assembler& as) {
             as.load(TCG_TYPE_V128, XMM0, Mem{R13, 0, RDI});
         },
         {0xc4, 0xa1, 0x7a, 0x6f, 0x04, 0x2f}},
        // Where the swap would not save a byte, or would change the address, the operand stays as it was.
        {"movq 8(%r13,%rdi), %rdi",
         [](X86Assembler& as) {
             as.load(TCG_TYPE_I64, RDI, Mem{R13, 8, RDI});
         },
         {0x49, 0x8b, 0x7c, 0x3d, 0x08}},
        {"movq (%r13,%rdi,8), %rax",
         [](X86Assembler& as) {
             as.load(TCG_TYPE_I64, RAX, Mem{R13, 0, RDI, 3});
         },
         {0x49, 0x8b, 0x44, 0xfd, 0x00}},
        {"movq (%r13,%rbp), %rax",
         [](X86Assembler& as) {
             as.load(TCG_TYPE_I64, RAX, Mem{R13, 0, RBP});
         },
         {0x49, 0x8b, 0x44, 0x2d, 0x00}},
        {"movq (%r13,%r13), %rax",
         [](X86Assembler& as) {
             as.load(TCG_TYPE_I64, RAX, Mem{R13, 0, R13});
         },
         {0x4b, 0x8b, 0x44, 0x2d, 0x00}},
    };
    for (const EncodingCase& c : cases) {
        EXPECT_EQ(assemble(c.emit), c.bytes) << c.what;
    }
}

}  // namespace
}  // namespace zova
