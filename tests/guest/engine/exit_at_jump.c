// A block that changes the memory map, by commands to the second flash bank, and then leaves by a side exit: the
// change asks the vCPU to leave guest code at once, so the request is pending where the block leaves by its jump,
// which is not chained yet. The later calls store the same commands into RAM, and make no request.

#include "guest.h"

enum { CALLS = 8 };

/// The virt board's second flash bank, whose commands switch it between reads from its array and reads from the device.
#define FLASH1 0x04000000u

/// Stores the command to read the flash's identifier at `to`, and then the one to read its array again, and returns 2
/// by the side exit where `zero` is 0, else 1.
uint64_t remap_and_exit(volatile uint32_t* to, uint64_t zero);

// On a page of its own, so that no caller's block runs on into it through the call.
__asm__(".pushsection .text.exit_at_jump, \"ax\"\n"
        ".balign 4096\n"
        ".global remap_and_exit\n"
        "remap_and_exit:\n"
        "    mov w2, #0x90\n"
        "    str w2, [x0]\n"
        "    mov w2, #0xff\n"
        "    str w2, [x0]\n"
        "    cbz x1, exit_target\n"
        "    mov x0, #1\n"
        "    ret\n"
        ".global exit_target\n"
        "exit_target:\n"
        "    mov x0, #2\n"
        "    ret\n"
        ".balign 4096\n"
        ".popsection\n");

static uint32_t scratch;

int main(void) {
    uint64_t volatile zero = 0;
    const uint32_t array = MMIO32(FLASH1);
    for (int i = 0; i < CALLS; i++) {
        volatile uint32_t* const to = i == 0 ? (volatile uint32_t*)(uintptr_t)FLASH1 : &scratch;
        CHECK_EQ(remap_and_exit(to, zero), 2);
    }
    // The bank reads its array again.
    CHECK_EQ(MMIO32(FLASH1), array);
    CHECK_EQ(scratch, 0xff);
    print("exit at jump checks passed\n");
    return 0;
}
