// The SecureFaults of an Armv8-M CPU with the Security Extension, on the MPS2 AN505 board: non-secure loads and
// stores of secure memory (AUVIOL, with the address in SFAR), non-secure branches into secure code that is not
// non-secure callable and to a non-secure callable address that holds no SG (INVEP), a non-secure handler's return
// as from a secure exception (INVER), a secure branch into non-secure code without BXNS (INVTRAN), and a call
// through a real gateway, which works; and what TT says of each kind of region of the SAU. Then the frames of
// exceptions that cross between the states: a non-secure exception that preempts secure code, which finds no secure
// register contents and leaves the callee-saved registers under its integrity signature on the secure stack; a secure
// return that claims such a frame where there is none (INVIS); a non-secure vector table in secure memory (HardFault
// with VECTTBL, taken on the frames already pushed); and an exception frame that would reach below MSPLIM. The
// non-secure code is in this image, linked into the non-secure half of ssram-0, and the secure side calls it with
// BLXNS. Every exception goes through one handler, which notes what it found; the secure side prints a line for each
// check.

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#define SCB_SHCSR REG(0xe000ed24)
#define SCB_CFSR REG(0xe000ed28)
#define SCB_HFSR REG(0xe000ed2c)
#define ICSR_NS REG(0xe002ed04)
#define VTOR_NS REG(0xe002ed08)
#define SAU_CTRL REG(0xe000edd0)
#define SAU_RNR REG(0xe000edd8)
#define SAU_RBAR REG(0xe000eddc)
#define SAU_RLAR REG(0xe000ede0)
#define SFSR REG(0xe000ede4)
#define SFAR REG(0xe000ede8)
#define NSCCFG REG(0x50080014)
#define MPC0_BLK_IDX REG(0x58007018)
#define MPC0_BLK_LUT REG(0x5800701c)

enum { SHCSR_USGFAULTENA = 1 << 18, SHCSR_SECUREFAULTENA = 1 << 19 };
enum { ICSR_PENDSVCLR = 1 << 27, ICSR_PENDSVSET = 1 << 28 };
enum { SFSR_INVIS = 0x02, SFSR_INVER = 0x04, SFSR_AUVIOL = 0x08 };
enum { EXC_RETURN_DCRS = 0x20 };
#define SIGNATURE 0xfefa125bu  // of a frame without FP state

/// The non-secure half of ssram-0 and the top of the non-secure stack there.
#define NS_BASE 0x00200000u
#define NS_STACK 0x00300000u
/// The non-secure callable region.
#define NSC_BASE 0x10100000u

struct Entry {
    uint32_t exception, exc_return, sfsr, sfar, pc, hfsr, first_word, faultmask_ns;
};
static volatile struct Entry entry;
static volatile unsigned entry_count;

/// What the exceptions of the step under way may be, and what the handler does with them.
enum Step { STEP_SECURE_FAULTS, STEP_FORGED_RETURN, STEP_VECTOR_TABLE, STEP_STACK_LIMIT };
static volatile enum Step step;
extern const uint32_t ns_vectors[];
static void stack_limit_report(uint32_t msp, uint32_t msplim);

