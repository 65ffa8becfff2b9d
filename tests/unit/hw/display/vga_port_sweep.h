// Sweeps of a VGA's byte ports, for the tests of the cards built on it: every register written with zeros and ones
// and read again after a reset, with the trace events; each digest takes in the card's saved state, in hex, before
// the sweep's reset and at its end, which holds what no port reads back.

#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/machine/device/register_sweep.h"

namespace zova {

struct VgaPortSweep {
    std::function<uint8_t(uint32_t port)> in;
    std::function<void(uint32_t port, uint8_t value)> out;
    /// The card's saved state.
    std::function<std::vector<uint8_t>()> save;
    /// The trace events, by glob, whose lines go into the transcripts.
    const char* traces;

    std::string state() const {
        std::string text;
        char hex[4];
        for (uint8_t b : save()) {
            snprintf(hex, sizeof(hex), "%02x", b);
            text += hex;
        }
        return text + "\n";
    }

    /// The digest of a sweep of the `size` byte registers that `read` and `write` reach.
    uint64_t sweep(hwaddr size, const std::function<uint32_t(hwaddr)>& read,
                   const std::function<void(hwaddr, uint8_t)>& write, const std::function<void()>& reset) const {
        std::string before_reset;
        std::string text = register_sweep_transcript({
            .size = size,
            .step = 1,
            .access = 1,
            .read = [&](hwaddr offset, unsigned) { return read(offset); },
            .write = [&](hwaddr offset, uint32_t value, unsigned) { write(offset, uint8_t(value)); },
            .reset =
                [&] {
                    before_reset = state();
                    reset();
                },
            .traces = {traces},
        });
        return register_sweep_digest(before_reset + text + state());
    }

    /// The same of the `size` registers behind the index port `index_port` and its data port after it.
    uint64_t indexed(uint32_t index_port, hwaddr size, const std::function<void()>& reset) const {
        return sweep(
            size,
            [&](hwaddr index) {
                out(index_port, uint8_t(index));
                return in(index_port + 1);
            },
            [&](hwaddr index, uint8_t value) {
                out(index_port, uint8_t(index));
                out(index_port + 1, value);
            },
            reset);
    }
};

}  // namespace zova
