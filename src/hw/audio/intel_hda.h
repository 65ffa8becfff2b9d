// The HD audio codec bus that the Intel HD Audio controller carries, and the codecs that plug into it. A codec
// answers the verbs that the controller forwards, hears when streams start and stop, and moves sample data by
// asking the controller to copy between its buffer and the stream's guest buffers.

#pragma once

#include <cstdint>

#include "machine/device/bus.h"
#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_HDA_BUS[] = "HDA";
inline constexpr char TYPE_HDA_CODEC_DEVICE[] = "hda-codec";

struct HDACodecDevice;

using hda_codec_response_func = void (*)(HDACodecDevice* dev, bool solicited, uint32_t response);
using hda_codec_transfer_func = bool (*)(HDACodecDevice* dev, uint32_t stnr, bool output, uint8_t* buf, uint32_t len);

struct HDABus : Bus {
    uint32_t next_cad = 0;
    hda_codec_response_func response = nullptr;
    hda_codec_transfer_func transfer = nullptr;
};

struct HDACodecDevice : Device {
    uint32_t cad = 0xffffffff;  ///< The codec address; the default takes the bus's next free one.
};

struct HDACodecDeviceClass : DeviceClass {
    /// Non-zero is failure.
    int (*init)(HDACodecDevice* dev) = nullptr;
    void (*exit)(HDACodecDevice* dev) = nullptr;
    void (*command)(HDACodecDevice* dev, uint32_t nid, uint32_t data) = nullptr;
    void (*stream)(HDACodecDevice* dev, uint32_t stnr, bool running, bool output) = nullptr;
};

inline constexpr ObjectCast<HDABus> HDA_BUS{TYPE_HDA_BUS};
inline constexpr ObjectCast<HDACodecDevice> HDA_CODEC_DEVICE{TYPE_HDA_CODEC_DEVICE};
inline constexpr ClassOf<HDACodecDeviceClass> HDA_CODEC_DEVICE_GET_CLASS{TYPE_HDA_CODEC_DEVICE};

void hda_codec_bus_init(Device* dev, HDABus* bus, hda_codec_response_func response, hda_codec_transfer_func transfer);
HDACodecDevice* hda_codec_find(HDABus* bus, uint32_t cad);

void hda_codec_response(HDACodecDevice* dev, bool solicited, uint32_t response);
bool hda_codec_transfer(HDACodecDevice* dev, uint32_t stnr, bool output, uint8_t* buf, uint32_t len);

}  // namespace zova
