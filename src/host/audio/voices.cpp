// Software and hardware voices: opening and closing them, the mixing paths, the service passes of the audio
// timer, and the generic buffer operations and byte-rate limiter of the back ends.

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/async/clock.h"
#include "host/audio/audio_int.h"

namespace zova {

namespace {

int audio_bits_to_index(int bits) {
    switch (bits) {
    case 8: return 0;
    case 16: return 1;
    case 32: return 2;
    default:
        audio_fault_banner("bits_to_index");
        audio_log(nullptr, "invalid bits %d\n", bits);
        return 0;
    }
}

}  // namespace

void audio_hw_out_free(HWVoiceOut* hw) {
    free(hw->buf_emul);
    hw->s->drv->voice_out->destroy(hw);
}

void audio_hw_in_free(HWVoiceIn* hw) {
    free(hw->buf_emul);
    hw->s->drv->voice_in->destroy(hw);
}

// ---- Voices ----

namespace {

bool audio_alloc_sample_buffer(const char* funcname, SampleBuffer* buf, size_t samples) {
    if (samples == 0) {
        audio_fault_banner(funcname);
        audio_log(nullptr, "Attempted to allocate empty buffer\n");
        return false;
    }
    buf->size = samples;
    buf->pos = 0;
    buf->buffer = std::make_unique<StSample[]>(samples);
    return true;
}

/// A zeroed record of T; null after a message when memory is short.
template <class T>
T* audio_new_voice(const char* name) {
    T* sw = new (std::nothrow) T{};
    if (!sw) {
        audio_log("audio", "Could not allocate soft voice `%s' (%zu bytes)\n", name, sizeof(T));
    }
    return sw;
}

template <class HW>
HW* audio_pcm_hw_find_specific(const std::vector<HW*>& list, const AudioSettings* as) {
    for (HW* hw : list) {
        if (audio_pcm_info_matches(&hw->info, as)) {
            return hw;
        }
    }
    return nullptr;
}

template <class SW>
void audio_pcm_sw_free_resources(SW* sw) {
    delete[] sw->buf;
    sw->buf = nullptr;
    sw->buf_frames = 0;
    if (sw->rate) {
        st_rate_free(sw->rate);
        sw->rate = nullptr;
    }
}

/// Gives the voice its buffer of `frames` samples and its rate converter from `in_freq` to `out_freq`; on failure
/// the voice keeps no name, so that it is not taken for one in use.
template <class SW>
bool audio_pcm_sw_alloc_resources(SW* sw, uint64_t frames, int in_freq, int out_freq) {
    if (frames == 0 || frames > INT_MAX) {
        audio_log("audio", "Could not allocate buffer for `%s' (%d samples)\n", sw->name.c_str(), int(frames));
        sw->name.clear();
        return false;
    }
    sw->buf = new StSample[frames]{};
    sw->buf_frames = size_t(frames);
    sw->rate = st_rate_start(in_freq, out_freq);
    if (!sw->rate) {
        audio_pcm_sw_free_resources(sw);
        sw->name.clear();
        return false;
    }
    return true;
}

}  // namespace

/// Also used by the capture links, which have no card.
bool audio_pcm_sw_setup_out(SWVoiceOut* sw, HWVoiceOut* hw, const char* name, const AudioSettings* as) {
    audio_pcm_info_set(&sw->info, as);
    sw->hw = hw;
    sw->active = false;
    sw->ratio = (uint64_t(uint32_t(hw->info.freq)) << 32) / uint64_t(uint32_t(sw->info.freq));
    sw->total_hw_samples_mixed = 0;
    sw->empty = true;
    const int stereo = sw->info.nchannels == 2;
    if (sw->info.is_float) {
        sw->conv = mixeng_conv_float[stereo];
    } else {
        sw->conv =
            mixeng_conv[stereo][sw->info.is_signed][sw->info.swap_endianness][audio_bits_to_index(sw->info.bits)];
    }
    sw->name = name ? name : "";
    if (!*audio_get_pdo_out(hw->s->dev.get())->mixing_engine) {
        return true;
    }
    return audio_pcm_sw_alloc_resources(sw, (uint64_t(hw->mix_buf.size) << 32) / sw->ratio, sw->info.freq,
                                        hw->info.freq);
}

namespace {

bool audio_pcm_sw_setup_in(SWVoiceIn* sw, HWVoiceIn* hw, const char* name, const AudioSettings* as) {
    audio_pcm_info_set(&sw->info, as);
    sw->hw = hw;
    sw->active = false;
    sw->ratio = (uint64_t(uint32_t(sw->info.freq)) << 32) / uint64_t(uint32_t(hw->info.freq));
    sw->total_hw_samples_acquired = 0;
    const int stereo = sw->info.nchannels == 2;
    if (sw->info.is_float) {
        sw->clip = mixeng_clip_float[stereo];
    } else {
        sw->clip =
            mixeng_clip[stereo][sw->info.is_signed][sw->info.swap_endianness][audio_bits_to_index(sw->info.bits)];
    }
    sw->name = name ? name : "";
    if (!*audio_get_pdo_in(hw->s->dev.get())->mixing_engine) {
        return true;
    }
    return audio_pcm_sw_alloc_resources(sw, (uint64_t(hw->conv_buf.size) * sw->ratio) >> 32, hw->info.freq,
                                        sw->info.freq);
}

// Opening, choosing and closing a hardware voice, each direction under its own name; one template below serves
// both.
HWVoiceOut* audio_pcm_hw_add_new_out(AudioState* s, AudioSettings* as);
HWVoiceIn* audio_pcm_hw_add_new_in(AudioState* s, AudioSettings* as);
void audio_pcm_hw_release_out(HWVoiceOut* hw);
void audio_pcm_hw_release_in(HWVoiceIn* hw);
HWVoiceOut* audio_pcm_hw_pick_out(AudioState* s, AudioSettings* as);
HWVoiceIn* audio_pcm_hw_pick_in(AudioState* s, AudioSettings* as);
SWVoiceOut* audio_pcm_create_voice_pair_out(AudioState* s, const char* sw_name, const AudioSettings* as);
SWVoiceIn* audio_pcm_create_voice_pair_in(AudioState* s, const char* sw_name, const AudioSettings* as);

// What differs between the directions of a voice, for the operations that are alike in both.
template <class SW>
struct AudioDirection;

template <>
struct AudioDirection<SWVoiceOut> {
    using HW = HWVoiceOut;
    static constexpr char add_name[] = "audio_pcm_hw_add_new_out";
    static constexpr char alloc_name[] = "audio_pcm_hw_alloc_resources_out";
    static constexpr char open_name[] = "AUD_open_out";
    static constexpr char close_name[] = "AUD_close_out";
    static AudiodevPerDirectionOptions* pdo(AudioState* s) { return audio_get_pdo_out(s->dev.get()); }
    static std::vector<HW*>& hw_list(AudioState* s) { return s->hw_head_out; }
    static int& hw_voices_left(AudioState* s) { return s->nb_hw_voices_out; }
    static const AudioVoiceKind<HW>* voice_kind(const AudioDriver* drv) { return drv->voice_out; }
    static int hw_init(HW* hw, AudioSettings* as, void* opaque) { return hw->pcm_ops->init_out(hw, as, opaque); }
    static void hw_fini(HW* hw) { hw->pcm_ops->fini_out(hw); }
    static void hw_free(HW* hw) { audio_hw_out_free(hw); }
    /// The mixing engine's samples of the voice, and the conversion of its samples to the host's format.
    static SampleBuffer& hw_buffer(HW* hw) { return hw->mix_buf; }
    static void hw_set_converter(HW* hw) {
        const int stereo = hw->info.nchannels == 2;
        hw->clip =
            hw->info.is_float
                ? mixeng_clip_float[stereo]
                : mixeng_clip[stereo][hw->info.is_signed][hw->info.swap_endianness][audio_bits_to_index(hw->info.bits)];
    }
    // Captures listen to every output voice.
    static void hw_opened(HW* hw) { audio_capture_attach_hw(hw); }
    static void hw_closing(HW* hw) { audio_capture_detach_hw(hw); }
    static HW* hw_add_new(AudioState* s, AudioSettings* as) { return audio_pcm_hw_add_new_out(s, as); }
    static void hw_release(HW* hw) { audio_pcm_hw_release_out(hw); }
    static HW* hw_pick(AudioState* s, AudioSettings* as) { return audio_pcm_hw_pick_out(s, as); }
    static SWVoiceOut* create_pair(AudioState* s, const char* sw_name, const AudioSettings* as) {
        return audio_pcm_create_voice_pair_out(s, sw_name, as);
    }
    static bool sw_setup(SWVoiceOut* sw, HW* hw, const char* name, const AudioSettings* as) {
        return audio_pcm_sw_setup_out(sw, hw, name, as);
    }
};

template <>
struct AudioDirection<SWVoiceIn> {
    using HW = HWVoiceIn;
    static constexpr char add_name[] = "audio_pcm_hw_add_new_in";
    static constexpr char alloc_name[] = "audio_pcm_hw_alloc_resources_in";
    static constexpr char open_name[] = "AUD_open_in";
    static constexpr char close_name[] = "AUD_close_in";
    static AudiodevPerDirectionOptions* pdo(AudioState* s) { return audio_get_pdo_in(s->dev.get()); }
    static std::vector<HW*>& hw_list(AudioState* s) { return s->hw_head_in; }
    static int& hw_voices_left(AudioState* s) { return s->nb_hw_voices_in; }
    static const AudioVoiceKind<HW>* voice_kind(const AudioDriver* drv) { return drv->voice_in; }
    static int hw_init(HW* hw, AudioSettings* as, void* opaque) { return hw->pcm_ops->init_in(hw, as, opaque); }
    static void hw_fini(HW* hw) { hw->pcm_ops->fini_in(hw); }
    static void hw_free(HW* hw) { audio_hw_in_free(hw); }
    /// The mixing engine's samples of the voice, and the conversion of the host's samples to them.
    static SampleBuffer& hw_buffer(HW* hw) { return hw->conv_buf; }
    static void hw_set_converter(HW* hw) {
        const int stereo = hw->info.nchannels == 2;
        hw->conv =
            hw->info.is_float
                ? mixeng_conv_float[stereo]
                : mixeng_conv[stereo][hw->info.is_signed][hw->info.swap_endianness][audio_bits_to_index(hw->info.bits)];
    }
    static void hw_opened(HW*) {}
    static void hw_closing(HW*) {}
    static HW* hw_add_new(AudioState* s, AudioSettings* as) { return audio_pcm_hw_add_new_in(s, as); }
    static void hw_release(HW* hw) { audio_pcm_hw_release_in(hw); }
    static HW* hw_pick(AudioState* s, AudioSettings* as) { return audio_pcm_hw_pick_in(s, as); }
    static SWVoiceIn* create_pair(AudioState* s, const char* sw_name, const AudioSettings* as) {
        return audio_pcm_create_voice_pair_in(s, sw_name, as);
    }
    static bool sw_setup(SWVoiceIn* sw, HW* hw, const char* name, const AudioSettings* as) {
        return audio_pcm_sw_setup_in(sw, hw, name, as);
    }
};

/// A hardware voice of the back end with the settings `as`, or null when the back end has no voice left or
/// refuses; `D::add_name` names it in messages.
template <class SW, class D = AudioDirection<SW>>
typename D::HW* audio_pcm_hw_add_new(AudioState* s, AudioSettings* as) {
    using HW = typename D::HW;
    AudioDriver* drv = s->drv;
    if (!D::hw_voices_left(s)) {
        return nullptr;
    }
    if (!drv) {
        audio_fault_banner(D::add_name);
        audio_log(nullptr, "No host audio driver\n");
        return nullptr;
    }
    if (!drv->pcm_ops) {
        audio_fault_banner(D::add_name);
        audio_log(nullptr, "Host audio driver without pcm_ops\n");
        return nullptr;
    }
    const AudioVoiceKind<HW>* kind = D::voice_kind(drv);
    HW* hw = kind->make();
    if (!hw) {
        audio_log("audio", "Can not allocate voice `%s' size %d\n", drv->name, int(kind->size));
        return nullptr;
    }
    hw->s = s;
    hw->pcm_ops = drv->pcm_ops;
    if (D::hw_init(hw, as, s->drv_opaque)) {
        D::hw_free(hw);
        return nullptr;
    }
    if (hw->samples == 0) {
        audio_fault_banner(D::add_name);
        audio_log(nullptr, "hw->samples=%zd\n", ssize_t(hw->samples));
        D::hw_fini(hw);
        D::hw_free(hw);
        return nullptr;
    }
    D::hw_set_converter(hw);
    if (*D::pdo(s)->mixing_engine && !audio_alloc_sample_buffer(D::alloc_name, &D::hw_buffer(hw), hw->samples)) {
        D::hw_fini(hw);
        D::hw_free(hw);
        return nullptr;
    }
    audio_list_insert_head(D::hw_list(s), hw);
    D::hw_voices_left(s)--;
    D::hw_opened(hw);
    return hw;
}

/// Closes a hardware voice that no software voice uses any more.
template <class SW, class D = AudioDirection<SW>>
void audio_pcm_hw_release(typename D::HW* hw) {
    if (!hw->sw_head.empty()) {
        return;
    }
    AudioState* s = hw->s;
    D::hw_closing(hw);
    audio_list_remove(D::hw_list(s), hw);
    D::hw_fini(hw);
    D::hw_voices_left(s)++;
    D::hw_free(hw);
}

HWVoiceOut* audio_pcm_hw_add_new_out(AudioState* s, AudioSettings* as) {
    return audio_pcm_hw_add_new<SWVoiceOut>(s, as);
}
HWVoiceIn* audio_pcm_hw_add_new_in(AudioState* s, AudioSettings* as) { return audio_pcm_hw_add_new<SWVoiceIn>(s, as); }
void audio_pcm_hw_release_out(HWVoiceOut* hw) { audio_pcm_hw_release<SWVoiceOut>(hw); }
void audio_pcm_hw_release_in(HWVoiceIn* hw) { audio_pcm_hw_release<SWVoiceIn>(hw); }

template <class SW, class D = AudioDirection<SW>>
typename D::HW* audio_pcm_hw_pick(AudioState* s, AudioSettings* as) {
    AudiodevPerDirectionOptions* pdo = D::pdo(s);
    if (!*pdo->mixing_engine || *pdo->fixed_settings) {
        typename D::HW* hw = D::hw_add_new(s, as);
        if (!*pdo->mixing_engine || hw) {
            return hw;
        }
    }
    if (typename D::HW* hw = audio_pcm_hw_find_specific(D::hw_list(s), as)) {
        return hw;
    }
    if (typename D::HW* hw = D::hw_add_new(s, as)) {
        return hw;
    }
    return D::hw_list(s).empty() ? nullptr : D::hw_list(s).front();
}

HWVoiceOut* audio_pcm_hw_pick_out(AudioState* s, AudioSettings* as) { return audio_pcm_hw_pick<SWVoiceOut>(s, as); }
HWVoiceIn* audio_pcm_hw_pick_in(AudioState* s, AudioSettings* as) { return audio_pcm_hw_pick<SWVoiceIn>(s, as); }

template <class SW, class D = AudioDirection<SW>>
SW* audio_pcm_create_voice_pair(AudioState* s, const char* sw_name, const AudioSettings* as) {
    AudiodevPerDirectionOptions* pdo = D::pdo(s);
    AudioSettings hw_as = *as;
    if (*pdo->fixed_settings) {
        hw_as.freq = int(*pdo->frequency);
        hw_as.nchannels = int(*pdo->channels);
        hw_as.fmt = *pdo->format;
        hw_as.endianness = 0;
    }
    auto* sw = audio_new_voice<SW>(sw_name);
    if (!sw) {
        return nullptr;
    }
    sw->s = s;
    typename D::HW* hw = D::hw_pick(s, &hw_as);
    if (!hw) {
        delete sw;
        audio_log("audio", "Failed to create voice `%s'\n", sw_name);
        return nullptr;
    }
    audio_list_insert_head(hw->sw_head, sw);
    if (!D::sw_setup(sw, hw, sw_name, as)) {
        audio_list_remove(hw->sw_head, sw);
        D::hw_release(hw);
        delete sw;
        audio_log("audio", "Failed to create voice `%s'\n", sw_name);
        return nullptr;
    }
    return sw;
}

SWVoiceOut* audio_pcm_create_voice_pair_out(AudioState* s, const char* sw_name, const AudioSettings* as) {
    return audio_pcm_create_voice_pair<SWVoiceOut>(s, sw_name, as);
}
SWVoiceIn* audio_pcm_create_voice_pair_in(AudioState* s, const char* sw_name, const AudioSettings* as) {
    return audio_pcm_create_voice_pair<SWVoiceIn>(s, sw_name, as);
}

template <class SW, class D = AudioDirection<SW>>
void audio_close(SW* sw) {
    typename D::HW* hw = sw->hw;
    audio_pcm_sw_free_resources(sw);
    if (hw) {
        audio_list_remove(hw->sw_head, sw);
        D::hw_release(hw);
    }
    delete sw;
}

}  // namespace

namespace {

template <class SW, class D = AudioDirection<SW>>
void audio_close_voice(ZovaSoundCard* card, SW* sw) {
    if (!sw) {
        return;
    }
    if (!card) {
        audio_fault_banner(D::close_name);
        audio_log(nullptr, "card=%p\n", static_cast<void*>(card));
        return;
    }
    audio_close(sw);
}

template <class SW, class D = AudioDirection<SW>>
SW* audio_open_voice(ZovaSoundCard* card, SW* sw, const char* name, void* callback_opaque, audio_callback_fn callback,
                     const AudioSettings* as) {
    const auto fail = [&]() -> SW* {
        audio_close_voice(card, sw);
        return nullptr;
    };
    if (!card || !name || !callback || !as) {
        audio_fault_banner(D::open_name);
        audio_log(nullptr, "card=%p name=%p callback_fn=%p as=%p\n", static_cast<void*>(card),
                  static_cast<const void*>(name), reinterpret_cast<void*>(callback), static_cast<const void*>(as));
        return fail();
    }
    AudioState* s = card->state;
    if (!audio_validate_settings(as)) {
        audio_fault_banner(D::open_name);
        audio_settings_print(as);
        return fail();
    }
    if (!s->drv) {
        audio_fault_banner(D::open_name);
        audio_log(nullptr, "Can not open `%s' (no host audio driver)\n", name);
        return fail();
    }
    if (sw && audio_pcm_info_matches(&sw->info, as)) {
        return sw;
    }
    if (!*D::pdo(s)->fixed_settings && sw) {
        audio_close_voice(card, sw);
        sw = nullptr;
    }
    if (sw) {
        typename D::HW* hw = sw->hw;
        if (!hw) {
            audio_log("audio", "Internal logic error voice `%s' has no hardware store\n", name);
            return fail();
        }
        audio_pcm_sw_free_resources(sw);
        if (!D::sw_setup(sw, hw, name, as)) {
            return fail();
        }
    } else {
        sw = D::create_pair(s, name, as);
        if (!sw) {
            return nullptr;
        }
    }
    sw->card = card;
    sw->vol = nominal_volume;
    sw->callback_fn = callback;
    sw->callback_opaque = callback_opaque;
    return sw;
}

}  // namespace

SWVoiceOut* AUD_open_out(ZovaSoundCard* card, SWVoiceOut* sw, const char* name, void* callback_opaque,
                         audio_callback_fn callback, const AudioSettings* as) {
    return audio_open_voice(card, sw, name, callback_opaque, callback, as);
}

SWVoiceIn* AUD_open_in(ZovaSoundCard* card, SWVoiceIn* sw, const char* name, void* callback_opaque,
                       audio_callback_fn callback, const AudioSettings* as) {
    return audio_open_voice(card, sw, name, callback_opaque, callback, as);
}

void AUD_close_out(ZovaSoundCard* card, SWVoiceOut* sw) { audio_close_voice(card, sw); }

void AUD_close_in(ZovaSoundCard* card, SWVoiceIn* sw) { audio_close_voice(card, sw); }

size_t AUD_write_out(SWVoiceOut* sw, const void* buf, size_t size) {
    if (!sw) {
        return size;
    }
    HWVoiceOut* hw = sw->hw;
    if (!hw->enabled) {
        audio_log("audio", "Writing to disabled voice %s\n", sw->name.empty() ? "unknown" : sw->name.c_str());
        return 0;
    }
    if (*audio_get_pdo_out(hw->s->dev.get())->mixing_engine) {
        return audio_pcm_sw_write(sw, buf, size);
    }
    return hw->pcm_ops->write(hw, const_cast<void*>(buf), size);
}

size_t AUD_read_in(SWVoiceIn* sw, void* buf, size_t size) {
    if (!sw) {
        return size;
    }
    HWVoiceIn* hw = sw->hw;
    if (!hw->enabled) {
        audio_log("audio", "Reading from disabled voice %s\n", sw->name.empty() ? "unknown" : sw->name.c_str());
        return 0;
    }
    if (*audio_get_pdo_in(hw->s->dev.get())->mixing_engine) {
        return audio_pcm_sw_read(sw, buf, size);
    }
    return hw->pcm_ops->read(hw, buf, size);
}

int AUD_get_buffer_size_out(SWVoiceOut* sw) { return sw ? int(AUD_out_buffer_size(sw)) : 0; }

size_t AUD_out_buffer_size(SWVoiceOut* sw) { return sw ? sw->hw->samples * size_t(sw->hw->info.bytes_per_frame) : 0; }

void AUD_set_out_active(SWVoiceOut* sw, bool on) {
    if (!sw) {
        return;
    }
    HWVoiceOut* hw = sw->hw;
    if (sw->active == on) {
        return;
    }
    AudioState* s = sw->s;
    if (on) {
        hw->pending_disable = false;
        if (!hw->enabled) {
            hw->enabled = true;
            if (s->vm_running) {
                if (hw->pcm_ops->enable_out) {
                    hw->pcm_ops->enable_out(hw, true);
                }
                audio_update_timer(s);
            }
        }
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SWVoiceOut* temp : hw->sw_head) {
            nb_active += temp->active;
        }
        hw->pending_disable = nb_active == 1;
    }
    for (CaptureVoiceLink* sc : hw->cap_head) {
        sc->sw.active = hw->enabled;
        if (hw->enabled) {
            audio_capture_set_enabled(sc->cap, true);
        }
    }
    sw->active = on;
}

