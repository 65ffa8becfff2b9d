// The audio playback block of the Marvell 88W8618: a ring buffer in guest memory in two halves, which it reads
// one at a time, as its WM8750 codec asks for data, converting them to 16-bit stereo and flagging each half.

#include <algorithm>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/audio/wm8750.h"
#include "hw/i2c/i2c.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Feeds the WM8750 from guest memory when the codec asks for data: the callback reads one half of
// the ring, widens it to 16-bit stereo in output space reserved from the codec, and flushes it.
// The guest sets format, ring address, ring size and clock through registers, and the write
// handler stores them for the next callback to pick up. Position, free-space mark and status bits
// are shared by both paths, and a restart of the stream zeroes the first two together. Realize
// needs the codec link before it can hook the callback.
enum : hwaddr {
    MP_AUDIO_PLAYBACK_MODE = 0x00,
    MP_AUDIO_CLOCK_DIV = 0x18,
    MP_AUDIO_IRQ_STATUS = 0x20,
    MP_AUDIO_IRQ_ENABLE = 0x24,
    MP_AUDIO_TX_START_LO = 0x28,
    MP_AUDIO_TX_THRESHOLD = 0x2c,
    MP_AUDIO_TX_STATUS = 0x38,
    MP_AUDIO_TX_START_HI = 0x40,
};

// Status bits that double as masks against irq_enable. HALF is set once the first half of the ring
// has gone to the codec, FULL once the second has.
constexpr uint32_t MP_AUDIO_TX_HALF = 1 << 6;
constexpr uint32_t MP_AUDIO_TX_FULL = 1 << 7;

constexpr uint32_t MP_AUDIO_16BIT_SAMPLE = 1 << 0;
constexpr uint32_t MP_AUDIO_PLAYBACK_EN = 1 << 7;
constexpr uint32_t MP_AUDIO_CLOCK_24MHZ = 1 << 9;
constexpr uint32_t MP_AUDIO_MONO = 1 << 14;

/// The codec's output buffer.
constexpr uint32_t CODEC_BUFFER = 4096;

struct MV88W8618AudioState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    uint32_t playback_mode = 0;
    uint32_t status = 0;
    uint32_t irq_enable = 0;
    // Put together from two 16-bit register writes and then copied to target_buffer, which is the
    // address the callback reads from.
    uint32_t phys_buf = 0;
    uint32_t target_buffer = 0;
    // Ring size in bytes, twice the block that one callback moves. A register value of 511 gives
    // (511 + 1) * 4 = 2048, so blocks of 1024.
    uint32_t threshold = 0;
    uint32_t play_pos = 0;
    // Free codec space, in guest bytes, left after the last block. The next block waits until the
    // space has grown by a whole block beyond this, which paces the ring at the codec's speed:
    // 4096 free less a block of 1024 leaves 3072, so the next one goes at 4096 again.
    uint32_t last_free = 0;
    uint32_t clock_div = 0;
    I2CSlave* wm = nullptr;
};

