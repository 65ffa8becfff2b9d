// The DisplayPort subsystem of the ZynqMP: the transmitter core with its AUX channel and a simulated monitor
// behind it, the audio/video buffer manager, the video blender and the audio mixer. The DisplayPort DMA fetches
// the guest's frames into the graphics and video planes and its audio into two input buffers.

#include "hw/display/xlnx_dp.h"

#include <algorithm>
#include <cstring>

#include "base/util/fifo8.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/audio/audio.h"
#include "hw/display/dpcd.h"
#include "hw/dma/xlnx_dpdma.h"
#include "hw/i2c/i2c.h"
#include "hw/misc/auxbus.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "ui/console.h"

namespace zova {
namespace {

// ---- Registers ----

constexpr unsigned DP_CORE_REG_COUNT = 0x3b0 / 4;
// Each count is the byte size of a register window divided by four. xlnx_dp_init maps the windows
// with the same sizes (0x3b0, 0x238, 0x1e0 and 0x50), which is why the handlers index the arrays
// without a range check. Change a count and its window together.
constexpr unsigned DP_AVBUF_REG_COUNT = 0x238 / 4;
constexpr unsigned DP_VBLEND_REG_COUNT = 0x1e0 / 4;
constexpr unsigned DP_AUDIO_REG_COUNT = 0x50 / 4;

// The audio window is the last one and sets the size: it starts at 0xc000 and is 0x50 bytes long,
// so the container ends at 0xc050.
constexpr hwaddr DP_CONTAINER_SIZE = 0xc050;
constexpr hwaddr DP_VBLEND_OFFSET = 0xa000;
constexpr hwaddr DP_AVBUF_OFFSET = 0xb000;
constexpr hwaddr DP_AUDIO_OFFSET = 0xc000;

// Core registers, by word index.
enum CoreReg : unsigned {
    // Shifting the byte offset right by two gives the index that the handlers compute from an
    // access. A guest access at 0x3a0, for example, becomes index 0xe8, which is DP_INT_STATUS.
    DP_LINK_BW_SET = 0x000 >> 2,
    DP_LANE_COUNT_SET = 0x004 >> 2,
    DP_ENHANCED_FRAME_EN = 0x008 >> 2,
    DP_TRAINING_PATTERN_SET = 0x00c >> 2,
    DP_LINK_QUAL_PATTERN_SET = 0x010 >> 2,
    DP_SCRAMBLING_DISABLE = 0x014 >> 2,
    DP_DOWNSPREAD_CTRL = 0x018 >> 2,
    DP_SOFTWARE_RESET = 0x01c >> 2,
    DP_TRANSMITTER_ENABLE = 0x080 >> 2,
    DP_MAIN_STREAM_ENABLE = 0x084 >> 2,
    DP_FORCE_SCRAMBLER_RESET = 0x0c0 >> 2,
    DP_VERSION_REGISTER = 0x0f8 >> 2,
    DP_CORE_ID = 0x0fc >> 2,
    DP_AUX_COMMAND_REGISTER = 0x100 >> 2,
    DP_AUX_WRITE_FIFO = 0x104 >> 2,
    DP_AUX_ADDRESS = 0x108 >> 2,
    DP_AUX_CLOCK_DIVIDER = 0x10c >> 2,
    DP_TX_USER_FIFO_OVERFLOW = 0x110 >> 2,
    DP_INTERRUPT_SIGNAL_STATE = 0x130 >> 2,
    DP_AUX_REPLY_DATA = 0x134 >> 2,
    DP_AUX_REPLY_CODE = 0x138 >> 2,
    DP_AUX_REPLY_COUNT = 0x13c >> 2,
    DP_REPLY_DATA_COUNT = 0x148 >> 2,
    DP_REPLY_STATUS = 0x14c >> 2,
    DP_HPD_DURATION = 0x150 >> 2,
    DP_MAIN_STREAM_HTOTAL = 0x180 >> 2,
    DP_MAIN_STREAM_VTOTAL = 0x184 >> 2,
    DP_MAIN_STREAM_POLARITY = 0x188 >> 2,
    DP_MAIN_STREAM_HSWIDTH = 0x18c >> 2,
    DP_MAIN_STREAM_VSWIDTH = 0x190 >> 2,
    DP_MAIN_STREAM_HRES = 0x194 >> 2,
    DP_MAIN_STREAM_VRES = 0x198 >> 2,
    DP_MAIN_STREAM_HSTART = 0x19c >> 2,
    DP_MAIN_STREAM_VSTART = 0x1a0 >> 2,
    DP_MAIN_STREAM_MISC0 = 0x1a4 >> 2,
    DP_MAIN_STREAM_MISC1 = 0x1a8 >> 2,
    DP_MAIN_STREAM_M_VID = 0x1ac >> 2,
    DP_MSA_TRANSFER_UNIT_SIZE = 0x1b0 >> 2,
    DP_MAIN_STREAM_N_VID = 0x1b4 >> 2,
    DP_USER_DATA_COUNT_PER_LANE = 0x1bc >> 2,
    DP_MIN_BYTES_PER_TU = 0x1c4 >> 2,
    DP_FRAC_BYTES_PER_TU = 0x1c8 >> 2,
    DP_INIT_WAIT = 0x1cc >> 2,
    DP_PHY_RESET = 0x200 >> 2,
    DP_PHY_VOLTAGE_DIFF_LANE_0 = 0x220 >> 2,
    DP_PHY_VOLTAGE_DIFF_LANE_1 = 0x224 >> 2,
    DP_TRANSMIT_PRBS7 = 0x230 >> 2,
    DP_PHY_CLOCK_SELECT = 0x234 >> 2,
    DP_TX_PHY_POWER_DOWN = 0x238 >> 2,
    DP_PHY_STATUS = 0x280 >> 2,
    DP_TX_AUDIO_CONTROL = 0x300 >> 2,
    DP_TX_AUDIO_CHANNELS = 0x304 >> 2,
    DP_TX_AUDIO_INFO_DATA_FIRST = 0x308 >> 2,
    DP_TX_AUDIO_INFO_DATA_LAST = 0x324 >> 2,
    DP_TX_AUDIO_EXT_DATA_FIRST = 0x330 >> 2,
    DP_TX_AUDIO_EXT_DATA_LAST = 0x350 >> 2,
    DP_INT_STATUS = 0x3a0 >> 2,
    DP_INT_MASK = 0x3a4 >> 2,
    DP_INT_EN = 0x3a8 >> 2,
    DP_INT_DS = 0x3ac >> 2,
};

// Bits of DP_INT_STATUS. The same positions in DP_INT_MASK hold the interrupt line back.
constexpr uint32_t DP_INT_VBLNK_START = 1u << 13;
constexpr uint32_t DP_INT_BUFFER_UNDERFLOW = 1u << 21;
// Bit of DP_INTERRUPT_SIGNAL_STATE, set when an AUX command has been carried out and cleared when
// the guest reads that register.
constexpr uint32_t DP_REPLY_RECEIVED = 1u << 2;
// Bit of the AUX command word that makes the request carry no data bytes, whatever its length
// field says.
constexpr uint32_t DP_AUX_ADDRESS_ONLY = 1u << 12;

// Buffer manager registers, by word index.
enum AvbufReg : unsigned {
    // The ranges tested in xlnx_dp_avbufm_write and the loop in xlnx_dp_reset rely on the numeric
    // order of these values, so a new entry must keep its true offset.
    AV_BUF_FORMAT = 0x000 >> 2,
    AV_BUF_NON_LIVE_LATENCY = 0x008 >> 2,
    AV_CHBUF0 = 0x010 >> 2,
    AV_CHBUF5 = 0x024 >> 2,
    AV_BUF_STC_CONTROL = 0x02c >> 2,
    AV_BUF_STC_SNAPSHOT1 = 0x058 >> 2,
    AV_BUF_HCOUNT_VCOUNT_INT0 = 0x060 >> 2,
    AV_BUF_HCOUNT_VCOUNT_INT1 = 0x064 >> 2,
    AV_BUF_OUTPUT_AUDIO_VIDEO_SELECT = 0x070 >> 2,
    AV_BUF_DITHER_CONFIG = 0x07c >> 2,
    AV_BUF_DITHER_CONFIG_MAX = 0x08c >> 2,
    AV_BUF_DITHER_CONFIG_MIN = 0x090 >> 2,
    AV_BUF_PATTERN_GEN_SELECT = 0x100 >> 2,
    AV_BUF_AUD_VID_CLK_SOURCE = 0x120 >> 2,
    AV_BUF_SRST_REG = 0x124 >> 2,
    AV_BUF_AUDIO_CH_CONFIG = 0x12c >> 2,
    AV_BUF_GRAPHICS_COMP0_SCALE_FACTOR = 0x200 >> 2,
    AV_BUF_GRAPHICS_COMP2_SCALE_FACTOR = 0x208 >> 2,
    AV_BUF_VIDEO_COMP0_SCALE_FACTOR = 0x20c >> 2,
    AV_BUF_VIDEO_COMP2_SCALE_FACTOR = 0x214 >> 2,
    AV_BUF_LIVE_VIDEO_COMP0_SF = 0x218 >> 2,
    AV_BUF_LIVE_VIDEO_COMP2_SF = 0x220 >> 2,
    AV_BUF_LIVE_VID_CONFIG = 0x224 >> 2,
    AV_BUF_LIVE_GFX_COMP0_SF = 0x228 >> 2,
    AV_BUF_LIVE_GFX_COMP2_SF = 0x230 >> 2,
    AV_BUF_LIVE_GFX_CONFIG = 0x234 >> 2,
};

// Video blender registers, by word index.
enum VblendReg : unsigned {
    V_BLEND_BG_CLR_0 = 0x000 >> 2,
    V_BLEND_BG_CLR_2 = 0x008 >> 2,
    V_BLEND_SET_GLOBAL_ALPHA_REG = 0x00c >> 2,
    V_BLEND_OUTPUT_VID_FORMAT = 0x014 >> 2,
    V_BLEND_LAYER0_CONTROL = 0x018 >> 2,
    V_BLEND_LAYER1_CONTROL = 0x01c >> 2,
    V_BLEND_RGB2YCBCR_COEFF0 = 0x020 >> 2,
    V_BLEND_RGB2YCBCR_COEFF4 = 0x030 >> 2,
    V_BLEND_RGB2YCBCR_COEFF8 = 0x040 >> 2,
    V_BLEND_IN1CSC_COEFF0 = 0x044 >> 2,
    V_BLEND_IN1CSC_COEFF4 = 0x054 >> 2,
    V_BLEND_IN1CSC_COEFF8 = 0x064 >> 2,
    V_BLEND_LUMA_IN1CSC_OFFSET = 0x068 >> 2,
    V_BLEND_CR_OUTCSC_OFFSET = 0x07c >> 2,
    V_BLEND_IN2CSC_COEFF0 = 0x080 >> 2,
    V_BLEND_IN2CSC_COEFF4 = 0x090 >> 2,
    V_BLEND_IN2CSC_COEFF8 = 0x0a0 >> 2,
    V_BLEND_LUMA_IN2CSC_OFFSET = 0x0a4 >> 2,
    V_BLEND_CR_IN2CSC_OFFSET = 0x0ac >> 2,
    V_BLEND_CHROMA_KEY_ENABLE = 0x1d0 >> 2,
    V_BLEND_CHROMA_KEY_COMP1 = 0x1d4 >> 2,
    V_BLEND_CHROMA_KEY_COMP3 = 0x1dc >> 2,
};

// Audio mixer registers, by word index.
enum AudioReg : unsigned { AUDIO_MIXER_VOLUME_CONTROL = 0x00 >> 2, AUDIO_MIXER_META_DATA = 0x04 >> 2 };

// DMA channels.
constexpr uint8_t DPDMA_VIDEO_CHANNEL = 0;
constexpr uint8_t DPDMA_GRAPHICS_CHANNEL = 3;
constexpr uint8_t DPDMA_AUDIO_CHANNEL_0 = 4;
constexpr uint8_t DPDMA_AUDIO_CHANNEL_1 = 5;

// The seven-bit I2C address at which DDC monitors answer with their EDID.
constexpr uint8_t DP_EDID_I2C_ADDRESS = 0x50;
// Also the longest AUX request: the four-bit length field encodes 1 to 16 bytes, so one full
// request fits either FIFO and the local buffer of xlnx_dp_aux_set_command.
constexpr unsigned DP_AUX_FIFO_SIZE = 16;
constexpr uint32_t DP_VBLANK_HZ = 30;

constexpr size_t DP_AUDIO_SAMPLES = 32768;
constexpr size_t DP_AUDIO_BYTES = DP_AUDIO_SAMPLES * sizeof(int16_t);
// The most bytes handed to the voice in one callback: 1024 stereo frames, about 23 ms of sound.
constexpr size_t DP_AUDIO_CHUNK = 4096;
// The volume at which a sample passes unchanged. A volume of 4096 halves it and 16384 doubles it.
constexpr int64_t DP_AUDIO_UNITY_GAIN = 8192;

// The largest plane the model allocates: a bigger resolution would ask the host for gigabytes per plane.
constexpr uint64_t DP_MAX_PLANE_BYTES = 256ull << 20;

// ---- State ----

struct XlnxDPState : SysBusDevice {
    // The one region exported to the system bus; the four register windows below are placed inside
    // it.
    MemoryRegion container;
    MemoryRegion core_iomem;
    MemoryRegion vblend_iomem;
    MemoryRegion avbufm_iomem;
    MemoryRegion audio_iomem;

