// Wolfson WM8750 stereo codec: an I2C slave written in two-byte messages, with three output voices (speaker,
// headphone, mono mix) and three input voices, 4 KiB of buffered samples each way, and a data-request callback that
// tells the board how much it can take and give.

#include "hw/audio/wm8750.h"

#include <algorithm>
#include <cstring>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/audio/audio.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Turns two-byte I2C messages into register settings and moves stereo samples between the board
// and the host's audio voices through two byte buffers. Audio callbacks report how many bytes can
// be taken or given; the board hears this in samples and answers with the take and give functions,
// which touch a voice only when a buffer fills or runs empty or a request is met. Reopening the
// voices flushes queued output first. Reset must come before messages or samples, as it sets the
// pointers that the rest follows.
constexpr int IN_PORT_N = 3;
constexpr int OUT_PORT_N = 3;

/// The ADC and DAC rates of one sample-rate setting.
struct WM8750Rate {
    int adc_hz;
    int dac_hz;
};

// Indexed by SRATE bits 5:1.
constexpr WM8750Rate wm_rate_table[] = {
    {48000, 48000}, {48000, 48000}, {48000, 8000},  {48000, 8000},  {8000, 48000},  {8000, 48000},  {8000, 8000},
    {8000, 8000},   {12000, 12000}, {12000, 12000}, {16000, 16000}, {16000, 16000}, {32000, 32000}, {32000, 32000},
    {96000, 96000}, {96000, 96000}, {44100, 44100}, {44100, 44100}, {44100, 8018},  {44100, 8018},  {8018, 44100},
    {8018, 44100},  {8018, 8018},   {8018, 8018},   {11025, 11025}, {11025, 11025}, {22050, 22050}, {22050, 22050},
    {24000, 24000}, {24000, 24000}, {88200, 88200}, {88200, 88200},
};

// Loudest first, one entry for every three volume steps; the 43 entries cover indexes 0 to 127 / 3
// = 42.
constexpr uint8_t wm8750_vol_db_table[] = {
    255, 227, 203, 181, 161, 143, 128, 114, 102, 90, 81, 72, 64, 57, 51, 45, 40, 36, 32, 29, 26, 23,
    20,  18,  16,  14,  13,  11,  10,  9,   8,   7,  6,  6,  5,  5,  4,  4,  3,  3,  3,  2,  2,
};

struct WM8750State : I2CSlave {
    uint8_t i2c_data[2] = {};
    // Bytes received of the current message, 0 to 2, and so also the next free place in i2c_data.
    int32_t i2c_len = 0;
    ZovaSoundCard card;
    SWVoiceIn* adc_voice[IN_PORT_N] = {};
    SWVoiceOut* dac_voice[OUT_PORT_N] = {};
    // Nonzero when the voices are meant to be open; wm8750_reopen_voices acts on it.
    int32_t enable = 0;
    Callback<void(int free_out, int avail_in)> data_req;
    uint8_t data_in[4096] = {};
    uint8_t data_out[4096] = {};
    // Next byte to give. Input is loaded against the end of data_in, so 4096 means that nothing is
    // left.
    int32_t idx_in = 0;
    // Input bytes still to be given, including those already loaded into data_in.
    int32_t req_in = 0;
    // Bytes queued in data_out that have not been written to the voice.
    int32_t idx_out = 0;
    // Bytes the voice can take beyond those already queued.
    int32_t req_out = 0;
    // Points at a slot of dac_voice, not at the voice itself, so the choice survives closing and
    // reopening. The same holds for in and adc_voice.
    SWVoiceOut** out[2] = {};
    uint8_t outvol[7] = {};
    uint8_t outmute[2] = {};
    SWVoiceIn** in[2] = {};
    uint8_t invol[4] = {};
    uint8_t inmute[2] = {};
    // Set when the matching input select holds 3; that side then takes its voice from ds.
    uint8_t diff[2] = {};
    uint8_t pol = 0;
    uint8_t ds = 0;
    uint8_t monomix[2] = {};
    uint8_t alc = 0;
    uint8_t mute = 0;
    uint8_t path[4] = {};
    uint8_t mpath[2] = {};
    uint8_t power = 0;
    uint8_t format = 0;
    const WM8750Rate* rate = nullptr;
    // The rate as a table index, filled just before saving and read just after loading.
    uint8_t rate_vmstate = 0;
    int adc_hz = 0;
    int dac_hz = 0;
    // Zero means no external clock, in which case the rate register decides.
    int ext_adc_hz = 0;
    int ext_dac_hz = 0;
    int clock_master = 0;
};

