// HD audio codecs: line-out only, line-out with line-in, and speaker with microphone. Each answers the guest's
// verbs from a static description of its nodes and moves PCM data between the controller's streams and an audio
// voice, paced by a 1 ms timer per stream (the default) or by the voice's own callback.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/audio/audio.h"
#include "hw/audio/dma_pass.h"
#include "hw/audio/intel_hda.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Emulates three HD audio codecs that differ in their static node tables and share all other code.
// hda_audio_init opens a voice for each converter node; hda_audio_command answers verbs, and
// hda_audio_stream_notify tells which controller streams run. With the timer, a ring in each
// stream lies between two movers: the timer handles the controller's side at the stream's rate,
// the voice callback handles the host's side and nudges the timer's clock to keep the ring half
// full. Without it, the callback moves 256-byte blocks directly. Setup must precede starting a
// stream, as it makes the timer and voice used there.
ZOVA_TRACE_EVENT(hda_audio_running, "st %s, nr %d, run %d");
ZOVA_TRACE_EVENT(hda_audio_format, "st %s, %d x %s @ %d Hz");
ZOVA_TRACE_EVENT(hda_audio_adjust, "st %s, pos %d");
ZOVA_TRACE_EVENT(hda_audio_overrun, "st %s");

// Parameter ids.
enum : uint32_t {
    AC_PAR_VENDOR_ID = 0x00,
    AC_PAR_SUBSYSTEM_ID = 0x01,
    AC_PAR_REV_ID = 0x02,
    AC_PAR_NODE_COUNT = 0x04,
    AC_PAR_FUNCTION_TYPE = 0x05,
    AC_PAR_AUDIO_FG_CAP = 0x08,
    AC_PAR_AUDIO_WIDGET_CAP = 0x09,
    AC_PAR_PCM = 0x0a,
    AC_PAR_STREAM = 0x0b,
    AC_PAR_PIN_CAP = 0x0c,
    AC_PAR_AMP_IN_CAP = 0x0d,
    AC_PAR_CONNLIST_LEN = 0x0e,
    AC_PAR_POWER_STATE = 0x0f,
    AC_PAR_GPIO_CAP = 0x11,
    AC_PAR_AMP_OUT_CAP = 0x12,
};

// Verbs.
enum : uint32_t {
    AC_VERB_SET_STREAM_FORMAT = 0x200,
    AC_VERB_SET_AMP_GAIN_MUTE = 0x300,
    AC_VERB_SET_POWER_STATE = 0x705,
    AC_VERB_SET_CHANNEL_STREAMID = 0x706,
    AC_VERB_SET_PIN_WIDGET_CONTROL = 0x707,
    AC_VERB_GET_STREAM_FORMAT = 0xa00,
    AC_VERB_GET_AMP_GAIN_MUTE = 0xb00,
    AC_VERB_PARAMETERS = 0xf00,
    AC_VERB_GET_CONNECT_LIST = 0xf02,
    AC_VERB_GET_PROC_STATE = 0xf04,  // Answered 0, like the power state and the SDI select.
    AC_VERB_GET_SDI_SELECT = 0xf05,
    AC_VERB_GET_CONV = 0xf06,
    AC_VERB_GET_PIN_WIDGET_CONTROL = 0xf07,
    AC_VERB_GET_CONFIG_DEFAULT = 0xf1c,
    AC_VERB_GET_SUBSYSTEM_ID = 0xf20,
};

// A format with this bit is stored for the guest to read back but does not touch the voice.
constexpr uint32_t AC_FMT_TYPE_NON_PCM = 1 << 15;
constexpr uint32_t AC_AMP_SET_LEFT = 1 << 13;
constexpr uint32_t AC_AMP_SET_RIGHT = 1 << 12;
constexpr uint32_t AC_AMP_GET_LEFT = 1 << 13;
// Seven bits, so the guest can set a gain of up to 127 although the advertised amplifier has 0x4a
// steps; hda_audio_set_amp shows what follows from that.
constexpr uint32_t AC_AMP_GAIN = 0x7f;
constexpr uint32_t AC_AMP_MUTE = 1 << 7;

// Must be a power of two: stream positions keep growing and B_MASK turns them into ring offsets.
// Position 8200, for example, is offset 8.
constexpr size_t B_SIZE = 8192;
constexpr int64_t B_MASK = B_SIZE - 1;
/// The most that one capture transfer hands the controller to write into guest memory.
constexpr uint32_t HDA_CAPTURE_PIECE = 512;
// One millisecond in nanoseconds, the unit in which the stream's timer is set up. It is both the
// tick and the step of a clock correction.
constexpr size_t HDA_TIMER_TICKS = SCALE_MS;
// A correction of the stream's clock waits for ten times its size of virtual time since the last one, so the
// guest's DMA runs within a tenth of the stream's rate. A voice served at every pass of the main loop, such as
// one whose device is always ready, would otherwise move the clock at every call and run the DMA many times
// faster than the stream's rate.
constexpr int64_t HDA_ADJUST_SPACING = 10;

struct HDACodecParam {
    uint32_t id;
    uint32_t val;
};

// One addressable node of a codec. stindex names the entry of HDAAudioState::st that verbs to this
// node act on; nodes that are not converters carry 0. The spans point at static tables, which
// therefore have to outlive the codec.
struct HDACodecNode {
    uint32_t nid;
    const char* name;
    std::span<const HDACodecParam> params;
    uint32_t config;
    uint32_t pinctl;
    std::span<const uint32_t> conn;
    uint32_t stindex;
};

struct HDACodecDesc {
    const char* name;
    uint32_t iid;
    std::span<const HDACodecNode> nodes;
};

struct HDAAudioState;

