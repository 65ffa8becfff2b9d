// Exception entry, routing and return at each level of an AArch64 CPU with EL2 and EL3, with the MMU off.
//
// The program starts at EL3, steps down to EL2, EL1 and EL0, and takes exceptions on the way. Before each, the
// `expect` macro says which vector, syndrome, return address and fault address the handler must find, and where
// execution goes on. When every check passed, a PSCI SYSTEM_OFF through SMC ends the emulator; otherwise a
// semihosting exit does, with the number of the failed step as its status.

#include "checks.inc"
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ PSCI_VERSION, 0x84000000
    .equ PSCI_AFFINITY_INFO, 0xc4000004
    .equ PSCI_FEATURES, 0x8400000a
    .equ PSCI_CPU_ON_64, 0xc4000003
    .equ UNMAPPED, 0x90000000
    .equ NO_ESR, 0xffffffffffffffff

// Registers of the checks: x27 step, x26 the vector slot taken, x25 the slot expected, x24 the syndrome (NO_ESR:
// not checked, as for an interrupt), x23 the return address (0: any), x22 where to go on (0: the return address), x21 the SPSR to return with (0: as
// saved), x20 the fault address (0: not checked), x19 the PSTATE that entry saved (NO_ESR: not checked).

.macro expect step, slot, esr, elr, next, spsr=0, far=0, saved=NO_ESR
    mov x27, #\step
    mov x25, #\slot
    ldr x24, =\esr
    ldr x23, =\elr
    ldr x22, =\next
    ldr x21, =\spsr
    ldr x20, =\far
    ldr x19, =\saved
.endm

