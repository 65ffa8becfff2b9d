// SVE instructions through the ACLE intrinsics, each checked against the same computation done element by element
// in scalar code, at whatever vector length the CPU has. Vectors travel through arrays of the largest size.

#include <arm_sve.h>

#include "guest.h"

// 256 bytes are 2048 bits, the architecture's limit, so an array of this size holds a vector of
// whatever length the CPU has.
#define MAX 256  // bytes in the largest vector

// A fixed, nonzero start: the runs repeat exactly, and the xorshift below would stay at zero if it
// ever began there.
static uint64_t state = 0x853c49e6748fea9b;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static uint8_t a[MAX], b[MAX], c[MAX], out[MAX], expect[MAX];
// The farthest access is the copy of 4 * MAX bytes in memory_forms(); the loads at offsets stay
// below that even with the largest vector.
static uint8_t memory[8 * MAX];
// Elements wider than a byte use just the entry of their first byte: word element 2 is governed by
// pred[8].
static bool pred[MAX];  // one per byte, as the predicate registers have them

static void randomize(void) {
    for (int i = 0; i < MAX; i++) {
        a[i] = (uint8_t)next();
        b[i] = (uint8_t)next();
        c[i] = (uint8_t)next();
        pred[i] = next() & 1;
    }
    for (int i = 0; i < 8 * MAX; i++) {
        memory[i] = (uint8_t)next();
    }
}

// Set by run_checks() before the first check. The helpers below take their loop bounds from it, so
// with 0 they would build empty predicates and compare nothing.
static int vl;  // bytes

/// The predicate of `pred` for elements of `size` bytes: element i is active when pred[i * size] is.
static svbool_t predicate(int size) {
    // Starts out clear, so the bits between the first bytes of wider elements stay 0. With size 4
    // and pred[4] true, bit 4 is set and bits[0] gets 0x10.
    uint8_t bits[MAX / 8] = {0};
    for (int i = 0; i < vl; i += size) {
        bits[i / 8] |= pred[i] << (i % 8);
    }
    svbool_t p;
    // LDR of a predicate register reads one bit for each byte of the vector, vl / 8 bytes in all.
    // The "m" operand tells the compiler that the array itself is read, so the stores into it are
    // kept.
    asm("ldr %0, [%1]" : "=Upa"(p) : "r"(bits), "m"(bits));
    return p;
}

// The scalar loops ask this where the vector code uses predicate(size); the two agree only while
// pred is unchanged between the calls.
static bool active(int i, int size) { return pred[i * size]; }

// The tests store a vector to out, build the same result in expect with scalar code, and then call
// this. The first byte that differs ends the program with status 1.
static void check_bytes(const char* what, int bytes) {
    for (int i = 0; i < bytes; i++) {
        if (out[i] != expect[i]) {
            print("%s: byte %d is 0x%02x, not 0x%02x (vector length %d)\n", what, i, out[i], expect[i], vl);
            exit(1);
        }
    }
}

// Gives an lvalue and evaluates the index once, so callers can assign through it and pass j++.
#define LANE(array, type, i) (((type*)(array))[i])

// `expected` has one entry per element, not per byte as pred has. With size 4, bits 0, 4 and 8 are
// compared with expected[0], [1] and [2], and the bits between them have to be 0.
static void check_predicate(const char* what, svbool_t p, int size, const bool* expected) {
    uint8_t bits[MAX / 8];
    // The clobber tells the compiler that the asm writes to bits, which is not among its outputs.
    asm("str %1, [%0]" : : "r"(bits), "Upa"(p) : "memory");
    for (int i = 0; i < vl; i++) {
        const bool bit = bits[i / 8] >> (i % 8) & 1;
        const bool want = i % size == 0 && expected[i / size];
        if (bit != want) {
            print("%s: predicate bit %d is %d (vector length %d); bits %02x%02x, governing", what, i, bit, vl, bits[1],
                  bits[0]);
            // Printed from the highest element down, so that it reads in the same direction as the
            // hex digits of the predicate bytes.
            for (int k = vl - 1; k >= 0; k--) {
                print("%d", pred[k]);
            }
            print("\n");
            exit(1);
        }
    }
}

