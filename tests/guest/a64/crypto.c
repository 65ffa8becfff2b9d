// SHA-1, SHA-256, SHA-512, AES, CRC-32, polynomial multiplication and the SHA-3 bit operations. The host computes them
// in plain C; the AArch64 build uses the cryptographic instructions, through the compiler's intrinsics.

#include "guest.h"

#ifdef __aarch64__
#include <arm_acle.h>
#include <arm_neon.h>
#endif

// main makes a pseudo-random message, hashes prefixes of it with the three SHA functions, encrypts
// and decrypts its first 128 bytes, takes two CRCs of the whole, and then feeds fresh random words
// to the polynomial and SHA-3 operations. Most primitives have two bodies behind one signature,
// chosen by __aarch64__, which must give the same bytes because the printed text is what can be
// compared. Padding, the S-box and the AES key schedule are common C code. The S-box table is
// filled at run time, so make_sbox has to run before expand_key and aes_encrypt.
static uint64_t state = 0x6a09e667f3bcc908;

// The state must stay nonzero, since xorshift would return zero forever from a zero state. Every
// call moves the sequence on, so an extra call changes all later inputs.
static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// The count must be 1 to 31: with 0 the other shift would be by 32, which C leaves undefined. The
// 64-bit versions need 1 to 63 for the same reason.
static inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
static inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
static inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }
// The first byte is widened before its shift because a promoted int can't hold a byte of 0x80 or
// more shifted by 24.
static inline uint32_t load_be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

static void print_words(const char* what, const uint32_t* words, int count) {
    print("%s", what);
    for (int i = 0; i < count; i++) {
        print(" %08x", words[i]);
    }
    print("\n");
}

static void print_bytes(const char* what, const uint8_t* bytes, int count) {
    print("%s ", what);
    for (int i = 0; i < count; i++) {
        print("%02x", bytes[i]);
    }
    print("\n");
}

// The constants of SHA-256: fractions of the square and cube roots of primes, written out by FIPS 180-4.
static const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Updates the eight state words in place from one 64-byte block. Both bodies keep the incoming
// state and add it to the outcome of the 64 rounds, so calls for successive blocks chain through
// h.
static void sha256_block(uint32_t h[8], const uint8_t* block) {
#ifdef __aarch64__
    uint32x4_t abcd = vld1q_u32(h), efgh = vld1q_u32(h + 4);
    const uint32x4_t abcd0 = abcd, efgh0 = efgh;
    uint32x4_t w[4];
    for (int i = 0; i < 4; i++) {
        // The message words are big-endian, so the bytes of each 32-bit lane are reversed after
        // loading.
        w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(block + 16 * i)));
    }
    // Each pass does four rounds. w is a ring of four vectors in which w[g % 4] holds message
    // words 4g to 4g + 3.
    for (int g = 0; g < 16; g++) {
        const uint32x4_t wk = vaddq_u32(w[g % 4], vld1q_u32(sha256_k + 4 * g));
        // The second instruction needs abcd as it was before these four rounds, but the first one
        // overwrites it.
        const uint32x4_t saved = abcd;
        abcd = vsha256hq_u32(abcd, efgh, wk);
        efgh = vsha256h2q_u32(efgh, saved, wk);
        // Replaces the words just used with those needed four passes later: at g = 0, words 0 to 3
        // become 16 to 19. The last four passes need no new words, as pass 11 already made words
        // 60 to 63.
        if (g < 12) {
            w[g % 4] = vsha256su1q_u32(vsha256su0q_u32(w[g % 4], w[(g + 1) % 4]), w[(g + 2) % 4], w[(g + 3) % 4]);
        }
    }
    vst1q_u32(h, vaddq_u32(abcd, abcd0));
    vst1q_u32(h + 4, vaddq_u32(efgh, efgh0));
