// "usb-audio": a USB Audio Class 1.0 speaker. The guest streams 16-bit PCM at 48 kHz to an isochronous OUT
// endpoint, which fills a ring that an output voice drains; a feature unit offers mute and a volume per channel.
// With "multi" it also offers 5.1 and 7.1 alternate settings.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/audio/audio.h"
#include "hw/usb/desc.h"
#include "hw/usb/usb.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr uint16_t USBAUDIO_VENDOR_NUM = 0x46f4;
constexpr uint16_t USBAUDIO_PRODUCT_NUM = 0x0002;
// Must not be zero, because USB uses configuration value 0 for the unconfigured state.
constexpr int DEV_CONFIG_VALUE = 1;
constexpr int USBAUDIO_SAMPLE_RATE = 48000;

// Bytes in one 1 ms packet: 48 frames at 48 kHz times 2 bytes per sample gives 96 bytes per
// channel, so stereo needs 192 and 7.1 needs 768. The endpoint's packet size, the ring's rounding
// and the check in streambuf_put() all rest on this value. It follows from the rate and the 16-bit
// format, so it has to change along with them.
constexpr size_t usbaudio_packet_size(uint32_t channels) { return 96 * size_t(channels); }

// These values are string indices carried in the descriptors and positions in usb_audio_strings,
// so both lists must keep the same order.
enum {
    STRING_NULL,
    STRING_MANUFACTURER,
    STRING_PRODUCT,
    STRING_SERIALNUMBER,
    STRING_CONFIG,
    STRING_USBAUDIO_CONTROL,
    STRING_INPUT_TERMINAL,
    STRING_FEATURE_UNIT,
    STRING_OUTPUT_TERMINAL,
    STRING_NULL_STREAM,
    STRING_REAL_STREAM,
};

// The initializer fills the first entries and leaves the rest of the 256 null, which means no
// string. Index 0 stays null because a descriptor field of 0 says that there is no string.
constexpr const char* usb_audio_strings[256] = {
    nullptr,
    "ZOVA",
    "ZOVA USB Audio",
    "1",
    "Audio Configuration",
    "Audio Device",
    "Audio Output Pipe",
    "Audio Output Volume Control",
    "Audio Output Terminal",
    "Audio Output - Disabled",
    "Audio Output - 48 kHz Stereo",
};

// Alternate settings of interface 1, used as bAlternateSetting in the descriptors and as the index
// into altset_channels.
enum { ALTSET_OFF, ALTSET_STEREO, ALTSET_51, ALTSET_71 };

constexpr uint32_t altset_channels[] = {0, 2, 6, 8};

// Class-specific descriptors. Codes are those of the USB Audio Class 1.0 specification.
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t DST_AC_HEADER = 0x01;
constexpr uint8_t DST_AC_INPUT_TERMINAL = 0x02;
constexpr uint8_t DST_AC_OUTPUT_TERMINAL = 0x03;
constexpr uint8_t DST_AC_FEATURE_UNIT = 0x06;
constexpr uint8_t DST_AS_GENERAL = 0x01;
constexpr uint8_t DST_AS_FORMAT_TYPE = 0x02;

// USB sends multi-byte fields low byte first, so lo() is written before hi(). A length of 43
// becomes 0x2b, 0x00.
constexpr uint8_t lo(int v) { return uint8_t(v & 0xff); }
constexpr uint8_t hi(int v) { return uint8_t((v >> 8) & 0xff); }