// One converter and its voice; a null node marks an entry that the codec does not use. In timer
// mode wpos - rpos is the number of bytes in the ring and must stay between 0 and B_SIZE. For
// output the timer advances wpos and the voice callback rpos; for input it is the other way round.
struct HDAAudioStream {
    HDAAudioState* state = nullptr;
    const HDACodecNode* node = nullptr;
    bool output = false;
    bool running = false;
    uint32_t stream = 0;
    uint32_t channel = 0;
    uint32_t format = 0;
    uint32_t gain_left = 0;
    uint32_t gain_right = 0;
    bool mute_left = false;
    bool mute_right = false;
    AudioSettings as;
    SWVoiceIn* in = nullptr;
    SWVoiceOut* out = nullptr;
    uint8_t compat_buf[256] = {};
    // Fill level for capture and bytes already played for playback. At 256 a capture block is
    // ready to hand over, while a playback block is used up and the next must be fetched.
    uint32_t compat_bpos = 0;
    uint8_t buf[B_SIZE] = {};
    int64_t rpos = 0;
    int64_t wpos = 0;
    Timer buft;
    bool buft_made = false;
    // Virtual time at which position 0 of the ring was due. Moving it later makes the guest's DMA
    // fall back, moving it earlier makes it catch up.
    int64_t buft_start = 0;
    int64_t buft_adjusted = 0;  // Virtual-clock ns of the last correction of `buft_start`.
    AudioDmaHold dma_hold;
};

struct HDAAudioState : HDACodecDevice {
    std::string name;
    ZovaSoundCard card;
    const HDACodecDesc* desc = nullptr;
    HDAAudioStream st[4];
    // Stream numbers without a direction, so input and output of the same number share an entry.
    // It is used for loading version 1 states.
    bool running_compat[16] = {};
    // Output streams take entries 16 to 31 and input streams 0 to 15. It is kept for all numbers,
    // including those that no converter has been given yet.
    bool running_real[2 * 16] = {};

    uint32_t debug = 0;
    bool mixer = true;
    bool use_timer = true;
};

// Prints when the debug property is at least the given level, so 0 keeps every message quiet that
// is sent at level 1 or 2.
[[gnu::format(printf, 3, 4)]] void dprint(HDAAudioState* a, uint32_t level, const char* fmt, ...) {
    if (a->debug < level) {
        return;
    }
    error_print_fmt("%s: ", a->name.c_str());
    va_list ap;
    va_start(ap, fmt);
    error_vprint_fmt(fmt, ap);
    va_end(ap);
}

// ---- Codec descriptions ----

constexpr uint32_t HDA_CODEC_VENDOR = 0x1af4;
constexpr uint32_t HDA_PCM_FORMATS = 0x000201fc;  // 16 bit; 16, 22.05, 32, 44.1, 48, 88.2 and 96 kHz.
constexpr uint32_t HDA_AMP_STEPS = 0x4a;
constexpr uint32_t HDA_AMP_CAPS = 0x80034a4a;  // Mute, step size 3, 0x4a steps, offset 0x4a.

// The mixer choice shows in the id as well as in the amplifier capabilities, so a guest can tell
// the variants apart: with ID 0x1af40010 the mixer variant is 0x1af40012 and the other 0x1af40011.
template <uint32_t ID, bool MIXER>
struct Model {
    static constexpr uint32_t id = ID | (MIXER ? 0x2 : 0x1);
    static constexpr uint32_t amp = MIXER ? HDA_AMP_CAPS : 0;
};

template <class M, bool DUPLEX>
struct Params {
    // The node count packs the first child's id above the number of children: 0x00010001 says one
    // child, node 1.
    static constexpr HDACodecParam root[] = {
        {AC_PAR_VENDOR_ID, M::id},
        {AC_PAR_SUBSYSTEM_ID, M::id},
        {AC_PAR_REV_ID, 0x00100101},
        {AC_PAR_NODE_COUNT, 0x00010001},
    };
    // Here the children start at node 2: two for an output codec, four for a duplex one. These
    // counts must agree with the nodes tables below, or the guest would ask for nodes that are
    // missing or overlook some.
    static constexpr HDACodecParam func[] = {
        {AC_PAR_FUNCTION_TYPE, 1},
        {AC_PAR_SUBSYSTEM_ID, M::id},
        {AC_PAR_NODE_COUNT, DUPLEX ? 0x00020004u : 0x00020002u},
        {AC_PAR_PCM, HDA_PCM_FORMATS},
        {AC_PAR_STREAM, 1},
        {AC_PAR_AMP_IN_CAP, 0},
        {AC_PAR_AMP_OUT_CAP, 0},
        {AC_PAR_GPIO_CAP, 0},
        {AC_PAR_AUDIO_FG_CAP, 0x00000808},
        {AC_PAR_POWER_STATE, 0},
    };
    // Bits 20 to 23 of the widget capabilities give the node's type. It is 0 here, from which
    // hda_audio_init makes an output stream.
    static constexpr HDACodecParam dac[] = {
        {AC_PAR_AUDIO_WIDGET_CAP, 0x0000001d},
        {AC_PAR_PCM, HDA_PCM_FORMATS},
        {AC_PAR_STREAM, 1},
        {AC_PAR_AMP_IN_CAP, 0},
        {AC_PAR_AMP_OUT_CAP, M::amp},
    };
    // Type 4, so hda_audio_init makes no stream for this node. The connection length of 1 matches
    // conn_dac.
    static constexpr HDACodecParam out[] = {
        {AC_PAR_AUDIO_WIDGET_CAP, 0x00400101},
        {AC_PAR_PIN_CAP, 0x10},
        {AC_PAR_CONNLIST_LEN, 1},
        {AC_PAR_AMP_IN_CAP, 0},
        {AC_PAR_AMP_OUT_CAP, 0},
    };
    // Type 1, the input converter. In the mixer variant the amplifier is advertised on the input
    // side here, where the DAC has it on the output side.
    static constexpr HDACodecParam adc[] = {
        {AC_PAR_AUDIO_WIDGET_CAP, 0x0010011b}, {AC_PAR_CONNLIST_LEN, 1},
        {AC_PAR_PCM, HDA_PCM_FORMATS},         {AC_PAR_STREAM, 1},
        {AC_PAR_AMP_IN_CAP, M::amp},           {AC_PAR_AMP_OUT_CAP, 0},
    };
    static constexpr HDACodecParam in[] = {
        {AC_PAR_AUDIO_WIDGET_CAP, 0x00400001},
        {AC_PAR_PIN_CAP, 0x20},
        {AC_PAR_AMP_IN_CAP, 0},
        {AC_PAR_AMP_OUT_CAP, 0},
    };
};

