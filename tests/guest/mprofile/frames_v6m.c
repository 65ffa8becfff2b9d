// Exception entry and return on an Armv6-M CPU, which has no configurable faults: the basic frame that entry pushes,
// always 8-byte aligned (with the padding word and its xPSR bit), EXC_RETURN for the main and the process stack and
// for a HardFault inside a handler, the HardFault that every fault becomes, and which instructions it has: its
// own, 32-bit ones among them, run, and the Thumb-2 ones are undefined. Built without the C library; the
// semihosting exit gives the result: 0 when every check passed, otherwise the number of the failed step.

#include <stdbool.h>
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define SCB_SHPR3 REG(0xe000ed20)

static uint32_t step;

static void semihost_exit(uint32_t status) {
    static uint32_t block[2];
    block[0] = 0x20026;  // ADP_Stopped_ApplicationExit
    block[1] = status;
    register uint32_t r0 __asm__("r0") = 0x20;  // SYS_EXIT_EXTENDED
    register uint32_t* r1 __asm__("r1") = block;
    __asm__ volatile("bkpt #0xab" ::"r"(r0), "r"(r1) : "memory");
    for (;;) {
    }
}

static void check(bool condition) {
    if (!condition) {
        semihost_exit(step);
    }
}

struct Entry {
    uint32_t exception, exc_return;
    uint32_t* frame;
    uint32_t stacked[8];
};
static volatile struct Entry entries[2];
static volatile unsigned entry_count;
static volatile bool svc_faults;
/// How a fault goes on: at the caller of the function that faulted (the stacked LR), in Thumb state; through the
/// frame as it is; or past the instruction that faulted. Without the C library's start-up nothing but zeros can be
/// initialised, so the first is 0.
enum FaultResume { RESUME_CALLER, RESUME_THROUGH_FRAME, RESUME_NEXT };
static volatile enum FaultResume fault_resume;
/// When non-zero, the EXC_RETURN that the next handler returns with in place of its own.
static volatile uint32_t forced_return;

uint32_t exception_seen(uint32_t exc_return, uint32_t* frame, uint32_t ipsr) {
    const unsigned n = entry_count++;
    const uint32_t exception = ipsr & 0x3f;
    // No step takes more than two, but for the one that counts: more is a fault that the handler's return takes
    // again.
    check(n < 2 || fault_resume == RESUME_NEXT);
    if (n < 2) {
        entries[n].exception = exception;
        entries[n].exc_return = exc_return;
        entries[n].frame = frame;
        for (int i = 0; i < 8; i++) {
            entries[n].stacked[i] = frame[i];
        }
    }
    if (exception == 11) {
        frame[0] = 0x600d;
        if (svc_faults) {
            svc_faults = false;
            __asm__ volatile("bl fault_here" ::: "r0", "r1", "r2", "r3", "lr", "memory");
        }
    } else if (exception == 3 && fault_resume == RESUME_CALLER) {
        frame[6] = frame[5] & ~1u;
        frame[7] |= 1u << 24;
    } else if (exception == 3 && fault_resume == RESUME_NEXT) {
        const uint16_t first = *(const uint16_t*)frame[6];
        frame[6] += (first & 0xf800) >= 0xe800 ? 4 : 2;
    }
    if (forced_return) {
        const uint32_t value = forced_return;
        forced_return = 0;
        return value;
    }
    // The HardFault of a failed return holds that return's value; its own goes back to Thread mode.
    return exception == 3 && fault_resume == RESUME_THROUGH_FRAME ? 0xfffffff9 : exc_return;
}

