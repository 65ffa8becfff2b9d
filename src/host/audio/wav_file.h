// The header of the WAVE files that the wav back end and WAV capture write: 44 bytes before the PCM data, with
// the two lengths left 0 until the file is finished.

#pragma once

#include <cstring>

#include "base/util/byte_order.h"

namespace zova {

struct WavHeader {
    char riff[4];
    le32 riff_length;  ///< Data length + 36.
    char wave[4];
    char fmt[4];
    le32 fmt_length;
    le16 audio_format;
    le16 channels;
    le32 sample_rate;
    le32 byte_rate;
    le16 block_align;
    le16 bits_per_sample;
    char data[4];
    le32 data_length;
};
static_assert(sizeof(WavHeader) == 44);

/// Offsets of the two lengths that finishing the file patches.
inline constexpr long WAV_RIFF_LENGTH_OFFSET = 4;
inline constexpr long WAV_DATA_LENGTH_OFFSET = 40;

inline WavHeader wav_header(int channels, int freq, int bits) {
    WavHeader h{};
    memcpy(h.riff, "RIFF", 4);
    memcpy(h.wave, "WAVE", 4);
    memcpy(h.fmt, "fmt ", 4);
    memcpy(h.data, "data", 4);
    h.fmt_length = 16;
    h.audio_format = 1;
    const int block_align = channels * (bits >> 3);
    h.channels = uint16_t(channels);
    h.sample_rate = uint32_t(freq);
    h.byte_rate = uint32_t(freq * block_align);
    h.block_align = uint16_t(block_align);
    h.bits_per_sample = uint16_t(bits);
    return h;
}

}  // namespace zova
