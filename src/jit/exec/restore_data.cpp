// Encoding and decoding a block's restore data.

#include "jit/exec/restore_data.h"

namespace zova {
namespace {

constexpr int GROUP_BITS = 7;
constexpr uint8_t GROUP_MASK = 0x7f;
constexpr uint8_t SIGN = 0x40;
constexpr uint8_t MORE = 0x80;

}  // namespace

void RestoreWriter::append(const RestoreRow& row) {
    for (int i = 0; i < INSN_START_WORDS; i++) {
        put_sleb128(row.words[i] - previous_.words[i]);
    }
    put_sleb128(row.host_end - previous_.host_end);
    previous_ = row;
}

void RestoreWriter::put_sleb128(int64_t value) {
    for (bool more = true; more;) {
        const uint8_t group = value & GROUP_MASK;
        value >>= GROUP_BITS;
        more = value != (group & SIGN ? -1 : 0);
        *out_++ = more ? group | MORE : group;
    }
}

const RestoreRow& RestoreReader::next() {
    for (uint64_t& word : row_.words) {
        word += get_sleb128();
    }
    row_.host_end += get_sleb128();
    return row_;
}

int64_t RestoreReader::get_sleb128() {
    uint64_t value = 0;
    int shift = 0;
    uint8_t byte;
    do {
        byte = *in_++;
        value |= uint64_t(byte & GROUP_MASK) << shift;
        shift += GROUP_BITS;
    } while (byte & MORE);
    return shift < 64 && (byte & SIGN) ? value | ~uint64_t{0} << shift : value;
}

}  // namespace zova
