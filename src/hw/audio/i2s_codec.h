// What a serial audio port and the codec on its I2S link share: the codec's rates, its flow control and its
// byte FIFOs, filled and drained by the port. The codec owns the record; the port makes its two lines when it
// attaches. Big lock.

#pragma once

#include <cstdint>

namespace zova {

struct IRQ;

struct I2SCodec {
    void* opaque = nullptr;

    /// Made by the port: the codec has taken the received data in, and has room for more to send.
    IRQ* rx_swallow = nullptr;
    IRQ* tx_start = nullptr;

    int tx_rate = 0;
    int cts = 0;  ///< the codec consumes transmit data
    int rx_rate = 0;
    int rts = 0;  ///< the codec drives receive data

    void (*set_rate)(void* opaque, int in, int out) = nullptr;
    /// The port has filled the output FIFO.
    void (*tx_swallow)(void* opaque) = nullptr;

    struct {
        uint8_t* fifo = nullptr;
        int len = 0;
        int start = 0;
        int size = 0;
    } in, out;
};

}  // namespace zova
