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

// Each test here builds a table of cases, and each case pairs an emit callback with the bytes that
// it must give. This function runs one callback on a new assembler over a zeroed buffer of its own
// and returns the bytes from the buffer's start up to the assembler's final position. The tests
// compare those bytes whole, so a longer encoding of the same instruction fails as surely as a
// wrong one. The assembler is built on tcg_ctx, which is why the generator is initialised first,
// on every call. The code is compared and not run, so registers and addresses in the cases need
// not mean anything.
std::vector<uint8_t> assemble(const std::function<void(X86Assembler&)>& emit) {
    code_generator_init();
    // The longest sequence expected below is 16 bytes, a five-byte mask move and an eleven-byte
    // store, so 64 leaves ample room. A case that emits much more needs a larger buffer.
    std::array<uint8_t, 64> code{};
    X86Assembler as(tcg_ctx, code.data());
    emit(as);
    // The braces pick the vector's constructor from a pair of pointers, the first byte and one
    // past the last, so the result has exactly the emitted length and none of the buffer's zeros.
    return {code.data(), as.position()};
}

struct EncodingCase {
    const char* what;
    std::function<void(X86Assembler&)> emit;
    std::vector<uint8_t> bytes;
};

// In ModRM and SIB, a base whose low three bits are 101 cannot go without a displacement, so R13
// as a base costs a zero byte. As an index it has no such rule. With a scale of one, base and
// index may change places: for (%rdi,%r13) the SIB byte 0x2f holds index 101, extended to R13 by
// the REX prefix, and base 111, which is RDI.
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
             // The rule holds for VEX instructions as well. An index from R8 up needs the X bit,
             // which the three-byte VEX prefix has and the two-byte one lacks, hence 0xc4 at the
             // start.
             as.load(TCG_TYPE_V128, XMM0, Mem{R13, 0, RDI});
         },
         {0xc4, 0xa1, 0x7a, 0x6f, 0x04, 0x2f}},
        // Where the swap would not save a byte, or would change the address, the operand stays as it was.
        {"movq 8(%r13,%rdi), %rdi",
         [](X86Assembler& as) {
             // The displacement of 8 takes its byte whichever register is the base, so a swap
             // would gain nothing.
             as.load(TCG_TYPE_I64, RDI, Mem{R13, 8, RDI});
         },
         {0x49, 0x8b, 0x7c, 0x3d, 0x08}},
        {"movq (%r13,%rdi,8), %rax",
         [](X86Assembler& as) {
             // The last member of Mem is a shift, so 3 scales RDI by 8. After a swap R13 would be
             // scaled instead, which is another address.
             as.load(TCG_TYPE_I64, RAX, Mem{R13, 0, RDI, 3});
         },
         {0x49, 0x8b, 0x44, 0xfd, 0x00}},
        {"movq (%r13,%rbp), %rax",
         [](X86Assembler& as) {
             // RBP has the low bits 101 too, and as a base it would need the same zero byte.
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

// The mask goes to k1 first, then an EVEX store writes under it. EVEX counts a one-byte
// displacement in whole vectors: 0x20 with 32-byte vectors becomes 0x01, and -0x800 with 16-byte
// ones becomes -128, the lowest that fits. An offset of -8 is no whole vector, and 0x1000 is 128
// vectors, one too many, so both take four bytes.
TEST(CodeGeneratorEncoding, AByteMaskedStoreSetsItsMaskAndCountsShortDisplacementsInVectors) {
    const auto store = [](TCGType type, HostReg from, HostReg mask, Mem to) {
        // The operands are captured by value because the callback runs from the table, long after
        // this call's parameters are gone.
        return [=](X86Assembler& as) { as.masked_byte_store(type, from, mask, to); };
    };
    const HostReg xmm2 = HostReg(XMM0 + 2), xmm3 = HostReg(XMM0 + 3), xmm8 = HostReg(XMM0 + 8);
    const HostReg xmm9 = HostReg(XMM0 + 9);
    const EncodingCase cases[] = {
        {"kmovd %eax, %k1; vmovdqu8 %ymm0, 0x20(%rdi){%k1}",
         store(TCG_TYPE_V256, XMM0, RAX, Mem{RDI, 0x20}),
         {0xc5, 0xfb, 0x92, 0xc8, 0x62, 0xf1, 0x7f, 0x29, 0x7f, 0x47, 0x01}},
        {"kmovd %r10d, %k1; vmovdqu8 %xmm9, (%r12){%k1}",
         store(TCG_TYPE_V128, xmm9, R10, Mem{R12, 0}),
         {0xc4, 0xc1, 0x7b, 0x92, 0xca, 0x62, 0x51, 0x7f, 0x09, 0x7f, 0x0c, 0x24}},
        {"kmovd %r15d, %k1; vmovdqu8 %ymm15, -8(%rsp){%k1}",
         store(TCG_TYPE_V256, XMM15, R15, Mem{RSP, -8}),
         {0xc4, 0xc1, 0x7b, 0x92, 0xcf, 0x62, 0x71, 0x7f, 0x29, 0x7f, 0xbc, 0x24, 0xf8, 0xff, 0xff, 0xff}},
        {"kmovd %ecx, %k1; vmovdqu8 %xmm3, 0(%r13){%k1}",
         store(TCG_TYPE_V128, xmm3, RCX, Mem{R13, 0}),
         {0xc5, 0xfb, 0x92, 0xc9, 0x62, 0xd1, 0x7f, 0x09, 0x7f, 0x5d, 0x00}},
        {"kmovd %edx, %k1; vmovdqu8 %ymm8, 0x1000(%r14){%k1}",
         store(TCG_TYPE_V256, xmm8, RDX, Mem{R14, 0x1000}),
         {0xc5, 0xfb, 0x92, 0xca, 0x62, 0x51, 0x7f, 0x29, 0x7f, 0x86, 0x00, 0x10, 0x00, 0x00}},
        {"kmovd %esi, %k1; vmovdqu8 %xmm2, -0x800(%rbx){%k1}",
         store(TCG_TYPE_V128, xmm2, RSI, Mem{RBX, -0x800}),
         {0xc5, 0xfb, 0x92, 0xce, 0x62, 0xf1, 0x7f, 0x09, 0x7f, 0x53, 0x80}},
    };
    for (const EncodingCase& c : cases) {
        EXPECT_EQ(assemble(c.emit), c.bytes) << c.what;
    }
}

// The bytes match the store's cases but for two places: the opcode is 0x6f in place of 0x7f, and
// the third EVEX payload byte has its top bit set (0xa9 for 0x29), which asks for zeros in the
// bytes that the mask leaves out.
TEST(CodeGeneratorEncoding, AByteMaskedLoadZerosTheBytesOutsideItsMaskAndCountsShortDisplacementsInVectors) {
    const auto load = [](TCGType type, HostReg to, HostReg mask, Mem from) {
        return [=](X86Assembler& as) { as.masked_byte_load(type, to, mask, from); };
    };
    const HostReg xmm2 = HostReg(XMM0 + 2), xmm3 = HostReg(XMM0 + 3), xmm8 = HostReg(XMM0 + 8);
    const HostReg xmm9 = HostReg(XMM0 + 9);
    const EncodingCase cases[] = {
        {"kmovd %eax, %k1; vmovdqu8 0x20(%rdi), %ymm0{%k1}{z}",
         load(TCG_TYPE_V256, XMM0, RAX, Mem{RDI, 0x20}),
         {0xc5, 0xfb, 0x92, 0xc8, 0x62, 0xf1, 0x7f, 0xa9, 0x6f, 0x47, 0x01}},
        {"kmovd %r10d, %k1; vmovdqu8 (%r12), %xmm9{%k1}{z}",
         load(TCG_TYPE_V128, xmm9, R10, Mem{R12, 0}),
         {0xc4, 0xc1, 0x7b, 0x92, 0xca, 0x62, 0x51, 0x7f, 0x89, 0x6f, 0x0c, 0x24}},
        {"kmovd %r15d, %k1; vmovdqu8 -8(%rsp), %ymm15{%k1}{z}",
         load(TCG_TYPE_V256, XMM15, R15, Mem{RSP, -8}),
         {0xc4, 0xc1, 0x7b, 0x92, 0xcf, 0x62, 0x71, 0x7f, 0xa9, 0x6f, 0xbc, 0x24, 0xf8, 0xff, 0xff, 0xff}},
        {"kmovd %ecx, %k1; vmovdqu8 0(%r13), %xmm3{%k1}{z}",
         load(TCG_TYPE_V128, xmm3, RCX, Mem{R13, 0}),
         {0xc5, 0xfb, 0x92, 0xc9, 0x62, 0xd1, 0x7f, 0x89, 0x6f, 0x5d, 0x00}},
        {"kmovd %edx, %k1; vmovdqu8 0x1000(%r14), %ymm8{%k1}{z}",
         load(TCG_TYPE_V256, xmm8, RDX, Mem{R14, 0x1000}),
         {0xc5, 0xfb, 0x92, 0xca, 0x62, 0x51, 0x7f, 0xa9, 0x6f, 0x86, 0x00, 0x10, 0x00, 0x00}},
        {"kmovd %esi, %k1; vmovdqu8 -0x800(%rbx), %xmm2{%k1}{z}",
         load(TCG_TYPE_V128, xmm2, RSI, Mem{RBX, -0x800}),
         {0xc5, 0xfb, 0x92, 0xce, 0x62, 0xf1, 0x7f, 0x89, 0x6f, 0x53, 0x80}},
    };
    for (const EncodingCase& c : cases) {
        EXPECT_EQ(assemble(c.emit), c.bytes) << c.what;
    }
}

}  // namespace
}  // namespace zova