// x9 at the scratch block, whose first and last words, and the word after it, are made non-zero. The block has the
// size that DCZID_EL0 gives.
.macro fill_scratch
    mrs x0, dczid_el0
    and x0, x0, #0xf
    mov x2, #4
    lsl x2, x2, x0
    ldr x9, =zva_scratch
    mov x0, #1
    str x0, [x9]
    add x3, x9, x2
    stur x0, [x3, #-8]
    str x0, [x3]
.endm

// Whether DC ZVA zeroed the scratch block, when `zeroed` is 1, or left it, and never the word after it. x2 and x3 are
// as fill_scratch left them.
.macro check_scratch zeroed
    ldr x0, =zva_scratch
    ldr x0, [x0]
    ldur x1, [x3, #-8]
    orr x0, x0, x1
    .if \zeroed
    cbnz x0, fail
    .else
    cbz x0, fail
    .endif
    ldr x0, [x3]
    cbz x0, fail
.endm

.macro check_el el
    mrs x0, CurrentEL
    cmp x0, #(\el << 2)
    b.ne fail
.endm

// A vector table whose sixteen slots each note their number and go to one handler.
.macro vectors name, handler
    .balign 2048
\name:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    mov x26, #\slot
    b \handler
    .endr
.endm

// The checks of a handler at level `el`. Entry masks every interrupt.
.macro handler name, el
\name:
    cmp x26, x25
    b.ne fail
    mrs x0, daif
    cmp x0, #0x3c0
    b.ne fail
    cmn x19, #1
    b.eq 5f
    mrs x0, spsr_el\el
    cmp x0, x19
    b.ne fail
5:
    cmn x24, #1
    b.eq 0f
    mrs x0, esr_el\el
    cmp x0, x24
    b.ne fail
0:  mrs x1, elr_el\el
    cbz x23, 1f
    cmp x1, x23
    b.ne fail
1:  cbz x20, 2f
    mrs x2, far_el\el
    cmp x2, x20
    b.ne fail
2:  cbz x22, 3f
    msr elr_el\el, x22
3:  cbz x21, 4f
    msr spsr_el\el, x21
4:  eret
.endm

    .text
    .global _start
_start:
    mov x27, #1
    check_el 3
    vector_bases
    // Non-secure below EL3, AArch64 at EL2 and EL1, and HVC enabled.
    mov x0, #(1 << 0 | 1 << 8 | 1 << 10)
    msr scr_el3, x0
    mov x0, #(1 << 31)
    msr hcr_el2, x0
    isb

    // With SCR_EL3.EA set, synchronous external aborts go to EL3 from every level, EL2 being there: a load at EL3
    // itself, a load and a fetch at EL1, a load and an address translation at EL2, and a load at EL0 under TGE. Each
    // handler goes on one level down, and the last one back at EL3.
    mov x0, #(1 << 0 | 1 << 3 | 1 << 8 | 1 << 10)
    msr scr_el3, x0
    isb
    ldr x3, =UNMAPPED
    expect 40, 4, 0x96000010, ea_at_el3, ea_at_el3 + 4, 0, UNMAPPED
ea_at_el3:
    ldr x4, [x3]
    mov x0, #0x3c5
    msr spsr_el3, x0
    ldr x0, =ea_el1
    msr elr_el3, x0
    mov x27, #41
    eret
ea_el1:
    check_el 1
    expect 42, 8, 0x92000010, ea_load_at_el1, ea_fetch_at_el1, 0x3c5, UNMAPPED
ea_load_at_el1:
    ldr x4, [x3]
ea_fetch_at_el1:
    expect 43, 8, 0x82000010, UNMAPPED, ea_el2, 0x3c9, UNMAPPED
    blr x3
    b fail
ea_el2:
    check_el 2
    expect 44, 8, 0x92000010, ea_load_at_el2, ea_at_set_up, 0x3c9, UNMAPPED
ea_load_at_el2:
    ldr x4, [x3]
    // So does the abort of an address translation whose stage-1 walk reads from nowhere: EL1's tables at UNMAPPED.
ea_at_set_up:
    mov x0, #25
    msr tcr_el1, x0
    msr ttbr0_el1, x3
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb
    mov x1, #0x1000
    expect 45, 8, 0x92000155, ea_at_at_el2, ea_at_at_el2 + 4, 0, 0x1000
ea_at_at_el2:
    at s1e1r, x1
    mov x27, #46
    mrs x0, sctlr_el1
    bic x0, x0, #1
    msr sctlr_el1, x0
    msr ttbr0_el1, xzr
    msr tcr_el1, xzr
    isb
ea_el0_set_up:
    mov x0, #(1 << 31 | 1 << 27)
    msr hcr_el2, x0
    isb
    msr spsr_el2, xzr
    ldr x0, =ea_load_at_el0
    msr elr_el2, x0
    expect 47, 8, 0x92000010, ea_load_at_el0, ea_done, 0x3cd, UNMAPPED
    eret
ea_load_at_el0:
    ldr x4, [x3]
ea_done:
    mov x27, #48
    check_el 3
    mov x0, #(1 << 31)
    msr hcr_el2, x0
    mov x0, #(1 << 0 | 1 << 8 | 1 << 10)
    msr scr_el3, x0
    isb

    // Secure AArch32 EL1, where EL2 is not enabled, on a CPU that has AArch32 there: HSTR_EL2 traps nothing, and HVC
    // is undefined even with SCR_EL3.HCE set. The undefined-instruction handler then waits for an interrupt, which
    // SCR_EL3.TWI traps back here. AArch32 state leaves the registers of the checks unknown, so vectors of their own
    // take that trap.
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #4, #4
    cmp x0, #2
    b.ne secure_aarch32_done
    mov x27, #30
    mov x0, #(1 << 8 | 1 << 12)  // HCE and TWI; Secure, AArch32 below
    msr scr_el3, x0
    mov x0, #1  // c0 accesses trapped
    msr hstr_el2, x0
    ldr x0, =aarch32_vectors
    msr vbar_el1, x0
    ldr x0, =vectors_from_aarch32
    msr vbar_el3, x0
    mov x0, #0x1d3  // Supervisor mode, A, I and F masked
    msr spsr_el3, x0
    ldr x0, =secure_aarch32
    msr elr_el3, x0
    mov x5, #0
    mov x6, #0
    eret
from_aarch32:
    mov x27, #31
    cmp x26, #12  // a synchronous exception from a lower level in AArch32
    b.ne fail
    mrs x0, esr_el3
    ldr x1, =0x07e00000  // WFI
    cmp x0, x1
    b.ne fail
    mrs x0, elr_el3
    ldr x1, =aarch32_vectors + 8
    cmp x0, x1
    b.ne fail
    mov x27, #32
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    ldr x0, =vectors_el1
    msr vbar_el1, x0
    cmp x5, #1  // the MRC went on
    b.ne fail
    cmp x6, #2  // the HVC was undefined
    b.ne fail
    msr hstr_el2, xzr
    mov x0, #(1 << 0 | 1 << 8 | 1 << 10)
    msr scr_el3, x0
    isb
secure_aarch32_done:

    // Down to EL2h with everything masked.
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    mov x27, #2
    check_el 2
    // HVC at EL2 goes to EL2's own vectors, at the current-level SPx slot.
    expect 3, 4, 0x5a000021, hvc_at_el2 + 4, 0
hvc_at_el2:
    hvc #0x21

    // Under TGE, an SVC at EL0 goes to EL2 rather than EL1: the lower-level AArch64 slot.
    mov x0, #(1 << 31 | 1 << 27)
    msr hcr_el2, x0
    isb
    mov x0, #0
    msr spsr_el2, x0
    ldr x0, =el0_under_tge
    msr elr_el2, x0
    expect 4, 8, 0x56000044, el0_under_tge + 4, back_at_el2, 0x3c9
    eret
el0_under_tge:
    svc #0x44

back_at_el2:
    mov x27, #5
    check_el 2
    // HCR_EL2.VI asserts a virtual IRQ, which EL1 takes at its IRQ vector as soon as it unmasks IRQs.
    ldr x0, =(1 << 31 | 1 << 4 | 1 << 7)
    msr hcr_el2, x0
    isb
    mov x0, #0x345
    msr spsr_el2, x0
    ldr x0, =virq_wait
    msr elr_el2, x0
    expect 20, 5, NO_ESR, virq_wait, virq_taken, 0x3c5, 0, 0x345
    eret
virq_wait:
    b virq_wait
virq_taken:
    check_el 1
    expect 21, 8, 0x5a000031, virq_hvc + 4, virq_done, 0x3c9
virq_hvc:
    hvc #0x31
virq_done:
    // EL1 unmasks IRQs by DAIF as a register and by DAIFClr: in round 0 with none pending, so that the code after each
    // write has run and is found again; in round 1 with the virtual IRQ pending, which each write lets in before the
    // next instruction, with the flags of check_el's comparison; in round 2 an exception return unmasks it, into code
    // that has run.
    mov x27, #80
    check_el 2
    ldr x0, =(1 << 31 | 1 << 4)
    msr hcr_el2, x0
    isb
    mov x18, #0
virq_round:
    mov x0, #0x3c5
    ldr x1, =virq_masked
    cmp x18, #2
    b.ne 1f
    mov x0, #0x345
    ldr x1, =virq_after_register
    expect 84, 5, NO_ESR, virq_after_register, virq_unmasked_done, 0x3c5, 0, 0x345
1:  msr spsr_el2, x0
    msr elr_el2, x1
    eret
virq_masked:
    check_el 1
    expect 81, 5, NO_ESR, virq_after_register, virq_masked_again, 0x3c5, 0, 0x60000005
    msr daif, xzr
virq_after_register:
    cbnz x18, fail
    msr daifset, #0xf
virq_masked_again:
    check_el 1
    expect 82, 5, NO_ESR, virq_after_daifclr, virq_unmasked_done, 0x3c5, 0, 0x60000345
    msr daifclr, #2
virq_after_daifclr:
    cbnz x18, fail
virq_unmasked_done:
    expect 83, 8, 0x5a000033, virq_unmasked_hvc + 4, virq_unmasked_back, 0x3c9
virq_unmasked_hvc:
    hvc #0x33
virq_unmasked_back:
    mov x27, #85
    check_el 2
    ldr x0, =(1 << 31 | 1 << 4 | 1 << 7)
    msr hcr_el2, x0
    isb
    add x18, x18, #1
    cmp x18, #3
    b.ne virq_round
virq_back_at_el2:
    mov x27, #22
    check_el 2
    // HCR_EL2.VSE asserts a virtual SError, which EL1 takes once it unmasks them, and which taking consumes.
    ldr x0, =(1 << 31 | 1 << 5 | 1 << 8)
    msr hcr_el2, x0
    isb
    mov x0, #0x2c5
    msr spsr_el2, x0
    ldr x0, =vserr_wait
    msr elr_el2, x0
    expect 23, 7, 0xbe000000, vserr_wait, vserr_taken, 0x3c5, 0, 0x2c5
    eret
vserr_wait:
    b vserr_wait
vserr_taken:
    check_el 1
    expect 24, 8, 0x5a000032, vserr_hvc + 4, vserr_done, 0x3c9
vserr_hvc:
    hvc #0x32
vserr_done:
    mov x27, #25
    check_el 2
    mrs x0, hcr_el2
    tst x0, #(1 << 8)
    b.ne fail
    mov x0, #(1 << 31)
    msr hcr_el2, x0
    isb

    // With RAS, HCR_EL2.TEA takes a synchronous external abort at EL1 to EL2, without an instruction syndrome.
    mov x27, #49
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #28, #4
    cbz x0, tea_done
    ldr x0, =(1 << 31 | 1 << 37)
    msr hcr_el2, x0
    isb
    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =tea_load_at_el1
    msr elr_el2, x0
    ldr x3, =UNMAPPED
    expect 50, 8, 0x92000010, tea_load_at_el1, tea_back_at_el2, 0x3c9, UNMAPPED
    eret
tea_load_at_el1:
    ldr x4, [x3]
    b fail
tea_back_at_el2:
    mov x27, #51
    check_el 2
    mov x0, #(1 << 31)
    msr hcr_el2, x0
    isb
tea_done:
    // Down to EL1h.
    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret

at_el1:
    mov x27, #6
    check_el 1
    // HVC from EL1 goes up to EL2, at the lower-level slot, and returns after the HVC.
    expect 7, 8, 0x5a000012, hvc_at_el1 + 4, 0
hvc_at_el1:
    hvc #0x12
    mov x27, #8
    check_el 1

    // SVC at EL1 stays at EL1.
    expect 9, 4, 0x56000034, svc_at_el1 + 4, 0
svc_at_el1:
    svc #0x34

    // A load from nowhere is a synchronous external abort at the same level, with the address in FAR.
    ldr x3, =UNMAPPED
    expect 10, 4, 0x96000010, abort_at_el1, abort_at_el1 + 4, 0, UNMAPPED
abort_at_el1:
    ldr x4, [x3]

    // DC ZVA over code that has run: the zeroed words are what runs next, an undefined instruction. The code lies
    // past the first word of the zeroed block.
    mov x27, #33
    ldr x9, =zva_code + 16
    blr x9
    cmp x0, #1
    b.ne fail
    ldr x9, =zva_code
    dc zva, x9
    ldr x9, =zva_code + 16
    expect 34, 4, 0x02000000, zva_code + 16, zva_done
    blr x9
    b fail
zva_done:

    // HCR_EL2.TDZ, set and cleared by EL2, traps DC ZVA at EL1 and lets it through again, in the same code each time.
    mov x27, #60
    fill_scratch
    bl zva_probe
    check_scratch 1
    expect 61, 8, 0x5a000013, hvc_tdz + 4, set_tdz, 0x3c9
hvc_tdz:
    hvc #0x13
set_tdz:
    check_el 2
    mrs x0, hcr_el2
    orr x0, x0, #(1 << 28)
    msr hcr_el2, x0
    isb
    ldr x0, =tdz_at_el1
    msr elr_el2, x0
    mov x0, #0x3c5
    msr spsr_el2, x0
    eret
tdz_at_el1:
    check_el 1
    fill_scratch
    expect 62, 8, 0x6212dd28, zva_probe, clear_tdz, 0x3c9
    bl zva_probe
    b fail
clear_tdz:
    check_el 2
    check_scratch 0
    mrs x0, hcr_el2
    bic x0, x0, #(1 << 28)
    msr hcr_el2, x0
    isb
    ldr x0, =tdz_cleared
    msr elr_el2, x0
    mov x0, #0x3c5
    msr spsr_el2, x0
    eret
tdz_cleared:
    mov x27, #63
    check_el 1
    fill_scratch
    bl zva_probe
    check_scratch 1

    // HCR_EL2.TRVM traps the virtual-memory controls' reads at EL1 and TVM their writes, each alone, in code that ran
    // before without them; cleared again, they let them through.
    mov x27, #70
    bl vm_read
    bl vm_write
    expect 71, 8, 0x5a000014, hvc_trvm + 4, set_trvm, 0x3c9
hvc_trvm:
    hvc #0x14
set_trvm:
    check_el 2
    mrs x0, hcr_el2
    orr x0, x0, #(1 << 30)
    msr hcr_el2, x0
    isb
    ldr x0, =trvm_at_el1
    msr elr_el2, x0
    mov x0, #0x3c5
    msr spsr_el2, x0
    eret
trvm_at_el1:
    mov x27, #72
    check_el 1
    bl vm_write
    expect 73, 8, 0x62301821, vm_read, set_tvm, 0x3c9
    bl vm_read
    b fail
set_tvm:
    check_el 2
    mrs x0, hcr_el2
    bic x0, x0, #(1 << 30)
    orr x0, x0, #(1 << 26)
    msr hcr_el2, x0
    isb
    ldr x0, =tvm_at_el1
    msr elr_el2, x0
    mov x0, #0x3c5
    msr spsr_el2, x0
    eret
tvm_at_el1:
    mov x27, #74
    check_el 1
    bl vm_read
    expect 75, 8, 0x62301820, vm_write, clear_tvm, 0x3c9
    bl vm_write
    b fail
clear_tvm:
    check_el 2
    mrs x0, hcr_el2
    bic x0, x0, #(1 << 26)
    msr hcr_el2, x0
    isb
    ldr x0, =tvm_cleared
    msr elr_el2, x0
    mov x0, #0x3c5
    msr spsr_el2, x0
    eret
tvm_cleared:
    mov x27, #76
    check_el 1
    bl vm_read
    bl vm_write

    // SP_EL0 is reached as a register while SPSel selects SP_EL1, and not while it is the stack pointer itself, in
    // the same code; the undefined instruction is taken with SP_EL0, at the first slot.
    mov x27, #77
    bl sp_el0_read
    msr spsel, #0
    expect 78, 0, 0x02000000, sp_el0_read, sp_el0_refused
    bl sp_el0_read
    b fail
sp_el0_refused:
    msr spsel, #1
    mov x27, #79
    bl sp_el0_read
    // The code after MSR SPSel is looked up by the new stack pointer, also where a jump found the code at that address
    // under the old one before: read there while SPSel selects SP_EL1, then refused there just after SPSel selected
    // SP_EL0.
    mov x27, #86
    adr x1, sp_el0_read_after_spsel
    blr x1
    expect 87, 0, 0x02000000, sp_el0_read_after_spsel, sp_el0_refused_after_spsel
    bl spsel_sp_el0_then_read
    b fail
sp_el0_refused_after_spsel:
    msr spsel, #1

    // Down to EL0t, where SCTLR_EL1.UMA clear keeps the interrupt masks from the program, and DZE lets DC ZVA through.
    mrs x0, sctlr_el1
    bic x0, x0, #(1 << 9)
    orr x0, x0, #(1 << 14)
    msr sctlr_el1, x0
    mov x0, #0
    msr spsr_el1, x0
    ldr x0, =at_el0
    msr elr_el1, x0
    eret

at_el0:
    // SCTLR_EL1.DZE cleared by EL1 traps DC ZVA at EL0, in code that ran before while it was allowed.
    mov x27, #64
    fill_scratch
    bl zva_probe
    check_scratch 1
    expect 65, 8, 0x56000060, svc_dze + 4, clear_dze, 0x3c5
svc_dze:
    svc #0x60
clear_dze:
    check_el 1
    mrs x0, sctlr_el1
    bic x0, x0, #(1 << 14)
    msr sctlr_el1, x0
    isb
    ldr x0, =dze_cleared
    msr elr_el1, x0
    mov x0, #0
    msr spsr_el1, x0
    eret
dze_cleared:
    fill_scratch
    expect 66, 8, 0x6212dd28, zva_probe, dze_trapped
    bl zva_probe
    b fail
dze_trapped:
    mov x27, #67
    check_scratch 0

    expect 11, 8, 0x56000056, svc_at_el0 + 4, 0, 0, 0, 0
svc_at_el0:
    svc #0x56
    // An exception saves the flags of the instruction just before it, which translation may still hold as that
    // instruction's operands: a system call after a comparison, and an abort after an addition that overflows.
    expect 29, 8, 0x56000058, svc_after_cmp + 4, 0, 0, 0, 0x60000000
    mov x0, #5
    cmp x0, #5
svc_after_cmp:
    svc #0x58
    ldr x3, =UNMAPPED
    mov x0, #0x7fffffffffffffff
    expect 30, 8, 0x92000010, abort_after_adds, abort_after_adds + 4, 0, UNMAPPED, 0x90000000
    adds x5, x0, #1
abort_after_adds:
    ldr x4, [x3]
    // A block runs on through direct branches within its page, so these exceptions come after a branch forward, a
    // branch back, a call and a branch to a system call in the block that the branch is in. Each reports its own
    // instruction, and the call leaves the word after it in the link register.
    b 0f
    .balign 4096
0:  expect 35, 8, 0x92000010, abort_after_branch, abort_behind_set_up, 0, UNMAPPED
    b 1f
    udf #1
1:
abort_after_branch:
    ldr x4, [x3]
    udf #2
abort_behind:
    ldr x4, [x3]
    udf #3
abort_behind_set_up:
    expect 36, 8, 0x92000010, abort_behind, abort_in_call_set_up, 0, UNMAPPED
    b abort_behind
abort_in_call_set_up:
    expect 37, 8, 0x92000010, abort_in_callee, after_call, 0, UNMAPPED
    bl abort_in_callee
call_return:
    udf #4
abort_in_callee:
    ldr x4, [x3]
    udf #5
after_call:
    mov x27, #38
    ldr x0, =call_return
    cmp x30, x0
    b.ne fail
    expect 39, 8, 0x5600005a, svc_after_branch + 4, 0
    b svc_after_branch
    udf #6
svc_after_branch:
    svc #0x5a
    // A block also runs on through a conditional branch forwards where it is not taken, and leaves by its side where
    // it is. An abort after two such branches, which share the side exit, reports its own instruction, with the
    // registers written between them and the flags of the comparison just before it.
    expect 40, 8, 0x92000010, abort_after_untaken, side_exit_taken, 0, UNMAPPED, 0x80000000
    mov x5, #0
    mov x6, #7
    cmp x5, #1
    b.eq fail
    add x7, x6, #1
    cbz x6, fail
    mov x8, #9
    cmp x5, #1
abort_after_untaken:
    ldr x4, [x3]
    udf #7
side_exit_taken:
    mov x27, #41
    cmp x7, #8
    b.ne fail
    cmp x8, #9
    b.ne fail
    // Where the branch is taken, the block that it leads to sees the registers and the flags as the branch left them.
    // The main line writes them again after the branch; the values come from memory, so that nothing is known of
    // them while the block is translated. The ISB ends the block before, whose side exit leads to `fail`.
    isb
    expect 42, 8, 0x92000010, abort_after_taken, after_side_exit, 0, UNMAPPED, 0x60000000
    ldr x9, =three
    ldr x9, [x9]
    add x10, x9, #4
    cmp x9, #3
    b.eq abort_after_taken
    mov x9, #4
    mov x10, #5
    cmp x9, #5
    udf #8
abort_after_taken:
    ldr x4, [x3]
    udf #9
after_side_exit:
    mov x27, #43
    cset x11, eq
    cmp x11, #1
    b.ne fail
    cmp x9, #3
    b.ne fail
    cmp x10, #7
    b.ne fail
    // A block that branches back to its own start goes round with the registers it reads in host registers. An
    // abort in its third round finds them as the second round left them: x5 the address that it moved to, x6 the
    // count of rounds done and x4 what the last load read.
    isb
    expect 44, 8, 0x92000010, abort_in_a_round, after_rounds, 0, UNMAPPED
    ldr x5, =three
    ldr x8, =UNMAPPED
    mov x6, #0
    mov x4, #0
    isb
abort_in_a_round:
    ldr x4, [x5]
    add x6, x6, #1
    cmp x6, #2
    csel x5, x8, x5, eq
    cmp x6, #9
    b.lo abort_in_a_round
    udf #10
after_rounds:
    mov x27, #45
    cmp x6, #2
    b.ne fail
    cmp x5, x8
    b.ne fail
    cmp x4, #3
    b.ne fail
    // An access that faults finds the registers and the flags as the instructions before it left them, though its
    // block writes them again after it, and the register that it loads into as it was. The values come from memory,
    // so that nothing is known of them while the block is translated.
    isb
    expect 46, 8, 0x92000010, abort_before_rewrites, after_rewrites, 0, UNMAPPED, 0x60000000
    ldr x9, =three
    ldr x9, [x9]
    add x10, x9, #4
    add x11, x9, #1
    cmp x9, #3
abort_before_rewrites:
    ldr x11, [x3]
    add x10, x10, #1
    mov x11, #0
    cmp x10, #1
    udf #11
after_rewrites:
    mov x27, #47
    cset x12, eq
    cmp x12, #1
    b.ne fail
    cmp x10, #7
    b.ne fail
    cmp x11, #4
    b.ne fail
    // So does one in a block that has written so many registers that every host register holds one, whose loaded
    // value takes the register of the value that it replaces: that register is as the add before it left it.
    isb
    expect 54, 8, 0x92000010, abort_among_rewrites, after_many_rewrites, 0, UNMAPPED, 0x60000000
    ldr x9, =three
    ldr x9, [x9]
    add x10, x9, #1
    add x11, x9, #2
    add x12, x9, #3
    add x13, x9, #4
    add x14, x9, #5
    add x15, x9, #6
    add x16, x9, #7
    add x17, x9, #8
    add x18, x9, #9
    add x4, x9, #10
    add x5, x9, #11
    add x6, x9, #12
    add x7, x9, #13
    cmp x9, #3
abort_among_rewrites:
    ldr x10, [x3]
    add x11, x11, #1
    add x12, x10, #1
    mov x13, #0
    mov x14, #0
    mov x15, #0
    mov x16, #0
    mov x17, #0
    mov x18, #0
    mov x4, #0
    mov x5, #0
    mov x6, #0
    mov x7, #0
    cmp x9, #1
    udf #13
after_many_rewrites:
    mov x27, #55
    cset x0, eq
    cmp x0, #1
    b.ne fail
    cmp x10, #4
    b.ne fail
    cmp x11, #5
    b.ne fail
    cmp x12, #6
    b.ne fail
    cmp x13, #7
    b.ne fail
    cmp x14, #8
    b.ne fail
    cmp x15, #9
    b.ne fail
    cmp x16, #10
    b.ne fail
    cmp x17, #11
    b.ne fail
    cmp x18, #12
    b.ne fail
    cmp x4, #13
    b.ne fail
    cmp x5, #14
    b.ne fail
    cmp x6, #15
    b.ne fail
    cmp x7, #16
    b.ne fail
    // An undefined instruction returns to itself: the handler steps over it.
    expect 12, 8, 0x02000000, udf_at_el0, udf_at_el0 + 4
udf_at_el0:
    udf #0
    // MSR DAIFSet and DAIFClr trap to EL1, with the syndrome of the instruction itself: Op1 3, CRn 4, CRm the
    // immediate, Op2 6 to set and 7 to clear.
    expect 13, 8, 0x6200D3E0 | 6 << 17 | 2 << 1, daifset_at_el0, daifset_at_el0 + 4
daifset_at_el0:
    msr daifset, #2
    expect 14, 8, 0x6200D3E0 | 7 << 17 | 4 << 1, daifclr_at_el0, daifclr_at_el0 + 4
daifclr_at_el0:
    msr daifclr, #4
    expect 15, 8, 0x56000077, 0, last_at_el1, 0x3c5
    svc #0x77

last_at_el1:
    mov x27, #16
    check_el 1
    // A return to EL0 with SP_EL1 is illegal: the level stays, and the next instruction takes the
    // illegal-state exception at EL1. The handler returns with IL clear.
    mov x0, #1
    msr spsr_el1, x0
    ldr x0, =illegal_target
    msr elr_el1, x0
    expect 17, 4, 0x3a000000, illegal_target, no_aarch32, 0x3c5
    eret
illegal_target:
    nop

    // So is a return to AArch32 EL0 on a CPU that has no AArch32.
no_aarch32:
    mrs x0, id_aa64pfr0_el1
    and x0, x0, #0xf
    cmp x0, #1
    b.ne step_in_aarch32
    mov x0, #0x10
    msr spsr_el1, x0
    ldr x0, =illegal_aarch32
    msr elr_el1, x0
    expect 18, 4, 0x3a000000, illegal_aarch32, passed, 0x3c5
    eret
illegal_aarch32:
    nop

    // A software step of one AArch32 instruction at EL0, on a CPU with AArch32 EL0 and DIT there: the step exception
    // is taken after it, and the saved state has SS clear (the step completed) and DIT as it was. AArch32 keeps DIT
    // where an AArch64 SPSR has SS, so the two must not be confused on the way.
step_in_aarch32:
    mov x27, #26
    mrs x0, id_aa64pfr0_el1
    and x0, x0, #0xf
    cmp x0, #2
    b.ne passed
    mrs x0, id_pfr0_el1
    ubfx x0, x0, #24, #4
    cbz x0, passed
    msr oslar_el1, xzr
    mov x0, #1
    msr mdscr_el1, x0
    isb
    // AArch32 user mode with DIT (bit 24) and SS (bit 21) set: the step is active and not yet pending.
    ldr x0, =0x01200010
    msr spsr_el1, x0
    ldr x0, =aarch32_stepped
    msr elr_el1, x0
    expect 27, 12, 0xcb000022, aarch32_stepped + 4, stepped_back, 0x3c5, 0, 0x01000010
    eret
aarch32_stepped:
    .inst 0xe1a00000  // mov r0, r0
    .inst 0xe1a00000
stepped_back:
    mov x27, #28
    check_el 1
    msr mdscr_el1, xzr
    isb

passed:
    mov x27, #19
    check_el 1
    // The firmware's calls leave the level as it was, and answer in x0.
    mov x27, #20
    ldr x0, =PSCI_VERSION
    smc #0
    ldr x1, =0x10001
    cmp x0, x1
    b.ne fail
    mov x27, #21
    ldr x0, =PSCI_AFFINITY_INFO
    mov x1, #0
    mov x2, #0
    smc #0
    cbnz x0, fail
    mov x27, #22
    ldr x0, =PSCI_FEATURES
    ldr x1, =PSCI_CPU_ON_64
    smc #0
    cbnz x0, fail
    check_el 1
    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
    b .

    exit_on_fail

    handler el3_handler, 3
    handler el2_handler, 2
    handler el1_handler, 1

    vectors vectors_el3, el3_handler
    vectors vectors_el2, el2_handler
    vectors vectors_el1, el1_handler
    vectors vectors_from_aarch32, from_aarch32

    .ltorg

// Code in a block of its own, as large as the largest that DC ZVA zeroes.
    .balign 2048
zva_code:
    .skip 16
    mov x0, #1
    ret
    .balign 2048

// DC ZVA of the block at x9, the same code at each EL and setting.
zva_probe:
    dc zva, x9
    ret

sp_el0_read:
    mrs x1, sp_el0
    ret

spsel_sp_el0_then_read:
    msr spsel, #0
sp_el0_read_after_spsel:
    mrs x1, sp_el0
    ret

// A read and a write of FAR_EL1, one of the virtual-memory controls.
vm_read:
    mrs x1, far_el1
    ret
vm_write:
    msr far_el1, x1
    ret

// AArch32 code of Secure EL1.
    .balign 32
aarch32_vectors:
    .inst 0xeafffffe  // reset: b .
    .inst 0xe3a06002  // undefined instruction: mov r6, #2
    .inst 0xe320f003  // wfi
    .inst 0xeafffffe  // b .
secure_aarch32:
    .inst 0xee100f10  // mrc p15, 0, r0, c0, c0, 0 (MIDR)
    .inst 0xe3a05001  // mov r5, #1
    .inst 0xe1400070  // hvc #0
    .inst 0xeafffffe  // b .

    .data
    .balign 8
exit_block:
    .quad 0, 0
three:
    .quad 3
    .balign 2048
zva_scratch:
    .skip 4096
