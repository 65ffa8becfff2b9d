// What an exception does to the stack and to the fault status registers: the basic frame that entry pushes (with the
// padding word and its xPSR bit when the stack was not 8-byte aligned), the EXC_RETURN value in LR for the main and
// the process stack and for a nested exception, a tail-chain from one handler into a pending one on the same frame,
// the status and address registers of each kind of synchronous fault, the IT state in the stacked xPSR, which
// instructions of the DSP extension, the FP unit and Armv8-M the CPU runs, and on Armv8-M a frame that overflows the
// process stack's limit. Every exception goes through one handler, which notes what it found and prints nothing; the
// thread prints a line for each check.

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define REG8(addr) (*(volatile uint8_t*)(addr))

#define SCB_ICSR REG(0xe000ed04)
#define SCB_CCR REG(0xe000ed14)
#define SCB_SHPR_USAGE REG8(0xe000ed1a)
#define SCB_SHPR_SVC REG8(0xe000ed1f)
#define SCB_SHPR_PENDSV REG8(0xe000ed22)
#define SCB_SHCSR REG(0xe000ed24)
#define SCB_CFSR REG(0xe000ed28)
#define SCB_HFSR REG(0xe000ed2c)
#define SCB_MMFAR REG(0xe000ed34)
#define SCB_BFAR REG(0xe000ed38)
#define SCB_CPACR REG(0xe000ed88)

enum { CCR_UNALIGN_TRP = 1 << 3, CCR_DIV_0_TRP = 1 << 4, CCR_STKALIGN = 1 << 9 };
enum { SHCSR_MEMFAULTENA = 1 << 16, SHCSR_BUSFAULTENA = 1 << 17, SHCSR_USGFAULTENA = 1 << 18 };
enum { ICSR_PENDSVSET = 1 << 28 };
enum { XPSR_GE = 0xf << 16 };  // whatever the C library's code left there

/// Nothing answers here: an access is a bus error.
#define UNMAPPED 0xf0000000u
/// Nor here, in a region that the default memory map lets the CPU execute from.
#ifndef UNMAPPED_CODE
#define UNMAPPED_CODE 0x2f000000u
#endif

/// What the handler found on one entry.
struct Entry {
    uint32_t exception, exc_return, cfsr, hfsr, mmfar, bfar;
    uint32_t* frame;
    uint32_t stacked[8];  // r0-r3, r12, lr, return address, xPSR
};

static volatile struct Entry entries[4];
static uint32_t words[4] = {1, 2, 3, 4};
static volatile unsigned entry_count;

/// How a fault's handler goes on: not at all, past the instruction that faulted, back to the caller of a branch
/// that took the fault (the stacked LR), in Thumb state, at the instruction again with r3 pointing at `words`, or
/// past each instruction that faults until told otherwise.
enum Resume {
    RESUME_NONE,
    RESUME_NEXT,
    RESUME_CALLER,
    RESUME_AGAIN,
    RESUME_EACH_NEXT,
    RESUME_NEW_STACK,
    RESUME_THREAD_MODE
};
static volatile enum Resume resume;
static volatile bool svc_pends_pendsv, svc_faults, svc_claims_handler_mode;
/// When non-zero, the EXC_RETURN values that the next two handlers return with in place of their own.
static volatile uint32_t forced_return[2];
/// The process stack that RESUME_NEW_STACK gives the thread: one basic frame, which returns to stacking_return.
static uint32_t new_stack[8] __attribute__((aligned(8)));

static void stack_limit_report(void);
/// Set while the process stack's limit is under test: the UsageFault that its violation takes ends the program.
static volatile bool stack_limit_test;

