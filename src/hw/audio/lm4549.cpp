// The LM4549 AC'97 codec's registers and playback buffer.

#include "hw/audio/lm4549.h"
#include "base/util/hook.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace zova {
namespace {

// Keeps the codec's register file and queues guest samples in a fixed buffer that feeds a host
// voice. lm4549_write_samples fills the buffer and pushes it to the voice once it is full; the
// voice may take only part, and the rest waits at the front. The voice's callback retries a full
// buffer, then asks the device for more data through data_req_cb. Writing the DAC rate register
// reopens the voice, and so does loading saved state. The enum values index regfile directly,
// without halving.
enum : uint32_t {
    LM4549_Reset = 0x00,
    LM4549_Master_Volume = 0x02,
    LM4549_Line_Out_Volume = 0x04,
    LM4549_Master_Volume_Mono = 0x06,
    LM4549_PC_Beep_Volume = 0x0a,
    LM4549_Phone_Volume = 0x0c,
    LM4549_Mic_Volume = 0x0e,
    LM4549_Line_In_Volume = 0x10,
    LM4549_CD_Volume = 0x12,
    LM4549_Video_Volume = 0x14,
    LM4549_Aux_Volume = 0x16,
    LM4549_PCM_Out_Volume = 0x18,
    LM4549_Record_Select = 0x1a,
    LM4549_Record_Gain = 0x1c,
    LM4549_General_Purpose = 0x20,
    LM4549_3D_Control = 0x22,
    LM4549_Powerdown_Ctrl_Stat = 0x26,
    LM4549_Ext_Audio_ID = 0x28,
    LM4549_Ext_Audio_Stat_Ctrl = 0x2a,
    LM4549_PCM_Front_DAC_Rate = 0x2c,
    LM4549_PCM_ADC_Rate = 0x32,
    LM4549_Vendor_ID1 = 0x7c,
    LM4549_Vendor_ID2 = 0x7e,
};

// Sets only the registers named here; other regfile slots, the sample buffer and the voice stay as
// they are.
void lm4549_reset(LM4549State* s) {
    uint16_t* r = s->regfile;
    r[LM4549_Reset] = 0x0d50;
    r[LM4549_Master_Volume] = 0x8008;
    r[LM4549_Line_Out_Volume] = 0x8000;
    r[LM4549_Master_Volume_Mono] = 0x8000;
    r[LM4549_PC_Beep_Volume] = 0x0000;
    r[LM4549_Phone_Volume] = 0x8008;
    r[LM4549_Mic_Volume] = 0x8008;
    r[LM4549_Line_In_Volume] = 0x8808;
    r[LM4549_CD_Volume] = 0x8808;
    r[LM4549_Video_Volume] = 0x8808;
    r[LM4549_Aux_Volume] = 0x8808;
    r[LM4549_PCM_Out_Volume] = 0x8808;
    r[LM4549_Record_Select] = 0x0000;
    r[LM4549_Record_Gain] = 0x8000;
    r[LM4549_General_Purpose] = 0x0000;
    r[LM4549_3D_Control] = 0x0101;
    r[LM4549_Powerdown_Ctrl_Stat] = 0x000f;
    r[LM4549_Ext_Audio_ID] = 0x0001;
    r[LM4549_Ext_Audio_Stat_Ctrl] = 0x0000;
    // 0xbb80 is 48000, the rate at which lm4549_init opens the voice.
    r[LM4549_PCM_Front_DAC_Rate] = 0xbb80;
    r[LM4549_PCM_ADC_Rate] = 0xbb80;
    r[LM4549_Vendor_ID1] = 0x4e53;
    r[LM4549_Vendor_ID2] = 0x4331;
}

void lm4549_audio_out_callback(LM4549State* s, int free);

// Passes in the current voice and stores the one returned, so the same call serves the first open
// and later rate changes. Two channels match the left and right pairs in the buffer.
void lm4549_open_voice(LM4549State* s, int freq) {
    const AudioSettings as{.freq = freq, .nchannels = 2, .fmt = AUDIO_FORMAT_S16, .endianness = 0};
    s->voice = AUD_open_out(&s->card, s->voice, "lm4549.out", s, hook<lm4549_audio_out_callback>, &as);
}

void lm4549_audio_transfer(LM4549State* s) {
    AUD_set_out_active(s->voice, true);
    s->voice_is_active = 1;
    const uint32_t written_bytes = uint32_t(AUD_write_out(s->voice, s->buffer, s->buffer_level * sizeof(uint16_t)));
    // The voice counts bytes and the buffer counts 16-bit samples. With 100 samples queued, 200
    // bytes are offered; if 120 are taken, 60 samples are gone and 40 move to the front.
    const uint32_t written_samples = written_bytes >> 1;
    s->buffer_level -= written_samples;
    if (s->buffer_level > 0) {
        memmove(s->buffer, s->buffer + written_samples, s->buffer_level * sizeof(uint16_t));
    }
}

void lm4549_audio_out_callback(LM4549State* s, int) {
    const uint32_t prev_level = s->prev_level;
    // Nothing arrived since the last call: the guest has stopped playing.
    if (s->buffer_level == prev_level) {
        AUD_set_out_active(s->voice, false);
        s->voice_is_active = 0;
    }
    // Saved before the transfer lowers the level, so the next call compares against the level from
    // before draining.
    s->prev_level = s->buffer_level;
    if (s->buffer_level == LM4549_BUFFER_SIZE) {
        lm4549_audio_transfer(s);
        if (s->data_req_cb) {
            s->data_req_cb();
        }
    }
}

// Rejects a level that would index past the buffer or split a pair, then rebuilds the voice, which
// is not among the saved fields, from the restored rate register.
int lm4549_post_load(LM4549State* s, int) {
    // Samples are stored in left and right pairs.
    if (s->buffer_level > LM4549_BUFFER_SIZE || s->buffer_level % 2) {
        return -EINVAL;
    }
    lm4549_open_voice(s, s->regfile[LM4549_PCM_Front_DAC_Rate]);
    if (s->voice_is_active == 1) {
        lm4549_audio_out_callback(s, int(AUD_out_buffer_size(s->voice)));
    }
    return 0;
}

constexpr VMStateField lm4549_fields[] = {
    VMSTATE(LM4549State, voice_is_active),
    VMSTATE(LM4549State, regfile),
    VMSTATE(LM4549State, buffer),
    VMSTATE(LM4549State, buffer_level),
};

}  // namespace