// Signal sources by node id: the output pin takes node 2, the DAC, and the ADC takes node 5, the
// input pin.
constexpr uint32_t conn_dac[] = {2};
constexpr uint32_t conn_in[] = {5};

template <uint32_t ID, bool MIXER>
struct OutputCodec {
    using P = Params<Model<ID, MIXER>, false>;
    // The entries for the converters decide which streams exist; this codec has just the DAC, on
    // stream entry 0.
    static constexpr HDACodecNode nodes[] = {
        {0, "root", P::root, 0, 0, {}, 0},
        {1, "func", P::func, 0, 0, {}, 0},
        {2, "dac", P::dac, 0, 0, {}, 0},
        {3, "out", P::out, 0x00004010, 0x40, conn_dac, 0},
    };
    static constexpr HDACodecDesc desc{"output", Model<ID, MIXER>::id, nodes};
};

// Line-in and microphone codecs have the same nodes and differ in their id and in the two pin
// configurations, which are passed in as parameters.
template <uint32_t ID, bool MIXER, uint32_t OUT_CONFIG, uint32_t IN_CONFIG>
struct DuplexCodec {
    using P = Params<Model<ID, MIXER>, true>;
    // The ADC has stream entry 1 so that its state stays apart from the DAC's in entry 0.
    static constexpr HDACodecNode nodes[] = {
        {0, "root", P::root, 0, 0, {}, 0},    {1, "func", P::func, 0, 0, {}, 0},
        {2, "dac", P::dac, 0, 0, {}, 0},      {3, "out", P::out, OUT_CONFIG, 0x40, conn_dac, 0},
        {4, "adc", P::adc, 0, 0, conn_in, 1}, {5, "in", P::in, IN_CONFIG, 0x20, {}, 0},
    };
};

constexpr uint32_t ID_OUTPUT = (HDA_CODEC_VENDOR << 16) | 0x10;
constexpr uint32_t ID_DUPLEX = (HDA_CODEC_VENDOR << 16) | 0x20;
constexpr uint32_t ID_MICRO = (HDA_CODEC_VENDOR << 16) | 0x30;

using DuplexMixer = DuplexCodec<ID_DUPLEX, true, 0x00004010, 0x00805020>;
using DuplexNoMixer = DuplexCodec<ID_DUPLEX, false, 0x00004010, 0x00805020>;
using MicroMixer = DuplexCodec<ID_MICRO, true, 0x00104010, 0x00a05020>;
using MicroNoMixer = DuplexCodec<ID_MICRO, false, 0x00104010, 0x00a05020>;

constexpr HDACodecDesc output_mixer = OutputCodec<ID_OUTPUT, true>::desc;
constexpr HDACodecDesc output_nomixer = OutputCodec<ID_OUTPUT, false>::desc;
constexpr HDACodecDesc duplex_mixer{"duplex", Model<ID_DUPLEX, true>::id, DuplexMixer::nodes};
constexpr HDACodecDesc duplex_nomixer{"duplex", Model<ID_DUPLEX, false>::id, DuplexNoMixer::nodes};
constexpr HDACodecDesc micro_mixer{"micro", Model<ID_MICRO, true>::id, MicroMixer::nodes};
constexpr HDACodecDesc micro_nomixer{"micro", Model<ID_MICRO, false>::id, MicroNoMixer::nodes};

// Returns null for an id outside the table; hda_audio_command then answers the verb as not
// handled.
const HDACodecNode* hda_codec_find_node(const HDACodecDesc* desc, uint32_t nid) {
    for (const HDACodecNode& node : desc->nodes) {
        if (node.nid == nid) {
            return &node;
        }
    }
    return nullptr;
}

// Null means that the node does not have the parameter. hda_audio_init relies on this to pass over
// the root and function nodes, which have no widget capabilities.
const HDACodecParam* hda_codec_find_param(const HDACodecNode* node, uint32_t id) {
    for (const HDACodecParam& param : node->params) {
        if (param.id == id) {
            return &param;
        }
    }
    return nullptr;
}

// Decodes a stream format word. For 0x4111, bit 14 gives 44100, the multiplier field is 0 and the
// divisor field is 1, so the rate is 44100 / 2 = 22050 with 16 bits and two channels. A sample
// size not listed leaves the format in `as` as it was.
void hda_codec_parse_fmt(uint32_t format, AudioSettings* as) {
    as->freq = (format & (1 << 14)) ? 44100 : 48000;
    switch ((format >> 11) & 0x07) {
    case 1: as->freq *= 2; break;
    case 2: as->freq *= 3; break;
    case 3: as->freq *= 4; break;
    default: break;
    }
    // Dividing after multiplying keeps the integer result exact: 44100 * 2 / 8 is 11025, while
    // 44100 / 8 * 2 would give 11024.
    as->freq /= int(((format >> 8) & 0x07) + 1);
    switch ((format >> 4) & 0x07) {
    case 0: as->fmt = AUDIO_FORMAT_S8; break;
    case 1: as->fmt = AUDIO_FORMAT_S16; break;
    case 4: as->fmt = AUDIO_FORMAT_S32; break;
    default: break;
    }
    as->nchannels = int((format & 0x0f) + 1);
}

const char* fmt2name(AudioFormat fmt) {
    switch (fmt) {
    case AUDIO_FORMAT_U8: return "PCM-U8";
    case AUDIO_FORMAT_S8: return "PCM-S8";
    case AUDIO_FORMAT_U16: return "PCM-U16";
    case AUDIO_FORMAT_S16: return "PCM-S16";
    case AUDIO_FORMAT_U32: return "PCM-U32";
    case AUDIO_FORMAT_S32: return "PCM-S32";
    default: return "?";
    }
}

// ---- Data paths ----

int64_t hda_bytes_per_second(HDAAudioStream* st) { return 2 * int64_t(st->as.nchannels) * st->as.freq; }