uint32_t exception_seen(uint32_t exc_return, uint32_t* frame, uint32_t ipsr) {
    if (stack_limit_test && (ipsr & 0x1ff) == 6) {
        stack_limit_report();
    }
    const unsigned n = entry_count++;
    if (n < 4) {
        volatile struct Entry* e = &entries[n];
        e->exception = ipsr & 0x1ff;
        e->exc_return = exc_return;
        e->frame = frame;
        e->cfsr = SCB_CFSR;
        e->hfsr = SCB_HFSR;
        e->mmfar = SCB_MMFAR;
        e->bfar = SCB_BFAR;
        // A frame that could not be stored is not there to read either.
        for (int i = 0; i < 8 && (uint32_t)frame < UNMAPPED; i++) {
            e->stacked[i] = frame[i];
        }
    }
    SCB_CFSR = SCB_CFSR;  // write one to clear
    SCB_HFSR = SCB_HFSR;
    const uint32_t exception = ipsr & 0x1ff;
    if (exception == 11) {
        frame[0] = 0x600d;  // what the caller finds in r0
        if (svc_pends_pendsv) {
            svc_pends_pendsv = false;
            SCB_ICSR = ICSR_PENDSVSET;  // lower priority than SVCall: taken as it returns
        }
        if (svc_claims_handler_mode) {
            svc_claims_handler_mode = false;
            frame[7] |= 11;  // an exception number in the frame of a return to Thread mode
            resume = RESUME_THREAD_MODE;
        }
        if (svc_faults) {
            svc_faults = false;
            resume = RESUME_NEXT;
            __asm__ volatile("udf #1" ::: "memory");
        }
    } else if (exception >= 3 && exception <= 6) {
        if (resume == RESUME_NEXT || resume == RESUME_EACH_NEXT) {
            const uint16_t first = *(const uint16_t*)frame[6];
            frame[6] += (first & 0xf800) >= 0xe800 ? 4 : 2;
        } else if (resume == RESUME_CALLER) {
            frame[6] = frame[5] & ~1u;
            frame[7] |= 1u << 24;
        } else if (resume == RESUME_AGAIN) {
            frame[3] = (uint32_t)words;
        } else if (resume == RESUME_THREAD_MODE) {
            frame[7] &= ~0x1ffu;
        } else if (resume == RESUME_NEW_STACK) {
            __asm__ volatile("msr psp, %0" ::"r"(new_stack) : "memory");
        }
        if (resume != RESUME_EACH_NEXT) {
            resume = RESUME_NONE;
        }
    }
    if (forced_return[0]) {
        const uint32_t value = forced_return[0];
        forced_return[0] = forced_return[1];
        forced_return[1] = 0;
        return value;
    }
    return exc_return;
}

// Every exception: the frame is on the stack that EXC_RETURN names; the handler returns with what
// exception_seen gives back.
__asm__(".text\n"
        ".thumb_func\n"
        ".global any_exception\n"
        "any_exception:\n"
        "  mov r0, lr\n"
        "  mrs r1, msp\n"
        "  tst r0, #4\n"
        "  it ne\n"
        "  mrsne r1, psp\n"
        "  mrs r2, ipsr\n"
        "  push {r4, lr}\n"
        "  bl exception_seen\n"
        "  pop {r4, lr}\n"
        "  bx r0\n");
void any_exception(void);

/// The registers that the thread sets before its SVC and what it finds afterwards.
struct SvcCall {
    uint32_t sp_before, sp_after;
    uint32_t after[5];  // r0-r3, r12 once the SVC returned
};
static struct SvcCall svc_call;
extern char svc_return[];

