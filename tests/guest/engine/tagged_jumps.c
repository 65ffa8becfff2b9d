// Returns, calls and jumps through a register to addresses with a tag in their top byte, which TBI0 has the CPU
// ignore: each goes to the untagged address and runs there with the pc untagged, whether the return's call or the
// jump's last target predicted that address or not, and a return address that a tagged call leaves is untagged.
// Built with TBI1 set to 1 to ignore the top byte of the upper range's addresses as well.

#include "guest.h"

enum { ROUNDS = 300 };

static uint64_t level1[512] __attribute__((aligned(4096)));

// The functions, each free of the C compiler's own use of the link register.
extern const char own_address[], return_probe[], return_probe_after[];
uint64_t call_own_address(uint64_t target);
uint64_t jump_own_address(uint64_t target);
uint64_t tagged_return_probe(uint64_t tag);
uint64_t call_with_tag(uint64_t tagged_target);
__asm__(".text\n"
        ".balign 4\n"
        // Where the pc is, as its own code sees it.
        "own_address: adr x0, .\n"
        " ret\n"
        // A call and a tail jump through a register.
        "call_own_address: stp x29, x30, [sp, #-16]!\n"
        " blr x0\n"
        " ldp x29, x30, [sp], #16\n"
        " ret\n"
        "jump_own_address: br x0\n"
        // Calls a function that returns through its link register with the tag in x0 added; then gives the pc
        // that it returned to.
        "tagged_return_probe: stp x29, x30, [sp, #-16]!\n"
        " bl return_probe\n"
        "return_probe_after: adr x0, .\n"
        " ldp x29, x30, [sp], #16\n"
        " ret\n"
        "return_probe: lsl x0, x0, #56\n"
        " orr x30, x30, x0\n"
        " ret\n"
        // Calls the tagged target, which comes back through the link register that its call left, untagged.
        "call_with_tag: stp x29, x30, [sp, #-16]!\n"
        " blr x0\n"
        " ldp x29, x30, [sp], #16\n"
        " ret\n");

// Entered through a tagged address: gives the return address that a call of its own leaves.
extern const char link_probe[], link_probe_after[];
__asm__(".text\n"
        ".balign 4\n"
        "link_probe: mov x9, x30\n"
        " bl link_probe_after\n"
        "link_probe_after: mov x0, x30\n"
        " mov x30, x9\n"
        " ret\n");

static uint64_t tagged(const void* address, unsigned tag) {
    return ((uintptr_t)address & ~(0xffull << 56)) | (uint64_t)tag << 56;
}

// The tags of the rounds, in turn: none, so that predictions learn the untagged address, and two others.
static unsigned tag_of(int round) {
    static const unsigned tags[] = {0, 0, 0, 0x5a, 0, 0xa5, 0x5a, 0};
    return tags[round % (sizeof tags / sizeof tags[0])];
}

int main(void) {
    // RAM one to one as a block, 39-bit addresses from level 1, TTBR1 off.
    level1[1] = 0x40000000 | 1 << 10 | 3 << 8 | 1;
    WRITE_SYSREG(mair_el1, 0xff);
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32 | 1ull << 37 | (uint64_t)TBI1 << 38);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)level1);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);

    const uint64_t own = (uintptr_t)own_address;
    for (int i = 0; i < ROUNDS; i++) {
        const unsigned tag = tag_of(i);
        // A return whose call predicted the untagged address, to the tagged one.
        CHECK_EQ(tagged_return_probe(tag), (uintptr_t)return_probe_after);
        // A call and a jump through a register, each to a target that the last one reached untagged.
        CHECK_EQ(call_own_address(tagged(own_address, tag)), own);
        CHECK_EQ(jump_own_address(tagged(own_address, tag)), own);
        // The return address of a call made where a tagged jump led is untagged.
        CHECK_EQ(call_with_tag(tagged(link_probe, tag)), (uintptr_t)link_probe_after);
    }
    print("tagged jump checks passed with TBI1 %d\n", TBI1);
    return 0;
}
