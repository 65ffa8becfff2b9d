// The "pa" back end: plays and records through a sound server, one stream per hardware voice, on one connection
// per server that the audiodevs naming it share. The server library runs its own thread; every call from here
// holds that thread's main-loop lock.

#include <pulse/pulseaudio.h>
#include <sys/stat.h>

#include <cassert>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/util/hook.h"
#include "base/util/host_library.h"
#include "host/audio/audio_int.h"

namespace zova {
namespace {

// Connects to a sound server and moves samples through one asynchronous stream per voice.
// zpa_audio_init loads the client library, finds or makes a PaServerLink and counts its users;
// voices then open streams on that link, and the last zpa_audio_fini closes it. Data calls enter
// through pa_lock_and_check, which returns with the link's lock held only if context and stream
// are usable. Captured data is peeked as a fragment, consumed through a cursor in the voice, and
// dropped once used up. State callbacks on the library's thread wake the loops that wait for a
// connection or for a stream's creation.
constexpr const char* AUDIO_CAP = "pulseaudio";

// The functions of the sound server's client library that this back end calls. The library is opened when the
// first pa audiodev finds a server to try, so that other runs do not map it and what it brings; once bound it stays.
struct PulseLibrary : HostLibrary {
    // Taking each type from the library's header lets the compiler check calls through the table
    // like direct ones.
    decltype(&::pa_channel_map_init) pa_channel_map_init = nullptr;
    decltype(&::pa_context_connect) pa_context_connect = nullptr;
    decltype(&::pa_context_disconnect) pa_context_disconnect = nullptr;
    decltype(&::pa_context_errno) pa_context_errno = nullptr;
    decltype(&::pa_context_get_state) pa_context_get_state = nullptr;
    decltype(&::pa_context_new) pa_context_new = nullptr;
    decltype(&::pa_context_set_sink_input_mute) pa_context_set_sink_input_mute = nullptr;
    decltype(&::pa_context_set_sink_input_volume) pa_context_set_sink_input_volume = nullptr;
    decltype(&::pa_context_set_source_output_mute) pa_context_set_source_output_mute = nullptr;
    decltype(&::pa_context_set_source_output_volume) pa_context_set_source_output_volume = nullptr;
    decltype(&::pa_context_set_state_callback) pa_context_set_state_callback = nullptr;
    decltype(&::pa_context_unref) pa_context_unref = nullptr;
    decltype(&::pa_cvolume_init) pa_cvolume_init = nullptr;
    decltype(&::pa_operation_unref) pa_operation_unref = nullptr;
    decltype(&::pa_stream_begin_write) pa_stream_begin_write = nullptr;
    decltype(&::pa_stream_connect_playback) pa_stream_connect_playback = nullptr;
    decltype(&::pa_stream_connect_record) pa_stream_connect_record = nullptr;
    decltype(&::pa_stream_disconnect) pa_stream_disconnect = nullptr;
    decltype(&::pa_stream_drop) pa_stream_drop = nullptr;
    decltype(&::pa_stream_get_index) pa_stream_get_index = nullptr;
    decltype(&::pa_stream_get_state) pa_stream_get_state = nullptr;
    decltype(&::pa_stream_new) pa_stream_new = nullptr;
    decltype(&::pa_stream_peek) pa_stream_peek = nullptr;
    decltype(&::pa_stream_set_state_callback) pa_stream_set_state_callback = nullptr;
    decltype(&::pa_stream_unref) pa_stream_unref = nullptr;
    decltype(&::pa_stream_writable_size) pa_stream_writable_size = nullptr;
    decltype(&::pa_stream_write) pa_stream_write = nullptr;
    decltype(&::pa_strerror) pa_strerror = nullptr;
    decltype(&::pa_threaded_mainloop_free) pa_threaded_mainloop_free = nullptr;
    decltype(&::pa_threaded_mainloop_get_api) pa_threaded_mainloop_get_api = nullptr;
    decltype(&::pa_threaded_mainloop_lock) pa_threaded_mainloop_lock = nullptr;
    decltype(&::pa_threaded_mainloop_new) pa_threaded_mainloop_new = nullptr;
    decltype(&::pa_threaded_mainloop_signal) pa_threaded_mainloop_signal = nullptr;
    decltype(&::pa_threaded_mainloop_start) pa_threaded_mainloop_start = nullptr;
    decltype(&::pa_threaded_mainloop_stop) pa_threaded_mainloop_stop = nullptr;
    decltype(&::pa_threaded_mainloop_unlock) pa_threaded_mainloop_unlock = nullptr;
    decltype(&::pa_threaded_mainloop_wait) pa_threaded_mainloop_wait = nullptr;
    decltype(&::pa_usec_to_bytes) pa_usec_to_bytes = nullptr;
};

// Null until every function is bound. The rest of the code uses it unchecked, so pa_library_load
// must have succeeded before a link is made.
const PulseLibrary* pulse;

/// Opens and binds the library on first use. Audiodevs are made on the main thread, one at a time.
bool pa_library_load(Error** errp) {
    if (pulse) {
        return true;
    }
    // Held by a local owner while binding, so a library that lacks a function is discarded and the
    // next audiodev tries afresh.
    auto library = std::make_unique<PulseLibrary>();
    // The chain stops at the first function that cannot be bound. A function added to the struct
    // must be added here too, or its pointer stays null.
    const bool bound =
        library->open("libpulse.so.0", errp) && ZOVA_HOST_BIND(*library, pa_channel_map_init, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_connect, errp) && ZOVA_HOST_BIND(*library, pa_context_disconnect, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_errno, errp) && ZOVA_HOST_BIND(*library, pa_context_get_state, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_new, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_set_sink_input_mute, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_set_sink_input_volume, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_set_source_output_mute, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_set_source_output_volume, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_set_state_callback, errp) &&
        ZOVA_HOST_BIND(*library, pa_context_unref, errp) && ZOVA_HOST_BIND(*library, pa_cvolume_init, errp) &&
        ZOVA_HOST_BIND(*library, pa_operation_unref, errp) && ZOVA_HOST_BIND(*library, pa_stream_begin_write, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_connect_playback, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_connect_record, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_disconnect, errp) && ZOVA_HOST_BIND(*library, pa_stream_drop, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_get_index, errp) && ZOVA_HOST_BIND(*library, pa_stream_get_state, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_new, errp) && ZOVA_HOST_BIND(*library, pa_stream_peek, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_set_state_callback, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_unref, errp) && ZOVA_HOST_BIND(*library, pa_stream_writable_size, errp) &&
        ZOVA_HOST_BIND(*library, pa_stream_write, errp) && ZOVA_HOST_BIND(*library, pa_strerror, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_free, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_get_api, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_lock, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_new, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_signal, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_start, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_stop, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_unlock, errp) &&
        ZOVA_HOST_BIND(*library, pa_threaded_mainloop_wait, errp) && ZOVA_HOST_BIND(*library, pa_usec_to_bytes, errp);
    if (bound) {
        // Published only when complete, and never freed, since the pointers must stay valid for
        // the rest of the run.
        pulse = library.release();
    }
    return bound;
}

// One connection with its thread. Audiodevs that name the same server share it, and zpa_conn_fini
// deletes it.
struct PaServerLink {
    // Empty means the library's default server, which counts as different from any named one.
    std::optional<std::string> server;
    // The number of paaudio objects that point here; streams are not counted.
    int refcount = 0;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
};

// Allocated on the heap and never destroyed, so the list remains usable while static objects are
// torn down at exit.
std::vector<PaServerLink*>& pa_conns() {
    static auto* list = new std::vector<PaServerLink*>;
    return *list;
}

// The driver's state for one audiodev. It owns neither pointer outright: `conn` is shared, and
// dropping it means lowering its count.
struct paaudio {
    Audiodev* dev;
    PaServerLink* conn;
};

struct PAVoiceOut : HWVoiceOut {
    // Null after a failed open and after fini, which is what makes a further fini do nothing.
    pa_stream* stream;
    paaudio* g;
};

struct PAVoiceIn : HWVoiceIn {
    pa_stream* stream;
    // The read position inside the fragment last peeked. The memory belongs to the library and is
    // valid only until the fragment is dropped.
    const void* read_data;
    // Bytes of that fragment not yet consumed. Zero means that no fragment is held, so the next
    // read has to peek; any other value means that a drop is still owed.
    size_t read_length;
    paaudio* g;
};

// Takes a library error code, not errno, and needs the library bound to turn it into text.
[[gnu::format(printf, 2, 3)]] void zpa_logerr(int err, const char* fmt, ...) {
    fprintf(stderr, "%s: ", AUDIO_CAP);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    audio_log(nullptr, "Reason: %s\n", pulse->pa_strerror(err));
}

AudiodevPaPerDirectionOptions* pa_pdo(Audiodev* dev, bool in) {
    auto& opts = dev->u.get<AudiodevPaOptions>();
    return in ? &*opts.in : &*opts.out;
}

// The states on the way to READY count as good, so zpa_conn_init can use this test while it waits.
// Unconnected, failed and terminated contexts do not pass.
bool context_ok(pa_context* c) {
    const pa_context_state_t state = pulse->pa_context_get_state(c);
    return state == PA_CONTEXT_CONNECTING || state == PA_CONTEXT_AUTHORIZING || state == PA_CONTEXT_SETTING_NAME ||
           state == PA_CONTEXT_READY;
}

// A stream still being created passes, although it cannot carry data yet. Functions that need a
// ready stream therefore test for READY themselves. Null is accepted and gives false.
bool stream_ok(pa_stream* s) {
    if (!s) {
        return false;
    }
    const pa_stream_state_t state = pulse->pa_stream_get_state(s);
    return state == PA_STREAM_CREATING || state == PA_STREAM_READY;
}

/// With the lock taken: whether the connection and the stream can be used. On false the lock is released.
bool check_locked(PaServerLink* c, pa_stream* stream, int* rerror) {
    // Context first, then stream. If either of them has failed, the library's own error is
    // reported; any other unusable state becomes PA_ERR_BADSTATE. The lock itself is not touched
    // here: pa_lock_and_check releases it.
    if (!c->context || !context_ok(c->context) || !stream_ok(stream)) {
        if ((c->context && pulse->pa_context_get_state(c->context) == PA_CONTEXT_FAILED) ||
            (stream && pulse->pa_stream_get_state(stream) == PA_STREAM_FAILED)) {
            *rerror = pulse->pa_context_errno(c->context);
        } else {
            *rerror = PA_ERR_BADSTATE;
        }
        return false;
    }
    return true;
}

// On true the lock is held and the caller must release it on every path out. On false the error is
// logged and the lock already released, so the caller must just return.
bool pa_lock_and_check(PaServerLink* c, pa_stream* stream) {
    pulse->pa_threaded_mainloop_lock(c->mainloop);
    int error = 0;
    if (!check_locked(c, stream, &error)) {
        zpa_logerr(error, "pa_threaded_mainloop_lock failed\n");
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return false;
    }
    return true;
}

// Lends the caller the unread part of the current fragment without copying. The caller reports
// what it used through zpa_put_buffer_in. Null with a size of 0 means that there is nothing to
// read now.
void* zpa_get_buffer_in(HWVoiceIn* hw, size_t* size) {
    auto* p = static_cast<PAVoiceIn*>(hw);
    PaServerLink* c = p->g->conn;
    if (!pa_lock_and_check(c, p->stream)) {
        *size = 0;
        return nullptr;
    }
    if (pulse->pa_stream_get_state(p->stream) != PA_STREAM_READY) {
        // The stream is still being created.
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        *size = 0;
        return nullptr;
    }
    // A new fragment is peeked only when the last one is used up and dropped; otherwise the
    // remainder is offered again.
    if (!p->read_length) {
        const int r = pulse->pa_stream_peek(p->stream, &p->read_data, &p->read_length);
        if (r < 0) {
            zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_peek failed\n");
            pulse->pa_threaded_mainloop_unlock(c->mainloop);
            *size = 0;
            return nullptr;
        }
        if (!p->read_data && p->read_length) {
            // A hole in the record stream: nothing to read, so drop it.
            p->read_length = 0;
            // A hole still takes a place in the record queue, and the next peek would return it
            // again if it were not dropped.
            pulse->pa_stream_drop(p->stream);
        }
    }
    *size = std::min(p->read_length, *size);
    // The pointer may be used after the unlock, since the fragment stays in place until it is
    // dropped, and that happens only in later calls on this voice.
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return const_cast<void*>(p->read_data);
}

// Moves the cursor past what was consumed. Of a fragment of 2644 bytes, putting back 2000 leaves
// 644 for the next get, and only putting those 644 drops the fragment.
void zpa_put_buffer_in(HWVoiceIn* hw, void* buf, size_t size) {
    auto* p = static_cast<PAVoiceIn*>(hw);
    PaServerLink* c = p->g->conn;
    if (!pa_lock_and_check(c, p->stream)) {
        return;
    }
    assert(buf == p->read_data && size <= p->read_length && "buf == p->read_data && size <= p->read_length");
    p->read_data = static_cast<const uint8_t*>(p->read_data) + size;
    p->read_length -= size;
    // A put of size 0 with nothing held must not drop, because no fragment has been peeked.
    if (size && !p->read_length) {
        if (pulse->pa_stream_drop(p->stream) < 0) {
            zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_drop failed\n");
        }
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
}

// Copies across as many fragments as `length` needs and returns the bytes copied. It shares the
// cursor with the get and put pair, so a partly used fragment is continued whichever way it was
// begun.
size_t zpa_read(HWVoiceIn* hw, void* data, size_t length) {
    auto* p = static_cast<PAVoiceIn*>(hw);
    PaServerLink* c = p->g->conn;
    size_t total = 0;
    if (!pa_lock_and_check(c, p->stream)) {
        return 0;
    }
    if (pulse->pa_stream_get_state(p->stream) != PA_STREAM_READY) {
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return 0;
    }
    // With 4000 bytes wanted and fragments of 2644, the first round copies 2644 and the second
    // 1356, which leaves 1288 in the voice for the next call.
    while (total < length) {
        if (!p->read_length) {
            if (pulse->pa_stream_peek(p->stream, &p->read_data, &p->read_length) < 0) {
                zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_peek failed\n");
                break;
            }
            // The queue is empty: return what there is instead of waiting for more.
            if (!p->read_length) {
                break;
            }
            // A length without data is a hole. It is dropped and adds nothing to `total`, so the
            // recording closes up over it.
            if (!p->read_data) {
                // Cleared so that the next round peeks again instead of copying from a null
                // pointer.
                p->read_length = 0;
                pulse->pa_stream_drop(p->stream);
                continue;
            }
        }
        const size_t l = std::min(p->read_length, length - total);
        memcpy(static_cast<uint8_t*>(data) + total, p->read_data, l);
        p->read_data = static_cast<const uint8_t*>(p->read_data) + l;
        p->read_length -= l;
        total += l;
        if (!p->read_length) {
            // The bytes just copied are already counted in `total`, so they are returned even if
            // the drop fails.
            if (pulse->pa_stream_drop(p->stream) < 0) {
                zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_drop failed\n");
                break;
            }
        }
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return total;
}

// A stream that is unusable, still being created or in error reports no room, which simply defers
// the writing.
size_t zpa_free_space(HWVoiceOut* hw) {
    auto* p = static_cast<PAVoiceOut*>(hw);
    PaServerLink* c = p->g->conn;
    if (!pa_lock_and_check(c, p->stream)) {
        return 0;
    }
    size_t l = 0;
    if (pulse->pa_stream_get_state(p->stream) == PA_STREAM_READY) {
        l = pulse->pa_stream_writable_size(p->stream);
        // The library signals an error with the largest size_t, which would otherwise pass for
        // enormous room.
        if (l == size_t(-1)) {
            zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_writable_size failed\n");
            l = 0;
        }
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return l;
}

// Gets memory from the library for the caller to mix into, to be handed back through
// zpa_put_buffer_out.
void* zpa_acquire_buffer_out(HWVoiceOut* hw, size_t* size) {
    auto* p = static_cast<PAVoiceOut*>(hw);
    PaServerLink* c = p->g->conn;
    if (!pa_lock_and_check(c, p->stream)) {
        *size = 0;
        return nullptr;
    }
    void* ret = nullptr;
    *size = size_t(-1);
    // The size of -1 set above lets the library choose how much to lend, and the call replaces it
    // with that amount.
    if (pulse->pa_stream_begin_write(p->stream, &ret, size) < 0) {
        zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_begin_write failed\n");
        *size = 0;
        ret = nullptr;
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return ret;
}

// Queues the whole buffer or nothing: the result is `length` or 0.
size_t zpa_put_buffer_out(HWVoiceOut* hw, void* data, size_t length) {
    auto* p = static_cast<PAVoiceOut*>(hw);
    PaServerLink* c = p->g->conn;
    if (!pa_lock_and_check(c, p->stream)) {
        return 0;
    }
    size_t written = length;
    // An offset of 0 relative to the write index appends to what is already queued.
    if (pulse->pa_stream_write(p->stream, data, length, nullptr, 0LL, PA_SEEK_RELATIVE) < 0) {
        zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_write failed\n");
        written = 0;
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return written;
}

// Queues at most what the server has room for and returns that count; the caller keeps the rest.
// For 8192 bytes with 5000 writable, it writes and returns 5000.
size_t zpa_write(HWVoiceOut* hw, void* data, size_t length) {
    auto* p = static_cast<PAVoiceOut*>(hw);
    PaServerLink* c = p->g->conn;
    if (!pa_lock_and_check(c, p->stream)) {
        return 0;
    }
    if (pulse->pa_stream_get_state(p->stream) != PA_STREAM_READY) {
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return 0;
    }
    size_t l = pulse->pa_stream_writable_size(p->stream);
    if (l == size_t(-1)) {
        zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_writable_size failed\n");
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return 0;
    }
    l = std::min(l, length);
    // With no free callback the library copies ordinary memory before returning, so the caller may
    // reuse its buffer at once.
    if (pulse->pa_stream_write(p->stream, data, l, nullptr, 0LL, PA_SEEK_RELATIVE) < 0) {
        zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_write failed\n");
        l = 0;
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return l;
}

// The server has no signed 8-bit and no unsigned 16-bit or 32-bit formats, so those map to the
// format of the same width. The voice must then be set up with what pa_to_audfmt gives back, not
// with the original request.
pa_sample_format_t audfmt_to_pa(AudioFormat afmt, int endianness) {
    switch (afmt) {
    case AUDIO_FORMAT_S8:
    case AUDIO_FORMAT_U8: return PA_SAMPLE_U8;
    case AUDIO_FORMAT_S16:
    case AUDIO_FORMAT_U16: return endianness ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE;
    case AUDIO_FORMAT_S32:
    case AUDIO_FORMAT_U32: return endianness ? PA_SAMPLE_S32BE : PA_SAMPLE_S32LE;
    case AUDIO_FORMAT_F32: return endianness ? PA_SAMPLE_FLOAT32BE : PA_SAMPLE_FLOAT32LE;
    }
    // Reached only by a value outside the enumerators above, as each of those returns.
    audio_log(AUDIO_CAP, "Internal logic error: Bad audio format %d\n", int(afmt));
    return PA_SAMPLE_U8;
}

// Tells the core which format was really chosen: unsigned 16-bit big-endian went out as S16BE and
// comes back as AUDIO_FORMAT_S16 with endianness 1. The 8-bit and default cases leave `endianness`
// alone, so the caller must have set it beforehand.
AudioFormat pa_to_audfmt(pa_sample_format_t fmt, int* endianness) {
    switch (fmt) {
    case PA_SAMPLE_U8: return AUDIO_FORMAT_U8;
    case PA_SAMPLE_S16BE: *endianness = 1; return AUDIO_FORMAT_S16;
    case PA_SAMPLE_S16LE: *endianness = 0; return AUDIO_FORMAT_S16;
    case PA_SAMPLE_S32BE: *endianness = 1; return AUDIO_FORMAT_S32;
    case PA_SAMPLE_S32LE: *endianness = 0; return AUDIO_FORMAT_S32;
    case PA_SAMPLE_FLOAT32BE: *endianness = 1; return AUDIO_FORMAT_F32;
    case PA_SAMPLE_FLOAT32LE: *endianness = 0; return AUDIO_FORMAT_F32;
    default: audio_log(AUDIO_CAP, "Internal logic error: Bad pa_sample_format %d\n", int(fmt)); return AUDIO_FORMAT_U8;
    }
}

// Runs on the library's thread and wakes the wait in zpa_conn_init. Only the states that end that
// wait signal; the steps in between need no wake-up.
void context_state_cb(pa_context* c, void* userdata) {
    auto* link = static_cast<PaServerLink*>(userdata);
    switch (pulse->pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
    case PA_CONTEXT_TERMINATED:
    case PA_CONTEXT_FAILED: pulse->pa_threaded_mainloop_signal(link->mainloop, 0); break;
    default: break;
    }
}

// Wakes zpa_simple_disconnect once creation has ended, whether well or badly. The waiter reads the
// state again itself, so the signal carries no result.
void stream_state_cb(pa_stream* s, void* userdata) {
    auto* link = static_cast<PaServerLink*>(userdata);
    switch (pulse->pa_stream_get_state(s)) {
    case PA_STREAM_READY:
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: pulse->pa_threaded_mainloop_signal(link->mainloop, 0); break;
    default: break;
    }
}

// Takes the lock itself, so the caller must not hold it. It returns as soon as the connection is
// requested, so the stream is usually still being created. On null, `rerror` holds the context's
// error.
pa_stream* zpa_stream_open(PaServerLink* c, const char* name, pa_stream_direction_t dir, const char* dev,
                           const pa_sample_spec* ss, const pa_buffer_attr* attr, int* rerror) {
    pulse->pa_threaded_mainloop_lock(c->mainloop);
    pa_channel_map map;
    pulse->pa_channel_map_init(&map);
    // Must equal the channel count of the sample spec, or the library refuses the stream.
    map.channels = uint8_t(ss->channels);
    // Channel layouts with no standard position order are refused rather than guessed.
    switch (ss->channels) {
    case 1: map.map[0] = PA_CHANNEL_POSITION_MONO; break;
    case 2:
        map.map[0] = PA_CHANNEL_POSITION_LEFT;
        map.map[1] = PA_CHANNEL_POSITION_RIGHT;
        break;
    // Both layouts share the first six positions; eight channels add the two side speakers.
    case 6:
    case 8:
        map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
        map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
        map.map[2] = PA_CHANNEL_POSITION_CENTER;
        map.map[3] = PA_CHANNEL_POSITION_LFE;
        map.map[4] = PA_CHANNEL_POSITION_REAR_LEFT;
        map.map[5] = PA_CHANNEL_POSITION_REAR_RIGHT;
        if (ss->channels == 8) {
            map.map[6] = PA_CHANNEL_POSITION_SIDE_LEFT;
            map.map[7] = PA_CHANNEL_POSITION_SIDE_RIGHT;
        }
        break;
    default:
        audio_log(AUDIO_CAP, "Internal error: unsupported channel count %d\n", int(ss->channels));
        *rerror = pulse->pa_context_errno(c->context);
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return nullptr;
    }
    pa_stream* stream = pulse->pa_stream_new(c->context, name, ss, &map);
    if (!stream) {
        *rerror = pulse->pa_context_errno(c->context);
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return nullptr;
    }
    // Set before connecting, so that no change of state goes unnoticed.
    pulse->pa_stream_set_state_callback(stream, stream_state_cb, c);
    // A stream for a named device is pinned to it; without a name the server may move the stream
    // to another device. Early requests make the server ask for data by the minimum request size
    // given in the buffer attributes.
    const pa_stream_flags_t flags =
        pa_stream_flags_t(PA_STREAM_EARLY_REQUESTS | (dev ? PA_STREAM_DONT_MOVE : PA_STREAM_NOFLAGS));
    const int r = dir == PA_STREAM_PLAYBACK
                      ? pulse->pa_stream_connect_playback(stream, dev, attr, flags, nullptr, nullptr)
                      : pulse->pa_stream_connect_record(stream, dev, attr, flags);
    if (r < 0) {
        *rerror = pulse->pa_context_errno(c->context);
        // The error is read before this, and the reference must be given up here because the
        // caller never sees the stream.
        pulse->pa_stream_unref(stream);
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return nullptr;
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return stream;
}

// What a stream asks of the server's buffer: playback keeps the latency queued and is asked for more well before
// it runs dry; capture is handed fragments of one and a half timer periods.
pa_buffer_attr zpa_buffer_attr(bool in, const pa_sample_spec& ss, uint32_t latency, uint32_t period) {
    pa_buffer_attr ba{};
    if (in) {
        // Times are in microseconds. A period of 10000 gives 15000, which at 44100 Hz in 16-bit
        // stereo is 661 whole frames, or 2644 bytes.
        ba.fragsize = uint32_t(pulse->pa_usec_to_bytes((period >> 1) * 3, &ss));
        // Leaves room for at least three periods, so that a short latency setting does not lose
        // data between two passes.
        ba.maxlength = uint32_t(pulse->pa_usec_to_bytes(std::max(latency, period * 3), &ss));
        // A value of -1 leaves the choice to the server. It is used for fields that do not matter
        // in this direction.
        ba.minreq = uint32_t(-1);
    } else {
        // The amount the server tries to keep queued: 46440 microseconds at 44100 Hz are 2048
        // frames, or 8192 bytes in 16-bit stereo.
        ba.tlength = uint32_t(pulse->pa_usec_to_bytes(latency, &ss));
        // The smaller of a quarter of the latency and three quarters of a period: with 46440 and
        // 10000, that is min(11610, 7500) = 7500. Requests thus come more often than the timer
        // runs.
        ba.minreq = uint32_t(pulse->pa_usec_to_bytes(std::min(latency >> 2, (period >> 2) * 3), &ss));
        ba.maxlength = uint32_t(-1);
    }
    ba.prebuf = uint32_t(-1);
    return ba;
}

// Opens the stream of a voice of either direction on the server link.
template <class Voice>
int zpa_init_voice(Voice* pa, bool in, AudioSettings* as, paaudio* g) {
    AudiodevPaPerDirectionOptions* ppdo = pa_pdo(g->dev, in);
    // Stored first, because the other functions of the voice reach the connection through it.
    pa->g = g;
    pa_sample_spec ss{.format = audfmt_to_pa(as->fmt, as->endianness),
                      .rate = uint32_t(as->freq),
                      .channels = uint8_t(as->nchannels)};
    // The timer period is dereferenced unchecked, so it must be set before a voice is made.
    const pa_buffer_attr ba = zpa_buffer_attr(in, ss, ppdo->latency.value_or(46440), *g->dev->timer_period);
    // Rate and channels stay as requested, since the server converts those itself. Only the sample
    // format can differ, and the copy also supplies the endianness that pa_to_audfmt may leave
    // alone.
    AudioSettings obt_as = *as;
    obt_as.fmt = pa_to_audfmt(ss.format, &obt_as.endianness);
    int error = 0;
    // Without a configured name, the audiodev's id is what the server shows.
    const std::string stream_name = ppdo->stream_name ? *ppdo->stream_name : g->dev->id;
    pa->stream = zpa_stream_open(g->conn, stream_name.c_str(), in ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK,
                                 ppdo->name ? ppdo->name->c_str() : nullptr, &ss, &ba, &error);
    // The stream pointer is null now, so a later fini has nothing to release.
    if (!pa->stream) {
        zpa_logerr(error, in ? "pa_simple_new for capture failed\n" : "pa_simple_new for playback failed\n");
        return -1;
    }
    audio_pcm_info_set(&pa->info, &obt_as);
    pa->samples = audio_buffer_len_frames(ppdo, &obt_as, 46440);
    return 0;
}

int zpa_init_out(HWVoiceOut* hw, AudioSettings* as, paaudio* g) {
    return zpa_init_voice(static_cast<PAVoiceOut*>(hw), false, as, g);
}

int zpa_init_in(HWVoiceIn* hw, AudioSettings* as, paaudio* g) {
    return zpa_init_voice(static_cast<PAVoiceIn*>(hw), true, as, g);
}

// The lock must be held by the caller, as the wait below gives it up and takes it back.
void zpa_simple_disconnect(PaServerLink* c, pa_stream* stream) {
    // Wait until the stream is created: disconnecting one that is still being made is refused.
    while (pulse->pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        // Sleeping releases the lock, without which the library's thread could not finish the
        // creation and run stream_state_cb.
        pulse->pa_threaded_mainloop_wait(c->mainloop);
    }
    const int err = pulse->pa_stream_disconnect(stream);
    if (err != 0) {
        audio_log(AUDIO_CAP, "Failed to disconnect! err=%d\n", err);
    }
    // The reference is given up even if the disconnect failed, so the pointer is dead afterwards
    // and the callers set it to null.
    pulse->pa_stream_unref(stream);
}

void zpa_fini_out(HWVoiceOut* hw) {
    auto* pa = static_cast<PAVoiceOut*>(hw);
    if (pa->stream) {
        PaServerLink* c = pa->g->conn;
        // Takes the plain lock instead of pa_lock_and_check, because a stream that has failed has
        // to be released too.
        pulse->pa_threaded_mainloop_lock(c->mainloop);
        zpa_simple_disconnect(c, pa->stream);
        pa->stream = nullptr;
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
    }
}

void zpa_fini_in(HWVoiceIn* hw) {
    auto* pa = static_cast<PAVoiceIn*>(hw);
    if (pa->stream) {
        PaServerLink* c = pa->g->conn;
        pulse->pa_threaded_mainloop_lock(c->mainloop);
        // A length above zero means that a peeked fragment has not been dropped yet. It is
        // returned before the disconnect, after which it could no longer be.
        if (pa->read_length) {
            if (pulse->pa_stream_drop(pa->stream) < 0) {
                zpa_logerr(pulse->pa_context_errno(c->context), "pa_stream_drop failed\n");
            }
            pa->read_length = 0;
        }
        zpa_simple_disconnect(c, pa->stream);
        pa->stream = nullptr;
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
    }
}

void pa_volume_levels(pa_cvolume* v, const AudioVolume* vol) {
    pulse->pa_cvolume_init(v);
    v->channels = uint8_t(vol->channels);
    for (int i = 0; i < vol->channels; i++) {
        // A level of 255 becomes PA_VOLUME_NORM, which is full volume. With a norm of 65536, a
        // level of 128 gives 128 * 65536 / 255 = 32896. The product is formed before the division,
        // which would otherwise round the lower levels to 0.
        v->values[i] = pa_volume_t(uint32_t(vol->vol[i]) * PA_VOLUME_NORM / 255);
    }
}

// Leaves volume and mute to the server, as two separate requests; if one cannot be sent, the other
// is still tried.
void zpa_volume_out(HWVoiceOut* hw, AudioVolume* vol) {
    auto* pa = static_cast<PAVoiceOut*>(hw);
    PaServerLink* c = pa->g->conn;
    pa_cvolume v;
    pa_volume_levels(&v, vol);
    pulse->pa_threaded_mainloop_lock(c->mainloop);
    // The context call finds the stream by its index at the server. No callback is given, so the
    // outcome is not waited for.
    pa_operation* op = pulse->pa_context_set_sink_input_volume(c->context, pulse->pa_stream_get_index(pa->stream), &v,
                                                               nullptr, nullptr);
    if (!op) {
        zpa_logerr(pulse->pa_context_errno(c->context), "set_sink_input_volume() failed\n");
    } else {
        // Gives up this side's reference only; the request itself goes on.
        pulse->pa_operation_unref(op);
    }
    op = pulse->pa_context_set_sink_input_mute(c->context, pulse->pa_stream_get_index(pa->stream), vol->mute, nullptr,
                                               nullptr);
    if (!op) {
        zpa_logerr(pulse->pa_context_errno(c->context), "set_sink_input_mute() failed\n");
    } else {
        pulse->pa_operation_unref(op);
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
}

// Like zpa_volume_out, but a recording stream is a source output at the server, which has its own
// pair of calls.
void zpa_volume_in(HWVoiceIn* hw, AudioVolume* vol) {
    auto* pa = static_cast<PAVoiceIn*>(hw);
    PaServerLink* c = pa->g->conn;
    pa_cvolume v;
    pa_volume_levels(&v, vol);
    pulse->pa_threaded_mainloop_lock(c->mainloop);
    pa_operation* op = pulse->pa_context_set_source_output_volume(c->context, pulse->pa_stream_get_index(pa->stream),
                                                                  &v, nullptr, nullptr);
    if (!op) {
        zpa_logerr(pulse->pa_context_errno(c->context), "set_source_output_volume() failed\n");
    } else {
        pulse->pa_operation_unref(op);
    }
    op = pulse->pa_context_set_source_output_mute(c->context, pulse->pa_stream_get_index(pa->stream), vol->mute,
                                                  nullptr, nullptr);
    if (!op) {
        zpa_logerr(pulse->pa_context_errno(c->context), "set_source_output_mute() failed\n");
    } else {
        pulse->pa_operation_unref(op);
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
}

// Also cleans up after a zpa_conn_init that stopped half-way, hence the null checks. The lock must
// not be held: stopping waits for the thread to end, and the thread may need the lock to get
// there.
void zpa_conn_fini(PaServerLink* c) {
    if (c->mainloop) {
        pulse->pa_threaded_mainloop_stop(c->mainloop);
    }
    if (c->context) {
        // With the thread stopped nobody else uses the context, so no lock is needed. It goes
        // before the main loop, whose interface it works through.
        pulse->pa_context_disconnect(c->context);
        pulse->pa_context_unref(c->context);
    }
    if (c->mainloop) {
        pulse->pa_threaded_mainloop_free(c->mainloop);
    }
    // Unlisted before it is deleted, so that zpa_audio_init cannot find a dead link.
    std::erase(pa_conns(), c);
    delete c;
}

// Blocks until the connection is ready or has failed. The link is returned with a reference count
// of 0, which the caller must raise. On failure the link is destroyed and null is returned.
PaServerLink* zpa_conn_init(const char* server) {
    auto* c = new PaServerLink;
    if (server) {
        c->server = server;
    }
    pa_conns().push_back(c);
    // To be called with the lock released, since it ends in zpa_conn_fini.
    const auto fail = [&]() -> PaServerLink* {
        audio_log(AUDIO_CAP, "Failed to initialize PA context");
        zpa_conn_fini(c);
        return nullptr;
    };
    c->mainloop = pulse->pa_threaded_mainloop_new();
    if (!c->mainloop) {
        return fail();
    }
    c->context = pulse->pa_context_new(pulse->pa_threaded_mainloop_get_api(c->mainloop), audio_client_name());
    if (!c->context) {
        return fail();
    }
    pulse->pa_context_set_state_callback(c->context, context_state_cb, c);
    // Only begins to connect. The thread does not run yet, so these first calls need no lock.
    if (pulse->pa_context_connect(c->context, server, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        zpa_logerr(pulse->pa_context_errno(c->context), "pa_context_connect() failed\n");
        return fail();
    }
    // Taken before the thread starts, so that the state cannot change and signal between the test
    // and the wait below.
    pulse->pa_threaded_mainloop_lock(c->mainloop);
    if (pulse->pa_threaded_mainloop_start(c->mainloop) < 0) {
        pulse->pa_threaded_mainloop_unlock(c->mainloop);
        return fail();
    }
    while (true) {
        const pa_context_state_t state = pulse->pa_context_get_state(c->context);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        // Without this test a refused connection would be waited for without end.
        if (!context_ok(c->context)) {
            zpa_logerr(pulse->pa_context_errno(c->context), "Wrong context state\n");
            pulse->pa_threaded_mainloop_unlock(c->mainloop);
            return fail();
        }
        // Releases the lock while asleep. A wake-up proves nothing by itself, so the loop reads
        // the state again.
        pulse->pa_threaded_mainloop_wait(c->mainloop);
    }
    pulse->pa_threaded_mainloop_unlock(c->mainloop);
    return c;
}

// Returns null when no server seems to run, when the library cannot be loaded or when connecting
// fails. Otherwise the result is a new paaudio that holds one reference to its link.
void* zpa_audio_init(Audiodev* dev) {
    assert(dev->driver == AUDIODEV_DRIVER_PA && "dev->driver == AUDIODEV_DRIVER_PA");
    auto& popts = dev->u.get<AudiodevPaOptions>();
    // With no server configured, a server's pid file in the user's runtime directory is looked for
    // first. If it is missing, init gives up quietly, before the library is loaded.
    if (!popts.server) {
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        if (!runtime) {
            return nullptr;
        }
        char pidfile[64];
        snprintf(pidfile, sizeof pidfile, "%s/pulse/pid", runtime);
        struct stat st;
        if (stat(pidfile, &st) != 0) {
            return nullptr;
        }
    }
    LocalError err;
    if (!pa_library_load(err.out())) {
        audio_log(AUDIO_CAP, "%s\n", err.message());
        return nullptr;
    }
    // Written back into the audiodev's options, so that later readers find a value.
    for (auto* ppdo : {&*popts.in, &*popts.out}) {
        if (!ppdo->latency) {
            ppdo->latency = 46440;
        }
    }
    const char* server = popts.server ? popts.server->c_str() : nullptr;
    PaServerLink* conn = nullptr;
    for (PaServerLink* c : pa_conns()) {
        // Both must be unnamed, or both named with equal text. The first comparison also guards
        // the second, which reads a name only when both exist.
        if (c->server.has_value() == (server != nullptr) && (!server || *c->server == server)) {
            conn = c;
            break;
        }
    }
    if (!conn) {
        conn = zpa_conn_init(server);
        if (!conn) {
            return nullptr;
        }
    }
    // Counted only once the link is known to work, and for new and shared links alike.
    conn->refcount++;
    return new paaudio{dev, conn};
}

// The voices must be finished first, since their fini reaches the connection through `g`. If two
// audiodevs share a link, the first fini lowers the count from 2 to 1 and only the second closes
// the connection.
void zpa_audio_fini(paaudio* g) {
    if (--g->conn->refcount == 0) {
        zpa_conn_fini(g->conn);
    }
    delete g;
}

// No enable functions are set, so a stream is connected from init to fini. Free space and buffers
// come from the stream itself instead of the core's generic helpers.
AudioPcmOps zpa_pcm_ops{
    .init_out = hook<zpa_init_out>,
    .fini_out = zpa_fini_out,
    .write = zpa_write,
    .free_space = zpa_free_space,
    .acquire_buffer_out = zpa_acquire_buffer_out,
    .put_buffer_out = zpa_put_buffer_out,
    .volume_out = zpa_volume_out,
    .init_in = hook<zpa_init_in>,
    .fini_in = zpa_fini_in,
    .read = zpa_read,
    .get_buffer_in = zpa_get_buffer_in,
    .put_buffer_in = zpa_put_buffer_in,
    .volume_in = zpa_volume_in,
};

AudioDriver pa_audio_driver{
    .name = "pa",
    .descr = "PulseAudio",
    .init = zpa_audio_init,
    .fini = hook<zpa_audio_fini>,
    .pcm_ops = &zpa_pcm_ops,
    .can_be_default = true,
    .max_voices_out = INT_MAX,
    .max_voices_in = INT_MAX,
    .voice_out = &audio_voice_kind<PAVoiceOut>,
    .voice_in = &audio_voice_kind<PAVoiceIn>,
};

const AudioDriverRegistration pa_audio_registration{&pa_audio_driver};

}  // namespace
}  // namespace zova