// Called with MSPLIM already cleared, so that the handler's own stack may reach below it; msplim is what it was.
uint32_t exception_seen(uint32_t exc_return, uint32_t* frame, uint32_t ipsr, uint32_t msplim) {
    entry_count++;
    entry.exception = ipsr & 0x1ff;
    entry.exc_return = exc_return;
    entry.sfsr = SFSR;
    entry.sfar = SFAR;
    entry.hfsr = SCB_HFSR;
    entry.first_word = frame[0];
    __asm__ volatile("mrs %0, faultmask_ns" : "=r"(entry.faultmask_ns));
    SFSR = entry.sfsr;  // write one to clear
    SCB_HFSR = entry.hfsr;
    if (step == STEP_STACK_LIMIT && entry.exception == 6) {
        stack_limit_report((uint32_t)frame, msplim);
    }
    if (step == STEP_FORGED_RETURN && entry.exception == 11) {
        return exc_return & ~EXC_RETURN_DCRS;  // as if the callee-saved registers were on the stack too
    }
    if (step == STEP_VECTOR_TABLE && entry.exception == 3) {
        // The non-secure PendSV waits no longer, and its vector table is its own again.
        ICSR_NS = ICSR_PENDSVCLR;
        VTOR_NS = (uint32_t)ns_vectors;
        return exc_return;
    }
    entry.pc = frame[6];
    if (entry.exception != 7) {
        printf("unexpected exception %lu at %08lx\n", (unsigned long)entry.exception, (unsigned long)frame[6]);
        exit(99);
    }
    // A return that failed its check goes on through the frame that is there: one without the callee-saved
    // registers, when that was the check. Any other fault comes from an access or a call that the caller made: go on
    // after it, in Thumb state.
    const uint16_t first = *(const uint16_t*)frame[6];
    if (entry.sfsr & SFSR_INVIS) {
        return exc_return | EXC_RETURN_DCRS;
    } else if (entry.sfsr & SFSR_INVER) {
    } else if (entry.sfsr & SFSR_AUVIOL) {
        frame[6] += (first & 0xf800) >= 0xe800 ? 4 : 2;
    } else {
        frame[6] = frame[5] & ~1u;
        frame[7] |= 1u << 24;
    }
    return exc_return;
}

// Every exception. EXC_RETURN.S says whose stacks hold the frame, SPSEL which of them.
__asm__(".text\n"
        ".thumb_func\n"
        ".global any_exception\n"
        "any_exception:\n"
        "  mrs r3, msplim\n"
        "  mov r0, #0\n"
        "  msr msplim, r0\n"
        "  mov r0, lr\n"
        "  tst r0, #0x40\n"
        "  beq 1f\n"
        "  mrs r1, msp\n"
        "  tst r0, #4\n"
        "  it ne\n"
        "  mrsne r1, psp\n"
        "  b 2f\n"
        "1:\n"
        "  mrs r1, msp_ns\n"
        "  tst r0, #4\n"
        "  it ne\n"
        "  mrsne r1, psp_ns\n"
        "2:\n"
        "  mrs r2, ipsr\n"
        "  push {r4, lr}\n"
        "  bl exception_seen\n"
        "  pop {r4, lr}\n"
        "  bx r0\n"
        // call_nonsecure(function, argument, second): BLXNS to the non-secure function, which returns through
        // FNC_RETURN.
        ".thumb_func\n"
        ".global call_nonsecure\n"
        "call_nonsecure:\n"
        "  push {r4-r11, lr}\n"
        "  mov r4, r0\n"
        "  mov r0, r1\n"
        "  mov r1, r2\n"
        "  bic r4, r4, #1\n"
        "  blxns r4\n"
        "  pop {r4-r11, pc}\n");
void any_exception(void);
uint32_t call_nonsecure(uint32_t function, uint32_t argument, uint32_t second);