// Volume 127 gives index 0 and level 255; 0x79 is 121, so 6 / 3 = 2 and level 203. Volume 0 ends
// at level 2, not 0: silence comes from the mute flags. The cap at 127 keeps the index from going
// negative.
uint8_t vol_db(uint8_t volume) { return wm8750_vol_db_table[(127 - std::min<int>(volume, 127)) / 3]; }

// Refills data_in from the selected voice, placing the data so that it ends at the buffer's end.
// With the buffer empty and req_in at 1000, idx_in becomes 3096 and 1000 bytes are read. A request
// above 4096 fills the whole buffer from 0, and a request of 0 leaves it empty.
void wm8750_in_load(WM8750State* s) {
    if (s->idx_in + s->req_in <= int(sizeof s->data_in)) {
        return;
    }
    s->idx_in = std::max(0, int(sizeof s->data_in) - s->req_in);
    AUD_read_in(*s->in[0], s->data_in + s->idx_in, sizeof s->data_in - size_t(s->idx_in));
}

// Writes the queued bytes to the output voice and empties the queue whatever the outcome. The loop
// is needed because the voice may accept only part of what it is offered.
void wm8750_out_flush(WM8750State* s) {
    int sent = 0;
    while (sent < s->idx_out) {
        const int written = int(AUD_write_out(*s->out[0], s->data_out + sent, size_t(s->idx_out - sent)));
        if (!written) {
            break;  // The rest is dropped.
        }
        sent += written;
    }
    s->idx_out = 0;
}

// Called by the audio layer with the bytes it has ready. One stereo frame of two 16-bit samples is
// 4 bytes, hence the shift by 2 before the board is told: 1024 bytes are 256 samples.
void wm8750_input_callback(WM8750State* s, int avail_b) {
    s->req_in = avail_b;
    if (s->data_req) {
        s->data_req(s->req_out >> 2, avail_b >> 2);
    }
}

// Called by the audio layer with the bytes it has room for. Bytes already queued use up part of
// that room: with 400 queued and 1000 free, req_out is 600 and the board is asked for 150 samples.
void wm8750_output_callback(WM8750State* s, int free_b) {
    // The queue alone fills the room, so it goes out at once and nothing more is requested.
    if (s->idx_out >= free_b) {
        s->idx_out = free_b;
        s->req_out = 0;
        wm8750_out_flush(s);
    } else {
        s->req_out = free_b - s->idx_out;
    }
    if (s->data_req) {
        s->data_req(s->req_out >> 2, s->req_in >> 2);
    }
}

// Pushes the mute flags and levels to all six voices. The input levels have 6 bits and are shifted
// to an 8-bit scale, so 0x17 becomes 92 and 0x3f becomes 252. The three input voices get equal
// levels, so selecting another input needs no call here. Output levels go through vol_db.
void wm8750_volume_update(WM8750State* s) {
    AUD_set_in_volume(s->adc_voice[0], s->mute, s->inmute[0] ? 0 : uint8_t(s->invol[0] << 2),
                      s->inmute[1] ? 0 : uint8_t(s->invol[1] << 2));
    AUD_set_in_volume(s->adc_voice[1], s->mute, s->inmute[0] ? 0 : uint8_t(s->invol[0] << 2),
                      s->inmute[1] ? 0 : uint8_t(s->invol[1] << 2));
    AUD_set_in_volume(s->adc_voice[2], s->mute, s->inmute[0] ? 0 : uint8_t(s->invol[0] << 2),
                      s->inmute[1] ? 0 : uint8_t(s->invol[1] << 2));
    // Speaker: LOUT2VOL and ROUT2VOL.
    AUD_set_out_volume(s->dac_voice[0], s->mute, s->outmute[0] ? 0 : vol_db(s->outvol[4]),
                       s->outmute[1] ? 0 : vol_db(s->outvol[5]));
    // Headphone: LOUT1VOL and ROUT1VOL.
    AUD_set_out_volume(s->dac_voice[1], s->mute, s->outmute[0] ? 0 : vol_db(s->outvol[2]),
                       s->outmute[1] ? 0 : vol_db(s->outvol[3]));
    // Mono mix: MONOOUTVOL on both sides.
    AUD_set_out_volume(s->dac_voice[2], s->mute, s->outmute[0] ? 0 : vol_db(s->outvol[6]),
                       s->outmute[0] ? 0 : vol_db(s->outvol[6]));
}