static void permutes(void) {
    const int n = vl / 4;
    const svuint32_t va = svld1(svptrue_b32(), (uint32_t*)a), vb = svld1(svptrue_b32(), (uint32_t*)b);
    // Interleaves the low halves: with n = 4 the result is a0 b0 a1 b1. ZIP2 below does the same
    // with the high halves, a2 b2 a3 b3, hence the n / 2 in its index.
    svst1(svptrue_b32(), (uint32_t*)out, svzip1(va, vb));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = i % 2 ? LANE(b, uint32_t, i / 2) : LANE(a, uint32_t, i / 2);
    check_bytes("zip1", vl);
    svst1(svptrue_b32(), (uint32_t*)out, svzip2(va, vb));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = i % 2 ? LANE(b, uint32_t, n / 2 + i / 2) : LANE(a, uint32_t, n / 2 + i / 2);
    check_bytes("zip2", vl);
    // Takes the odd elements of a followed by b. With n = 4 that is a1 a3 b1 b3: for i = 2 the
    // index 5 is past a and becomes b[1].
    svst1(svptrue_b32(), (uint32_t*)out, svuzp2(va, vb));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = 2 * i + 1 < n ? LANE(a, uint32_t, 2 * i + 1) : LANE(b, uint32_t, 2 * i + 1 - n);
    check_bytes("uzp2", vl);
    // Pairs the even elements: a0 b0 a2 b2 with n = 4, so odd results look one place back in b.
    svst1(svptrue_b32(), (uint32_t*)out, svtrn1(va, vb));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = i % 2 ? LANE(b, uint32_t, i - 1) : LANE(a, uint32_t, i);
    check_bytes("trn1", vl);
    // Takes vl bytes from byte 5 of a followed by b. With vl = 16, result byte 10 is a[15] and
    // byte 11 is b[0].
    svst1(svptrue_b8(), out, svext(svld1(svptrue_b8(), a), svld1(svptrue_b8(), b), 5));
    for (int i = 0; i < vl; i++)
        expect[i] = i + 5 < vl ? a[i + 5] : b[i + 5 - vl];
    check_bytes("ext", vl);
    svst1(svptrue_b32(), (uint32_t*)out, svrev(va));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = LANE(a, uint32_t, n - 1 - i);
    check_bytes("rev", vl);
    // Table lookups, with indices in range and beyond it.
    svuint16_t indices = svand_x(svptrue_b16(), svld1(svptrue_b16(), (uint16_t*)c), 127);
    svst1(svptrue_b16(), (uint16_t*)out, svtbl(svld1(svptrue_b16(), (uint16_t*)a), indices));
    for (int i = 0; i < vl / 2; i++) {
        // An index past the last element gives 0. With 16-byte vectors there are 8 halfwords, so 8
        // to 127 are out of range; with 256-byte vectors there are 128, and every masked index is
        // valid.
        const uint16_t index = LANE(c, uint16_t, i) & 127;
        LANE(expect, uint16_t, i) = index < vl / 2 ? LANE(a, uint16_t, index) : 0;
    }
    check_bytes("tbl", vl);
    svst1(svptrue_b16(), (int16_t*)out, svunpkhi_s16(svld1(svptrue_b8(), (int8_t*)a)));
    for (int i = 0; i < vl / 2; i++)
        LANE(expect, int16_t, i) = (int8_t)a[vl / 2 + i];
    check_bytes("sunpkhi", vl);
    // Lane 3 exists even in the shortest vector, which has four words.
    svst1(svptrue_b32(), (uint32_t*)out, svdup_lane(va, 3));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = 3 < n ? LANE(a, uint32_t, 3) : 0;
    check_bytes("dup lane", vl);
    // The scalar goes in at element 0, the others move up by one, and the highest element drops
    // out.
    svst1(svptrue_b32(), (uint32_t*)out, svinsr(va, 0x12345678u));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = i == 0 ? 0x12345678u : LANE(a, uint32_t, i - 1);
    check_bytes("insr", vl);
}

