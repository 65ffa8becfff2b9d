// The execution engine as a program sees it: code that it rewrites takes effect, also where a block spans two
// pages or is the target of a jump through a register, and thousands of distinct blocks run right however often the
// translation cache is flushed.

#include "guest.h"

typedef uint32_t (*Function)(void);

enum { PAGE = 4096 };

static uint32_t page_code[3 * PAGE / 4] __attribute__((aligned(PAGE)));
static uint32_t many_code[2 * 8192] __attribute__((aligned(PAGE)));
static uint32_t dispatch_code[2 * PAGE / 4] __attribute__((aligned(PAGE)));
static uint32_t return_code[2 * PAGE / 4] __attribute__((aligned(PAGE)));
static uint32_t return_site_code[PAGE / 4] __attribute__((aligned(PAGE)));

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }
static uint32_t add_w0(uint32_t value) { return 0x11000000u | (value & 0xfff) << 10; }
static const uint32_t RET = 0xd65f03c0u;
static const uint32_t MOV_X10_X30 = 0xaa1e03eau;
static const uint32_t BR_X10 = 0xd61f0140u;
static const uint32_t MOV_X30_X10 = 0xaa0a03feu;
static const uint32_t MOV_X11_X30 = 0xaa1e03ebu;
static const uint32_t MOV_X30_X11 = 0xaa0b03feu;
static const uint32_t BLR_X0 = 0xd63f0000u;
static const uint32_t STP_X29_X30_PUSH = 0xa9bf7bfdu;  // stp x29, x30, [sp, #-16]!
static const uint32_t LDP_X29_X30_POP = 0xa8c17bfdu;   // ldp x29, x30, [sp], #16

/// B, or BL with `link`, from `from` to `to`.
static uint32_t branch(const uint32_t* from, const uint32_t* to, bool link) {
    return (link ? 0x94000000u : 0x14000000u) | ((uint32_t)(to - from) & 0x3ffffff);
}

static void sync_code(void* start, size_t size) { __builtin___clear_cache((char*)start, (char*)start + size); }

static uint32_t call(const uint32_t* code) { return ((Function)(uintptr_t)code)(); }

enum { HANDLERS = 16, BYTECODE = 96 };

/// The word at `handler`'s place in dispatch_code: half of them on each page.
static uint32_t* handler_code(unsigned handler) {
    return &dispatch_code[(handler % 2) * (PAGE / 4) + 16 + 4 * (handler / 2)];
}

/// Writes handler `handler` to add `value` to the loop's sum, and returns the value.
static uint32_t write_handler(unsigned handler, uint32_t value) {
    uint32_t* code = handler_code(handler);
    code[0] = 0x910000a5u | (value & 0xfff) << 10;                                      // add x5, x5, #value
    code[1] = 0xf1000421u;                                                              // subs x1, x1, #1
    code[2] = 0x54000001u | ((uint32_t)(&dispatch_code[1] - &code[2]) & 0x7ffff) << 5;  // b.ne loop
    code[3] = branch(&code[3], &dispatch_code[4], false);                               // b done
    return value;
}

typedef uint64_t (*Interpreter)(const uint8_t* bytecode, uint64_t count, const uint32_t* const* handlers);

/// The sum of the handlers' values over `count` steps of `bytecode`, by the loop in dispatch_code.
static uint64_t interpret(const uint8_t* bytecode, uint64_t count) {
    const uint32_t* handlers[HANDLERS];
    for (unsigned i = 0; i < HANDLERS; i++) {
        handlers[i] = handler_code(i);
    }
    return ((Interpreter)(uintptr_t)dispatch_code)(bytecode, count, handlers);
}

static uint64_t expected_sum(const uint8_t* bytecode, uint64_t count, const uint32_t* values) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < count; i++) {
        sum += values[bytecode[i]];
    }
    return sum;
}

static volatile uint32_t nesting_seed = 0x9e37;
static void* escape[5];

/// Nested calls, none of them a tail call, each of which returns a value of its own depth and of the one below.
/// At `escape_depth` it leaves the nest without returning through it.
__attribute__((noipa)) static uint32_t nested(uint32_t depth, uint32_t escape_depth) {
    if (depth == escape_depth) {
        __builtin_longjmp(escape, 1);
    }
    if (depth == 0) {
        return nesting_seed;
    }
    return (nested(depth - 1, escape_depth) ^ depth * 0x2545u) + (depth & 3);
}

static uint32_t expected_nested(uint32_t depth) {
    uint32_t value = nesting_seed;
    for (uint32_t d = 1; d <= depth; d++) {
        value = (value ^ d * 0x2545u) + (d & 3);
    }
    return value;
}