// Closes all voices and, if the codec is enabled, opens them at the current adc_hz and dac_hz.
// Those rates must therefore be computed before the call.
void wm8750_reopen_voices(WM8750State* s) {
    // Comes first, while the old voice is still there to take the queued samples.
    wm8750_out_flush(s);
    // The slot holds null when the voices were already closed, so both the pointer and what it
    // points at are checked.
    if (s->in[0] && *s->in[0]) {
        AUD_set_in_active(*s->in[0], false);
    }
    if (s->out[0] && *s->out[0]) {
        AUD_set_out_active(*s->out[0], false);
    }
    for (int i = 0; i < IN_PORT_N; i++) {
        AUD_close_in(&s->card, s->adc_voice[i]);
        s->adc_voice[i] = nullptr;
    }
    for (int i = 0; i < OUT_PORT_N; i++) {
        AUD_close_out(&s->card, s->dac_voice[i]);
        s->dac_voice[i] = nullptr;
    }
    if (!s->enable) {
        return;
    }
    // The format register does not change the voices: they always carry signed 16-bit stereo.
    AudioSettings in_fmt{.freq = s->adc_hz, .nchannels = 2, .fmt = AUDIO_FORMAT_S16, .endianness = 0};
    s->adc_voice[0] = AUD_open_in(&s->card, s->adc_voice[0], "wm8750.input1", s, hook<wm8750_input_callback>, &in_fmt);
    s->adc_voice[1] = AUD_open_in(&s->card, s->adc_voice[1], "wm8750.input2", s, hook<wm8750_input_callback>, &in_fmt);
    s->adc_voice[2] = AUD_open_in(&s->card, s->adc_voice[2], "wm8750.input3", s, hook<wm8750_input_callback>, &in_fmt);
    AudioSettings out_fmt{.freq = s->dac_hz, .nchannels = 2, .fmt = AUDIO_FORMAT_S16, .endianness = 0};
    s->dac_voice[0] =
        AUD_open_out(&s->card, s->dac_voice[0], "wm8750.speaker", s, hook<wm8750_output_callback>, &out_fmt);
    s->dac_voice[1] =
        AUD_open_out(&s->card, s->dac_voice[1], "wm8750.headphone", s, hook<wm8750_output_callback>, &out_fmt);
    // The mono mix is the same stereo stream.
    s->dac_voice[2] =
        AUD_open_out(&s->card, s->dac_voice[2], "wm8750.monomix", s, hook<wm8750_output_callback>, &out_fmt);
    // Newly opened voices know nothing of the levels set earlier, so these are applied before any
    // voice is made active.
    wm8750_volume_update(s);
    if (*s->in[0]) {
        AUD_set_in_active(*s->in[0], true);
    }
    if (*s->out[0]) {
        AUD_set_out_active(*s->out[0], true);
    }
}

// The converters' rates, from the rate register or the external clock.
void wm8750_clock_rates(WM8750State* s) {
    // Each converter is decided on its own. The external rate counts only when the codec is not
    // the clock master and that rate is nonzero.
    if (s->clock_master || !s->ext_dac_hz) {
        s->dac_hz = s->rate->dac_hz;
    } else {
        s->dac_hz = s->ext_dac_hz;
    }
    if (s->clock_master || !s->ext_adc_hz) {
        s->adc_hz = s->rate->adc_hz;
    } else {
        s->adc_hz = s->ext_adc_hz;
    }
}

