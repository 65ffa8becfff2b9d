// The LM4549 AC'97 codec as the PL041 drives it: a register file behind the AC-link slots and a playback path
// that collects 16-bit stereo samples and hands them to one output voice. It is a record that the controller
// embeds, not a device of its own.

#pragma once

#include <cstdint>

#include "base/util/callback.h"
#include "base/vmstate/vmstate.h"
#include "host/audio/audio.h"

namespace zova {

using lm4549_callback = Callback<void()>;

constexpr uint32_t LM4549_BUFFER_SIZE = 1024;

struct LM4549State {
    ZovaSoundCard card;
    SWVoiceOut* voice = nullptr;
    uint32_t voice_is_active = 0;
    uint16_t regfile[128] = {};
    uint16_t buffer[LM4549_BUFFER_SIZE] = {};
    uint32_t buffer_level = 0;
    lm4549_callback data_req_cb;
    uint32_t prev_level = 0;
};

/// The card takes its audiodev from `s->card`, which the controller's "audiodev" property sets.
void lm4549_init(LM4549State* s, lm4549_callback data_req);
/// Closes the voice and takes the card off its audio state, when the controller goes.
void lm4549_release(LM4549State* s);
uint32_t lm4549_read(LM4549State* s, uint32_t offset);
void lm4549_write(LM4549State* s, uint32_t offset, uint32_t value);
/// Samples in 20-bit form. 0 when the buffer has no room, which leaves them with the caller.
uint32_t lm4549_write_samples(LM4549State* s, uint32_t left, uint32_t right);

extern const VMStateDescription vmstate_lm4549_state;

}  // namespace zova
