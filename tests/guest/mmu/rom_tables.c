// Access flags that the walk sets in hardware. In page tables that the test put in the virt board's flash, which
// cannot be updated, a walk that would set one is an unsupported atomic update fault, of stage 1, taken at EL1
// where the walk was, and the flash is left as it was. In a table that shares its page with code that has run, the
// update reaches the code too: the descriptor is also an instruction, whose immediate holds the access flag.

#include "guest.h"

enum { FLASH_TABLE = 0x04000000, UNFLAGGED = 0xc0000000 };  // in the second flash

static volatile uint64_t fault_esr, fault_far, faults;

void sync_exception(uint64_t esr, uint64_t far, uint64_t* elr) {
    fault_esr = esr;
    fault_far = far;
    faults++;
    *elr += 4;
}

__asm__(".text\n"
        ".balign 2048\n"
        "rom_vectors:\n"
        ".rept 4\n  .balign 128\n  b .\n.endr\n"
        ".balign 128\n"  // synchronous, current level with SP_ELx
        "  sub sp, sp, #192\n"
        "  stp x0, x1, [sp, #0]\n  stp x2, x3, [sp, #16]\n  stp x4, x5, [sp, #32]\n  stp x6, x7, [sp, #48]\n"
        "  stp x8, x9, [sp, #64]\n  stp x10, x11, [sp, #80]\n  stp x12, x13, [sp, #96]\n"
        "  stp x14, x15, [sp, #112]\n  stp x16, x17, [sp, #128]\n  stp x18, x30, [sp, #144]\n"
        "  mrs x0, elr_el1\n  str x0, [sp, #160]\n"
        "  mrs x0, esr_el1\n  mrs x1, far_el1\n  add x2, sp, #160\n"
        "  bl sync_exception\n"
        "  ldr x0, [sp, #160]\n  msr elr_el1, x0\n"
        "  ldp x0, x1, [sp, #0]\n  ldp x2, x3, [sp, #16]\n  ldp x4, x5, [sp, #32]\n  ldp x6, x7, [sp, #48]\n"
        "  ldp x8, x9, [sp, #64]\n  ldp x10, x11, [sp, #80]\n  ldp x12, x13, [sp, #96]\n"
        "  ldp x14, x15, [sp, #112]\n  ldp x16, x17, [sp, #128]\n  ldp x18, x30, [sp, #144]\n"
        "  add sp, sp, #192\n"
        "  eret\n"
        ".rept 11\n  .balign 128\n  b .\n.endr\n");
extern char rom_vectors[];

// movz x3, #0x40 and ret, which as one descriptor are a valid page entry of level 3 whose access flag is clear
// (bit 10, bit 5 of the immediate).
__asm__(".text\n"
        ".balign 8\n"
        "descriptor_word:\n"
        "  movz x3, #0x40\n"
        "  ret\n");
extern char descriptor_word[];

/// The immediate that the movz at descriptor_word holds when it runs.
static uint64_t run_descriptor_word(void) {
    uint64_t result;
    __asm__ volatile("bl descriptor_word\n  mov %0, x3" : "=r"(result) : : "x3", "x30", "memory");
    return result;
}

static uint64_t ram_l1[512] __attribute__((aligned(4096)));
static uint64_t ram_l2[512] __attribute__((aligned(4096)));

int main(void) {
    CHECK((READ_SYSREG(id_aa64mmfr1_el1) & 0xf) >= 1);  // hardware access flags
    CHECK_EQ(READ_SYSREG(CurrentEL) >> 2, 1);
    // The flash holds the level 1 table: device memory below 1 GB, RAM one to one above, and the RAM again at 3 GB
    // with its access flag clear.
    WRITE_SYSREG(mair_el1, 0xff00);  // attribute 1: normal memory, attribute 0: device
    WRITE_SYSREG(tcr_el1,
                 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 5ull << 32 | 1ull << 39);  // 39 bits, 48-bit PA, HA
    WRITE_SYSREG(ttbr0_el1, FLASH_TABLE);
    WRITE_SYSREG(vbar_el1, (uintptr_t)rom_vectors);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");

    (void)*(volatile uint32_t*)(uintptr_t)UNFLAGGED;
    CHECK_EQ(faults, 1);
    CHECK_EQ(fault_esr >> 26, 0x25);   // a data abort at the same level
    CHECK_EQ(fault_esr & 0x3f, 0x31);  // unsupported atomic hardware update
    CHECK_EQ(fault_far, UNFLAGGED);
    CHECK_EQ(*(volatile uint64_t*)(uintptr_t)(FLASH_TABLE + 8 * 3) & 1 << 10, 0);

    // The level 1 table in RAM from here on, its entry 3 a table of one page: the page of descriptor_word.
    for (int i = 0; i < 4; i++) {
        ram_l1[i] = *(volatile uint64_t*)(uintptr_t)(FLASH_TABLE + 8 * i);
    }
    const uintptr_t code_page = (uintptr_t)descriptor_word & ~0xfffull;
    ram_l1[3] = (uintptr_t)ram_l2 | 3;
    ram_l2[0] = code_page | 3;
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)ram_l1);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    CHECK_EQ(run_descriptor_word(), 0x40);  // translated before the walk writes its word
    const uintptr_t entry = ((uintptr_t)descriptor_word & 0xfff) / 8;
    (void)*(volatile uint32_t*)(uintptr_t)(UNFLAGGED + entry * 0x1000);  // maps far outside RAM
    CHECK_EQ(faults, 2);
    CHECK_EQ(fault_esr & 0x3f, 0x10);  // the access, after the walk, reaches nothing
    CHECK(*(volatile uint32_t*)(uintptr_t)descriptor_word & 1 << 10);
    CHECK_EQ(run_descriptor_word(), 0x60);
    print("rom tables checked\n");
    return 0;
}