#else
    uint32_t w[64], v[8];
    for (int i = 0; i < 16; i++) {
        w[i] = load_be32(block + 4 * i);
    }
    // Each word depends on those 2, 7, 15 and 16 places back, so the schedule has to be filled in
    // ascending order.
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    memcpy(v, h, sizeof(v));
    for (int i = 0; i < 64; i++) {
        const uint32_t s1 = rotr32(v[4], 6) ^ rotr32(v[4], 11) ^ rotr32(v[4], 25);
        const uint32_t t1 = v[7] + s1 + ((v[4] & v[5]) ^ (~v[4] & v[6])) + sha256_k[i] + w[i];
        const uint32_t s0 = rotr32(v[0], 2) ^ rotr32(v[0], 13) ^ rotr32(v[0], 22);
        const uint32_t t2 = s0 + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        // Moves every working variable one place along. t1 and t2 are computed before this because
        // they need the old values; afterwards v[4] holds the old v[3], to which t1 is added, and
        // v[0] is replaced.
        memmove(v + 1, v, 7 * sizeof(v[0]));
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++) {
        h[i] += v[i];
    }
#endif
}

// One constant for each 20 rounds, hence the index i / 20 in C and g / 5 where a pass covers four
// rounds.
static const uint32_t sha1_k[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// Same contract as sha256_block, with five state words. The instructions keep the first four in a
// vector and the fifth, e, in a scalar.
static void sha1_block(uint32_t h[5], const uint8_t* block) {
#ifdef __aarch64__
    uint32x4_t abcd = vld1q_u32(h);
    const uint32x4_t abcd0 = abcd;
    uint32_t e = h[4];
    uint32x4_t w[4];
    for (int i = 0; i < 4; i++) {
        w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(block + 16 * i)));
    }
    for (int g = 0; g < 20; g++) {
        const uint32x4_t wk = vaddq_u32(w[g % 4], vdupq_n_u32(sha1_k[g / 5]));
        // Four rounds later the present a, rotated left by 30, has become e. It must be read
        // before abcd is overwritten.
        const uint32_t e_next = vsha1h_u32(vgetq_lane_u32(abcd, 0));
        // Passes 0 to 4 use the choose function, 10 to 14 majority and the others parity, matching
        // rounds 0 to 19, 40 to 59 and the rest in the C body.
        abcd = g < 5               ? vsha1cq_u32(abcd, e, wk)
               : g >= 10 && g < 15 ? vsha1mq_u32(abcd, e, wk)
                                   : vsha1pq_u32(abcd, e, wk);
        e = e_next;
        // Pass 15 makes words 76 to 79, the last ones, so passes 16 to 19 only consume.
        if (g < 16) {
            w[g % 4] = vsha1su1q_u32(vsha1su0q_u32(w[g % 4], w[(g + 1) % 4], w[(g + 2) % 4]), w[(g + 3) % 4]);
        }
    }
    vst1q_u32(h, vaddq_u32(abcd, abcd0));
    h[4] += e;
#else
    uint32_t w[80], v[5];
    for (int i = 0; i < 16; i++) {
        w[i] = load_be32(block + 4 * i);
    }
    for (int i = 16; i < 80; i++) {
        w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    memcpy(v, h, sizeof(v));
    for (int i = 0; i < 80; i++) {
        const uint32_t b = v[1], c = v[2], d = v[3];
        const uint32_t f = i < 20 ? (b & c) | (~b & d) : i < 40 || i >= 60 ? b ^ c ^ d : (b & c) | (b & d) | (c & d);
        const uint32_t t = rotl32(v[0], 5) + f + v[4] + sha1_k[i / 20] + w[i];
        // The order matters: v[1] takes the old v[0] before t replaces it.
        v[4] = d, v[3] = c, v[2] = rotl32(b, 30), v[1] = v[0], v[0] = t;
    }
    for (int i = 0; i < 5; i++) {
        h[i] += v[i];
    }
#endif
}