// Takes how far the ring's level is from where the voice wants it and shifts the stream's clock to
// correct it. A positive value means that the DMA is ahead: an output ring with 5200 bytes gives
// 5200 - 4096 = 1104, above 1024, so the clock starts 1 ms later and 192 bytes less are due at 48
// kHz stereo.
void hda_timer_sync_adjust(HDAAudioStream* st, int64_t target_pos) {
    int64_t corr = 0;
    if (target_pos > int64_t(B_SIZE) / 8) {
        corr = HDA_TIMER_TICKS;
    } else if (target_pos < -int64_t(B_SIZE) / 4) {
        corr = -4 * int64_t(HDA_TIMER_TICKS);
    } else if (target_pos < -int64_t(B_SIZE) / 8) {
        corr = -int64_t(HDA_TIMER_TICKS);
    }
    if (corr == 0) {
        return;
    }
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    // A step of 1 ms needs 10 ms since the last correction, one of 4 ms needs 40 ms. A refused
    // correction does not restart the wait.
    if (now - st->buft_adjusted < HDA_ADJUST_SPACING * (corr < 0 ? -corr : corr)) {
        return;
    }
    st->buft_adjusted = now;
    trace_hda_audio_adjust(st->node->name, int(target_pos));
    st->buft_start += corr;
}

// The stream position that should have been reached by now, in bytes since buft_start, rounded
// down to a multiple of 4. At 192000 bytes per second, 1.01 ms gives 193 and so 192. After the
// start has been moved past `now` the result can be negative, and the timers then move nothing.
int64_t hda_target(HDAAudioStream* st, int64_t now) {
    const int64_t buft_start = st->buft_start;
    // The product needs more than 64 bits: at 192000 bytes per second it would pass the signed
    // limit after about 13 hours of streaming.
    return (int64_t((__int128)(now - buft_start) * hda_bytes_per_second(st) / 1000000000)) & ~int64_t(3);
}

// Hands captured bytes from the ring to the controller, as many as are due by the clock but no
// more than the voice has delivered. What a pass leaves behind stays due, because the target
// depends on the clock and not on earlier ticks.
void hda_audio_input_timer(HDAAudioStream* st) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    const int64_t wpos = st->wpos;
    int64_t rpos = st->rpos;
    const int64_t wanted_rpos = hda_target(st, now);
    // Guards the subtraction below: after a correction the target can lie behind the position,
    // which would give a negative length.
    if (wanted_rpos > rpos) {
        int64_t to_transfer = std::min(wpos - rpos, wanted_rpos - rpos);
        AudioDmaPass pass(HDA_CAPTURE_PIECE, &st->dma_hold);
        while (to_transfer && pass.more()) {
            const uint32_t start = uint32_t(rpos & B_MASK);
            // A piece ends at the ring's end at the latest; the next one goes on at offset 0.
            const uint32_t chunk = pass.piece(uint32_t(std::min<int64_t>(B_SIZE - start, to_transfer)));
            const bool moved = hda_codec_transfer(st->state, st->stream, false, st->buf + start, chunk);
            // Called before the result is tested, so that a map change is noted even when the
            // transfer is reported as failed.
            pass.moved();
            if (!moved) {
                break;
            }
            // Positions advance after a successful transfer, so a refused piece stays in the ring
            // and is offered again at a later tick.
            rpos += chunk;
            to_transfer -= chunk;
            st->rpos += chunk;
        }
    }
    // The timer fires once per arming, so a running stream has to arm it again at each tick; a
    // stopped one lets it lapse.
    if (st->running) {
        timer_arm_earlier_ns(&st->buft, now + int64_t(HDA_TIMER_TICKS));
    }
}

// Fills the ring from the voice, limited by the free room so that bytes not yet handed to the
// controller are not overwritten.
void hda_audio_input_cb(HDAAudioStream* st, int avail) {
    int64_t wpos = st->wpos;
    const int64_t rpos = st->rpos;
    int64_t to_transfer = std::min<int64_t>(B_SIZE - (wpos - rpos), avail);
    while (to_transfer) {
        const uint32_t start = uint32_t(wpos & B_MASK);
        const uint32_t chunk = uint32_t(std::min<int64_t>(B_SIZE - start, to_transfer));
        const uint32_t read = uint32_t(AUD_read_in(st->in, st->buf + start, chunk));
        wpos += read;
        to_transfer -= read;
        st->wpos += read;
        // A short read means that the voice has run dry for now, and asking again at once would
        // gain nothing.
        if (chunk != read) {
            break;
        }
    }
    // The sign is reversed compared with playback, as a full capture ring means that the
    // controller's side lags. With 6200 bytes held, the value is -(6200 - 4096) = -2104, which
    // moves the clock 4 ms earlier so that the timer takes more.
    hda_timer_sync_adjust(st, -((wpos - rpos) - int64_t(B_SIZE >> 1)));
}

// Fetches from the controller what is due by the clock, limited by the room in the ring. A tick of
// 192 bytes that stays clear of the ring's end and the map's changes goes in pieces of 4, 8, 16,
// 32, 64 and 68 bytes.
void hda_audio_output_timer(HDAAudioStream* st) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    int64_t wpos = st->wpos;
    const int64_t rpos = st->rpos;
    const int64_t wanted_wpos = hda_target(st, now);
    if (wanted_wpos > wpos) {
        int64_t to_transfer = std::min<int64_t>(B_SIZE - (wpos - rpos), wanted_wpos - wpos);
        AudioDmaPass pass(B_SIZE, &st->dma_hold);
        while (to_transfer && pass.more()) {
            const uint32_t start = uint32_t(wpos & B_MASK);
            const uint32_t chunk = pass.piece(uint32_t(std::min<int64_t>(B_SIZE - start, to_transfer)));
            const bool moved = hda_codec_transfer(st->state, st->stream, true, st->buf + start, chunk);
            pass.moved();
            if (!moved) {
                break;
            }
            wpos += chunk;
            to_transfer -= chunk;
            st->wpos += chunk;
        }
    }
    if (st->running) {
        timer_arm_earlier_ns(&st->buft, now + int64_t(HDA_TIMER_TICKS));
    }
}