const VMStateDescription vmstate_lm4549_state{
    .name = "lm4549_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<lm4549_post_load>,
    .fields = lm4549_fields,
};

uint32_t lm4549_read(LM4549State* s, uint32_t offset) {
    assert(offset < 128 && "offset < 128");
    return s->regfile[offset];
}

void lm4549_write(LM4549State* s, uint32_t offset, uint32_t value) {
    assert(offset < 128 && "offset < 128");
    uint16_t* r = s->regfile;
    switch (offset) {
    case LM4549_Reset: lm4549_reset(s); break;
    case LM4549_PCM_Front_DAC_Rate:
        r[LM4549_PCM_Front_DAC_Rate] = uint16_t(value);
        // Variable rate is not checked: the voice takes the rate as written.
        lm4549_open_voice(s, int(value & 0xffff));
        break;
    case LM4549_Powerdown_Ctrl_Stat:
        // The low four bits are status that the guest cannot change: with 0x000f stored, writing
        // 0x1230 leaves 0x123f.
        value &= ~0xfu;
        value |= r[LM4549_Powerdown_Ctrl_Stat] & 0xf;
        r[LM4549_Powerdown_Ctrl_Stat] = uint16_t(value);
        break;
    case LM4549_Ext_Audio_ID:
    case LM4549_Vendor_ID1:
    case LM4549_Vendor_ID2: break;  // Read only.
    default: r[offset] = uint16_t(value); break;
    }
}

// Returns 1 if the pair was queued and 0 if there was no room, in which case nothing is stored and
// the caller still holds the pair.
uint32_t lm4549_write_samples(LM4549State* s, uint32_t left, uint32_t right) {
    if (s->buffer_level > LM4549_BUFFER_SIZE - 2) {
        return 0;
    }
    // The codec takes 20-bit samples; the voice plays 16 bits of them.
    s->buffer[s->buffer_level++] = uint16_t(left >> 4);
    s->buffer[s->buffer_level++] = uint16_t(right >> 4);
    if (s->buffer_level == LM4549_BUFFER_SIZE) {
        lm4549_audio_transfer(s);
    }
    return 1;
}

void lm4549_init(LM4549State* s, lm4549_callback data_req_cb) {
    s->data_req_cb = data_req_cb;
    lm4549_reset(s);
    // The card must be registered before the voice is opened on it.
    audio_register_sound_card("lm4549", &s->card);
    lm4549_open_voice(s, 48000);
    AUD_set_out_volume(s->voice, false, 255, 255);
    s->voice_is_active = 0;
    memset(s->buffer, 0, sizeof s->buffer);
    s->buffer_level = 0;
}

void lm4549_release(LM4549State* s) {
    // Clears the pointer as the voice is closed, and does so before the card it belongs to is
    // unregistered.
    AUD_close_out(&s->card, std::exchange(s->voice, nullptr));
    s->voice_is_active = 0;
    audio_unregister_sound_card(&s->card);
}

}  // namespace zova
