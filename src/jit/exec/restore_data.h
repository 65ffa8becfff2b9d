// Restore data: the table after a block's host code that leads from a place in that code back to a guest instruction.
//
// It has a row for each instruction: the words that the target recorded, and the offset at which the instruction's
// host code ends. Each cell is the difference from the cell above, in signed LEB128.

#pragma once

#include <cstdint>

#include "jit/exec/translation_block.h"

namespace zova {

struct RestoreRow {
    InsnStartWords words{};
    uint64_t host_end = 0;
};

class RestoreWriter {
public:
    explicit RestoreWriter(uint8_t* out) : out_(out) {}

    void append(const RestoreRow& row);
    uint8_t* end() const { return out_; }

private:
    void put_sleb128(int64_t value);

    uint8_t* out_;
    RestoreRow previous_;
};

class RestoreReader {
public:
    explicit RestoreReader(const uint8_t* in) : in_(in) {}

    const RestoreRow& next();

private:
    int64_t get_sleb128();

    const uint8_t* in_;
    RestoreRow row_;
};

}  // namespace zova