// svc_from(pad, record): an SVC with the stack pointer `pad` bytes below an 8-byte boundary, r0-r3, r12 and LR
// holding known values and the flags N alone. Notes SP before and after and the registers after in `record`.
__asm__(".text\n"
        ".thumb_func\n"
        ".global svc_from\n"
        "svc_from:\n"
        "  push {r4-r8, lr}\n"  // 24 bytes: still 8-byte aligned
        "  mov r8, r1\n"
        "  mov r6, r0\n"
        "  sub sp, sp, r0\n"
        "  mov r7, sp\n"
        "  str r7, [r8, #0]\n"
        "  ldr r0, =0x10101010\n"
        "  ldr r1, =0x11111111\n"
        "  ldr r2, =0x12121212\n"
        "  ldr r3, =0x13131313\n"
        "  ldr r12, =0x1c1c1c1c\n"
        "  ldr lr, =0x1e1e1e1e\n"
        "  mov.w r4, #0\n"
        "  cmp r4, #1\n"  // N set, Z, C and V clear
        "  svc #0\n"
        ".global svc_return\n"
        "svc_return:\n"
        "  mov r4, sp\n"
        "  str r4, [r8, #4]\n"
        "  str r0, [r8, #8]\n"
        "  str r1, [r8, #12]\n"
        "  str r2, [r8, #16]\n"
        "  str r3, [r8, #20]\n"
        "  str r12, [r8, #24]\n"
        "  add sp, sp, r6\n"
        "  pop {r4-r8, pc}\n");
void svc_from(uint32_t pad, struct SvcCall* record);

static void reset_entries(void) { entry_count = 0; }

// stacking_fault(psp): an SVC from Thread mode on the process stack at psp; returns the r0 that the SVC returned,
// back on the main stack.
__asm__(".text\n"
        ".thumb_func\n"
        ".global stacking_fault\n"
        "stacking_fault:\n"
        "  push {r4, lr}\n"
        "  msr psp, r0\n"
        "  mov r1, #2\n"
        "  msr control, r1\n"
        "  isb\n"
        "  svc #0\n"
        ".global stacking_return\n"
        "stacking_return:\n"
        "  mov r1, #0\n"
        "  msr control, r1\n"
        "  isb\n"
        "  pop {r4, pc}\n");
uint32_t stacking_fault(uint32_t psp);
extern char stacking_return[];

static void check_svc_frame(const char* name, uint32_t pad) {
    reset_entries();
    svc_from(pad, &svc_call);
    const volatile struct Entry* e = &entries[0];
    const uint32_t expected[6] = {0x10101010, 0x11111111, 0x12121212, 0x13131313, 0x1c1c1c1c, 0x1e1e1e1e};
    bool registers = true;
    for (int i = 0; i < 6; i++) {
        registers = registers && e->stacked[i] == expected[i];
    }
    bool restored = svc_call.after[0] == 0x600d;
    for (int i = 1; i < 5; i++) {
        restored = restored && svc_call.after[i] == expected[i];
    }
    printf("%s: exception %lu exc_return %08lx frame %lu below sp, registers %d, return address %d, xpsr %08lx, "
           "restored %d, sp kept %d\n",
           name, (unsigned long)e->exception, (unsigned long)e->exc_return,
           (unsigned long)(svc_call.sp_before - (uint32_t)e->frame), registers, e->stacked[6] == (uint32_t)svc_return,
           (unsigned long)(e->stacked[7] & ~XPSR_GE), restored, svc_call.sp_after == svc_call.sp_before);
}

static void stack_frames(void) {
    check_svc_frame("aligned", 0);
    check_svc_frame("padded", 4);

    static uint32_t process_stack[256] __attribute__((aligned(8)));
    __asm__ volatile("msr psp, %0\n msr control, %1\n isb" ::"r"(&process_stack[256]), "r"(2) : "memory");
    check_svc_frame("process stack", 0);
    __asm__ volatile("msr control, %0\n isb" ::"r"(0) : "memory");
    const volatile struct Entry* e = &entries[0];
    printf("process stack frame in its stack %d\n", e->frame >= process_stack && e->frame < &process_stack[256]);
}