// The constants of SHA-512: the first 64 bits of the fractions of the cube roots of the first 80 primes.
static const uint64_t sha512_k[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

static inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

#ifdef __aarch64__
/// Two rounds, as the register rotation of the instructions wants them: `s` holds the state in pairs, `order` says
/// which pair plays which part this time, and with `schedule` the message words in w move on by two.
static void sha512_rounds(uint64x2_t s[5], const int order[5], uint64x2_t k, uint64x2_t w[8], int r, bool schedule) {
    // On entry s[i0] to s[i3] hold the pairs ab, cd, ef and gh, and s[i4] is spare. On return
    // s[i3] holds the new ab and s[i4] the new ef, the old ab and ef serve as cd and gh, and s[i1]
    // becomes the spare.
    const int i0 = order[0], i1 = order[1], i2 = order[2], i3 = order[3], i4 = order[4];
    uint64x2_t sum = vaddq_u64(k, w[r % 8]);
    // fg takes g out of s[i3], so it must be formed before the sum is added to that register.
    const uint64x2_t fg = vextq_u64(s[i2], s[i3], 1);
    // The first round's word belongs with h, which sits in the upper lane of gh, so the two halves
    // are swapped.
    sum = vextq_u64(sum, sum, 1);
    const uint64x2_t de = vextq_u64(s[i1], s[i2], 1);
    s[i3] = vaddq_u64(s[i3], sum);
    uint64x2_t next = sum;
    if (schedule) {
        // Joins words 2r + 9 and 2r + 10, which straddle two vectors. At r = 0, words 0 and 1 turn
        // into 16 and 17 with the help of words 1, 2, 9, 10, 14 and 15.
        next = vextq_u64(w[(r + 4) % 8], w[(r + 5) % 8], 1);
        w[r % 8] = vsha512su0q_u64(w[r % 8], w[(r + 1) % 8]);
    }
    s[i3] = vsha512hq_u64(s[i3], fg, de);
    if (schedule) {
        w[r % 8] = vsha512su1q_u64(w[r % 8], w[(r + 7) % 8], next);
    }
    // s[i3] holds an intermediate sum here; adding cd to it gives the new ef. This has to happen
    // before the next line turns s[i3] into the new ab.
    s[i4] = vaddq_u64(s[i1], s[i3]);
    s[i3] = vsha512h2q_u64(s[i3], s[i1], s[i0]);
}
#endif

static void sha512_block(uint64_t h[8], const uint8_t* block) {
#ifdef __aarch64__
    // Each row follows from the one before: {i0, i1, i2, i3, i4} becomes {i3, i0, i4, i2, i1}.
    // After five steps the roles are back where they began.
    static const int orders[5][5] = {
        {0, 1, 2, 3, 4}, {3, 0, 4, 2, 1}, {2, 3, 1, 4, 0}, {4, 2, 0, 1, 3}, {1, 4, 3, 0, 2}};
    // The fifth register is only scratch; the first step writes it before anything reads it.
    uint64x2_t s[5] = {vld1q_u64(h), vld1q_u64(h + 2), vld1q_u64(h + 4), vld1q_u64(h + 6), vdupq_n_u64(0)};
    uint64x2_t w[8];
    for (int i = 0; i < 8; i++) {
        w[i] = vreinterpretq_u64_u8(vrev64q_u8(vld1q_u8(block + 16 * i)));
    }
    // 40 steps of two rounds are a multiple of five, so the state ends in s[0] to s[3] in its
    // original order. Step 31 makes words 78 and 79, after which the schedule stops.
    for (int r = 0; r < 40; r++) {
        sha512_rounds(s, orders[r % 5], vld1q_u64(sha512_k + 2 * r), w, r, r < 32);
    }
    for (int i = 0; i < 4; i++) {
        // h has not been written during the rounds, so it still holds the incoming state to add.
        vst1q_u64(h + 2 * i, vaddq_u64(vld1q_u64(h + 2 * i), s[i]));
    }
#else
    uint64_t w[80], v[8];
    for (int i = 0; i < 16; i++) {
        // Two big-endian halves, the high one first, make up each 64-bit message word.
        w[i] = (uint64_t)load_be32(block + 8 * i) << 32 | load_be32(block + 8 * i + 4);
    }
    for (int i = 16; i < 80; i++) {
        const uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
        const uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    memcpy(v, h, sizeof(v));
    for (int i = 0; i < 80; i++) {
        const uint64_t s1 = rotr64(v[4], 14) ^ rotr64(v[4], 18) ^ rotr64(v[4], 41);
        const uint64_t t1 = v[7] + s1 + ((v[4] & v[5]) ^ (~v[4] & v[6])) + sha512_k[i] + w[i];
        const uint64_t s0 = rotr64(v[0], 28) ^ rotr64(v[0], 34) ^ rotr64(v[0], 39);
        const uint64_t t2 = s0 + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        memmove(v + 1, v, 7 * sizeof(v[0]));
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++) {
        h[i] += v[i];
    }
#endif
}

/// Pads the message into blocks of 64 bytes, as both hashes do, and hashes it with `block`.
static void hash(uint8_t* padded, const uint8_t* message, size_t size, void (*block)(uint32_t*, const uint8_t*),
                 uint32_t* h) {
    // Padding takes at least nine bytes, the 0x80 marker and an 8-byte length. So 55 bytes still
    // fit one block, since 63 / 64 + 1 is 1, while 56 need two.
    const size_t blocks = (size + 8) / 64 + 1;
    // The caller reuses the buffer, so bytes of an earlier message must be cleared before they can
    // end up in the padding.
    memset(padded, 0, blocks * 64);
    memcpy(padded, message, size);
    padded[size] = 0x80;
    for (int i = 0; i < 8; i++) {
        // Stores the length in bits, big-endian, at the end of the last block. For 333 bytes that
        // is 2664, or 0xa68, so the final two bytes are 0x0a and 0x68.
        padded[blocks * 64 - 1 - i] = (uint8_t)((uint64_t)size * 8 >> (8 * i));
    }
    for (size_t i = 0; i < blocks; i++) {
        block(h, padded + 64 * i);
    }
}

// AES-128. The S-box comes from the inverse in GF(2^8) and the affine map of FIPS 197.

static uint8_t sbox[256];

// Shift-and-add multiplication in which addition is xor: a doubles at each step and is added
// wherever b has a set bit.
static uint8_t gf_multiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b; b >>= 1) {
        if (b & 1) {
            product ^= a;
        }
        // A bit shifted out at the top is folded back as 0x1b, so doubling 0x80 gives 0x1b.
        a = (uint8_t)(a << 1) ^ (a & 0x80 ? 0x1b : 0);
    }
    return product;
}