void AUD_set_in_active(SWVoiceIn* sw, bool on) {
    if (!sw) {
        return;
    }
    HWVoiceIn* hw = sw->hw;
    if (sw->active == on) {
        return;
    }
    AudioState* s = sw->s;
    if (on) {
        if (!hw->enabled) {
            hw->enabled = true;
            if (s->vm_running) {
                if (hw->pcm_ops->enable_in) {
                    hw->pcm_ops->enable_in(hw, true);
                }
                audio_update_timer(s);
            }
        }
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        for (SWVoiceIn* temp : hw->sw_head) {
            nb_active += temp->active;
        }
        if (nb_active == 1) {
            hw->enabled = false;
            if (hw->pcm_ops->enable_in) {
                hw->pcm_ops->enable_in(hw, false);
            }
        }
    }
    sw->active = on;
}

bool AUD_out_is_active(SWVoiceOut* sw) { return sw ? sw->active : false; }
bool AUD_in_is_active(SWVoiceIn* sw) { return sw ? sw->active : false; }

namespace {

void audio_set_volume(MixVolume* mv, const AudioVolume* vol) {
    mv->mute = vol->mute;
    mv->l = int64_t((uint64_t(vol->vol[0]) << 32) / 255);
    mv->r = int64_t((uint64_t(vol->vol[vol->channels > 1 ? 1 : 0]) << 32) / 255);
}

}  // namespace

