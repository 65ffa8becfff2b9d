// The TSC2102 and TSC2301: a resistive touchscreen controller and 12-bit ADC whose conversions a timer stands
// in for, a stereo DAC that plays through an output voice fed over I2S, and on the TSC2301 a 16-key keypad.
// Three register pages (data, control, audio) are reached by a command word and a data word.

#include "hw/input/tsc210x.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/async/timer.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/audio/audio.h"
#include "hw/audio/i2s_codec.h"
#include "hw/input/mouse_transform.h"
#include "hw/ssi/uwire.h"
#include "machine/device/irq.h"
#include "machine/device/reset.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr int FIFO_SIZE = 16384;

struct TSC210xState {
    const VMStateDescription* vmsd = nullptr;
    LegacyMouseEntry* mouse = nullptr;
    IRQ* pint = nullptr;
    IRQ* kbint = nullptr;
    IRQ* davint = nullptr;
    Timer timer;
    ZovaSoundCard card;
    UWireSlave chip;
    I2SCodec codec;
    uint8_t in_fifo[FIFO_SIZE] = {};
    uint8_t out_fifo[FIFO_SIZE] = {};
    uint16_t model = 0;

    int32_t x = 0, y = 0;
    bool pressure = false;

    uint8_t page = 0, offset = 0;
    uint16_t dav = 0;

    bool state = false;
    bool irq = false;
    bool command = false;
    bool busy = false;
    bool enabled = false;
    bool host_mode = false;
    uint8_t function = 0, nextfunction = 0;
    uint8_t precision = 0, nextprecision = 0;
    uint8_t filter = 0;
    uint8_t pin_func = 0;
    uint8_t ref = 0;
    uint8_t timing = 0;
    uint8_t noise = 0;

    uint16_t audio_ctrl1 = 0;
    uint16_t audio_ctrl2 = 0;
    uint16_t audio_ctrl3 = 0;
    uint16_t pll[3] = {};
    uint16_t volume = 0;
    int64_t volume_change = 0;
    bool softstep = false;
    uint16_t dac_power = 0;
    int64_t powerdown = 0;
    uint16_t filter_data[0x14] = {};

    const char* name = nullptr;
    SWVoiceOut* dac_voice = nullptr;
    int i2s_rx_rate = 0;
    int i2s_tx_rate = 0;

    int32_t tr[8] = {};

    struct {
        uint16_t down = 0;
        uint16_t mask = 0;
        int scan = 0;
        int debounce = 0;
        int mode = 0;
        int intr = 0;
    } kb;
    int64_t now = 0;
};

struct TSC210xRateInfo {
    int rate;
    int dsor;
    int fsref;
};

// { rate, dsor, fsref }
constexpr TSC210xRateInfo tsc210x_rates[] = {
    // Fsref / 6.0
    {7350, 63, 1},
    {8000, 63, 0},
    // Fsref / 6.0
    {7350, 54, 1},
    {8000, 54, 0},
    // Fsref / 5.0
    {8820, 45, 1},
    {9600, 45, 0},
    // Fsref / 4.0
    {11025, 36, 1},
    {12000, 36, 0},
    // Fsref / 3.0
    {14700, 27, 1},
    {16000, 27, 0},
    // Fsref / 2.0
    {22050, 18, 1},
    {24000, 18, 0},
    // Fsref / 1.5
    {29400, 9, 1},
    {32000, 9, 0},
    // Fsref
    {44100, 0, 1},
    {48000, 0, 0},
};

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

constexpr int resolution[4] = {12, 8, 10, 12};

uint16_t tsc_cut(const TSC210xState* s, int value) { return uint16_t(value >> (16 - resolution[s->precision])); }

uint16_t x_transform(const TSC210xState* s) {
    return uint16_t(tsc_cut(s, mouse_transform_panel_x(s->tr, s->x, s->y)) + (s->noise & 3));
}

uint16_t y_transform(TSC210xState* s) {
    return uint16_t(tsc_cut(s, mouse_transform_panel_y(s->tr, s->x, s->y)) ^ (s->noise & 3));
}

uint16_t z1_transform(const TSC210xState* s) {
    return uint16_t(tsc_cut(s, (400 - (s->x >> 7) + (int(s->pressure) << 10)) << 4) - (s->noise & 3));
}

uint16_t z2_transform(const TSC210xState* s) {
    return uint16_t(tsc_cut(s, (4000 + (s->y >> 7) - (int(s->pressure) << 10)) << 4) | (s->noise & 3));
}

