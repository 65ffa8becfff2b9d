// The NAND Hamming code accumulator and its table of byte parities.

#include "hw/block/ecc.h"

#include <array>
#include <bit>

namespace zova {
namespace {

/// For each byte: bits 0-5 the parities of the bit groups that the column code uses, bit 6 the byte's parity.
constexpr std::array<uint8_t, 256> nand_ecc_precalc_table = [] {
    std::array<uint8_t, 256> table{};
    constexpr uint8_t groups[] = {0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0, 0xff};
    for (unsigned v = 0; v < 256; v++) {
        uint8_t entry = 0;
        for (unsigned bit = 0; bit < 7; bit++) {
            entry |= uint8_t((std::popcount(v & groups[bit]) & 1) << bit);
        }
        table[v] = entry;
    }
    return table;
}();

static_assert(nand_ecc_precalc_table[0x01] == 0x55 && nand_ecc_precalc_table[0x02] == 0x56);

constexpr VMStateField ecc_state_fields[] = {VMSTATE(EccState, cp), VMSTATE(EccState, lp), VMSTATE(EccState, count)};

}  // namespace

uint8_t ecc_digest(EccState* s, uint8_t sample) {
    const uint8_t idx = nand_ecc_precalc_table[sample];
    s->cp ^= idx & 0x3f;
    if (idx & 0x40) {
        s->lp[0] ^= uint16_t(~s->count);
        s->lp[1] ^= s->count;
    }
    s->count++;
    return sample;
}

void ecc_reset(EccState* s) {
    s->lp[0] = 0x0000;
    s->lp[1] = 0x0000;
    s->cp = 0x00;
    s->count = 0;
}

const VMStateDescription vmstate_ecc_state{
    .name = "ecc-state",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = ecc_state_fields,
};

}  // namespace zova