// Moves at most one block a call. The early returns come before any state changes, so a later
// request tries the same half again.
void mv88w8618_audio_callback(MV88W8618AudioState* s, int free_out, int) {
    if (!(s->playback_mode & MP_AUDIO_PLAYBACK_EN)) {
        return;
    }
    // Scales the codec's free count to guest bytes, doubling for 16-bit and again for stereo: 1024
    // becomes 4096 in 16-bit stereo and stays 1024 in 8-bit mono.
    int free = free_out;
    if (s->playback_mode & MP_AUDIO_16BIT_SAMPLE) {
        free <<= 1;
    }
    if (!(s->playback_mode & MP_AUDIO_MONO)) {
        free <<= 1;
    }
    const uint32_t block = s->threshold / 2;
    // Signed 64-bit arithmetic lets the difference go negative when the space has shrunk below
    // last_free; unsigned, it would wrap to a huge number and pass. The second test keeps the
    // block within buf.
    if (int64_t(free) - int64_t(s->last_free) < int64_t(block) || block > 4096) {
        return;
    }
    // What the block becomes in the codec's 16-bit stereo samples: it must fit the codec's buffer.
    uint32_t samples;
    if (s->playback_mode & MP_AUDIO_16BIT_SAMPLE) {
        samples = (s->playback_mode & MP_AUDIO_MONO) ? block / 2 : block / 4;
    } else {
        samples = (s->playback_mode & MP_AUDIO_MONO) ? block : block / 2;
    }
    // The limit on the block is not enough, as 8-bit mono grows fourfold: a block of 2048 makes
    // 2048 samples, or 8192 bytes, and is refused. In 16-bit stereo a block of 4096 just fits.
    if (samples * 4 > CODEC_BUFFER) {
        return;
    }
    uint8_t buf[4096];
    address_space_read_bytes(&system_address_space, s->target_buffer + s->play_pos, MEMTXATTRS_UNSPECIFIED,
                             {buf, block});
    // Samples that the codec already holds go out first, so that the whole buffer is free for the block.
    wm8750_flush_output(s->wm);
    auto* code = static_cast<uint8_t*>(wm8750_reserve_output(s->wm, int(samples)));
    if (s->playback_mode & MP_AUDIO_16BIT_SAMPLE) {
        if (s->playback_mode & MP_AUDIO_MONO) {
            for (uint32_t pos = 0; pos < block; pos += 2) {
                memcpy(code, buf + pos, 2);
                memcpy(code + 2, buf + pos, 2);
                code += 4;
            }
        } else {
            memcpy(code, buf, block);
        }
    } else {
        if (s->playback_mode & MP_AUDIO_MONO) {
            for (uint32_t pos = 0; pos < block; pos++) {
                // The byte becomes the high half of the sample, 0x40 turning into 0x4000, with no
                // change of sign convention. Mono stores it twice, for left and right.
                const uint16_t v = uint16_t(buf[pos] << 8);
                store_le<uint16_t>(code, v);
                store_le<uint16_t>(code + 2, v);
                code += 4;
            }
        } else {
            for (uint32_t pos = 0; pos < block; pos += 2) {
                store_le<uint16_t>(code, uint16_t(buf[pos] << 8));
                store_le<uint16_t>(code + 2, uint16_t(buf[pos + 1] << 8));
                code += 4;
            }
        }
    }
    wm8750_flush_output(s->wm);
    s->last_free = uint32_t(free) - block;
    // The position alternates between 0 and block, so its old value tells which half was just
    // played.
    if (s->play_pos == 0) {
        s->status |= MP_AUDIO_TX_HALF;
        s->play_pos = block;
    } else {
        s->status |= MP_AUDIO_TX_FULL;
        s->play_pos = 0;
    }
    if (s->status & s->irq_enable) {
        zova_irq_raise(s->irq);
    }
}

// Bits 8 to 15 of the divider, plus one, divide the base rate, so the divisor runs from 1 to 256.
// With the 24 MHz bit, 0x0700 gives 384000 / 8 = 48000; without it, 0x0300 gives 176400 / 4 =
// 44100.
void mv88w8618_audio_clock_update(MV88W8618AudioState* s) {
    const int base = (s->playback_mode & MP_AUDIO_CLOCK_24MHZ) ? 384000 : 176400;
    wm8750_set_ext_clock(s->wm, base / int(((s->clock_div >> 8) & 0xff) + 1));
}

uint64_t mv88w8618_audio_read(MV88W8618AudioState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case MP_AUDIO_PLAYBACK_MODE: return s->playback_mode;
    case MP_AUDIO_CLOCK_DIV: return s->clock_div;
    case MP_AUDIO_IRQ_STATUS: return s->status;
    case MP_AUDIO_IRQ_ENABLE: return s->irq_enable;
    // Reported in 32-bit words: position 1024 reads as 256.
    case MP_AUDIO_TX_STATUS: return s->play_pos >> 2;
    default: return 0;
    }
}