void audio_set_out_volume(SWVoiceOut* sw, AudioVolume* vol) {
    if (!sw) {
        return;
    }
    audio_set_volume(&sw->vol, vol);
    if (sw->hw->pcm_ops->volume_out) {
        sw->hw->pcm_ops->volume_out(sw->hw, vol);
    }
}

void audio_set_in_volume(SWVoiceIn* sw, AudioVolume* vol) {
    if (!sw) {
        return;
    }
    audio_set_volume(&sw->vol, vol);
    if (sw->hw->pcm_ops->volume_in) {
        sw->hw->pcm_ops->volume_in(sw->hw, vol);
    }
}

void AUD_set_out_volume(SWVoiceOut* sw, bool mute, uint8_t left, uint8_t right) {
    AudioVolume vol{.mute = mute, .channels = 2, .vol = {left, right}};
    audio_set_out_volume(sw, &vol);
}

void AUD_set_in_volume(SWVoiceIn* sw, bool mute, uint8_t left, uint8_t right) {
    AudioVolume vol{.mute = mute, .channels = 2, .vol = {left, right}};
    audio_set_in_volume(sw, &vol);
}

namespace {

uint64_t audio_time_since(uint64_t stored, uint64_t current, int freq) {
    if (current == stored) {
        return 0;
    }
    const uint64_t delta = current >= stored ? current - stored : UINT64_MAX - stored + current;
    return uint64_t((unsigned __int128)delta * uint64_t(freq) / 1000000);
}

}  // namespace