static void selections(void) {
    const int n = vl / 4;
    const svbool_t p = predicate(4);
    const svuint32_t va = svld1(svptrue_b32(), (uint32_t*)a), vb = svld1(svptrue_b32(), (uint32_t*)b);
    svst1(svptrue_b32(), (uint32_t*)out, svsel(p, va, vb));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = active(i, 4) ? LANE(a, uint32_t, i) : LANE(b, uint32_t, i);
    check_bytes("sel", vl);
    svst1(svptrue_b32(), (uint32_t*)out, svcompact(p, va));
    // The active elements are packed towards element 0 in their order, and the places left over
    // become zero.
    int j = 0;
    for (int i = 0; i < n; i++)
        if (active(i, 4))
            LANE(expect, uint32_t, j++) = LANE(a, uint32_t, i);
    for (; j < n; j++)
        LANE(expect, uint32_t, j) = 0;
    check_bytes("compact", vl);
    // SPLICE takes the whole run from the first active element to the last, inactive ones inside
    // it included, and fills up from the start of b. With n = 4 and elements 1 and 3 active, the
    // result is a1 a2 a3 b0; with none active it is all of b.
    svst1(svptrue_b32(), (uint32_t*)out, svsplice(p, va, vb));
    int first = -1, last = -1;
    for (int i = 0; i < n; i++)
        if (active(i, 4))
            last = i, first = first < 0 ? i : first;
    j = 0;
    if (first >= 0)
        for (int i = first; i <= last; i++)
            LANE(expect, uint32_t, j++) = LANE(a, uint32_t, i);
    for (int i = 0; j < n; i++)
        LANE(expect, uint32_t, j++) = LANE(b, uint32_t, i);
    check_bytes("splice", vl);
    const uint32_t lastb = svlastb(p, va), lasta = svlasta(p, va);
    // With no active element LASTB gives the highest element.
    CHECK_EQ(lastb, LANE(a, uint32_t, last < 0 ? n - 1 : last));
    // LASTA gives the element after the last active one, wrapping to 0 at the end. With none
    // active, last is -1 and the index is again 0.
    CHECK_EQ(lasta, LANE(a, uint32_t, last + 1 == n ? 0 : last + 1));
    // The conditional form returns its fallback, 77, when no element is active, where plain LASTB
    // would still read the vector.
    CHECK_EQ(svclastb(p, 77u, va), last < 0 ? 77u : LANE(a, uint32_t, last));
    CHECK_EQ(svcntp_b32(svptrue_b32(), p), (uint64_t)({
                 int count = 0;
                 for (int i = 0; i < n; i++)
                     count += active(i, 4);
                 count;
             }));
}

