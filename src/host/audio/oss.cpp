// The "oss" back end: plays and records through an Open Sound System DSP device, writing through the core's
// byte ring or, with try-mmap, straight into the device's mapped DMA ring; in poll mode the device's readiness
// runs the service pass.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/soundcard.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "base/async/main_loop.h"
#include "base/async/timer.h"
#include "base/util/hook.h"
#include "host/audio/audio_int.h"
#include "host/audio/oss_host.h"

namespace zova {

// Negotiates format and fragments with a DSP device by ioctl, then moves sample bytes between it
// and the core. Init opens the device through oss_open_voice, enable starts the descriptor watch
// and the DMA trigger, and fini undoes both and closes. For a mapped output voice, buf_emul is the
// device's ring, pos_emul the write position, and the device's own pointer the limit; otherwise
// the generic helpers and oss_write carry the data. In poll mode oss_helper_poll alternates
// between watching the descriptor and resting on a timer. Apart from poll, device calls go through
// this table, whose lambdas give variadic calls a fixed signature.
OssHostOps oss_host_ops{
    .open = [](const char* path, int flags) { return ::open(path, flags); },
    .close = ::close,
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    .read = ::read,
    .write = ::write,
    .mmap = [](size_t len, int prot, int flags, int fd) { return ::mmap(nullptr, len, prot, flags, fd, 0); },
    .munmap = ::munmap,
    .access = ::access,
};

namespace {

constexpr const char* AUDIO_CAP = "oss";

struct OSSVoiceOut : HWVoiceOut {
    int fd;
    // True only after the mapping and both trigger calls succeeded. It decides whether buf_emul
    // belongs to the device or to the core.
    bool mmapped;
    // What the device granted, which may differ from what was asked for.
    int nfrags;
    int fragsize;
    // Not owned. Kept because enabling the voice reads its options again.
    Audiodev* dev;
    std::unique_ptr<Timer> hold;  ///< Made in poll mode. While it is armed, the descriptor is not watched.
};

// Capture has no mapped mode: its data comes through read even when try-mmap is set.
struct OSSVoiceIn : HWVoiceIn {
    int fd;
    int nfrags;
    int fragsize;
    Audiodev* dev;
    std::unique_ptr<Timer> hold;
};

// Used twice per open: once for the request and once for what the device answered. `fmt` holds an
// AFMT_ code, not an AudioFormat.
struct oss_params {
    int freq;
    int fmt;
    int nchannels;
    int nfrags;
    int fragsize;
};

// The error number is passed in, so it is taken before the printing here can change errno.
[[gnu::format(printf, 2, 3)]] void oss_logerr(int err, const char* fmt, ...) {
    fprintf(stderr, "%s: ", AUDIO_CAP);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    audio_log(nullptr, "Reason: %s\n", strerror(err));
}

[[gnu::format(printf, 3, 4)]] void oss_logerr2(int err, const char* typ, const char* fmt, ...) {
    audio_log(AUDIO_CAP, "Could not initialize %s\n", typ);
    fprintf(stderr, "%s: ", AUDIO_CAP);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    audio_log(nullptr, "Reason: %s\n", strerror(err));
}

AudiodevOssPerDirectionOptions* oss_pdo(Audiodev* dev, bool in) {
    auto& opts = dev->u.get<AudiodevOssOptions>();
    return in ? &*opts.in : &*opts.out;
}

// The handler goes first: once closed, the number may be given to another file, which the main
// loop would then watch for this voice. The caller's variable becomes -1 even if the close fails.
void oss_close_fd(int* fdp) {
    main_loop_set_fd_handler(*fdp, nullptr, nullptr);
    if (oss_host_ops.close(*fdp)) {
        oss_logerr(errno, "Failed to close file(fd=%d)\n", *fdp);
    }
    *fdp = -1;
}

template <class Voice>
void oss_helper_poll(Voice* oss);

/// Watches the voice's descriptor for room (output) or data (input).
void oss_poll_watch_out(OSSVoiceOut* oss) {
    // The write slot is used, as playback waits for room. This function is also the callback of
    // `hold`, so a rest ends by setting the same watch again.
    main_loop_set_fd_handler(oss->fd, nullptr, {oss_helper_poll<OSSVoiceOut>, oss});
}

void oss_poll_watch_in(OSSVoiceIn* oss) {
    main_loop_set_fd_handler(oss->fd, {oss_helper_poll<OSSVoiceIn>, oss}, nullptr);
}

// The device is ready: run the service pass of its state. A descriptor that is still ready afterwards would run it
// again at once, and so for ever (a capture device whose data waits until the guest takes what the core holds);
// it rests for one timer period then, so that the voice is served as often as the timer would.
template <class Voice>
void oss_helper_poll(Voice* oss) {
    constexpr bool in = std::is_same_v<Voice, OSSVoiceIn>;
    // Read before the pass, because the voice may be gone after it.
    AudioState* s = oss->s;
    audio_run_all(s);
    // The pass may have removed the voice, so its listing is checked before the voice is touched.
    // An empty `hold` means that polling was stopped during the pass.
    if (!audio_hw_voice_listed(s, oss) || !oss->hold) {
        return;
    }
    // A zero timeout makes this a test of the present state that does not block the main loop.
    pollfd pfd{.fd = oss->fd, .events = in ? POLLIN : POLLOUT, .revents = 0};
    if (poll(&pfd, 1, 0) > 0) {
        main_loop_set_fd_handler(oss->fd, nullptr, nullptr);
        // With a period of 10,000,000 ns and the clock at 5 s, the watch comes back at 5.01 s.
        timer_arm_ns(oss->hold.get(), zova_clock_now_ns(ZovaClockType::Virtual) + s->period_ticks);
    }
}

template <class Voice>
void oss_poll_start(Voice* oss) {
    constexpr bool in = std::is_same_v<Voice, OSSVoiceIn>;
    // Enabling a voice that already polls keeps its timer and just sets the watch again.
    if (!oss->hold) {
        oss->hold = std::make_unique<Timer>();
        if constexpr (in) {
            timer_setup(oss->hold.get(), ZovaClockType::Virtual, SCALE_NS, {oss_poll_watch_in, oss});
        } else {
            timer_setup(oss->hold.get(), ZovaClockType::Virtual, SCALE_NS, {oss_poll_watch_out, oss});
        }
    }
    if constexpr (in) {
        oss_poll_watch_in(oss);
    } else {
        oss_poll_watch_out(oss);
    }
}

// Dropping the timer also tells a running oss_helper_poll that polling has ended. Fini calls this
// for voices that never polled too, where resetting the empty pointer does nothing.
template <class Voice>
void oss_poll_stop(Voice* oss) {
    main_loop_set_fd_handler(oss->fd, nullptr, nullptr);
    oss->hold.reset();
}

void oss_poll_out(HWVoiceOut* hw) { oss_poll_start(static_cast<OSSVoiceOut*>(hw)); }

void oss_poll_in(HWVoiceIn* hw) { oss_poll_start(static_cast<OSSVoiceIn*>(hw)); }

// Byte order matters only to the 16-bit formats. The 32-bit and float formats have no case, so
// they are logged and requested as unsigned 8-bit.
int aud_to_ossfmt(AudioFormat fmt, int endianness) {
    switch (fmt) {
    case AUDIO_FORMAT_S8: return AFMT_S8;
    case AUDIO_FORMAT_U8: return AFMT_U8;
    case AUDIO_FORMAT_S16: return endianness ? AFMT_S16_BE : AFMT_S16_LE;
    case AUDIO_FORMAT_U16: return endianness ? AFMT_U16_BE : AFMT_U16_LE;
    default: audio_log(AUDIO_CAP, "Internal logic error: Bad audio format %d\n", int(fmt)); return AFMT_U8;
    }
}

// Translates the device's answer rather than the request, since the sample size call may write
// back another format. On false both outputs are left untouched.
bool oss_to_audfmt(int ossfmt, AudioFormat* fmt, int* endianness) {
    switch (ossfmt) {
    case AFMT_S8:
        *endianness = 0;
        *fmt = AUDIO_FORMAT_S8;
        return true;
    case AFMT_U8:
        *endianness = 0;
        *fmt = AUDIO_FORMAT_U8;
        return true;
    case AFMT_S16_LE:
        *endianness = 0;
        *fmt = AUDIO_FORMAT_S16;
        return true;
    case AFMT_U16_LE:
        *endianness = 0;
        *fmt = AUDIO_FORMAT_U16;
        return true;
    case AFMT_S16_BE:
        *endianness = 1;
        *fmt = AUDIO_FORMAT_S16;
        return true;
    case AFMT_U16_BE:
        *endianness = 1;
        *fmt = AUDIO_FORMAT_U16;
        return true;
    default: audio_log(AUDIO_CAP, "Unrecognized audio format %d\n", ossfmt); return false;
    }
}

/// The number of trailing zero bits, 32 for 0: the selector the fragment request takes.
int oss_fragment_shift(int fragsize) { return fragsize ? __builtin_ctz(unsigned(fragsize)) : 32; }

// On success returns 0 with the open descriptor in `pfd` and the granted values in `obt`. On
// failure returns -1 with the descriptor closed and `pfd` unchanged. The fragment fields of `req`
// are filled in here, not by the caller.
int oss_open_dsp(bool in, oss_params* req, AudioSettings* as, oss_params* obt, int* pfd, Audiodev* dev) {
    auto& oopts = dev->u.get<AudiodevOssOptions>();
    AudiodevOssPerDirectionOptions* opdo = oss_pdo(dev, in);
    // A shared mapping with read and write protection needs a descriptor opened for both, whatever
    // the voice's direction.
    int oflags = oopts.try_mmap.value_or(false) ? O_RDWR : (in ? O_RDONLY : O_WRONLY);
    const char* dspname = opdo->dev ? opdo->dev->c_str() : "/dev/dsp";
    const char* typ = in ? "ADC" : "DAC";
    if (oopts.exclusive.value_or(false)) {
        oflags |= O_EXCL;
    }
    // Non-blocking because the main loop must not stall on a busy device; close-on-exec keeps the
    // descriptor out of child processes.
    int fd = oss_host_ops.open(dspname, oflags | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        oss_logerr2(errno, typ, "Failed to open `%s'\n", dspname);
        return -1;
    }
    // Each caller logs before it calls this, because closing may overwrite errno.
    const auto fail = [&] {
        oss_close_fd(&fd);
        return -1;
    };
    // Working copies: the ioctls write the granted values back into them, while `req` keeps the
    // requested ones for the messages.
    int freq = req->freq;
    int nchannels = req->nchannels;
    int fmt = req->fmt;
    req->nfrags = int(opdo->buffer_count.value_or(4));
    req->fragsize = int(audio_buffer_len_bytes(opdo, as, 23220));
    if (oss_host_ops.ioctl(fd, SNDCTL_DSP_SAMPLESIZE, &fmt)) {
        oss_logerr2(errno, typ, "Failed to set sample size %d\n", req->fmt);
        return fail();
    }
    if (oss_host_ops.ioctl(fd, SNDCTL_DSP_CHANNELS, &nchannels)) {
        oss_logerr2(errno, typ, "Failed to set number of channels %d\n", req->nchannels);
        return fail();
    }
    if (oss_host_ops.ioctl(fd, SNDCTL_DSP_SPEED, &freq)) {
        oss_logerr2(errno, typ, "Failed to set frequency %d\n", req->freq);
        return fail();
    }
    if (oss_host_ops.ioctl(fd, SNDCTL_DSP_NONBLOCK, nullptr)) {
        oss_logerr2(errno, typ, "Failed to set non-blocking mode\n");
        return fail();
    }
    // The fragment count goes in the upper 16 bits and the size as a power of two in the lower
    // ones: 4 fragments of 4096 bytes give 0x4000C, as 4096 is 2 to the 12th.
    int fragment_selector = (req->nfrags << 16) | oss_fragment_shift(req->fragsize);
    if (oss_host_ops.ioctl(fd, SNDCTL_DSP_SETFRAGMENT, &fragment_selector)) {
        oss_logerr2(errno, typ, "Failed to set buffer length (%d, %d)\n", req->nfrags, req->fragsize);
        return fail();
    }
    // The fragment request is only a hint, so the layout in force is read back and used from here
    // on.
    audio_buf_info abinfo{};
    if (oss_host_ops.ioctl(fd, in ? SNDCTL_DSP_GETISPACE : SNDCTL_DSP_GETOSPACE, &abinfo)) {
        oss_logerr2(errno, typ, "Failed to get buffer length\n");
        return fail();
    }
    // A zero in either field would make a buffer of no bytes.
    if (!abinfo.fragstotal || !abinfo.fragsize) {
        audio_log(AUDIO_CAP, "Returned bogus buffer information(%d, %d) for %s\n", abinfo.fragstotal, abinfo.fragsize,
                  typ);
        return fail();
    }
    obt->fmt = fmt;
    obt->nchannels = nchannels;
    obt->freq = freq;
    obt->nfrags = abinfo.fragstotal;
    obt->fragsize = abinfo.fragsize;
    *pfd = fd;
    return 0;
}

// The room in a mapped ring is the distance from the write position forward to the place where the
// device is playing. A failed query counts as no room, so nothing is written in that pass.
size_t oss_get_available_bytes(OSSVoiceOut* oss) {
    assert(oss->mmapped && "oss->mmapped");
    count_info cntinfo{};
    if (oss_host_ops.ioctl(oss->fd, SNDCTL_DSP_GETOPTR, &cntinfo) < 0) {
        oss_logerr(errno, "SNDCTL_DSP_GETOPTR failed\n");
        return 0;
    }
    const size_t ptr = size_t(cntinfo.ptr);
    // In a ring of 16384 bytes with pos_emul at 12000 and the device at 4000, the room is 4000 +
    // 16384 - 12000 = 8384. Equal positions count as a full ring and give 0, so a writer cannot
    // overtake the device.
    return ptr >= oss->pos_emul ? ptr - oss->pos_emul : ptr + oss->size_emul - oss->pos_emul;
}

// A mapped voice has nothing to push: its bytes already lie in the device's memory.
void oss_run_buffer_out(HWVoiceOut* hw) {
    if (!static_cast<OSSVoiceOut*>(hw)->mmapped) {
        audio_generic_run_buffer_out(hw);
    }
}

size_t oss_free_space(HWVoiceOut* hw) {
    auto* oss = static_cast<OSSVoiceOut*>(hw);
    return oss->mmapped ? oss_get_available_bytes(oss) : audio_generic_free_space(hw);
}

void* oss_acquire_buffer_out(HWVoiceOut* hw, size_t* size) {
    auto* oss = static_cast<OSSVoiceOut*>(hw);
    if (oss->mmapped) {
        *size = hw->size_emul - hw->pos_emul;
        // Only the stretch up to the end of the ring is offered: 4384 bytes at position 12000 of
        // 16384. The caller gets the part after the wrap by acquiring again.
        return static_cast<uint8_t*>(hw->buf_emul) + hw->pos_emul;
    }
    return audio_generic_acquire_buffer_out(hw, size);
}

// For a mapped voice no copy is made, since the caller wrote straight into the ring; only the
// position moves. Putting 4384 bytes at 12000 of 16384 wraps it to 0. The buffer must be the one
// just acquired.
size_t oss_put_buffer_out(HWVoiceOut* hw, void* buf, size_t size) {
    auto* oss = static_cast<OSSVoiceOut*>(hw);
    if (oss->mmapped) {
        assert(buf == static_cast<uint8_t*>(hw->buf_emul) + hw->pos_emul && size < hw->size_emul &&
               "buf == hw->buf_emul + hw->pos_emul && size < hw->size_emul");
        hw->pos_emul = (hw->pos_emul + size) % hw->size_emul;
        return size;
    }
    return audio_generic_put_buffer_out(hw, buf, size);
}

size_t oss_write(HWVoiceOut* hw, void* buf, size_t len) {
    auto* oss = static_cast<OSSVoiceOut*>(hw);
    size_t pos = 0;
    if (oss->mmapped) {
        // Clamped once, before copying, so that the loop does not overwrite bytes still to be
        // played.
        len = std::min(len, oss_get_available_bytes(oss));
        while (len) {
            // Splits the copy at the end of the ring: 8384 bytes at position 12000 of 16384 go as
            // 4384 and then 4000, leaving pos_emul at 4000.
            const size_t to_copy = std::min(len, hw->size_emul - hw->pos_emul);
            memcpy(static_cast<uint8_t*>(hw->buf_emul) + hw->pos_emul, static_cast<uint8_t*>(buf) + pos, to_copy);
            hw->pos_emul = (hw->pos_emul + to_copy) % hw->size_emul;
            pos += to_copy;
            len -= to_copy;
        }
        return pos;
    }
    while (len) {
        const ssize_t bytes_written = oss_host_ops.write(oss->fd, static_cast<uint8_t*>(buf) + pos, len);
        if (bytes_written < 0) {
            // EAGAIN just means that the device is full, so it is not logged. Either way the bytes
            // already taken are reported.
            if (errno != EAGAIN) {
                oss_logerr(errno, "failed to write %zu bytes\n", len);
            }
            return pos;
        }
        pos += size_t(bytes_written);
        // A short write means that the device has no more room; another call would only return
        // EAGAIN.
        if (size_t(bytes_written) < len) {
            break;
        }
        len -= size_t(bytes_written);
    }
    return pos;
}

// The watch is removed before the descriptor is closed. A mapping outlives its descriptor, so it
// still has to be unmapped after the close.
void oss_fini_out(HWVoiceOut* hw) {
    auto* oss = static_cast<OSSVoiceOut*>(hw);
    oss_poll_stop(oss);
    oss_close_fd(&oss->fd);
    if (oss->mmapped && hw->buf_emul) {
        if (oss_host_ops.munmap(hw->buf_emul, hw->size_emul)) {
            oss_logerr(errno, "Failed to unmap buffer %p, size %zu\n", hw->buf_emul, hw->size_emul);
        }
        // The ring is the device's, not the core's to free.
        hw->buf_emul = nullptr;
    }
}

// Opens the device for a voice of either direction and takes on the format and fragments that it agreed to.
// Returns the descriptor, or -1.
template <class Voice>
int oss_open_voice(Voice* oss, bool in, AudioSettings* as, Audiodev* dev) {
    // Stays -1 until init stores the descriptor, so a failed open leaves no stale number in the
    // voice.
    oss->fd = -1;
    oss_params req{.freq = as->freq, .fmt = aud_to_ossfmt(as->fmt, as->endianness), .nchannels = as->nchannels};
    oss_params obt{};
    int fd = -1;
    if (oss_open_dsp(in, &req, as, &obt, &fd, dev)) {
        return -1;
    }
    AudioSettings obt_as{};
    if (!oss_to_audfmt(obt.fmt, &obt_as.fmt, &obt_as.endianness)) {
        oss_close_fd(&fd);
        return -1;
    }
    obt_as.freq = obt.freq;
    obt_as.nchannels = obt.nchannels;
    // The voice takes the granted format, so that the core converts to what the device really
    // plays or records.
    audio_pcm_info_set(&oss->info, &obt_as);
    oss->nfrags = obt.nfrags;
    oss->fragsize = obt.fragsize;
    // A partial frame at the end is only warned about, as the division below drops it: 16384 bytes
    // at 6 per frame give 2730 frames, with 4 bytes left over.
    if (obt.nfrags * obt.fragsize % oss->info.bytes_per_frame) {
        audio_log(AUDIO_CAP,
                  in ? "warning: Misaligned ADC buffer, size %d, alignment %d\n"
                     : "warning: Misaligned DAC buffer, size %d, alignment %d\n",
                  obt.nfrags * obt.fragsize, oss->info.bytes_per_frame);
    }
    oss->samples = size_t(obt.nfrags * obt.fragsize / oss->info.bytes_per_frame);
    return fd;
}

// Only a failure to open fails the voice. When mapping or triggering fails, the voice goes on
// unmapped and uses write.
int oss_init_out(HWVoiceOut* hw, AudioSettings* as, Audiodev* dev) {
    auto* oss = static_cast<OSSVoiceOut*>(hw);
    auto& oopts = dev->u.get<AudiodevOssOptions>();
    const int fd = oss_open_voice(oss, false, as, dev);
    if (fd < 0) {
        return -1;
    }
    oss->mmapped = false;
    if (oopts.try_mmap.value_or(false)) {
        hw->size_emul = hw->samples * size_t(hw->info.bytes_per_frame);
        void* ring = oss_host_ops.mmap(hw->size_emul, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
        if (ring == MAP_FAILED) {
            oss_logerr(errno, "Failed to map %zu bytes of DAC\n", hw->size_emul);
            // Null here leaves the buffer to the core's generic path.
            hw->buf_emul = nullptr;
        } else {
            hw->buf_emul = ring;
            // Output is switched off and then on, because the device starts DMA on a mapped ring
            // at that change.
            int trig = 0;
            if (oss_host_ops.ioctl(fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0) {
                oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER 0 failed\n");
            } else {
                trig = PCM_ENABLE_OUTPUT;
                if (oss_host_ops.ioctl(fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0) {
                    oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER PCM_ENABLE_OUTPUT failed\n");
                } else {
                    oss->mmapped = true;
                }
            }
            // A mapping without a working trigger is of no use, so it is given back and the voice
            // falls back to write.
            if (!oss->mmapped) {
                if (oss_host_ops.munmap(ring, hw->size_emul)) {
                    oss_logerr(errno, "Failed to unmap buffer %p size %zu\n", ring, hw->size_emul);
                }
                hw->buf_emul = nullptr;
            }
        }
    }
    oss->fd = fd;
    oss->dev = dev;
    return 0;
}

void oss_enable_out(HWVoiceOut* hw, bool enable) {
    auto* oss = static_cast<OSSVoiceOut*>(hw);
    AudiodevOssPerDirectionOptions* opdo = oss_pdo(oss->dev, false);
    if (enable) {
        hw->poll_mode = opdo->try_poll.value_or(true);
        if (hw->poll_mode) {
            oss_poll_out(hw);
        }
        if (!oss->mmapped) {
            // Without a mapping there is no trigger to pull: the device starts when oss_write
            // feeds it.
            return;
        }
        // Silences the ring before DMA starts, or the device would play what an earlier run left
        // there.
        audio_pcm_info_clear_buf(&hw->info, hw->buf_emul, int(hw->samples));
        int trig = PCM_ENABLE_OUTPUT;
        if (oss_host_ops.ioctl(oss->fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0) {
            oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER PCM_ENABLE_OUTPUT failed\n");
        }
    } else {
        if (hw->poll_mode) {
            oss_poll_stop(oss);
            hw->poll_mode = false;
        }
        if (!oss->mmapped) {
            return;
        }
        // DMA goes round a mapped ring by itself, so without this the last contents would repeat.
        int trig = 0;
        if (oss_host_ops.ioctl(oss->fd, SNDCTL_DSP_SETTRIGGER, &trig) < 0) {
            oss_logerr(errno, "SNDCTL_DSP_SETTRIGGER 0 failed\n");
        }
    }
}

int oss_init_in(HWVoiceIn* hw, AudioSettings* as, Audiodev* dev) {
    auto* oss = static_cast<OSSVoiceIn*>(hw);
    const int fd = oss_open_voice(oss, true, as, dev);
    if (fd < 0) {
        return -1;
    }
    oss->fd = fd;
    oss->dev = dev;
    return 0;
}

void oss_fini_in(HWVoiceIn* hw) {
    auto* oss = static_cast<OSSVoiceIn*>(hw);
    oss_poll_stop(oss);
    oss_close_fd(&oss->fd);
}

size_t oss_read(HWVoiceIn* hw, void* buf, size_t len) {
    auto* oss = static_cast<OSSVoiceIn*>(hw);
    size_t pos = 0;
    while (len) {
        const ssize_t nread = oss_host_ops.read(oss->fd, static_cast<uint8_t*>(buf) + pos, len);
        if (nread == -1) {
            // Both errors only end this pass; bytes read before them are still returned.
            if (errno != EINTR && errno != EAGAIN) {
                oss_logerr(errno, "Failed to read %zu bytes of audio (to %p)\n", len,
                           static_cast<void*>(static_cast<uint8_t*>(buf) + pos));
            }
            break;
        }
        // Zero bytes would leave `len` as it is and make the loop endless.
        if (nread == 0) {
            break;
        }
        pos += size_t(nread);
        len -= size_t(nread);
    }
    return pos;
}

void oss_enable_in(HWVoiceIn* hw, bool enable) {
    auto* oss = static_cast<OSSVoiceIn*>(hw);
    AudiodevOssPerDirectionOptions* opdo = oss_pdo(oss->dev, true);
    if (enable) {
        hw->poll_mode = opdo->try_poll.value_or(true);
        if (hw->poll_mode) {
            oss_poll_in(hw);
        }
    } else if (hw->poll_mode) {
        oss_poll_stop(oss);
        hw->poll_mode = false;
    }
}

// Fills in the poll default and checks that the device paths exist and can be read and written.
// Both directions must pass, even if only one will be used. Nothing is opened yet, so a busy
// device shows up only when a voice is made.
void* oss_audio_init(Audiodev* dev) {
    assert(dev->driver == AUDIODEV_DRIVER_OSS && "dev->driver == AUDIODEV_DRIVER_OSS");
    auto& oopts = dev->u.get<AudiodevOssOptions>();
    for (auto* pdo : {&*oopts.in, &*oopts.out}) {
        if (!pdo->try_poll) {
            pdo->try_poll = true;
        }
    }
    const char* in_dev = oopts.in->dev ? oopts.in->dev->c_str() : "/dev/dsp";
    const char* out_dev = oopts.out->dev ? oopts.out->dev->c_str() : "/dev/dsp";
    if (oss_host_ops.access(in_dev, R_OK | W_OK) < 0 || oss_host_ops.access(out_dev, R_OK | W_OK) < 0) {
        return nullptr;
    }
    // The audiodev itself serves as the driver's state and comes back as the last argument of the
    // init functions. That is why fini has nothing to release.
    return dev;
}

void oss_audio_fini(void*) {}

// hook<> adapts the init functions, which take a typed last argument, to the untyped pointer of
// the table.
AudioPcmOps oss_pcm_ops{
    .init_out = hook<oss_init_out>,
    .fini_out = oss_fini_out,
    .write = oss_write,
    .run_buffer_out = oss_run_buffer_out,
    .free_space = oss_free_space,
    .acquire_buffer_out = oss_acquire_buffer_out,
    .put_buffer_out = oss_put_buffer_out,
    .enable_out = oss_enable_out,
    .init_in = hook<oss_init_in>,
    .fini_in = oss_fini_in,
    .read = oss_read,
    .run_buffer_in = audio_generic_fill_buffer_in,
    .enable_in = oss_enable_in,
};

AudioDriver oss_audio_driver{
    .name = "oss",
    .descr = "OSS",
    .init = oss_audio_init,
    .fini = oss_audio_fini,
    .pcm_ops = &oss_pcm_ops,
    .can_be_default = true,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_out = &audio_voice_kind<OSSVoiceOut>,
    .voice_in = &audio_voice_kind<OSSVoiceIn>,
};

const AudioDriverRegistration oss_audio_registration{&oss_audio_driver};

}  // namespace
}  // namespace zova