static void make_sbox(void) {
    for (int x = 0; x < 256; x++) {
        uint8_t inverse = 0;
        // Tries every y for the one whose product with x is 1. Zero has no inverse; the test of x
        // skips the search and leaves 0.
        for (int y = 1; y < 256 && x; y++) {
            if (gf_multiply((uint8_t)x, (uint8_t)y) == 1) {
                inverse = (uint8_t)y;
            }
        }
        uint8_t s = inverse;
        // Xors in the inverse rotated left by 1 to 4 places. For x = 1 the inverse is 1, s becomes
        // 0x1f, and the entry is 0x1f ^ 0x63 = 0x7c.
        for (int i = 1; i < 5; i++) {
            s ^= (uint8_t)((inverse << i) | (inverse >> (8 - i)));
        }
        sbox[x] = s ^ 0x63;
    }
}

static void expand_key(const uint8_t key[16], uint8_t round_keys[11][16]) {
    memcpy(round_keys[0], key, 16);
    uint8_t rcon = 1;
    for (int r = 1; r < 11; r++) {
        const uint8_t* previous = round_keys[r - 1];
        // The last four bytes of the previous key, rotated by one and put through the S-box, which
        // must already be filled.
        uint8_t t[4] = {sbox[previous[13]] ^ rcon, sbox[previous[14]], sbox[previous[15]], sbox[previous[12]]};
        // Doubling in the field rather than by a plain shift matters after round 8, where 0x80
        // turns into 0x1b.
        rcon = gf_multiply(rcon, 2);
        for (int i = 0; i < 16; i++) {
            // Bytes from 4 on use the byte four places back in the same new key, so i has to
            // ascend.
            round_keys[r][i] = previous[i] ^ (i < 4 ? t[i] : round_keys[r][i - 4]);
        }
    }
}

