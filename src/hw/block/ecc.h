// The Hamming code accumulator of NAND controllers: each data byte the controller moves is digested, and its
// ECC registers are made from the column parity, the line parity pair and the count.

#pragma once

#include <cstdint>

#include "base/vmstate/vmstate.h"

namespace zova {

struct EccState {
    uint8_t cp = 0;       ///< Column parity, 6 bits.
    uint16_t lp[2] = {};  ///< Line parity pair.
    uint16_t count = 0;   ///< Bytes digested.
};

/// Feeds one byte and returns it unchanged.
uint8_t ecc_digest(EccState* s, uint8_t sample);
/// Starts a new computation.
void ecc_reset(EccState* s);

/// For controllers that embed the accumulator in their own saved state.
extern const VMStateDescription vmstate_ecc_state;

}  // namespace zova