// Recomputes the rates and reopens the voices only if the change came from the clock in use; ext
// tells whether it came from the external side. With a 44100 Hz external clock and clock_master at
// 0, a write to the rate register passes 0 and leaves the voices alone, while a new external rate
// passes 1 and reopens them.
void wm8750_clock_update(WM8750State* s, int ext) {
    wm8750_clock_rates(s);
    if (s->clock_master || (!s->ext_dac_hz && !s->ext_adc_hz)) {
        if (!ext) {
            wm8750_reopen_voices(s);
        }
    } else if (ext) {
        wm8750_reopen_voices(s);
    }
}

// Puts the registers and buffers into their starting state. It runs when the device is realized
// and again on a write to the reset register.
void wm8750_reset(WM8750State* s) {
    s->rate = &wm_rate_table[0];
    s->enable = 0;
    // The rate must be set by now, as it is read through the pointer, and enable is already 0, so
    // a reopening here closes the voices without opening new ones.
    wm8750_clock_update(s, 1);
    s->diff[0] = 0;
    s->diff[1] = 0;
    s->ds = 0;
    s->alc = 0;
    s->in[0] = &s->adc_voice[0];
    s->invol[0] = 0x17;
    s->invol[1] = 0x17;
    s->invol[2] = 0xc3;
    s->invol[3] = 0xc3;
    s->out[0] = &s->dac_voice[0];
    s->outvol[0] = 0xff;
    s->outvol[1] = 0xff;
    s->outvol[2] = 0x79;
    s->outvol[3] = 0x79;
    s->outvol[4] = 0x79;
    s->outvol[5] = 0x79;
    s->outvol[6] = 0x79;
    s->inmute[0] = 0;
    s->inmute[1] = 0;
    s->outmute[0] = 0;
    s->outmute[1] = 0;
    s->mute = 1;
    s->path[0] = 0;
    s->path[1] = 0;
    s->path[2] = 0;
    s->path[3] = 0;
    s->mpath[0] = 0;
    s->mpath[1] = 0;
    s->format = 0x0a;
    // Marks the input buffer as empty, so the first sample asked for triggers a load.
    s->idx_in = sizeof s->data_in;
    s->req_in = 0;
    s->idx_out = 0;
    s->req_out = 0;
    // Must follow the levels and mute flags above, which it passes to the voices.
    wm8750_volume_update(s);
    s->i2c_len = 0;
}

// A new write transfer starts a new message, which also discards a first byte left without its
// second. Other events leave the count alone.
int wm8750_event(I2CSlave* i2c, i2c_event event) {
    auto* s = static_cast<WM8750State*>(i2c);
    switch (event) {
    case I2C_START_SEND: s->i2c_len = 0; break;
    default: break;
    }
    return 0;
}

enum : uint8_t {
    WM8750_LINVOL = 0x00,
    WM8750_RINVOL = 0x01,
    WM8750_LOUT1V = 0x02,
    WM8750_ROUT1V = 0x03,
    WM8750_ADCDAC = 0x05,
    WM8750_IFACE = 0x07,
    WM8750_SRATE = 0x08,
    WM8750_LDAC = 0x0a,
    WM8750_RDAC = 0x0b,
    WM8750_BASS = 0x0c,
    WM8750_TREBLE = 0x0d,
    WM8750_RESET = 0x0f,
    WM8750_3D = 0x10,
    WM8750_ALC1 = 0x11,
    WM8750_ALC2 = 0x12,
    WM8750_ALC3 = 0x13,
    WM8750_NGATE = 0x14,
    WM8750_LADC = 0x15,
    WM8750_RADC = 0x16,
    WM8750_ADCTL1 = 0x17,
    WM8750_ADCTL2 = 0x18,
    WM8750_PWR1 = 0x19,
    WM8750_PWR2 = 0x1a,
    WM8750_ADCTL3 = 0x1b,
    WM8750_ADCIN = 0x1f,
    WM8750_LADCIN = 0x20,
    WM8750_RADCIN = 0x21,
    WM8750_LOUTM1 = 0x22,
    WM8750_LOUTM2 = 0x23,
    WM8750_ROUTM1 = 0x24,
    WM8750_ROUTM2 = 0x25,
    WM8750_MOUTM1 = 0x26,
    WM8750_MOUTM2 = 0x27,
    WM8750_LOUT2V = 0x28,
    WM8750_ROUT2V = 0x29,
    WM8750_MOUTV = 0x2a,
};