constexpr uint16_t mode_regs[16] = {
    0x0000,  // ADC disabled
    0x0600,  // X, Y scan
    0x0780,  // X, Y, Z scan
    0x0400,  // X
    0x0200,  // Y
    0x0180,  // Z
    0x0040,  // BAT1
    0x0030,  // BAT2
    0x0010,  // AUX
    0x0010,  // AUX scan
    0x0004,  // TEMP1
    0x0070,  // Port scan
    0x0002,  // TEMP2
    0x0000,  // driver settings
    0x0000, 0x0000,
};

void tsc210x_reset(TSC210xState* s) {
    s->state = false;
    s->pin_func = 2;
    s->enabled = false;
    s->busy = false;
    s->nextfunction = 0;
    s->ref = 0;
    s->timing = 0;
    s->irq = false;
    s->dav = 0;

    s->audio_ctrl1 = 0x0000;
    s->audio_ctrl2 = 0x4410;
    s->audio_ctrl3 = 0x0000;
    s->pll[0] = 0x1004;
    s->pll[1] = 0x0000;
    s->pll[2] = 0x1fff;
    s->volume = 0xffff;
    s->dac_power = 0x8540;
    s->softstep = true;
    s->volume_change = 0;
    s->powerdown = 0;
    static constexpr uint16_t filters[10] = {0x6be3, 0x9666, 0x675d, 0x6be3, 0x9666,
                                             0x675d, 0x7d83, 0x84ee, 0x7d83, 0x84ee};
    for (int i = 0; i < 20; i++) {
        s->filter_data[i] = filters[i % 10];
    }

    s->i2s_tx_rate = 0;
    s->i2s_rx_rate = 0;

    s->kb.scan = 1;
    s->kb.debounce = 0;
    s->kb.mask = 0x0000;
    s->kb.mode = 3;
    s->kb.intr = 0;

    zova_set_irq(s->pint, !s->irq);
    zova_set_irq(s->davint, !s->dav);
    zova_irq_raise(s->kbint);
}

void tsc210x_out_flush(TSC210xState* s, int len) {
    uint8_t* data = s->codec.out.fifo + s->codec.out.start;
    uint8_t* end = data + len;
    while (data < end) {
        const size_t n = AUD_write_out(s->dac_voice, data, size_t(end - data));
        if (!n) {
            break;
        }
        data += n;
    }
    s->codec.out.len -= len;
    if (s->codec.out.len) {
        memmove(s->codec.out.fifo, end, size_t(s->codec.out.len));
    }
    s->codec.out.start = 0;
}

void tsc210x_audio_out_cb(TSC210xState* s, int free_b) {
    if (s->codec.out.len >= free_b) {
        tsc210x_out_flush(s, free_b);
        return;
    }
    s->codec.out.size = std::min(free_b, FIFO_SIZE);
    zova_irq_raise(s->codec.tx_start);
}

void tsc2102_audio_rate_update(TSC210xState* s) {
    s->codec.tx_rate = 0;
    s->codec.rx_rate = 0;
    if (s->dac_power & (1 << 15)) {  // PWDNC
        return;
    }
    for (const TSC210xRateInfo& rate : tsc210x_rates) {
        if (rate.dsor == (s->audio_ctrl1 & 0x3f) && rate.fsref == ((s->audio_ctrl3 >> 13) & 1)) {
            s->codec.tx_rate = rate.rate;
            return;
        }
    }
    log_guest_error("tsc2102_audio_rate_update: unknown sampling rate configured\n");
}

void tsc2102_audio_output_update(TSC210xState* s) {
    if (s->dac_voice) {
        tsc210x_out_flush(s, s->codec.out.len);
        s->codec.out.size = 0;
        AUD_set_out_active(s->dac_voice, false);
        AUD_close_out(&s->card, s->dac_voice);
        s->dac_voice = nullptr;
    }
    s->codec.cts = 0;

    const bool enable = !(s->dac_power & (1 << 15)) && !(s->dac_power & (1 << 10));  // PWDNC, DAODRC
    if (!enable || !s->codec.tx_rate) {
        return;
    }
    // The DAC plays at its own rate even when the serial port generates the clock.
    AudioSettings fmt;
    fmt.endianness = 0;
    fmt.fmt = AUDIO_FORMAT_S16;
    fmt.freq = s->codec.tx_rate;
    fmt.nchannels = 2;
    s->dac_voice = AUD_open_out(&s->card, s->dac_voice, "tsc2102.sink", s, hook<tsc210x_audio_out_cb>, &fmt);
    if (s->dac_voice) {
        s->codec.cts = 1;
        AUD_set_out_active(s->dac_voice, true);
    }
}