// Plays from the ring what the voice has room for. A ring filled to the last byte is treated as an
// overrun: its contents are dropped, nothing is written in this call and the stream begins again.
void hda_audio_output_cb(HDAAudioStream* st, int avail) {
    const int64_t wpos = st->wpos;
    int64_t rpos = st->rpos;
    if (wpos - rpos == int64_t(B_SIZE)) {
        // The guest's DMA ran ahead of the voice: start over.
        st->rpos = 0;
        st->wpos = 0;
        // The clock restarts together with the positions. With an old start the target would be
        // far ahead of position 0, and the timer would try to fill the ring at once.
        st->buft_start = zova_clock_now_ns(ZovaClockType::Virtual);
        trace_hda_audio_overrun(st->node->name);
        return;
    }
    int64_t to_transfer = std::min<int64_t>(wpos - rpos, avail);
    while (to_transfer) {
        const uint32_t start = uint32_t(rpos & B_MASK);
        const uint32_t chunk = uint32_t(std::min<int64_t>(B_SIZE - start, to_transfer));
        const uint32_t written = uint32_t(AUD_write_out(st->out, st->buf + start, chunk));
        rpos += written;
        to_transfer -= written;
        st->rpos += written;
        // The voice took less than offered, so it is full for now; the remaining bytes wait in the
        // ring.
        if (chunk != written) {
            break;
        }
    }
    hda_timer_sync_adjust(st, (wpos - rpos) - int64_t(B_SIZE >> 1));
}

// Capture without timer or ring: gathers a block of 256 bytes and passes it on whole. A block that
// is partly filled or was refused by the controller stays in compat_buf for the next call.
void hda_audio_compat_input_cb(HDAAudioStream* st, int avail) {
    int recv = 0;
    AudioDmaPass pass(sizeof(st->compat_buf), &st->dma_hold);
    while (avail - recv >= int(sizeof(st->compat_buf)) && pass.more()) {
        // A full buffer at this point is a block that an earlier call could not hand over. Reading
        // is skipped so that it goes out first and is not overwritten.
        if (st->compat_bpos != sizeof(st->compat_buf)) {
            const int len =
                int(AUD_read_in(st->in, st->compat_buf + st->compat_bpos, sizeof(st->compat_buf) - st->compat_bpos));
            st->compat_bpos += uint32_t(len);
            recv += len;
            if (st->compat_bpos != sizeof(st->compat_buf)) {
                break;
            }
        }
        const bool moved = hda_codec_transfer(st->state, st->stream, false, st->compat_buf, sizeof(st->compat_buf));
        pass.moved();
        if (!moved) {
            break;
        }
        st->compat_bpos = 0;
    }
}

// Playback without timer or ring. Each block is fetched once the previous one has been played in
// full, so a short write by the voice resumes at compat_bpos in the next call without a new fetch.
void hda_audio_compat_output_cb(HDAAudioStream* st, int avail) {
    int sent = 0;
    AudioDmaPass pass(sizeof(st->compat_buf), &st->dma_hold);
    while (avail - sent >= int(sizeof(st->compat_buf)) && pass.more()) {
        if (st->compat_bpos == sizeof(st->compat_buf)) {
            const bool moved = hda_codec_transfer(st->state, st->stream, true, st->compat_buf, sizeof(st->compat_buf));
            pass.moved();
            if (!moved) {
                // compat_bpos is still 256 here, so the next call tries to fetch the same block
                // again.
                break;
            }
            st->compat_bpos = 0;
        }
        const int len =
            int(AUD_write_out(st->out, st->compat_buf + st->compat_bpos, sizeof(st->compat_buf) - st->compat_bpos));
        st->compat_bpos += uint32_t(len);
        sent += len;
        if (st->compat_bpos != sizeof(st->compat_buf)) {
            break;
        }
    }
}

// Starts or stops a converter. A call that changes nothing returns early; otherwise a repeated
// start would throw away the ring and restart the clock.
void hda_audio_set_running(HDAAudioStream* st, bool running) {
    if (!st->node) {
        return;
    }
    if (st->running == running) {
        return;
    }
    st->running = running;
    trace_hda_audio_running(st->node->name, int(st->stream), int(running));
    if (st->state->use_timer) {
        if (running) {
            const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
            // A start drops whatever the ring held. Positions and clock must begin together, since
            // hda_target counts bytes from buft_start.
            st->rpos = 0;
            st->wpos = 0;
            st->buft_start = now;
            // The first correction has to wait its full spacing from the start, while the ring is
            // still filling.
            st->buft_adjusted = now;
            timer_arm_ns(&st->buft, now + int64_t(HDA_TIMER_TICKS));
        } else {
            timer_cancel(&st->buft);
        }
    }
    if (st->output) {
        AUD_set_out_active(st->out, st->running);
    } else {
        AUD_set_in_active(st->in, st->running);
    }
}

// Passes the stream's gains to its voice. The mute flag is set when both sides are muted; one
// muted side is expressed as level 0.
void hda_audio_set_amp(HDAAudioStream* st) {
    if (!st->node) {
        return;
    }
    const bool muted = st->mute_left && st->mute_right;
    const int left = st->mute_left ? 0 : int(st->gain_left);
    const int right = st->mute_right ? 0 : int(st->gain_right);
    // The levels wrap at 8 bits, as the register values have always been passed.
    const uint8_t left_level = uint8_t(left * 255 / HDA_AMP_STEPS);
    // The advertised maximum 0x4a gives 74 * 255 / 74 = 255. The largest value the guest can
    // write, 127, gives 437, which is stored as 437 - 256 = 181.
    const uint8_t right_level = uint8_t(right * 255 / HDA_AMP_STEPS);
    // Without the mixer no amplifier is advertised to the guest, and the voice's volume is left
    // alone.
    if (!st->state->mixer) {
        return;
    }
    if (st->output) {
        AUD_set_out_volume(st->out, muted, left_level, right_level);
    } else {
        AUD_set_in_volume(st->in, muted, left_level, right_level);
    }
}

