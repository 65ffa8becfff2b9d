// The VNC audio extension: a client that announced it asks for the guest's sound output, which the server
// would forward in emulator-extension messages as the audio layer hands it over.

#include "base/async/lock_guard.h"
#include "base/util/error_report.h"
#include "ui/vnc/server.h"

namespace zova {

// Turns audio layer callbacks into messages for one client, with the capture handle in audio_cap
// joining the two sides. Setting the format only stores it; enabling hands the stored format to
// the audio layer and registers the callbacks with the client as their argument. From then on
// notify marks begin and end, and capture carries samples. Disabling removes the same capture and
// clears the handle, so it can be enabled again.
ZOVA_TRACE_EVENT(vnc_msg_client_audio_enable, "VNC client msg audio enable state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_msg_client_audio_disable, "VNC client msg audio disable state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_msg_client_audio_format, "VNC client msg audio format state=%p ioc=%p fmt=%d channels=%d freq=%d");
ZOVA_TRACE_EVENT(vnc_msg_server_audio_begin, "VNC server msg audio begin state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_msg_server_audio_end, "VNC server msg audio end state=%p ioc=%p");
ZOVA_TRACE_EVENT(vnc_msg_server_audio_data, "VNC server msg audio data state=%p ioc=%p buf=%p len=%zd");
ZOVA_TRACE_EVENT(vnc_client_throttle_audio, "VNC client throttle audio state=%p ioc=%p offset=%zu");

namespace {

// The caller holds output_mutex across this and the body that follows, so that no other holder of
// the lock can write into the middle of the message.
void vnc_write_audio_header(VncState* vs, uint16_t operation) {
    vnc_write_u8(vs, 255);  // the emulator's extension
    vnc_write_u8(vs, 1);    // audio
    vnc_write_u16(vs, operation);
}

}  // namespace

void audio_capture_notify(VncState* vs, int notification) {
    vnc_check_magic(vs);
    // The numbers cross over: notification 0 sends operation 1 (begin) and notification 1 sends
    // operation 0 (end). Other values send nothing.
    switch (notification) {
    case 0:  // enabled
        trace_vnc_msg_server_audio_begin(vs, static_cast<void*>(vs->ioc));
        {
            LockGuard guard(vs->output_mutex);
            vnc_write_audio_header(vs, 1);
        }
        vnc_client_flush(vs);
        break;
    case 1:  // disabled
        trace_vnc_msg_server_audio_end(vs, static_cast<void*>(vs->ioc));
        {
            LockGuard guard(vs->output_mutex);
            vnc_write_audio_header(vs, 0);
        }
        vnc_client_flush(vs);
        break;
    default: break;
    }
}

void audio_capture(VncState* vs, const void* buf, int size) {
    vnc_check_magic(vs);
    trace_vnc_msg_server_audio_data(vs, static_cast<void*>(vs->ioc), buf, ssize_t(size));
    {
        LockGuard guard(vs->output_mutex);
        // Samples that would go behind a backlog are dropped, not queued.
        if (vs->output.offset < vs->throttle_output_offset) {
            vnc_write_audio_header(vs, 2);
            vnc_write_u32(vs, uint32_t(size));
            vnc_write(vs, buf, size_t(size));
        } else {
            trace_vnc_client_throttle_audio(vs, static_cast<void*>(vs->ioc), vs->output.offset);
        }
    }
    // Runs even when the samples were dropped, which gives the backlog a chance to drain.
    vnc_client_flush(vs);
}

// The callback argument is the client itself, which the capture does not own, so there is nothing
// to free.
void vnc_audio_capture_release(void*) {}

void vnc_audio_enable(VncState* vs) {
    trace_vnc_msg_client_audio_enable(static_cast<void*>(vs), static_cast<void*>(vs->ioc));
    // One capture per client: a second enable is reported and the running one stays.
    if (vs->audio_cap) {
        error_report_msg("audio already running");
        return;
    }
    const AudioCaptureOps ops{
        .notify = hook<audio_capture_notify>, .capture = hook<audio_capture>, .destroy = vnc_audio_capture_release};
    const AudioSettings settings{
        .freq = int(vs->as.freq), .nchannels = vs->as.nchannels, .fmt = AudioFormat(vs->as.fmt), .endianness = 0};
    vs->audio_cap = audio_capture_add(vs->vd->audio_state, &settings, &ops, vs);
    if (!vs->audio_cap) {
        error_report_msg("Failed to add audio capture");
    }
}

void vnc_audio_disable(VncState* vs) {
    trace_vnc_msg_client_audio_disable(static_cast<void*>(vs), static_cast<void*>(vs->ioc));
    if (vs->audio_cap) {
        audio_capture_remove(vs->audio_cap, vs);
        vs->audio_cap = nullptr;
    }
}

// Checks everything before storing anything, so a refused format, say 96000 Hz, leaves the
// previous one in place. A capture already running is not touched; the new values count from the
// next enable.
bool vnc_audio_set_format(VncState* vs, int fmt, int channels, uint32_t freq) {
    if (fmt > 5 || (channels != 1 && channels != 2) || freq > 48000) {
        return false;
    }
    vs->as.fmt = fmt;
    vs->as.nchannels = uint8_t(channels);
    vs->as.freq = freq;
    trace_vnc_msg_client_audio_format(static_cast<void*>(vs), static_cast<void*>(vs->ioc), fmt, channels, int(freq));
    return true;
}

}  // namespace zova
