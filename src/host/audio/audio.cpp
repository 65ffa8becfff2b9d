// The audio core: the driver registry, audiodev options and audio states, software and hardware voices, the
// service passes of the audio timer, and the generic buffer operations of the back ends.

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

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
bool audio_legacy_mode = true;

namespace {

// The order in which a state without an audiodev tries the drivers. "alsa" is used only when an audiodev names it.
constexpr const char* audio_prio_list[] = {"spice", "pa", "oss", "none", "wav"};

std::vector<AudioDriver*>& audio_drivers() {
    static auto* drivers = new std::vector<AudioDriver*>;
    return *drivers;
}

std::vector<Audiodev*>& audiodevs() {
    static auto* list = new std::vector<Audiodev*>;
    return *list;
}

std::vector<AudioState*>& audio_states() {
    static auto* list = new std::vector<AudioState*>;
    return *list;
}

bool atexit_registered;

template <class T>
void list_remove(std::vector<T*>& list, T* element) {
    std::erase(list, element);
}

template <class T>
void list_insert_head(std::vector<T*>& list, T* element) {
    list.insert(list.begin(), element);
}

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
    const bool overflow = __builtin_mul_overflow(size_t(std::max(nmemb, 0)), size, &len);
    if (nmemb < 1 || size == 0 || overflow) {
        audio_fault_banner("audio_calloc");
        audio_log(nullptr, "%s passed invalid arguments to audio_calloc\n", funcname);
        audio_log(nullptr, "nmemb=%d size=%zu (len=%zu)\n", nmemb, size, len);
        return nullptr;
    }
    return calloc(1, len);
}

// ---- Driver registry ----

void audio_add_driver(AudioDriver* drv) { list_insert_head(audio_drivers(), drv); }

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
    info->bytes_per_frame = as->nchannels * bits / 8;
    info->bytes_per_second = info->freq * info->bytes_per_frame;
    info->swap_endianness = as->endianness != 0;
}

bool audio_pcm_info_matches(const PcmInfo* info, const AudioSettings* as) {
    PcmInfo other;
    audio_pcm_info_set(&other, as);
    return info->freq == other.freq && info->nchannels == other.nchannels && info->is_signed == other.is_signed &&
           info->is_float == other.is_float && info->bits == other.bits &&
           info->swap_endianness == other.swap_endianness;
}