    // The register files hold values as already masked by the write handlers, so the rest of the
    // model can use them directly.
    uint32_t core_registers[DP_CORE_REG_COUNT] = {};
    uint32_t avbufm_registers[DP_AVBUF_REG_COUNT] = {};
    uint32_t vblend_registers[DP_VBLEND_REG_COUNT] = {};
    uint32_t audio_registers[DP_AUDIO_REG_COUNT] = {};

    ZovaConsole* console = nullptr;
    // The planes are null until the guest has set a width and a height. Whichever of them is on
    // screen belongs to the console; the others are released by this device.
    DisplaySurface* g_plane = nullptr;
    // Pixel formats for the next rebuild of the planes. An unsupported format code leaves them as
    // they were.
    pixman_format_code_t g_format = PIXMAN_r8g8b8a8;
    DisplaySurface* v_plane = nullptr;
    pixman_format_code_t v_format = PIXMAN_x8b8g8r8;
    // Holds the blended picture. It exists just while a non-opaque global alpha is enabled;
    // otherwise the console shows g_plane itself.
    DisplaySurface* bout_plane = nullptr;

    ZovaSoundCard aud_card;
    SWVoiceOut* amixer_output_stream = nullptr;
    // The DMA writes straight into these two buffers, so their addresses must stay valid until
    // xlnx_dp_unrealize withdraws them.
    int16_t audio_buffer_0[DP_AUDIO_SAMPLES] = {};
    int16_t audio_buffer_1[DP_AUDIO_SAMPLES] = {};
    // Bytes, not samples, delivered by the last fetch for each input.
    size_t audio_data_available[2] = {};
    // Wide accumulator for the mix, so that the scaled inputs can be added before the sum is
    // clamped to 16 bits.
    int64_t temp_buffer[DP_AUDIO_SAMPLES] = {};
    int16_t out_buffer[DP_AUDIO_SAMPLES] = {};
    // Bytes of out_buffer still to be played, starting at byte data_ptr. While playing, the sum of
    // the two stays equal to the size of the last mix, which keeps reads inside the buffer.
    size_t byte_left = 0;
    size_t data_ptr = 0;