void mv88w8618_audio_write(MV88W8618AudioState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case MP_AUDIO_PLAYBACK_MODE:
        // Only the change from off to on restarts the stream; rewriting the mode while playing
        // keeps the position and pending status. Device reset clears the mode, so the next enable
        // counts as such a change.
        if ((value & MP_AUDIO_PLAYBACK_EN) && !(s->playback_mode & MP_AUDIO_PLAYBACK_EN)) {
            s->status = 0;
            s->last_free = 0;
            s->play_pos = 0;
        }
        // Stored before the clock update, which picks its base rate from the new mode.
        s->playback_mode = value;
        mv88w8618_audio_clock_update(s);
        break;
    case MP_AUDIO_CLOCK_DIV:
        s->clock_div = value;
        s->last_free = 0;
        s->play_pos = 0;
        mv88w8618_audio_clock_update(s);
        break;
    // Writing a 1 clears that bit: 0x40 drops HALF and leaves FULL pending.
    case MP_AUDIO_IRQ_STATUS: s->status &= ~value; break;
    case MP_AUDIO_IRQ_ENABLE:
        s->irq_enable = value;
        // A status bit that is already pending raises the interrupt as soon as it is enabled.
        if (s->status & s->irq_enable) {
            zova_irq_raise(s->irq);
        }
        break;
    case MP_AUDIO_TX_START_LO:
        // Replaces the low 16 bits and keeps the high ones. The two address halves may come in
        // either order, since each write refreshes target_buffer and restarts the ring.
        s->phys_buf = (s->phys_buf & 0xffff0000) | (value & 0xffff);
        s->target_buffer = s->phys_buf;
        s->play_pos = 0;
        s->last_free = 0;
        break;
    case MP_AUDIO_TX_THRESHOLD: s->threshold = (value + 1) * 4; break;
    case MP_AUDIO_TX_START_HI:
        s->phys_buf = (s->phys_buf & 0xffff) | (value << 16);
        s->target_buffer = s->phys_buf;
        s->play_pos = 0;
        s->last_free = 0;
        break;
    default: break;
    }
}

void mv88w8618_audio_reset(Device* dev) {
    auto* s = static_cast<MV88W8618AudioState*>(dev);
    s->playback_mode = 0;
    s->status = 0;
    s->irq_enable = 0;
    s->clock_div = 0;
    s->threshold = 0;
    s->phys_buf = 0;
}

constexpr MemoryRegionOps mv88w8618_audio_ops{
    .read = hook<mv88w8618_audio_read>,
    .write = hook<mv88w8618_audio_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void mv88w8618_audio_instance_init(MV88W8618AudioState* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &mv88w8618_audio_ops, s, "audio", 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
}

// The callback and the clock update use the codec without testing it, so a missing link fails
// realize here, before the callback is hooked.
void mv88w8618_audio_realize(Device* dev, Error** errp) {
    auto* s = static_cast<MV88W8618AudioState*>(dev);
    if (!s->wm) {
        error_set_msg(errp, "mv88w8618_audio: the \"wm8750\" link is not set");
        return;
    }
    wm8750_set_data_request_cb(s->wm, {mv88w8618_audio_callback, s});
}

int mv88w8618_audio_post_load(MV88W8618AudioState* s, int) {
    // The position is an offset into a ring of `threshold` bytes.
    if (s->play_pos > s->threshold) {
        return -EINVAL;
    }
    return 0;
}

// The codec link and the interrupt line are wiring made when the machine is built, so they stay
// out of the saved state.
constexpr VMStateField mv88w8618_audio_fields[] = {
    VMSTATE(MV88W8618AudioState, playback_mode), VMSTATE(MV88W8618AudioState, status),
    VMSTATE(MV88W8618AudioState, irq_enable),    VMSTATE(MV88W8618AudioState, phys_buf),
    VMSTATE(MV88W8618AudioState, target_buffer), VMSTATE(MV88W8618AudioState, threshold),
    VMSTATE(MV88W8618AudioState, play_pos),      VMSTATE(MV88W8618AudioState, last_free),
    VMSTATE(MV88W8618AudioState, clock_div),
};

constexpr VMStateDescription mv88w8618_audio_vmstate{
    .name = "mv88w8618_audio",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<mv88w8618_audio_post_load>,
    .fields = mv88w8618_audio_fields,
};

constexpr Property mv88w8618_audio_properties[] = {PROPERTY_LINK(MV88W8618AudioState, wm, "wm8750", "wm8750")};

void mv88w8618_audio_class_init(DeviceClass* dc) {
    dc->realize = mv88w8618_audio_realize;
    dc->reset = mv88w8618_audio_reset;
    dc->vmsd = &mv88w8618_audio_vmstate;
    dc->user_creatable = false;
    device_class_set_props(dc, mv88w8618_audio_properties);
}

const TypeRegistration<MV88W8618AudioState> mv88w8618_audio_type{{
    .name = "mv88w8618_audio",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mv88w8618_audio_instance_init>,
    .class_init = hook<mv88w8618_audio_class_init>,
}};

}  // namespace
}  // namespace zova