// The audio path that the control interface describes: input terminal 1 feeds feature unit 2,
// which feeds output terminal 3. CHANNEL_CONFIG is a mask of speaker positions and has one bit set
// per channel: 0x0003 has two bits, 0x063f has eight.
template <int CHANNELS, int CHANNEL_CONFIG>
struct ControlDescriptors {
    // Seven fixed bytes plus a two-byte control mask for the master and for each channel: 13 bytes
    // for stereo, 25 for eight channels.
    static constexpr int feature_length = 7 + (CHANNELS + 1) * 2;
    // The header reports the size of all four descriptors, itself included: 9 + 12 + 13 + 9 = 43
    // for stereo and 55 for eight channels. Adding or resizing a descriptor means changing this
    // sum.
    static constexpr int total = 9 + 12 + feature_length + 9;
    static constexpr uint8_t header[] = {
        0x09, CS_INTERFACE, DST_AC_HEADER, 0x00, 0x01, lo(total), hi(total), 0x01, 0x01,
    };
    static constexpr uint8_t input_terminal[] = {
        0x0c,
        CS_INTERFACE,
        DST_AC_INPUT_TERMINAL,
        0x01,
        0x01,
        0x01,
        0x00,
        CHANNELS,
        lo(CHANNEL_CONFIG),
        hi(CHANNEL_CONFIG),
        0x00,
        STRING_INPUT_TERMINAL,
    };
    // Built by a lambda because the number of channel masks depends on CHANNELS. For stereo, bytes
    // 6 and 7 are the master mask, 8 to 11 the two channel masks, and byte 12 the string index.
    static constexpr auto feature_unit = [] {
        std::array<uint8_t, feature_length> d{};
        d[0] = feature_length;
        d[1] = CS_INTERFACE;
        d[2] = DST_AC_FEATURE_UNIT;
        // The class requests address this unit as 0x02 in the high byte of their index, so the
        // 0x0200 in the control handlers must follow any change here.
        d[3] = 0x02;  // unit
        d[4] = 0x01;  // source: the input terminal
        d[5] = 0x02;  // control size
        // Two bytes per control mask, which is why the loop below steps by two.
        d[6] = 0x01;  // master: mute
        d[7] = 0x00;
        for (int c = 0; c < CHANNELS; c++) {
            d[8 + 2 * c] = 0x02;  // volume
            d[9 + 2 * c] = 0x00;
        }
        d[feature_length - 1] = STRING_FEATURE_UNIT;
        return d;
    }();
    static constexpr uint8_t output_terminal[] = {
        0x09, CS_INTERFACE, DST_AC_OUTPUT_TERMINAL, 0x03, 0x01, 0x03, 0x00, 0x02, STRING_OUTPUT_TERMINAL,
    };
    // No length is given, so it is taken from the first byte of each array. That byte therefore
    // has to match the real array size.
    static constexpr USBDescOther descs[] = {
        {.data = header}, {.data = input_terminal}, {.data = feature_unit.data()}, {.data = output_terminal}};
};

using StereoControl = ControlDescriptors<2, 0x0003>;
using MultiControl = ControlDescriptors<8, 0x063f>;

// Links the stream to terminal 1, the input terminal of the control interface, and declares format
// 0x0001, which is PCM.
constexpr uint8_t as_general[] = {0x07, CS_INTERFACE, DST_AS_GENERAL, 0x01, 0x00, 0x01, 0x00};

template <int CHANNELS>
struct StreamDescriptors {
    // One PCM format: 2 bytes per sample, 16 valid bits and a single supported rate. The rate
    // takes three bytes, low byte first, so 48000 (0x00bb80) becomes 0x80, 0xbb, 0x00.
    static constexpr uint8_t format[] = {
        0x0b,
        CS_INTERFACE,
        DST_AS_FORMAT_TYPE,
        0x01,
        CHANNELS,
        0x02,
        0x10,
        0x01,
        lo(USBAUDIO_SAMPLE_RATE),
        hi(USBAUDIO_SAMPLE_RATE),
        uint8_t(USBAUDIO_SAMPLE_RATE >> 16),
    };
    static constexpr USBDescOther descs[] = {{.data = as_general}, {.data = format}};
    static constexpr uint8_t ep_extra[] = {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00};
    // One endpoint sized for exactly one packet of this channel count: 192 bytes for stereo, 576
    // for 5.1, 768 for 7.1. An interval of 1 means one packet per 1 ms frame at full speed.
    static constexpr USBDescEndpoint ep[] = {{
        .bEndpointAddress = USB_DIR_OUT | 0x01,
        .bmAttributes = 0x0d,  // isochronous, adaptive
        .wMaxPacketSize = uint16_t(usbaudio_packet_size(CHANNELS)),
        .bInterval = 1,
        .is_audio = 1,
        .extra = ep_extra,
    }};
    // The settings share interface number 1 and endpoint 1 and differ in the setting number,
    // packet size and format, so the guest picks a channel count by choosing a setting.
    static constexpr USBDescIface iface(uint8_t alt) {
        return {.bInterfaceNumber = 1,
                .bAlternateSetting = alt,
                .bNumEndpoints = 1,
                .bInterfaceClass = 1,
                .bInterfaceSubClass = 2,
                .iInterface = STRING_REAL_STREAM,
                .ndesc = 2,
                .descs = descs,
                .eps = ep};
    }
};

