// The exception vectors of the programs that note what a fault of their own found and then go on: every entry
// branches to the program's `fault_entry`, which saves what it checks of its own registers and then branches to
// `fault_return` with x9 pointing to three words for the return address, the syndrome and the saved PSTATE of the
// current exception level, and x12 holding where the program goes on. `fault_return` uses x10, x11 and x13 too.

    .text
    .balign 2048
    .global resume_vectors
resume_vectors:
    .rept 16
    .balign 128
    b       fault_entry
    .endr

    .global fault_return
fault_return:
    mrs     x10, currentel
    cmp     x10, #(3 << 2)
    b.eq    3f
    cmp     x10, #(2 << 2)
    b.eq    2f
    mrs     x10, elr_el1
    mrs     x11, esr_el1
    mrs     x13, spsr_el1
    msr     elr_el1, x12
    b       1f
3:  mrs     x10, elr_el3
    mrs     x11, esr_el3
    mrs     x13, spsr_el3
    msr     elr_el3, x12
    b       1f
2:  mrs     x10, elr_el2
    mrs     x11, esr_el2
    mrs     x13, spsr_el2
    msr     elr_el2, x12
1:  stp     x10, x11, [x9]
    str     x13, [x9, #16]
    eret

// Makes these the vectors of the current exception level.
    .global set_resume_vectors
set_resume_vectors:
    adr     x1, resume_vectors
    mrs     x0, currentel
    cmp     x0, #(3 << 2)
    b.eq    3f
    cmp     x0, #(2 << 2)
    b.eq    2f
    msr     vbar_el1, x1
    b       1f
3:  msr     vbar_el3, x1
    b       1f
2:  msr     vbar_el2, x1
1:  isb
    ret