uint16_t tsc2102_data_register_read(TSC210xState* s, int reg) {
    switch (reg) {
    case 0x00:  // X
        s->dav &= 0xfbff;
        return x_transform(s);
    case 0x01:  // Y
        s->noise++;
        s->dav &= 0xfdff;
        return y_transform(s);
    case 0x02:  // Z1
        s->dav &= 0xfeff;
        return z1_transform(s);
    case 0x03:  // Z2
        s->dav &= 0xff7f;
        return z2_transform(s);
    case 0x04:  // KPData
        if ((s->model & 0xff00) == 0x2300) {
            if (s->kb.intr && (s->kb.mode & 2)) {
                s->kb.intr = 0;
                zova_irq_raise(s->kbint);
            }
            return s->kb.down;
        }
        return 0xffff;
    case 0x05:  // BAT1
        s->dav &= 0xffbf;
        return uint16_t(tsc_cut(s, 0x8660) + (s->noise & 6));
    case 0x06:  // BAT2
        s->dav &= 0xffdf;
        return 0;
    case 0x07:  // AUX1
        s->dav &= 0xffef;
        return tsc_cut(s, 0x35c0);
    case 0x08:  // AUX2
        s->dav &= 0xfff7;
        return 0xffff;
    case 0x09:  // TEMP1
        s->dav &= 0xfffb;
        return uint16_t(tsc_cut(s, 0x8c70) - (s->noise & 5));
    case 0x0a:  // TEMP2
        s->dav &= 0xfffd;
        return uint16_t(tsc_cut(s, 0xa5b0) ^ (s->noise & 3));
    case 0x0b:  // DAC
        s->dav &= 0xfffe;
        return 0xffff;
    default: log_guest_error("tsc2102_data_register_read: no such register: 0x%02x\n", reg); return 0xffff;
    }
}

uint16_t tsc2102_control_register_read(TSC210xState* s, int reg) {
    const bool tsc2301 = (s->model & 0xff00) == 0x2300;
    switch (reg) {
    case 0x00:  // TSC ADC
        return uint16_t((s->pressure << 15) | ((!s->busy) << 14) | (s->nextfunction << 10) | (s->nextprecision << 8) |
                        s->filter);
    case 0x01:  // Status / Keypad Control
        if (!tsc2301) {
            return uint16_t((s->pin_func << 14) | ((!s->enabled) << 13) | (s->host_mode << 12) | ((!!s->dav) << 11) |
                            s->dav);
        }
        return uint16_t((s->kb.intr << 15) | ((s->kb.scan || !s->kb.down) << 14) | (s->kb.debounce << 11));
    case 0x02:  // DAC Control
        if (tsc2301) {
            return s->dac_power & 0x8000;
        }
        break;
    case 0x03:  // Reference
        return s->ref;
    case 0x04:  // Reset
        return 0xffff;
    case 0x05:  // Configuration
        return s->timing;
    case 0x06:  // Secondary configuration
        if (tsc2301) {
            return uint16_t(((!s->dav) << 15) | ((s->kb.mode & 1) << 14) | s->pll[2]);
        }
        break;
    case 0x10:  // Keypad Mask
        if (tsc2301) {
            return s->kb.mask;
        }
        break;
    default: break;
    }
    log_guest_error("tsc2102_control_register_read: no such register: 0x%02x\n", reg);
    return 0xffff;
}