// Opens the voice for the current format, at init, after a load and on each format verb. The
// existing voice is passed in and replaced by the result, while the timer is set up once, as it
// may be armed when the format changes.
void hda_audio_setup(HDAAudioStream* st) {
    const bool use_timer = st->state->use_timer;
    if (!st->node) {
        return;
    }
    trace_hda_audio_format(st->node->name, st->as.nchannels, fmt2name(st->as.fmt), st->as.freq);
    if (use_timer && !st->buft_made) {
        timer_setup(&st->buft, ZovaClockType::Virtual, SCALE_NS,
                    {st->output ? hda_audio_output_timer : hda_audio_input_timer, st});
        st->buft_made = true;
    }
    if (st->output) {
        // The two modes need different callbacks, so use_timer has to be settled before the first
        // setup and must not change afterwards.
        audio_callback_fn cb =
            use_timer ? audio_callback_fn(hook<hda_audio_output_cb>) : hook<hda_audio_compat_output_cb>;
        st->out = AUD_open_out(&st->state->card, st->out, st->node->name, st, cb, &st->as);
    } else {
        audio_callback_fn cb =
            use_timer ? audio_callback_fn(hook<hda_audio_input_cb>) : hook<hda_audio_compat_input_cb>;
        st->in = AUD_open_in(&st->state->card, st->in, st->node->name, st, cb, &st->as);
    }
}

// ---- Verbs ----

void hda_audio_command(HDACodecDevice* hda, uint32_t nid, uint32_t data) {
    auto* a = static_cast<HDAAudioState*>(hda);
    uint32_t verb;
    uint32_t payload;
    // Verbs come in two shapes. With bits 16 to 18 set, the verb has 12 bits and the payload 8:
    // 0x70610 is verb 0x706 with payload 0x10. Otherwise the verb's number is in the top 4 bits
    // and the payload has 16: 0x20011 is verb 0x200 with payload 0x0011.
    if ((data & 0x70000) == 0x70000) {
        verb = (data >> 8) & 0xfff;
        payload = data & 0x00ff;
    } else {
        verb = (data >> 8) & 0xf00;
        payload = data & 0xffff;
    }
    const HDACodecNode* node = hda_codec_find_node(a->desc, nid);
    // Refers to verb and payload by reference, which are set by now. The guest gets 0, so a verb
    // that is not handled looks to it like a plain zero answer.
    const auto fail = [&] {
        dprint(a, 1, "%s: not handled: nid %d (%s), verb 0x%x, payload 0x%x\n", __func__, nid, node ? node->name : "?",
               verb, payload);
        hda_codec_response(hda, true, 0);
    };
    if (!node) {
        return fail();
    }
    dprint(a, 2, "%s: nid %d (%s), verb 0x%x, payload 0x%x\n", __func__, nid, node->name, verb, payload);
    HDAAudioStream* st = &a->st[node->stindex];

    switch (verb) {
    case AC_VERB_PARAMETERS: {
        const HDACodecParam* param = hda_codec_find_param(node, payload);
        if (!param) {
            return fail();
        }
        hda_codec_response(hda, true, param->val);
        break;
    }
    case AC_VERB_GET_SUBSYSTEM_ID: hda_codec_response(hda, true, a->desc->iid); break;
    case AC_VERB_GET_CONNECT_LIST: {
        const HDACodecParam* param = hda_codec_find_param(node, AC_PAR_CONNLIST_LEN);
        const uint32_t count = param ? param->val : 0;
        uint32_t response = 0;
        uint32_t shift = 0;
        // One response has room for four ids of 8 bits, beginning at the index in the payload.
        // Node 3 with payload 0 answers 2, its DAC; a payload at or beyond the count answers 0.
        while (payload < count && shift < 32) {
            response |= (payload < node->conn.size() ? node->conn[payload] : 0) << shift;
            payload++;
            shift += 8;
        }
        hda_codec_response(hda, true, response);
        break;
    }
    case AC_VERB_GET_CONFIG_DEFAULT: hda_codec_response(hda, true, node->config); break;
    case AC_VERB_GET_PIN_WIDGET_CONTROL: hda_codec_response(hda, true, node->pinctl); break;
    // The written value is not kept. A later read returns the table's value, and a different one
    // just leaves a debug message.
    case AC_VERB_SET_PIN_WIDGET_CONTROL:
        if (node->pinctl != payload) {
            dprint(a, 1, "unhandled pin control bit\n");
        }
        hda_codec_response(hda, true, 0);
        break;
    case AC_VERB_SET_CHANNEL_STREAMID:
        if (!st->node) {
            return fail();
        }
        // The converter is stopped under its old number first. It then takes the state recorded
        // for the new one, since the controller may have started that stream before the converter
        // was assigned to it. Payload 0x10 selects stream 1, channel 0.
        hda_audio_set_running(st, false);
        st->stream = (payload >> 4) & 0x0f;
        st->channel = payload & 0x0f;
        dprint(a, 2, "%s: stream %d, channel %d\n", st->node->name, st->stream, st->channel);
        hda_audio_set_running(st, a->running_real[(st->output ? 16 : 0) + st->stream]);
        hda_codec_response(hda, true, 0);
        break;
    case AC_VERB_GET_CONV:
        if (!st->node) {
            return fail();
        }
        hda_codec_response(hda, true, st->stream << 4 | st->channel);
        break;
    case AC_VERB_SET_STREAM_FORMAT:
        if (!st->node) {
            return fail();
        }
        st->format = payload;
        if (!(st->format & AC_FMT_TYPE_NON_PCM)) {
            hda_codec_parse_fmt(st->format, &st->as);
            hda_audio_setup(st);
        }
        hda_codec_response(hda, true, 0);
        break;
    case AC_VERB_GET_STREAM_FORMAT:
        if (!st->node) {
            return fail();
        }
        hda_codec_response(hda, true, st->format);
        break;
    case AC_VERB_GET_AMP_GAIN_MUTE: {
        if (!st->node) {
            return fail();
        }
        uint32_t response;
        // One side is read per verb: the left one if bit 13 is set, else the right one. A muted
        // side with gain 0x4a reads as 0xca.
        if (payload & AC_AMP_GET_LEFT) {
            response = st->gain_left | (st->mute_left ? AC_AMP_MUTE : 0);
        } else {
            response = st->gain_right | (st->mute_right ? AC_AMP_MUTE : 0);
        }
        hda_codec_response(hda, true, response);
        break;
    }
    case AC_VERB_SET_AMP_GAIN_MUTE:
        if (!st->node) {
            return fail();
        }
        dprint(a, 1, "amp (%s): %s%s%s%s index %d  gain %3d %s\n", st->node->name, (payload & (1 << 15)) ? "o" : "-",
               (payload & (1 << 14)) ? "i" : "-", (payload & AC_AMP_SET_LEFT) ? "l" : "-",
               (payload & AC_AMP_SET_RIGHT) ? "r" : "-", (payload >> 8) & 0x0f, payload & AC_AMP_GAIN,
               (payload & AC_AMP_MUTE) ? "muted" : "");
        // Each side is changed only if its bit is set, and gain and mute change together. Payload
        // 0x30ca sets both sides to gain 0x4a and mutes them.
        if (payload & AC_AMP_SET_LEFT) {
            st->gain_left = payload & AC_AMP_GAIN;
            st->mute_left = payload & AC_AMP_MUTE;
        }
        if (payload & AC_AMP_SET_RIGHT) {
            st->gain_right = payload & AC_AMP_GAIN;
            st->mute_right = payload & AC_AMP_MUTE;
        }
        hda_audio_set_amp(st);
        hda_codec_response(hda, true, 0);
        break;
    case AC_VERB_SET_POWER_STATE:
    case AC_VERB_GET_PROC_STATE:
    case AC_VERB_GET_SDI_SELECT: hda_codec_response(hda, true, 0); break;
    default: return fail();
    }
}

