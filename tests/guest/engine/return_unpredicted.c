// A return that the ring of return predictions does not serve: the callee returns elsewhere than its call's return
// address, to code on a page of its own that it alternates between. The return's own prediction is chained to that
// code, which is rewritten between the rounds: the return runs the code as it is, and follows its changes of target.

#include "guest.h"

enum { ROUNDS = 200, WARM = 6 };

static uint32_t function_code[1024] __attribute__((aligned(4096)));
static uint32_t targets[2][1024] __attribute__((aligned(4096)));

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }

/// The callee keeps its return address in x16 and returns to x2 instead.
static void write_function(void) {
    function_code[0] = 0xaa1e03f0u;  // mov x16, x30
    function_code[1] = 0xaa0203feu;  // mov x30, x2
    function_code[2] = 0xd65f03c0u;  // ret
    __builtin___clear_cache((char*)function_code, (char*)&function_code[3]);
}

/// Where the callee returns to: it sets w0 and goes back to the caller.
static void write_target(unsigned target, uint32_t value) {
    targets[target][0] = movz_w0(value);
    targets[target][1] = 0xd61f0200u;  // br x16
    __builtin___clear_cache((char*)targets[target], (char*)&targets[target][2]);
}

static uint32_t call_function(unsigned target) {
    uint32_t (*function)(uint64_t, uint64_t, uint64_t) =
        (uint32_t(*)(uint64_t, uint64_t, uint64_t))(uintptr_t)function_code;
    return function(0, 0, (uintptr_t)targets[target]);
}

int main(void) {
    uint32_t values[2] = {1, 2};
    write_function();
    write_target(0, values[0]);
    write_target(1, values[1]);
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        // A run of returns to each target in turn, long enough for the return's prediction to be chained there.
        const unsigned target = round % 2;
        for (int i = 0; i < WARM; i++) {
            CHECK_EQ(call_function(target), values[target]);
        }
        values[target] = values[target] % 0xfff0 + 3;
        write_target(target, values[target]);
        CHECK_EQ(call_function(target), values[target]);
        CHECK_EQ(call_function(1 - target), values[1 - target]);
    }
    print("unpredicted return checks passed\n");
    return 0;
}
