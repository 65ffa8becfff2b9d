// What the targets that build a machine share: starting it from a command line, placing its PCI BARs as
// firmware would, the folder that its options may name, moving its clock within bounds, and reading an input.

#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/callback.h"

namespace zova {
struct AioContext;
struct Object;
}  // namespace zova

namespace zova::fuzz {

std::vector<std::string> split_words(std::string_view text);

/// Starts the machine of `args` on the test accelerator, with no default devices and a character device
/// "fuzz-chr" (the serial port's, unless `args` gives it to a device). "@dir@" in `args` stands for an empty
/// folder that this makes, emptied after each input (machine_empty_folder) and removed at exit. False, having
/// said why, when the folder cannot be made.
bool machine_start(std::string_view args);

/// Empties the folder of "@dir@": what an input left there would be there for the next.
void machine_empty_folder();

/// Places every BAR of every PCI device under `root`, as firmware would, and lets the devices decode and master
/// the bus. Memory BARs go from `pci_memory`, I/O ones from the bottom of the port window; a bridge gets the next
/// bus number and windows over what is behind it.
void assign_pci_bars(Object* root, uint64_t pci_memory);

/// Moves the virtual clock on by `step`, a timer deadline at a time, within the bounds of one input: a thousand
/// changes of the memory map and 2^18 deadlines in all, after which the clock stands still. Each input's child
/// starts with the whole budget. The disk's clock moves as far.
void step_clock(int64_t step);

/// Runs `callback` in the thread of `ctx`, an I/O thread's context, and waits for it without the big lock, as the
/// main loop waits in its poll: the thread may take that lock, for a device's registers or an interrupt, while it
/// holds its context's lock, which the main thread therefore never waits for under the big lock. Main thread only.
void run_in_context(AioContext* ctx, Closure<void()> callback);

/// Reads an input front to back.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> input) : input_(input) {}

    bool done() const { return at_ >= input_.size(); }

    /// Little-endian; past the end the bytes are zeros.
    uint64_t take(unsigned bytes) {
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes; i++) {
            value |= uint64_t{byte()} << (8 * i);
        }
        return value;
    }

    std::span<const uint8_t> take_bytes(size_t count) {
        const size_t from = std::min(at_, input_.size());
        const size_t n = std::min(count, input_.size() - from);
        at_ += n;
        return input_.subspan(from, n);
    }

private:
    uint8_t byte() { return at_ < input_.size() ? input_[at_++] : 0; }

    std::span<const uint8_t> input_;
    size_t at_ = 0;
};

}  // namespace zova::fuzz