static void nested_and_chained(void) {
    // A UsageFault inside the SVC handler preempts it: its frame is on the main stack, over the handler's.
    reset_entries();
    svc_faults = true;
    svc_from(0, &svc_call);
    const volatile struct Entry* inner = &entries[1];
    printf("nested: %lu entries, %lu then %lu, exc_return %08lx, stacked ipsr %lu, cfsr %08lx\n",
           (unsigned long)entry_count, (unsigned long)entries[0].exception, (unsigned long)inner->exception,
           (unsigned long)inner->exc_return, (unsigned long)(inner->stacked[7] & 0x1ff), (unsigned long)inner->cfsr);

    // PendSV, pended by the SVC handler at a lower priority, is taken as SVCall returns, on the frame that SVCall
    // left, which holds what the SVC handler wrote into it.
    reset_entries();
    svc_pends_pendsv = true;
    svc_from(0, &svc_call);
    const volatile struct Entry* chained = &entries[1];
    printf("chained: %lu entries, %lu then %lu, exc_return %08lx, same frame %d, stacked r0 %lx, restored r0 %lx\n",
           (unsigned long)entry_count, (unsigned long)entries[0].exception, (unsigned long)chained->exception,
           (unsigned long)chained->exc_return, chained->frame == entries[0].frame, (unsigned long)chained->stacked[0],
           (unsigned long)svc_call.after[0]);
}

// it_svc(out) and it_load(out): an SVC and a load that takes a bus error inside IT blocks, with r4 and r5 set by
// the instructions after them that must run and be skipped; out gets r4, r5 and r0.
__asm__(".text\n"
        ".thumb_func\n"
        ".global it_svc\n"
        "it_svc:\n"
        "  push {r4-r6, lr}\n"
        "  mov r6, r0\n"
        "  movs r4, #0\n"
        "  movs r5, #0\n"
        "  movs r0, #0\n"  // Z set
        "  itet eq\n"
        "  svceq #1\n"
        "  movne r4, #1\n"  // skipped
        "  moveq r5, #1\n"  // run
        "  b 1f\n"
        ".thumb_func\n"
        ".global it_load\n"
        "it_load:\n"
        "  push {r4-r6, lr}\n"
        "  mov r6, r0\n"
        "  ldr r3, =0xf0000000\n"
        "  movs r4, #0\n"
        "  movs r5, #0\n"
        "  movs r0, #0\n"
        "  itte eq\n"
        "  moveq r5, #1\n"    // run
        "  ldreq r0, [r3]\n"  // a bus error; again with r3 at words
        "  movne r4, #1\n"    // skipped
        "1:\n"
        "  str r4, [r6]\n"
        "  str r5, [r6, #4]\n"
        "  str r0, [r6, #8]\n"
        "  pop {r4-r6, pc}\n"
        ".ltorg\n");
void it_svc(uint32_t out[3]);
void it_load(uint32_t out[3]);

// The IT state in the stacked xPSR is that of the instruction after an SVC and that of a load that faulted; the
// return goes on under it.
static void it_state(void) {
    enum { XPSR_IT = 0x0600fc00 };
    uint32_t out[3];
    reset_entries();
    it_svc(out);
    printf("it svc: %lu entries, stacked it %04lx, skipped %lu, run %lu\n", (unsigned long)entry_count,
           (unsigned long)(entries[0].stacked[7] & XPSR_IT), (unsigned long)out[0], (unsigned long)out[1]);
    reset_entries();
    resume = RESUME_AGAIN;
    it_load(out);
    printf("it load: %lu entries, exception %lu, stacked it %04lx, skipped %lu, run %lu, loaded %lu\n",
           (unsigned long)entry_count, (unsigned long)entries[0].exception,
           (unsigned long)(entries[0].stacked[7] & XPSR_IT), (unsigned long)out[0], (unsigned long)out[1],
           (unsigned long)out[2]);
}

