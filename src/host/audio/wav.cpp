// The "wav" back end: writes what its audio state plays into a WAVE file, paced by the guest's clock.

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/util/hook.h"
#include "host/audio/audio_int.h"
#include "host/audio/wav_file.h"

namespace zova {
namespace {

constexpr const char* AUDIO_CAP = "wav";

// One voice owns one open file. `f` is null whenever no file is open, and wav_fini_out relies on
// that.
struct WAVVoiceOut : HWVoiceOut {
    FILE* f;
    // Counts whole frames, not per-channel values: 4000 bytes of 16-bit stereo add 1000.
    // wav_fini_out turns the total back into bytes for the header.
    uint64_t total_samples;
    RateControl rate;
};

size_t wav_write_out(HWVoiceOut* hw, void* buf, size_t len) {
    auto* wav = static_cast<WAVVoiceOut*>(hw);
    // Without the mixing engine the card's lengths arrive unchanged: the file takes whole frames, and the rest of
    // a frame is left to the caller.
    const size_t bpf = size_t(hw->info.bytes_per_frame);
    // With 4-byte frames a `len` of 4099 is offered as 4096. The rate control may grant less, and
    // the caller learns from the return value how much was taken.
    const size_t bytes = rate_control_take(&wav->rate, &hw->info, len - len % bpf);
    assert(bytes % bpf == 0 && "bytes % hw->info.bytes_per_frame == 0");
    // A zero grant has to skip fwrite, which returns 0 for a zero size and would look like a
    // failure.
    if (bytes && fwrite(buf, bytes, 1, wav->f) != 1) {
        audio_log(AUDIO_CAP, "wav_write_out: fwrite of %ld bytes failed\nReason: %s\n", long(bytes), strerror(errno));
    }
    wav->total_samples += bytes / bpf;
    return bytes;
}

// Returns 0, or -1 with no file left open. The format is checked before fopen, so a rejected one
// neither creates nor truncates a file.
int wav_init_out(HWVoiceOut* hw, AudioSettings*, Audiodev* dev) {
    auto* wav = static_cast<WAVVoiceOut*>(hw);
    AudiodevPerDirectionOptions* pdo = audio_get_pdo_out(dev);
    // The file takes the fixed settings of the audiodev, whatever the voice asked for.
    AudioSettings wav_as{
        .freq = int(*pdo->frequency), .nchannels = int(*pdo->channels), .fmt = *pdo->format, .endianness = 0};
    // PCM WAVE data is unsigned at 8 bits and signed at 16: the voice runs in that form and the mixing engine
    // converts to it.
    int bits = 16;
    switch (wav_as.fmt) {
    case AUDIO_FORMAT_S8:
    case AUDIO_FORMAT_U8:
        bits = 8;
        wav_as.fmt = AUDIO_FORMAT_U8;
        break;
    case AUDIO_FORMAT_S16:
    case AUDIO_FORMAT_U16: wav_as.fmt = AUDIO_FORMAT_S16; break;
    case AUDIO_FORMAT_S32:
    case AUDIO_FORMAT_U32: audio_log(AUDIO_CAP, "WAVE files can not handle 32bit formats\n"); return -1;
    case AUDIO_FORMAT_F32: audio_log(AUDIO_CAP, "WAVE files can not handle floating-point formats\n"); return -1;
    }
    // The info must come from the adjusted format, because its frame size drives the rounding in
    // wav_write_out and the final length in wav_fini_out.
    audio_pcm_info_set(&hw->info, &wav_as);
    hw->samples = 1024;
    const WavHeader header = wav_header(wav_as.nchannels, wav_as.freq, bits);

    const AudiodevWavOptions& options = dev->u.get<AudiodevWavOptions>();
    const char* path = options.path ? options.path->c_str() : "zova.wav";
    // An existing file is truncated; `e` asks for close-on-exec, so child programs don't inherit
    // the handle.
    wav->f = fopen(path, "wbe");
    if (!wav->f) {
        audio_log(AUDIO_CAP, "Failed to open wave file `%s'\nReason: %s\n", path, strerror(errno));
        return -1;
    }
    if (fwrite(&header, sizeof header, 1, wav->f) != 1) {
        audio_log(AUDIO_CAP, "wav_init_out: failed to write header\nReason: %s\n", strerror(errno));
        fclose(wav->f);
        // Makes a later wav_fini_out return early instead of closing the file twice.
        wav->f = nullptr;
        return -1;
    }
    rate_control_start(&wav->rate);
    return 0;
}

// The data length is known only now, so both length fields of the header are patched in place
// before closing.
void wav_fini_out(HWVoiceOut* hw) {
    auto* wav = static_cast<WAVVoiceOut*>(hw);
    if (!wav->f) {
        return;
    }
    const uint32_t dlen = uint32_t(wav->total_samples * uint64_t(hw->info.bytes_per_frame));
    const le32 data_length{dlen};
    // The RIFF length leaves out its own 8-byte tag and size but counts the other 36 header bytes:
    // 4000 data bytes give 4036.
    const le32 riff_length{dlen + 36};
    if (fseek(wav->f, 4, SEEK_SET)) {
        audio_log(AUDIO_CAP, "wav_fini_out: fseek to rlen failed\nReason: %s\n", strerror(errno));
    } else if (fwrite(&riff_length, 4, 1, wav->f) != 1) {
        audio_log(AUDIO_CAP, "wav_fini_out: failed to write rlen\nReason: %s\n", strerror(errno));
    } else if (fseek(wav->f, 32, SEEK_CUR)) {
        audio_log(AUDIO_CAP, "wav_fini_out: fseek to dlen failed\nReason: %s\n", strerror(errno));
    } else if (fwrite(&data_length, 4, 1, wav->f) != 1) {
        audio_log(AUDIO_CAP, "wav_fini_out: failed to write dlen\nReaons: %s\n", strerror(errno));
    }
    // Closing flushes buffered output, so a full disk may show up only here.
    if (fclose(wav->f)) {
        audio_log(AUDIO_CAP, "wav_fini_out: fclose %p failed\nReason: %s\n", static_cast<void*>(wav->f),
                  strerror(errno));
    }
    wav->f = nullptr;
}

// Pacing starts afresh on each enable. Disabling leaves the file open, and later sound is appended
// directly, without a gap for the pause.
void wav_enable_out(HWVoiceOut* hw, bool enable) {
    if (enable) {
        rate_control_start(&static_cast<WAVVoiceOut*>(hw)->rate);
    }
}

// The audiodev itself serves as the driver state, so wav_audio_fini has nothing to release.
void* wav_audio_init(Audiodev* dev) {
    assert(dev->driver == AUDIODEV_DRIVER_WAV && "dev->driver == AUDIODEV_DRIVER_WAV");
    return dev;
}

void wav_audio_fini(void*) {}

AudioPcmOps wav_pcm_ops{
    .init_out = hook<wav_init_out>,
    .fini_out = wav_fini_out,
    .write = wav_write_out,
    .run_buffer_out = audio_generic_run_buffer_out,
    .free_space = audio_generic_free_space,
    .enable_out = wav_enable_out,
};

// A single output voice keeps two voices from opening and truncating the same path.
AudioDriver wav_audio_driver{
    .name = "wav",
    .descr = "WAV renderer",
    .init = wav_audio_init,
    .fini = wav_audio_fini,
    .pcm_ops = &wav_pcm_ops,
    .can_be_default = false,
    .max_voices_out = 1,
    .max_voices_in = 0,
    .voice_out = &audio_voice_kind<WAVVoiceOut>,
};

const AudioDriverRegistration wav_audio_registration{&wav_audio_driver};

}  // namespace
}  // namespace zova