// Collects one byte per call and acts once the second is in. Further bytes are refused with 1
// until a start event or a reset brings i2c_len back to 0.
int wm8750_send(I2CSlave* i2c, uint8_t data) {
    auto* s = static_cast<WM8750State*>(i2c);
    if (s->i2c_len >= 2) {
        return 1;  // A message has two bytes.
    }
    s->i2c_data[s->i2c_len++] = data;
    if (s->i2c_len != 2) {
        return 0;
    }
    // The first byte holds a 7-bit register number and, in its lowest bit, the top bit of a 9-bit
    // value. Bytes 0x32 and 0xc0 give register 0x19 and value 0x0c0.
    const uint8_t cmd = s->i2c_data[0] >> 1;
    const uint16_t value = uint16_t(((s->i2c_data[0] << 8) | s->i2c_data[1]) & 0x1ff);
    switch (cmd) {
    case WM8750_LADCIN:
        // Bits 7:6 name voice 0, 1 or 2. The value 3 is no voice index but selects differential
        // input, where ds picks voice 0 or 1.
        s->diff[0] = ((value >> 6) & 3) == 3;
        s->in[0] = s->diff[0] ? &s->adc_voice[0 + s->ds * 1] : &s->adc_voice[(value >> 6) & 3];
        break;
    case WM8750_RADCIN:
        s->diff[1] = ((value >> 6) & 3) == 3;
        s->in[1] = s->diff[1] ? &s->adc_voice[0 + s->ds * 1] : &s->adc_voice[(value >> 6) & 3];
        break;
    case WM8750_ADCIN:
        s->ds = (value >> 8) & 1;
        // A side in differential mode took its voice from the old ds, so it has to be pointed
        // anew.
        if (s->diff[0]) {
            s->in[0] = &s->adc_voice[0 + s->ds * 1];
        }
        if (s->diff[1]) {
            s->in[1] = &s->adc_voice[0 + s->ds * 1];
        }
        s->monomix[0] = (value >> 6) & 3;
        break;
    case WM8750_ADCTL1: s->monomix[1] = (value >> 1) & 1; break;
    case WM8750_PWR1:
        // Enabled only if bits 8:6 are exactly 011: 0x0c0 opens the voices, while 0x1c0 or 0x040
        // closes them.
        s->enable = ((value >> 6) & 7) == 3;
        wm8750_reopen_voices(s);
        break;
    case WM8750_LINVOL:
        s->inmute[0] = (value >> 7) & 1;
        s->invol[0] = value & 0x3f;
        wm8750_volume_update(s);
        break;
    case WM8750_RINVOL:
        s->inmute[1] = (value >> 7) & 1;
        s->invol[1] = value & 0x3f;
        wm8750_volume_update(s);
        break;
    case WM8750_ADCDAC:
        s->pol = (value >> 5) & 3;
        s->mute = (value >> 3) & 1;
        wm8750_volume_update(s);
        break;
    case WM8750_ADCTL3: break;
    case WM8750_LADC:
        s->invol[2] = value & 0xff;
        wm8750_volume_update(s);
        break;
    case WM8750_RADC:
        s->invol[3] = value & 0xff;
        wm8750_volume_update(s);
        break;
    case WM8750_ALC1: s->alc = (value >> 7) & 3; break;
    case WM8750_NGATE:
    case WM8750_3D: break;
    case WM8750_LDAC:
        s->outvol[0] = value & 0xff;
        wm8750_volume_update(s);
        break;
    case WM8750_RDAC:
        s->outvol[1] = value & 0xff;
        wm8750_volume_update(s);
        break;
    case WM8750_BASS: break;
    case WM8750_LOUTM1:
        s->path[0] = (value >> 8) & 1;
        wm8750_volume_update(s);
        break;
    case WM8750_LOUTM2:
        s->path[1] = (value >> 8) & 1;
        wm8750_volume_update(s);
        break;
    case WM8750_ROUTM1:
        s->path[2] = (value >> 8) & 1;
        wm8750_volume_update(s);
        break;
    case WM8750_ROUTM2:
        s->path[3] = (value >> 8) & 1;
        wm8750_volume_update(s);
        break;
    case WM8750_MOUTM1:
        s->mpath[0] = (value >> 8) & 1;
        wm8750_volume_update(s);
        break;
    case WM8750_MOUTM2:
        s->mpath[1] = (value >> 8) & 1;
        wm8750_volume_update(s);
        break;
    case WM8750_LOUT1V:
        s->outvol[2] = value & 0x7f;
        wm8750_volume_update(s);
        break;
    case WM8750_LOUT2V:
        s->outvol[4] = value & 0x7f;
        wm8750_volume_update(s);
        break;
    case WM8750_ROUT1V:
        s->outvol[3] = value & 0x7f;
        wm8750_volume_update(s);
        break;
    case WM8750_ROUT2V:
        s->outvol[5] = value & 0x7f;
        wm8750_volume_update(s);
        break;
    case WM8750_MOUTV:
        s->outvol[6] = value & 0x7f;
        wm8750_volume_update(s);
        break;
    case WM8750_ADCTL2: break;
    case WM8750_PWR2:
        s->power = value & 0x7e;
        wm8750_volume_update(s);
        break;
    case WM8750_IFACE:
        s->format = uint8_t(value);
        s->clock_master = (value >> 6) & 1;
        wm8750_clock_update(s, s->clock_master);
        break;
    case WM8750_SRATE:
        // Five bits give an index from 0 to 31, which matches the table's 32 rows. A value of 0x20
        // selects row 16, 44100 Hz both ways.
        s->rate = &wm_rate_table[(value >> 1) & 0x1f];
        wm8750_clock_update(s, 0);
        break;
    // Also clears i2c_len, so the next byte begins a new message even without a start event.
    case WM8750_RESET: wm8750_reset(s); break;
    default: break;  // Registers 0x2b and above, and the rest, are ignored.
    }
    return 0;
}