// dsp_forms(): sixteen instructions of the DSP extension, r0 and r2 their only registers: SADD16, SMLABB, QADD,
// SMULBB, SXTAB, PKHBT, USAT16, SSAT16, SEL, SMMUL, UQADD8, SMLAD, UXTB16, SMLALBB, USAD8 and QDADD.
__asm__(".text\n"
        ".thumb_func\n"
        ".global dsp_forms\n"
        "dsp_forms:\n"
        "  .inst.w 0xfa90f000, 0xfb100000, 0xfa80f080, 0xfb10f000, 0xfa40f080, 0xeac00000, 0xf3a00003, 0xf3200002\n"
        "  .inst.w 0xfaa0f080, 0xfb50f000, 0xfa80f050, 0xfb200000, 0xfa3ff080, 0xfbc00280, 0xfb70f000, 0xfa80f090\n"
        "  bx lr\n");
void dsp_forms(void);

// Instructions of the FP unit, four of each kind: double precision (VADD, VSQRT, VCVT from single, VFMA), single
// precision (VADD, VSQRT, VFMA, VMOV to a core register) and those that Armv8 added (VRINTA, VMAXNM, VCVTA, VSEL);
// and five of Armv8-M (LDA, STL, LDAEX, STLEX, TT), r0 to r2 their only registers.
__asm__(".text\n"
        ".thumb_func\n"
        "double_forms:\n"
        "  .inst.w 0xee310b02, 0xeeb10bc1, 0xeeb70ac1, 0xeea10b02\n"
        "  bx lr\n"
        ".thumb_func\n"
        "single_forms:\n"
        "  .inst.w 0xee300a81, 0xeeb10ae0, 0xeea00a81, 0xee100a10\n"
        "  bx lr\n"
        ".thumb_func\n"
        "fp_v8_forms:\n"
        "  .inst.w 0xfeb80a60, 0xfe800a81, 0xfebc0ae0, 0xfe000a81\n"
        "  bx lr\n"
        ".thumb_func\n"
        "v8m_forms:\n"
        "  ldr r1, =words\n"
        "  .inst.w 0xe8d10faf, 0xe8c10faf, 0xe8d10fef, 0xe8c10fe2, 0xe841f000\n"
        "  bx lr\n"
        ".ltorg\n");
void double_forms(void);
void single_forms(void);
void fp_v8_forms(void);
void v8m_forms(void);

static void control_write(volatile uint32_t* reg, uint32_t value);

/// Runs a group of instructions, each of which either runs or faults, and says how many faulted and with what.
static void count_faults(const char* name, void (*forms)(void)) {
    reset_entries();
    resume = RESUME_EACH_NEXT;
    forms();
    resume = RESUME_NONE;
    uint32_t cfsr = 0;
    for (unsigned i = 0; i < entry_count && i < 4; i++) {
        cfsr |= entries[i].cfsr;
    }
    printf("%s forms: %lu entries, cfsr %08lx\n", name, (unsigned long)entry_count, (unsigned long)cfsr);
}

/// Each instruction of the DSP extension, of each precision of the FP unit and of Armv8-M runs where the CPU has
/// it; where it does not, it is an undefined instruction, or for the FP unit's a NOCP UsageFault when there is none.
static void instruction_sets(void) {
    count_faults("dsp", dsp_forms);
    control_write(&SCB_CPACR, SCB_CPACR | 0xfu << 20);  // CP10 and CP11 full access
    count_faults("double", double_forms);
    count_faults("single", single_forms);
    count_faults("armv8 fp", fp_v8_forms);
    // The FP instructions gave the thread FP context; the frames after this need none.
    __asm__ volatile("msr control, %0\n isb" ::"r"(0) : "memory");
    count_faults("armv8-m", v8m_forms);
}

/// The status that a fault left, and where it was taken.
static void report_fault(const char* name, bool with_bfar, bool with_mmfar, uint32_t address) {
    const volatile struct Entry* e = &entries[0];
    printf("%s: %lu entries, exception %lu, cfsr %08lx, hfsr %08lx", name, (unsigned long)entry_count,
           (unsigned long)e->exception, (unsigned long)e->cfsr, (unsigned long)e->hfsr);
    if (with_bfar) {
        printf(", bfar %d", e->bfar == address);
    }
    if (with_mmfar) {
        printf(", mmfar %d", e->mmfar == address);
    }
    printf("\n");
}

