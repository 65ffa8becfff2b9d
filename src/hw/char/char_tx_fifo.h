// The transmit side that UARTs share: a byte that the character device cannot take at once waits in a small FIFO,
// whose fill the UART shows in its status bits so that a driver waits, and a watch sends it when the device has
// room. A peer that stops reading slows the guest's output this way, and never holds the vCPU inside a register
// write with the big lock taken.
//
// The UART owns the record and calls it with the big lock held; the watch runs in the main loop, with it too. The
// record removes its watch when it is destroyed, so a UART that goes away leaves nothing that would send for it.

#pragma once

#include <glib.h>

#include <array>
#include <cstdint>

#include "base/util/callback.h"
#include "base/vmstate/description.h"
#include "host/chardev/char_fe.h"

namespace zova {

struct CharTxFifo {
    static constexpr int32_t MAX_DEPTH = 256;

    CharTxFifo() = default;
    CharTxFifo(const CharTxFifo&) = delete;
    CharTxFifo& operator=(const CharTxFifo&) = delete;
    ~CharTxFifo();

    /// Bytes that the character device has not taken yet, oldest first. `count` and `data` are saved.
    std::array<uint8_t, MAX_DEPTH> data = {};
    int32_t count = 0;
    /// The most bytes the UART's FIFO can hold, in any mode; a stream that holds more is refused.
    int32_t capacity = 1;
    guint watch_tag = 0;
    CharFrontEnd* chr = nullptr;
    /// Called after the watch has sent bytes, so that the UART's flags and interrupts follow.
    Callback<void()> drained;
};

void char_tx_fifo_init(CharTxFifo* f, CharFrontEnd* chr, int32_t capacity, Callback<void()> drained);
/// Whether `depth` more bytes (the FIFO's depth in the UART's present mode) would not fit.
inline bool char_tx_fifo_full(const CharTxFifo* f, int32_t depth) { return f->count >= depth; }
inline bool char_tx_fifo_empty(const CharTxFifo* f) { return f->count == 0; }
/// Queues `len` bytes and sends what the device takes now. Under record and replay they go at once, in full. The
/// caller has checked that they fit; `drained` is not called from here.
void char_tx_fifo_push(CharTxFifo* f, const uint8_t* buf, int32_t len);
/// Forgets the waiting bytes, as a FIFO reset does.
void char_tx_fifo_clear(CharTxFifo* f);

/// The waiting bytes, for a subsection that a UART sends only when `count` is not zero. Loading checks the count
/// and arms the watch.
extern const VMStateDescription char_tx_fifo_vmstate;

}  // namespace zova