uint16_t tsc2102_audio_register_read(TSC210xState* s, int reg) {
    switch (reg) {
    case 0x00: return s->audio_ctrl1;  // Audio Control 1
    case 0x01: return 0xff00;
    case 0x02: return s->volume;  // DAC Volume Control
    case 0x03: return 0x8b00;
    case 0x04: {  // Audio Control 2
        int l_ch = 1;
        int r_ch = 1;
        if (s->softstep && !(s->dac_power & (1 << 10))) {
            l_ch = now_ns() > s->volume_change + 50;
            r_ch = now_ns() > s->volume_change + 50;
        }
        return uint16_t(s->audio_ctrl2 | (l_ch << 3) | (r_ch << 2));
    }
    case 0x05: {  // Stereo DAC Power Control
        return uint16_t(0x2aa0 | s->dac_power | (((s->dac_power & (1 << 10)) && now_ns() > s->powerdown + 50) << 6));
    }
    case 0x06: {  // Audio Control 3
        const uint16_t val = s->audio_ctrl3 | 0x0001;
        s->audio_ctrl3 &= 0xff3f;
        return val;
    }
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x0e:
    case 0x0f:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1a:  // Bass boost filter coefficients
        return s->filter_data[reg - 0x07];
    case 0x1b: return s->pll[0];                       // PLL Programmability 1
    case 0x1c: return s->pll[1];                       // PLL Programmability 2
    case 0x1d: return uint16_t((!s->softstep) << 14);  // Audio Control 4
    default: log_guest_error("tsc2102_audio_register_read: no such register: 0x%02x\n", reg); return 0xffff;
    }
}

void tsc2102_data_register_write(TSC210xState*, int reg, uint16_t) {
    switch (reg) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0a: return;
    default: log_guest_error("tsc2102_data_register_write: no such register: 0x%02x\n", reg); return;
    }
}

void tsc2102_control_register_write(TSC210xState* s, int reg, uint16_t value) {
    const bool tsc2301 = (s->model & 0xff00) == 0x2300;
    switch (reg) {
    case 0x00:  // TSC ADC
        s->host_mode = value >> 15;
        s->enabled = !(value & 0x4000);
        if (s->busy && !s->enabled) {
            timer_cancel(&s->timer);
        }
        s->busy = s->busy && s->enabled;
        s->nextfunction = (value >> 10) & 0xf;
        s->nextprecision = (value >> 8) & 3;
        s->filter = value & 0xff;
        return;
    case 0x01:  // Status / Keypad Control
        if (!tsc2301) {
            s->pin_func = value >> 14;
        } else {
            s->kb.scan = (value >> 14) & 1;
            s->kb.debounce = (value >> 11) & 7;
            if (s->kb.intr && s->kb.scan) {
                s->kb.intr = 0;
                zova_irq_raise(s->kbint);
            }
        }
        return;
    case 0x02:  // DAC Control
        if (tsc2301) {
            s->dac_power &= 0x7fff;
            s->dac_power |= 0x8000 & value;
            return;
        }
        break;
    case 0x03:  // Reference
        s->ref = value & 0x1f;
        return;
    case 0x04:  // Reset
        if (value == 0xbb00) {
            if (s->busy) {
                timer_cancel(&s->timer);
            }
            tsc210x_reset(s);
        } else {
            log_guest_error("tsc2102_control_register_write: wrong value written into RESET\n");
        }
        return;
    case 0x05:  // Configuration
        s->timing = value & 0x3f;
        if (value & ~0x3f) {
            log_guest_error("tsc2102_control_register_write: wrong value written into CONFIG\n");
        }
        return;
    case 0x06:  // Secondary configuration
        if (tsc2301) {
            s->pll[2] = value;
            s->kb.mode = value >> 14;
            return;
        }
        break;
    case 0x10:  // Keypad Mask
        if (tsc2301) {
            s->kb.mask = value;
            return;
        }
        break;
    default: break;
    }
    log_guest_error("tsc2102_control_register_write: no such register: 0x%02x\n", reg);
}

void audio_message(const char* what) {
    log_guest_error("tsc2102_audio_register_write: wrong value written into %s\n", what);
}