// Two functions that only return, one at a word boundary and one half way into the word.
__asm__(".text\n"
        ".balign 4\n"
        ".thumb_func\n"
        "word_aligned_return: bx lr\n"
        ".thumb_func\n"
        "halfword_aligned_return: bx lr\n");
extern char word_aligned_return[], halfword_aligned_return[];

/// A call of `function` with the Thumb bit clear: the fault is taken at the target, with T clear in the stacked
/// xPSR.
static void arm_state_call(const char* name, const char* function) {
    reset_entries();
    resume = RESUME_CALLER;
    ((void (*)(void))((uint32_t)function & ~1u))();
    printf("%s: %lu entries, exception %lu, cfsr %08lx, at target %d, t %lu\n", name, (unsigned long)entry_count,
           (unsigned long)entries[0].exception, (unsigned long)entries[0].cfsr,
           entries[0].stacked[6] == ((uint32_t)function & ~1u), (unsigned long)(entries[0].stacked[7] >> 24 & 1));
}

/// A write of a control register, which the instructions after the barriers see.
static void control_write(volatile uint32_t* reg, uint32_t value) {
    *reg = value;
    __asm__ volatile("dsb\n isb" ::: "memory");
}

static void faults(void) {
    reset_entries();
    resume = RESUME_NEXT;
    __asm__ volatile("udf #2" ::: "memory");
    report_fault("undefined", false, false, 0);

    arm_state_call("invalid state", word_aligned_return);
    arm_state_call("invalid state, halfword", halfword_aligned_return);

    reset_entries();
    resume = RESUME_NEXT;
    control_write(&SCB_CCR, SCB_CCR | CCR_DIV_0_TRP);
    volatile int32_t zero = 0, quotient;
    quotient = 5 / zero;
    (void)quotient;
    control_write(&SCB_CCR, SCB_CCR & ~CCR_DIV_0_TRP);
    report_fault("divide by zero", false, false, 0);

    // A word load from an odd address traps with UNALIGN_TRP; a load of several words traps whatever it says.
    reset_entries();
    resume = RESUME_NEXT;
    control_write(&SCB_CCR, SCB_CCR | CCR_UNALIGN_TRP);
    uint32_t loaded;
    __asm__ volatile("ldr %0, [%1]" : "=r"(loaded) : "r"((uint32_t)words + 1) : "memory");
    control_write(&SCB_CCR, SCB_CCR & ~CCR_UNALIGN_TRP);
    report_fault("unaligned word", false, false, 0);
    reset_entries();
    resume = RESUME_NEXT;
    uint32_t first, second;
    __asm__ volatile("ldrd %0, %1, [%2]" : "=r"(first), "=r"(second) : "r"((uint32_t)words + 2) : "memory");
    report_fault("unaligned pair", false, false, 0);

    // The FP unit's coprocessor with CPACR denying it, or on a CPU without one.
    reset_entries();
    resume = RESUME_NEXT;
    __asm__ volatile(".inst.w 0xee100a10" ::: "r0", "memory");  // VMOV r0, s0
    report_fault("no coprocessor", false, false, 0);

    // A precise bus error on a load, with its address; disabled, it escalates to HardFault and says so.
    reset_entries();
    resume = RESUME_NEXT;
    __asm__ volatile("ldr %0, [%1]" : "=r"(loaded) : "r"(UNMAPPED) : "memory");
    report_fault("bus error", true, false, UNMAPPED);
    control_write(&SCB_SHCSR, SCB_SHCSR & ~SHCSR_BUSFAULTENA);
    reset_entries();
    resume = RESUME_NEXT;
    __asm__ volatile("ldr %0, [%1]" : "=r"(loaded) : "r"(UNMAPPED + 0x40) : "memory");
    report_fault("forced bus error", true, false, UNMAPPED + 0x40);
    control_write(&SCB_SHCSR, SCB_SHCSR | SHCSR_BUSFAULTENA);

    // Instruction fetches: from where nothing answers a bus error without an address, from the execute-never
    // system region a MemManage fault without one.
    reset_entries();
    resume = RESUME_CALLER;
    ((void (*)(void))(UNMAPPED_CODE | 1))();
    report_fault("fetch bus error", false, false, 0);
    reset_entries();
    resume = RESUME_CALLER;
    ((void (*)(void))(0xe0000001u))();
    report_fault("fetch execute never", false, false, 0);

    // An SVC whose frame the process stack cannot take: the bus error of the stacking comes first, without a frame,
    // and the SVC, still pending, is taken as it returns, on the stack that the BusFault handler gave the thread.
    reset_entries();
    resume = RESUME_NEW_STACK;
    new_stack[6] = (uint32_t)stacking_return & ~1u;
    new_stack[7] = 1u << 24;
    const uint32_t returned = stacking_fault(UNMAPPED + 0x100);
    printf("stacking bus error: %lu entries, %lu then %lu, cfsr %08lx, exc_return %08lx then %08lx, frame %lx below "
           "psp, returned r0 %lx\n",
           (unsigned long)entry_count, (unsigned long)entries[0].exception, (unsigned long)entries[1].exception,
           (unsigned long)entries[0].cfsr, (unsigned long)entries[0].exc_return, (unsigned long)entries[1].exc_return,
           (unsigned long)(UNMAPPED + 0x100 - (uint32_t)entries[0].frame), (unsigned long)returned);

    // A return to Thread mode whose frame names an exception: a UsageFault INVPC, which Armv8-M takes on that frame
    // and earlier profiles on a new one, pushed where the old one was unstacked from, of the state that unstacking
    // gave. The handler puts Thread mode back in the frame.
    reset_entries();
    svc_claims_handler_mode = true;
    svc_from(0, &svc_call);
    printf("return to the wrong mode: %lu entries, %lu then %lu, cfsr %08lx, exc_return %08lx, same frame %d, "
           "stacked ipsr %lu, restored r0 %lx\n",
           (unsigned long)entry_count, (unsigned long)entries[0].exception, (unsigned long)entries[1].exception,
           (unsigned long)entries[1].cfsr, (unsigned long)entries[1].exc_return, entries[1].frame == entries[0].frame,
           (unsigned long)(entries[1].stacked[7] & 0x1ff), (unsigned long)svc_call.after[0]);

    // A branch to 0xff0000f9, whose bits 23 to 8 are zero, is still an exception return, by its low bits.
    reset_entries();
    forced_return[0] = 0xff0000f9;
    svc_from(0, &svc_call);
    printf("return with zero high bits: %lu entries, restored r0 %lx\n", (unsigned long)entry_count,
           (unsigned long)svc_call.after[0]);

    // An exception return with a reserved EXC_RETURN fails its integrity check: a UsageFault on the frame that is
    // there, which returns to the thread through it.
    reset_entries();
    forced_return[0] = 0xfffffffb;
    forced_return[1] = 0xfffffff9;
    svc_from(0, &svc_call);
    printf("invalid return: %lu entries, %lu then %lu, cfsr %08lx, restored r0 %lx\n", (unsigned long)entry_count,
           (unsigned long)entries[0].exception, (unsigned long)entries[1].exception, (unsigned long)entries[1].cfsr,
           (unsigned long)svc_call.after[0]);
    (void)first;
    (void)second;
}