void audio_pcm_info_clear_buf(PcmInfo* info, void* buf, int len) {
    if (!len) {
        return;
    }
    if (info->is_signed || info->is_float) {
        memset(buf, 0, size_t(len) * size_t(info->bytes_per_frame));
        return;
    }
    const size_t samples = size_t(len) * size_t(info->nchannels);
    switch (info->bits) {
    case 8: memset(buf, 0x80, samples); break;
    case 16: {
        uint16_t v = 32767;
        if (info->swap_endianness) {
            v = __builtin_bswap16(v);
        }
        for (size_t i = 0; i < samples; i++) {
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
    return int(as->fmt) >= 0 && int(as->fmt) < AUDIO_FORMAT__MAX && as->nchannels >= 1 && as->freq >= 1 &&
           (as->endianness == 0 || as->endianness == 1);
}

// ---- Audiodev options ----

namespace {

/// The driver branch's in or out record, whatever its type; each derives from the generic one.
template <bool IN>
AudiodevPerDirectionOptions* audio_pdo(Audiodev* dev, bool create) {
    AudiodevPerDirectionOptions* result = nullptr;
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
    default: dev->u = AudiodevGenericOptions{}; break;
    }
}

bool audio_validate_per_direction_opts(AudiodevPerDirectionOptions* pdo, Error** errp) {
    if (!pdo->mixing_engine) {
        pdo->mixing_engine = true;
    }
    if (!pdo->fixed_settings) {
        pdo->fixed_settings = *pdo->mixing_engine;
    }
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
        pdo->voices = *pdo->mixing_engine ? 1 : INT_MAX;
    }
    if (!pdo->format) {
        pdo->format = AUDIO_FORMAT_S16;
    }
    return true;
}

}  // namespace

AudiodevPerDirectionOptions* audio_get_pdo_in(Audiodev* dev) { return audio_pdo<true>(dev, false); }
AudiodevPerDirectionOptions* audio_get_pdo_out(Audiodev* dev) { return audio_pdo<false>(dev, false); }

void audio_fill_directions(Audiodev* dev) {
    audio_ensure_branch(dev);
    audio_pdo<true>(dev, true);
    audio_pdo<false>(dev, true);
}

bool audio_check_audiodev(Audiodev* dev, Error** errp) {
    audio_fill_directions(dev);
    if (!audio_validate_per_direction_opts(audio_get_pdo_in(dev), errp) ||
        !audio_validate_per_direction_opts(audio_get_pdo_out(dev), errp)) {
        return false;
    }
    if (!dev->timer_period) {
        dev->timer_period = 10000;
    }
    return true;
}

uint32_t audio_buffer_len_frames(AudiodevPerDirectionOptions* pdo, const AudioSettings* as, int def_usecs) {
    const uint64_t usecs = pdo && pdo->buffer_length ? *pdo->buffer_length : uint32_t(def_usecs);
    return uint32_t((usecs * uint64_t(as->freq) + 500000) / 1000000);
}

uint32_t audio_buffer_len_bytes(AudiodevPerDirectionOptions* pdo, const AudioSettings* as, int def_usecs) {
    PcmInfo info;
    audio_pcm_info_set(&info, as);
    return audio_buffer_len_frames(pdo, as, def_usecs) * uint32_t(info.bytes_per_frame);
}

void audio_option_parse(const char* text) {
    if (strcmp(text, "help") == 0 || strcmp(text, "?") == 0) {
        audio_print_drivers();
        exit(EXIT_SUCCESS);
    }
    std::optional<Audiodev> dev =
        zapi_read<Audiodev>(zobject_input_visitor_new_str(text, "driver", &error_fatal), &error_fatal);
    audio_add_audiodev(new Audiodev(std::move(*dev)));
}

void audio_add_audiodev(Audiodev* dev) {
    audio_check_audiodev(dev, &error_fatal);
    audiodevs().push_back(dev);
}

// ---- Audio states ----

namespace {

void audio_timer_tick(AudioState* s);
void audio_update_timer(AudioState* s);

/// Never written: a stream that has it loads without effect.
constexpr VMStateDescription audio_vmstate{
    .name = "audio",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = [](void*) { return false; },
};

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

bool audio_start_driver(AudioState* s, AudioDriver* drv, bool msg, Audiodev* dev) {
    s->drv_opaque = drv->init(dev);
    if (!s->drv_opaque) {
        if (msg) {
            audio_log("audio", "Could not init `%s' audio driver\n", drv->name);
        }
        return false;
    }
    if (!drv->pcm_ops->get_buffer_in) {
        drv->pcm_ops->get_buffer_in = audio_generic_get_buffer_in;
        drv->pcm_ops->put_buffer_in = audio_generic_put_buffer_in;
    }
    if (!drv->pcm_ops->acquire_buffer_out) {
        drv->pcm_ops->acquire_buffer_out = audio_generic_acquire_buffer_out;
        drv->pcm_ops->put_buffer_out = audio_generic_put_buffer_out;
    }

    const int max_out = drv->max_voices_out;
    if (s->nb_hw_voices_out > max_out) {
        if (max_out) {
            audio_log("audio", "Driver `%s' does not support %d playback voices, max %d\n", drv->name,
                      s->nb_hw_voices_out, max_out);
        } else {
            audio_log("audio", "Driver `%s' does not support playback\n", drv->name);
        }
        s->nb_hw_voices_out = max_out;
    }
    if (max_out && !drv->voice_size_out) {
        audio_fault_banner("audio_init_nb_voices_out");
        audio_log(nullptr, "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_out);
        s->nb_hw_voices_out = 0;
    } else if (drv->voice_size_out && !max_out) {
        audio_fault_banner("audio_init_nb_voices_out");
        audio_log(nullptr, "drv=`%s' voice_size=%d max_voices=0\n", drv->name, int(drv->voice_size_out));
    }

    const int max_in = drv->max_voices_in;
    if (s->nb_hw_voices_in > max_in) {
        if (max_in) {
            audio_log("audio", "Driver `%s' does not support %d capture voices, max %d\n", drv->name,
                      s->nb_hw_voices_in, max_in);
        }
        s->nb_hw_voices_in = max_in;
    }
    if (max_in && !drv->voice_size_in) {
        audio_fault_banner("audio_init_nb_voices_in");
        audio_log(nullptr, "drv=`%s' voice_size=0 max_voices=%d\n", drv->name, max_in);
        s->nb_hw_voices_in = 0;
    } else if (drv->voice_size_in && !max_in) {
        audio_fault_banner("audio_init_nb_voices_in");
        audio_log(nullptr, "drv=`%s' voice_size=%d max_voices=0\n", drv->name, int(drv->voice_size_in));
    }
    s->drv = drv;
    return true;
}

void audio_hw_out_free(HWVoiceOut* hw) {
    free(hw->buf_emul);
    delete[] hw->mix_buf.buffer;
    hw->~HWVoiceOut();
    free(hw);
}

void audio_hw_in_free(HWVoiceIn* hw) {
    free(hw->buf_emul);
    delete[] hw->conv_buf.buffer;
    hw->~HWVoiceIn();
    free(hw);
}

void audio_state_free(AudioState* s) {
    // Each consumer of a capture is destroyed once, also where several voices feed the same capture.
    std::vector<CaptureCallback*> destroyed;
    while (!s->hw_head_out.empty()) {
        HWVoiceOut* hwo = s->hw_head_out.front();
        if (hwo->enabled && hwo->pcm_ops->enable_out) {
            hwo->pcm_ops->enable_out(hwo, false);
        }
        hwo->pcm_ops->fini_out(hwo);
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
    delete s->dev;
    timer_cancel(&s->ts);
    timer_deinit(&s->ts);
    delete s;
}

}  // namespace

void audio_cleanup_all() {
    while (!audio_states().empty()) {
        AudioState* s = audio_states().front();
        audio_states().erase(audio_states().begin());
        audio_state_free(s);
    }
}

AudioState* audio_init(Audiodev* dev, const char* name) {
    const char* drvname = nullptr;
    std::vector<Audiodev*> candidates;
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
        dev = candidates.front();
        audio_check_audiodev(dev, &error_abort);
    }

    auto* s = new AudioState;
    if (!atexit_registered) {
        atexit(audio_cleanup_all);
        atexit_registered = true;
    }
    timer_setup(&s->ts, ZovaClockType::Virtual, SCALE_NS, {audio_timer_tick, s});

    s->nb_hw_voices_out = int(*audio_get_pdo_out(dev)->voices);
    if (s->nb_hw_voices_out < 1) {
        audio_log("audio", "Bogus number of playback voices %d, setting to 1\n", s->nb_hw_voices_out);
        s->nb_hw_voices_out = 1;
    }
    s->nb_hw_voices_in = int(*audio_get_pdo_in(dev)->voices);
    if (s->nb_hw_voices_in < 0) {
        audio_log("audio", "Bogus number of capture voices %d, setting to 0\n", s->nb_hw_voices_in);
        s->nb_hw_voices_in = 0;
    }

    if (drvname) {
        AudioDriver* driver = audio_find_driver(drvname);
        bool started = false;
        if (driver) {
            started = audio_start_driver(s, driver, true, dev);
        } else {
            audio_log("audio", "Unknown audio driver `%s'\n", drvname);
        }
        if (!started) {
            // The audiodev stays with its caller.
            s->dev = nullptr;
            audio_state_free(s);
            return nullptr;
        }
        s->dev = dev;
    } else {
        Audiodev* chosen = nullptr;
        for (const char* prio : audio_prio_list) {
            auto it = std::ranges::find_if(
                candidates, [&](Audiodev* c) { return zapi_enum_name(c->driver) == std::string_view(prio); });
            if (it == candidates.end()) {
                continue;
            }
            AudioDriver* driver = audio_find_driver(prio);
            if (!driver) {
                continue;
            }
            audio_check_audiodev(*it, &error_abort);
            if (audio_start_driver(s, driver, false, *it)) {
                chosen = *it;
                break;
            }
        }
        if (!chosen) {
            chosen = candidates.front();
            AudioDriver* none = audio_find_driver("none");
            [[maybe_unused]] const bool ok = none && audio_start_driver(s, none, false, chosen);
            assert(ok);
            audio_log(nullptr, "warning: Using timer based audio emulation\n");
        }
        s->dev = chosen;
        for (Audiodev* c : candidates) {
            if (c != chosen) {
                delete c;
            }
        }
    }

    s->period_ticks = *s->dev->timer_period ? int64_t(*s->dev->timer_period) * 1000 : 1;
    s->vmse = vm_state_change_handler_add([s](bool running, RunState) { audio_run_state_changed(s, running); });
    if (!s->vmse) {
        audio_log(nullptr, "warning: Could not register change state handler\n"
                           "(Audio can continue looping even after stopping the VM)\n");
    }
    audio_states().push_back(s);
    vmstate_register_with_alias_id(nullptr, 0, &audio_vmstate, s, -1, 0, nullptr);
    return s;
}

bool audio_create_states() {
    auto& list = audiodevs();
    while (!list.empty()) {
        Audiodev* dev = list.front();
        list.erase(list.begin());
        if (!audio_init(dev, nullptr)) {
            delete dev;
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
    if (!card->state) {
        card->state = audio_init(nullptr, name);
    }
    card->name = name;
    list_insert_head(card->state->card_head, card);
}

void audio_unregister_sound_card(ZovaSoundCard* card) {
    if (card->state) {
        list_remove(card->state->card_head, card);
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

void audio_update_timer(AudioState* s) {
    if (audio_timer_needed(s)) {
        const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
        timer_arm_earlier_ns(&s->ts, now + s->period_ticks);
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

void audio_timer_tick(AudioState* s) {
    const uint64_t now = uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
    const uint64_t diff = now - s->timer_last;
    if (diff > uint64_t(s->period_ticks) * 3 / 2) {
        trace_audio_timer_delayed(int(diff / SCALE_MS));
    }
    s->timer_last = now;
    audio_run_all(s);
    audio_update_timer(s);
}

}  // namespace

// ---- Voices ----

namespace {

void audio_pcm_hw_release_out(HWVoiceOut* hw) {
    if (!hw->sw_head.empty()) {
        return;
    }
    AudioState* s = hw->s;
    audio_capture_detach_hw(hw);
    list_remove(s->hw_head_out, hw);
    hw->pcm_ops->fini_out(hw);
    s->nb_hw_voices_out++;
    audio_hw_out_free(hw);
}

void audio_pcm_hw_release_in(HWVoiceIn* hw) {
    if (!hw->sw_head.empty()) {
        return;
    }
    AudioState* s = hw->s;
    list_remove(s->hw_head_in, hw);
    hw->pcm_ops->fini_in(hw);
    s->nb_hw_voices_in++;
    audio_hw_in_free(hw);
}

bool audio_alloc_sample_buffer(const char* funcname, SampleBuffer* buf, size_t samples) {
    if (samples == 0) {
        audio_fault_banner(funcname);
        audio_log(nullptr, "Attempted to allocate empty buffer\n");
        return false;
    }
    buf->size = samples;
    buf->pos = 0;
    buf->buffer = new StSample[samples]{};
    return true;
}

/// A zeroed record of T from the allocator that can refuse, constructed; null after a message when refused.
template <class T>
T* audio_new_voice(const char* funcname, const char* name) {
    void* memory = audio_calloc(funcname, 1, sizeof(T));
    if (!memory) {
        audio_log("audio", "Could not allocate soft voice `%s' (%zu bytes)\n", name, sizeof(T));
        return nullptr;
    }
    return new (memory) T;
}

template <class T>
void audio_free_voice(T* sw) {
    sw->~T();
    free(sw);
}

HWVoiceOut* audio_pcm_hw_add_new_out(AudioState* s, AudioSettings* as) {
    AudioDriver* drv = s->drv;
    if (!s->nb_hw_voices_out) {
        return nullptr;
    }
    if (!drv) {
        audio_fault_banner("audio_pcm_hw_add_new_out");
        audio_log(nullptr, "No host audio driver\n");
        return nullptr;
    }
    if (!drv->pcm_ops) {
        audio_fault_banner("audio_pcm_hw_add_new_out");
        audio_log(nullptr, "Host audio driver without pcm_ops\n");
        return nullptr;
    }
    void* memory = audio_calloc(__func__, 1, drv->voice_size_out);
    if (!memory) {
        audio_log("audio", "Can not allocate voice `%s' size %d\n", drv->name, int(drv->voice_size_out));
        return nullptr;
    }
    auto* hw = new (memory) HWVoiceOut;
    hw->s = s;
    hw->pcm_ops = drv->pcm_ops;
    if (drv->pcm_ops->init_out(hw, as, s->drv_opaque)) {
        audio_hw_out_free(hw);
        return nullptr;
    }
    if (hw->samples == 0) {
        audio_fault_banner("audio_pcm_hw_add_new_out");
        audio_log(nullptr, "hw->samples=%zd\n", ssize_t(hw->samples));
        hw->pcm_ops->fini_out(hw);
        audio_hw_out_free(hw);
        return nullptr;
    }
    const int stereo = hw->info.nchannels == 2;
    if (hw->info.is_float) {
        hw->clip = mixeng_clip_float[stereo];
    } else {
        hw->clip =
            mixeng_clip[stereo][hw->info.is_signed][hw->info.swap_endianness][audio_bits_to_index(hw->info.bits)];
    }
    if (*audio_get_pdo_out(s->dev)->mixing_engine &&
        !audio_alloc_sample_buffer("audio_pcm_hw_alloc_resources_out", &hw->mix_buf, hw->samples)) {
        hw->pcm_ops->fini_out(hw);
        audio_hw_out_free(hw);
        return nullptr;
    }
    list_insert_head(s->hw_head_out, hw);
    s->nb_hw_voices_out--;
    audio_capture_attach_hw(hw);
    return hw;
}

HWVoiceIn* audio_pcm_hw_add_new_in(AudioState* s, AudioSettings* as) {
    AudioDriver* drv = s->drv;
    if (!s->nb_hw_voices_in) {
        return nullptr;
    }
    if (!drv) {
        audio_fault_banner("audio_pcm_hw_add_new_in");
        audio_log(nullptr, "No host audio driver\n");
        return nullptr;
    }
    if (!drv->pcm_ops) {
        audio_fault_banner("audio_pcm_hw_add_new_in");
        audio_log(nullptr, "Host audio driver without pcm_ops\n");
        return nullptr;
    }
    void* memory = audio_calloc(__func__, 1, drv->voice_size_in);
    if (!memory) {
        audio_log("audio", "Can not allocate voice `%s' size %d\n", drv->name, int(drv->voice_size_in));
        return nullptr;
    }
    auto* hw = new (memory) HWVoiceIn;
    hw->s = s;
    hw->pcm_ops = drv->pcm_ops;
    if (drv->pcm_ops->init_in(hw, as, s->drv_opaque)) {
        audio_hw_in_free(hw);
        return nullptr;
    }
    if (hw->samples == 0) {
        audio_fault_banner("audio_pcm_hw_add_new_in");
        audio_log(nullptr, "hw->samples=%zd\n", ssize_t(hw->samples));
        hw->pcm_ops->fini_in(hw);
        audio_hw_in_free(hw);
        return nullptr;
    }
    const int stereo = hw->info.nchannels == 2;
    if (hw->info.is_float) {
        hw->conv = mixeng_conv_float[stereo];
    } else {
        hw->conv =
            mixeng_conv[stereo][hw->info.is_signed][hw->info.swap_endianness][audio_bits_to_index(hw->info.bits)];
    }
    if (*audio_get_pdo_in(s->dev)->mixing_engine &&
        !audio_alloc_sample_buffer("audio_pcm_hw_alloc_resources_in", &hw->conv_buf, hw->samples)) {
        hw->pcm_ops->fini_in(hw);
        audio_hw_in_free(hw);
        return nullptr;
    }
    list_insert_head(s->hw_head_in, hw);
    s->nb_hw_voices_in--;
    return hw;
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

HWVoiceOut* audio_pcm_hw_pick_out(AudioState* s, AudioSettings* as) {
    AudiodevPerDirectionOptions* pdo = audio_get_pdo_out(s->dev);
    if (!*pdo->mixing_engine || *pdo->fixed_settings) {
        HWVoiceOut* hw = audio_pcm_hw_add_new_out(s, as);
        if (!*pdo->mixing_engine || hw) {
            return hw;
        }
    }
    if (HWVoiceOut* hw = audio_pcm_hw_find_specific(s->hw_head_out, as)) {
        return hw;
    }
    if (HWVoiceOut* hw = audio_pcm_hw_add_new_out(s, as)) {
        return hw;
    }
    return s->hw_head_out.empty() ? nullptr : s->hw_head_out.front();
}

HWVoiceIn* audio_pcm_hw_pick_in(AudioState* s, AudioSettings* as) {
    AudiodevPerDirectionOptions* pdo = audio_get_pdo_in(s->dev);
    if (!*pdo->mixing_engine || *pdo->fixed_settings) {
        HWVoiceIn* hw = audio_pcm_hw_add_new_in(s, as);
        if (!*pdo->mixing_engine || hw) {
            return hw;
        }
    }
    if (HWVoiceIn* hw = audio_pcm_hw_find_specific(s->hw_head_in, as)) {
        return hw;
    }
    if (HWVoiceIn* hw = audio_pcm_hw_add_new_in(s, as)) {
        return hw;
    }
    return s->hw_head_in.empty() ? nullptr : s->hw_head_in.front();
}

void audio_pcm_sw_free_resources_out(SWVoiceOut* sw) {
    delete[] sw->buf;
    sw->buf = nullptr;
    sw->buf_frames = 0;
    if (sw->rate) {
        st_rate_free(sw->rate);
        sw->rate = nullptr;
    }
}

void audio_pcm_sw_free_resources_in(SWVoiceIn* sw) {
    delete[] sw->buf;
    sw->buf = nullptr;
    sw->buf_frames = 0;
    if (sw->rate) {
        st_rate_free(sw->rate);
        sw->rate = nullptr;
    }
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
    if (!*audio_get_pdo_out(hw->s->dev)->mixing_engine) {
        return true;
    }
    const uint64_t frames = (uint64_t(hw->mix_buf.size) << 32) / sw->ratio;
    if (frames == 0 || frames > INT_MAX) {
        audio_log("audio", "Could not allocate buffer for `%s' (%d samples)\n", sw->name.c_str(), int(frames));
        sw->name.clear();
        return false;
    }
    sw->buf = new StSample[frames]{};
    sw->buf_frames = size_t(frames);
    sw->rate = st_rate_start(sw->info.freq, hw->info.freq);
    if (!sw->rate) {
        audio_pcm_sw_free_resources_out(sw);
        sw->name.clear();
        return false;
    }
    return true;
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
    if (!*audio_get_pdo_in(hw->s->dev)->mixing_engine) {
        return true;
    }
    const uint64_t frames = (uint64_t(hw->conv_buf.size) * sw->ratio) >> 32;
    if (frames == 0 || frames > INT_MAX) {
        audio_log("audio", "Could not allocate buffer for `%s' (%d samples)\n", sw->name.c_str(), int(frames));
        sw->name.clear();
        return false;
    }
    sw->buf = new StSample[frames]{};
    sw->buf_frames = size_t(frames);
    sw->rate = st_rate_start(hw->info.freq, sw->info.freq);
    if (!sw->rate) {
        audio_pcm_sw_free_resources_in(sw);
        sw->name.clear();
        return false;
    }
    return true;
}

SWVoiceOut* audio_pcm_create_voice_pair_out(AudioState* s, const char* sw_name, const AudioSettings* as) {
    AudiodevPerDirectionOptions* pdo = audio_get_pdo_out(s->dev);
    AudioSettings hw_as = *as;
    if (*pdo->fixed_settings) {
        hw_as.freq = int(*pdo->frequency);
        hw_as.nchannels = int(*pdo->channels);
        hw_as.fmt = *pdo->format;
        hw_as.endianness = 0;
    }
    auto* sw = audio_new_voice<SWVoiceOut>("audio_pcm_create_voice_pair_out", sw_name);
    if (!sw) {
        return nullptr;
    }
    sw->s = s;
    HWVoiceOut* hw = audio_pcm_hw_pick_out(s, &hw_as);
    if (!hw) {
        audio_free_voice(sw);
        audio_log("audio", "Failed to create voice `%s'\n", sw_name);
        return nullptr;
    }
    list_insert_head(hw->sw_head, sw);
    if (!audio_pcm_sw_setup_out(sw, hw, sw_name, as)) {
        list_remove(hw->sw_head, sw);
        audio_pcm_hw_release_out(hw);
        audio_free_voice(sw);
        audio_log("audio", "Failed to create voice `%s'\n", sw_name);
        return nullptr;
    }
    return sw;
}

SWVoiceIn* audio_pcm_create_voice_pair_in(AudioState* s, const char* sw_name, const AudioSettings* as) {
    AudiodevPerDirectionOptions* pdo = audio_get_pdo_in(s->dev);
    AudioSettings hw_as = *as;
    if (*pdo->fixed_settings) {
        hw_as.freq = int(*pdo->frequency);
        hw_as.nchannels = int(*pdo->channels);
        hw_as.fmt = *pdo->format;
        hw_as.endianness = 0;
    }
    auto* sw = audio_new_voice<SWVoiceIn>("audio_pcm_create_voice_pair_in", sw_name);
    if (!sw) {
        return nullptr;
    }
    sw->s = s;
    HWVoiceIn* hw = audio_pcm_hw_pick_in(s, &hw_as);
    if (!hw) {
        audio_free_voice(sw);
        audio_log("audio", "Failed to create voice `%s'\n", sw_name);
        return nullptr;
    }
    list_insert_head(hw->sw_head, sw);
    if (!audio_pcm_sw_setup_in(sw, hw, sw_name, as)) {
        list_remove(hw->sw_head, sw);
        audio_pcm_hw_release_in(hw);
        audio_free_voice(sw);
        audio_log("audio", "Failed to create voice `%s'\n", sw_name);
        return nullptr;
    }
    return sw;
}

void audio_close_out(SWVoiceOut* sw) {
    HWVoiceOut* hw = sw->hw;
    audio_pcm_sw_free_resources_out(sw);
    if (hw) {
        list_remove(hw->sw_head, sw);
        audio_pcm_hw_release_out(hw);
    }
    audio_free_voice(sw);
}

void audio_close_in(SWVoiceIn* sw) {
    HWVoiceIn* hw = sw->hw;
    audio_pcm_sw_free_resources_in(sw);
    if (hw) {
        list_remove(hw->sw_head, sw);
        audio_pcm_hw_release_in(hw);
    }
    audio_free_voice(sw);
}

}  // namespace

SWVoiceOut* AUD_open_out(ZovaSoundCard* card, SWVoiceOut* sw, const char* name, void* callback_opaque,
                         audio_callback_fn callback, const AudioSettings* as) {
    const auto fail = [&]() -> SWVoiceOut* {
        AUD_close_out(card, sw);
        return nullptr;
    };
    if (!card || !name || !callback || !as) {
        audio_fault_banner("AUD_open_out");
        audio_log(nullptr, "card=%p name=%p callback_fn=%p as=%p\n", static_cast<void*>(card),
                  static_cast<const void*>(name), reinterpret_cast<void*>(callback), static_cast<const void*>(as));
        return fail();
    }
    {
        AudioState* s = card->state;
        if (!audio_validate_settings(as)) {
            audio_fault_banner("AUD_open_out");
            audio_settings_print(as);
            return fail();
        }
        if (!s->drv) {
            audio_fault_banner("AUD_open_out");
            audio_log(nullptr, "Can not open `%s' (no host audio driver)\n", name);
            return fail();
        }
        if (sw && audio_pcm_info_matches(&sw->info, as)) {
            return sw;
        }
        AudiodevPerDirectionOptions* pdo = audio_get_pdo_out(s->dev);
        if (!*pdo->fixed_settings && sw) {
            AUD_close_out(card, sw);
            sw = nullptr;
        }
        if (sw) {
            HWVoiceOut* hw = sw->hw;
            if (!hw) {
                audio_log("audio", "Internal logic error voice `%s' has no hardware store\n", name);
                return fail();
            }
            audio_pcm_sw_free_resources_out(sw);
            if (!audio_pcm_sw_setup_out(sw, hw, name, as)) {
                return fail();
            }
        } else {
            sw = audio_pcm_create_voice_pair_out(s, name, as);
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
}

SWVoiceIn* AUD_open_in(ZovaSoundCard* card, SWVoiceIn* sw, const char* name, void* callback_opaque,
                       audio_callback_fn callback, const AudioSettings* as) {
    const auto fail = [&]() -> SWVoiceIn* {
        AUD_close_in(card, sw);
        return nullptr;
    };
    if (!card || !name || !callback || !as) {
        audio_fault_banner("AUD_open_in");
        audio_log(nullptr, "card=%p name=%p callback_fn=%p as=%p\n", static_cast<void*>(card),
                  static_cast<const void*>(name), reinterpret_cast<void*>(callback), static_cast<const void*>(as));
        return fail();
    }
    {
        AudioState* s = card->state;
        if (!audio_validate_settings(as)) {
            audio_fault_banner("AUD_open_in");
            audio_settings_print(as);
            return fail();
        }
        if (!s->drv) {
            audio_fault_banner("AUD_open_in");
            audio_log(nullptr, "Can not open `%s' (no host audio driver)\n", name);
            return fail();
        }
        if (sw && audio_pcm_info_matches(&sw->info, as)) {
            return sw;
        }
        AudiodevPerDirectionOptions* pdo = audio_get_pdo_in(s->dev);
        if (!*pdo->fixed_settings && sw) {
            AUD_close_in(card, sw);
            sw = nullptr;
        }
        if (sw) {
            HWVoiceIn* hw = sw->hw;
            if (!hw) {
                audio_log("audio", "Internal logic error voice `%s' has no hardware store\n", name);
                return fail();
            }
            audio_pcm_sw_free_resources_in(sw);
            if (!audio_pcm_sw_setup_in(sw, hw, name, as)) {
                return fail();
            }
        } else {
            sw = audio_pcm_create_voice_pair_in(s, name, as);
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
}

void AUD_close_out(ZovaSoundCard* card, SWVoiceOut* sw) {
    if (!sw) {
        return;
    }
    if (!card) {
        audio_fault_banner("AUD_close_out");
        audio_log(nullptr, "card=%p\n", static_cast<void*>(card));
        return;
    }
    audio_close_out(sw);
}

void AUD_close_in(ZovaSoundCard* card, SWVoiceIn* sw) {
    if (!sw) {
        return;
    }
    if (!card) {
        audio_fault_banner("AUD_close_in");
        audio_log(nullptr, "card=%p\n", static_cast<void*>(card));
        return;
    }
    audio_close_in(sw);
}

size_t AUD_write_out(SWVoiceOut* sw, const void* buf, size_t size) {
    if (!sw) {
        return size;
    }
    HWVoiceOut* hw = sw->hw;
    if (!hw->enabled) {
        audio_log("audio", "Writing to disabled voice %s\n", sw->name.empty() ? "unknown" : sw->name.c_str());
        return 0;
    }
    if (*audio_get_pdo_out(hw->s->dev)->mixing_engine) {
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
    if (*audio_get_pdo_in(hw->s->dev)->mixing_engine) {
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
        st_rate_mix(sw->rate, sw->buf + total_in, hw->mix_buf.buffer + wpos, &in, &out);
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
        st_rate_copy(sw->rate, hw->conv_buf.buffer + rpos, sw->buf + total_out, &in, &out);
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
                hw->clip(static_cast<uint8_t*>(buf) + done * bpf, hw->mix_buf.buffer + pos, int(piece));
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

        if (!*audio_get_pdo_out(s->dev)->mixing_engine) {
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
        audio_replay_hooks.audio_out(&played);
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
            hw->conv(hw->conv_buf.buffer + hw->conv_buf.pos, static_cast<uint8_t*>(buf) + done * bpf, int(piece));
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
    if (!*audio_get_pdo_in(s->dev)->mixing_engine) {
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
        audio_replay_hooks.audio_in(&captured, hw->conv_buf.buffer, &hw->conv_buf.pos, hw->conv_buf.size);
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

namespace zova {
namespace {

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