void AUD_mark_time_out(SWVoiceOut* sw, AudioTimeStamp* ts) {
    if (sw) {
        ts->old_ts = sw->hw->ts_helper;
    }
}

uint64_t AUD_time_since_out(SWVoiceOut* sw, AudioTimeStamp* ts) {
    return sw ? audio_time_since(ts->old_ts, sw->hw->ts_helper, sw->hw->info.freq) : 0;
}

void AUD_mark_time_in(SWVoiceIn* sw, AudioTimeStamp* ts) {
    if (sw) {
        ts->old_ts = sw->hw->ts_helper;
    }
}

uint64_t AUD_time_since_in(SWVoiceIn* sw, AudioTimeStamp* ts) {
    return sw ? audio_time_since(ts->old_ts, sw->hw->ts_helper, sw->hw->info.freq) : 0;
}

// ---- Mixing paths ----

size_t audio_pcm_sw_write(SWVoiceOut* sw, const void* buf, size_t size) {
    if (!sw) {
        return size;
    }
    HWVoiceOut* hw = sw->hw;
    const size_t n = hw->mix_buf.size;
    size_t live = sw->total_hw_samples_mixed;
    if (live > n) {
        audio_fault_banner("audio_pcm_sw_write");
        audio_log(nullptr, "live=%zu hw->mix_buf->size=%zu\n", live, n);
        return 0;
    }
    if (live == n) {
        return 0;
    }
    size_t wpos = (hw->mix_buf.pos + live) % n;
    const size_t hw_free =
        (hw->pcm_ops->free_space ? hw->pcm_ops->free_space(hw) : size_t(INT_MAX)) / size_t(hw->info.bytes_per_frame);
    size_t frames_in = 0;
    if (hw_free > live) {
        const size_t room = std::min(n - live, hw_free - live);
        frames_in =
            std::min(size_t(((unsigned __int128)room << 32) / sw->ratio), size / size_t(sw->info.bytes_per_frame));
        frames_in = std::min(frames_in, sw->buf_frames);
    }
    if (frames_in) {
        sw->conv(sw->buf, buf, int(frames_in));
        if (!hw->pcm_ops->volume_out) {
            mixeng_apply_volume(sw->buf, int(frames_in), &sw->vol);
        }
    }
    size_t total_in = 0;
    size_t total_out = 0;
    while (frames_in > total_in) {
        const size_t blck = std::min(n - live, n - wpos);
        if (blck == 0) {
            break;
        }
        size_t in = frames_in - total_in;
        size_t out = blck;
        st_rate_mix(sw->rate, sw->buf + total_in, hw->mix_buf.buffer.get() + wpos, &in, &out);
        if (in == 0 && out == 0) {
            break;
        }
        total_in += in;
        total_out += out;
        live += out;
        wpos = (wpos + out) % n;
    }
    sw->total_hw_samples_mixed += total_out;
    sw->empty = sw->total_hw_samples_mixed == 0;
    return total_in * size_t(sw->info.bytes_per_frame);
}