__asm__(".syntax unified\n"
        ".text\n"
        ".thumb_func\n"
        ".global any_exception\n"
        "any_exception:\n"
        "  mov r0, lr\n"
        "  mrs r1, msp\n"
        "  movs r2, #4\n"
        "  tst r0, r2\n"
        "  beq 1f\n"
        "  mrs r1, psp\n"
        "1:\n"
        "  mrs r2, ipsr\n"
        "  push {r4, lr}\n"
        "  bl exception_seen\n"
        "  pop {r4}\n"
        "  pop {r1}\n"  // LR, which r0 replaces
        "  bx r0\n"
        // svc_from(pad): an SVC with SP `pad` bytes below an 8-byte boundary and known values in r0-r3, r12 and
        // LR; returns r0 after it.
        ".thumb_func\n"
        ".global svc_from\n"
        "svc_from:\n"
        "  push {r4-r7, lr}\n"
        "  sub sp, #4\n"  // 24 bytes: still 8-byte aligned
        "  mov r7, sp\n"
        "  mov r4, sp\n"
        "  subs r4, r4, r0\n"
        "  mov sp, r4\n"
        "  ldr r0, =sp_before\n"
        "  str r4, [r0]\n"
        "  ldr r0, =0x10101010\n"
        "  ldr r1, =0x11111111\n"
        "  ldr r2, =0x12121212\n"
        "  ldr r3, =0x13131313\n"
        "  ldr r4, =0x1c1c1c1c\n"
        "  mov r12, r4\n"
        "  ldr r4, =0x1e1e1e1e\n"
        "  mov lr, r4\n"
        "  svc #0\n"
        ".global svc_return\n"
        "svc_return:\n"
        "  mov r4, sp\n"
        "  ldr r1, =sp_after\n"
        "  str r4, [r1]\n"
        "  mov sp, r7\n"
        "  add sp, #4\n"
        "  pop {r4-r7, pc}\n"
        // Functions that fault as their first instruction, and come back through their caller.
        ".thumb_func\n"
        ".global fault_here\n"
        "fault_here:\n"
        "  udf #0\n"
        ".thumb_func\n"
        ".global unaligned_load\n"
        "unaligned_load:\n"
        "  ldr r0, [r0]\n"
        "  bx lr\n"
        ".balign 4\n"
        ".global word_aligned_return\n"
        "word_aligned_return:\n"
        "  bx lr\n"
        // The instructions of Armv6-M that have their own encodings, 16-bit and 32-bit; none may fault.
        ".thumb_func\n"
        ".global armv6m_forms\n"
        "armv6m_forms:\n"
        "  push {r4-r7, lr}\n"
        "  ldr r1, =scratch\n"
        "  adds r3, r1, #1\n"
        "  rev r0, r3\n"
        "  rev16 r0, r3\n"
        "  revsh r0, r3\n"
        "  sxtb r0, r3\n"
        "  sxth r0, r3\n"
        "  uxtb r0, r3\n"
        "  uxth r0, r3\n"
        "  muls r0, r3, r0\n"
        "  mrs r0, apsr\n"
        "  mrs r0, ipsr\n"
        "  mrs r0, epsr\n"
        "  mrs r0, xpsr\n"
        "  mrs r0, msp\n"
        "  mrs r0, psp\n"
        "  mrs r0, control\n"
        "  mrs r0, primask\n"
        "  msr primask, r0\n"
        "  msr apsr_nzcvq, r0\n"
        "  cpsid i\n"
        "  cpsie i\n"
        "  nop\n"
        "  yield\n"
        "  sev\n"
        "  wfe\n"  // the event that SEV set
        "  dmb sy\n"
        "  dsb sy\n"
        "  isb sy\n"
        "  mov r2, r1\n"
        "  ldm r2!, {r4, r5}\n"
        "  mov r2, r1\n"
        "  stm r2!, {r4, r5}\n"
        "  ldr r0, [r1, #4]\n"
        "  ldrsb r0, [r1, r0]\n"
        "  mov r8, r8\n"
        "  cmp r8, r9\n"
        "  pop {r4-r7, pc}\n"
        // Thumb-2 instructions, each undefined on Armv6-M, and none taken for the halves of a BL: ADD.W, UDIV,
        // SDIV, LDREX, CLZ, RBIT, MOVW, MLS, LDR.W, TBB, UBFX, SSAT and LDRD.
        ".thumb_func\n"
        ".global thumb2_forms\n"
        "thumb2_forms:\n"
        "  push {r4-r7, lr}\n"
        "  ldr r1, =scratch\n"
        "  movs r0, #1\n"
        "  .inst.w 0xf1000001, 0xfbb0f0f0, 0xfb90f0f0, 0xe8510f00, 0xfab0f080, 0xfa90f0a0, 0xf2400001\n"
        "  .inst.w 0xfb000010, 0xf8d10004, 0xe8d1f000, 0xf3c00041, 0xf3000002, 0xe9d14500\n"
        "  pop {r4-r7, pc}\n"
        ".ltorg\n");
