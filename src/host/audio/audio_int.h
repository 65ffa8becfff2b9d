// The inside of the audio layer, for its core and its back ends: hardware and software voices, the operations
// that a back end provides, the driver records and the audio state.

#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "base/async/timer.h"
#include "host/audio/audio.h"
#include "host/audio/mixeng.h"
#include "schema/audio.h"

namespace zova {

struct VMStateChangeEntry;

/// The layout of the samples of a voice.
struct PcmInfo {
    int bits = 0;
    bool is_signed = false;
    bool is_float = false;
    int freq = 0;
    int nchannels = 0;
    int bytes_per_frame = 0;
    int bytes_per_second = 0;
    bool swap_endianness = false;
};

/// `size` frames and the read position into them.
struct SampleBuffer {
    size_t pos = 0;
    size_t size = 0;
    std::unique_ptr<StSample[]> buffer;
};

struct AudioVolume {
    bool mute = false;
    int channels = 0;
    uint8_t vol[16] = {};
};

struct SWVoiceOut;
struct SWVoiceIn;
struct HWVoiceOut;
struct HWVoiceIn;
struct CaptureVoiceLink;

/// A back end's operations. "hw" is the driver's own voice record, which begins with HWVoiceOut or HWVoiceIn.
struct AudioPcmOps {
    int (*init_out)(HWVoiceOut* hw, AudioSettings* as, void* drv_opaque) = nullptr;
    void (*fini_out)(HWVoiceOut* hw) = nullptr;
    size_t (*write)(HWVoiceOut* hw, void* buf, size_t size) = nullptr;
    void (*run_buffer_out)(HWVoiceOut* hw) = nullptr;
    /// Absent means unlimited.
    size_t (*free_space)(HWVoiceOut* hw) = nullptr;
    void* (*acquire_buffer_out)(HWVoiceOut* hw, size_t* size) = nullptr;
    size_t (*put_buffer_out)(HWVoiceOut* hw, void* buf, size_t size) = nullptr;
    void (*enable_out)(HWVoiceOut* hw, bool enable) = nullptr;
    /// Present means the back end applies the volume itself.
    void (*volume_out)(HWVoiceOut* hw, AudioVolume* vol) = nullptr;

