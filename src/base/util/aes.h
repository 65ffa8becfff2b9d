// The AES block cipher (FIPS-197), on single blocks. Modes are the crypto layer's.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zova {

inline constexpr size_t AES_BLOCK_SIZE = 16;

struct AesKeySchedule {
    std::array<uint32_t, 60> round_keys;
    int rounds;
};

/// 0; -1 for a null argument; -2 unless `bits` is 128, 192 or 256.
int aes_set_encrypt_key(const uint8_t* key, int bits, AesKeySchedule* schedule);
int aes_set_decrypt_key(const uint8_t* key, int bits, AesKeySchedule* schedule);

/// `in` and `out` may be the same block.
void ZOVA_AES_encrypt(const uint8_t* in, uint8_t* out, const AesKeySchedule* schedule);
void ZOVA_AES_decrypt(const uint8_t* in, uint8_t* out, const AesKeySchedule* schedule);

/// The S-box and its inverse, for the processor's AES instructions.
extern const std::array<uint8_t, 256> aes_sbox;
extern const std::array<uint8_t, 256> aes_inverse_sbox;

/// MixColumns and InvMixColumns of one column, whose first byte is the most significant.
uint32_t aes_mix_column(uint32_t column);
uint32_t aes_inverse_mix_column(uint32_t column);

}  // namespace zova