#ifdef __ARM_ARCH_8M_MAIN__
#define MPU_CTRL REG(0xe000ed94)
#define MPU_RNR REG(0xe000ed98)
#define MPU_RBAR REG(0xe000ed9c)
#define MPU_RLAR REG(0xe000eda0)
#define MPU_MAIR0 REG(0xe000edc0)

static uint32_t read_only_stack[16] __attribute__((aligned(32)));

// An SVC whose frame the MPU refuses, its stack being read-only: the MemManage fault of the stacking (MSTKERR, and
// no fault address) comes first, on the SVC's own EXC_RETURN and with the process stack moved over the frame that
// was not stored, and the SVC, still pending, is taken as it returns, on the stack that the handler gave the thread.
static void stacking_mpu_fault(void) {
    MPU_MAIR0 = 0xff;  // attribute 0: normal memory
    MPU_RNR = 0;
    MPU_RBAR = (uint32_t)read_only_stack | 3u << 1;  // read-only at both levels
    MPU_RLAR = ((uint32_t)read_only_stack + sizeof read_only_stack - 32) | 1;
    MPU_CTRL = 5;  // on, with the default map for what no region covers
    __asm__ volatile("dsb\n isb" ::: "memory");
    reset_entries();
    resume = RESUME_NEW_STACK;
    new_stack[6] = (uint32_t)stacking_return & ~1u;
    new_stack[7] = 1u << 24;
    const uint32_t psp = (uint32_t)&read_only_stack[16];
    const uint32_t returned = stacking_fault(psp);
    MPU_CTRL = 0;
    __asm__ volatile("dsb\n isb" ::: "memory");
    printf("stacking mpu fault: %lu entries, %lu then %lu, cfsr %08lx, exc_return %08lx then %08lx, frame %lx below "
           "psp, returned r0 %lx\n",
           (unsigned long)entry_count, (unsigned long)entries[0].exception, (unsigned long)entries[1].exception,
           (unsigned long)entries[0].cfsr, (unsigned long)entries[0].exc_return, (unsigned long)entries[1].exc_return,
           (unsigned long)(psp - (uint32_t)entries[0].frame), (unsigned long)returned);
}