// Called with a stream's number, direction and new state. The state is recorded even if no
// converter uses the stream, because the stream id verb and hda_audio_post_load look it up later.
void hda_audio_stream_notify(HDACodecDevice* hda, uint32_t stnr, bool running, bool output) {
    auto* a = static_cast<HDAAudioState*>(hda);
    if (stnr < 16) {
        a->running_compat[stnr] = running;
        a->running_real[(output ? 16 : 0) + stnr] = running;
    }
    for (HDAAudioStream& st : a->st) {
        // Input and output streams are numbered separately, so the direction has to match as well
        // as the number.
        if (!st.node || st.output != output || st.stream != stnr) {
            continue;
        }
        hda_audio_set_running(&st, running);
    }
}

// ---- Lifecycle ----

int hda_audio_init(HDACodecDevice* hda, const HDACodecDesc* desc) {
    auto* a = static_cast<HDAAudioState*>(hda);
    a->desc = desc;
    a->name = object_get_typename(a);
    dprint(a, 1, "%s: cad %d\n", __func__, a->cad);
    audio_register_sound_card("hda", &a->card);
    for (const HDACodecNode& node : desc->nodes) {
        const HDACodecParam* param = hda_codec_find_param(&node, AC_PAR_AUDIO_WIDGET_CAP);
        if (!param) {
            continue;
        }
        // Type 0 is an output and type 1 an input converter; the pins, with type 4, get no stream.
        const uint32_t type = (param->val & 0x00f00000) >> 20;
        if (type != 0 && type != 1) {
            continue;
        }
        assert(node.stindex < 4);
        HDAAudioStream* st = &a->st[node.stindex];
        st->state = a;
        st->node = &node;
        if (type == 0) {
            st->output = true;
            st->gain_left = HDA_AMP_STEPS;
            st->gain_right = HDA_AMP_STEPS;
            // Marks the block as used up, so the first compat callback fetches data before it
            // plays any.
            st->compat_bpos = sizeof(st->compat_buf);
        } else {
            st->output = false;
        }
        st->format = 0x11;  // 48 kHz, 16 bits, 2 channels.
        hda_codec_parse_fmt(st->format, &st->as);
        hda_audio_setup(st);
    }
    return 0;
}

// The timer is stopped before the voice goes, so it cannot fire on a stream that is being taken
// down, and the card is unregistered after its last voice is closed.
void hda_audio_exit(HDACodecDevice* hda) {
    auto* a = static_cast<HDAAudioState*>(hda);
    dprint(a, 1, "%s\n", __func__);
    for (HDAAudioStream& st : a->st) {
        if (!st.node) {
            continue;
        }
        if (a->use_timer && st.buft_made) {
            timer_cancel(&st.buft);
            timer_deinit(&st.buft);
            st.buft_made = false;
        }
        if (st.output) {
            AUD_close_out(&a->card, st.out);
            st.out = nullptr;
        } else {
            AUD_close_in(&a->card, st.in);
            st.in = nullptr;
        }
    }
    audio_unregister_sound_card(&a->card);
}

void hda_audio_reset(Device* dev) {
    auto* a = static_cast<HDAAudioState*>(dev);
    dprint(a, 1, "%s\n", __func__);
    for (HDAAudioStream& st : a->st) {
        if (st.node) {
            hda_audio_set_running(&st, false);
        }
    }
}

// Checks the loaded values, then rebuilds what is not saved: the parsed format, the voice, its
// volume and whether it runs.
int hda_audio_post_load(HDAAudioState* a, int version) {
    dprint(a, 1, "%s\n", __func__);
    if (version == 1) {
        // Streams of version 1 knew only the numbers, for output.
        for (int i = 0; i < 16; i++) {
            a->running_real[16 + i] = a->running_compat[i];
        }
    }
    for (HDAAudioStream& st : a->st) {
        if (!st.node) {
            continue;
        }
        // These values are used as indices and lengths: stream selects one of 16 entries per
        // direction in running_real, and compat_bpos is subtracted from the block size to give a
        // byte count.
        if (st.stream > 15 || st.gain_left > AC_AMP_GAIN || st.gain_right > AC_AMP_GAIN ||
            st.compat_bpos > sizeof(st.compat_buf)) {
            return -EINVAL;
        }
        // What is buffered between the two positions is copied out of the ring by those counts.
        if (st.wpos - st.rpos < 0 || st.wpos - st.rpos > int64_t(B_SIZE)) {
            return -EINVAL;
        }
        if (!(st.format & AC_FMT_TYPE_NON_PCM)) {
            hda_codec_parse_fmt(st.format, &st.as);
        }
        // The order matters: volume and activity are applied to the voice, so it must be open
        // first. Starting a stopped stream in timer mode also sets its positions to 0 and its
        // clock to now.
        hda_audio_setup(&st);
        hda_audio_set_amp(&st);
        hda_audio_set_running(&st, a->running_real[(st.output ? 16 : 0) + st.stream]);
    }
    return 0;
}