void tsc2102_audio_register_write(TSC210xState* s, int reg, uint16_t value) {
    switch (reg) {
    case 0x00:  // Audio Control 1
        s->audio_ctrl1 = value & 0x0f3f;
        if ((value & ~0x0f3f) || ((value & 7) != ((value >> 3) & 7))) {
            audio_message("Audio 1");
        }
        tsc2102_audio_rate_update(s);
        tsc2102_audio_output_update(s);
        return;
    case 0x01:
        if (value != 0xff00) {
            audio_message("reg 0x01");
        }
        return;
    case 0x02:  // DAC Volume Control
        s->volume = value;
        s->volume_change = now_ns();
        return;
    case 0x03:
        if (value != 0x8b00) {
            audio_message("reg 0x03");
        }
        return;
    case 0x04:  // Audio Control 2
        s->audio_ctrl2 = value & 0xf7f2;
        if (value & ~0xf7fd) {
            audio_message("Audio 2");
        }
        return;
    case 0x05:  // Stereo DAC Power Control
        if ((value & ~s->dac_power) & (1 << 10)) {
            s->powerdown = now_ns();
        }
        s->dac_power = value & 0x9543;
        if ((value & ~0x9543) != 0x2aa0) {
            audio_message("Power");
        }
        tsc2102_audio_rate_update(s);
        tsc2102_audio_output_update(s);
        return;
    case 0x06:  // Audio Control 3
        s->audio_ctrl3 &= 0x00c0;
        s->audio_ctrl3 |= value & 0xf800;
        if (value & ~0xf8c7) {
            audio_message("Audio 3");
        }
        tsc2102_audio_output_update(s);
        return;
    case 0x07:
    case 0x08:
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x0e:
    case 0x0f:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x19:
    case 0x1a:  // Bass boost filter coefficients
        s->filter_data[reg - 0x07] = value;
        return;
    case 0x1b:  // PLL Programmability 1
        s->pll[0] = value & 0xfffc;
        if (value & ~0xfffc) {
            audio_message("PLL 1");
        }
        return;
    case 0x1c:  // PLL Programmability 2
        s->pll[1] = value & 0xfffc;
        if (value & ~0xfffc) {
            audio_message("PLL 2");
        }
        return;
    case 0x1d:  // Audio Control 4
        s->softstep = !(value & 0x4000);
        if (value & ~0x4000) {
            audio_message("Audio 4");
        }
        return;
    default: log_guest_error("tsc2102_audio_register_write: no such register: 0x%02x\n", reg); return;
    }
}

// This handles most of the chip logic.
void tsc210x_pin_update(TSC210xState* s) {
    bool pin_state = false;
    switch (s->pin_func) {
    case 0: pin_state = s->pressure; break;
    case 1: pin_state = !!s->dav; break;
    case 2:
    default: pin_state = s->pressure && !s->dav; break;
    }
    if (!s->enabled) {
        pin_state = false;
    }
    if (pin_state != s->irq) {
        s->irq = pin_state;
        zova_set_irq(s->pint, !s->irq);
    }

    switch (s->nextfunction) {
    case 0x1:  // X, Y scan
    case 0x2:  // X, Y, Z scan
        if (!s->pressure) {
            return;
        }
        break;
    case 0x3:
    case 0x4:
    case 0x5:  // X, Y, Z
        if (!s->pressure) {
            return;
        }
        [[fallthrough]];
    case 0x6:
    case 0x7:
    case 0x8:
    case 0xa:
    case 0xc:  // BAT1, BAT2, AUX, TEMP1, TEMP2
        if (s->dav) {
            s->enabled = false;
        }
        break;
    case 0x9:  // AUX scan
    case 0xb:  // Port scan
        break;
    default: return;  // ADC disabled or driver settings
    }

    if (!s->enabled || s->busy || s->dav) {
        return;
    }
    s->busy = true;
    s->precision = s->nextprecision;
    s->function = s->nextfunction;
    const int64_t expires = now_ns() + (1000000000 >> 10);
    timer_arm_ns(&s->timer, expires);
}

uint16_t tsc210x_read(TSC210xState* s) {
    uint16_t ret = 0x0000;
    if (!s->command) {
        log_guest_error("tsc210x_read: SPI underrun!\n");
    }
    switch (s->page) {
    case 0:  // Data registers
        ret = tsc2102_data_register_read(s, s->offset);
        if (!s->dav) {
            zova_irq_raise(s->davint);
        }
        break;
    case 1: ret = tsc2102_control_register_read(s, s->offset); break;  // Control registers
    case 2: ret = tsc2102_audio_register_read(s, s->offset); break;    // Audio registers
    default:
        // Pages 3 to 15 hold nothing.
        log_guest_error("tsc210x_read: wrong memory page\n");
        ret = 0xffff;
        break;
    }
    tsc210x_pin_update(s);
    // Allow sequential reads.
    s->offset++;
    s->state = false;
    return ret;
}

