// The "none" back end: consumes playback and produces silent recording at the pace of the guest's clock.

#include <climits>

#include "host/audio/audio_int.h"

namespace zova {
namespace {

// Discards playback and fills recordings with silence, with a RateControl in each voice deciding
// how many bytes a call may move. Init and each enable start that control, and no_write and
// no_read then draw on it. The buffering around them is left to the core's generic helpers named
// in the operation table.
struct NoVoiceOut : HWVoiceOut {
    RateControl rate;
};

struct NoVoiceIn : HWVoiceIn {
    RateControl rate;
};

// The data pointer goes unused: the samples are dropped, and the admitted byte count is reported
// as written.
size_t no_write(HWVoiceOut* hw, void*, size_t len) {
    return rate_control_take(&static_cast<NoVoiceOut*>(hw)->rate, &hw->info, len);
}

int no_init_out(HWVoiceOut* hw, AudioSettings* as, void*) {
    audio_pcm_info_set(&hw->info, as);
    hw->samples = 1024;
    rate_control_start(&static_cast<NoVoiceOut*>(hw)->rate);
    return 0;
}

void no_fini_out(HWVoiceOut*) {}

void no_enable_out(HWVoiceOut* hw, bool enable) {
    if (enable) {
        rate_control_start(&static_cast<NoVoiceOut*>(hw)->rate);
    }
}

int no_init_in(HWVoiceIn* hw, AudioSettings* as, void*) {
    audio_pcm_info_set(&hw->info, as);
    hw->samples = 1024;
    rate_control_start(&static_cast<NoVoiceIn*>(hw)->rate);
    return 0;
}

void no_fini_in(HWVoiceIn*) {}

size_t no_read(HWVoiceIn* hw, void* buf, size_t size) {
    const size_t bytes = rate_control_take(&static_cast<NoVoiceIn*>(hw)->rate, &hw->info, size);
    // The count is in frames: 4096 admitted bytes at 4 bytes per frame clear 1024 frames. Only the
    // admitted part is filled, to match the count returned.
    audio_pcm_info_clear_buf(&hw->info, buf, int(bytes / size_t(hw->info.bytes_per_frame)));
    return bytes;
}

void no_enable_in(HWVoiceIn* hw, bool enable) {
    if (enable) {
        rate_control_start(&static_cast<NoVoiceIn*>(hw)->rate);
    }
}

// Only its address is used: init has to return something other than null, since null reports
// failure.
int no_token;

void* no_audio_init(Audiodev*) { return &no_token; }

void no_audio_fini(void*) {}

AudioPcmOps no_pcm_ops{
    .init_out = no_init_out,
    .fini_out = no_fini_out,
    .write = no_write,
    .run_buffer_out = audio_generic_run_buffer_out,
    .free_space = audio_generic_free_space,
    .enable_out = no_enable_out,
    .init_in = no_init_in,
    .fini_in = no_fini_in,
    .read = no_read,
    .run_buffer_in = audio_generic_fill_buffer_in,
    .enable_in = no_enable_in,
};

AudioDriver no_audio_driver{
    .name = "none",
    .descr = "Timer based audio emulation",
    .init = no_audio_init,
    .fini = no_audio_fini,
    .pcm_ops = &no_pcm_ops,
    .can_be_default = true,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_out = &audio_voice_kind<NoVoiceOut>,
    .voice_in = &audio_voice_kind<NoVoiceIn>,
};

const AudioDriverRegistration no_audio_registration{&no_audio_driver};

}  // namespace
}  // namespace zova
