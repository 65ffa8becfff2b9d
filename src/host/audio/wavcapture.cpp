// WAV capture: the monitor's recording of what an audio state plays into a WAVE file, and the monitor commands
// that start, list and stop such recordings.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/zobject/zdict.h"
#include "host/audio/audio_int.h"
#include "host/audio/wav_file.h"

namespace zova {
namespace {

// Records the sound of an audio state into a WAVE file on request of the monitor. hmp_wavcapture
// reads the arguments; wav_capture_begin opens the file, writes a header whose lengths are still
// zero, and registers wav_capture for the data and wav_destroy for the end, with the
// WavCaptureState as their shared argument. The lengths become right only when wav_destroy patches
// them. Each running capture has one WaveCaptureEntry in a list, and its position there is the
// number that listing shows and stopping takes.
struct WavCaptureState {
    FILE* f = nullptr;
    int bytes = 0;
    std::string path;
    int freq = 0;
    int bits = 0;
    int nchannels = 0;
    CaptureVoiceOut* cap = nullptr;
};

/// A running capture as the monitor lists it.
struct WaveCaptureEntry {
    void* opaque = nullptr;
    void (*info)(void* opaque) = nullptr;
    void (*destroy)(void* opaque) = nullptr;
};

// Newest first, since hmp_wavcapture inserts at the front. The vector is allocated once and not
// freed, so no static destructor takes it away during exit.
std::vector<WaveCaptureEntry*>& wave_captures() {
    static auto* list = new std::vector<WaveCaptureEntry*>;
    return *list;
}

void wav_notify(void*, int) {}

// Finishes the file but leaves the state itself allocated; wav_capture_stop deletes that.
void wav_destroy(WavCaptureState* wav) {
    if (wav->f) {
        const le32 dlen{uint32_t(wav->bytes)};
        const le32 rlen{uint32_t(wav->bytes) + 36};
        // With 1000 data bytes, dlen is 1000 and rlen 1036. The first write fills offsets 4 to 7
        // and leaves the position at 8, so moving 32 further reaches 40, where data_length starts.
        // The chain stops at the first failure, but the file is closed below in either case.
        if (fseek(wav->f, WAV_RIFF_LENGTH_OFFSET, SEEK_SET)) {
            error_report_msg("wav_destroy: rlen fseek failed: %s", strerror(errno));
        } else if (fwrite(&rlen, 4, 1, wav->f) != 1) {
            error_report_msg("wav_destroy: rlen fwrite failed: %s", strerror(errno));
        } else if (fseek(wav->f, 32, SEEK_CUR)) {
            error_report_msg("wav_destroy: dlen fseek failed: %s", strerror(errno));
        } else if (fwrite(&dlen, 4, 1, wav->f) != 1) {
            error_report_msg("wav_destroy: dlen fwrite failed: %s", strerror(errno));
        }
        if (fclose(wav->f)) {
            error_report_msg("wav_destroy: fclose failed: %s", strerror(errno));
        }
        wav->f = nullptr;
    }
    wav->path.clear();
}

void wav_capture(WavCaptureState* wav, const void* buf, int size) {
    if (fwrite(buf, size_t(size), 1, wav->f) != 1) {
        error_report_msg("wav_capture: fwrite error: %s", strerror(errno));
    }
    wav->bytes += size;
}

void wav_capture_stop(WavCaptureState* wav) {
    // The capture goes first, because wav is the argument that its callbacks were registered with
    // and must outlive that registration.
    audio_capture_remove(wav->cap, wav);
    delete wav;
}

void wav_capture_print(WavCaptureState* wav) {
    print_fmt("Capturing audio(%d,%d,%d) to %s: %d bytes\n", wav->freq, wav->bits, wav->nchannels,
              wav->path.empty() ? "<not available>" : wav->path.c_str(), wav->bytes);
}

/// Starts recording what `state` plays into the file. 0, or -1 after an error line.
int wav_capture_begin(AudioState* state, WaveCaptureEntry* entry, const char* path, int freq, int bits, int nchannels) {
    // Both checks come before fopen, whose "w" mode would empty an existing file even for a
    // request that is then refused.
    if (bits != 8 && bits != 16) {
        error_report_msg("incorrect bit count %d, must be 8 or 16", bits);
        return -1;
    }
    if (nchannels != 1 && nchannels != 2) {
        error_report_msg("incorrect channel count %d, must be 1 or 2", nchannels);
        return -1;
    }
    // PCM WAVE data holds 8-bit samples unsigned and 16-bit samples signed, hence U8 and S16.
    const AudioSettings as{
        .freq = freq, .nchannels = nchannels, .fmt = bits == 16 ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U8, .endianness = 0};
    const AudioCaptureOps ops{.notify = wav_notify, .capture = hook<wav_capture>, .destroy = hook<wav_destroy>};
    const WavHeader header = wav_header(nchannels, freq, bits);

    auto* wav = new WavCaptureState;
    wav->f = fopen(path, "wbe");
    if (!wav->f) {
        error_report_msg("Failed to open wave file `%s': %s", path, strerror(errno));
        delete wav;
        return -1;
    }
    wav->path = path;
    wav->bits = bits;
    wav->nchannels = nchannels;
    wav->freq = freq;

    // Cleans up for the failures after fopen. The entry has not been filled by then and stays the
    // caller's to delete.
    const auto fail = [&] {
        wav->path.clear();
        if (fclose(wav->f)) {
            error_report_msg("Failed to close wave file: %s", strerror(errno));
        }
        delete wav;
        return -1;
    };
    if (fwrite(&header, sizeof header, 1, wav->f) != 1) {
        error_report_msg("Failed to write header: %s", strerror(errno));
        return fail();
    }
    CaptureVoiceOut* cap = audio_capture_add(state, &as, &ops, wav);
    if (!cap) {
        error_report_msg("Failed to add audio capture");
        return fail();
    }
    wav->cap = cap;
    // Filled last, so an entry that reaches the list has a registered capture behind it.
    entry->opaque = wav;
    entry->info = hook<wav_capture_print>;
    entry->destroy = hook<wav_capture_stop>;
    return 0;
}

void hmp_wavcapture(Monitor* mon, const ZDict* args) {
    const char* path = zdict_get_string(args, "path");
    const char* audiodev = zdict_get_string(args, "audiodev");
    const int freq = int(zdict_get_integer_or(args, "freq", 44100));
    const int bits = int(zdict_get_integer_or(args, "bits", 16));
    const int nchannels = int(zdict_get_integer_or(args, "nchannels", 2));
    AudioState* as = audio_state_by_name(audiodev);
    if (!as) {
        monitor_print_fmt(mon, "Audiodev '%s' not found\n", audiodev);
        return;
    }
    auto* entry = new WaveCaptureEntry;
    if (wav_capture_begin(as, entry, path, freq, bits, nchannels)) {
        monitor_print_fmt(mon, "Failed to add wave capture\n");
        delete entry;
        return;
    }
    wave_captures().insert(wave_captures().begin(), entry);
}

// Numbers are list positions and so they move: after starting A, B and C, C is 0, B is 1 and A is
// 2, and stopping 1 turns A into number 1. A number outside the list is ignored without a message.
void hmp_stopcapture(Monitor*, const ZDict* args) {
    const int64_t n = zdict_get_integer(args, "n");
    auto& list = wave_captures();
    if (n < 0 || size_t(n) >= list.size()) {
        return;
    }
    WaveCaptureEntry* entry = list[size_t(n)];
    entry->destroy(entry->opaque);
    list.erase(list.begin() + ptrdiff_t(n));
    delete entry;
}

void hmp_info_capture(Monitor* mon, const ZDict*) {
    int i = 0;
    for (WaveCaptureEntry* entry : wave_captures()) {
        monitor_print_fmt(mon, "[%d]: ", i++);
        entry->info(entry->opaque);
    }
}

const HmpRegistration audio_capture_commands{
    {"wavcapture", hmp_wavcapture},
    {"stopcapture", hmp_stopcapture},
    {"info capture", hmp_info_capture},
};

}  // namespace
}  // namespace zova