// Has no endpoints, as volume and mute travel over the default control pipe. ndesc must equal the
// number of entries in ControlDescriptors::descs.
constexpr USBDescIface control_iface(const USBDescOther* descs) {
    return {.bInterfaceNumber = 0,
            .bInterfaceClass = 1,
            .bInterfaceSubClass = 1,
            .bInterfaceProtocol = 0x04,
            .iInterface = STRING_USBAUDIO_CONTROL,
            .ndesc = 4,
            .descs = descs};
}

// Setting 0 of the streaming interface, the one in force after configuration. It has no endpoint,
// so an idle speaker reserves no isochronous bandwidth.
constexpr USBDescIface stream_off_iface{
    .bInterfaceNumber = 1, .bInterfaceClass = 1, .bInterfaceSubClass = 2, .iInterface = STRING_NULL_STREAM};

constexpr USBDescIface stereo_ifaces[] = {
    control_iface(StereoControl::descs),
    stream_off_iface,
    StreamDescriptors<2>::iface(ALTSET_STEREO),
};

constexpr USBDescIface multi_ifaces[] = {
    control_iface(MultiControl::descs),         stream_off_iface,
    StreamDescriptors<2>::iface(ALTSET_STEREO), StreamDescriptors<6>::iface(ALTSET_51),
    StreamDescriptors<8>::iface(ALTSET_71),
};

// bNumInterfaces counts distinct interface numbers, while nif counts array entries with alternate
// settings included. Here that is 2 interfaces but 3 entries, and 5 entries in the multi variant.
// bMaxPower is in units of 2 mA, so 50 means 100 mA.
constexpr USBDescConfig stereo_config[] = {{.bNumInterfaces = 2,
                                            .bConfigurationValue = DEV_CONFIG_VALUE,
                                            .iConfiguration = STRING_CONFIG,
                                            .bmAttributes = 0xc0,
                                            .bMaxPower = 50,
                                            .nif = 3,
                                            .ifs = stereo_ifaces}};

constexpr USBDescConfig multi_config[] = {{.bNumInterfaces = 2,
                                           .bConfigurationValue = DEV_CONFIG_VALUE,
                                           .iConfiguration = STRING_CONFIG,
                                           .bmAttributes = 0xc0,
                                           .bMaxPower = 50,
                                           .nif = 5,
                                           .ifs = multi_ifaces}};

constexpr USBDescDevice stereo_device{
    .bcdUSB = 0x0100, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = stereo_config};
constexpr USBDescDevice multi_device{
    .bcdUSB = 0x0100, .bMaxPacketSize0 = 64, .bNumConfigurations = 1, .confs = multi_config};

constexpr USBDescID audio_id{.idVendor = USBAUDIO_VENDOR_NUM,
                             .idProduct = USBAUDIO_PRODUCT_NUM,
                             .bcdDevice = 0,
                             .iManufacturer = STRING_MANUFACTURER,
                             .iProduct = STRING_PRODUCT,
                             .iSerialNumber = STRING_SERIALNUMBER};

// Just the full-speed set is filled in, for this variant and the multi one, which matches the 1 ms
// packet timing that the sizes are built on.
constexpr USBDesc desc_audio{.id = audio_id, .full = &stereo_device, .str = usb_audio_strings};
constexpr USBDesc desc_audio_multi{.id = audio_id, .full = &multi_device, .str = usb_audio_strings};

// ---- State ----

struct StreamBuf {
    // Ring of size bytes, where size is a whole number of packets for the current channel count.
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    // Bytes ever written and ever read since the last streambuf_init(). They are not wrapped at
    // size: prod - cons is the fill level and the remainder by size is the position, so a full
    // ring and an empty one stay distinct.
    uint64_t prod = 0;
    uint64_t cons = 0;
};

// Levels run from 0 to 255, where 240 stands for 0 dB and 255 for +8 dB. The array has room for
// the eight channels of 7.1, and channels holds the count of the currently open voice.
struct AudioVolumeState {
    bool mute = false;
    uint8_t channels = 0;
    uint8_t vol[8] = {};
};