uint8_t wm8750_recv(I2CSlave*) { return 0x00; }

// A pointer means nothing in another process, so the row number is saved instead; it is at most 31
// and fits the byte.
int wm8750_pre_save(WM8750State* s) {
    s->rate_vmstate = uint8_t(s->rate - wm_rate_table);
    return 0;
}

// Turns the saved row number back into a pointer, checks the positions and rebuilds the voices. A
// bad position fails the load before any voice is touched.
int wm8750_post_load(WM8750State* s, int) {
    s->rate = &wm_rate_table[s->rate_vmstate & 0x1f];
    // Indexes into the 4096-byte buffers come from the stream. Samples move 4 bytes at a time, and the output
    // buffer is flushed as soon as it is full, so a full one is never saved.
    if (s->idx_in < 0 || s->idx_in > int(sizeof s->data_in) || s->idx_in % 4 || s->idx_out < 0 ||
        s->idx_out >= int(sizeof s->data_out) || s->idx_out % 4 || s->i2c_len < 0 || s->i2c_len > 2) {
        return -EINVAL;
    }
    // The voices are not part of the state: an enabled codec opens them anew.
    wm8750_clock_rates(s);
    // Called directly, because wm8750_clock_update may decide that no reopening is needed. The
    // rates have just been recomputed, and a disabled codec ends up with its voices closed.
    wm8750_reopen_voices(s);
    return 0;
}

constexpr VMStateField wm8750_fields[] = {
    VMSTATE(WM8750State, i2c_data),
    VMSTATE(WM8750State, i2c_len),
    VMSTATE(WM8750State, enable),
    VMSTATE(WM8750State, idx_in),
    VMSTATE(WM8750State, req_in),
    VMSTATE(WM8750State, idx_out),
    VMSTATE(WM8750State, req_out),
    VMSTATE(WM8750State, outvol),
    VMSTATE(WM8750State, outmute),
    VMSTATE(WM8750State, invol),
    VMSTATE(WM8750State, inmute),
    VMSTATE(WM8750State, diff),
    VMSTATE(WM8750State, pol),
    VMSTATE(WM8750State, ds),
    VMSTATE(WM8750State, monomix),
    VMSTATE(WM8750State, alc),
    VMSTATE(WM8750State, mute),
    VMSTATE(WM8750State, path),
    VMSTATE(WM8750State, mpath),
    VMSTATE(WM8750State, format),
    VMSTATE(WM8750State, power),
    VMSTATE(WM8750State, rate_vmstate),
    VMSTATE_PARENT(WM8750State, I2CSlave, vmstate_i2c_slave),
};