static void predicates(void) {
    const int n = vl;
    const svbool_t p = predicate(1);
    bool want[MAX] = {0};
    // Clears the first eight entries, so that the breaks and the walk have a run of false elements
    // to cross. The change stays in pred, which is why run_checks() calls randomize() again
    // afterwards.
    for (int i = 0; i < MAX; i++)
        pred[i] = i < 8 ? 0 : pred[i];
    const svbool_t g = svptrue_b8(), q = predicate(1);
    // BRKA and BRKB: up to the first true element, and including it.
    bool broken = false;
    for (int i = 0; i < n; i++) {
        // Set before `broken` takes in pred[i], so the first true element itself is included; the
        // BRKB loop below swaps the two steps. With the first true element at 9, BRKA gives 0 to 9
        // and BRKB 0 to 8.
        want[i] = !broken;
        broken |= pred[i];
    }
    check_predicate("brka", svbrka_z(g, q), 1, want);
    broken = false;
    for (int i = 0; i < n; i++) {
        broken |= pred[i];
        want[i] = !broken;
    }
    check_predicate("brkb", svbrkb_z(g, q), 1, want);
    // PFIRST of an empty predicate sets the first active element; PNEXT walks them.
    for (int i = 0; i < n; i++)
        want[i] = i == 0;
    check_predicate("pfirst", svpfirst(g, svpfalse()), 1, want);
    svbool_t walk = svpfalse();
    // Each step yields a predicate with at most one true element, the next one of q after the one
    // in walk.
    for (int step = 0; step < 3; step++) {
        walk = svpnext_b8(q, walk);
    }
    // Past the last active element the walk finds none, and from none it starts again at the first.
    int at = -1;
    // The scalar form of the same three steps, with -1 for an empty predicate. If 9 is the sole
    // active element, the steps give 9, none and 9 again.
    for (int step = 0; step < 3; step++) {
        int found = -1;
        for (int i = at + 1; i < n && found < 0; i++) {
            if (pred[i])
                found = i;
        }
        at = found;
    }
    for (int i = 0; i < n; i++)
        want[i] = i == at;
    check_predicate("pnext", walk, 1, want);
    // Compares set the flags that svptest reads.
    const svint8_t values = svld1(g, (int8_t*)a);
    const svbool_t positive = svcmpgt(g, values, 0);
    bool any = false;
    for (int i = 0; i < n; i++) {
        want[i] = (int8_t)a[i] > 0;
        any |= want[i];
    }
    check_predicate("cmpgt", positive, 1, want);
    CHECK_EQ(svptest_any(g, positive), any);
    // The governing predicate is all true, so its first active element is element 0.
    CHECK_EQ(svptest_first(g, positive), want[0]);
    (void)p;
}

static void memory_forms(void) {
    const int n = vl / 2;
    const svbool_t p = predicate(2);
    // Structures of three halfwords.
    const svuint16x3_t three = svld3(p, (uint16_t*)memory);
    // Takes the third member of each structure: element 1 comes from halfword 3 * 1 + 2 = 5.
    // Inactive elements load as zero.
    svst1(svptrue_b16(), (uint16_t*)out, svget3(three, 2));
    for (int i = 0; i < n; i++)
        LANE(expect, uint16_t, i) = active(i, 2) ? LANE(memory, uint16_t, 3 * i + 2) : 0;
    check_bytes("ld3h", vl);
    // Room for four of the largest vectors. It starts as a copy of memory, so a structure that the
    // predicate should skip can be seen to keep its old contents.
    uint16_t stored[4 * MAX / 2];
    memcpy(stored, memory, sizeof(stored));
    svst4(p, stored,
          svcreate4(svld1(svptrue_b16(), (uint16_t*)a), svld1(svptrue_b16(), (uint16_t*)b),
                    svld1(svptrue_b16(), (uint16_t*)c), svld1(svptrue_b16(), (uint16_t*)a)));
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < 4; k++) {
            // The fourth vector stored is a again, so k = 0 and k = 3 share a source.
            const uint16_t* source = (const uint16_t*)(k == 1 ? b : k == 2 ? c : a);
            CHECK_EQ(stored[4 * i + k], active(i, 2) ? source[i] : LANE(memory, uint16_t, 4 * i + k));
        }
    }
    // Sign-extending, replicating and gathering loads.
    svst1(svptrue_b32(), (int32_t*)out, svld1sb_s32(predicate(4), (int8_t*)memory + 3));
    for (int i = 0; i < vl / 4; i++)
        LANE(expect, int32_t, i) = active(i, 4) ? (int8_t)memory[3 + i] : 0;
    check_bytes("ld1sb", vl);
    // Loads 128 bits, four words, and repeats them along the vector: element 5 is word 1 + 5 % 4 =
    // 2 of memory.
    svst1(svptrue_b32(), (uint32_t*)out, svld1rq(svptrue_b32(), (uint32_t*)memory + 1));
    for (int i = 0; i < vl / 4; i++)
        LANE(expect, uint32_t, i) = LANE(memory, uint32_t, 1 + i % 4);
    check_bytes("ld1rq", vl);
    // The mask leaves byte offsets that are multiples of 8 up to 504, so the gather stays in the
    // first 512 bytes of memory.
    const svuint64_t offsets = svand_x(svptrue_b64(), svld1(svptrue_b64(), (uint64_t*)c), 0x1f8);
    svst1(svptrue_b64(), (uint64_t*)out, svld1_gather_offset(predicate(8), (uint64_t*)memory, offsets));
    for (int i = 0; i < vl / 8; i++)
        LANE(expect, uint64_t, i) = active(i, 8) ? *(uint64_t*)(memory + (LANE(c, uint64_t, i) & 0x1f8)) : 0;
    check_bytes("gather", vl);
    // A first-fault load of ordinary memory loads everything and leaves FFR all true.
    svsetffr();
    // FFR had to be set first, because a first-fault load can only clear elements of it. The odd
    // address makes the load unaligned.
    svst1(svptrue_b8(), out, svldff1(svptrue_b8(), memory + 7));
    for (int i = 0; i < vl; i++)
        expect[i] = memory[7 + i];
    check_bytes("ldff1", vl);
    CHECK_EQ(svcntp_b8(svptrue_b8(), svrdffr()), (uint64_t)vl);
    // An AdvSIMD load of one lane keeps the other lanes of the low 128 bits and, as every AdvSIMD write, zeroes the
    // register above them.
    uint8_t second[MAX];
    // Both registers are first filled with 0x5a over their whole length, so that kept and zeroed
    // bytes can be told apart. The load reads 8 bytes: memory[0] to [3] go to lane 1 of v0, and
    // memory[4] to [7] to lane 1 of v1.
    asm volatile("dup z0.b, #0x5a\n\tdup z1.b, #0x5a\n\tld2 {v0.s, v1.s}[1], [%2]\n\tstr z0, [%0]\n\tstr z1, [%1]"
                 :
                 : "r"(out), "r"(second), "r"(memory)
                 : "z0", "z1", "memory");
    for (int i = 0; i < vl; i++) {
        // Lane 1 is bytes 4 to 7, which hold memory[0] to [3] in the first register. Bytes from 16
        // on exist only in vectors longer than 128 bits.
        expect[i] = i >= 16 ? 0 : i >= 4 && i < 8 ? memory[i - 4] : 0x5a;
    }
    check_bytes("ld2 of one lane, first register", vl);
    memcpy(out, second, vl);
    // The second register differs from the first in these four bytes alone, so the rest of expect
    // is used again.
    for (int i = 4; i < 8; i++) {
        expect[i] = memory[i];
    }
    check_bytes("ld2 of one lane, second register", vl);
}