// The ring and its timer are saved in timer mode only. Unused entries have a null state, as
// hda_audio_init did not reach them, and are left out too.
bool hda_audio_stream_buffer_needed(HDAAudioStream* st) { return st->state && st->state->use_timer; }

// buft_adjusted is not among these; hda_audio_set_running sets it when the stream starts.
constexpr VMStateField hda_audio_stream_buffer_fields[] = {
    VMSTATE(HDAAudioStream, buf),  VMSTATE(HDAAudioStream, rpos),       VMSTATE(HDAAudioStream, wpos),
    VMSTATE(HDAAudioStream, buft), VMSTATE(HDAAudioStream, buft_start),
};

constexpr VMStateDescription hda_audio_stream_buffer_vmstate{
    .name = "hda-audio-stream/buffer",
    .version_id = 1,
    .needed = hook<hda_audio_stream_buffer_needed>,
    .fields = hda_audio_stream_buffer_fields,
};

constexpr const VMStateDescription* hda_audio_stream_subsections[] = {&hda_audio_stream_buffer_vmstate};

// The running flag is not saved per stream. hda_audio_post_load derives it from the table of
// stream numbers.
constexpr VMStateField hda_audio_stream_fields[] = {
    VMSTATE(HDAAudioStream, stream),     VMSTATE(HDAAudioStream, channel),     VMSTATE(HDAAudioStream, format),
    VMSTATE(HDAAudioStream, gain_left),  VMSTATE(HDAAudioStream, gain_right),  VMSTATE(HDAAudioStream, mute_left),
    VMSTATE(HDAAudioStream, mute_right), VMSTATE(HDAAudioStream, compat_bpos), VMSTATE(HDAAudioStream, compat_buf),
};

constexpr VMStateDescription hda_audio_stream_vmstate{
    .name = "hda-audio-stream",
    .version_id = 1,
    .fields = hda_audio_stream_fields,
    .subsections = hda_audio_stream_subsections,
};

// States before version 2 have no running_real, so for version 1 hda_audio_post_load fills its
// output half from running_compat.
constexpr VMStateField hda_audio_fields[] = {
    VMSTATE_STRUCT(HDAAudioState, st, hda_audio_stream_vmstate),
    VMSTATE(HDAAudioState, running_compat),
    VMSTATE(HDAAudioState, running_real).since(2),
};

constexpr VMStateDescription hda_audio_vmstate{
    .name = "hda-audio",
    .version_id = 2,
    .minimum_version_id = 0,
    .post_load = hook<hda_audio_post_load>,
    .fields = hda_audio_fields,
};

// These are read when the codec is initialised: mixer selects the node tables and use_timer the
// callbacks.
constexpr Property hda_audio_properties[] = {
    PROPERTY(HDAAudioState, card, "audiodev"),
    PROPERTY(HDAAudioState, debug, "debug", uint32_t(0)),
    PROPERTY(HDAAudioState, mixer, "mixer", true),
    PROPERTY(HDAAudioState, use_timer, "use-timer", true),
};

// Everything that the codecs share is set here; the derived classes add an init function and a
// description.
void hda_audio_base_class_init(HDACodecDeviceClass* k) {
    k->exit = hook<hda_audio_exit>;
    k->command = hook<hda_audio_command>;
    k->stream = hook<hda_audio_stream_notify>;
    k->categories |= DEVICE_CATEGORY_SOUND;
    k->reset = hda_audio_reset;
    k->vmsd = &hda_audio_vmstate;
    device_class_set_props(k, hda_audio_properties);
}

// The same mixer flag picks the table and governs hda_audio_set_amp, so the guest is offered an
// amplifier exactly when its gain verbs reach the voice.
int hda_audio_init_output(HDACodecDevice* hda) {
    return hda_audio_init(hda, static_cast<HDAAudioState*>(hda)->mixer ? &output_mixer : &output_nomixer);
}

int hda_audio_init_duplex(HDACodecDevice* hda) {
    return hda_audio_init(hda, static_cast<HDAAudioState*>(hda)->mixer ? &duplex_mixer : &duplex_nomixer);
}

int hda_audio_init_micro(HDACodecDevice* hda) {
    return hda_audio_init(hda, static_cast<HDAAudioState*>(hda)->mixer ? &micro_mixer : &micro_nomixer);
}

void hda_audio_output_class_init(HDACodecDeviceClass* k) {
    k->init = hda_audio_init_output;
    k->desc = "HDA Audio Codec, output-only (line-out)";
}

void hda_audio_duplex_class_init(HDACodecDeviceClass* k) {
    k->init = hda_audio_init_duplex;
    k->desc = "HDA Audio Codec, duplex (line-out, line-in)";
}

void hda_audio_micro_class_init(HDACodecDeviceClass* k) {
    k->init = hda_audio_init_micro;
    k->desc = "HDA Audio Codec, duplex (speaker, microphone)";
}

// Abstract, because it sets no init function and so has no node table to answer from.
const TypeRegistration<HDAAudioState, HDACodecDeviceClass> hda_audio_type{{
    .name = "hda-audio",
    .parent = TYPE_HDA_CODEC_DEVICE,
    .abstract = true,
    .class_init = hook<hda_audio_base_class_init>,
}};

const TypeRegistration<HDAAudioState, HDACodecDeviceClass> hda_audio_output_type{{
    .name = "hda-output",
    .parent = "hda-audio",
    .class_init = hook<hda_audio_output_class_init>,
}};

const TypeRegistration<HDAAudioState, HDACodecDeviceClass> hda_audio_duplex_type{{
    .name = "hda-duplex",
    .parent = "hda-audio",
    .class_init = hook<hda_audio_duplex_class_init>,
}};

const TypeRegistration<HDAAudioState, HDACodecDeviceClass> hda_audio_micro_type{{
    .name = "hda-micro",
    .parent = "hda-audio",
    .class_init = hook<hda_audio_micro_class_init>,
}};

}  // namespace
}  // namespace zova