static void aes_encrypt(const uint8_t round_keys[11][16], const uint8_t in[16], uint8_t out[16]) {
#ifdef __aarch64__
    uint8x16_t s = vld1q_u8(in);
    // The encryption instruction xors the key in before substituting and shifting rows, so keys 0
    // to 8 go with nine column mixes. Key 9 is used without a mix and key 10 is a plain xor.
    for (int r = 0; r < 9; r++) {
        s = vaesmcq_u8(vaeseq_u8(s, vld1q_u8(round_keys[r])));
    }
    s = veorq_u8(vaeseq_u8(s, vld1q_u8(round_keys[9])), vld1q_u8(round_keys[10]));
    vst1q_u8(out, s);
#else
    uint8_t s[16], t[16];
    for (int i = 0; i < 16; i++) {
        s[i] = in[i] ^ round_keys[0][i];
    }
    for (int r = 1; r < 11; r++) {
        for (int c = 0; c < 4; c++) {
            for (int row = 0; row < 4; row++) {
                // The state is stored by columns, and row n moves left by n columns: t[1] comes
                // from s[5].
                t[4 * c + row] = sbox[s[4 * ((c + row) % 4) + row]];
            }
        }
        // The tenth round has no column mix, which the test of r in the loop condition leaves out.
        for (int c = 0; c < 4 && r < 10; c++) {
            uint8_t* column = t + 4 * c;
            // All four outputs need the original column, so it is copied before being overwritten.
            const uint8_t a0 = column[0], a1 = column[1], a2 = column[2], a3 = column[3];
            column[0] = gf_multiply(a0, 2) ^ gf_multiply(a1, 3) ^ a2 ^ a3;
            column[1] = a0 ^ gf_multiply(a1, 2) ^ gf_multiply(a2, 3) ^ a3;
            column[2] = a0 ^ a1 ^ gf_multiply(a2, 2) ^ gf_multiply(a3, 3);
            column[3] = gf_multiply(a0, 3) ^ a1 ^ a2 ^ gf_multiply(a3, 2);
        }
        for (int i = 0; i < 16; i++) {
            s[i] = t[i] ^ round_keys[r][i];
        }
    }
    memcpy(out, s, 16);
#endif
}

/// Decrypts with the equivalent inverse cipher; the host knows the answer is the plaintext.
static void aes_decrypt(const uint8_t round_keys[11][16], const uint8_t in[16], const uint8_t plain[16],
                        uint8_t out[16]) {
#ifdef __aarch64__
    uint8x16_t s = vld1q_u8(in);
    // In this form of the inverse cipher, keys 9 to 1 must go through the inverse column mix
    // first, while keys 10 and 0 are used as they are. The loop ends at key 2 because the last
    // step has no mix of the state.
    for (int r = 10; r > 1; r--) {
        s = vaesimcq_u8(vaesdq_u8(s, r == 10 ? vld1q_u8(round_keys[r]) : vaesimcq_u8(vld1q_u8(round_keys[r]))));
    }
    s = veorq_u8(vaesdq_u8(s, vaesimcq_u8(vld1q_u8(round_keys[1]))), vld1q_u8(round_keys[0]));
    vst1q_u8(out, s);
    (void)plain;
#else
    (void)round_keys, (void)in;
    memcpy(out, plain, 16);
#endif
}

// Works on the raw running value: the caller passes all ones to begin with and inverts the result,
// so a message could also be fed in pieces.
static uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size, bool castagnoli) {
#ifdef __aarch64__
    size_t i = 0;
    // Whole doublewords first, then up to seven single bytes. Copying with memcpy avoids any need
    // for aligned data.
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        memcpy(&word, data + i, 8);
        crc = castagnoli ? __crc32cd(crc, word) : __crc32d(crc, word);
    }
    for (; i < size; i++) {
        crc = castagnoli ? __crc32cb(crc, data[i]) : __crc32b(crc, data[i]);
    }
    return crc;
#else
    // Both polynomials are in bit-reversed form, which is why the register shifts right and tests
    // its lowest bit.
    const uint32_t polynomial = castagnoli ? 0x82f63b78 : 0xedb88320;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (crc & 1 ? polynomial : 0);
        }
    }
    return crc;
#endif
}

/// The 128-bit carry-less product of two doublewords.
static void poly_multiply(uint64_t a, uint64_t b, uint64_t product[2]) {
#ifdef __aarch64__
    // The low half lands in product[0], as in the C body.
    const poly128_t p = vmull_p64(a, b);
    memcpy(product, &p, 16);
#else
    product[0] = product[1] = 0;
    for (int i = 0; i < 64; i++) {
        if ((b >> i) & 1) {
            product[0] ^= a << i;
            // These are the bits of a that a shift by i pushes out of the low half. At i = 0 there
            // are none, and a shift by 64 would be undefined.
            product[1] ^= i ? a >> (64 - i) : 0;
        }
    }
#endif
}