static void arithmetic(void) {
    const int n = vl / 2;
    const svbool_t p = predicate(2);
    const svint16_t va = svld1(svptrue_b16(), (int16_t*)a), vb = svld1(svptrue_b16(), (int16_t*)b);
    svst1(svptrue_b16(), (int16_t*)out, svabd_m(p, va, vb));
    for (int i = 0; i < n; i++) {
        const int16_t x = LANE(a, int16_t, i), y = LANE(b, int16_t, i);
        // The difference is taken as int and cut to 16 bits: 32767 and -32768 are 65535 apart,
        // which is stored as -1. Inactive elements keep the first operand, as in the other merging
        // forms here.
        LANE(expect, int16_t, i) = active(i, 2) ? (int16_t)(x > y ? x - y : y - x) : x;
    }
    check_bytes("sabd", vl);
    svst1(svptrue_b16(), (int16_t*)out, svmulh_m(p, va, vb));
    for (int i = 0; i < n; i++)
        LANE(expect, int16_t, i) =
            active(i, 2) ? (int16_t)((LANE(a, int16_t, i) * LANE(b, int16_t, i)) >> 16) : LANE(a, int16_t, i);
    check_bytes("smulh", vl);
    // ASRD divides by 8 rounding towards zero, as C does: -9 gives -1, where a plain arithmetic
    // shift would give -2.
    svst1(svptrue_b16(), (int16_t*)out, svasrd_m(p, va, 3));
    for (int i = 0; i < n; i++) {
        const int16_t x = LANE(a, int16_t, i);
        LANE(expect, int16_t, i) = active(i, 2) ? (int16_t)(x / 8) : x;
    }
    check_bytes("asrd", vl);
    svst1(svptrue_b16(), (uint16_t*)out, svlsl_wide_m(p, svreinterpret_u16(va), svld1(svptrue_b64(), (uint64_t*)c)));
    for (int i = 0; i < n; i++) {
        // One 64-bit count serves the four halfwords that share its place. All 64 bits count, so
        // 16 or more shifts everything out; the test for that also keeps the C shift in range.
        const uint64_t count = LANE(c, uint64_t, i / 4);
        const uint16_t x = LANE(a, uint16_t, i);
        LANE(expect, uint16_t, i) = active(i, 2) ? (uint16_t)(count >= 16 ? 0 : x << count) : x;
    }
    check_bytes("lsl wide", vl);
    svst1(svptrue_b16(), (int16_t*)out, svqadd(va, (int16_t)30000));
    for (int i = 0; i < n; i++) {
        // Only the upper limit can be reached, since the lowest sum is -32768 + 30000 = -2768.
        const int sum = LANE(a, int16_t, i) + 30000;
        LANE(expect, int16_t, i) = (int16_t)(sum > 32767 ? 32767 : sum);
    }
    check_bytes("sqadd imm", vl);
    svst1(svptrue_b16(), (uint16_t*)out, svcls_m(svreinterpret_u16(va), p, vb));
    for (int i = 0; i < n; i++) {
        const int16_t x = LANE(b, int16_t, i);
        // Counts the bits below the sign bit that equal it, without the sign bit itself: 1 gives
        // 14, and 0 and -1 give 15.
        int count = 0;
        for (int bit = 14; bit >= 0 && ((x >> bit) & 1) == ((x >> 15) & 1); bit--)
            count++;
        LANE(expect, int16_t, i) = active(i, 2) ? (int16_t)count : LANE(a, int16_t, i);
    }
    check_bytes("cls", vl);
    // The start lies below every int16_t, so it also marks the case of no active element, where
    // the reduction gives INT16_MIN.
    int64_t max = INT64_MIN;
    for (int i = 0; i < n; i++)
        if (active(i, 2) && LANE(a, int16_t, i) > max)
            max = LANE(a, int16_t, i);
    CHECK_EQ(svmaxv(p, va), (int16_t)(max == INT64_MIN ? INT16_MIN : max));
    svst1(svptrue_b16(), (int16_t*)out, svindex_s16(-5, 3));
    for (int i = 0; i < n; i++)
        LANE(expect, int16_t, i) = (int16_t)(-5 + 3 * i);
    check_bytes("index", vl);
    // The pattern counts the largest power of two that fits: with vl = 48 there are 12 words, 31 -
    // clz(12) is 3, and the count is 8.
    CHECK_EQ(svcntw_pat(SV_POW2), 1u << (31 - __builtin_clz((unsigned)vl / 4)));
    // Adds twice the number of doublewords: 7 + 2 * 2 = 11 for a 16-byte vector.
    CHECK_EQ(svqincd_n_u32(7, 2), 7 + 2 * (unsigned)vl / 8);
}

