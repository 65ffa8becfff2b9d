// Tables of 4 KB pages for a 39-bit range from level 1, and EL1's MMU on through them, for the programs that move
// pages under a loop.

#pragma once

#include "guest.h"

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };

/// Turns the MMU on, with the caches, through the tables at `level1` in address space `asid`.
static inline void mmu_on_through(const uint64_t* level1, uint64_t asid) {
    WRITE_SYSREG(mair_el1, 0xff);  // attribute 0: normal memory
    // 39 bits from level 1, 4 KB pages, write-back inner shareable walks, TTBR1 off, 40-bit physical addresses.
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)level1 | asid << 48);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
}

/// The descriptor that maps a page to the physical page at `physical`, for normal memory and not global.
static inline uint64_t page_descriptor(const volatile void* physical) {
    return (uintptr_t)physical | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE;
}

/// The ways to invalidate a page's translations on every CPU.
enum Invalidation { BY_PAGE, BY_LAST_LEVEL_PAGE, BY_ADDRESS_SPACE, WHOLE };

/// Invalidates on every CPU the translations of the page at `address` in `asid`, after the stores to the tables, in
/// the way `how`, and waits for every CPU to have done it.
static inline void invalidate_everywhere(enum Invalidation how, uint64_t asid, uint64_t address) {
    const uint64_t page = asid << 48 | address >> 12;
    __asm__ volatile("dsb ishst" ::: "memory");
    switch (how) {
    case BY_PAGE: __asm__ volatile("tlbi vae1is, %0" ::"r"(page) : "memory"); break;
    case BY_LAST_LEVEL_PAGE: __asm__ volatile("tlbi vale1is, %0" ::"r"(page) : "memory"); break;
    case BY_ADDRESS_SPACE: __asm__ volatile("tlbi aside1is, %0" ::"r"(asid << 48) : "memory"); break;
    case WHOLE: __asm__ volatile("tlbi vmalle1is" ::: "memory"); break;
    }
    __asm__ volatile("dsb ish; isb" ::: "memory");
}