struct USBAudioState : USBDevice {
    ZovaSoundCard card;
    struct {
        uint32_t altset = 0;
        AudioSettings as;
        SWVoiceOut* voice = nullptr;
        AudioVolumeState vol;
        StreamBuf buf;
        // Channel count the voice and ring were last set up for. It outlives a switch to
        // ALTSET_OFF, so restarting with the same count does not reopen the voice.
        uint32_t channels = 0;
    } out;
    uint32_t debug = 0;
    // The "buffer" property in bytes, with 0 asking for the default. It is kept apart from buffer,
    // the size in effect, because the default is worked out again for each new channel count.
    uint32_t buffer_user = 0;
    uint32_t buffer = 0;
    bool multi = false;
};

constexpr ObjectCast<USBAudioState> USB_AUDIO{"usb-audio"};

// Empties the ring and rounds its size down to whole packets: 1000 bytes with stereo packets of
// 192 become 960, or five packets. channels must not be zero, since the packet size is a divisor.
// A size below one packet gives a ring of size 0, which rejects every packet and never yields
// data, so the later remainders by size are not reached.
void streambuf_init(StreamBuf* buf, uint32_t size, uint32_t channels) {
    buf->size = size - (size % usbaudio_packet_size(channels));
    buf->data = std::make_unique<uint8_t[]>(std::max<size_t>(buf->size, 1));
    buf->prod = 0;
    buf->cons = 0;
}

// Stores a whole packet or nothing. Returning false leaves the ring untouched, and the caller then
// treats the packet as dropped.
bool streambuf_put(StreamBuf* buf, USBPacket* p, uint32_t channels) {
    const size_t packet = usbaudio_packet_size(channels);
    if (!packet || p->iov.size != packet) {
        return false;
    }
    const size_t free = buf->size - size_t(buf->prod - buf->cons);
    if (free < packet) {
        return false;
    }
    // The ring holds a whole number of packets, so one never wraps.
    usb_packet_copy(p, buf->data.get() + buf->prod % buf->size, packet);
    buf->prod += packet;
    return true;
}

// The voice takes one left and one right level, which come from the first two channels. A
// single-channel voice would get its one level on both sides.
void usb_audio_apply_volume(USBAudioState* s) {
    AUD_set_out_volume(s->out.voice, s->out.vol.mute, s->out.vol.vol[0],
                       s->out.vol.channels > 1 ? s->out.vol.vol[1] : s->out.vol.vol[0]);
}

// Called by the audio layer when the voice has room for avail bytes. Wrapped data takes two
// passes: with size 6144, cons 6000 and prod 6336, the first pass offers 144 bytes from position
// 6000 and the second 192 from position 0.
void usb_audio_out_callback(USBAudioState* s, int avail) {
    StreamBuf* buf = &s->out.buf;
    size_t available = size_t(avail);
    while (buf->prod - buf->cons && available) {
        const size_t pos = buf->cons % buf->size;
        const size_t len = std::min(size_t(buf->prod - buf->cons), buf->size - pos);
        const size_t taken = AUD_write_out(s->out.voice, buf->data.get() + pos, len);
        // Advances by what the voice accepted, which may be less than was offered, so cons need
        // not fall on a packet boundary although prod does.
        buf->cons += taken;
        if (taken < len || taken == available) {
            break;
        }
        available -= taken;
    }
}

// Sets up the ring and voice for a new channel count. The settings must be filled in before the
// voice is opened with them, and the existing voice, null on the first call, is handed back to
// AUD_open_out(). The voice ends up inactive; usb_audio_set_output_altset() starts it.
void usb_audio_reinit(USBDevice* dev, uint32_t channels) {
    USBAudioState* s = USB_AUDIO(dev);
    s->out.channels = channels;
    // The default holds 32 packets, or 32 ms, at any channel count, as 3072 / 96 = 32. For stereo
    // that is 6144 bytes.
    s->buffer = s->buffer_user ? s->buffer_user : channels * 3072;
    s->out.as = {.freq = USBAUDIO_SAMPLE_RATE, .nchannels = int(channels), .fmt = AUDIO_FORMAT_S16, .endianness = 0};
    s->out.vol.channels = uint8_t(channels);
    streambuf_init(&s->out.buf, s->buffer, channels);
    s->out.voice = AUD_open_out(&s->card, s->out.voice, "usb-audio", s, hook<usb_audio_out_callback>, &s->out.as);
    // The guest's mute and volume live in the state, so they are applied again to the voice just
    // opened.
    usb_audio_apply_volume(s);
    AUD_set_out_active(s->out.voice, false);
}