static void more_forms(void) {
    const int n = vl / 4;
    const svbool_t p = predicate(4);
    const svint32_t va = svld1(svptrue_b32(), (int32_t*)a), vb = svld1(svptrue_b32(), (int32_t*)b);
    // Multiply-add, with the accumulator and with the multiplicand as the destination.
    svst1(svptrue_b32(), (int32_t*)out, svmla_m(p, va, vb, va));
    for (int i = 0; i < n; i++) {
        const int32_t x = LANE(a, int32_t, i), y = LANE(b, int32_t, i);
        // The vector lanes wrap, but signed overflow is undefined in C, so the sum is computed
        // unsigned. MAD below differs in what is overwritten: inactive elements there keep the
        // multiplicand, not the accumulator.
        LANE(expect, int32_t, i) = active(i, 4) ? (int32_t)((uint32_t)x + (uint32_t)y * (uint32_t)x) : x;
    }
    check_bytes("mla", vl);
    svst1(svptrue_b32(), (int32_t*)out, svmad_m(p, va, vb, svdup_s32(7)));
    for (int i = 0; i < n; i++) {
        const int32_t x = LANE(a, int32_t, i), y = LANE(b, int32_t, i);
        LANE(expect, int32_t, i) = active(i, 4) ? (int32_t)(7u + (uint32_t)x * (uint32_t)y) : x;
    }
    check_bytes("mad", vl);
    // Shifts by an immediate, predicated and not, and by wide elements.
    svst1(svptrue_b32(), (int32_t*)out, svlsl_n_s32_m(p, va, 5));
    for (int i = 0; i < n; i++)
        LANE(expect, int32_t, i) = active(i, 4) ? (int32_t)((uint32_t)LANE(a, int32_t, i) << 5) : LANE(a, int32_t, i);
    check_bytes("lsl imm", vl);
    svst1(svptrue_b32(), (uint32_t*)out, svlsr_n_u32_x(svptrue_b32(), svreinterpret_u32(va), 31));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = LANE(a, uint32_t, i) >> 31;
    check_bytes("lsr imm", vl);
    svst1(svptrue_b32(), (int32_t*)out, svasr_wide_n_s32_x(svptrue_b32(), va, 40));
    // A shift by 40 is more than the 32 bits of an element, so nothing but copies of the sign is
    // left.
    for (int i = 0; i < n; i++)
        LANE(expect, int32_t, i) = LANE(a, int32_t, i) < 0 ? -1 : 0;
    check_bytes("asr wide", vl);
    // Logic with an immediate, extension, and the unary operations.
    svst1(svptrue_b32(), (int32_t*)out, svand_n_s32_x(svptrue_b32(), va, 0xff00ff));
    for (int i = 0; i < n; i++)
        LANE(expect, int32_t, i) = LANE(a, int32_t, i) & 0xff00ff;
    check_bytes("and imm", vl);
    // Inactive elements come from vb here, not from the operand, so merging from the wrong
    // register would show. RBIT, REVB and CNOT below do the same.
    svst1(svptrue_b32(), (int32_t*)out, svextb_m(vb, p, va));
    for (int i = 0; i < n; i++)
        LANE(expect, int32_t, i) = active(i, 4) ? (int8_t)LANE(a, int32_t, i) : LANE(b, int32_t, i);
    check_bytes("sxtb", vl);
    svst1(svptrue_b32(), (uint32_t*)out, svrbit_m(svreinterpret_u32(vb), p, svreinterpret_u32(va)));
    for (int i = 0; i < n; i++) {
        uint32_t x = LANE(a, uint32_t, i), r = 0;
        for (int bit = 0; bit < 32; bit++)
            r |= ((x >> bit) & 1u) << (31 - bit);
        LANE(expect, uint32_t, i) = active(i, 4) ? r : LANE(b, uint32_t, i);
    }
    check_bytes("rbit", vl);
    svst1(svptrue_b32(), (uint32_t*)out, svrevb_m(svreinterpret_u32(vb), p, svreinterpret_u32(va)));
    for (int i = 0; i < n; i++)
        LANE(expect, uint32_t, i) = active(i, 4) ? __builtin_bswap32(LANE(a, uint32_t, i)) : LANE(b, uint32_t, i);
    check_bytes("revb", vl);
    svst1(svptrue_b32(), (int32_t*)out, svcnot_m(vb, p, va));
    // CNOT gives 1 for a zero element and 0 for others.
    for (int i = 0; i < n; i++)
        LANE(expect, int32_t, i) = active(i, 4) ? LANE(a, int32_t, i) == 0 : LANE(b, int32_t, i);
    check_bytes("cnot", vl);
    // Copies of a scalar, merging, and the wide and unsigned-immediate compares.
    svst1(svptrue_b32(), (int32_t*)out, svdup_n_s32_m(vb, p, -9));
    for (int i = 0; i < n; i++)
        LANE(expect, int32_t, i) = active(i, 4) ? -9 : LANE(b, int32_t, i);
    check_bytes("cpy", vl);
    bool want[MAX] = {0};
    const svint64_t wide = svld1(svptrue_b64(), (int64_t*)c);
    for (int i = 0; i < n; i++)
        want[i] = active(i, 4) && (int64_t)LANE(a, int32_t, i) < LANE(c, int64_t, i / 2);
    check_predicate("cmplt wide", svcmplt_wide(p, va, wide), 4, want);
    for (int i = 0; i < n; i++)
        want[i] = active(i, 4) && LANE(a, uint32_t, i) < 100u;
    check_predicate("cmplo imm", svcmplt_n_u32(p, svreinterpret_u32(va), 100), 4, want);
    // Predicate permutes.
    const svbool_t q = predicate(1);
    for (int i = 0; i < vl / 2; i++) {
        // ZIP1 of halfword predicates: element 2k from q, 2k + 1 from the all-true predicate.
        want[i] = i % 2 ? true : pred[(i / 2) * 2];
    }
    check_predicate("zip1 p", svzip1_b16(q, svptrue_b16()), 2, want);
    for (int i = 0; i < vl / 2; i++)
        want[i] = pred[i];
    check_predicate("punpklo", svunpklo_b(q), 2, want);
    for (int i = 0; i < vl; i++)
        want[i] = pred[vl - 1 - i];
    check_predicate("rev p", svrev_b8(q), 1, want);
    // Saturating counts of a scalar.
    CHECK_EQ(svqdecw_n_s32(INT32_MIN + 1, 16), (int32_t)INT32_MIN);
    // Even the shortest vector makes these saturate: its 16 bytes exceed the 3 left below the
    // maximum, and its 8 halfwords exceed the 5 in the next check.
    CHECK_EQ(svqincb_n_u64(UINT64_MAX - 3, 1), UINT64_MAX);
    CHECK_EQ(svqdech_n_u32(5, 1), 0u);
    // CLASTA of a vector, with and without an active element.
    svst1(svptrue_b32(), (int32_t*)out, svclasta(p, vb, va));
    int last = -1;
    for (int i = 0; i < n; i++)
        if (active(i, 4))
            last = i;
    // With no active element the whole of vb is kept. Otherwise every element gets the one after
    // the last active, wrapping to element 0.
    for (int i = 0; i < n; i++)
        LANE(expect, int32_t, i) = last < 0 ? LANE(b, int32_t, i) : LANE(a, int32_t, last + 1 == n ? 0 : last + 1);
    check_bytes("clasta", vl);
    // A narrowing store and a non-fault load of ordinary memory.
    uint8_t narrow[MAX];
    // The fill pattern shows which bytes the store skipped. It writes the low byte of each active
    // word to consecutive bytes, so n words take up n bytes.
    memset(narrow, 0x55, sizeof(narrow));
    svst1b(p, (int8_t*)narrow, va);
    for (int i = 0; i < n; i++)
        CHECK_EQ(narrow[i], active(i, 4) ? (uint8_t)LANE(a, int32_t, i) : 0x55);
    svsetffr();
    // The offset counts whole vectors, so the load starts at byte 2 * vl.
    svst1(svptrue_b8(), out, svldnf1_vnum(svptrue_b8(), memory, 2));
    for (int i = 0; i < vl; i++)
        expect[i] = memory[2 * vl + i];
    check_bytes("ldnf1", vl);
    CHECK_EQ(svcntp_b8(svptrue_b8(), svrdffr()), (uint64_t)vl);
}

/// Apart from main, which must turn SVE on before any SVE register is saved on its stack.
__attribute__((noinline)) static void run_checks(void) {
    // The length is known only now that SVE is on, and everything below depends on it.
    vl = (int)svcntb();
    for (int round = 0; round < 8; round++) {
        randomize();
        permutes();
        selections();
        predicates();
        // predicates() has cleared the start of pred, so without new values the first elements
        // would be inactive in all the checks that follow.
        randomize();
        memory_forms();
        arithmetic();
        more_forms();
    }
    // Reached only when no check has failed, since a failing comparison exits first.
    print("ok %d\n", vl);
}

int main(void) {
    void sve_enable(void);
    sve_enable();
    run_checks();
    return 0;
}