// The non-secure functions, which reach secure memory only through their arguments.
__asm__(".section .ns_code, \"ax\"\n"
        ".thumb_func\n"
        ".global ns_load\n"
        "ns_load:\n"  // ns_load(address): the word there
        "  ldr r0, [r0]\n"
        "  bx lr\n"
        ".thumb_func\n"
        ".global ns_store\n"
        "ns_store:\n"  // ns_store(address, value)
        "  str r1, [r0]\n"
        "  bx lr\n"
        ".thumb_func\n"
        ".global ns_call\n"
        "ns_call:\n"  // ns_call(function, argument): the function's result
        "  push {r4, lr}\n"
        "  orr r4, r0, #1\n"
        "  mov r0, r1\n"
        "  blx r4\n"
        "  pop {r4, pc}\n"
        ".thumb_func\n"
        ".global ns_svc\n"
        "ns_svc:\n"  // ns_svc(): an SVC, which the non-secure handler takes
        "  svc #0\n"
        "  bx lr\n"
        // The non-secure SVC handler returns with EXC_RETURN.ES set, as if its exception had been secure, and with
        // its FAULTMASK set, which the return clears as that of the non-secure exception that it is.
        ".thumb_func\n"
        "ns_svc_handler:\n"
        "  cpsid f\n"
        "  orr lr, lr, #1\n"
        "  bx lr\n"
        // The non-secure PendSV handler notes r0-r11, EXC_RETURN and the flags as it finds them.
        ".thumb_func\n"
        "ns_pendsv_handler:\n"
        "  ldr r12, =ns_found\n"
        "  stm r12, {r0-r11}\n"
        "  str lr, [r12, #48]\n"
        "  mrs r0, apsr\n"
        "  str r0, [r12, #52]\n"
        "  bx lr\n"
        ".thumb_func\n"
        "ns_hang:\n"
        "  b .\n"
        ".ltorg\n"
        ".balign 128\n"
        ".global ns_vectors\n"
        "ns_vectors:\n"
        "  .word 0x00300000\n"
        "  .rept 10\n"
        "  .word ns_hang\n"
        "  .endr\n"
        "  .word ns_svc_handler\n"
        "  .rept 2\n"
        "  .word ns_hang\n"
        "  .endr\n"
        "  .word ns_pendsv_handler\n"
        "  .word ns_hang\n"
        ".balign 256\n"
        ".global ns_found\n"
        "ns_found:\n"
        "  .space 56\n");
extern volatile uint32_t ns_found[14];
void ns_load(void);
void ns_store(void);
void ns_call(void);
void ns_svc(void);

// In the non-secure callable region: a gateway to a secure function, and a word that is no gateway.
__asm__(".section .nsc_code, \"ax\"\n"
        ".thumb_func\n"
        ".global gateway\n"
        "gateway:\n"
        "  sg\n"
        "  b.w tripled\n"
        ".thumb_func\n"
        ".global no_gateway\n"
        "no_gateway:\n"
        "  nop\n"
        "  nop\n"
        "  b.w tripled\n"
        ".text\n"
        ".thumb_func\n"
        "tripled:\n"
        "  add r0, r0, r0, lsl #1\n"
        "  bxns lr\n");
void gateway(void);
void no_gateway(void);

static volatile uint32_t secret = 0x5ec7e7;

// preempted(out): with r4-r11 holding 0x44444444 to 0xbbbbbbbb and the flags N alone, pends the non-secure PendSV,
// which preempts at once. Then out[0..7] = r4-r11 as the return left them, and out[8..10] = the signature, r4 and r11
// of the callee-saved frame that the entry left on the stack under the basic frame.
__asm__(".text\n"
        ".thumb_func\n"
        ".global preempted\n"
        "preempted:\n"
        "  push {r4-r11, lr}\n"
        "  sub sp, sp, #4\n"  // 8-byte aligned: no padding word
        "  mov r12, r0\n"
        "  ldr r4, =0x44444444\n"
        "  ldr r5, =0x55555555\n"
        "  ldr r6, =0x66666666\n"
        "  ldr r7, =0x77777777\n"
        "  ldr r8, =0x88888888\n"
        "  ldr r9, =0x99999999\n"
        "  ldr r10, =0xaaaaaaaa\n"
        "  ldr r11, =0xbbbbbbbb\n"
        "  ldr r1, =0xe002ed04\n"
        "  mov r2, #0x10000000\n"
        "  movs r3, #0\n"
        "  cmp r3, #1\n"
        "  str r2, [r1]\n"
        "  dsb\n"
        "  isb\n"
        "  stm r12, {r4-r11}\n"
        "  sub r1, sp, #0x48\n"
        "  ldr r2, [r1]\n"
        "  str r2, [r12, #32]\n"
        "  ldr r2, [r1, #8]\n"
        "  str r2, [r12, #36]\n"
        "  ldr r2, [r1, #0x24]\n"
        "  str r2, [r12, #40]\n"
        "  add sp, sp, #4\n"
        "  pop {r4-r11, pc}\n"
        // stack_limit_svc(): an SVC with MSPLIM 16 bytes below SP, which it fills with 0xa5a5a5a5 first. The
        // UsageFault that it takes ends the program.
        ".thumb_func\n"
        ".global stack_limit_svc\n"
        "stack_limit_svc:\n"
        "  sub r1, sp, #16\n"
        "  ldr r2, =0xa5a5a5a5\n"
        "  str r2, [r1]\n"
        "  str r2, [r1, #4]\n"
        "  str r2, [r1, #8]\n"
        "  str r2, [r1, #12]\n"
        "  msr msplim, r1\n"
        "  isb\n"
        "  svc #0\n"
        "  b .\n"
        ".ltorg\n");