size_t audio_pcm_sw_read(SWVoiceIn* sw, void* buf, size_t size) {
    HWVoiceIn* hw = sw->hw;
    const size_t n = hw->conv_buf.size;
    const size_t live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (!live) {
        return 0;
    }
    if (live > n) {
        audio_fault_banner("audio_pcm_sw_read");
        audio_log(nullptr, "live_in=%zu hw->conv_buf->size=%zu\n", live, n);
        return 0;
    }
    size_t rpos = (hw->conv_buf.pos + n - live) % n;
    size_t frames_out_max =
        std::min(size_t(((unsigned __int128)live * sw->ratio) >> 32), size / size_t(sw->info.bytes_per_frame));
    frames_out_max = std::min(frames_out_max, sw->buf_frames);
    size_t total_in = 0;
    size_t total_out = 0;
    while (total_out < frames_out_max) {
        const size_t till_end = hw->conv_buf.pos > rpos ? hw->conv_buf.pos - rpos : n - rpos;
        size_t in = std::min(till_end, live - total_in);
        size_t out = frames_out_max - total_out;
        if (in == 0) {
            break;
        }
        st_rate_copy(sw->rate, hw->conv_buf.buffer.get() + rpos, sw->buf + total_out, &in, &out);
        if (in == 0 && out == 0) {
            break;
        }
        total_out += out;
        total_in += in;
        rpos = (rpos + in) % n;
    }
    if (!hw->pcm_ops->volume_in) {
        mixeng_apply_volume(sw->buf, int(total_out), &sw->vol);
    }
    sw->clip(buf, sw->buf, int(total_out));
    sw->total_hw_samples_acquired += total_in;
    return total_out * size_t(sw->info.bytes_per_frame);
}

