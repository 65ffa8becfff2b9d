// Captures: every output hardware voice of a state feeds its played frames, resampled, into the capture's own
// mixing buffer, and each service pass hands the mix, in the capture's format, to the capture's consumers.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/audio/audio_int.h"

namespace zova {

namespace {

constexpr size_t CAPTURE_FRAMES = 16384;

// A capture link's software voice imports nothing: its frame buffer points at the played frames.
void noop_conv(StSample*, const void*, int) {}

void audio_capture_free(CaptureVoiceOut* cap) { delete cap; }

void audio_detach_capture_link(CaptureVoiceLink* sc) {
    SWVoiceOut* sw = &sc->sw;
    HWVoiceOut* hw_cap = sw->hw;
    if (sw->rate) {
        st_rate_free(sw->rate);
        sw->rate = nullptr;
    }
    std::erase(hw_cap->sw_head, sw);
}

}  // namespace

void audio_capture_set_enabled(CaptureVoiceOut* cap, bool enabled) {
    if (cap->hw.enabled == enabled) {
        return;
    }
    cap->hw.enabled = enabled;
    for (CaptureCallback* cb : cap->cb_head) {
        cb->ops.notify(cb->opaque, enabled ? 0 : 1);
    }
}

void audio_capture_recheck(CaptureVoiceOut* cap) {
    bool enabled = false;
    for (SWVoiceOut* sw : cap->hw.sw_head) {
        if (sw->active) {
            enabled = true;
            break;
        }
    }
    audio_capture_set_enabled(cap, enabled);
}

void audio_capture_detach_hw(HWVoiceOut* hw) {
    while (!hw->cap_head.empty()) {
        CaptureVoiceLink* sc = hw->cap_head.front();
        hw->cap_head.erase(hw->cap_head.begin());
        const bool was_active = sc->sw.active;
        CaptureVoiceOut* cap = sc->cap;
        audio_detach_capture_link(sc);
        delete sc;
        if (was_active) {
            audio_capture_recheck(cap);
        }
    }
}

void audio_capture_attach_hw(HWVoiceOut* hw) {
    AudioState* s = hw->s;
    audio_capture_detach_hw(hw);
    for (CaptureVoiceOut* cap : s->cap_head) {
        auto* sc = new CaptureVoiceLink;
        sc->cap = cap;
        SWVoiceOut* sw = &sc->sw;
        HWVoiceOut* hw_cap = &cap->hw;
        sw->hw = hw_cap;
        sw->info = hw->info;
        sw->empty = true;
        sw->active = hw->enabled;
        sw->conv = noop_conv;
        sw->ratio = (uint64_t(uint32_t(hw_cap->info.freq)) << 32) / uint64_t(uint32_t(sw->info.freq));
        sw->vol = nominal_volume;
        sw->rate = st_rate_start(sw->info.freq, hw_cap->info.freq);
        if (!sw->rate) {
            audio_log("audio", "Could not start rate conversion for `%s'\n", "unknown");
            delete sc;
            return;
        }
        hw_cap->sw_head.insert(hw_cap->sw_head.begin(), sw);
        hw->cap_head.insert(hw->cap_head.begin(), sc);
        if (sw->active) {
            audio_capture_set_enabled(cap, true);
        }
    }
}

CaptureVoiceOut* audio_capture_add(AudioState* s, const AudioSettings* as, const AudioCaptureOps* ops, void* opaque) {
    if (!s) {
        if (!audio_legacy_mode) {
            audio_log("audio", "Capturing without setting an audiodev is deprecated\n");
        }
        s = audio_init(nullptr, nullptr);
    }
    if (!*audio_get_pdo_out(s->dev.get())->mixing_engine) {
        audio_log("audio", "Can't capture with mixeng disabled\n");
        return nullptr;
    }
    if (!audio_validate_settings(as)) {
        audio_log("audio", "Invalid settings were passed when trying to add capture\n");
        audio_settings_print(as);
        return nullptr;
    }
    auto* cb = new CaptureCallback{*ops, opaque};
    for (CaptureVoiceOut* cap : s->cap_head) {
        if (audio_pcm_info_matches(&cap->hw.info, as)) {
            cap->cb_head.insert(cap->cb_head.begin(), cb);
            return cap;
        }
    }
    auto* cap = new CaptureVoiceOut;
    HWVoiceOut* hw = &cap->hw;
    hw->s = s;
    hw->samples = CAPTURE_FRAMES;
    hw->mix_buf.size = CAPTURE_FRAMES;
    hw->mix_buf.buffer = std::make_unique<StSample[]>(CAPTURE_FRAMES);
    audio_pcm_info_set(&hw->info, as);
    cap->buf.assign(CAPTURE_FRAMES * size_t(hw->info.bytes_per_frame), 0);
    static AudioPcmOps no_ops;
    hw->pcm_ops = &no_ops;
    if (hw->info.is_float) {
        hw->clip = mixeng_clip_float[hw->info.nchannels == 2];
    } else {
        const int bits_index = hw->info.bits == 8 ? 0 : hw->info.bits == 16 ? 1 : 2;
        hw->clip = mixeng_clip[hw->info.nchannels == 2][hw->info.is_signed][hw->info.swap_endianness][bits_index];
    }
    s->cap_head.insert(s->cap_head.begin(), cap);
    cap->cb_head.insert(cap->cb_head.begin(), cb);
    for (HWVoiceOut* hw_out : s->hw_head_out) {
        audio_capture_attach_hw(hw_out);
    }
    return cap;
}

void audio_capture_remove(CaptureVoiceOut* cap, void* opaque) {
    auto it = std::ranges::find_if(cap->cb_head, [&](CaptureCallback* cb) { return cb->opaque == opaque; });
    if (it == cap->cb_head.end()) {
        return;
    }
    CaptureCallback* cb = *it;
    cb->ops.destroy(cb->opaque);
    cap->cb_head.erase(it);
    delete cb;
    if (!cap->cb_head.empty()) {
        return;
    }
    AudioState* s = cap->hw.s;
    // Take every link of this capture out of its output voice's list and out of the capture's own.
    for (HWVoiceOut* hw_out : s->hw_head_out) {
        for (size_t i = 0; i < hw_out->cap_head.size();) {
            CaptureVoiceLink* sc = hw_out->cap_head[i];
            if (sc->cap == cap) {
                hw_out->cap_head.erase(hw_out->cap_head.begin() + ptrdiff_t(i));
                audio_detach_capture_link(sc);
                delete sc;
            } else {
                i++;
            }
        }
    }
    std::erase(s->cap_head, cap);
    audio_capture_free(cap);
}

void audio_capture_feed(HWVoiceOut* hw, size_t rpos, size_t samples) {
    const size_t n = hw->mix_buf.size;
    if (hw->enabled) {
        for (CaptureVoiceLink* sc : hw->cap_head) {
            SWVoiceOut* sw = &sc->sw;
            size_t pos = rpos;
            size_t rest = samples;
            while (rest) {
                const size_t till_end = n - pos;
                const size_t to_write = std::min(till_end, rest);
                const size_t bytes = to_write * size_t(hw->info.bytes_per_frame);
                sw->buf = hw->mix_buf.buffer.get() + pos;
                sw->buf_frames = to_write;
                const size_t written = audio_pcm_sw_write(sw, nullptr, bytes);
                if (written != bytes) {
                    audio_log("audio", "Could not mix %zu bytes into a capture buffer, mixed %zu\n", bytes, written);
                    break;
                }
                rest -= to_write;
                pos = (pos + to_write) % n;
            }
            sw->buf = nullptr;
            sw->buf_frames = 0;
        }
    }
    // The played frames are cleared for the next mix, in two pieces where they wrap.
    const size_t first = std::min(samples, n - rpos);
    mixeng_zero(hw->mix_buf.buffer.get() + rpos, int(first));
    mixeng_zero(hw->mix_buf.buffer.get(), int(samples - first));
}

void audio_run_capture(AudioState* s) {
    for (CaptureVoiceOut* cap : s->cap_head) {
        HWVoiceOut* hw = &cap->hw;
        size_t live = SIZE_MAX;
        bool any = false;
        for (SWVoiceOut* sw : hw->sw_head) {
            if (sw->active || !sw->empty) {
                live = std::min(live, sw->total_hw_samples_mixed);
                any = true;
            }
        }
        if (!any) {
            live = 0;
        }
        size_t captured = live;
        size_t rpos = hw->mix_buf.pos;
        while (live) {
            const size_t left = hw->mix_buf.size - rpos;
            const size_t to_capture = std::min(live, left);
            hw->clip(cap->buf.data(), hw->mix_buf.buffer.get() + rpos, int(to_capture));
            mixeng_zero(hw->mix_buf.buffer.get() + rpos, int(to_capture));
            for (CaptureCallback* cb : cap->cb_head) {
                cb->ops.capture(cb->opaque, cap->buf.data(), int(to_capture * size_t(hw->info.bytes_per_frame)));
            }
            rpos = (rpos + to_capture) % hw->mix_buf.size;
            live -= to_capture;
        }
        hw->mix_buf.pos = rpos;
        for (SWVoiceOut* sw : hw->sw_head) {
            if (!sw->active && sw->empty) {
                continue;
            }
            if (captured > sw->total_hw_samples_mixed) {
                audio_fault_banner("audio_run_capture");
                audio_log(nullptr, "captured=%zu sw->total_hw_samples_mixed=%zu\n", captured,
                          sw->total_hw_samples_mixed);
                captured = sw->total_hw_samples_mixed;
            }
            sw->total_hw_samples_mixed -= captured;
            sw->empty = sw->total_hw_samples_mixed == 0;
        }
    }
}

}  // namespace zova