constexpr VMStateDescription wm8750_vmstate{
    .name = "wm8750",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = nullptr,
    .post_load = hook<wm8750_post_load>,
    .pre_save = hook<wm8750_pre_save>,
    .fields = wm8750_fields,
};

// The reset gives rate, in[0] and out[0] valid targets before the first message or sample arrives.
void wm8750_realize(Device* dev, Error**) {
    auto* s = static_cast<WM8750State*>(dev);
    audio_register_sound_card("wm8750", &s->card);
    wm8750_reset(s);
}

constexpr Property wm8750_properties[] = {PROPERTY(WM8750State, card, "audiodev")};

void wm8750_class_init(I2CSlaveClass* sc) {
    sc->realize = wm8750_realize;
    sc->event = wm8750_event;
    sc->recv = wm8750_recv;
    sc->send = wm8750_send;
    sc->vmsd = &wm8750_vmstate;
    sc->categories |= DEVICE_CATEGORY_SOUND;
    device_class_set_props(sc, wm8750_properties);
}

const TypeRegistration<WM8750State, I2CSlaveClass> wm8750_type{{
    .name = "wm8750",
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<wm8750_class_init>,
}};

}  // namespace

// Replaces the earlier callback. The audio callbacks test it before each call, so the codec also
// works with none set.
void wm8750_set_data_request_cb(I2CSlave* dev, Callback<void(int free_out, int avail_in)> request) {
    static_cast<WM8750State*>(dev)->data_req = request;
}

// Queues one stereo frame, 4 bytes, and takes it off the outstanding request.
void wm8750_take_sample(I2CSlave* dev, uint32_t sample) {
    auto* s = static_cast<WM8750State*>(dev);
    memcpy(s->data_out + s->idx_out, &sample, 4);
    s->req_out -= 4;
    s->idx_out += 4;
    // A full buffer has to be emptied before the next sample, and a met request means that the
    // voice has room for all that is queued. A request of 150 samples is thus written in one go
    // after the 150th.
    if (s->idx_out >= int(sizeof s->data_out) || s->req_out <= 0) {
        wm8750_out_flush(s);
    }
}

// Returns the next stereo frame and loads more input only when the buffer has run out. If nothing
// is available even then, a fixed value is returned and the counters stay as they are.
uint32_t wm8750_give_sample(I2CSlave* dev) {
    auto* s = static_cast<WM8750State*>(dev);
    if (s->idx_in >= int(sizeof s->data_in)) {
        wm8750_in_load(s);
        if (s->idx_in >= int(sizeof s->data_in)) {
            return 0x80008000;  // Silence in offset binary.
        }
    }
    uint32_t sample;
    memcpy(&sample, s->data_in + s->idx_in, 4);
    s->req_in -= 4;
    s->idx_in += 4;
    return sample;
}

// Lets the caller write samples straight into the output buffer. The space counts as queued at
// once, 256 samples as 1024 bytes, so it must be filled before anything flushes. Nothing is
// flushed here, even if the request is now met.
void* wm8750_reserve_output(I2CSlave* dev, int samples) {
    auto* s = static_cast<WM8750State*>(dev);
    void* place = s->data_out + s->idx_out;
    s->idx_out += samples << 2;
    s->req_out -= samples << 2;
    return place;
}

// Sends what is queued without waiting for a full buffer or a met request. req_out is left alone
// until the next output callback recomputes it.
void wm8750_flush_output(I2CSlave* dev) { wm8750_out_flush(static_cast<WM8750State*>(dev)); }

// One external rate serves both converters, and 0 makes them follow the rate register. While the
// codec is clock master the rate is stored but not used.
void wm8750_set_ext_clock(I2CSlave* dev, int hz) {
    auto* s = static_cast<WM8750State*>(dev);
    s->ext_adc_hz = hz;
    s->ext_dac_hz = hz;
    wm8750_clock_update(s, 1);
}

}  // namespace zova