void armv6m_forms(void);
void thumb2_forms(void);
uint32_t scratch[16];
void any_exception(void);
uint32_t svc_from(uint32_t pad);
void fault_here(void);
void unaligned_load(uint32_t address);
extern char svc_return[], word_aligned_return[];
uint32_t sp_before, sp_after;

static void reset_entries(void) { entry_count = 0; }

/// An SVC from Thread mode with SP `pad` below a boundary: its frame, EXC_RETURN and the return.
static void check_svc(uint32_t pad, uint32_t exc_return) {
    reset_entries();
    const uint32_t r0 = svc_from(pad);
    const volatile struct Entry* e = &entries[0];
    check(entry_count == 1 && e->exception == 11 && e->exc_return == exc_return);
    check(sp_before - (uint32_t)e->frame == 0x20 + pad);
    const uint32_t expected[6] = {0x10101010, 0x11111111, 0x12121212, 0x13131313, 0x1c1c1c1c, 0x1e1e1e1e};
    for (int i = 0; i < 6; i++) {
        check(e->stacked[i] == expected[i]);
    }
    check(e->stacked[6] == (uint32_t)svc_return);
    check((e->stacked[7] & 0x0100023f) == (0x01000000 | (pad ? 0x200 : 0)));  // T, the padding bit, IPSR 0
    check(r0 == 0x600d && sp_after == sp_before);
}

extern void _start(void);
static uint32_t main_stack[512] __attribute__((aligned(8)));
static uint32_t process_stack[256] __attribute__((aligned(8)));

void start(void) {
    SCB_SHPR3 = 0;  // SVCall, PendSV and SysTick at priority 0, below HardFault
    step = 1;
    check_svc(0, 0xfffffff9);
    step = 2;
    check_svc(4, 0xfffffff9);

    step = 3;
    __asm__ volatile("msr psp, %0\n msr control, %1\n isb" ::"r"(&process_stack[256]), "r"(2) : "memory");
    check_svc(0, 0xfffffffd);
    check(entries[0].frame >= process_stack && entries[0].frame < &process_stack[256]);
    __asm__ volatile("msr control, %0\n isb" ::"r"(0) : "memory");

    // A fault in the SVC handler: HardFault, on the main stack over the handler's frame.
    step = 4;
    reset_entries();
    svc_faults = true;
    svc_from(0);
    check(entry_count == 2 && entries[1].exception == 3 && entries[1].exc_return == 0xfffffff1);
    check((entries[1].stacked[7] & 0x3f) == 11);

    // Each fault is a HardFault: an undefined instruction, an unaligned load, a branch that clears the Thumb bit and
    // an exception return with a reserved EXC_RETURN.
    step = 5;
    reset_entries();
    fault_here();
    check(entry_count == 1 && entries[0].exception == 3 && entries[0].stacked[6] == (uint32_t)fault_here - 1);
    step = 6;
    reset_entries();
    static uint32_t words[2];
    unaligned_load((uint32_t)words + 2);
    check(entry_count == 1 && entries[0].exception == 3);
    step = 7;
    reset_entries();
    void (*volatile arm_state)(void) = (void (*)(void))(uint32_t)word_aligned_return;  // a BLX with bit 0 clear
    arm_state();
    check(entry_count == 1 && entries[0].exception == 3 && entries[0].stacked[6] == (uint32_t)word_aligned_return);
    check((entries[0].stacked[7] >> 24 & 1) == 0);
    step = 8;
    reset_entries();
    fault_resume = RESUME_THROUGH_FRAME;
    forced_return = 0xfffffffb;
    const uint32_t r0 = svc_from(0);
    check(entry_count == 2 && entries[0].exception == 11 && entries[1].exception == 3 && r0 == 0x600d);

    step = 9;
    reset_entries();
    armv6m_forms();
    check(entry_count == 0);
    step = 10;
    fault_resume = RESUME_NEXT;
    thumb2_forms();
    check(entry_count == 13);
    semihost_exit(0);
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void)) & main_stack[512],
    start,
    any_exception,
    any_exception,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    any_exception,
    0,
    0,
    any_exception,
    any_exception,
};