// ---- The service passes ----

namespace {

size_t audio_pcm_hw_get_live_out(HWVoiceOut* hw, int* nb_live) {
    size_t m = SIZE_MAX;
    int nb = 0;
    for (SWVoiceOut* sw : hw->sw_head) {
        if (sw->active || !sw->empty) {
            m = std::min(m, sw->total_hw_samples_mixed);
            nb++;
        }
    }
    if (nb_live) {
        *nb_live = nb;
    }
    if (!nb) {
        return 0;
    }
    if (m > hw->mix_buf.size) {
        audio_fault_banner("audio_pcm_hw_get_live_out");
        audio_log(nullptr, "live=%zu hw->mix_buf->size=%zu\n", m, hw->mix_buf.size);
        return 0;
    }
    return m;
}

size_t audio_hw_deliver_out(HWVoiceOut* hw, size_t live) {
    const size_t bpf = size_t(hw->info.bytes_per_frame);
    size_t clipped = 0;
    while (live > 0) {
        size_t size = live * bpf;
        void* buf = hw->pcm_ops->acquire_buffer_out(hw, &size);
        if (size == 0) {
            break;
        }
        const size_t decr = std::min(size / bpf, live);
        if (buf) {
            // Clip in up to two pieces, where the mixing buffer wraps.
            size_t done = 0;
            size_t pos = hw->mix_buf.pos;
            while (done < decr) {
                const size_t piece = std::min(decr - done, hw->mix_buf.size - pos);
                hw->clip(static_cast<uint8_t*>(buf) + done * bpf, hw->mix_buf.buffer.get() + pos, int(piece));
                done += piece;
                pos = (pos + piece) % hw->mix_buf.size;
            }
        }
        const size_t proc = hw->pcm_ops->put_buffer_out(hw, buf, decr * bpf) / bpf;
        live -= proc;
        clipped += proc;
        hw->mix_buf.pos = (hw->mix_buf.pos + proc) % hw->mix_buf.size;
        if (proc == 0 || proc < decr) {
            break;
        }
    }
    if (hw->pcm_ops->run_buffer_out) {
        hw->pcm_ops->run_buffer_out(hw);
    }
    return clipped;
}

void audio_run_out(AudioState* s) {
    for (size_t index = 0; index < s->hw_head_out.size(); index++) {
        HWVoiceOut* hw = s->hw_head_out[index];
        if (!hw->enabled) {
            continue;
        }
        const size_t hw_free = (hw->pcm_ops->free_space ? hw->pcm_ops->free_space(hw) : size_t(INT_MAX)) /
                               size_t(hw->info.bytes_per_frame);

        if (!*audio_get_pdo_out(s->dev.get())->mixing_engine) {
            // One software voice per hardware voice, and bytes pass unchanged.
            SWVoiceOut* sw = hw->sw_head.empty() ? nullptr : hw->sw_head.front();
            if (hw->pending_disable) {
                hw->enabled = false;
                hw->pending_disable = false;
                if (hw->pcm_ops->enable_out) {
                    hw->pcm_ops->enable_out(hw, false);
                }
            }
            if (sw && sw->active) {
                sw->callback_fn(sw->callback_opaque,
                                int(std::min(hw_free * size_t(sw->info.bytes_per_frame), size_t(INT_MAX))));
            }
            if (hw->pcm_ops->run_buffer_out) {
                hw->pcm_ops->run_buffer_out(hw);
            }
            continue;
        }

        for (size_t i = 0; i < hw->sw_head.size(); i++) {
            SWVoiceOut* sw = hw->sw_head[i];
            if (!sw->active) {
                continue;
            }
            const size_t live = sw->total_hw_samples_mixed;
            if (live > hw->mix_buf.size) {
                audio_fault_banner("audio_get_free");
                audio_log(nullptr, "live=%zu sw->hw->mix_buf->size=%zu\n", live, hw->mix_buf.size);
                continue;
            }
            if (hw_free > live) {
                const size_t room = std::min(hw->mix_buf.size - live, hw_free - live);
                const size_t frames = size_t(((unsigned __int128)room << 32) / sw->ratio);
                if (frames > 0) {
                    sw->callback_fn(sw->callback_opaque,
                                    int(std::min(frames * size_t(sw->info.bytes_per_frame), size_t(INT_MAX))));
                }
            }
        }

        int nb_live = 0;
        size_t live = audio_pcm_hw_get_live_out(hw, &nb_live);
        if (!nb_live) {
            live = 0;
        }
        if (!nb_live) {
            if (hw->pending_disable) {
                hw->enabled = false;
                hw->pending_disable = false;
                if (hw->pcm_ops->enable_out) {
                    hw->pcm_ops->enable_out(hw, false);
                }
                for (CaptureVoiceLink* sc : hw->cap_head) {
                    sc->sw.active = false;
                    audio_capture_recheck(sc->cap);
                }
                continue;
            }
            if (hw->pcm_ops->run_buffer_out) {
                hw->pcm_ops->run_buffer_out(hw);
            }
            continue;
        }
        if (!live) {
            if (hw->pcm_ops->run_buffer_out) {
                hw->pcm_ops->run_buffer_out(hw);
            }
            continue;
        }

        const size_t prev_rpos = hw->mix_buf.pos;
        size_t played = audio_hw_deliver_out(hw, live);
        audio_replay_hooks.audio_out(&played, hw->mix_buf.size);
        if (hw->mix_buf.pos >= hw->mix_buf.size) {
            audio_fault_banner("audio_run_out");
            audio_log(nullptr, "hw->mix_buf->pos=%zu hw->mix_buf->size=%zu played=%zu\n", hw->mix_buf.pos,
                      hw->mix_buf.size, played);
            hw->mix_buf.pos = 0;
        }
        if (played) {
            hw->ts_helper += played;
            audio_capture_feed(hw, prev_rpos, played);
        }
        for (SWVoiceOut* sw : hw->sw_head) {
            if (!sw->active && sw->empty) {
                continue;
            }
            if (played > sw->total_hw_samples_mixed) {
                audio_fault_banner("audio_run_out");
                audio_log(nullptr, "played=%zu sw->total_hw_samples_mixed=%zu\n", played, sw->total_hw_samples_mixed);
                played = sw->total_hw_samples_mixed;
            }
            sw->total_hw_samples_mixed -= played;
            if (!sw->total_hw_samples_mixed) {
                sw->empty = true;
            }
        }
    }
}

size_t audio_pcm_hw_find_min_in(HWVoiceIn* hw) {
    size_t m = SIZE_MAX;
    bool any = false;
    for (SWVoiceIn* sw : hw->sw_head) {
        if (sw->active) {
            m = std::min(m, sw->total_hw_samples_acquired);
            any = true;
        }
    }
    return any ? m : hw->total_samples_captured;
}

size_t audio_pcm_hw_get_live_in(HWVoiceIn* hw) {
    const size_t live = hw->total_samples_captured - audio_pcm_hw_find_min_in(hw);
    if (live > hw->conv_buf.size) {
        audio_fault_banner("audio_pcm_hw_get_live_in");
        audio_log(nullptr, "live=%zu hw->conv_buf->size=%zu\n", live, hw->conv_buf.size);
        return 0;
    }
    return live;
}

size_t audio_pcm_hw_run_in(HWVoiceIn* hw, size_t samples) {
    size_t conv = 0;
    if (hw->pcm_ops->run_buffer_in) {
        hw->pcm_ops->run_buffer_in(hw);
    }
    const size_t bpf = size_t(hw->info.bytes_per_frame);
    while (samples) {
        size_t size = samples * bpf;
        void* buf = hw->pcm_ops->get_buffer_in(hw, &size);
        assert(size % bpf == 0 && "size % hw->info.bytes_per_frame == 0");
        if (size == 0) {
            break;
        }
        size_t frames = size / bpf;
        size_t done = 0;
        while (done < frames) {
            const size_t piece = std::min(frames - done, hw->conv_buf.size - hw->conv_buf.pos);
            hw->conv(hw->conv_buf.buffer.get() + hw->conv_buf.pos, static_cast<uint8_t*>(buf) + done * bpf, int(piece));
            hw->conv_buf.pos = (hw->conv_buf.pos + piece) % hw->conv_buf.size;
            done += piece;
        }
        samples -= frames;
        conv += frames;
        hw->pcm_ops->put_buffer_in(hw, buf, size);
    }
    return conv;
}

void audio_run_input(AudioState* s) {
    if (!*audio_get_pdo_in(s->dev.get())->mixing_engine) {
        for (HWVoiceIn* hw : s->hw_head_in) {
            if (hw->enabled && !hw->sw_head.empty() && hw->sw_head.front()->active) {
                SWVoiceIn* sw = hw->sw_head.front();
                sw->callback_fn(sw->callback_opaque, INT_MAX);
            }
        }
        return;
    }
    for (size_t index = 0; index < s->hw_head_in.size(); index++) {
        HWVoiceIn* hw = s->hw_head_in[index];
        if (!hw->enabled) {
            continue;
        }
        const size_t live = audio_pcm_hw_get_live_in(hw);
        size_t captured = 0;
        if (!audio_replay_hooks.playing()) {
            captured = audio_pcm_hw_run_in(hw, hw->conv_buf.size - live);
        }
        audio_replay_hooks.audio_in(&captured, hw->conv_buf.buffer.get(), &hw->conv_buf.pos, hw->conv_buf.size);
        const size_t min = audio_pcm_hw_find_min_in(hw);
        hw->total_samples_captured += captured - min;
        hw->ts_helper += captured;
        for (size_t i = 0; i < hw->sw_head.size(); i++) {
            SWVoiceIn* sw = hw->sw_head[i];
            sw->total_hw_samples_acquired -= min;
            if (!sw->active) {
                continue;
            }
            const size_t avail = hw->total_samples_captured - sw->total_hw_samples_acquired;
            if (avail > hw->conv_buf.size) {
                audio_fault_banner("audio_get_avail");
                audio_log(nullptr, "live=%zu sw->hw->conv_buf->size=%zu\n", avail, hw->conv_buf.size);
                continue;
            }
            const size_t frames = size_t(((unsigned __int128)avail * sw->ratio) >> 32);
            if (frames) {
                sw->callback_fn(sw->callback_opaque,
                                int(std::min(frames * size_t(sw->info.bytes_per_frame), size_t(INT_MAX))));
            }
        }
    }
}

}  // namespace