// Starts or stops playback for an alternate setting. An unknown setting returns -1 and changes
// nothing, and altset is recorded after the switch has succeeded.
int usb_audio_set_output_altset(USBAudioState* s, int altset) {
    switch (altset) {
    case ALTSET_OFF: AUD_set_out_active(s->out.voice, false); break;
    case ALTSET_STEREO:
    case ALTSET_51:
    case ALTSET_71:
        // Reopening is needed just when the channel count changes. Realize prepares a stereo
        // voice, so a first switch to ALTSET_STEREO skips this.
        if (s->out.channels != altset_channels[altset]) {
            usb_audio_reinit(s, altset_channels[altset]);
        }
        // Also needed without a reopen: it discards samples left from the previous stream, which
        // ALTSET_OFF leaves in the ring.
        streambuf_init(&s->out.buf, s->buffer, s->out.channels);
        AUD_set_out_active(s->out.voice, true);
        break;
    default: return -1;
    }
    if (s->debug) {
        error_print_fmt("usb-audio: set interface %d\n", altset);
    }
    s->out.altset = uint32_t(altset);
    return 0;
}

// ---- Class requests ----

constexpr uint32_t attrib_id(uint32_t selector, uint32_t attrib, uint32_t index) {
    return selector << 24 | attrib << 16 | index;
}

constexpr uint32_t MUTE_CONTROL = 0x01;
constexpr uint32_t VOLUME_CONTROL = 0x02;
constexpr uint32_t CR_SET_CUR = 0x01;
constexpr uint32_t CR_GET_CUR = 0x81;
constexpr uint32_t CR_GET_MIN = 0x82;
constexpr uint32_t CR_GET_MAX = 0x83;
constexpr uint32_t CR_GET_RES = 0x84;

// Answers a class read by writing the value into data and returning its length, or returns -1 for
// an unknown control. The high byte of value is the selector and the low byte the channel; index
// must be 0x0200, unit 2 on interface 0. A volume read of channel 1, for example, has the key
// 0x02810200.
int usb_audio_get_control(USBAudioState* s, uint8_t attrib, uint16_t value, uint16_t index, int length, uint8_t* data) {
    const uint8_t selector = uint8_t(value >> 8);
    // Channels count from 1 in the request and from 0 in vol. Master, channel 0, wraps to 255 and
    // fails the limit checks, so volume exists per channel but not for the master.
    const uint8_t channel = uint8_t((value & 0xff) - 1);  // -1 for the master control
    const uint32_t key = attrib_id(selector, attrib, index);
    const uint8_t limit = s->multi ? 8 : 2;
    int ret = -1;
    (void)length;
    switch (key) {
    case attrib_id(MUTE_CONTROL, CR_GET_CUR, 0x0200):
        data[0] = s->out.vol.mute;
        ret = 1;
        break;
    case attrib_id(VOLUME_CONTROL, CR_GET_CUR, 0x0200):
        if (channel < limit) {
            // Maps 0..255 onto the span 0x8000 to 0x0800 in units of 1/256 dB, relying on 16-bit
            // wraparound. Level 240 gives 0x8000 + 0x8000 = 0x0000, which is 0 dB; 255 gives
            // 0x0800, or +8 dB; 0 gives 0x8000, the class code for silence.
            const uint16_t vol = uint16_t((s->out.vol.vol[channel] * 0x8800 + 127) / 255 + 0x8000);
            data[0] = uint8_t(vol);
            data[1] = uint8_t(vol >> 8);
            ret = 2;
        }
        break;
    case attrib_id(VOLUME_CONTROL, CR_GET_MIN, 0x0200):
        if (channel < limit) {
            // 0x8001, just above -128 dB. The lowest 16-bit value, 0x8000, is the code for silence
            // and not part of the range.
            data[0] = 0x01;
            data[1] = 0x80;
            ret = 2;
        }
        break;
    case attrib_id(VOLUME_CONTROL, CR_GET_MAX, 0x0200):
        if (channel < limit) {
            data[0] = 0x00;
            data[1] = 0x08;
            ret = 2;
        }
        break;
    case attrib_id(VOLUME_CONTROL, CR_GET_RES, 0x0200):
        if (channel < limit) {
            // 0x0088 is 136/256, about 0.53 dB, which is close to one step of the internal level:
            // 0x8800 / 255 is about 136.5.
            data[0] = 0x88;
            data[1] = 0x00;
            ret = 2;
        }
        break;
    default: break;
    }
    return ret;
}