void preempted(uint32_t out[11]);
void stack_limit_svc(void);

/// The four words between the limit and the stack pointer, still as stack_limit_svc filled them, or not.
static void stack_limit_report(uint32_t msp, uint32_t msplim) {
    const volatile uint32_t* below_sp = (const volatile uint32_t*)msplim;
    bool stored = false;
    for (int i = 0; i < 4; i++) {
        stored = stored || below_sp[i] != 0xa5a5a5a5u;
    }
    printf("stack limit: cfsr %08lx, msp at its limit %d, stored %d, svc pending %lu\n", (unsigned long)SCB_CFSR,
           msp == msplim, stored, (unsigned long)(SCB_SHCSR >> 15 & 1));
    exit(6);
}

/// The SecureFault of one step, or its absence.
static void report(const char* name, uint32_t result) {
    printf("%s: %lu entries", name, (unsigned long)entry_count);
    if (entry_count) {
        printf(", exception %lu, sfsr %02lx", (unsigned long)entry.exception, (unsigned long)entry.sfsr);
        if (entry.sfsr & 0x40) {
            printf(", sfar %s", entry.sfar == (uint32_t)&secret ? "secret" : "elsewhere");
        }
        printf(", from %s\n", entry.exc_return & 0x40 ? "secure" : "non-secure");
    } else {
        printf(", result %lx\n", (unsigned long)result);
    }
    entry_count = 0;
}

/// TT's security fields of an address: S, NSRW, NSR, RW, R, SRVALID and SREGION.
static uint32_t security_of(uint32_t address) {
    uint32_t response;
    __asm__ volatile("tt %0, %1" : "=r"(response) : "r"(address));
    return response & 0x007fff00;
}

extern void _start(void);

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))0x30008000,
    _start,
    any_exception,
    any_exception,
    any_exception,
    any_exception,
    any_exception,
    any_exception,
    0,
    0,
    0,
    any_exception,
    any_exception,
    0,
    any_exception,
    any_exception,
};