    // Comes from the "dpdma" link property and may be null, so the code that uses it tests it
    // first.
    XlnxDPDMAState* dpdma = nullptr;
    IRQ* irq = nullptr;

    AUXBus* aux_bus = nullptr;
    // Reply bytes from the monitor, waiting for the guest to read DP_AUX_REPLY_DATA one at a time.
    Fifo8 rx_fifo;
    // Bytes the guest has queued through DP_AUX_WRITE_FIFO for its next AUX write command.
    Fifo8 tx_fifo;

    Device* dpcd = nullptr;
    Device* edid = nullptr;

    // Null until realize, which is why reset tests it.
    PTimerPtr vblank;
};

[[maybe_unused]] inline constexpr ObjectCast<XlnxDPState> XLNX_DP{TYPE_XLNX_DP};

// ---- Interrupts and the vertical blank ----

void xlnx_dp_update_irq(XlnxDPState* s) {
    const uint32_t flags = s->core_registers[DP_INT_STATUS] & ~s->core_registers[DP_INT_MASK];
    zova_set_irq(s->irq, flags != 0);
}

// Runs from the timer at DP_VBLANK_HZ. It only reports the blank to the guest; frames are fetched
// separately, when the console asks for an update in xlnx_dp_update_display.
void xlnx_dp_vblank_fire(XlnxDPState* s) {
    s->core_registers[DP_INT_STATUS] |= DP_INT_VBLNK_START;
    xlnx_dp_update_irq(s);
}

// Changes to the timer must sit between begin and commit. The false passed to ptimer_run asks for
// a periodic timer rather than a single shot.
void xlnx_dp_vblank_run(XlnxDPState* s, bool on) {
    PTimer* t = s->vblank.get();
    ptimer_transaction_begin(t);
    if (on) {
        ptimer_run(t, false);
    } else {
        ptimer_stop(t);
    }
    ptimer_transaction_commit(t);
}

// ---- Planes ----

bool xlnx_dp_global_alpha_enabled(const XlnxDPState* s) {
    // An opaque global alpha blends nothing: only the graphics plane shows.
    const uint32_t reg = s->vblend_registers[V_BLEND_SET_GLOBAL_ALPHA_REG];
    // Bit 0 enables the global alpha and bits 1 to 8 hold its value. 0x101 means enabled with
    // alpha 0x80, so blending is on; 0x1ff is enabled with alpha 0xff and counts as off.
    return (reg & 1) && ((reg >> 1) & 0xff) != 0xff;
}

uint8_t xlnx_dp_global_alpha_value(const XlnxDPState* s) {
    // The narrowing to eight bits drops everything above the alpha field: 0x101 gives 0x80.
    return uint8_t(s->vblend_registers[V_BLEND_SET_GLOBAL_ALPHA_REG] >> 1);
}

size_t xlnx_dp_surface_bytes(const DisplaySurface* surface) {
    // Uses the stride rather than width times pixel size, so padding at the end of the rows is
    // counted in what the DMA may fill.
    return size_t(surface_stride(surface)) * size_t(surface_height(surface));
}

// Tells the DMA where in host memory a channel's data goes and how many bytes fit there. A null
// surface withdraws the target; unrealize uses that for the audio channels too, although they have
// no surface.
void xlnx_dp_set_dma_target(XlnxDPState* s, uint8_t channel, DisplaySurface* surface) {
    if (!s->dpdma) {
        return;
    }
    if (surface) {
        xlnx_dpdma_set_host_data_location(s->dpdma, channel, surface_data(surface), xlnx_dp_surface_bytes(surface));
    } else {
        xlnx_dpdma_set_host_data_location(s->dpdma, channel, nullptr, 0);
    }
}

// Rebuilds the planes from the current resolution, formats and alpha setting, then points the DMA
// at the new memory. It runs whenever one of those inputs is written. On the early returns the old
// planes and DMA targets stay in use.
void xlnx_dp_recreate_surface(XlnxDPState* s) {
    const int width = int(s->core_registers[DP_MAIN_STREAM_HRES] & 0xffff);
    const int height = int(s->core_registers[DP_MAIN_STREAM_VRES] & 0xffff);
    // The guest writes width and height separately, so after a reset the first of the two writes
    // finds the other still zero and stops here; the second one builds the planes.
    if (width == 0 || height == 0 || !s->console) {
        return;
    }
    // Four bytes is the widest pixel among the supported formats. 8192x8192 comes to exactly 256
    // MiB and is still accepted, while 65535x65535 would need about 17 GB. The products are 64-bit
    // because that size overflows 32 bits.
    if (uint64_t(width) * uint64_t(height) * 4 > DP_MAX_PLANE_BYTES) {
        log_guest_error("xlnx_dp: main stream resolution %dx%d is too large\n", width, height);
        return;
    }
    // The surface on screen must not be released here: the console still refers to it until
    // dpy_gfx_replace_surface swaps in the new one.
    DisplaySurface* current = zova_console_current_surface(s->console);
    for (DisplaySurface** plane : {&s->g_plane, &s->v_plane, &s->bout_plane}) {
        if (*plane && *plane != current) {
            zova_release_displaysurface(*plane);
        }
        *plane = nullptr;
    }

    s->g_plane = zova_create_displaysurface_from(width, height, s->g_format, 0, nullptr);
    s->v_plane = zova_create_displaysurface_from(width, height, s->v_format, 0, nullptr);
    // With blending, the console shows a third surface that xlnx_dp_blend_surface fills. Without
    // it, the graphics plane is shown directly and no copy is needed.
    if (xlnx_dp_global_alpha_enabled(s)) {
        s->bout_plane = zova_create_displaysurface_from(width, height, s->g_format, 0, nullptr);
        dpy_gfx_replace_surface(s->console, s->bout_plane);
    } else {
        dpy_gfx_replace_surface(s->console, s->g_plane);
    }
    // The DMA still holds the addresses of the old planes, so both channels must be redirected
    // before the next fetch.
    xlnx_dp_set_dma_target(s, DPDMA_GRAPHICS_CHANNEL, s->g_plane);
    xlnx_dp_set_dma_target(s, DPDMA_VIDEO_CHANNEL, s->v_plane);
}

// Decodes both pixel formats from one register and rebuilds the planes. Bits 8 to 11 select the
// graphics format and bits 0 to 4 the video format: 0x603 gives r5g6b5 graphics over yuy2 video.
void xlnx_dp_change_graphic_fmt(XlnxDPState* s) {
    const uint32_t format = s->avbufm_registers[AV_BUF_FORMAT];
    switch (format & 0xf00) {
    case 0x000: s->g_format = PIXMAN_r8g8b8a8; break;
    case 0x100: s->g_format = PIXMAN_a8b8g8r8; break;
    case 0x200: s->g_format = PIXMAN_r8g8b8; break;
    case 0x300: s->g_format = PIXMAN_b8g8r8; break;
    case 0x600: s->g_format = PIXMAN_r5g6b5; break;
    default:
        // The plane keeps the format it had.
        log_guest_error("xlnx_dp_change_graphic_fmt: unsupported graphic format %u\n", format & 0xf00);
        break;
    }
    switch (format & 0x1f) {
    case 0:
    case 11: s->v_format = PIXMAN_x8b8g8r8; break;
    case 3: s->v_format = PIXMAN_yuy2; break;
    default: log_guest_error("xlnx_dp_change_graphic_fmt: unsupported video format %u\n", format & 0x1f); break;
    }
    // Runs even if a format was rejected; the planes are then rebuilt with the format kept from
    // before.
    xlnx_dp_recreate_surface(s);
}

// Writes graphics * alpha + video * (1 - alpha) into bout_plane, letting pixman do the scaling and
// the conversion from the video format. It does nothing until all three planes exist with matching
// sizes.
void xlnx_dp_blend_surface(XlnxDPState* s) {
    if (!s->g_plane || !s->v_plane || !s->bout_plane) {
        return;
    }
    const int width = surface_width(s->g_plane);
    const int height = surface_height(s->g_plane);
    if (width != surface_width(s->v_plane) || height != surface_height(s->v_plane)) {
        return;
    }
    // Pixman's fixed-point numbers have 16 fraction bits, so shifting the 8-bit alpha left by 8
    // gives alpha/256. Alpha 128 becomes 0x8000, or 0.5, and the video weight becomes 127 << 8,
    // about 0.496. The two weights add up to 255/256, so the sum cannot exceed full brightness.
    const pixman_fixed_t alpha = pixman_fixed_t(xlnx_dp_global_alpha_value(s)) << 8;
    // A convolution kernel is passed as width, height and then its weights. A 1x1 kernel simply
    // multiplies each pixel by its one weight.
    const pixman_fixed_t graphics_weight[3] = {pixman_int_to_fixed(1), pixman_int_to_fixed(1), alpha};
    const pixman_fixed_t video_weight[3] = {pixman_int_to_fixed(1), pixman_int_to_fixed(1),
                                            pixman_fixed_t(255 << 8) - alpha};
    pixman_image_set_filter(s->g_plane->image, PIXMAN_FILTER_CONVOLUTION, graphics_weight, 3);
    // SRC overwrites the previous frame and must come first, because the ADD below accumulates
    // onto whatever the target holds. The 16-bit casts lose nothing, since the resolution
    // registers are masked to 16 bits.
    pixman_image_composite(PIXMAN_OP_SRC, s->g_plane->image, nullptr, s->bout_plane->image, 0, 0, 0, 0, 0, 0,
                           uint16_t(width), uint16_t(height));
    pixman_image_set_filter(s->v_plane->image, PIXMAN_FILTER_CONVOLUTION, video_weight, 3);
    pixman_image_composite(PIXMAN_OP_ADD, s->v_plane->image, nullptr, s->bout_plane->image, 0, 0, 0, 0, 0, 0,
                           uint16_t(width), uint16_t(height));
}

// The status bit stays set until the guest writes a one to it in DP_INT_STATUS, so an underflow is
// not lost if it is masked when it happens.
void xlnx_dp_raise_underflow(XlnxDPState* s) {
    s->core_registers[DP_INT_STATUS] |= DP_INT_BUFFER_UNDERFLOW;
    xlnx_dp_update_irq(s);
}

// Called by the console when it wants a fresh picture. It signals vsync to the DMA, pulls one
// graphics frame, pulls and blends a video frame if the alpha calls for it, and then marks the
// whole screen as changed.
void xlnx_dp_update_display(XlnxDPState* s) {
    if (!(s->core_registers[DP_TRANSMITTER_ENABLE] & 1) || !s->dpdma) {
        return;
    }
    // The vsync has to reach the DMA before the channels are started for this frame.
    xlnx_dpdma_signal_vsync(s->dpdma);
    // A result of zero bytes means that the channel had nothing to deliver. The guest gets an
    // underflow interrupt and the console is not told to redraw.
    if (xlnx_dpdma_start_operation(s->dpdma, DPDMA_GRAPHICS_CHANNEL, false) == 0) {
        xlnx_dp_raise_underflow(s);
        return;
    }
    if (xlnx_dp_global_alpha_enabled(s)) {
        if (xlnx_dpdma_start_operation(s->dpdma, DPDMA_VIDEO_CHANNEL, false) == 0) {
            xlnx_dp_raise_underflow(s);
            return;
        }
        xlnx_dp_blend_surface(s);
    }
    dpy_gfx_update_whole(s->console);
}

constexpr GraphicHwOps xlnx_dp_gfx_ops{.gfx_update = hook<xlnx_dp_update_display>};

// ---- Audio ----

void xlnx_dp_audio_activate(XlnxDPState* s) {
    AUD_set_out_active(s->amixer_output_stream, s->core_registers[DP_TX_AUDIO_CONTROL] & 1);
    if (s->dpdma) {
        xlnx_dpdma_set_host_data_location(s->dpdma, DPDMA_AUDIO_CHANNEL_0, s->audio_buffer_0, DP_AUDIO_BYTES);
        xlnx_dpdma_set_host_data_location(s->dpdma, DPDMA_AUDIO_CHANNEL_1, s->audio_buffer_1, DP_AUDIO_BYTES);
    }
}

// Mixes the two fetched inputs into out_buffer and restarts playback at its beginning. A result of
// zero bytes makes the callback play silence.
void xlnx_dp_audio_mix_buffer(XlnxDPState* s) {
    s->byte_left = xlnx_dp_audio_mix(s->audio_buffer_0, s->audio_data_available[0], s->audio_buffer_1,
                                     s->audio_data_available[1], s->audio_registers[AUDIO_MIXER_VOLUME_CONTROL],
                                     s->temp_buffer, s->out_buffer, DP_AUDIO_SAMPLES);
    s->data_ptr = 0;
}

// Called by the audio backend when the voice can take more data. New input is fetched only once
// the previous mix has been played out, because mixing overwrites out_buffer. A non-empty mix goes
// out one chunk per call, and avail matters just for the silence path.
void xlnx_dp_audio_callback(XlnxDPState* s, int avail) {
    if (s->byte_left == 0) {
        if (s->dpdma) {
            // Each channel writes into its own input buffer and returns the number of bytes
            // delivered, which may be zero.
            s->audio_data_available[0] = xlnx_dpdma_start_operation(s->dpdma, DPDMA_AUDIO_CHANNEL_0, true);
            s->audio_data_available[1] = xlnx_dpdma_start_operation(s->dpdma, DPDMA_AUDIO_CHANNEL_1, true);
        } else {
            s->audio_data_available[0] = s->audio_data_available[1] = 0;
        }
        xlnx_dp_audio_mix_buffer(s);
    }

    auto* out = reinterpret_cast<uint8_t*>(s->out_buffer);
    if (s->byte_left > 0) {
        const size_t chunk = std::min(s->byte_left, DP_AUDIO_CHUNK);
        const size_t written = AUD_write_out(s->amixer_output_stream, out + s->data_ptr, chunk);
        // The voice may accept less than was offered. The rest stays in out_buffer and the next
        // callback resumes at data_ptr.
        s->byte_left -= std::min(written, s->byte_left);
        s->data_ptr += written;
        return;
    }
    // Nothing to play: fill what the voice can take with silence, stopping when it takes no more.
    size_t remaining = avail > 0 ? size_t(avail) : 0;
    while (remaining > 0) {
        // Silence is written from out_buffer, which is free at this point because byte_left is
        // zero. The piece size is capped at that buffer's size.
        const size_t chunk = std::min(remaining, DP_AUDIO_BYTES);
        std::memset(out, 0, chunk);
        const size_t written = AUD_write_out(s->amixer_output_stream, out, chunk);
        if (written == 0) {
            break;
        }
        remaining -= std::min(written, remaining);
    }
}

// ---- AUX channel ----

uint8_t xlnx_dp_aux_pop_rx_fifo(XlnxDPState* s) {
    if (fifo8_is_empty_check(&s->rx_fifo)) {
        log_guest_error("xlnx_dp_aux_pop_rx_fifo: Reading empty RX_FIFO\n");
        return 0;
    }
    return fifo8_pop(&s->rx_fifo);
}

void xlnx_dp_aux_push_tx_fifo(XlnxDPState* s, uint8_t byte) {
    if (fifo8_is_full_check(&s->tx_fifo)) {
        log_guest_error("xlnx_dp: AUX write FIFO full, byte 0x%02x dropped\n", byte);
        return;
    }
    fifo8_push(&s->tx_fifo, byte);
}

// Carries out one AUX request synchronously: the transfer is finished before the guest's register
// write returns, and the reply is ready in the registers and the receive FIFO. The address and any
// bytes to send must therefore be written before the command.
void xlnx_dp_aux_set_command(XlnxDPState* s, uint32_t value) {
    const unsigned cmd = (value >> 8) & 0xf;
    // The length field holds the count minus one. A command word of 0x903 means command 9 with
    // four bytes, and 0x1903 means the same command with none.
    const uint8_t nbytes = (value & DP_AUX_ADDRESS_ONLY) ? 0 : uint8_t((value & 0xf) + 1);
    const uint32_t address = s->core_registers[DP_AUX_ADDRESS];
    uint8_t buf[DP_AUX_FIFO_SIZE] = {};

    switch (cmd) {
    case WRITE_AUX:
    case WRITE_I2C:
    case WRITE_I2C_MOT:
        // A request longer than what the guest queued sends zero bytes for the rest.
        for (unsigned i = 0; i < nbytes && !fifo8_is_empty_check(&s->tx_fifo); i++) {
            buf[i] = fifo8_pop(&s->tx_fifo);
        }
        s->core_registers[DP_AUX_REPLY_CODE] =
            uint32_t(aux_transfer(s->aux_bus, AUXCommand(cmd), address, nbytes, buf));
        // Queued bytes beyond the requested length are dropped, so that they do not end up at the
        // front of the next write.
        fifo8_empty_out(&s->tx_fifo);
        break;
    case READ_AUX:
    case READ_I2C:
    case READ_I2C_MOT: {
        const AUXReply reply = aux_transfer(s->aux_bus, AUXCommand(cmd), address, nbytes, buf);
        s->core_registers[DP_AUX_REPLY_CODE] = uint32_t(reply);
        // Reports the requested length whatever the reply was; the guest has to look at the reply
        // code to learn whether data arrived.
        s->core_registers[DP_REPLY_DATA_COUNT] = nbytes;
        if (reply == AUX_I2C_ACK) {
            // Bytes that do not fit into the receive FIFO are lost.
            for (unsigned i = 0; i < nbytes && !fifo8_is_full_check(&s->rx_fifo); i++) {
                fifo8_push(&s->rx_fifo, buf[i]);
            }
        }
        break;
    }
    case WRITE_I2C_STATUS: log_unimp("xlnx_dp: Write i2c status not implemented\n"); break;
    // An invalid command returns early, so the guest sees no reply for it, whereas the
    // unimplemented status command still reports one.
    default: log_guest_error("xlnx_dp_aux_set_command: invalid command: %u\n", cmd); return;
    }
    s->core_registers[DP_INTERRUPT_SIGNAL_STATE] |= DP_REPLY_RECEIVED;
}

// ---- Core registers ----

uint64_t xlnx_dp_read(XlnxDPState* s, hwaddr offset, unsigned) {
    const unsigned reg = unsigned(offset >> 2);
    uint32_t value;
    switch (reg) {
    case DP_TX_USER_FIFO_OVERFLOW:
        value = s->core_registers[reg];
        s->core_registers[reg] = 0;
        break;
    case DP_AUX_REPLY_DATA: value = xlnx_dp_aux_pop_rx_fifo(s); break;
    case DP_INTERRUPT_SIGNAL_STATE:
        value = s->core_registers[reg];
        s->core_registers[reg] &= ~DP_REPLY_RECEIVED;
        break;
    case DP_AUX_WRITE_FIFO: value = 0; break;
    // The enable and disable registers store nothing of their own; both read back the mask they
    // modify.
    case DP_INT_EN:
    case DP_INT_DS: value = s->core_registers[DP_INT_MASK]; break;
    default:
        if ((reg >= DP_TX_AUDIO_INFO_DATA_FIRST && reg <= DP_TX_AUDIO_INFO_DATA_LAST) ||
            (reg >= DP_TX_AUDIO_EXT_DATA_FIRST && reg <= DP_TX_AUDIO_EXT_DATA_LAST)) {
            value = 0;
        } else {
            value = s->core_registers[reg];
        }
        break;
    }
    return value;
}

// Keeps only the implemented bits of each register, and then runs the side effect, which reads the
// stored value. The store must therefore come first wherever a helper is called.
void xlnx_dp_write(XlnxDPState* s, hwaddr offset, uint64_t value64, unsigned) {
    const unsigned reg = unsigned(offset >> 2);
    const uint32_t value = uint32_t(value64);
    uint32_t* r = s->core_registers;
    switch (reg) {
    case DP_LINK_BW_SET: r[reg] = value & 0xff; break;
    case DP_LANE_COUNT_SET:
    case DP_TX_PHY_POWER_DOWN:
    case DP_MAIN_STREAM_MISC0: r[reg] = value & 0xf; break;
    case DP_ENHANCED_FRAME_EN:
    case DP_SCRAMBLING_DISABLE:
    case DP_DOWNSPREAD_CTRL:
    case DP_MAIN_STREAM_ENABLE:
    case DP_TRANSMIT_PRBS7: r[reg] = value & 1; break;
    case DP_TRAINING_PATTERN_SET:
    case DP_LINK_QUAL_PATTERN_SET:
    case DP_MAIN_STREAM_POLARITY:
    case DP_PHY_VOLTAGE_DIFF_LANE_0:
    case DP_PHY_VOLTAGE_DIFF_LANE_1: r[reg] = value & 3; break;
    case DP_SOFTWARE_RESET:
    case DP_FORCE_SCRAMBLER_RESET:
    case DP_VERSION_REGISTER:
    case DP_CORE_ID:
    case DP_AUX_CLOCK_DIVIDER:
    case DP_TX_USER_FIFO_OVERFLOW:
    case DP_AUX_REPLY_DATA:
    case DP_AUX_REPLY_CODE:
    case DP_REPLY_DATA_COUNT:
    case DP_REPLY_STATUS:
    // Guest writes to these registers are ignored. They keep the reset value or what the model
    // itself stored, such as the AUX reply code.
    case DP_HPD_DURATION: break;
    case DP_TRANSMITTER_ENABLE:
        r[reg] = value & 1;
        // The vertical blank interrupt runs only while the transmitter is enabled.
        xlnx_dp_vblank_run(s, value & 1);
        break;
    case DP_AUX_COMMAND_REGISTER:
        // Keeps the length in bits 0 to 3, the command in bits 8 to 11 and the address-only flag
        // in bit 12.
        r[reg] = value & 0x1f0f;
        xlnx_dp_aux_set_command(s, r[reg]);
        break;
    case DP_AUX_WRITE_FIFO: xlnx_dp_aux_push_tx_fifo(s, uint8_t(value)); break;
    case DP_AUX_ADDRESS: r[reg] = value & 0xfffff; break;
    // Any write clears the counter, whatever the value.
    case DP_AUX_REPLY_COUNT: r[reg] = 0; break;
    case DP_MAIN_STREAM_HTOTAL:
    case DP_MAIN_STREAM_VTOTAL:
    case DP_MAIN_STREAM_HSTART:
    case DP_MAIN_STREAM_VSTART: r[reg] = value & 0xffff; break;
    case DP_MAIN_STREAM_HSWIDTH:
    case DP_MAIN_STREAM_VSWIDTH: r[reg] = value & 0x7fff; break;
    case DP_MAIN_STREAM_HRES:
    case DP_MAIN_STREAM_VRES:
        r[reg] = value & 0xffff;
        xlnx_dp_recreate_surface(s);
        break;
    case DP_MAIN_STREAM_MISC1: r[reg] = value & 0x86; break;
    case DP_MAIN_STREAM_M_VID:
    case DP_MAIN_STREAM_N_VID: r[reg] = value & 0xffffff; break;
    case DP_MSA_TRANSFER_UNIT_SIZE:
    case DP_MIN_BYTES_PER_TU:
    case DP_INIT_WAIT:
    case DP_PHY_CLOCK_SELECT: r[reg] = value & 7; break;
    case DP_USER_DATA_COUNT_PER_LANE: r[reg] = value & 0x3ffff; break;
    case DP_FRAC_BYTES_PER_TU: r[reg] = value & 0x3ff; break;
    case DP_PHY_RESET: r[reg] = value & 0x10003; break;
    case DP_TX_AUDIO_CONTROL:
        r[reg] = value & 1;
        xlnx_dp_audio_activate(s);
        break;
    case DP_TX_AUDIO_CHANNELS:
        r[reg] = value & 7;
        xlnx_dp_audio_activate(s);
        break;
    case DP_INT_STATUS:
        // Writing a one clears that status bit and writing a zero leaves it alone. Acknowledging
        // the vertical blank takes 0x2000.
        r[reg] &= ~value;
        xlnx_dp_update_irq(s);
        break;
    case DP_INT_EN:
        // A one here unmasks an interrupt, and a one in DP_INT_DS masks it; zeros change nothing.
        // The line is updated at once, so unmasking an interrupt that is already pending raises
        // it.
        r[DP_INT_MASK] &= ~value;
        xlnx_dp_update_irq(s);
        break;
    case DP_INT_DS:
        r[DP_INT_MASK] |= value;
        xlnx_dp_update_irq(s);
        break;
    default: r[reg] = value; break;
    }
}

constexpr MemoryRegionOps xlnx_dp_ops{
    .read = hook<xlnx_dp_read>,
    .write = hook<xlnx_dp_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Video blender ----

uint64_t xlnx_dp_vblend_read(XlnxDPState* s, hwaddr offset, unsigned) { return s->vblend_registers[offset >> 2]; }

void xlnx_dp_vblend_write(XlnxDPState* s, hwaddr offset, uint64_t value64, unsigned) {
    const unsigned reg = unsigned(offset >> 2);
    const uint32_t value = uint32_t(value64);
    uint32_t* r = s->vblend_registers;
    if (reg == V_BLEND_SET_GLOBAL_ALPHA_REG) {
        // Taken before the store, to detect blending going on or off. Just that change needs a
        // rebuild, because bout_plane appears or goes away. A move from alpha 0x40 to 0x80 is
        // picked up when the next frame is blended.
        const bool was_enabled = xlnx_dp_global_alpha_enabled(s);
        r[reg] = value & 0x1ff;
        if (was_enabled != xlnx_dp_global_alpha_enabled(s)) {
            xlnx_dp_recreate_surface(s);
        }
    } else if (reg <= V_BLEND_BG_CLR_2) {
        r[reg] = value & 0xfff;
    } else if (reg == V_BLEND_OUTPUT_VID_FORMAT) {
        r[reg] = value & 0x17;
    } else if (reg == V_BLEND_LAYER0_CONTROL || reg == V_BLEND_LAYER1_CONTROL) {
        r[reg] = value & 0x103;
    } else if ((reg >= V_BLEND_RGB2YCBCR_COEFF0 && reg <= V_BLEND_IN1CSC_COEFF8) ||
               (reg >= V_BLEND_IN2CSC_COEFF0 && reg <= V_BLEND_IN2CSC_COEFF8)) {
        r[reg] = value & 0xffff;
    } else if ((reg >= V_BLEND_LUMA_IN1CSC_OFFSET && reg <= V_BLEND_CR_OUTCSC_OFFSET) ||
               (reg >= V_BLEND_LUMA_IN2CSC_OFFSET && reg <= V_BLEND_CR_IN2CSC_OFFSET)) {
        r[reg] = value & 0x3fff7fff;
    } else if (reg == V_BLEND_CHROMA_KEY_ENABLE) {
        r[reg] = value & 3;
    } else if (reg >= V_BLEND_CHROMA_KEY_COMP1 && reg <= V_BLEND_CHROMA_KEY_COMP3) {
        r[reg] = value & 0x0fff0fff;
    } else {
        r[reg] = value;
    }
}

constexpr MemoryRegionOps xlnx_dp_vblend_ops{
    .read = hook<xlnx_dp_vblend_read>,
    .write = hook<xlnx_dp_vblend_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Buffer manager ----

uint64_t xlnx_dp_avbufm_read(XlnxDPState* s, hwaddr offset, unsigned) { return s->avbufm_registers[offset >> 2]; }

// Registers whose writes are logged and dropped. Reads are not affected and return the value set
// at reset.
bool xlnx_dp_avbufm_unimplemented(unsigned reg) {
    return reg == AV_BUF_NON_LIVE_LATENCY || (reg >= AV_BUF_STC_CONTROL && reg <= AV_BUF_STC_SNAPSHOT1) ||
           reg == AV_BUF_HCOUNT_VCOUNT_INT0 || reg == AV_BUF_HCOUNT_VCOUNT_INT1 || reg == 0x074 >> 2 ||
           reg == 0x078 >> 2 || (reg >= AV_BUF_LIVE_VIDEO_COMP0_SF && reg <= AV_BUF_LIVE_GFX_CONFIG);
}

void xlnx_dp_avbufm_write(XlnxDPState* s, hwaddr offset, uint64_t value64, unsigned) {
    const unsigned reg = unsigned(offset >> 2);
    const uint32_t value = uint32_t(value64);
    uint32_t* r = s->avbufm_registers;
    if (xlnx_dp_avbufm_unimplemented(reg)) {
        log_unimp("avbufm: unimplemented register 0x%04lx\n", offset);
        return;
    }
    switch (reg) {
    case AV_BUF_FORMAT:
        r[reg] = value & 0xfff;
        xlnx_dp_change_graphic_fmt(s);
        // Stored before the call, because xlnx_dp_change_graphic_fmt reads the format back from
        // the register array.
        return;
    case AV_BUF_OUTPUT_AUDIO_VIDEO_SELECT: r[reg] = value & 0x7f; return;
    case AV_BUF_DITHER_CONFIG: r[reg] = value & 0x7ff; return;
    case AV_BUF_DITHER_CONFIG_MAX:
    case AV_BUF_DITHER_CONFIG_MIN: r[reg] = value & 0xfff; return;
    case AV_BUF_PATTERN_GEN_SELECT: r[reg] = value & 0xffffff03; return;
    case AV_BUF_AUD_VID_CLK_SOURCE: r[reg] = value & 7; return;
    case AV_BUF_SRST_REG: r[reg] = value & 2; return;
    case AV_BUF_AUDIO_CH_CONFIG: r[reg] = value & 3; return;
    default: break;
    }
    if (reg >= AV_CHBUF0 && reg <= AV_CHBUF5) {
        r[reg] = value & 0x7f;
    } else if (reg >= AV_BUF_GRAPHICS_COMP0_SCALE_FACTOR && reg <= AV_BUF_VIDEO_COMP2_SCALE_FACTOR) {
        r[reg] = value & 0xffff;
    } else {
        r[reg] = value;
    }
}

constexpr MemoryRegionOps xlnx_dp_avbufm_ops{
    .read = hook<xlnx_dp_avbufm_read>,
    .write = hook<xlnx_dp_avbufm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Audio mixer ----

uint64_t xlnx_dp_audio_read(XlnxDPState* s, hwaddr offset, unsigned size) {
    const uint64_t word = s->audio_registers[offset >> 2];
    return size < 4 ? word & ((1ull << (size * 8)) - 1) : word;
}

void xlnx_dp_audio_write(XlnxDPState* s, hwaddr offset, uint64_t value, unsigned) {
    const unsigned reg = unsigned(offset >> 2);
    s->audio_registers[reg] = reg == AUDIO_MIXER_META_DATA ? uint32_t(value & 1) : uint32_t(value);
}

constexpr MemoryRegionOps xlnx_dp_audio_ops{
    .read = hook<xlnx_dp_audio_read>,
    .write = hook<xlnx_dp_audio_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Life cycle ----

void xlnx_dp_init(XlnxDPState* s) {
    memory_region_init_container(&s->container, s, "xlnx.v-dp", DP_CONTAINER_SIZE);
    memory_region_init_with_ops(&s->core_iomem, s, &xlnx_dp_ops, s, "xlnx.v-dp.core", 0x3b0);
    memory_region_attach_subregion(&s->container, 0, &s->core_iomem);
    memory_region_init_with_ops(&s->vblend_iomem, s, &xlnx_dp_vblend_ops, s, "xlnx.v-dp.v_blend", 0x1e0);
    memory_region_attach_subregion(&s->container, DP_VBLEND_OFFSET, &s->vblend_iomem);
    memory_region_init_with_ops(&s->avbufm_iomem, s, &xlnx_dp_avbufm_ops, s, "xlnx.v-dp.av_buffer_manager", 0x238);
    memory_region_attach_subregion(&s->container, DP_AVBUF_OFFSET, &s->avbufm_iomem);
    memory_region_init_with_ops(&s->audio_iomem, s, &xlnx_dp_audio_ops, s, "xlnx.v-dp.audio", 0x50);
    memory_region_attach_subregion(&s->container, DP_AUDIO_OFFSET, &s->audio_iomem);
    sysbus_init_mmio(s, &s->container);
    sysbus_init_irq(s, &s->irq);

    s->aux_bus = aux_bus_create(s, "aux");

    s->dpcd = zdev_new(TYPE_DPCD);
    object_property_add_child(s, "dpcd", s->dpcd);
    // The child property added above now keeps the device alive, so the creation reference is
    // given up and s->dpcd remains a plain pointer. The EDID device below follows the same
    // pattern.
    object_unref(s->dpcd);

    s->edid = zdev_new("i2c-ddc");
    i2c_slave_set_address(static_cast<I2CSlave*>(s->edid), DP_EDID_I2C_ADDRESS);
    object_property_add_child(s, "edid", s->edid);
    object_unref(s->edid);

    fifo8_create(&s->rx_fifo, DP_AUX_FIFO_SIZE);
    fifo8_create(&s->tx_fifo, DP_AUX_FIFO_SIZE);
}

// The AUX bus comes up first, because the monitor's two devices are realized onto it: the DPCD on
// the bus itself and the EDID on the I2C bus it carries. If either fails, errp is set and the rest
// is skipped.
void xlnx_dp_realize(XlnxDPState* s, Error** errp) {
    aux_bus_bring_up(s->aux_bus);
    if (!zdev_realize(s->dpcd, s->aux_bus, errp)) {
        return;
    }
    aux_slave_map(AUX_SLAVE(s->dpcd), 0);
    if (!zdev_realize(s->edid, aux_i2c_bus(s->aux_bus), errp)) {
        return;
    }

    s->console = graphic_console_create(s, 0, &xlnx_dp_gfx_ops, s);
    // Until the guest sets a resolution there is no graphics plane, so the DMA draws into the
    // surface the console starts with.
    xlnx_dp_set_dma_target(s, DPDMA_GRAPHICS_CHANNEL, zova_console_current_surface(s->console));

    audio_register_sound_card("xlnx_dp.audio", &s->aud_card);
    // Matches the mixer's output: interleaved 16-bit stereo samples.
    const AudioSettings as{.freq = 44100, .nchannels = 2, .fmt = AUDIO_FORMAT_S16, .endianness = 0};
    s->amixer_output_stream =
        AUD_open_out(&s->aud_card, s->amixer_output_stream, "xlnx_dp.audio.out", s, hook<xlnx_dp_audio_callback>, &as);
    // The voice plays at full volume, as the guest's volume settings are already applied by
    // xlnx_dp_audio_mix.
    AUD_set_out_volume(s->amixer_output_stream, false, 255, 255);
    xlnx_dp_audio_activate(s);

    // The callback captures the device pointer, so the timer must be gone before the device is;
    // unrealize resets it.
    s->vblank.reset(ptimer_init([s] { xlnx_dp_vblank_fire(s); },
                                PTIMER_POLICY_CONTINUOUS_TRIGGER | PTIMER_POLICY_NO_IMMEDIATE_TRIGGER));
    ptimer_transaction_begin(s->vblank.get());
    ptimer_set_freq(s->vblank.get(), DP_VBLANK_HZ);
    ptimer_transaction_commit(s->vblank.get());
}

void xlnx_dp_reset(XlnxDPState* s) {
    std::memset(s->core_registers, 0, sizeof(s->core_registers));
    s->core_registers[DP_VERSION_REGISTER] = 0x04010000;
    s->core_registers[DP_CORE_ID] = 0x01020000;
    s->core_registers[DP_REPLY_STATUS] = 0x10;
    s->core_registers[DP_MSA_TRANSFER_UNIT_SIZE] = 0x40;
    s->core_registers[DP_INIT_WAIT] = 0x20;
    s->core_registers[DP_PHY_RESET] = 0x10003;
    s->core_registers[DP_PHY_STATUS] = 0x43;
    s->core_registers[DP_INTERRUPT_SIGNAL_STATE] = 0x1;
    // Zero bits are unmasked, so only status bits 6 to 11 can raise the line after a reset. The
    // vertical blank (bit 13) and the underflow (bit 21) stay masked until the guest enables them.
    s->core_registers[DP_INT_MASK] = 0xfffff03f;

    s->vblend_registers[V_BLEND_RGB2YCBCR_COEFF0] = 0x1000;
    s->vblend_registers[V_BLEND_RGB2YCBCR_COEFF4] = 0x1000;
    s->vblend_registers[V_BLEND_RGB2YCBCR_COEFF8] = 0x1000;
    s->vblend_registers[V_BLEND_IN1CSC_COEFF0] = 0x1000;
    s->vblend_registers[V_BLEND_IN1CSC_COEFF4] = 0x1000;
    s->vblend_registers[V_BLEND_IN1CSC_COEFF8] = 0x1000;
    s->vblend_registers[V_BLEND_IN2CSC_COEFF0] = 0x1000;
    s->vblend_registers[V_BLEND_IN2CSC_COEFF4] = 0x1000;
    s->vblend_registers[V_BLEND_IN2CSC_COEFF8] = 0x1000;

    s->avbufm_registers[AV_BUF_NON_LIVE_LATENCY] = 0x180;
    s->avbufm_registers[AV_BUF_OUTPUT_AUDIO_VIDEO_SELECT] = 0x8;
    s->avbufm_registers[AV_BUF_DITHER_CONFIG_MAX] = 0xfff;
    for (unsigned reg = AV_BUF_GRAPHICS_COMP0_SCALE_FACTOR; reg <= AV_BUF_LIVE_GFX_COMP2_SF; reg++) {
        // The live video configuration register lies in the middle of the range but is no scale
        // factor, so it is left out.
        if (reg != AV_BUF_LIVE_VID_CONFIG) {
            s->avbufm_registers[reg] = 0x10101;
        }
    }

    std::memset(s->audio_registers, 0, sizeof(s->audio_registers));
    // Drops what is left of the last mix, so the next callback fetches new audio.
    s->byte_left = 0;

    // The transmitter is disabled again, so the vertical blank stops with it.
    if (s->vblank) {
        xlnx_dp_vblank_run(s, false);
    }
    fifo8_empty_out(&s->rx_fifo);
    // The resolution registers are zero by now, so this only derives the formats from the format
    // register; the existing planes and the picture on the console stay.
    xlnx_dp_change_graphic_fmt(s);
    xlnx_dp_update_irq(s);
}

void xlnx_dp_unrealize(XlnxDPState* s) {
    // The DMA may outlive the device: it must not copy into the planes or buffers any more.
    for (uint8_t channel :
         {DPDMA_VIDEO_CHANNEL, DPDMA_GRAPHICS_CHANNEL, DPDMA_AUDIO_CHANNEL_0, DPDMA_AUDIO_CHANNEL_1}) {
        // This must precede the release of the planes below, as the DMA holds their raw addresses.
        xlnx_dp_set_dma_target(s, channel, nullptr);
    }
    s->vblank.reset();
    // The voice belongs to the card, so it is closed before the card is unregistered.
    AUD_close_out(&s->aud_card, s->amixer_output_stream);
    s->amixer_output_stream = nullptr;
    audio_unregister_sound_card(&s->aud_card);

    // The console frees the surface it shows when it is detached; the other planes are ours.
    DisplaySurface* current = zova_console_current_surface(s->console);
    for (DisplaySurface** plane : {&s->g_plane, &s->v_plane, &s->bout_plane}) {
        if (*plane && *plane != current) {
            zova_release_displaysurface(*plane);
        }
        *plane = nullptr;
    }
    // Comes after the loop, which has to ask the console for its current surface to know which
    // plane not to release.
    graphic_console_detach(s->console);
    s->console = nullptr;
}

// ---- Tables and type ----

constexpr Property xlnx_dp_properties[] = {
    PROPERTY_LINK(XlnxDPState, dpdma, "dpdma", TYPE_XLNX_DPDMA),
};

constexpr VMStateField xlnx_dp_fields[] = {
    VMSTATE(XlnxDPState, core_registers),   VMSTATE(XlnxDPState, avbufm_registers),
    VMSTATE(XlnxDPState, vblend_registers), VMSTATE(XlnxDPState, audio_registers),
    VMSTATE(XlnxDPState, vblank).since(1),
};
// Streams of version 0 are still accepted; the timer field is expected from version 1 on.
constexpr VMStateDescription vmstate_xlnx_dp{
    .name = TYPE_XLNX_DP, .version_id = 2, .minimum_version_id = 0, .fields = xlnx_dp_fields};

void xlnx_dp_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<xlnx_dp_realize>;
    dc->unrealize = hook<xlnx_dp_unrealize>;
    dc->reset = hook<xlnx_dp_reset>;
    dc->vmsd = &vmstate_xlnx_dp;
    device_class_set_props(dc, xlnx_dp_properties);
}

const TypeRegistration<XlnxDPState> xlnx_dp_type{{
    .name = TYPE_XLNX_DP,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xlnx_dp_init>,
    .class_init = hook<xlnx_dp_class_init>,
}};

}  // namespace

// Scales and adds two inputs of 16-bit samples and returns the number of bytes ready in out.
// Counts are in bytes, while samples is the capacity of every buffer in values. The volume for in0
// is in the low half of volumes and that for in1 in the high half. With 0x10002000 the gains are
// 8192 and 4096, so samples of 1000 and 500 give 1000 + 250 = 1250.
size_t xlnx_dp_audio_mix(const int16_t* in0, size_t c0, const int16_t* in1, size_t c1, uint32_t volumes, int64_t* temp,
                         int16_t* out, size_t samples) {
    // The DMA delivers no more than a buffer holds; a larger count is cut to it.
    c0 = std::min(c0, samples * sizeof(int16_t));
    c1 = std::min(c1, samples * sizeof(int16_t));
    const int64_t g0 = volumes & 0xffff;
    const int64_t g1 = volumes >> 16;
    size_t unplayed = 0;
    if (c0 && g0) {
        for (size_t i = 0; i < c0 / 2; i++) {
            // The product is 64-bit because a sample of 32767 at the largest gain, 65535, only
            // just fits in 32 bits, and the sum of two scaled samples would not.
            temp[i] = int64_t(in0[i]) * g0 / DP_AUDIO_UNITY_GAIN;
        }
        unplayed = c0;
    } else {
        // Input 0 adds nothing, but temp still holds the previous mix. As many values as input 1
        // can add to are cleared.
        std::fill_n(temp, c1 / 2, 0);
    }
    // Input 1 is added if it is alone or has the same length as input 0. With unequal lengths,
    // such as 4096 and 2048 bytes, it is left out and an audible input 0 plays by itself.
    if (c1 && g1 && (c0 == 0 || c0 == c1)) {
        for (size_t i = 0; i < c1 / 2; i++) {
            temp[i] += int64_t(in1[i]) * g1 / DP_AUDIO_UNITY_GAIN;
        }
        unplayed = c1;
    }
    for (size_t i = 0; i < unplayed / 2; i++) {
        // Sums outside the 16-bit range are limited instead of wrapping: 30000 + 10000 becomes
        // 32767. The lower limit is -32767, so the range is symmetric.
        out[i] = int16_t(std::clamp<int64_t>(temp[i], -32767, 32767));
    }
    return unplayed;
}

}  // namespace zova