int usb_audio_set_control(USBAudioState* s, uint8_t attrib, uint16_t value, uint16_t index, int length, uint8_t* data) {
    const uint8_t selector = uint8_t(value >> 8);
    const uint8_t channel = uint8_t((value & 0xff) - 1);
    const uint32_t key = attrib_id(selector, attrib, index);
    const uint8_t limit = s->multi ? 8 : 2;
    int ret = -1;
    bool set_vol = false;
    switch (key) {
    case attrib_id(MUTE_CONTROL, CR_SET_CUR, 0x0200):
        if (length < 1) {
            break;
        }
        s->out.vol.mute = data[0] & 1;
        set_vol = true;
        ret = 0;
        break;
    case attrib_id(VOLUME_CONTROL, CR_SET_CUR, 0x0200):
        if (channel < limit && length >= 2) {
            // Inverse of the conversion in usb_audio_get_control(). Adding 0x8000 moves the signed
            // range to start at 0, and 0x4400, half the divisor, rounds to nearest: 0x0000 becomes
            // 0x8000 and then level 240.
            uint16_t vol = uint16_t(data[0] | (data[1] << 8));
            if (s->debug) {
                error_print_fmt("usb-audio: cn %d vol %04x\n", channel, vol);
            }
            vol = uint16_t(vol + 0x8000);
            const uint32_t level = (uint32_t(vol) * 255 + 0x4400) / 0x8800;
            // Values above +8 dB would exceed the byte, so they are clamped: 0x7fff works out to
            // 480 and is stored as 255.
            s->out.vol.vol[channel] = uint8_t(std::min<uint32_t>(level, 255));
            set_vol = true;
            ret = 0;
        }
        break;
    default: break;
    }
    if (set_vol) {
        if (s->debug) {
            error_print_fmt("usb-audio: mute %d", s->out.vol.mute);
            for (int i = 0; i < limit; ++i) {
                error_print_fmt(", vol[%d] %3d", i, s->out.vol.vol[i]);
            }
            error_print_fmt("\n");
        }
        usb_audio_apply_volume(s);
    }
    return ret;
}

void usb_audio_handle_control(USBAudioState* s, USBPacket* p, int request, int value, int index, int length,
                              uint8_t* data) {
    if (s->debug) {
        error_print_fmt("usb-audio: control transaction: request 0x%04x value 0x%04x index 0x%04x length 0x%04x\n",
                        request, value, index, length);
    }
    // Standard requests end here. A negative result means the request was not handled, which
    // leaves the class requests below.
    if (usb_desc_handle_control(s, p, request, value, index, length, data) >= 0) {
        return;
    }
    const auto fail = [&] {
        if (s->debug) {
            error_print_fmt("usb-audio: failed control transaction: request 0x%04x value 0x%04x index 0x%04x length "
                            "0x%04x\n",
                            request, value, index, length);
        }
        // A stall on the control pipe is how a USB device refuses a request.
        p->status = USB_RET_STALL;
    };
    switch (request) {
    case ClassInterfaceRequest | CR_GET_CUR:
    case ClassInterfaceRequest | CR_GET_MIN:
    case ClassInterfaceRequest | CR_GET_MAX:
    case ClassInterfaceRequest | CR_GET_RES: {
        const int ret =
            usb_audio_get_control(s, uint8_t(request & 0xff), uint16_t(value), uint16_t(index), length, data);
        if (ret < 0) {
            if (s->debug) {
                error_print_fmt("usb-audio: fail: get control\n");
            }
            return fail();
        }
        // Tells the host how many bytes of data form the reply: 1 for mute, 2 for a volume value.
        p->actual_length = ret;
        break;
    }
    // SET_CUR, SET_MIN, SET_MAX and SET_RES; only SET_CUR has controls behind it.
    case ClassInterfaceOutRequest | 0x01:
    // These pass through to usb_audio_set_control(), whose keys do not match them, so they end in
    // a stall.
    case ClassInterfaceOutRequest | 0x02:
    case ClassInterfaceOutRequest | 0x03:
    case ClassInterfaceOutRequest | 0x04: {
        if (usb_audio_set_control(s, uint8_t(request & 0xff), uint16_t(value), uint16_t(index), length, data) < 0) {
            if (s->debug) {
                error_print_fmt("usb-audio: fail: set control\n");
            }
            return fail();
        }
        break;
    }
    default: return fail();
    }
}

