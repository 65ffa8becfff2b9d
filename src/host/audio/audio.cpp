// The audio core: the driver registry, audiodev options and audio states, software and hardware voices, the
// service passes of the audio timer, and the generic buffer operations of the back ends.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/async/clock.h"
#include "base/options/command_line.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zom/property.h"
#include "host/audio/audio_int.h"
#include "machine/device/device.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"

namespace zova {

ZOVA_TRACE_EVENT(audio_timer_start, "interval %d ms");
ZOVA_TRACE_EVENT(audio_timer_stop, "");
ZOVA_TRACE_EVENT(audio_timer_delayed, "interval %d ms");

constinit AudioReplayHooks audio_replay_hooks;
// Stays true until audio_init is first given an audiodev. Once false, a card that falls back on
// the first state gets a deprecation message.
bool audio_legacy_mode = true;

namespace {

// The order in which a state without an audiodev tries the drivers. "alsa" is used only when an audiodev names it.
constexpr const char* audio_prio_list[] = {"spice", "pa", "oss", "none", "wav"};

// Allocated on first use and not destroyed, so a driver can register during static initialization
// and the list still works in exit handlers.
std::vector<AudioDriver*>& audio_drivers() {
    static auto* drivers = new std::vector<AudioDriver*>;
    return *drivers;
}

// Holds the checked audiodevs from the options until audio_create_states moves them out, in the
// order they were added.
std::vector<std::unique_ptr<Audiodev>>& audiodevs() {
    static auto* list = new std::vector<std::unique_ptr<Audiodev>>;
    return *list;
}

// Order matters here: the front entry is the state that audio_init hands to a card without an
// audiodev. An entry must leave the list before audio_state_free deletes it.
std::vector<AudioState*>& audio_states() {
    static auto* list = new std::vector<AudioState*>;
    return *list;
}

// Shared by all states, so that audio_cleanup_all is registered with atexit once however many
// states are created.
bool atexit_registered;

const char* audio_format_to_string(AudioFormat fmt) {
    switch (fmt) {
    case AUDIO_FORMAT_U8: return "U8";
    case AUDIO_FORMAT_S8: return "S8";
    case AUDIO_FORMAT_U16: return "U16";
    case AUDIO_FORMAT_S16: return "S16";
    case AUDIO_FORMAT_U32: return "U32";
    case AUDIO_FORMAT_S32: return "S32";
    case AUDIO_FORMAT_F32: return "F32";
    }
    return nullptr;
}

}  // namespace

// ---- Messages ----

void audio_log(const char* prefix, const char* fmt, ...) {
    if (prefix) {
        fprintf(stderr, "%s: ", prefix);
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The advice to save and restart is printed on the first fault only. "Context:" comes last because
// the caller follows with lines of its own that describe the fault.
void audio_fault_banner(const char* funcname) {
    static bool shown;
    audio_log(nullptr, "A bug was just triggered in %s\n", funcname);
    if (!shown) {
        shown = true;
        audio_log(nullptr, "Save all your work and restart without audio\n");
        audio_log(nullptr, "I am sorry\n");
    }
    audio_log(nullptr, "Context:\n");
}

void* audio_calloc(const char* funcname, int nmemb, size_t size) {
    size_t len = 0;
    // A negative count is raised to 0 before the cast, since size_t(-1) would be a huge number.
    // With nmemb=-1 the product is 0 and the test below rejects the call on nmemb itself.
    const bool overflow = __builtin_mul_overflow(size_t(std::max(nmemb, 0)), size, &len);
    if (nmemb < 1 || size == 0 || overflow) {
        audio_fault_banner("audio_calloc");
        audio_log(nullptr, "%s passed invalid arguments to audio_calloc\n", funcname);
        audio_log(nullptr, "nmemb=%d size=%zu (len=%zu)\n", nmemb, size, len);
        return nullptr;
    }
    // The product is already known to fit, so it is passed as one block. A null result can thus
    // mean either bad arguments, which are logged, or lack of memory, which is not.
    return calloc(1, len);
}

// ---- Driver registry ----

void audio_add_driver(AudioDriver* drv) { audio_list_insert_head(audio_drivers(), drv); }

// Returns the first match from the front of the list. As audio_add_driver inserts at the head, a
// later registration under the same name hides an earlier one.
AudioDriver* audio_find_driver(const char* name) {
    for (AudioDriver* drv : audio_drivers()) {
        if (strcmp(name, drv->name) == 0) {
            return drv;
        }
    }
    // Drivers could come from a module named "audio-" and the name; this program is built with all of them.
    return nullptr;
}

void audio_print_drivers() {
    printf("Available audio drivers:\n");
    // Walks the option enum and not the registry, so the output follows the enum's order and shows
    // just the drivers that an audiodev can name and that are registered.
    for (int i = 0; i < AUDIODEV_DRIVER__MAX; i++) {
        const char* name = zapi_enum_name(AudiodevDriver(i));
        if (audio_find_driver(name)) {
            printf("%s\n", name);
        }
    }
}

// ---- Settings ----

void audio_pcm_info_set(PcmInfo* info, const AudioSettings* as) {
    int bits = 8;
    bool is_signed = false;
    bool is_float = false;
    switch (as->fmt) {
    // The signed cases set their flag and fall through to the unsigned case of the same width,
    // which sets the size.
    case AUDIO_FORMAT_S8: is_signed = true; [[fallthrough]];
    case AUDIO_FORMAT_U8: break;
    case AUDIO_FORMAT_S16: is_signed = true; [[fallthrough]];
    case AUDIO_FORMAT_U16: bits = 16; break;
    case AUDIO_FORMAT_F32:
        is_float = true;
        is_signed = true;
        bits = 32;
        break;
    case AUDIO_FORMAT_S32: is_signed = true; [[fallthrough]];
    case AUDIO_FORMAT_U32: bits = 32; break;
    }
    info->freq = as->freq;
    info->bits = bits;
    info->is_signed = is_signed;
    info->is_float = is_float;
    info->nchannels = as->nchannels;
    // Both sizes are derived here so that they agree with the format. Stereo S16 at 44100 Hz gives
    // 2 * 16 / 8 = 4 bytes a frame and 176400 bytes a second.
    info->bytes_per_frame = as->nchannels * bits / 8;
    info->bytes_per_second = info->freq * info->bytes_per_frame;
    // Endianness 0 is little and 1 is big, so samples are swapped exactly when they are
    // big-endian.
    info->swap_endianness = as->endianness != 0;
}

bool audio_pcm_info_matches(const PcmInfo* info, const AudioSettings* as) {
    // The settings are expanded by the same function that filled info, so both sides use one
    // mapping. The byte sizes are not compared because they follow from the channels, bits and
    // rate.
    PcmInfo other;
    audio_pcm_info_set(&other, as);
    return info->freq == other.freq && info->nchannels == other.nchannels && info->is_signed == other.is_signed &&
           info->is_float == other.is_float && info->bits == other.bits &&
           info->swap_endianness == other.swap_endianness;
}

// Writes silence. The length is in frames, not bytes or samples, and the buffer must hold len *
// bytes_per_frame bytes.
void audio_pcm_info_clear_buf(PcmInfo* info, void* buf, int len) {
    if (!len) {
        return;
    }
    // Zero is silence for signed and float samples, and all its bytes are equal, so neither width
    // nor byte order matters. Unsigned samples rest at the middle of their range and need the
    // cases below.
    if (info->is_signed || info->is_float) {
        memset(buf, 0, size_t(len) * size_t(info->bytes_per_frame));
        return;
    }
    const size_t samples = size_t(len) * size_t(info->nchannels);
    switch (info->bits) {
    case 8: memset(buf, 0x80, samples); break;
    case 16: {
        // The middle value is 0x7fff, which a swapped stream needs as 0xff7f.
        uint16_t v = 32767;
        if (info->swap_endianness) {
            v = __builtin_bswap16(v);
        }
        for (size_t i = 0; i < samples; i++) {
            // Copying bytes avoids any demand on the alignment of buf, which a store through a
            // uint16_t pointer would make.
            memcpy(static_cast<uint8_t*>(buf) + i * 2, &v, 2);
        }
        break;
    }
    case 32: {
        uint32_t v = 2147483647;
        if (info->swap_endianness) {
            v = __builtin_bswap32(v);
        }
        for (size_t i = 0; i < samples; i++) {
            memcpy(static_cast<uint8_t*>(buf) + i * 4, &v, 4);
        }
        break;
    }
    default: audio_log("audio", "audio_pcm_info_clear_buf: invalid bits %d\n", info->bits); break;
    }
}

void audio_settings_print(const AudioSettings* as) {
    audio_log(nullptr, "frequency=%d nchannels=%d fmt=", as->freq, as->nchannels);
    if (const char* name =
            int(as->fmt) >= 0 && int(as->fmt) < AUDIO_FORMAT__MAX ? audio_format_to_string(as->fmt) : nullptr) {
        audio_log(nullptr, "%s", name);
    } else {
        audio_log(nullptr, "invalid(%d)", int(as->fmt));
    }
    audio_log(nullptr, " endianness=");
    switch (as->endianness) {
    case 0: audio_log(nullptr, "little"); break;
    case 1: audio_log(nullptr, "big"); break;
    default: audio_log(nullptr, "invalid"); break;
    }
    audio_log(nullptr, "\n");
}

bool audio_validate_settings(const AudioSettings* as) {
    // The format is compared as an int since a caller may have cast any number to the enum. The
    // test is on each field alone and puts no upper bound on the rate or the channels.
    return int(as->fmt) >= 0 && int(as->fmt) < AUDIO_FORMAT__MAX && as->nchannels >= 1 && as->freq >= 1 &&
           (as->endianness == 0 || as->endianness == 1);
}

// ---- Audiodev options ----

namespace {

/// The driver branch's in or out record, whatever its type; each derives from the generic one.
template <bool IN>
AudiodevPerDirectionOptions* audio_pdo(Audiodev* dev, bool create) {
    AudiodevPerDirectionOptions* result = nullptr;
    // The lambda is instantiated for each branch type, which lets one body reach the in and out
    // records of every driver. The returned pointer points into dev, so it must not be used after
    // dev is destroyed or its branch replaced. It is null when the direction is unset and create
    // is false.
    dev->u.visit([&](auto& branch) {
        auto& slot = IN ? branch.in : branch.out;
        if (!slot && create) {
            slot.emplace();
        }
        if (slot) {
            result = &*slot;
        }
    });
    return result;
}

/// The empty branch of the audiodev's driver.
void audio_ensure_branch(Audiodev* dev) {
    // A branch that is already set holds the user's options and must not be replaced.
    if (!dev->u.empty()) {
        return;
    }
    switch (dev->driver) {
    case AUDIODEV_DRIVER_ALSA: dev->u = AudiodevAlsaOptions{}; break;
    case AUDIODEV_DRIVER_COREAUDIO: dev->u = AudiodevCoreaudioOptions{}; break;
    case AUDIODEV_DRIVER_DSOUND: dev->u = AudiodevDsoundOptions{}; break;
    case AUDIODEV_DRIVER_JACK: dev->u = AudiodevJackOptions{}; break;
    case AUDIODEV_DRIVER_OSS: dev->u = AudiodevOssOptions{}; break;
    case AUDIODEV_DRIVER_PA: dev->u = AudiodevPaOptions{}; break;
    case AUDIODEV_DRIVER_SDL: dev->u = AudiodevSdlOptions{}; break;
    case AUDIODEV_DRIVER_SNDIO: dev->u = AudiodevSndioOptions{}; break;
    case AUDIODEV_DRIVER_WAV: dev->u = AudiodevWavOptions{}; break;
    // Drivers without options of their own share the generic record.
    default: dev->u = AudiodevGenericOptions{}; break;
    }
}

// Fills in the unset fields of one direction and rejects contradictory ones. The order counts: the
// two switches get their values first, the conflicts are tested next, and only then do the
// remaining defaults go in.
bool audio_validate_per_direction_opts(AudiodevPerDirectionOptions* pdo, Error** errp) {
    if (!pdo->mixing_engine) {
        pdo->mixing_engine = true;
    }
    if (!pdo->fixed_settings) {
        // Fixed settings follow the mixing engine by default, so turning the engine off alone
        // turns both off and passes. Asking for fixed settings explicitly without the engine is
        // refused below.
        pdo->fixed_settings = *pdo->mixing_engine;
    }
    // Must come before the defaults for rate, channels and format. After them these fields are
    // always set and could not be told from values the user gave.
    if (!*pdo->fixed_settings && (pdo->frequency || pdo->channels || pdo->format)) {
        error_set_msg(errp, "You can't use frequency, channels or format with fixed-settings=off");
        return false;
    }
    if (!*pdo->mixing_engine && *pdo->fixed_settings) {
        error_set_msg(errp, "You can't use fixed-settings without mixeng");
        return false;
    }
    if (!pdo->frequency) {
        pdo->frequency = 44100;
    }
    if (!pdo->channels) {
        pdo->channels = 2;
    }
    if (!pdo->voices) {
        // With the mixing engine one hardware voice can carry several software voices. Without it
        // the count is left open at INT_MAX, and audio_start_driver cuts it to the driver's
        // maximum.
        pdo->voices = *pdo->mixing_engine ? 1 : INT_MAX;
    }
    if (!pdo->format) {
        pdo->format = AUDIO_FORMAT_S16;
    }
    // The voices divide by the rate and the frame size and keep both as int.
    for (auto [name, value] : {std::pair{"frequency", *pdo->frequency}, std::pair{"channels", *pdo->channels}}) {
        if (value == 0 || value > uint32_t(INT_MAX)) {
            error_set_msg(errp, "Parameter '%s' expects %s", name, "a value between 1 and 2147483647");
            return false;
        }
    }
    // So are a frame of the widest samples, 4 bytes a channel, and a second of such frames.
    const uint32_t max_frequency = uint32_t(INT_MAX) / 4;
    if (*pdo->frequency > max_frequency) {
        error_set_msg(errp, "Parameter 'frequency' expects a value between 1 and %u", max_frequency);
        return false;
    }
    // Bounds the product and not just each factor. At 44100 Hz the limit is 536870911 / 44100 =
    // 12173 channels, and 12173 * 4 * 44100 = 2147317200 bytes a second still fits an int.
    if (const uint32_t max_channels = max_frequency / *pdo->frequency; *pdo->channels > max_channels) {
        error_set_msg(errp, "Parameter 'channels' expects a value between 1 and %u", max_channels);
        return false;
    }
    return true;
}

}  // namespace

AudiodevPerDirectionOptions* audio_get_pdo_in(Audiodev* dev) { return audio_pdo<true>(dev, false); }
AudiodevPerDirectionOptions* audio_get_pdo_out(Audiodev* dev) { return audio_pdo<false>(dev, false); }

// Afterwards both direction getters return non-null for this audiodev, which the validation relies
// on.
void audio_fill_directions(Audiodev* dev) {
    audio_ensure_branch(dev);
    audio_pdo<true>(dev, true);
    audio_pdo<false>(dev, true);
}

// Completes dev in place as well as checking it. audio_init reads voices and timer_period without
// testing whether they are set, so an audiodev must pass through here first.
bool audio_check_audiodev(Audiodev* dev, Error** errp) {
    audio_fill_directions(dev);
    if (!audio_validate_per_direction_opts(audio_get_pdo_in(dev), errp) ||
        !audio_validate_per_direction_opts(audio_get_pdo_out(dev), errp)) {
        return false;
    }
    if (!dev->timer_period) {
        // In microseconds, so the default is a tick every 10 ms.
        dev->timer_period = 10000;
    }
    return true;
}

uint32_t audio_buffer_len_frames(AudiodevPerDirectionOptions* pdo, const AudioSettings* as, int def_usecs) {
    // A buffer_length that is present wins even if it is 0. The default is used only when it is
    // unset or there is no record.
    const uint64_t usecs = pdo && pdo->buffer_length ? *pdo->buffer_length : uint32_t(def_usecs);
    // Adding half a million rounds to the nearest frame. 1450 microseconds at 44100 Hz is 63.945
    // frames and becomes 64. The 64-bit product keeps long buffers from overflowing before the
    // division.
    return uint32_t((usecs * uint64_t(as->freq) + 500000) / 1000000);
}

uint32_t audio_buffer_len_bytes(AudiodevPerDirectionOptions* pdo, const AudioSettings* as, int def_usecs) {
    PcmInfo info;
    audio_pcm_info_set(&info, as);
    // The frames are rounded first and then multiplied, so the result is a whole number of frames:
    // 64 frames of stereo S16 are 256 bytes.
    return audio_buffer_len_frames(pdo, as, def_usecs) * uint32_t(info.bytes_per_frame);
}

void audio_option_parse(const char* text) {
    if (strcmp(text, "help") == 0 || strcmp(text, "?") == 0) {
        audio_print_drivers();
        exit(EXIT_SUCCESS);
    }
    std::optional<Audiodev> dev =
        zapi_read<Audiodev>(zobject_input_visitor_new_str(text, "driver", &error_fatal), &error_fatal);
    audio_add_audiodev(std::make_unique<Audiodev>(std::move(*dev)));
}

// Takes ownership and only queues the audiodev. No driver is started until audio_create_states
// runs.
void audio_add_audiodev(std::unique_ptr<Audiodev> dev) {
    audio_check_audiodev(dev.get(), &error_fatal);
    audiodevs().push_back(std::move(dev));
}

// ---- Audio states ----

namespace {

void audio_timer_tick(AudioState* s);

/// Never written: a stream that has it loads without effect.
constexpr VMStateDescription audio_vmstate{
    .name = "audio",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = [](void*) { return false; },
};

// Starts or stops the back end of the enabled voices along with the machine. The enabled flags are
// not touched here, so the voices stopped by a pause are the ones started again on resume.
void audio_run_state_changed(AudioState* s, bool running) {
    s->vm_running = running;
    for (HWVoiceOut* hwo : s->hw_head_out) {
        if (hwo->enabled && hwo->pcm_ops->enable_out) {
            hwo->pcm_ops->enable_out(hwo, running);
        }
    }
    for (HWVoiceIn* hwi : s->hw_head_in) {
        if (hwi->enabled && hwi->pcm_ops->enable_in) {
            hwi->pcm_ops->enable_in(hwi, running);
        }
    }
    audio_update_timer(s);
}

// Returns false with s->drv still null, which tells audio_state_free not to call the driver's
// fini. With msg false the failure is silent, as audio_init wants while it tries one candidate
// after another.
bool audio_start_driver(AudioState* s, AudioDriver* drv, bool msg, Audiodev* dev) {
    s->drv_opaque = drv->init(dev);
    if (!s->drv_opaque) {
        if (msg) {
            audio_log("audio", "Could not init `%s' audio driver\n", drv->name);
        }
        return false;
    }
    // Get and put are replaced as a pair, since a buffer from one implementation must go back to
    // the same one. The test looks at get alone, so a driver with its own get must also supply its
    // put. The defaults go into the driver's own table and remain there for later states.
    if (!drv->pcm_ops->get_buffer_in) {
        drv->pcm_ops->get_buffer_in = audio_generic_get_buffer_in;
        drv->pcm_ops->put_buffer_in = audio_generic_put_buffer_in;
    }
    if (!drv->pcm_ops->acquire_buffer_out) {
        drv->pcm_ops->acquire_buffer_out = audio_generic_acquire_buffer_out;
        drv->pcm_ops->put_buffer_out = audio_generic_put_buffer_out;
    }

    const size_t voice_size_out = drv->voice_out ? drv->voice_out->size : 0;
    const int max_out = drv->max_voices_out;
    // Cuts the requested count to what the driver offers: 4 voices on a driver with a maximum of 1
    // become 1. A maximum of 0 means the driver has no playback.
    if (s->nb_hw_voices_out > max_out) {
        if (max_out) {
            audio_log("audio", "Driver `%s' does not support %d playback voices, max %d\n", drv->name,
                      s->nb_hw_voices_out, max_out);
        } else {
            audio_log("audio", "Driver `%s' does not support playback\n", drv->name);
        }
        s->nb_hw_voices_out = max_out;
    }
    // A maximum and a voice size must both be zero or both be nonzero. Voices without a size
    // cannot be allocated, so their count drops to 0. In the opposite case the cut above has
    // already made it 0.
    if (max_out && !voice_size_out) {
        audio_fault_banner("audio_init_nb_voices_out");
        audio_log(nullptr, "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_out);
        s->nb_hw_voices_out = 0;
    } else if (voice_size_out && !max_out) {
        audio_fault_banner("audio_init_nb_voices_out");
        audio_log(nullptr, "drv=`%s' voice_size=%d max_voices=0\n", drv->name, int(voice_size_out));
    }

    const size_t voice_size_in = drv->voice_in ? drv->voice_in->size : 0;
    const int max_in = drv->max_voices_in;
    // Same steps as for playback, except that a driver without capture lowers the count to 0
    // without a message.
    if (s->nb_hw_voices_in > max_in) {
        if (max_in) {
            audio_log("audio", "Driver `%s' does not support %d capture voices, max %d\n", drv->name,
                      s->nb_hw_voices_in, max_in);
        }
        s->nb_hw_voices_in = max_in;
    }
    if (max_in && !voice_size_in) {
        audio_fault_banner("audio_init_nb_voices_in");
        audio_log(nullptr, "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_in);
        s->nb_hw_voices_in = 0;
    } else if (voice_size_in && !max_in) {
        audio_fault_banner("audio_init_nb_voices_in");
        audio_log(nullptr, "drv=`%s' voice_size=%d max_voices=0\n", drv->name, int(voice_size_in));
    }
    s->drv = drv;
    return true;
}

// Tears down in dependency order: the voices first, while the driver they call into is still up,
// then the driver, then the handlers that point to s. It also serves a state whose driver never
// started, which has no voices and a null drv. The caller must have s out of the state list.
void audio_state_free(AudioState* s) {
    // Each consumer of a capture is destroyed once, also where several voices feed the same capture.
    std::vector<CaptureCallback*> destroyed;
    while (!s->hw_head_out.empty()) {
        HWVoiceOut* hwo = s->hw_head_out.front();
        if (hwo->enabled && hwo->pcm_ops->enable_out) {
            hwo->pcm_ops->enable_out(hwo, false);
        }
        hwo->pcm_ops->fini_out(hwo);
        // Consumers are only told here and not deleted, because another voice may link to the same
        // capture and read its cb_head again.
        for (CaptureVoiceLink* sc : hwo->cap_head) {
            for (CaptureCallback* cb : sc->cap->cb_head) {
                if (std::ranges::find(destroyed, cb) == destroyed.end()) {
                    destroyed.push_back(cb);
                    cb->ops.destroy(cb->opaque);
                }
            }
        }
        s->hw_head_out.erase(s->hw_head_out.begin());
    }
    // The records stay for whoever still holds a capture, but with no consumer a later removal finds nothing.
    for (CaptureVoiceOut* cap : s->cap_head) {
        for (CaptureCallback* cb : cap->cb_head) {
            if (std::ranges::find(destroyed, cb) == destroyed.end()) {
                cb->ops.destroy(cb->opaque);
            }
            delete cb;
        }
        cap->cb_head.clear();
    }
    while (!s->hw_head_in.empty()) {
        HWVoiceIn* hwi = s->hw_head_in.front();
        if (hwi->enabled && hwi->pcm_ops->enable_in) {
            hwi->pcm_ops->enable_in(hwi, false);
        }
        hwi->pcm_ops->fini_in(hwi);
        s->hw_head_in.erase(s->hw_head_in.begin());
    }
    if (s->drv) {
        s->drv->fini(s->drv_opaque);
        s->drv = nullptr;
    }
    if (s->vmse) {
        vm_state_change_handler_remove(s->vmse);
    }
    vmstate_deregister(nullptr, &audio_vmstate, s);
    delete s;
}

}  // namespace

void audio_cleanup_all() {
    while (!audio_states().empty()) {
        // The state leaves the list before it is freed, so the list never holds a deleted state
        // and the loop ends. A second call, for instance at exit after an explicit one, finds
        // nothing to do.
        AudioState* s = audio_states().front();
        audio_states().erase(audio_states().begin());
        audio_state_free(s);
    }
}

// Has three outcomes. Given an audiodev, it tries that driver alone and returns null on failure.
// Without one it returns the first existing state, and if there is none it builds candidates and
// starts the first that works in the order of audio_prio_list. The audiodev given must already
// have passed audio_check_audiodev.
AudioState* audio_init(std::unique_ptr<Audiodev> dev, const char* name) {
    const char* drvname = nullptr;
    std::vector<std::unique_ptr<Audiodev>> candidates;
    if (dev) {
        audio_legacy_mode = false;
        drvname = zapi_enum_name(dev->driver);
    } else if (!audio_states().empty()) {
        AudioState* first = audio_states().front();
        if (!audio_legacy_mode) {
            audio_log(nullptr, "Device %s: audiodev default parameter is deprecated, please specify audiodev=%s\n",
                      name, first->dev->id.c_str());
        }
        return first;
    } else {
        candidates = audio_legacy_build();
        // The environment can give settings that are good one by one and refused together.
        audio_check_audiodev(candidates.front().get(), &error_fatal);
    }

    auto* s = new AudioState;
    if (!atexit_registered) {
        atexit(audio_cleanup_all);
        atexit_registered = true;
    }
    // Only binds the callback. The timer is first armed by audio_update_timer, once an enabled
    // voice needs it.
    timer_setup(&s->ts, ZovaClockType::Virtual, SCALE_NS, {audio_timer_tick, s});

    // The voice counts come from the audiodev given, or else from the first candidate.
    Audiodev* settings = dev ? dev.get() : candidates.front().get();
    // The option is unsigned, so a value above INT_MAX turns negative in the cast and ends up as 1
    // below: 4294967295 becomes -1.
    s->nb_hw_voices_out = int(*audio_get_pdo_out(settings)->voices);
    if (s->nb_hw_voices_out < 1) {
        audio_log("audio", "Bogus number of playback voices %d, setting to 1\n", s->nb_hw_voices_out);
        s->nb_hw_voices_out = 1;
    }
    s->nb_hw_voices_in = int(*audio_get_pdo_in(settings)->voices);
    // Zero is accepted here, unlike for playback, so a state can go without capture.
    if (s->nb_hw_voices_in < 0) {
        audio_log("audio", "Bogus number of capture voices %d, setting to 0\n", s->nb_hw_voices_in);
        s->nb_hw_voices_in = 0;
    }

    if (drvname) {
        AudioDriver* driver = audio_find_driver(drvname);
        bool started = false;
        if (driver) {
            started = audio_start_driver(s, driver, true, dev.get());
        } else {
            audio_log("audio", "Unknown audio driver `%s'\n", drvname);
        }
        if (!started) {
            // The state is not in the list yet, so it can be freed directly. The audiodev is still
            // owned by the parameter and goes away on return.
            audio_state_free(s);
            return nullptr;
        }
        s->dev = std::move(dev);
    } else {
        auto chosen = candidates.end();
        for (const char* prio : audio_prio_list) {
            auto it = std::ranges::find_if(candidates, [&](const std::unique_ptr<Audiodev>& c) {
                // The string_view makes this a comparison of the characters and not of two
                // pointers.
                return zapi_enum_name(c->driver) == std::string_view(prio);
            });
            if (it == candidates.end()) {
                continue;
            }
            AudioDriver* driver = audio_find_driver(prio);
            if (!driver) {
                continue;
            }
            // Only the first candidate was checked above, and the driver needs its options
            // complete before init.
            audio_check_audiodev(it->get(), &error_fatal);
            if (audio_start_driver(s, driver, false, it->get())) {
                chosen = it;
                break;
            }
        }
        // Reached when no candidate could be started. The "none" driver then runs on the first
        // candidate's options, whichever driver those were built for.
        if (chosen == candidates.end()) {
            chosen = candidates.begin();
            AudioDriver* none = audio_find_driver("none");
            [[maybe_unused]] const bool ok = none && audio_start_driver(s, none, false, chosen->get());
            assert(ok);
            audio_log(nullptr, "warning: Using timer based audio emulation\n");
        }
        // Moving the pointer leaves the Audiodev at its address, so what the driver was given in
        // init stays valid. The unused candidates are freed on return.
        s->dev = std::move(*chosen);
    }

    // Microseconds to the nanoseconds of the timer: 10000 becomes 10000000. A period of 0 becomes
    // 1, so each deadline still lies after the current time.
    s->period_ticks = *s->dev->timer_period ? int64_t(*s->dev->timer_period) * 1000 : 1;
    s->vmse = vm_state_change_handler_add([s](bool running, RunState) { audio_run_state_changed(s, running); });
    if (!s->vmse) {
        audio_log(nullptr, "warning: Could not register change state handler\n"
                           "(Audio can continue looping even after stopping the VM)\n");
    }
    // Done only after the driver has started, so lookups by name and the default choice never meet
    // a half-built state.
    audio_states().push_back(s);
    vmstate_register_with_alias_id(nullptr, 0, &audio_vmstate, s, -1, 0, nullptr);
    return s;
}

bool audio_create_states() {
    auto& list = audiodevs();
    // Works from the front, so the first audiodev given becomes the default state. On failure the
    // remaining ones stay queued.
    while (!list.empty()) {
        std::unique_ptr<Audiodev> dev = std::move(list.front());
        list.erase(list.begin());
        if (!audio_init(std::move(dev), nullptr)) {
            return false;
        }
    }
    return true;
}

AudioState* audio_state_by_name(const char* name) {
    for (AudioState* s : audio_states()) {
        if (s->dev && s->dev->id == name) {
            return s;
        }
    }
    return nullptr;
}

const char* audio_state_id(AudioState* s) { return s->dev->id.c_str(); }

const char* audio_get_id(ZovaSoundCard* card) { return card->state ? card->state->dev->id.c_str() : ""; }

void audio_register_sound_card(const char* name, ZovaSoundCard* card) {
    // A state set through the audiodev property is kept. Otherwise the card shares the default
    // state, which is created here if no other exists.
    if (!card->state) {
        card->state = audio_init(nullptr, name);
    }
    card->name = name;
    audio_list_insert_head(card->state->card_head, card);
}

void audio_unregister_sound_card(ZovaSoundCard* card) {
    // card->state is left set, so a card that is registered again joins the same state.
    if (card->state) {
        audio_list_remove(card->state->card_head, card);
    }
    card->name.clear();
}

const char* audio_client_name() {
    const char* name = guest_name_get();
    return name ? name : "zova";
}

// ---- The "audiodev" property ----

namespace {

void get_audiodev(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    ZovaSoundCard* card = zdev_prop_field_ptr<ZovaSoundCard>(obj, prop);
    std::string text = card->state ? card->state->dev->id : std::string();
    visit_type_str(v, name, &text, errp);
}

void set_audiodev(Object* obj, Visitor* v, const char* name, const Property* prop, Error** errp) {
    ZovaSoundCard* card = zdev_prop_field_ptr<ZovaSoundCard>(obj, prop);
    std::string text;
    if (!visit_type_str(v, name, &text, errp)) {
        return;
    }
    // Only finds states that already exist, so audio_create_states has to run before this property
    // is set. An unknown id leaves the card's state as it was. The card joins the state's card
    // list later, in audio_register_sound_card.
    AudioState* state = audio_state_by_name(text.c_str());
    if (!state) {
        error_set_msg(errp, "Can't find audiodev '%s'", text.c_str());
        return;
    }
    card->state = state;
}

}  // namespace

const PropertyInfoFor<ZovaSoundCard> zdev_prop_audiodev{{
    .name = "str",
    .description = "ID of an audiodev to use as a backend",
    .get = get_audiodev,
    .set = set_audiodev,
}};

// ---- The timer ----

namespace {

// One enabled voice outside poll mode, in either direction, is enough to need the timer.
bool audio_timer_needed(AudioState* s) {
    for (HWVoiceOut* hw : s->hw_head_out) {
        if (hw->enabled && !hw->poll_mode) {
            return true;
        }
    }
    for (HWVoiceIn* hw : s->hw_head_in) {
        if (hw->enabled && !hw->poll_mode) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Must be called whenever a voice's enabled or poll_mode may have changed, as it decides afresh
// whether the timer runs.
void audio_update_timer(AudioState* s) {
    if (audio_timer_needed(s)) {
        const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
        timer_arm_earlier_ns(&s->ts, now + s->period_ticks);
        // Only a change from stopped to running resets timer_last, so the first tick measures its
        // delay from this moment and not from before the pause. The start event is likewise traced
        // once and not on every rearming.
        if (!s->timer_running) {
            s->timer_running = true;
            s->timer_last = uint64_t(now);
            trace_audio_timer_start(int(s->period_ticks / SCALE_MS));
        }
    } else {
        timer_cancel(&s->ts);
        if (s->timer_running) {
            s->timer_running = false;
            trace_audio_timer_stop();
        }
    }
}

namespace {

void audio_timer_tick(AudioState* s) {
    const uint64_t now = uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
    const uint64_t diff = now - s->timer_last;
    // Reports a tick that comes more than half a period late. With a 10 ms period that is a gap of
    // over 15 ms.
    if (diff > uint64_t(s->period_ticks) * 3 / 2) {
        trace_audio_timer_delayed(int(diff / SCALE_MS));
    }
    s->timer_last = now;
    audio_run_all(s);
    // Rearms after the pass, not before it, so that voices switched off during audio_run_all no
    // longer keep the timer going.
    audio_update_timer(s);
}

const CommandLineOption audio_options[] = {
    {"audiodev", audio_option_parse},
    {"audio-help",
     [](const char*) {
         audio_env_help();
         exit(EXIT_SUCCESS);
     }},
};

}  // namespace
}  // namespace zova
