// The bzip2 decompressor of DMG chunks.

#include <bzlib.h>

#include "host/block/formats/dmg.h"

namespace zova {
namespace {

// Decompresses a whole chunk in one call, with a bzip2 stream set up and ended inside it, so calls
// share no state. Success takes both the end of the stream and exactly `out_len` bytes.
int dmg_uncompress_bz2_do(const uint8_t* in, uint64_t in_len, uint8_t* out, uint64_t out_len) {
    bz_stream bzstream{};
    if (BZ2_bzDecompressInit(&bzstream, 0, 0) != BZ_OK) {
        return -1;
    }
    bzstream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
    bzstream.avail_in = unsigned(in_len);
    bzstream.next_out = reinterpret_cast<char*>(out);
    bzstream.avail_out = unsigned(out_len);
    const int ret = BZ2_bzDecompress(&bzstream);
    // Read before the stream is ended; bzip2 keeps the total in two 32-bit halves.
    const uint64_t total_out = (uint64_t(bzstream.total_out_hi32) << 32) + bzstream.total_out_lo32;
    BZ2_bzDecompressEnd(&bzstream);
    return ret == BZ_STREAM_END && total_out == out_len ? 0 : -1;
}

}  // namespace

constinit DmgUncompressFn dmg_uncompress_bz2 = dmg_uncompress_bz2_do;

}  // namespace zova