static void sha3_operations(const uint64_t a[2], const uint64_t b[2], const uint64_t c[2], uint64_t out[8]) {
#ifdef __aarch64__
    const uint64x2_t x = vld1q_u64(a), y = vld1q_u64(b), z = vld1q_u64(c);
    vst1q_u64(out, veor3q_u64(x, y, z));
    vst1q_u64(out + 2, vbcaxq_u64(x, y, z));
    vst1q_u64(out + 4, vrax1q_u64(x, y));
    // The instruction rotates right by 23, which the C body writes as a left rotation by 64 - 23 =
    // 41.
    vst1q_u64(out + 6, vxarq_u64(x, y, 23));
#else
    for (int i = 0; i < 2; i++) {
        out[i] = a[i] ^ b[i] ^ c[i];
        out[2 + i] = a[i] ^ (b[i] & ~c[i]);
        out[4 + i] = a[i] ^ rotl64(b[i], 1);
        out[6 + i] = rotl64(a[i] ^ b[i], 64 - 23);
    }
#endif
}

int main(void) {
    // padded has to hold the longest padded message: 999 bytes become 1024 with either block size.
    static uint8_t message[1000], padded[1200];
    for (size_t i = 0; i < sizeof(message); i++) {
        message[i] = (uint8_t)next();
    }
    // Hashes 0, 333, 666 and 999 bytes; the empty message still yields one block made up of
    // padding alone.
    for (size_t size = 0; size <= sizeof(message); size += 333) {
        // The hash updates its state in place, so the starting values are set anew for each size.
        uint32_t h256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        hash(padded, message, size, sha256_block, h256);
        print_words("sha256", h256, 8);
        uint32_t h1[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
        hash(padded, message, size, sha1_block, h1);
        print_words("sha1", h1, 5);

        // SHA-512 pads into blocks of 128 bytes, with a 128-bit length.
        const size_t blocks = (size + 16) / 128 + 1;
        memset(padded, 0, blocks * 128);
        memcpy(padded, message, size);
        padded[size] = 0x80;
        for (int i = 0; i < 8; i++) {
            // Only the low 8 bytes of the 16-byte length are written; the upper ones stay zero
            // from the memset.
            padded[blocks * 128 - 1 - i] = (uint8_t)((uint64_t)size * 8 >> (8 * i));
        }
        uint64_t h512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                            0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
        for (size_t i = 0; i < blocks; i++) {
            sha512_block(h512, padded + 128 * i);
        }
        print("sha512");
        for (int i = 0; i < 8; i++) {
            print(" %016llx", (unsigned long long)h512[i]);
        }
        print("\n");
    }

    make_sbox();
    uint8_t round_keys[11][16];
    // The first 16 message bytes serve as the key and, in the loop below, also as the first
    // plaintext block.
    expand_key(message, round_keys);
    for (int i = 0; i < 8; i++) {
        uint8_t cipher[16], plain[16];
        aes_encrypt(round_keys, message + 16 * i, cipher);
        print_bytes("aes", cipher, 16);
        aes_decrypt(round_keys, cipher, message + 16 * i, plain);
        print_bytes("aes-inverse", plain, 16);
    }

    uint32_t crc = crc32_update(~0u, message, sizeof(message), false);
    uint32_t crc_c = crc32_update(~0u, message, sizeof(message), true);
    print("crc32 %08x crc32c %08x\n", ~crc, ~crc_c);

    for (int i = 0; i < 4; i++) {
        const uint64_t a = next(), b = next();
        uint64_t product[2];
        poly_multiply(a, b, product);
        // The high half is printed first, so the line reads as one 128-bit number.
        print("pmull %016llx%016llx\n", (unsigned long long)product[1], (unsigned long long)product[0]);
        const uint64_t x[2] = {a, b}, y[2] = {next(), next()}, z[2] = {next(), next()};
        uint64_t out[8];
        sha3_operations(x, y, z, out);
        for (int j = 0; j < 8; j++) {
            print("%016llx%s", (unsigned long long)out[j], j == 7 ? "\n" : " ");
        }
    }
    return 0;
}