static uint32_t limited_stack[64] __attribute__((aligned(8)));
enum { UNTOUCHED = 0xa5a5a5a5u };

// An SVC from Thread mode on the process stack, 16 bytes above its limit: the frame does not fit, so nothing is
// stored, PSP stops at the limit, and the UsageFault for the overflow comes before the SVC, which stays pending.
static void stack_limit(void) {
    for (unsigned i = 0; i < 64; i++) {
        limited_stack[i] = UNTOUCHED;
    }
    stack_limit_test = true;
    __asm__ volatile("msr psplim, %0\n"
                     "msr psp, %1\n"
                     "msr control, %2\n"
                     "isb\n"
                     "svc #0\n"
                     "b .\n" ::"r"(&limited_stack[32]),
                     "r"(&limited_stack[36]), "r"(2)
                     : "memory");
}
#endif

static void stack_limit_report(void) {
#ifdef __ARM_ARCH_8M_MAIN__
    uint32_t psp, psplim;
    __asm__ volatile("mrs %0, psp\n mrs %1, psplim" : "=r"(psp), "=r"(psplim));
    bool stored = false;
    for (unsigned i = 0; i < 64; i++) {
        stored = stored || limited_stack[i] != UNTOUCHED;
    }
    printf("stack limit: cfsr %08lx, psp at its limit %d, stored %d, svc pending %lu\n", (unsigned long)SCB_CFSR,
           psp == psplim, stored, (unsigned long)(SCB_SHCSR >> 15 & 1));
    exit(5);
#endif
}

extern void _start(void);

#ifndef STACK_TOP
#define STACK_TOP 0x20400000
#endif

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    (void (*)(void))STACK_TOP,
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
    control_write(&SCB_CCR, SCB_CCR | CCR_STKALIGN);
    control_write(&SCB_SHCSR, SCB_SHCSR | SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA);
    SCB_SHPR_USAGE = 0x40;
    SCB_SHPR_SVC = 0x80;
    SCB_SHPR_PENDSV = 0xc0;
    stack_frames();
    nested_and_chained();
    faults();
    it_state();
    instruction_sets();
#ifdef __ARM_ARCH_8M_MAIN__
    stacking_mpu_fault();
    stack_limit();
#endif
    return 5;
}