    int (*init_in)(HWVoiceIn* hw, AudioSettings* as, void* drv_opaque) = nullptr;
    void (*fini_in)(HWVoiceIn* hw) = nullptr;
    size_t (*read)(HWVoiceIn* hw, void* buf, size_t size) = nullptr;
    void (*run_buffer_in)(HWVoiceIn* hw) = nullptr;
    void* (*get_buffer_in)(HWVoiceIn* hw, size_t* size) = nullptr;
    void (*put_buffer_in)(HWVoiceIn* hw, void* buf, size_t size) = nullptr;
    void (*enable_in)(HWVoiceIn* hw, bool enable) = nullptr;
    void (*volume_in)(HWVoiceIn* hw, AudioVolume* vol) = nullptr;
};

/// A back end's output stream. A driver's record derives from it; the core makes and frees the whole record through
/// the driver's `AudioVoiceKind`.
struct HWVoiceOut {
    AudioState* s = nullptr;
    bool enabled = false;
    bool poll_mode = false;
    bool pending_disable = false;
    PcmInfo info;
    f_sample* clip = nullptr;
    uint64_t ts_helper = 0;  ///< Frames played, for time stamps.
    SampleBuffer mix_buf;
    void* buf_emul = nullptr;
    size_t pos_emul = 0;
    size_t pending_emul = 0;
    size_t size_emul = 0;
    size_t samples = 0;
    std::vector<SWVoiceOut*> sw_head;
    std::vector<CaptureVoiceLink*> cap_head;
    AudioPcmOps* pcm_ops = nullptr;
};

struct HWVoiceIn {
    AudioState* s = nullptr;
    bool enabled = false;
    bool poll_mode = false;
    PcmInfo info;
    t_sample* conv = nullptr;
    size_t total_samples_captured = 0;
    uint64_t ts_helper = 0;
    SampleBuffer conv_buf;
    void* buf_emul = nullptr;
    size_t pos_emul = 0;
    size_t pending_emul = 0;
    size_t size_emul = 0;
    size_t samples = 0;
    std::vector<SWVoiceIn*> sw_head;
    AudioPcmOps* pcm_ops = nullptr;
};

struct SWVoiceOut {
    ZovaSoundCard* card = nullptr;
    AudioState* s = nullptr;
    PcmInfo info;
    t_sample* conv = nullptr;
    uint64_t ratio = 0;
    StSample* buf = nullptr;
    size_t buf_frames = 0;
    RateState* rate = nullptr;
    size_t total_hw_samples_mixed = 0;
    bool active = false;
    bool empty = true;
    HWVoiceOut* hw = nullptr;
    std::string name;
    MixVolume vol;
    audio_callback_fn callback_fn = nullptr;
    void* callback_opaque = nullptr;
};

struct SWVoiceIn {
    ZovaSoundCard* card = nullptr;
    AudioState* s = nullptr;
    bool active = false;
    PcmInfo info;
    uint64_t ratio = 0;
    RateState* rate = nullptr;
    size_t total_hw_samples_acquired = 0;
    StSample* buf = nullptr;
    size_t buf_frames = 0;
    f_sample* clip = nullptr;
    HWVoiceIn* hw = nullptr;
    std::string name;
    MixVolume vol;
    audio_callback_fn callback_fn = nullptr;
    void* callback_opaque = nullptr;
};

/// How the core makes the voice records of one direction of a back end: zeroed and constructed whole, or null when
/// memory is short.
template <class Base>
struct AudioVoiceKind {
    size_t size;
    Base* (*make)();
    void (*destroy)(Base* voice);
};

/// The kind of a driver's record `V`, which derives from `HWVoiceOut` or `HWVoiceIn`.
template <class V, class Base = std::conditional_t<std::is_base_of_v<HWVoiceOut, V>, HWVoiceOut, HWVoiceIn>>
inline constexpr AudioVoiceKind<Base> audio_voice_kind{
    sizeof(V),
    []() -> Base* { return new (std::nothrow) V{}; },
    [](Base* voice) { delete static_cast<V*>(voice); },
};

struct AudioDriver {
    const char* name = nullptr;
    const char* descr = nullptr;
    void* (*init)(Audiodev* dev) = nullptr;
    void (*fini)(void* drv_opaque) = nullptr;
    AudioPcmOps* pcm_ops = nullptr;
    bool can_be_default = false;
    int max_voices_out = 0;
    int max_voices_in = 0;
    /// Null for a direction the driver does not play or record.
    const AudioVoiceKind<HWVoiceOut>* voice_out = nullptr;
    const AudioVoiceKind<HWVoiceIn>* voice_in = nullptr;
};

struct CaptureCallback {
    AudioCaptureOps ops;
    void* opaque = nullptr;
};

struct CaptureVoiceOut {
    HWVoiceOut hw;
    std::vector<uint8_t> buf;  ///< The frames of one pass, as the callbacks take them.
    std::vector<CaptureCallback*> cb_head;
};

struct CaptureVoiceLink {
    SWVoiceOut sw;
    CaptureVoiceOut* cap = nullptr;
};

struct AudioState {
    AudioDriver* drv = nullptr;
    std::unique_ptr<Audiodev> dev;
    void* drv_opaque = nullptr;
    Timer ts;
    std::vector<ZovaSoundCard*> card_head;
    std::vector<HWVoiceOut*> hw_head_out;
    std::vector<HWVoiceIn*> hw_head_in;
    std::vector<CaptureVoiceOut*> cap_head;
    int nb_hw_voices_out = 0;
    int nb_hw_voices_in = 0;
    bool vm_running = false;
    int64_t period_ticks = 0;
    bool timer_running = false;
    uint64_t timer_last = 0;
    VMStateChangeEntry* vmse = nullptr;
};

/// The record/replay layer fills these when it records or replays.
struct AudioReplayHooks {
    void (*audio_out)(size_t* played, size_t size) = [](size_t*, size_t) {};
    void (*audio_in)(size_t* recorded, StSample* frames, size_t* write_position, size_t size) = [](size_t*, StSample*,
                                                                                                   size_t*, size_t) {};
    bool (*playing)() = [] { return false; };
};

extern constinit AudioReplayHooks audio_replay_hooks;

/// The core's lists keep the newest first.
template <class T>
void audio_list_insert_head(std::vector<T*>& list, T* element) {
    list.insert(list.begin(), element);
}

template <class T>
void audio_list_remove(std::vector<T*>& list, T* element) {
    std::erase(list, element);
}

// The driver registry.

void audio_add_driver(AudioDriver* drv);

/// At namespace scope in a driver's file: adds the driver while the program starts, before anything else runs.
struct AudioDriverRegistration {
    explicit AudioDriverRegistration(AudioDriver* drv) { audio_add_driver(drv); }
};
AudioDriver* audio_find_driver(const char* name);

/// The banner of an internal inconsistency; the caller prints its detail line after it.
void audio_fault_banner(const char* funcname);
void* audio_calloc(const char* funcname, int nmemb, size_t size);

void audio_pcm_info_set(PcmInfo* info, const AudioSettings* as);
bool audio_pcm_info_matches(const PcmInfo* info, const AudioSettings* as);
void audio_pcm_info_clear_buf(PcmInfo* info, void* buf, int len);
void audio_settings_print(const AudioSettings* as);
bool audio_validate_settings(const AudioSettings* as);

/// The per-direction options of the state's audiodev.
AudiodevPerDirectionOptions* audio_get_pdo_in(Audiodev* dev);
AudiodevPerDirectionOptions* audio_get_pdo_out(Audiodev* dev);
/// The buffer length of `pdo`, or `def_usecs`, in frames or bytes of the settings.
uint32_t audio_buffer_len_frames(AudiodevPerDirectionOptions* pdo, const AudioSettings* as, int def_usecs);
uint32_t audio_buffer_len_bytes(AudiodevPerDirectionOptions* pdo, const AudioSettings* as, int def_usecs);
/// Fills the in and out records of the driver's branch where they are absent.
void audio_fill_directions(Audiodev* dev);
bool audio_check_audiodev(Audiodev* dev, Error** errp);

// Generic operations over the emulated byte ring of a hardware voice.

void* audio_generic_acquire_buffer_out(HWVoiceOut* hw, size_t* size);
size_t audio_generic_put_buffer_out(HWVoiceOut* hw, void* buf, size_t size);
void audio_generic_run_buffer_out(HWVoiceOut* hw);
size_t audio_generic_free_space(HWVoiceOut* hw);
size_t audio_generic_write_out(HWVoiceOut* hw, void* buf, size_t size);
void audio_generic_fill_buffer_in(HWVoiceIn* hw);
void* audio_generic_get_buffer_in(HWVoiceIn* hw, size_t* size);
void audio_generic_put_buffer_in(HWVoiceIn* hw, void* buf, size_t size);
size_t audio_generic_read_in(HWVoiceIn* hw, void* buf, size_t size);

/// The mixing paths behind AUD_write_out and AUD_read_in.
size_t audio_pcm_sw_write(SWVoiceOut* sw, const void* buf, size_t size);
size_t audio_pcm_sw_read(SWVoiceIn* sw, void* buf, size_t size);

void audio_run_all(AudioState* s);
/// Whether `hw` is still one of the state's hardware voices: a service pass can release one, and a back end
/// that ran the pass from a handler of that voice asks this before touching it again.
bool audio_hw_voice_listed(AudioState* s, const void* hw);
/// Arms the audio timer while some enabled voice is not in poll mode, and stops it otherwise.
void audio_update_timer(AudioState* s);
/// Frees a hardware voice record and its buffers; the back end has released its part.
void audio_hw_out_free(HWVoiceOut* hw);
void audio_hw_in_free(HWVoiceIn* hw);

/// Volumes of any channel count; the back end's own volume operation gets them too.
void audio_set_out_volume(SWVoiceOut* sw, AudioVolume* vol);
void audio_set_in_volume(SWVoiceIn* sw, AudioVolume* vol);

// Captures (capture.cpp), called by the core.

void audio_capture_attach_hw(HWVoiceOut* hw);
void audio_capture_detach_hw(HWVoiceOut* hw);
void audio_capture_feed(HWVoiceOut* hw, size_t rpos, size_t samples);
void audio_capture_set_enabled(CaptureVoiceOut* cap, bool enabled);
void audio_capture_recheck(CaptureVoiceOut* cap);
void audio_run_capture(AudioState* s);
/// Creates the state of an audiodev, or the default one; null on failure.
AudioState* audio_init(std::unique_ptr<Audiodev> dev, const char* name);
extern bool audio_legacy_mode;

/// A byte-rate limiter for back ends that nothing outside paces.
struct RateControl {
    int64_t start_ticks = 0;
    uint64_t bytes_sent = 0;
};

void rate_control_start(RateControl* rate);
size_t rate_control_peek(RateControl* rate, PcmInfo* info);
void rate_control_add(RateControl* rate, size_t bytes_used);
size_t rate_control_take(RateControl* rate, PcmInfo* info, size_t bytes_avail);

// The legacy environment variables (legacy.cpp).

/// One candidate audiodev per driver to try, in order.
std::vector<std::unique_ptr<Audiodev>> audio_legacy_build();

/// The name of the machine, for back ends that name their client.
const char* audio_client_name();

}  // namespace zova
