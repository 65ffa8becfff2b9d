// The "alsa" back end: plays and records through ALSA PCM devices with non-blocking interleaved access, through
// the core's byte ring; in poll mode the device's readiness runs the service pass.

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/main_loop.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/hook.h"
#include "base/util/host_library.h"
#include "host/audio/audio_int.h"

namespace zova {
namespace {

// Connects the audio core's voices to ALSA PCM devices. Opening a voice negotiates rate, channels,
// format and buffer size, and the voice takes on what the device settles for. Enabling it prepares
// the PCM, starts it for capture and, in poll mode, has the main loop watch its descriptors; a
// ready descriptor runs the core's service pass, which moves data through the write, read and
// free-space functions here. Those functions also bring the PCM back after an underrun or overrun.
// ALSA calls go through a table bound at run time, so alsa_audio_init() must succeed before a
// voice is opened.
ZOVA_TRACE_EVENT(alsa_revents, "revents = %d");
ZOVA_TRACE_EVENT(alsa_pollout, "i = %d fd = %d");
ZOVA_TRACE_EVENT(alsa_set_handler, "events = %d index = %d fd = %d err = %d");
ZOVA_TRACE_EVENT(alsa_wrote_zero, "Failed to write %d frames (wrote zero)");
ZOVA_TRACE_EVENT(alsa_read_zero, "Failed to read %ld frames (read zero)");
ZOVA_TRACE_EVENT(alsa_xrun_out, "Recovering from playback xrun");
ZOVA_TRACE_EVENT(alsa_xrun_in, "Recovering from capture xrun");
ZOVA_TRACE_EVENT(alsa_resume_out, "Resuming suspended output stream");

constexpr const char* AUDIO_CAP = "alsa";

/// The longest buffer, in microseconds, that a voice takes from a device when no buffer time is asked.
constexpr unsigned ALSA_BUFFER_TIME_MAX = 1000000;

// The functions of the ALSA library that this back end calls. The library is opened when the first alsa audiodev
// is made, so that other runs do not map it; once bound it stays.
struct AlsaLibrary : HostLibrary {
    // Each field has the name of its ALSA function and takes its type from the ALSA header.
    // decltype does not evaluate its operand, so these lines create no link-time need for the
    // library; the leading :: picks the global function rather than the member. A function added
    // here must also be bound in alsa_library_load().
    decltype(&::snd_pcm_avail_update) snd_pcm_avail_update = nullptr;
    decltype(&::snd_pcm_close) snd_pcm_close = nullptr;
    decltype(&::snd_pcm_drop) snd_pcm_drop = nullptr;
    decltype(&::snd_pcm_hw_params) snd_pcm_hw_params = nullptr;
    decltype(&::snd_pcm_hw_params_any) snd_pcm_hw_params_any = nullptr;
    decltype(&::snd_pcm_hw_params_get_buffer_size) snd_pcm_hw_params_get_buffer_size = nullptr;
    decltype(&::snd_pcm_hw_params_get_format) snd_pcm_hw_params_get_format = nullptr;
    decltype(&::snd_pcm_hw_params_set_access) snd_pcm_hw_params_set_access = nullptr;
    decltype(&::snd_pcm_hw_params_set_buffer_time_max) snd_pcm_hw_params_set_buffer_time_max = nullptr;
    decltype(&::snd_pcm_hw_params_set_buffer_time_near) snd_pcm_hw_params_set_buffer_time_near = nullptr;
    decltype(&::snd_pcm_hw_params_set_channels_near) snd_pcm_hw_params_set_channels_near = nullptr;
    decltype(&::snd_pcm_hw_params_set_format) snd_pcm_hw_params_set_format = nullptr;
    decltype(&::snd_pcm_hw_params_set_period_time_near) snd_pcm_hw_params_set_period_time_near = nullptr;
    decltype(&::snd_pcm_hw_params_set_rate_near) snd_pcm_hw_params_set_rate_near = nullptr;
    // The parameter structures are opaque, so their sizes are asked of the library at run time and
    // callers allocate that many bytes.
    decltype(&::snd_pcm_hw_params_sizeof) snd_pcm_hw_params_sizeof = nullptr;
    decltype(&::snd_pcm_open) snd_pcm_open = nullptr;
    decltype(&::snd_pcm_poll_descriptors) snd_pcm_poll_descriptors = nullptr;
    decltype(&::snd_pcm_poll_descriptors_count) snd_pcm_poll_descriptors_count = nullptr;
    decltype(&::snd_pcm_poll_descriptors_revents) snd_pcm_poll_descriptors_revents = nullptr;
    decltype(&::snd_pcm_prepare) snd_pcm_prepare = nullptr;
    decltype(&::snd_pcm_readi) snd_pcm_readi = nullptr;
    decltype(&::snd_pcm_resume) snd_pcm_resume = nullptr;
    decltype(&::snd_pcm_start) snd_pcm_start = nullptr;
    decltype(&::snd_pcm_state) snd_pcm_state = nullptr;
    decltype(&::snd_pcm_sw_params) snd_pcm_sw_params = nullptr;
    decltype(&::snd_pcm_sw_params_current) snd_pcm_sw_params_current = nullptr;
    decltype(&::snd_pcm_sw_params_set_start_threshold) snd_pcm_sw_params_set_start_threshold = nullptr;
    decltype(&::snd_pcm_sw_params_sizeof) snd_pcm_sw_params_sizeof = nullptr;
    decltype(&::snd_pcm_writei) snd_pcm_writei = nullptr;
    decltype(&::snd_strerror) snd_strerror = nullptr;
};

// Null until the whole library is bound, then unchanged. The voice functions use it without a
// check.
const AlsaLibrary* asound;

/// Opens and binds the library on first use. Audiodevs are made on the main thread, one at a time.
bool alsa_library_load(Error** errp) {
    if (asound) {
        return true;
    }
    auto library = std::make_unique<AlsaLibrary>();
    // The chain stops at the first failure, so that errp is not set a second time.
    const bool bound =
        library->open("libasound.so.2", errp) && ZOVA_HOST_BIND(*library, snd_pcm_avail_update, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_close, errp) && ZOVA_HOST_BIND(*library, snd_pcm_drop, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params, errp) && ZOVA_HOST_BIND(*library, snd_pcm_hw_params_any, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_get_buffer_size, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_get_format, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_set_access, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_set_buffer_time_max, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_set_buffer_time_near, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_set_channels_near, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_set_format, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_set_period_time_near, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_set_rate_near, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_hw_params_sizeof, errp) && ZOVA_HOST_BIND(*library, snd_pcm_open, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_poll_descriptors, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_poll_descriptors_count, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_poll_descriptors_revents, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_prepare, errp) && ZOVA_HOST_BIND(*library, snd_pcm_readi, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_resume, errp) && ZOVA_HOST_BIND(*library, snd_pcm_start, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_state, errp) && ZOVA_HOST_BIND(*library, snd_pcm_sw_params, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_sw_params_current, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_sw_params_set_start_threshold, errp) &&
        ZOVA_HOST_BIND(*library, snd_pcm_sw_params_sizeof, errp) && ZOVA_HOST_BIND(*library, snd_pcm_writei, errp) &&
        ZOVA_HOST_BIND(*library, snd_strerror, errp);
    // The table is published only when it is complete. After a failure the partial one is
    // discarded, and the next audiodev tries again.
    if (bound) {
        asound = library.release();
    }
    return bound;
}

// What the poll callbacks need to know of a voice. It is embedded in the voice record, so it dies
// with the voice, and its address must not change while descriptors are watched or the timer
// exists.
struct PollHelper {
    snd_pcm_t* handle;
    // Owned, and released with free(). Null while the PCM is not polled.
    pollfd* pfds;
    int count;
    // The event of the voice's direction, POLLIN or POLLOUT. It is tested against the events that
    // ALSA has translated, not against those of a single descriptor.
    int mask;
    AudioState* s;
    const void* voice;            ///< The voice record that holds this, to find whether a service pass released it.
    std::unique_ptr<Timer> hold;  ///< Made with the descriptors. While it is armed, they are not watched.
};

// The core passes these records around as HWVoiceOut, and the functions here cast them back. That
// relies on the driver record at the end naming this type as its playback voice.
struct ALSAVoiceOut : HWVoiceOut {
    snd_pcm_t* handle;
    PollHelper poll_state;
    // Kept for alsa_enable_voice(), which looks up the polling option each time the voice is
    // enabled.
    Audiodev* dev;
};

struct ALSAVoiceIn : HWVoiceIn {
    snd_pcm_t* handle;
    PollHelper poll_state;
    Audiodev* dev;
};

struct alsa_params_req {
    int freq;
    snd_pcm_format_t fmt;
    int nchannels;
};

// What the device agreed to, which may differ from the request in each respect.
struct alsa_params_obt {
    int freq;
    AudioFormat fmt;
    // 1 for big-endian samples and 0 for little-endian ones. Eight-bit formats, which have no byte
    // order, use 0.
    int endianness;
    int nchannels;
    // The size of the device's buffer in frames. It becomes the size of the voice's own buffer.
    snd_pcm_uframes_t samples;
};

// Prints the message, then the library's text for err, which is a negative ALSA result.
[[gnu::format(printf, 2, 3)]] void alsa_logerr(int err, const char* fmt, ...) {
    fprintf(stderr, "%s: ", AUDIO_CAP);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    audio_log(nullptr, "Reason: %s\n", asound->snd_strerror(err));
}

// The variant for failures while a PCM is being opened; typ says whether it was the ADC or the
// DAC.
[[gnu::format(printf, 3, 4)]] void alsa_logerr2(int err, const char* typ, const char* fmt, ...) {
    audio_log(AUDIO_CAP, "Could not initialize %s\n", typ);
    fprintf(stderr, "%s: ", AUDIO_CAP);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    audio_log(nullptr, "Reason: %s\n", asound->snd_strerror(err));
}

// The options of both directions are dereferenced without a check, so they must exist before a
// voice is opened.
AudiodevAlsaPerDirectionOptions* alsa_pdo(Audiodev* dev, bool in) {
    auto& opts = dev->u.get<AudiodevAlsaOptions>();
    return in ? &*opts.in : &*opts.out;
}

void alsa_poll_handler(PollHelper* hlp);

/// Watches the descriptors for the events that each asks for, or stops watching them.
void alsa_poll_watch(PollHelper* hlp, bool on) {
    for (int i = 0; i < hlp->count; i++) {
        const Callback<void()> handler = on ? Callback<void()>{alsa_poll_handler, hlp} : Callback<void()>{};
        const short events = hlp->pfds[i].events;
        // The descriptor's own events decide, not the voice's direction: ALSA may ask for POLLIN
        // on a descriptor of a playback PCM. Two empty callbacks take the descriptor out of the
        // main loop.
        main_loop_set_fd_handler(hlp->pfds[i].fd, events & POLLIN ? handler : Callback<void()>{},
                                 events & POLLOUT ? handler : Callback<void()>{});
    }
}

// The callback of the hold timer: the rest is over and the descriptors are watched again.
void alsa_poll_resume(PollHelper* hlp) { alsa_poll_watch(hlp, true); }

void alsa_fini_poll(PollHelper* hlp) {
    if (hlp->pfds) {
        // Must come before the array is freed, since it reads the descriptor numbers from it.
        alsa_poll_watch(hlp, false);
        free(hlp->pfds);
    }
    // The timer's callback refers to this helper, so the timer must not outlive the polling.
    hlp->hold.reset();
    hlp->pfds = nullptr;
    hlp->count = 0;
    hlp->handle = nullptr;
}

// The handle is cleared even when closing reports an error, so that it is not closed a second
// time.
void alsa_close_handle(snd_pcm_t** handlep) {
    const int err = asound->snd_pcm_close(*handlep);
    if (err) {
        alsa_logerr(err, "Failed to close PCM handle %p\n", static_cast<void*>(*handlep));
    }
    *handlep = nullptr;
}

void alsa_close(snd_pcm_t** handlep, PollHelper* hlp) {
    // The descriptors belong to the PCM and go away when it is closed, so the main loop has to let
    // go of them first.
    alsa_fini_poll(hlp);
    alsa_close_handle(handlep);
}

// Prepares the PCM again after an underrun or overrun. Returns 0 on success, so callers treat any
// other value as failure.
int alsa_recover(snd_pcm_t* handle) {
    const int err = asound->snd_pcm_prepare(handle);
    if (err < 0) {
        alsa_logerr(err, "Failed to prepare handle %p\n", static_cast<void*>(handle));
    }
    return err;
}

// Continues a PCM that the system suspended. Returns 0 on success, like alsa_recover().
int alsa_resume(snd_pcm_t* handle) {
    const int err = asound->snd_pcm_resume(handle);
    if (err < 0) {
        alsa_logerr(err, "Failed to resume handle %p\n", static_cast<void*>(handle));
    }
    return err;
}

void alsa_poll_handler(PollHelper* hlp) {
    // Copied out of the helper, because the service pass below may release the voice and the
    // helper with it.
    AudioState* s = hlp->s;
    const void* voice = hlp->voice;
    // Asks without waiting, to fill in the results of the whole array: the main loop calls this
    // for one descriptor, but ALSA translates them together.
    const int count = poll(hlp->pfds, nfds_t(hlp->count), 0);
    if (count < 0) {
        audio_log(AUDIO_CAP, "alsa_poll_handler: poll %s\n", strerror(errno));
        return;
    }
    // Nothing is ready any more, as when the callback of another descriptor of the same PCM has
    // already dealt with it. The descriptors stay watched.
    if (!count) {
        return;
    }
    unsigned short revents = 0;
    // Every descriptor of the PCM, through ALSA's translation.
    const int err = asound->snd_pcm_poll_descriptors_revents(hlp->handle, hlp->pfds, unsigned(hlp->count), &revents);
    if (err < 0) {
        alsa_logerr(err, "snd_pcm_poll_descriptors_revents");
    } else if (!(revents & hlp->mask)) {
        // The wakeup was not for this direction. The check at the end still applies, since the
        // descriptor may stay ready.
        trace_alsa_revents(revents);
    } else {
        const snd_pcm_state_t state = asound->snd_pcm_state(hlp->handle);
        switch (state) {
        // The PCM cannot transfer in these two states. It is only prepared here; data moves in a
        // later pass.
        case SND_PCM_STATE_SETUP:
        case SND_PCM_STATE_XRUN: alsa_recover(hlp->handle); break;
        case SND_PCM_STATE_SUSPENDED: alsa_resume(hlp->handle); break;
        case SND_PCM_STATE_PREPARED:
        // Serves the voices of the whole audio state, not just this one, and may disable or
        // release this voice on the way.
        case SND_PCM_STATE_RUNNING: audio_run_all(s); break;
        default: audio_log(AUDIO_CAP, "Unexpected state %d\n", int(state)); break;
        }
        // The order matters. The voice is looked up by its address first, and the helper is read
        // only if the voice still exists. A null array then means that the voice was disabled
        // during the pass.
        if (!audio_hw_voice_listed(s, voice) || !hlp->pfds) {
            return;
        }
    }
    // A descriptor that is still ready would run this again at once, and so for ever: one that always is (the
    // "null" device's), or a capture stream whose data waits until the guest takes what the core holds. The
    // descriptors rest for one timer period then, so that such a voice is served as often as the timer would.
    if (poll(hlp->pfds, nfds_t(hlp->count), 0) > 0) {
        alsa_poll_watch(hlp, false);
        // The timer was set up in nanoseconds, so the period is added to the clock as it is. The
        // timer exists whenever the descriptors do.
        timer_arm_ns(hlp->hold.get(), zova_clock_now_ns(ZovaClockType::Virtual) + s->period_ticks);
    }
}

// Starts watching the PCM's descriptors. Returns 0, or -1 with the helper left as it was: its
// fields are set only after the last step that can fail.
int alsa_poll_helper(snd_pcm_t* handle, PollHelper* hlp, int mask) {
    const int count = asound->snd_pcm_poll_descriptors_count(handle);
    if (count <= 0) {
        audio_log(AUDIO_CAP, "Could not initialize poll mode\nInvalid number of poll descriptors %d\n", count);
        return -1;
    }
    auto* pfds = static_cast<pollfd*>(audio_calloc("alsa_poll_helper", count, sizeof(pollfd)));
    if (!pfds) {
        audio_log(AUDIO_CAP, "Could not initialize poll mode\n");
        return -1;
    }
    const int err = asound->snd_pcm_poll_descriptors(handle, pfds, unsigned(count));
    if (err < 0) {
        alsa_logerr(err, "Could not initialize poll mode\nCould not obtain poll descriptors\n");
        free(pfds);
        return -1;
    }
    hlp->pfds = pfds;
    hlp->count = count;
    hlp->handle = handle;
    hlp->mask = mask;
    hlp->hold = std::make_unique<Timer>();
    // The callback gets the helper itself, which is why the helper must stay in place until
    // alsa_fini_poll().
    timer_setup(hlp->hold.get(), ZovaClockType::Virtual, SCALE_NS, {alsa_poll_resume, hlp});
    // Comes after the fields and the timer are set, since the handler uses them all.
    alsa_poll_watch(hlp, true);
    for (int i = 0; i < count; i++) {
        if (pfds[i].events & POLLOUT) {
            trace_alsa_pollout(i, pfds[i].fd);
        }
        trace_alsa_set_handler(pfds[i].events, i, pfds[i].fd, err);
    }
    return 0;
}

// A true endianness selects big-endian samples. The two eight-bit formats ignore it.
snd_pcm_format_t aud_to_alsafmt(AudioFormat fmt, bool endianness) {
    switch (fmt) {
    case AUDIO_FORMAT_S8: return SND_PCM_FORMAT_S8;
    case AUDIO_FORMAT_U8: return SND_PCM_FORMAT_U8;
    case AUDIO_FORMAT_S16: return endianness ? SND_PCM_FORMAT_S16_BE : SND_PCM_FORMAT_S16_LE;
    case AUDIO_FORMAT_U16: return endianness ? SND_PCM_FORMAT_U16_BE : SND_PCM_FORMAT_U16_LE;
    case AUDIO_FORMAT_S32: return endianness ? SND_PCM_FORMAT_S32_BE : SND_PCM_FORMAT_S32_LE;
    case AUDIO_FORMAT_U32: return endianness ? SND_PCM_FORMAT_U32_BE : SND_PCM_FORMAT_U32_LE;
    case AUDIO_FORMAT_F32: return endianness ? SND_PCM_FORMAT_FLOAT_BE : SND_PCM_FORMAT_FLOAT_LE;
    }
    // Reached only by a value outside the enumeration. The log tells of it, and the caller still
    // gets a valid ALSA format.
    audio_log(AUDIO_CAP, "Internal logic error: Bad audio format %d\n", int(fmt));
    return SND_PCM_FORMAT_U8;
}

// The way back from aud_to_alsafmt(), needed because the device may have settled on another format
// than the one asked for. The results are written only when a row matches; otherwise they are left
// alone and false is returned.
bool alsa_to_audfmt(snd_pcm_format_t alsafmt, AudioFormat* fmt, int* endianness) {
    struct Row {
        snd_pcm_format_t alsa;
        AudioFormat fmt;
        int endianness;
    };
    static constexpr Row rows[] = {
        {SND_PCM_FORMAT_S8, AUDIO_FORMAT_S8, 0},        {SND_PCM_FORMAT_U8, AUDIO_FORMAT_U8, 0},
        {SND_PCM_FORMAT_S16_LE, AUDIO_FORMAT_S16, 0},   {SND_PCM_FORMAT_U16_LE, AUDIO_FORMAT_U16, 0},
        {SND_PCM_FORMAT_S16_BE, AUDIO_FORMAT_S16, 1},   {SND_PCM_FORMAT_U16_BE, AUDIO_FORMAT_U16, 1},
        {SND_PCM_FORMAT_S32_LE, AUDIO_FORMAT_S32, 0},   {SND_PCM_FORMAT_U32_LE, AUDIO_FORMAT_U32, 0},
        {SND_PCM_FORMAT_S32_BE, AUDIO_FORMAT_S32, 1},   {SND_PCM_FORMAT_U32_BE, AUDIO_FORMAT_U32, 1},
        {SND_PCM_FORMAT_FLOAT_LE, AUDIO_FORMAT_F32, 0}, {SND_PCM_FORMAT_FLOAT_BE, AUDIO_FORMAT_F32, 1},
    };
    for (const Row& row : rows) {
        if (row.alsa == alsafmt) {
            *fmt = row.fmt;
            *endianness = row.endianness;
            return true;
        }
    }
    audio_log(AUDIO_CAP, "Unrecognized audio format %d\n", int(alsafmt));
    return false;
}

void alsa_dump_info(const alsa_params_req* req, const alsa_params_obt* obt, snd_pcm_format_t obtfmt,
                    AudiodevAlsaPerDirectionOptions* apdo, const char* typ) {
    audio_log(AUDIO_CAP, "Audio parameters for %s\n", typ);
    audio_log(nullptr, "parameter | requested value | obtained value\n");
    audio_log(nullptr, "format    |      %10d |     %10d\n", int(req->fmt), int(obtfmt));
    audio_log(nullptr, "channels  |      %10d |     %10d\n", req->nchannels, obt->nchannels);
    audio_log(nullptr, "frequency |      %10d |     %10d\n", req->freq, obt->freq);
    audio_log(nullptr, "============================================\n");
    // The lengths as configured, in microseconds. 0 stands for one that was not given, even where
    // a default was applied.
    audio_log(nullptr, "requested: buffer len %d period len %d\n", int(apdo->buffer_length.value_or(0)),
              int(apdo->period_length.value_or(0)));
    audio_log(nullptr, "obtained: samples %ld\n", long(obt->samples));
}

// Sets how many frames must be queued before playback starts by itself. Failures are only logged,
// and the PCM then keeps the threshold that it had.
void alsa_set_threshold(snd_pcm_t* handle, snd_pcm_uframes_t threshold) {
    std::vector<std::byte> sw_storage(asound->snd_pcm_sw_params_sizeof());
    auto* sw_params = reinterpret_cast<snd_pcm_sw_params_t*>(sw_storage.data());
    // Starts from the settings in force, so that writing them back changes nothing but the
    // threshold.
    int err = asound->snd_pcm_sw_params_current(handle, sw_params);
    if (err < 0) {
        audio_log(AUDIO_CAP, "Could not fully initialize DAC\n");
        alsa_logerr(err, "Failed to get current software parameters\n");
        return;
    }
    err = asound->snd_pcm_sw_params_set_start_threshold(handle, sw_params, threshold);
    if (err < 0) {
        audio_log(AUDIO_CAP, "Could not fully initialize DAC\n");
        alsa_logerr(err, "Failed to set software threshold to %ld\n", long(threshold));
        return;
    }
    err = asound->snd_pcm_sw_params(handle, sw_params);
    if (err < 0) {
        audio_log(AUDIO_CAP, "Could not fully initialize DAC\n");
        alsa_logerr(err, "Failed to set software parameters\n");
    }
}

// Returns 0 with the handle and the obtained settings filled in. On failure it returns -1, the PCM
// is closed again and the caller's handle is not touched.
int alsa_open_pcm(bool in, alsa_params_req* req, alsa_params_obt* obt, snd_pcm_t** handlep, Audiodev* dev) {
    AudiodevAlsaOptions& aopts = dev->u.get<AudiodevAlsaOptions>();
    AudiodevAlsaPerDirectionOptions* apdo = alsa_pdo(dev, in);
    const char* pcm_name = apdo->dev ? apdo->dev->c_str() : "default";
    const char* typ = in ? "ADC" : "DAC";
    snd_pcm_t* handle = nullptr;
    // The non-blocking mode also holds for later transfers: a read or write that cannot proceed
    // returns -EAGAIN instead of stalling the main loop.
    int err = asound->snd_pcm_open(&handle, pcm_name, in ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                   SND_PCM_NONBLOCK);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to open `%s':\n", pcm_name);
        return -1;
    }
    // For use after the open has succeeded, when there is a handle to close.
    const auto fail = [&] {
        alsa_close_handle(&handle);
        return -1;
    };
    // Allocated by hand because the library's alloca macros call its size functions directly, not
    // through the bound table.
    std::vector<std::byte> hw_storage(asound->snd_pcm_hw_params_sizeof());
    auto* hw_params = reinterpret_cast<snd_pcm_hw_params_t*>(hw_storage.data());
    // Begins with every configuration that the device offers. Each setting below narrows that
    // space, so an earlier one limits what a later one can still get.
    err = asound->snd_pcm_hw_params_any(handle, hw_params);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to initialize hardware parameters\n");
        return fail();
    }
    // snd_pcm_readi() and snd_pcm_writei() need this access type.
    err = asound->snd_pcm_hw_params_set_access(handle, hw_params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to set access type\n");
        return fail();
    }
    err = asound->snd_pcm_hw_params_set_format(handle, hw_params, req->fmt);
    // Not fatal: a device without this format is left to settle on another, which is read back
    // below and taken over by the voice.
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to set format %d\n", int(req->fmt));
    }
    unsigned int freq = unsigned(req->freq);
    // On return freq holds the nearest rate that the device offers, so a request for 44100 may
    // come back as 48000. The channel count below works the same way.
    err = asound->snd_pcm_hw_params_set_rate_near(handle, hw_params, &freq, nullptr);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to set frequency %d\n", req->freq);
        return fail();
    }
    unsigned int nchannels = unsigned(req->nchannels);
    err = asound->snd_pcm_hw_params_set_channels_near(handle, hw_params, &nchannels);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to set number of channels %d\n", req->nchannels);
        return fail();
    }
    const bool buffer_given = apdo->buffer_length.has_value();
    // In microseconds. The playback default is about 4096 frames at 44100 Hz (0.092879 x 44100 =
    // 4095.96). 0, the default for capture, leaves the choice to the device within a limit.
    const unsigned buffer_len = buffer_given ? *apdo->buffer_length : (in ? 0 : 92879);
    if (buffer_len) {
        unsigned int btime = buffer_len;
        err = asound->snd_pcm_hw_params_set_buffer_time_near(handle, hw_params, &btime, nullptr);
        if (err < 0) {
            alsa_logerr2(err, typ, "Failed to set buffer time to %d\n", int(buffer_len));
            return fail();
        }
        // A length that the device rounded is reported only if the user asked for it, not when it
        // was the default.
        if (buffer_given && btime != buffer_len) {
            audio_log(AUDIO_CAP, "Requested buffer time %d was rejected, using %u\n", int(buffer_len), btime);
        }
    } else {
        // The device picks its own buffer, but some offer one of hours (the "null" device about 189 million
        // frames): the voice's buffers would take gigabytes, and its first pass would convert all of it while
        // the main loop waits. A device whose largest buffer is shorter keeps its choice; should the limit
        // leave no buffer size at all, the library keeps the space as it was.
        unsigned int max_time = ALSA_BUFFER_TIME_MAX;
        asound->snd_pcm_hw_params_set_buffer_time_max(handle, hw_params, &max_time, nullptr);
    }
    const bool period_given = apdo->period_length.has_value();
    // The playback default is a quarter of the default buffer, about 1024 frames at 44100 Hz. 0
    // sets no period at all.
    const unsigned period_len = period_given ? *apdo->period_length : (in ? 0 : 23219);
    if (period_len) {
        unsigned int ptime = period_len;
        err = asound->snd_pcm_hw_params_set_period_time_near(handle, hw_params, &ptime, nullptr);
        if (err < 0) {
            alsa_logerr2(err, typ, "Failed to set period time to %d\n", int(period_len));
            return fail();
        }
        if (period_given && ptime != period_len) {
            audio_log(AUDIO_CAP, "Requested period time %d was rejected, using %d\n", int(period_len), int(ptime));
        }
    }
    // Installs one configuration out of the space that is left. The buffer size and format are
    // definite only after this, so they are read back below.
    err = asound->snd_pcm_hw_params(handle, hw_params);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to apply audio parameters\n");
        return fail();
    }
    snd_pcm_uframes_t obt_buffer_size = 0;
    err = asound->snd_pcm_hw_params_get_buffer_size(hw_params, &obt_buffer_size);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to get buffer size\n");
        return fail();
    }
    snd_pcm_format_t obtfmt;
    err = asound->snd_pcm_hw_params_get_format(hw_params, &obtfmt);
    if (err < 0) {
        alsa_logerr2(err, typ, "Failed to get format\n");
        return fail();
    }
    // A format that the core has no name for cannot be played or recorded, so the voice fails
    // here.
    if (!alsa_to_audfmt(obtfmt, &obt->fmt, &obt->endianness)) {
        audio_log(AUDIO_CAP, "Invalid format was returned %d\n", int(obtfmt));
        return fail();
    }
    err = asound->snd_pcm_prepare(handle);
    if (err < 0) {
        alsa_logerr2(err, typ, "Could not prepare handle %p\n", static_cast<void*>(handle));
        return fail();
    }
    // Applies to playback only; a threshold that is absent or 0 leaves the library's own. The
    // conversion uses the rate obtained, not the one requested, because the frames counted are
    // those of the device.
    if (!in && aopts.threshold && *aopts.threshold) {
        AudioSettings as{.freq = int(freq)};
        alsa_set_threshold(handle, audio_buffer_len_frames(apdo, &as, int(*aopts.threshold)));
    }
    obt->nchannels = int(nchannels);
    obt->freq = int(freq);
    obt->samples = obt_buffer_size;
    *handlep = handle;
    // The table is logged only if the device changed something.
    if (obtfmt != req->fmt || obt->nchannels != req->nchannels || obt->freq != req->freq) {
        alsa_dump_info(req, obt, obtfmt, apdo, typ);
    }
    return 0;
}

// Tells the core how many bytes it may still hand over: the room in the device less what already
// waits in the core's ring.
size_t alsa_free_space(HWVoiceOut* hw) {
    auto* alsa = static_cast<ALSAVoiceOut*>(hw);
    snd_pcm_sframes_t avail = asound->snd_pcm_avail_update(alsa->handle);
    if (avail < 0) {
        // -EPIPE means an underrun. Once the PCM is prepared again its buffer is empty, and a
        // second query gives a usable count.
        if (avail == -EPIPE && !alsa_recover(alsa->handle)) {
            avail = asound->snd_pcm_avail_update(alsa->handle);
        }
        // Any error left counts as no room. Without this a negative count would become an enormous
        // size in the conversion below.
        if (avail < 0) {
            alsa_logerr(int(avail), "Could not obtain number of available frames\n");
            avail = 0;
        }
    }
    const size_t bpf = size_t(hw->info.bytes_per_frame);
    size_t alsa_free = size_t(avail) * bpf;
    // With 4 bytes a frame, 1000 frames free in the device are 4000 bytes. A ring of 4096 frames
    // (16384 bytes) with 15384 free holds 1000, so 3000 are reported. If the ring held more than
    // the device can take, the answer would be 0, not a wrapped number.
    const size_t generic_in_use = hw->samples * bpf - audio_generic_free_space(hw);
    if (generic_in_use) {
        // What the ring still holds counts as taken.
        alsa_free = alsa_free > generic_in_use ? alsa_free - generic_in_use : 0;
    }
    return alsa_free;
}

// Returns the number of bytes that the device took, which may be less than len. Bytes at the end
// that do not fill a frame are not written.
size_t alsa_pcm_write(HWVoiceOut* hw, void* buf, size_t len) {
    auto* alsa = static_cast<ALSAVoiceOut*>(hw);
    const size_t bpf = size_t(hw->info.bytes_per_frame);
    size_t pos = 0;
    size_t len_frames = len / bpf;
    while (len_frames) {
        uint8_t* src = static_cast<uint8_t*>(buf) + pos;
        const snd_pcm_sframes_t written = asound->snd_pcm_writei(alsa->handle, src, len_frames);
        if (written <= 0) {
            switch (written) {
            case 0: trace_alsa_wrote_zero(int(len_frames)); return pos;
            case -EPIPE:
                // After a successful recovery the loop offers the same frames again, since neither
                // pos nor len_frames has moved. If recovery fails, the bytes written so far are
                // still reported.
                if (alsa_recover(alsa->handle)) {
                    alsa_logerr(int(written), "Failed to write %zu frames\n", len_frames);
                    return pos;
                }
                trace_alsa_xrun_out();
                continue;
            case -ESTRPIPE:
                if (alsa_resume(alsa->handle)) {
                    alsa_logerr(int(written), "Failed to write %zu frames\n", len_frames);
                    return pos;
                }
                trace_alsa_resume_out();
                continue;
            // The device's buffer is full, which is normal in non-blocking mode. The caller keeps
            // the rest.
            case -EAGAIN: return pos;
            default:
                alsa_logerr(int(written), "Failed to write %zu frames from %p\n", len_frames, static_cast<void*>(src));
                return pos;
            }
        }
        pos += size_t(written) * bpf;
        // A short write means that the device is full, so there is no point in trying again. Of
        // 1024 frames at 4 bytes each, 600 taken return 2400.
        if (size_t(written) < len_frames) {
            break;
        }
        len_frames -= size_t(written);
    }
    return pos;
}

// Opens the PCM of a voice of either direction and takes on the settings that the device agreed to.
template <class Voice>
int alsa_init_voice(Voice* alsa, bool in, AudioSettings* as, Audiodev* dev) {
    alsa_params_req req{.freq = as->freq, .fmt = aud_to_alsafmt(as->fmt, as->endianness), .nchannels = as->nchannels};
    alsa_params_obt obt{};
    snd_pcm_t* handle = nullptr;
    if (alsa_open_pcm(in, &req, &obt, &handle, dev)) {
        return -1;
    }
    AudioSettings obt_as{.freq = obt.freq, .nchannels = obt.nchannels, .fmt = obt.fmt, .endianness = obt.endianness};
    // The voice must describe the device's format, not the requested one: the transfer functions
    // derive their bytes per frame from it.
    audio_pcm_info_set(&alsa->info, &obt_as);
    alsa->samples = obt.samples;
    alsa->poll_state.s = alsa->s;
    // The address by which alsa_poll_handler() later asks whether the voice still exists.
    alsa->poll_state.voice = alsa;
    alsa->handle = handle;
    alsa->dev = dev;
    return 0;
}

template <class Voice>
void alsa_fini_voice(Voice* alsa) {
    // alsa_close() clears the handle, so a second call finds nothing to do.
    if (alsa->handle) {
        alsa_close(&alsa->handle, &alsa->poll_state);
    }
}

// Enabling prepares the PCM, and a capture one is started at once: playback starts with the first frames written.
// Disabling drops what the PCM still holds.
template <class Voice>
void alsa_enable_voice(Voice* alsa, bool in, bool enable) {
    const char* direction = in ? "capture" : "playback";
    if (enable) {
        const bool poll_mode = alsa_pdo(alsa->dev, in)->try_poll.value_or(true);
        // Polling is optional: when the descriptors cannot be had, poll_mode is false and the
        // voice is enabled all the same.
        alsa->poll_mode = poll_mode && alsa_poll_helper(alsa->handle, &alsa->poll_state, in ? POLLIN : POLLOUT) == 0;
        // Disabling leaves the PCM in the setup state, and it has to be prepared before it can run
        // again.
        int err = asound->snd_pcm_prepare(alsa->handle);
        if (err < 0) {
            alsa_logerr(err, "Could not prepare handle for %s\n", direction);
        }
        // Until it is started, nothing arrives in the capture buffer and its descriptors would not
        // become ready.
        if (in) {
            err = asound->snd_pcm_start(alsa->handle);
            if (err < 0) {
                alsa_logerr(err, "Could not start handle for %s\n", direction);
            }
        }
    } else {
        if (alsa->poll_mode) {
            // Polling ends before the PCM is dropped: a handler that ran afterwards would find it
            // in the setup state and prepare it again.
            alsa_fini_poll(&alsa->poll_state);
            alsa->poll_mode = false;
        }
        const int err = asound->snd_pcm_drop(alsa->handle);
        if (err < 0) {
            alsa_logerr(err, "Could not stop %s\n", direction);
        }
    }
}

void alsa_fini_out(HWVoiceOut* hw) { alsa_fini_voice(static_cast<ALSAVoiceOut*>(hw)); }

int alsa_init_out(HWVoiceOut* hw, AudioSettings* as, Audiodev* dev) {
    return alsa_init_voice(static_cast<ALSAVoiceOut*>(hw), false, as, dev);
}

void alsa_enable_out(HWVoiceOut* hw, bool enable) { alsa_enable_voice(static_cast<ALSAVoiceOut*>(hw), false, enable); }

int alsa_init_in(HWVoiceIn* hw, AudioSettings* as, Audiodev* dev) {
    return alsa_init_voice(static_cast<ALSAVoiceIn*>(hw), true, as, dev);
}

void alsa_fini_in(HWVoiceIn* hw) { alsa_fini_voice(static_cast<ALSAVoiceIn*>(hw)); }

// Returns the number of bytes read, which may be less than len and is 0 if nothing has been
// captured yet.
size_t alsa_pcm_read(HWVoiceIn* hw, void* buf, size_t len) {
    auto* alsa = static_cast<ALSAVoiceIn*>(hw);
    const size_t bpf = size_t(hw->info.bytes_per_frame);
    size_t pos = 0;
    while (len) {
        uint8_t* dst = static_cast<uint8_t*>(buf) + pos;
        const snd_pcm_sframes_t nread = asound->snd_pcm_readi(alsa->handle, dst, len / bpf);
        if (nread <= 0) {
            switch (nread) {
            case 0: trace_alsa_read_zero(long(len / bpf)); return pos;
            case -EPIPE:
                // An overrun: captured data was lost. Once the PCM is prepared the loop reads on
                // into the same place, and the bytes read before it still count.
                if (alsa_recover(alsa->handle)) {
                    alsa_logerr(int(nread), "Failed to read %zu frames\n", len / bpf);
                    return pos;
                }
                trace_alsa_xrun_in();
                continue;
            // Nothing more has been captured so far. This is how a pass normally ends.
            case -EAGAIN: return pos;
            default:
                alsa_logerr(int(nread), "Failed to read %zu frames to %p\n", len / bpf, static_cast<void*>(dst));
                return pos;
            }
        }
        // Unlike a write, a short read does not end the loop. With 4096 bytes wanted at 4 a frame,
        // 600 frames read give 2400 bytes; the loop then asks for the other 424 frames and returns
        // 2400 if they are not there yet.
        pos += size_t(nread) * bpf;
        len -= size_t(nread) * bpf;
    }
    return pos;
}

void alsa_enable_in(HWVoiceIn* hw, bool enable) { alsa_enable_voice(static_cast<ALSAVoiceIn*>(hw), true, enable); }

// Returns the audiodev itself as the driver's state, since its options are what the voices need.
// Null reports failure.
void* alsa_audio_init(Audiodev* dev) {
    assert(dev->driver == AUDIODEV_DRIVER_ALSA && "dev->driver == AUDIODEV_DRIVER_ALSA");
    LocalError err;
    if (!alsa_library_load(err.out())) {
        audio_log(AUDIO_CAP, "%s\n", err.message());
        return nullptr;
    }
    auto& aopts = dev->u.get<AudiodevAlsaOptions>();
    for (auto* apdo : {&*aopts.in, &*aopts.out}) {
        // Makes polling the explicit default for both directions, while a choice already present
        // is kept.
        if (!apdo->try_poll) {
            apdo->try_poll = true;
        }
    }
    // The output's default buffer and period lengths (92879 and 23219 us) are applied when the voice opens,
    // and the input asks for none, so that a length the user did not give is never reported as rejected.
    return dev;
}

// There is nothing to release: the audiodev was not allocated here, and the library stays bound.
void alsa_audio_fini(void*) {}

// The ring between guest and device is left to the core's generic functions. The entries here
// open, close, enable and move data.
AudioPcmOps alsa_pcm_ops{
    .init_out = hook<alsa_init_out>,
    .fini_out = alsa_fini_out,
    .write = alsa_pcm_write,
    .run_buffer_out = audio_generic_run_buffer_out,
    .free_space = alsa_free_space,
    .enable_out = alsa_enable_out,
    .init_in = hook<alsa_init_in>,
    .fini_in = alsa_fini_in,
    .read = alsa_pcm_read,
    .run_buffer_in = audio_generic_fill_buffer_in,
    .enable_in = alsa_enable_in,
};

// No limit on voices is set here, as each one opens a PCM of its own. A device that cannot take
// another refuses in snd_pcm_open(), and that voice fails to open.
AudioDriver alsa_audio_driver{
    .name = "alsa",
    .descr = "ALSA",
    .init = alsa_audio_init,
    .fini = alsa_audio_fini,
    .pcm_ops = &alsa_pcm_ops,
    .can_be_default = true,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_out = &audio_voice_kind<ALSAVoiceOut>,
    .voice_in = &audio_voice_kind<ALSAVoiceIn>,
};

// Registers the driver during static initialization, before main() runs.
const AudioDriverRegistration alsa_audio_registration{&alsa_audio_driver};

}  // namespace
}  // namespace zova
