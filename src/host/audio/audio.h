// What sound cards and boards use of the audio layer: the audio states that stand for the back ends, the card
// record, voices and their settings, and captures of what a state plays.
//
// Everything here runs in the main loop with the global lock held. Voice callbacks are called from inside the
// audio service pass, and may call AUD_write_out or AUD_read_in on their own voice.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/device/properties.h"
#include "schema/audio_fwd.h"

namespace zova {

struct AudioState;
struct SWVoiceOut;
struct SWVoiceIn;
struct CaptureVoiceOut;
struct Audiodev;

/// What a voice asks for.
struct AudioSettings {
    int freq = 0;
    int nchannels = 0;
    AudioFormat fmt = AUDIO_FORMAT_U8;
    int endianness = 0;  ///< 0 little endian, 1 big endian.
};

/// Embedded in every sound-card device. `state` is set by the device's "audiodev" property, or at registration.
struct ZovaSoundCard {
    std::string name;
    AudioState* state = nullptr;
};

/// The "audiodev" property kind: the audio state of that id.
extern const PropertyInfoFor<ZovaSoundCard> zdev_prop_audiodev;

template <>
struct PropertyKind<ZovaSoundCard> : PropertyKindIs<zdev_prop_audiodev> {};

/// Prints to standard error, after "prefix: " unless the prefix is null.
[[gnu::format(printf, 2, 3)]] void audio_log(const char* prefix, const char* fmt, ...);

/// Called with the bytes that the voice can take (output) or has for the card (input).
using audio_callback_fn = void (*)(void* opaque, int avail);

/// Registers the card on its state, or on the default state when it has none. Before the card opens voices.
void audio_register_sound_card(const char* name, ZovaSoundCard* card);
void audio_unregister_sound_card(ZovaSoundCard* card);
/// The audiodev id of the card's state, or "".
const char* audio_get_id(ZovaSoundCard* card);
/// The first state whose audiodev has that id, or null.
AudioState* audio_state_by_name(const char* name);
/// The audiodev id of a state.
const char* audio_state_id(AudioState* s);

/// Opens, or re-opens with new settings, a playback voice. On failure returns null and closes `sw`.
SWVoiceOut* AUD_open_out(ZovaSoundCard* card, SWVoiceOut* sw, const char* name, void* callback_opaque,
                         audio_callback_fn callback, const AudioSettings* as);
void AUD_close_out(ZovaSoundCard* card, SWVoiceOut* sw);
size_t AUD_write_out(SWVoiceOut* sw, const void* buf, size_t size);
int AUD_get_buffer_size_out(SWVoiceOut* sw);
void AUD_set_out_active(SWVoiceOut* sw, bool on);
bool AUD_out_is_active(SWVoiceOut* sw);
void AUD_set_out_volume(SWVoiceOut* sw, bool mute, uint8_t left, uint8_t right);

SWVoiceIn* AUD_open_in(ZovaSoundCard* card, SWVoiceIn* sw, const char* name, void* callback_opaque,
                       audio_callback_fn callback, const AudioSettings* as);
void AUD_close_in(ZovaSoundCard* card, SWVoiceIn* sw);
size_t AUD_read_in(SWVoiceIn* sw, void* buf, size_t size);
void AUD_set_in_active(SWVoiceIn* sw, bool on);
bool AUD_in_is_active(SWVoiceIn* sw);
void AUD_set_in_volume(SWVoiceIn* sw, bool mute, uint8_t left, uint8_t right);

/// A frame count of the hardware voice.
struct AudioTimeStamp {
    uint64_t old_ts = 0;
};

void AUD_mark_time_out(SWVoiceOut* sw, AudioTimeStamp* ts);
uint64_t AUD_time_since_out(SWVoiceOut* sw, AudioTimeStamp* ts);
void AUD_mark_time_in(SWVoiceIn* sw, AudioTimeStamp* ts);
uint64_t AUD_time_since_in(SWVoiceIn* sw, AudioTimeStamp* ts);

/// The hardware buffer of the voice's back end, in bytes.
size_t AUD_out_buffer_size(SWVoiceOut* sw);

// Captures: listeners on everything that a state plays.

/// notify(opaque, 0) when the capture becomes enabled, notify(opaque, 1) when it becomes disabled.
struct AudioCaptureOps {
    void (*notify)(void* opaque, int cmd) = nullptr;
    void (*capture)(void* opaque, const void* buf, int size) = nullptr;
    void (*destroy)(void* opaque) = nullptr;
};

/// With a null state the default one is taken. Null, after a message, on failure.
CaptureVoiceOut* audio_capture_add(AudioState* s, const AudioSettings* as, const AudioCaptureOps* ops, void* opaque);
/// Destroys the first consumer that has this opaque; the capture goes with its last consumer.
void audio_capture_remove(CaptureVoiceOut* cap, void* opaque);

// Start-up and clean-up.

/// One -audiodev option.
void audio_option_parse(const char* text);
/// Checks the audiodev (a failure ends the program) and adds it to those that become states.
void audio_add_audiodev(std::unique_ptr<Audiodev> dev);
/// Turns every configured audiodev into a state, in order. False at the first that fails.
bool audio_create_states();
void audio_cleanup_all();
/// Prints the drivers there are.
void audio_print_drivers();
/// -audio-help: the -audiodev options that the environment variables amount to.
void audio_env_help();

}  // namespace zova