/// nested(depth), after a nest that was left `escape_depth` calls deep without its returns.
__attribute__((noipa)) static uint32_t nested_after_escape(uint32_t depth, uint32_t escape_depth) {
    if (__builtin_setjmp(escape) == 0) {
        nested(depth, escape_depth);
    }
    return nested(depth, UINT32_MAX);
}

/// What rewrite_return_site() makes the code that called it add once it returns, or zero to leave it.
static uint32_t rewritten_return;

/// Called by return_site_code: rewrites the instruction that the call returns to, before it returns there.
static uint32_t rewrite_return_site(void) {
    if (rewritten_return) {
        return_site_code[2] = add_w0(rewritten_return);
        sync_code(&return_site_code[2], 4);
    }
    return 0;
}

static uint32_t call_return_site(void) {
    return ((uint32_t(*)(Function))(uintptr_t)return_site_code)(rewrite_return_site);
}

static uint64_t virtual_count(void) {
    uint64_t count;
    __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(count));
    return count;
}

int main(void) {
    // The same two words, rewritten and called again and again.
    for (uint32_t i = 0; i < 300; i++) {
        page_code[0] = movz_w0(i * 7);
        page_code[1] = RET;
        sync_code(page_code, 8);
        CHECK_EQ(call(page_code), i * 7);
    }

    // A block whose second instruction lies on the next page; only that page is rewritten.
    uint32_t* across = &page_code[PAGE / 4 - 1];
    across[0] = movz_w0(1000);
    across[1] = add_w0(1);
    across[2] = RET;
    sync_code(across, 12);
    CHECK_EQ(call(across), 1001);
    for (uint32_t step = 2; step < 50; step++) {
        across[1] = add_w0(step);
        sync_code(&across[1], 4);
        CHECK_EQ(call(across), 1000 + step);
    }

    // A block runs on through branches within its page: back to code before its first instruction, forward over
    // code that it never runs, and into a call. Rewriting any of the code that it ran takes effect.
    uint32_t* runs = &page_code[2 * PAGE / 4];
    const uint32_t BAD = movz_w0(0xbad);
    for (int i = 0; i < 24; i++) {
        runs[i] = BAD;
    }
    runs[0] = add_w0(1);  // reached by the branch back
    runs[1] = branch(&runs[1], &runs[8], false);
    runs[4] = movz_w0(100);  // the entry
    runs[5] = branch(&runs[5], &runs[0], false);
    runs[8] = MOV_X10_X30;
    runs[9] = branch(&runs[9], &runs[16], true);
    runs[10] = add_w0(300);  // where the call returns to
    runs[11] = BR_X10;
    runs[16] = add_w0(20);
    runs[17] = RET;
    sync_code(runs, 24 * 4);
    CHECK_EQ(call(&runs[4]), 421);
    for (uint32_t step = 2; step < 40; step++) {
        runs[0] = add_w0(step);
        sync_code(&runs[0], 4);
        CHECK_EQ(call(&runs[4]), 420 + step);
    }
    for (uint32_t step = 2; step < 40; step++) {
        runs[16] = add_w0(step);
        sync_code(&runs[16], 4);
        CHECK_EQ(call(&runs[4]), 439 + step);
    }
    // Code in the gap that the block jumped over is not in it; rewriting it leaves the block to run as before.
    runs[2] = movz_w0(7);
    sync_code(&runs[2], 4);
    CHECK_EQ(call(&runs[4]), 478);

    // A dispatch loop whose one BR leads to handlers on two pages: first to one handler many times over, so that
    // the jump is predicted and chained there, then to all of them in turn, and each round after a rewrite of the
    // handlers, the predicted one among them.
    dispatch_code[0] = 0xaa1f03e5u;  // mov x5, xzr
    dispatch_code[1] = 0x38401403u;  // loop: ldrb w3, [x0], #1
    dispatch_code[2] = 0xf8637844u;  // ldr x4, [x2, x3, lsl #3]
    dispatch_code[3] = 0xd61f0080u;  // br x4
    dispatch_code[4] = 0xaa0503e0u;  // done: mov x0, x5
    dispatch_code[5] = RET;
    uint8_t same[BYTECODE], mixed[BYTECODE];
    uint32_t seed = 1;
    for (int i = 0; i < BYTECODE; i++) {
        same[i] = 5;
        seed = seed * 1103515245u + 12345u;
        mixed[i] = (uint8_t)(seed >> 16) % HANDLERS;
    }
    uint32_t values[HANDLERS];
    for (uint32_t round = 0; round < 20; round++) {
        for (unsigned i = 0; i < HANDLERS; i++) {
            values[i] = write_handler(i, round * 37 + i * 3 + 1);
        }
        sync_code(dispatch_code, sizeof dispatch_code);
        for (int pass = 0; pass < 3; pass++) {
            CHECK_EQ(interpret(same, BYTECODE), expected_sum(same, BYTECODE, values));
            CHECK_EQ(interpret(mixed, BYTECODE), expected_sum(mixed, BYTECODE, values));
        }
        // Only the predicted handler changes, between two runs that lead to it.
        values[5] = write_handler(5, round + 2000);
        sync_code(handler_code(5), 16);
        CHECK_EQ(interpret(same, BYTECODE), expected_sum(same, BYTECODE, values));
    }

    // Two functions that each call a third before they return, each to a place of the caller on the other page, so
    // that their returns are predicted past the third's. Rewriting the code at one of those places takes effect
    // there, and the other goes on as before.
    uint32_t* leaf = &return_code[0];
    uint32_t* first = &return_code[4];
    uint32_t* second = &return_code[12];
    uint32_t* caller = &return_code[PAGE / 4];
    leaf[0] = RET;
    for (uint32_t* function = first; function != second + 8; function += 8) {
        function[0] = MOV_X10_X30;
        function[1] = branch(&function[1], leaf, true);
        function[2] = MOV_X30_X10;
        function[3] = RET;
    }
    caller[0] = movz_w0(0);
    caller[1] = MOV_X11_X30;
    caller[2] = branch(&caller[2], first, true);
    caller[3] = add_w0(1);  // where the first returns to
    caller[4] = branch(&caller[4], second, true);
    caller[5] = add_w0(2);  // where the second returns to
    caller[6] = MOV_X30_X11;
    caller[7] = RET;
    sync_code(return_code, sizeof return_code);
    uint32_t after_first = 1, after_second = 2;
    for (uint32_t round = 0; round < 60; round++) {
        for (int pass = 0; pass < 4; pass++) {
            CHECK_EQ(call(caller), after_first + after_second);
        }
        after_first = round % 3 == 2 ? after_first : 10 + round;
        caller[3] = add_w0(after_first);
        sync_code(&caller[3], 4);
        if (round % 3 == 2) {
            after_second = 500 + round;
            caller[5] = add_w0(after_second);
            sync_code(&caller[5], 4);
        }
    }

    // A call whose return is predicted, to a callee that rewrites the code it returns to before it returns: the
    // return goes to the new code.
    return_site_code[0] = STP_X29_X30_PUSH;
    return_site_code[1] = BLR_X0;
    return_site_code[2] = add_w0(1);  // where the call returns to
    return_site_code[3] = LDP_X29_X30_POP;
    return_site_code[4] = RET;
    sync_code(return_site_code, 5 * 4);
    uint32_t returned_to = 1;
    for (uint32_t round = 0; round < 40; round++) {
        rewritten_return = 0;
        for (int pass = 0; pass < 4; pass++) {
            CHECK_EQ(call_return_site(), returned_to);
        }
        returned_to = 100 + round;
        rewritten_return = returned_to;
        CHECK_EQ(call_return_site(), returned_to);
    }

    // Returns nested deeper than the calls whose returns are predicted, and returns after calls that never returned,
    // each go to their own return address.
    for (uint32_t depth = 0; depth <= 40; depth += 5) {
        for (int pass = 0; pass < 3; pass++) {
            CHECK_EQ(nested(depth, UINT32_MAX), expected_nested(depth));
            CHECK_EQ(nested_after_escape(depth, depth / 2), expected_nested(depth));
        }
    }

    // Many distinct blocks, run twice.
    const uint32_t count = sizeof many_code / 8;
    for (uint32_t i = 0; i < count; i++) {
        many_code[2 * i] = movz_w0(i);
        many_code[2 * i + 1] = RET;
    }
    sync_code(many_code, sizeof many_code);
    for (int round = 0; round < 2; round++) {
        uint64_t sum = 0;
        for (uint32_t i = 0; i < count; i++) {
            sum += call(&many_code[2 * i]);
        }
        CHECK_EQ(sum, (uint64_t)count * (count - 1) / 2);
    }

    // With instructions counted, the virtual counter follows the program alone.
    const uint64_t start = virtual_count();
    volatile uint32_t spin = 0;
    for (int i = 0; i < 10000; i++) {
        spin += i;
    }
    print("engine checks passed, counter %llu to %llu\n", (unsigned long long)start,
          (unsigned long long)virtual_count());
    return 0;
}