void tsc210x_write(TSC210xState* s, uint16_t value) {
    // This is a two-state state machine for reading command and data every second time.
    if (!s->state) {
        s->command = value >> 15;
        s->page = (value >> 11) & 0x0f;
        s->offset = (value >> 5) & 0x3f;
        s->state = true;
        return;
    }
    if (s->command) {
        log_guest_error("tsc210x_write: SPI overrun!\n");
    } else {
        switch (s->page) {
        case 0: tsc2102_data_register_write(s, s->offset, value); break;     // Data registers
        case 1: tsc2102_control_register_write(s, s->offset, value); break;  // Control registers
        case 2: tsc2102_audio_register_write(s, s->offset, value); break;    // Audio registers
        default: log_guest_error("tsc210x_write: wrong memory page\n"); break;
        }
    }
    tsc210x_pin_update(s);
    s->state = false;
}

void tsc210x_timer_tick(TSC210xState* s) {
    // Timer ticked -- a set of conversions has been finished.
    if (!s->busy) {
        return;
    }
    s->busy = false;
    s->dav |= mode_regs[s->function];
    tsc210x_pin_update(s);
    zova_irq_lower(s->davint);
}

void tsc210x_touchscreen_event(TSC210xState* s, int x, int y, int, int buttons_state) {
    if (buttons_state) {
        s->x = x;
        s->y = y;
    }
    const bool p = s->pressure;
    s->pressure = !!buttons_state;
    // The first conversion waits for the timer, as on the chip.
    if (p != s->pressure) {
        tsc210x_pin_update(s);
    }
}

void tsc210x_i2s_swallow(TSC210xState* s) {
    if (s->dac_voice) {
        tsc210x_out_flush(s, s->codec.out.len);
    } else {
        s->codec.out.len = 0;
    }
}

void tsc210x_i2s_set_rate(TSC210xState* s, int in, int out) {
    s->i2s_tx_rate = out;
    s->i2s_rx_rate = in;
}

int tsc210x_pre_save(TSC210xState* s) {
    s->now = now_ns();
    return 0;
}

int tsc210x_post_load(TSC210xState* s, int) {
    if (s->function >= std::size(mode_regs) || s->nextfunction >= std::size(mode_regs)) {
        return -22;
    }
    if (s->precision >= std::size(resolution) || s->nextprecision >= std::size(resolution)) {
        return -22;
    }
    const int64_t now = now_ns();
    s->volume_change -= s->now;
    s->volume_change += now;
    s->powerdown -= s->now;
    s->powerdown += now;
    s->busy = timer_pending(&s->timer);
    zova_set_irq(s->pint, !s->irq);
    zova_set_irq(s->davint, !s->dav);
    return 0;
}

constexpr VMStateField tsc210x_fields[] = {
    VMSTATE(TSC210xState, enabled),
    VMSTATE(TSC210xState, host_mode),
    VMSTATE(TSC210xState, irq),
    VMSTATE(TSC210xState, command),
    VMSTATE(TSC210xState, pressure),
    VMSTATE(TSC210xState, softstep),
    VMSTATE(TSC210xState, state),
    VMSTATE(TSC210xState, dav),
    VMSTATE(TSC210xState, x),
    VMSTATE(TSC210xState, y),
    VMSTATE(TSC210xState, offset),
    VMSTATE(TSC210xState, page),
    VMSTATE(TSC210xState, filter),
    VMSTATE(TSC210xState, pin_func),
    VMSTATE(TSC210xState, ref),
    VMSTATE(TSC210xState, timing),
    VMSTATE(TSC210xState, noise),
    VMSTATE(TSC210xState, function),
    VMSTATE(TSC210xState, nextfunction),
    VMSTATE(TSC210xState, precision),
    VMSTATE(TSC210xState, nextprecision),
    VMSTATE(TSC210xState, audio_ctrl1),
    VMSTATE(TSC210xState, audio_ctrl2),
    VMSTATE(TSC210xState, audio_ctrl3),
    VMSTATE(TSC210xState, pll),
    VMSTATE(TSC210xState, volume),
    VMSTATE(TSC210xState, dac_power),
    VMSTATE(TSC210xState, volume_change),
    VMSTATE(TSC210xState, powerdown),
    VMSTATE(TSC210xState, now),
    VMSTATE(TSC210xState, filter_data),
    VMSTATE(TSC210xState, timer),
};

constexpr VMStateDescription vmstate_tsc2102{
    .name = "tsc2102",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<tsc210x_post_load>,
    .pre_save = hook<tsc210x_pre_save>,
    .fields = tsc210x_fields,
};

constexpr VMStateDescription vmstate_tsc2301{
    .name = "tsc2301",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<tsc210x_post_load>,
    .pre_save = hook<tsc210x_pre_save>,
    .fields = tsc210x_fields,
};