void audio_run_all(AudioState* s) {
    audio_run_out(s);
    audio_run_input(s);
    audio_run_capture(s);
}

bool audio_hw_voice_listed(AudioState* s, const void* hw) {
    const auto is = [hw](const void* voice) { return voice == hw; };
    return std::ranges::any_of(s->hw_head_out, is) || std::ranges::any_of(s->hw_head_in, is);
}

// ---- Generic buffer operations ----

void* audio_generic_acquire_buffer_out(HWVoiceOut* hw, size_t* size) {
    if (!hw->buf_emul) {
        hw->size_emul = hw->samples * size_t(hw->info.bytes_per_frame);
        hw->buf_emul = calloc(1, hw->size_emul);
        hw->pos_emul = hw->pending_emul = 0;
    }
    *size = std::min(hw->size_emul - hw->pending_emul, hw->size_emul - hw->pos_emul);
    return static_cast<uint8_t*>(hw->buf_emul) + hw->pos_emul;
}

size_t audio_generic_put_buffer_out(HWVoiceOut* hw, void* buf, size_t size) {
    assert(buf == static_cast<uint8_t*>(hw->buf_emul) + hw->pos_emul && size + hw->pending_emul <= hw->size_emul &&
           "buf == hw->buf_emul + hw->pos_emul && size + hw->pending_emul <= hw->size_emul");
    hw->pending_emul += size;
    hw->pos_emul = (hw->pos_emul + size) % hw->size_emul;
    return size;
}