int main(void) {
    // The upper half of ssram-0 is non-secure; the gateways' region non-secure callable.
    SAU_RNR = 0;
    SAU_RBAR = NS_BASE;
    SAU_RLAR = 0x003fffe0 | 1;
    SAU_RNR = 1;
    SAU_RBAR = NSC_BASE;
    SAU_RLAR = 0x101fffe0 | 3;
    SAU_CTRL = 1;
    NSCCFG = 1;
    // The memory protection controller of ssram-0 agrees: 1 KiB blocks, 32 to a word of its table.
    MPC0_BLK_IDX = 64;
    for (int i = 64; i < 128; i++) {
        MPC0_BLK_LUT = 0xffffffff;
    }
    SCB_SHCSR |= SHCSR_SECUREFAULTENA;
    VTOR_NS = (uint32_t)ns_vectors;
    __asm__ volatile("msr msp_ns, %0\n dsb\n isb" ::"r"(NS_STACK) : "memory");

    const uint32_t secret_address = (uint32_t)&secret;
    report("non-secure load", call_nonsecure((uint32_t)ns_load, secret_address, 0));
    report("non-secure store", call_nonsecure((uint32_t)ns_store, secret_address, 0x5707e));
    printf("secret kept %d\n", secret == 0x5ec7e7);
    report("non-secure call of secure code", call_nonsecure((uint32_t)ns_call, (uint32_t)&report, 5));
    report("non-secure call of no gateway", call_nonsecure((uint32_t)ns_call, (uint32_t)no_gateway, 5));
    report("non-secure call of a gateway", call_nonsecure((uint32_t)ns_call, (uint32_t)gateway, 5));
    // A non-secure handler cannot return as from a secure exception: INVER, and the return goes on as non-secure.
    report("non-secure return claiming secure", call_nonsecure((uint32_t)ns_svc, 0, 0));
    printf("non-secure faultmask as the secure fault came %lu\n", (unsigned long)entry.faultmask_ns);
    // A plain branch from secure code into non-secure memory.
    ((void (*)(void))((uint32_t)ns_load | 1))();
    report("secure branch to non-secure code", 0);

    printf("tt non-secure %08lx\n", (unsigned long)security_of(NS_BASE));
    printf("tt non-secure callable %08lx\n", (unsigned long)security_of(NSC_BASE));
    printf("tt secure %08lx\n", (unsigned long)security_of(0x10000000));

    // A non-secure exception preempts secure code: it finds r0-r12 and the flags cleared, and the return brings back
    // the callee-saved registers from under their integrity signature.
    uint32_t out[11];
    preempted(out);
    bool cleared = true;
    for (int i = 0; i < 12; i++) {
        cleared = cleared && ns_found[i] == 0;
    }
    bool kept = true;
    for (int i = 0; i < 8; i++) {
        kept = kept && out[i] == 0x44444444u + 0x11111111u * i;
    }
    printf("non-secure preemption: exc_return %08lx, registers cleared %d, flags %08lx, restored %d, "
           "signature %08lx, stacked r4 %08lx r11 %08lx\n",
           (unsigned long)ns_found[12], cleared, (unsigned long)ns_found[13], kept, (unsigned long)out[8],
           (unsigned long)out[9], (unsigned long)out[10]);

    // A secure handler returns as if the callee-saved registers were on the stack: the word where the signature
    // would be is r0 of the basic frame, and the SecureFault is taken on that frame.
    step = STEP_FORGED_RETURN;
    __asm__ volatile("mov r0, #0\n svc #0" ::: "r0", "memory");
    printf("return claiming a callee frame: %lu entries, exception %lu, sfsr %02lx, exc_return %08lx\n",
           (unsigned long)entry_count, (unsigned long)entry.exception, (unsigned long)entry.sfsr,
           (unsigned long)entry.exc_return);
    entry_count = 0;

    // The vector of a non-secure exception in secure memory: a secure HardFault, on the frames that the entry pushed
    // for the non-secure handler.
    step = STEP_VECTOR_TABLE;
    VTOR_NS = 0x10000000;
    ICSR_NS = ICSR_PENDSVSET;
    __asm__ volatile("dsb\n isb" ::: "memory");
    printf("non-secure vector in secure memory: %lu entries, exception %lu, hfsr %08lx, exc_return %08lx, "
           "first word %08lx\n",
           (unsigned long)entry_count, (unsigned long)entry.exception, (unsigned long)entry.hfsr,
           (unsigned long)entry.exc_return, (unsigned long)entry.first_word);
    entry_count = 0;

    step = STEP_STACK_LIMIT;
    SCB_SHCSR |= SHCSR_USGFAULTENA;
    stack_limit_svc();
}