TSC210xState* tsc210x_init(const char* name, uint16_t model, const VMStateDescription* vmsd, const char* mouse,
                           IRQ* pint, IRQ* kbint, IRQ* davint, int x, int y) {
    auto* s = new TSC210xState;
    s->vmsd = vmsd;
    s->pint = pint;
    s->kbint = kbint;
    s->davint = davint;
    s->x = x;
    s->y = y;
    s->pressure = false;
    s->name = name;
    s->model = model;
    s->precision = 0;
    s->nextprecision = 0;
    s->tr[0] = 0;
    s->tr[1] = 1;
    s->tr[2] = 1;
    s->tr[3] = 0;
    s->tr[4] = 1;
    s->tr[5] = 0;
    s->tr[6] = 1;
    s->tr[7] = 0;

    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {tsc210x_timer_tick, s});
    s->chip.opaque = s;
    s->chip.send = hook<tsc210x_write>;
    s->chip.receive = hook<tsc210x_read>;

    s->codec.opaque = s;
    s->codec.tx_swallow = hook<tsc210x_i2s_swallow>;
    s->codec.set_rate = hook<tsc210x_i2s_set_rate>;
    s->codec.in.fifo = s->in_fifo;
    s->codec.out.fifo = s->out_fifo;

    tsc210x_reset(s);
    s->mouse = zova_legacy_mouse_handler_add(hook<tsc210x_touchscreen_event>, s, true, mouse);
    audio_register_sound_card(name, &s->card);
    zova_register_reset({tsc210x_reset, s});
    vmstate_register(nullptr, 0, vmsd, s);
    return s;
}

TSC210xState* state_of(UWireSlave* chip) { return static_cast<TSC210xState*>(chip->opaque); }

}  // namespace

void TSC210xDeleter::operator()(UWireSlave* chip) const {
    TSC210xState* s = state_of(chip);
    if (s->dac_voice) {
        AUD_set_out_active(s->dac_voice, false);
        AUD_close_out(&s->card, s->dac_voice);
    }
    vmstate_deregister(nullptr, s->vmsd, s);
    zova_unregister_reset({tsc210x_reset, s});
    audio_unregister_sound_card(&s->card);
    zova_legacy_mouse_handler_remove(s->mouse);
    delete s;
}

TSC210xPtr tsc2102_create(IRQ* pint) {
    return TSC210xPtr(&tsc210x_init("tsc2102", 0x2102, &vmstate_tsc2102, "ZOVA TSC2102-driven Touchscreen", pint,
                                    nullptr, nullptr, 160, 160)
                           ->chip);
}

TSC210xPtr tsc2301_create(IRQ* penirq, IRQ* kbirq, IRQ* dav) {
    return TSC210xPtr(&tsc210x_init("tsc2301", 0x2301, &vmstate_tsc2301, "ZOVA TSC2301-driven Touchscreen", penirq,
                                    kbirq, dav, 400, 240)
                           ->chip);
}

I2SCodec* tsc210x_i2s(UWireSlave* chip) { return &state_of(chip)->codec; }

bool tsc210x_calibrate(UWireSlave* chip, const MouseTransformInfo* info) {
    return mouse_transform_calibrate(info, state_of(chip)->tr);
}

uint32_t tsc210x_txrx(void* opaque, uint32_t value, int len) {
    auto* s = static_cast<TSC210xState*>(opaque);
    uint32_t ret = 0;
    if (len != 16) {
        log_guest_error("tsc210x_txrx: bad SPI word width %i\n", len);
        return 0;
    }
    if (!value || (s->state && s->command)) {
        ret = tsc210x_read(s);
    }
    if (value || (s->state && !s->command)) {
        tsc210x_write(s, uint16_t(value));
    }
    return ret;
}

void tsc2301_set_key(UWireSlave* chip, int key, int down) {
    TSC210xState* s = state_of(chip);
    if (down) {
        s->kb.down |= uint16_t(1 << key);
    } else {
        s->kb.down &= uint16_t(~(1 << key));
    }
    if (down && (s->kb.down & ~s->kb.mask) && !s->kb.intr) {
        s->kb.intr = 1;
        zova_irq_lower(s->kbint);
    } else if (s->kb.intr && !(s->kb.down & ~s->kb.mask) && !(s->kb.mode & 1)) {
        s->kb.intr = 0;
        zova_irq_raise(s->kbint);
    }
}

}  // namespace zova