void audio_generic_run_buffer_out(HWVoiceOut* hw) {
    while (hw->pending_emul) {
        const size_t start = (hw->pos_emul + hw->size_emul - hw->pending_emul) % hw->size_emul;
        assert(start < hw->size_emul && "start < hw->size_emul");
        const size_t write_len = std::min(hw->pending_emul, hw->size_emul - start);
        const size_t written = hw->pcm_ops->write(hw, static_cast<uint8_t*>(hw->buf_emul) + start, write_len);
        hw->pending_emul -= written;
        if (written < write_len) {
            break;
        }
    }
}

size_t audio_generic_free_space(HWVoiceOut* hw) {
    return hw->buf_emul ? hw->size_emul - hw->pending_emul : hw->samples * size_t(hw->info.bytes_per_frame);
}

size_t audio_generic_write_out(HWVoiceOut* hw, void* buf, size_t size) {
    size_t total = 0;
    if (hw->pcm_ops->free_space) {
        size = std::min(size, hw->pcm_ops->free_space(hw));
    }
    while (total < size) {
        size_t dst_size = size - total;
        void* dst = hw->pcm_ops->acquire_buffer_out(hw, &dst_size);
        if (dst_size == 0) {
            break;
        }
        const size_t copy = std::min(dst_size, size - total);
        if (dst) {
            memcpy(dst, static_cast<uint8_t*>(buf) + total, copy);
        }
        const size_t proc = hw->pcm_ops->put_buffer_out(hw, dst, copy);
        total += proc;
        if (proc == 0 || proc < copy) {
            break;
        }
    }
    return total;
}

void audio_generic_fill_buffer_in(HWVoiceIn* hw) {
    if (!hw->buf_emul) {
        hw->size_emul = hw->samples * size_t(hw->info.bytes_per_frame);
        hw->buf_emul = calloc(1, hw->size_emul);
        hw->pos_emul = hw->pending_emul = 0;
    }
    while (hw->pending_emul < hw->size_emul) {
        const size_t read_len = std::min(hw->size_emul - hw->pos_emul, hw->size_emul - hw->pending_emul);
        const size_t read = hw->pcm_ops->read(hw, static_cast<uint8_t*>(hw->buf_emul) + hw->pos_emul, read_len);
        hw->pending_emul += read;
        hw->pos_emul = (hw->pos_emul + read) % hw->size_emul;
        if (read < read_len) {
            break;
        }
    }
}

void* audio_generic_get_buffer_in(HWVoiceIn* hw, size_t* size) {
    if (!hw->buf_emul) {
        *size = 0;
        return nullptr;
    }
    const size_t start = (hw->pos_emul + hw->size_emul - hw->pending_emul) % hw->size_emul;
    assert(start < hw->size_emul && "start < hw->size_emul");
    *size = std::min({*size, hw->pending_emul, hw->size_emul - start});
    return static_cast<uint8_t*>(hw->buf_emul) + start;
}

void audio_generic_put_buffer_in(HWVoiceIn* hw, void*, size_t size) {
    assert(size <= hw->pending_emul && "size <= hw->pending_emul");
    hw->pending_emul -= size;
}

size_t audio_generic_read_in(HWVoiceIn* hw, void* buf, size_t size) {
    size_t total = 0;
    if (hw->pcm_ops->run_buffer_in) {
        hw->pcm_ops->run_buffer_in(hw);
    }
    while (total < size) {
        size_t src_size = size - total;
        void* src = hw->pcm_ops->get_buffer_in(hw, &src_size);
        if (src_size == 0) {
            break;
        }
        memcpy(static_cast<uint8_t*>(buf) + total, src, src_size);
        hw->pcm_ops->put_buffer_in(hw, src, src_size);
        total += src_size;
    }
    return total;
}

// ---- Rate control ----

void rate_control_start(RateControl* rate) {
    rate->start_ticks = zova_clock_now_ns(ZovaClockType::Virtual);
    rate->bytes_sent = 0;
}

size_t rate_control_peek(RateControl* rate, PcmInfo* info) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    const int64_t ticks = now - rate->start_ticks;
    const int64_t bytes = int64_t((__int128)ticks * info->bytes_per_second / 1000000000);
    const int64_t frames = (bytes - int64_t(rate->bytes_sent)) / info->bytes_per_frame;
    if (frames < 0 || frames > 65536) {
        audio_log(nullptr, "Resetting rate control (%ld frames)\n", long(frames));
        rate_control_start(rate);
        return 0;
    }
    return size_t(frames) * size_t(info->bytes_per_frame);
}

void rate_control_add(RateControl* rate, size_t bytes_used) { rate->bytes_sent += bytes_used; }

size_t rate_control_take(RateControl* rate, PcmInfo* info, size_t bytes_avail) {
    const size_t bytes = std::min(rate_control_peek(rate, info), bytes_avail);
    rate_control_add(rate, bytes);
    return bytes;
}

}  // namespace zova