// Interface 1 carries the stream. The control interface has a single setting, so a change there
// needs no action.
void usb_audio_set_interface(USBAudioState* s, int iface, int, int value) {
    if (iface == 1) {
        usb_audio_set_output_altset(s, value);
    }
}

// Stops the stream as if setting 0 had been chosen. Mute, volume and the open voice survive a
// reset.
void usb_audio_handle_reset(USBAudioState* s) {
    if (s->debug) {
        error_print_fmt("usb-audio: reset\n");
    }
    usb_audio_set_output_altset(s, ALTSET_OFF);
}

void usb_audio_handle_data(USBAudioState* s, USBPacket* p) {
    if (p->pid == USB_TOKEN_OUT && p->ep->nr == 1) {
        if (s->out.altset == ALTSET_OFF) {
            p->status = USB_RET_STALL;
            return;
        }
        const size_t size = p->iov.size;
        // A dropped packet reports zero bytes but no stall, so the guest's stream goes on after a
        // gap in the sound.
        if (!streambuf_put(&s->out.buf, p, s->out.channels)) {
            // Dropped: a packet of another size, or one the ring has no room for.
            if (s->debug > 1) {
                error_print_fmt("usb-audio: output overrun (%zd bytes)\n", ssize_t(size));
            }
            p->actual_length = 0;
        }
        return;
    }
    p->status = USB_RET_STALL;
    if (s->debug) {
        error_print_fmt("usb-audio: failed data transaction: pid 0x%x ep 0x%x len 0x%zx\n", unsigned(p->pid),
                        unsigned(p->ep->nr), p->iov.size);
    }
}

// Playback stops first, while the voice still exists. The voice is closed before its card is
// unregistered, and the ring is freed last because the voice's callback reads from it.
void usb_audio_unrealize(USBAudioState* s) {
    if (s->debug) {
        error_print_fmt("usb-audio: destroy\n");
    }
    usb_audio_set_output_altset(s, ALTSET_OFF);
    AUD_close_out(&s->card, s->out.voice);
    s->out.voice = nullptr;
    audio_unregister_sound_card(&s->card);
    s->out.buf.data.reset();
}

// The descriptor set is chosen before usb_desc_init(), and the card is registered before
// usb_audio_reinit() opens a voice on it. Volumes are also set beforehand, since
// usb_audio_reinit() applies them.
void usb_audio_realize(USBAudioState* s, Error**) {
    s->usb_desc = s->multi ? &desc_audio_multi : &desc_audio;
    usb_desc_create_serial(s);
    usb_desc_init(s);
    audio_register_sound_card("usb-audio", &s->card);
    s->out.altset = ALTSET_OFF;
    s->out.vol.mute = false;
    for (uint8_t& v : s->out.vol.vol) {
        v = 240;  // 0 dB
    }
    usb_audio_reinit(s, 2);
}

constexpr VMStateDescription vmstate_usb_audio{.name = "usb-audio", .unmigratable = true};

constexpr Property usb_audio_properties[] = {
    PROPERTY(USBAudioState, card, "audiodev"),
    PROPERTY(USBAudioState, debug, "debug", uint32_t(0)),
    PROPERTY(USBAudioState, buffer_user, "buffer", uint32_t(0)),
    PROPERTY(USBAudioState, multi, "multi", false),
};

void usb_audio_class_init(USBDeviceClass* k) {
    k->vmsd = &vmstate_usb_audio;
    device_class_set_props(k, usb_audio_properties);
    k->categories |= DEVICE_CATEGORY_SOUND;
    k->product_name = "ZOVA USB Audio Interface";
    k->realize = hook<usb_audio_realize>;
    k->on_reset = hook<usb_audio_handle_reset>;
    k->control_request = hook<usb_audio_handle_control>;
    k->data_transfer = hook<usb_audio_handle_data>;
    k->unrealize = hook<usb_audio_unrealize>;
    k->interface_changed = hook<usb_audio_set_interface>;
}

const TypeRegistration<USBAudioState> usb_audio_type{{
    .name = "usb-audio",
    .parent = TYPE_USB_DEVICE,
    .class_init = hook<usb_audio_class_init>,
}};

}  // namespace
}  // namespace zova
