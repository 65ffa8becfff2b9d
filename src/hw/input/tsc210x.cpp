// The TSC2102 and TSC2301: a resistive touchscreen controller and 12-bit ADC whose conversions a timer stands
// in for, a stereo DAC that plays through an output voice fed over I2S, and on the TSC2301 a 16-key keypad.
// Three register pages (data, control, audio) are reached by a command word and a data word.

#include "hw/input/tsc210x.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/async/timer.h"
#include "base/util/bitfield.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/audio/audio.h"
#include "hw/audio/i2s_codec.h"
#include "hw/input/mouse_transform.h"
#include "hw/ssi/uwire.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/reset.h"
#include "ui/input.h"

namespace zova {
namespace {

// Models two related chips behind 16-bit SPI words, an I2S codec and key events. `tsc210x_txrx`
// pairs a command word, which sets direction, page and offset, with data words that go to one of
// three register maps. Accesses and timer ticks then run `tsc210x_pin_update`, which drives the
// pen line and starts conversions; touch events are handed it too. Finished conversions set bits
// in `dav`, and reading the results clears them and frees the converter. Audio register writes
// work out a rate and reopen the output voice, which drains the codec's FIFO.
constexpr int FIFO_SIZE = 16384;

// Each bit of `down` and `mask` belongs to one key, and a set mask bit keeps that key from raising
// the interrupt. `intr` is 1 while the interrupt is pending, which is while `kbint` is held low.
struct TscKeypad {
    uint16_t down = 0;
    uint16_t mask = 0;
    int scan = 0;
    int debounce = 0;
    int mode = 0;
    int intr = 0;
};

// One allocation holds everything, including the `chip` handle given to callers and the FIFOs the
// codec points into, so the object must stay at its address for life.
struct TSC210xState {
    // Kept because the two chips register different descriptions and the deleter must name the
    // same one.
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
    // One bit per unread conversion result; new conversions are held back until it is 0.
    uint16_t dav = 0;

    // False when the next word is a command, true when it is the data for the last one.
    bool state = false;
    // The logical state of the pen interrupt. The lines are active low, so `pint` is driven with
    // the inverse.
    bool irq = false;
    bool command = false;
    bool busy = false;
    bool enabled = false;
    bool host_mode = false;
    // `function` and `precision` belong to the conversion started last; the `next` fields hold the
    // host's request and are copied over when a conversion starts.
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
    // Virtual time of the last DAC volume write, from which the soft-stepping status is worked
    // out.
    int64_t volume_change = 0;
    bool softstep = false;
    uint16_t dac_power = 0;
    // Virtual time at which the DAC output was last told to power down.
    int64_t powerdown = 0;
    uint16_t filter_data[0x14] = {};

    const char* name = nullptr;
    SWVoiceOut* dac_voice = nullptr;
    int i2s_rx_rate = 0;
    int i2s_tx_rate = 0;

    int32_t tr[8] = {};

    TscKeypad kb;
    // Virtual clock at the time of saving, used on load to shift the two time stamps above.
    int64_t now = 0;
};

// `dsor` is the low six bits of audio control 1, two equal three-bit divisor codes: 45 is 5 and 5,
// a divide by 5. `fsref` 1 means a 44100 Hz reference and 0 means 48000 Hz, so {45, 1} gives 8820
// Hz. Unequal codes match no row.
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

// Bits per result for each precision code; codes 0 and 3 both give 12.
constexpr int resolution[4] = {12, 8, 10, 12};

// Keeps the top bits of a 16-bit reading: 0x8660 becomes 0x866 at 12 bits and 0x86 at 8.
uint16_t tsc_cut(const TSC210xState* s, int value) { return uint16_t(value >> (16 - resolution[s->precision])); }

// The `dav` bits that each function sets when it finishes. The X, Y scan's 0x0600 is X 0x0400 plus
// Y 0x0200.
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
    // The timer is not touched here. A tick that still arrives finds `busy` clear and does
    // nothing.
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
    // Bit 15 is set, so the codec starts powered down and has no sample rate until the host clears
    // it.
    s->dac_power = 0x8540;
    s->softstep = true;
    s->volume_change = 0;
    s->powerdown = 0;
    static constexpr uint16_t filters[10] = {0x6be3, 0x9666, 0x675d, 0x6be3, 0x9666,
                                             0x675d, 0x7d83, 0x84ee, 0x7d83, 0x84ee};
    // The ten defaults are loaded twice, so entries 10 to 19 repeat entries 0 to 9.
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

    // The lines are driven without comparing against the old level, so they match the fresh state
    // whatever they were before: with no interrupt and no data, all go high.
    zova_set_irq(s->pint, !s->irq);
    zova_set_irq(s->davint, !s->dav);
    zova_irq_raise(s->kbint);
}

// Sends the first `len` buffered bytes to the voice and moves the rest to the front of the FIFO.
// `len` must not exceed `out.len`, and a voice must be open.
void tsc210x_out_flush(TSC210xState* s, int len) {
    uint8_t* data = s->codec.out.fifo + s->codec.out.start;
    uint8_t* end = data + len;
    while (data < end) {
        const size_t n = AUD_write_out(s->dac_voice, data, size_t(end - data));
        // The voice may take less than offered, so the loop goes on until it refuses. Bytes it
        // refused are dropped, since the whole `len` is taken off below.
        if (!n) {
            break;
        }
        data += n;
    }
    s->codec.out.len -= len;
    if (s->codec.out.len) {
        // With 100 bytes buffered and 60 flushed, bytes 60 to 99 move to 0 to 39. The two ranges
        // can overlap, hence memmove.
        memmove(s->codec.out.fifo, end, size_t(s->codec.out.len));
    }
    s->codec.out.start = 0;
}

void tsc210x_audio_out_cb(TSC210xState* s, int free_b) {
    // With enough data buffered the voice's free space is filled at once. Otherwise the codec is
    // told how much it may send, capped at the FIFO size, and `tx_start` asks for it.
    if (s->codec.out.len >= free_b) {
        tsc210x_out_flush(s, free_b);
        return;
    }
    s->codec.out.size = std::min(free_b, FIFO_SIZE);
    zova_irq_raise(s->codec.tx_start);
}

void tsc2102_audio_rate_update(TSC210xState* s) {
    // Cleared first, so that a powered-down codec or an unknown setting leaves a rate of 0, for
    // which no voice is opened.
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

// Closes the current voice and, if the DAC is powered and has a rate, opens a new one. The format
// is given at opening, so a change of rate or power goes through the full cycle.
void tsc2102_audio_output_update(TSC210xState* s) {
    if (s->dac_voice) {
        // Hands over the samples still buffered while the voice is there to take them.
        tsc210x_out_flush(s, s->codec.out.len);
        s->codec.out.size = 0;
        AUD_set_out_active(s->dac_voice, false);
        AUD_close_out(&s->card, s->dac_voice);
        s->dac_voice = nullptr;
    }
    // Stays 0 unless a voice opens below, so a failed open leaves the codec not ready to send.
    s->codec.cts = 0;

    // Both power-down bits have to be clear: the whole codec's and the DAC output's.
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

// ---- Registers ----

// Three pages of 16-bit registers, each a map whose offsets are the register numbers; the control page differs
// between the two chips. An access of a register that is not there gives all ones.

bool tsc2301(const TSC210xState* s) { return (s->model & 0xff00) == 0x2300; }

// The three loggers differ in the page they name, and their messages say tsc2102 for both chips.
void tsc_data_no_such_register(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("tsc2102_data_register_write: no such register: 0x%02x\n", unsigned(offset));
    } else {
        log_guest_error("tsc2102_data_register_read: no such register: 0x%02x\n", unsigned(offset));
    }
}

void tsc_control_no_such_register(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("tsc2102_control_register_write: no such register: 0x%02x\n", unsigned(offset));
    } else {
        log_guest_error("tsc2102_control_register_read: no such register: 0x%02x\n", unsigned(offset));
    }
}

void tsc_audio_no_such_register(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("tsc2102_audio_register_write: no such register: 0x%02x\n", unsigned(offset));
    } else {
        log_guest_error("tsc2102_audio_register_read: no such register: 0x%02x\n", unsigned(offset));
    }
}

// The data available bits, one for each conversion result.
constexpr uint16_t DAV_X = 0x0400;
constexpr uint16_t DAV_Y = 0x0200;
constexpr uint16_t DAV_Z1 = 0x0100;
constexpr uint16_t DAV_Z2 = 0x0080;
constexpr uint16_t DAV_BAT1 = 0x0040;
constexpr uint16_t DAV_BAT2 = 0x0020;
constexpr uint16_t DAV_AUX1 = 0x0010;
constexpr uint16_t DAV_AUX2 = 0x0008;
constexpr uint16_t DAV_TEMP1 = 0x0004;
constexpr uint16_t DAV_TEMP2 = 0x0002;
constexpr uint16_t DAV_DAC = 0x0001;

uint16_t tsc_y(TSC210xState* s) { return touch_panel_y(s, tsc_cut); }
// The fixed readings are given at 16 bits and cut to the precision in use. The noise then adds 0,
// 2, 4 or 6 here, so at 12 bits the result runs from 2150 to 2156.
uint16_t tsc_bat1(TSC210xState* s) { return uint16_t(tsc_cut(s, 0x8660) + (s->noise & 6)); }
uint16_t tsc_aux1(TSC210xState* s) { return tsc_cut(s, 0x35c0); }
uint16_t tsc_temp1(TSC210xState* s) { return uint16_t(tsc_cut(s, 0x8c70) - (s->noise & 5)); }
// The XOR changes the lowest two bits at most: at 12 bits the result stays between 2648 and 2651.
uint16_t tsc_temp2(TSC210xState* s) { return uint16_t(tsc_cut(s, 0xa5b0) ^ (s->noise & 3)); }
uint16_t tsc_zero(TSC210xState*) { return 0; }
uint16_t tsc_ones(TSC210xState*) { return 0xffff; }
uint16_t tsc_x(TSC210xState* s) { return touch_panel_x(s, tsc_cut); }
uint16_t tsc_z1(TSC210xState* s) { return touch_panel_z1(s, tsc_cut); }
uint16_t tsc_z2(TSC210xState* s) { return touch_panel_z2(s, tsc_cut); }

/// A conversion result: reading it takes its data available bit away.
template <uint16_t Dav, uint16_t (*Result)(TSC210xState*)>
uint32_t tsc_result_read(TSC210xState* s, hwaddr, uint32_t) {
    // The line for available data is not touched here; `tsc210x_read` raises it once the last bit
    // has gone.
    s->dav &= uint16_t(~Dav);
    return Result(s);
}

constexpr BitField KB_MODE_READ_ACKNOWLEDGES{1};  // of the keypad mode: reading the keys clears the interrupt

uint32_t tsc_keypad_data_read(TSC210xState* s, hwaddr, uint32_t) {
    // The TSC2102 has no keypad, and the register reads as all ones there.
    if (!tsc2301(s)) {
        return 0xffff;
    }
    // With this mode bit set the read itself acknowledges the interrupt. Otherwise it stays
    // pending until the scan bit is written or, where the mode allows it, the keys are released.
    if (s->kb.intr && KB_MODE_READ_ACKNOWLEDGES.get(s->kb.mode)) {
        s->kb.intr = 0;
        zova_irq_raise(s->kbint);
    }
    return s->kb.down;
}

template <uint16_t Dav, uint16_t (*Result)(TSC210xState*)>
constexpr RegisterRow<TSC210xState> result_row(hwaddr offset, const char* name, bool no_write = false) {
    return {.offset = offset, .name = name, .no_write = no_write, .post_read = tsc_result_read<Dav, Result>};
}

// Writes of the results are dropped; the keypad data and the DAC word take none.
constexpr RegisterRow<TSC210xState> tsc_data_rows[] = {
    result_row<DAV_X, tsc_x>(0x00, "X"),
    result_row<DAV_Y, tsc_y>(0x01, "Y"),
    result_row<DAV_Z1, tsc_z1>(0x02, "Z1"),
    result_row<DAV_Z2, tsc_z2>(0x03, "Z2"),
    {.offset = 0x04, .name = "KPDATA", .no_write = true, .post_read = tsc_keypad_data_read},
    result_row<DAV_BAT1, tsc_bat1>(0x05, "BAT1"),
    result_row<DAV_BAT2, tsc_zero>(0x06, "BAT2"),
    result_row<DAV_AUX1, tsc_aux1>(0x07, "AUX1"),
    result_row<DAV_AUX2, tsc_ones>(0x08, "AUX2"),
    result_row<DAV_TEMP1, tsc_temp1>(0x09, "TEMP1"),
    result_row<DAV_TEMP2, tsc_temp2>(0x0a, "TEMP2"),
    result_row<DAV_DAC, tsc_ones>(0x0b, "DAC", true),
};
// This page has gaps, so the rows are checked for validity rather than for full coverage; other
// offsets go to the logger.
static_assert(register_rows_valid(tsc_data_rows, 1));

constexpr RegisterMap<TSC210xState> tsc_data_map{
    .rows = tsc_data_rows,
    .read_prefix = "tsc2102_data_register_read",
    .write_prefix = "tsc2102_data_register_write",
    .step = 1,
    .bad_read_value = 0xffff,
    .log_bad_offset = tsc_data_no_such_register,
};

// The ADC control register.
constexpr BitField ADC_PRESSURE{15};   // read
// Bits 15 and 14 mean one thing when read and another when written, so each has two names.
constexpr BitField ADC_HOST_MODE{15};  // written
constexpr BitField ADC_IDLE{14};       // read
constexpr BitField ADC_STOP{14};       // written
constexpr BitField ADC_FUNCTION{10, 4};
constexpr BitField ADC_PRECISION{8, 2};
constexpr BitField ADC_FILTER{0, 8};

// Function and precision read back as requested, even while an earlier conversion is still running
// with other settings.
uint32_t tsc_adc_read(TSC210xState* s, hwaddr, uint32_t) {
    return uint32_t(ADC_PRESSURE.make(s->pressure) | ADC_IDLE.make(!s->busy) | ADC_FUNCTION.make(s->nextfunction) |
                    ADC_PRECISION.make(s->nextprecision) | ADC_FILTER.make(s->filter));
}

// For example, 0x0a00 enables the converter for function 2, an X, Y, Z scan, at precision code 2,
// which is 10 bits. The pin update that follows the register write starts it.
void tsc_adc_written(TSC210xState* s, hwaddr, uint32_t, uint32_t value) {
    s->host_mode = ADC_HOST_MODE.get(value);
    s->enabled = !ADC_STOP.get(value);
    // The test needs `busy` as it was before this write; once cancelled, the old conversion sets
    // no bits.
    if (s->busy && !s->enabled) {
        timer_cancel(&s->timer);
    }
    s->busy = s->busy && s->enabled;
    s->nextfunction = uint8_t(ADC_FUNCTION.get(value));
    s->nextprecision = uint8_t(ADC_PRECISION.get(value));
    s->filter = uint8_t(ADC_FILTER.get(value));
}

// The TSC2102's status register.
constexpr BitField STATUS_PIN_FUNCTION{14, 2};
constexpr BitField STATUS_DISABLED{13};
constexpr BitField STATUS_HOST_MODE{12};
constexpr BitField STATUS_DATA_AVAILABLE{11};
constexpr BitField STATUS_DAV{0, 11};

uint32_t tsc2102_status_read(TSC210xState* s, hwaddr, uint32_t) {
    // After an X, Y scan with pin function 2, the converter enabled and host mode off, this gives
    // 0x8000 + 0x0800 + 0x0600 = 0x8e00.
    return uint32_t(STATUS_PIN_FUNCTION.make(s->pin_func) | STATUS_DISABLED.make(!s->enabled) |
                    STATUS_HOST_MODE.make(s->host_mode) | STATUS_DATA_AVAILABLE.make(s->dav != 0) |
                    STATUS_DAV.make(s->dav));
}

void tsc2102_status_written(TSC210xState* s, hwaddr, uint32_t, uint32_t value) {
    // Just the pin function can be written; the other bits reflect converter state.
    s->pin_func = uint8_t(STATUS_PIN_FUNCTION.get(value));
}

// The TSC2301's keypad control register.
constexpr BitField KB_INTERRUPT{15};
constexpr BitField KB_SCAN{14};
constexpr BitField KB_DEBOUNCE{11, 3};

uint32_t tsc2301_keypad_control_read(TSC210xState* s, hwaddr, uint32_t) {
    // The scan bit reads 1 when it was written so or when no key is down.
    return uint32_t(KB_INTERRUPT.make(uint64_t(s->kb.intr)) | KB_SCAN.make(s->kb.scan || !s->kb.down) |
                    KB_DEBOUNCE.make(uint64_t(s->kb.debounce)));
}

void tsc2301_keypad_control_written(TSC210xState* s, hwaddr, uint32_t, uint32_t value) {
    s->kb.scan = int(KB_SCAN.get(value));
    s->kb.debounce = int(KB_DEBOUNCE.get(value));
    // Writing the scan bit as 1 is the host's way to acknowledge a pending key interrupt without
    // reading the keys.
    if (s->kb.intr && s->kb.scan) {
        s->kb.intr = 0;
        zova_irq_raise(s->kbint);
    }
}

constexpr BitField DAC_POWER_DOWN{15};     // the whole codec (PWDNC)
constexpr BitField DAC_OUTPUT_DOWN{10};    // the DAC output (DAODRC)
constexpr BitField DAC_OUTPUT_IS_DOWN{6};  // read: the output has powered down

// `dac_power` is shared with the audio page's power register. Through this address the chip shows
// just the codec power-down bit, and the row's `ro` mask protects the others from writes.
uint32_t tsc2301_dac_control_read(TSC210xState*, hwaddr, uint32_t value) { return value & DAC_POWER_DOWN.mask(); }

template <uint32_t Mask>
uint32_t tsc_masked(TSC210xState*, hwaddr, uint32_t value) {
    return value & Mask;
}

constexpr uint16_t RESET_COMMAND = 0xbb00;

// Just the exact command word resets the chip; other values are logged and change nothing.
void tsc_reset_written(TSC210xState* s, hwaddr, uint32_t, uint32_t value) {
    if (value == RESET_COMMAND) {
        // Must come before the reset, which clears `busy` and with it the knowledge that a timer
        // is running.
        if (s->busy) {
            timer_cancel(&s->timer);
        }
        tsc210x_reset(s);
    } else {
        log_guest_error("tsc2102_control_register_write: wrong value written into RESET\n");
    }
}

constexpr uint32_t CONFIG_TIMING = 0x3f;

uint32_t tsc_config_check(TSC210xState*, hwaddr, uint32_t value) {
    // Bad bits are reported but do not reject the write: 0x45 is logged and stored as 0x05.
    if (value & ~CONFIG_TIMING) {
        log_guest_error("tsc2102_control_register_write: wrong value written into CONFIG\n");
    }
    return value & CONFIG_TIMING;
}

// The TSC2301's secondary configuration: the third PLL word, with the keypad mode in its top bits.
constexpr BitField CONFIG2_NO_DATA{15};  // read
constexpr BitField CONFIG2_KB_MODE{14, 2};
constexpr BitField KB_MODE_HOLD{0};

uint32_t tsc2301_config2_read(TSC210xState* s, hwaddr, uint32_t value) {
    // Bit 14 shows the hold bit, the lower of the two mode bits, while bit 15 tells that no result
    // is waiting.
    return uint32_t(CONFIG2_NO_DATA.make(!s->dav) | BitField{14}.make(KB_MODE_HOLD.get(s->kb.mode))) | value;
}

void tsc2301_config2_written(TSC210xState* s, hwaddr, uint32_t, uint32_t value) {
    s->kb.mode = int(CONFIG2_KB_MODE.get(value));
}

using TscRow = RegisterRow<TSC210xState>;

// The four rows defined here are the same on both chips and are placed in both control pages.
constexpr TscRow tsc_adc_row{.offset = 0x00, .name = "ADC", .post_write = tsc_adc_written, .post_read = tsc_adc_read};
constexpr TscRow tsc_reference_row{
    .offset = 0x03, .name = "REFERENCE", .field = register_field<&TSC210xState::ref>, .pre_write = tsc_masked<0x1f>};
constexpr TscRow tsc_reset_row{.offset = 0x04, .name = "RESET", .reset = 0xffff, .post_write = tsc_reset_written};
constexpr TscRow tsc_config_row{
    .offset = 0x05, .name = "CONFIG", .field = register_field<&TSC210xState::timing>, .pre_write = tsc_config_check};

// Offset 0x01 is the status here but the keypad control on the TSC2301, so the page must be chosen
// by model.
constexpr TscRow tsc2102_control_rows[] = {
    tsc_adc_row,
    {.offset = 0x01, .name = "STATUS", .post_write = tsc2102_status_written, .post_read = tsc2102_status_read},
    tsc_reference_row,
    tsc_reset_row,
    tsc_config_row,
};
static_assert(register_rows_valid(tsc2102_control_rows, 1));

constexpr TscRow tsc2301_control_rows[] = {
    tsc_adc_row,
    {.offset = 0x01,
     .name = "KEYPAD_CONTROL",
     .post_write = tsc2301_keypad_control_written,
     .post_read = tsc2301_keypad_control_read},
    {.offset = 0x02,
     .name = "DAC_CONTROL",
     .field = register_field<&TSC210xState::dac_power>,
     .ro = ~uint32_t(DAC_POWER_DOWN.mask()),
     .post_read = tsc2301_dac_control_read},
    tsc_reference_row,
    tsc_reset_row,
    tsc_config_row,
    {.offset = 0x06,
     .name = "CONFIG2",
     .field = register_field<&TSC210xState::pll, 2>,
     .post_write = tsc2301_config2_written,
     .post_read = tsc2301_config2_read},
    {.offset = 0x10, .name = "KEYPAD_MASK", .field = register_nested_field<&TSC210xState::kb, &TscKeypad::mask>},
};
static_assert(register_rows_valid(tsc2301_control_rows, 1));

constexpr RegisterMap<TSC210xState> tsc2102_control_map{
    .rows = tsc2102_control_rows,
    .read_prefix = "tsc2102_control_register_read",
    .write_prefix = "tsc2102_control_register_write",
    .step = 1,
    .bad_read_value = 0xffff,
    .log_bad_offset = tsc_control_no_such_register,
};
constexpr RegisterMap<TSC210xState> tsc2301_control_map{
    .rows = tsc2301_control_rows,
    .read_prefix = "tsc2102_control_register_read",
    .write_prefix = "tsc2102_control_register_write",
    .step = 1,
    .bad_read_value = 0xffff,
    .log_bad_offset = tsc_control_no_such_register,
};

void audio_message(const char* what) {
    log_guest_error("tsc2102_audio_register_write: wrong value written into %s\n", what);
}

// Audio control 1: the sample rate divisors of the DAC and the ADC, which must agree.
constexpr uint32_t AUDIO1_KEPT = 0x0f3f;
constexpr BitField AUDIO1_DAC_RATE{0, 3};
constexpr BitField AUDIO1_ADC_RATE{3, 3};

uint32_t tsc_audio1_check(TSC210xState*, hwaddr, uint32_t value) {
    // The value is stored even when this complains. Unequal divisors then match no row of the rate
    // table, which leaves the rate at 0 and the DAC silent.
    if ((value & ~AUDIO1_KEPT) || AUDIO1_DAC_RATE.get(value) != AUDIO1_ADC_RATE.get(value)) {
        audio_message("Audio 1");
    }
    return value & AUDIO1_KEPT;
}

void tsc_audio_rate_written(TSC210xState* s, hwaddr, uint32_t, uint32_t) {
    // The rate comes first, because the output update opens the voice with `tx_rate`.
    tsc2102_audio_rate_update(s);
    tsc2102_audio_output_update(s);
}

// For registers that accept one value: the write is compared and nothing is stored.
template <uint32_t Expected, const char* What>
void tsc_fixed_written(TSC210xState*, hwaddr, uint32_t, uint32_t value) {
    if (value != Expected) {
        audio_message(What);
    }
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char REG_01[] = "reg 0x01";
constexpr char REG_03[] = "reg 0x03";

// Each write restarts the soft-stepping delay, even one that repeats the old volume.
void tsc_volume_written(TSC210xState* s, hwaddr, uint32_t, uint32_t) { s->volume_change = now_ns(); }

// Audio control 2: with soft stepping, the channels report their volume reached 50 ns after it changed.
constexpr uint32_t AUDIO2_KEPT = 0xf7f2;
constexpr uint32_t AUDIO2_VALID = 0xf7fd;
constexpr BitField AUDIO2_LEFT_DONE{3};
constexpr BitField AUDIO2_RIGHT_DONE{2};
constexpr int64_t VOLUME_STEP_NS = 50;

uint32_t tsc_audio2_check(TSC210xState*, hwaddr, uint32_t value) {
    if (value & ~AUDIO2_VALID) {
        audio_message("Audio 2");
    }
    return value & AUDIO2_KEPT;
}

uint32_t tsc_audio2_read(TSC210xState* s, hwaddr, uint32_t value) {
    bool l_ch = true;
    bool r_ch = true;
    // Without soft stepping, or with the output powered down, there is nothing to wait for and
    // both channels report done at once.
    if (s->softstep && !DAC_OUTPUT_DOWN.get(s->dac_power)) {
        l_ch = now_ns() > s->volume_change + VOLUME_STEP_NS;
        r_ch = now_ns() > s->volume_change + VOLUME_STEP_NS;
    }
    return value | uint32_t(AUDIO2_LEFT_DONE.make(l_ch) | AUDIO2_RIGHT_DONE.make(r_ch));
}

// The DAC power control keeps its power-down bits; the others read as fixed.
constexpr uint32_t DAC_POWER_KEPT = 0x9543;
constexpr uint32_t DAC_POWER_FIXED = 0x2aa0;

uint32_t tsc_dac_power_check(TSC210xState* s, hwaddr, uint32_t value) {
    // True when the power-down bit goes from 0 to 1, so writing it again does not restart the
    // delay. This has to run before the store, while `dac_power` still holds the old value.
    if (DAC_OUTPUT_DOWN.get(value & ~uint32_t(s->dac_power))) {
        s->powerdown = now_ns();
    }
    // The bits that are not kept are expected to be written with their fixed pattern; a mismatch
    // is logged and has no other effect.
    if ((value & ~DAC_POWER_KEPT) != DAC_POWER_FIXED) {
        audio_message("Power");
    }
    return value & DAC_POWER_KEPT;
}

uint32_t tsc_dac_power_read(TSC210xState* s, hwaddr, uint32_t value) {
    // The output counts as down once more than 50 ns have passed since the request.
    const bool down = DAC_OUTPUT_DOWN.get(s->dac_power) && now_ns() > s->powerdown + VOLUME_STEP_NS;
    return DAC_POWER_FIXED | value | uint32_t(DAC_OUTPUT_IS_DOWN.make(down));
}

// Audio control 3: the written bits, and two status bits that reading clears.
constexpr uint32_t AUDIO3_KEPT = 0xf800;
constexpr uint32_t AUDIO3_STATUS = 0x00c0;
constexpr uint32_t AUDIO3_VALID = 0xf8c7;
constexpr uint32_t AUDIO3_READY = 0x0001;

uint32_t tsc_audio3_check(TSC210xState* s, hwaddr, uint32_t value) {
    if (value & ~AUDIO3_VALID) {
        audio_message("Audio 3");
    }
    // The status bits come from the current register rather than the written value, so a write can
    // neither set nor clear them.
    return (value & AUDIO3_KEPT) | (s->audio_ctrl3 & AUDIO3_STATUS);
}

uint32_t tsc_audio3_read(TSC210xState*, hwaddr, uint32_t value) { return value | AUDIO3_READY; }

void tsc_audio_output_written(TSC210xState* s, hwaddr, uint32_t, uint32_t) { tsc2102_audio_output_update(s); }

constexpr uint32_t PLL_KEPT = 0xfffc;
constexpr hwaddr PLL1 = 0x1b;

uint32_t tsc_pll_check(TSC210xState*, hwaddr offset, uint32_t value) {
    // The low two bits are not kept: 0x1007 is logged and stored as 0x1004.
    if (value & ~PLL_KEPT) {
        audio_message(offset == PLL1 ? "PLL 1" : "PLL 2");
    }
    return value & PLL_KEPT;
}

constexpr BitField AUDIO4_NO_SOFTSTEP{14};

// The bit has the opposite sense to `softstep`: it reads 1 when soft stepping is off.
uint32_t tsc_audio4_read(TSC210xState* s, hwaddr, uint32_t) { return uint32_t(AUDIO4_NO_SOFTSTEP.make(!s->softstep)); }

void tsc_audio4_written(TSC210xState* s, hwaddr, uint32_t, uint32_t value) {
    s->softstep = !AUDIO4_NO_SOFTSTEP.get(value);
    if (value & ~uint32_t(AUDIO4_NO_SOFTSTEP.mask())) {
        audio_message("Audio 4");
    }
}

// The twenty filter words fill 0x07 to 0x1a and meet the two PLL words at 0x1b and 0x1c, so the
// page has no holes up to 0x1d, as the assertion below demands.
constexpr TscRow tsc_audio_rows[] = {
    {.offset = 0x00,
     .name = "AUDIO1",
     .field = register_field<&TSC210xState::audio_ctrl1>,
     .pre_write = tsc_audio1_check,
     .post_write = tsc_audio_rate_written},
    {.offset = 0x01, .name = "REG01", .reset = 0xff00, .post_write = tsc_fixed_written<0xff00, REG_01>},
    {.offset = 0x02,
     .name = "DAC_VOLUME",
     .field = register_field<&TSC210xState::volume>,
     .post_write = tsc_volume_written},
    {.offset = 0x03, .name = "REG03", .reset = 0x8b00, .post_write = tsc_fixed_written<0x8b00, REG_03>},
    {.offset = 0x04,
     .name = "AUDIO2",
     .field = register_field<&TSC210xState::audio_ctrl2>,
     .pre_write = tsc_audio2_check,
     .post_read = tsc_audio2_read},
    {.offset = 0x05,
     .name = "DAC_POWER",
     .field = register_field<&TSC210xState::dac_power>,
     .pre_write = tsc_dac_power_check,
     .post_write = tsc_audio_rate_written,
     .post_read = tsc_dac_power_read},
    {.offset = 0x06,
     .name = "AUDIO3",
     .field = register_field<&TSC210xState::audio_ctrl3>,
     .cor = AUDIO3_STATUS,
     .pre_write = tsc_audio3_check,
     .post_write = tsc_audio_output_written,
     .post_read = tsc_audio3_read},
    {.offset = 0x07,
     .name = "BASS_BOOST",
     .field = register_field<&TSC210xState::filter_data>,
     .count = std::extent_v<decltype(TSC210xState::filter_data)>},
    {.offset = PLL1,
     .name = "PLL",
     .field = register_field<&TSC210xState::pll>,
     .count = 2,
     .pre_write = tsc_pll_check},
    {.offset = 0x1d, .name = "AUDIO4", .post_write = tsc_audio4_written, .post_read = tsc_audio4_read},
};
static_assert(register_rows_cover(tsc_audio_rows, 0x1e, 1));

constexpr RegisterMap<TSC210xState> tsc_audio_map{
    .rows = tsc_audio_rows,
    .read_prefix = "tsc2102_audio_register_read",
    .write_prefix = "tsc2102_audio_register_write",
    .step = 1,
    .bad_read_value = 0xffff,
    .log_bad_offset = tsc_audio_no_such_register,
};

// The other two pages are common to both chips, so this is the one place where the model picks a
// map.
const RegisterMap<TSC210xState>& tsc_control_map(const TSC210xState* s) {
    return tsc2301(s) ? tsc2301_control_map : tsc2102_control_map;
}

uint16_t tsc2102_data_register_read(TSC210xState* s, int reg) {
    return uint16_t(register_map_read(tsc_data_map, s, hwaddr(reg), 2));
}

uint16_t tsc2102_control_register_read(TSC210xState* s, int reg) {
    return uint16_t(register_map_read(tsc_control_map(s), s, hwaddr(reg), 2));
}

uint16_t tsc2102_audio_register_read(TSC210xState* s, int reg) {
    return uint16_t(register_map_read(tsc_audio_map, s, hwaddr(reg), 2));
}

void tsc2102_data_register_write(TSC210xState* s, int reg, uint16_t value) {
    register_map_write(tsc_data_map, s, hwaddr(reg), value, 2);
}

void tsc2102_control_register_write(TSC210xState* s, int reg, uint16_t value) {
    register_map_write(tsc_control_map(s), s, hwaddr(reg), value, 2);
}

void tsc2102_audio_register_write(TSC210xState* s, int reg, uint16_t value) {
    register_map_write(tsc_audio_map, s, hwaddr(reg), value, 2);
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
    // A stopped converter signals nothing, whatever the pressure or the unread data.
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
        // Position conversions wait for a touch. The request stays in `nextfunction` and is looked
        // at again on the next update.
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
        // A single conversion switches the converter off when its result arrives, so the host must
        // write the ADC register for another. The scans leave it on.
        if (s->dav) {
            s->enabled = false;
        }
        break;
    case 0x9:  // AUX scan
    case 0xb:  // Port scan
        break;
    default: return;  // ADC disabled or driver settings
    }

    // Unread results hold back the next conversion, so a scan runs at the pace at which the host
    // reads; clearing the last bit lets the next round start.
    if (!s->enabled || s->busy || s->dav) {
        return;
    }
    s->busy = true;
    // Latched for the reads that follow, which scale their results with it.
    s->precision = s->nextprecision;
    s->function = s->nextfunction;
    // 1000000000 >> 10 is 976562 ns, just under a millisecond of virtual time per conversion.
    const int64_t expires = now_ns() + (1000000000 >> 10);
    timer_arm_ns(&s->timer, expires);
}

uint16_t tsc210x_read(TSC210xState* s) {
    uint16_t ret = 0x0000;
    // Reached when a word is read with no read command in force. It is logged, and the register at
    // the current page and offset is read all the same.
    if (!s->command) {
        log_guest_error("tsc210x_read: SPI underrun!\n");
    }
    switch (s->page) {
    case 0:  // Data registers
        ret = tsc2102_data_register_read(s, s->offset);
        // The line goes back high when this read has taken the last available result.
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
    // Runs after the read has cleared its bit, so that the next round of a scan can start right
    // away.
    tsc210x_pin_update(s);
    // Allow sequential reads.
    s->offset++;
    s->state = false;
    return ret;
}

void tsc210x_write(TSC210xState* s, uint16_t value) {
    // This is a two-state state machine for reading command and data every second time.
    if (!s->state) {
        // For example, 0x8860 is a read (bit 15) of page 1, register 3.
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
    // Comes after the register write because that may have enabled the converter or changed the
    // pin function.
    tsc210x_pin_update(s);
    s->state = false;
}

void tsc210x_timer_tick(TSC210xState* s) {
    // Timer ticked -- a set of conversions has been finished.
    if (!s->busy) {
        return;
    }
    s->busy = false;
    // Needs no mask: the function comes from a four-bit field, and loading a saved state rejects
    // larger values.
    s->dav |= mode_regs[s->function];
    tsc210x_pin_update(s);
    // Active low: tells the host that results wait, until `tsc210x_read` takes the last one.
    zova_irq_lower(s->davint);
}

void tsc210x_touchscreen_event(TSC210xState* s, int x, int y, int, int buttons_state) {
    touch_panel_event(s, x, y, buttons_state, tsc210x_pin_update);
}

void tsc210x_i2s_swallow(TSC210xState* s) {
    // Empties the codec's buffer in either case, so that it can be filled again even when nothing
    // is playing.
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
    // These values index the tables above, so a state with one out of range is refused with an
    // error before it can be used.
    if (s->function >= std::size(mode_regs) || s->nextfunction >= std::size(mode_regs)) {
        return -22;
    }
    if (s->precision >= std::size(resolution) || s->nextprecision >= std::size(resolution)) {
        return -22;
    }
    const int64_t now = now_ns();
    // Keeps the elapsed time rather than the absolute one. A volume change at 1000 saved at 1020
    // and loaded at 5000 becomes 4980, still 20 ns old.
    s->volume_change -= s->now;
    s->volume_change += now;
    s->powerdown -= s->now;
    s->powerdown += now;
    // `busy` is not saved; it follows from whether the restored timer is armed.
    s->busy = timer_pending(&s->timer);
    // The lines hold their level outside this object, so they are driven again from the restored
    // state.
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

// Shares its fields and hooks with the TSC2102 and differs in name.
constexpr VMStateDescription vmstate_tsc2301{
    .name = "tsc2301",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<tsc210x_post_load>,
    .pre_save = hook<tsc210x_pre_save>,
    .fields = tsc210x_fields,
};

// Builds either chip. The returned object belongs to the caller, who passes on its `chip` member
// as the handle.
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
    std::ranges::copy(MOUSE_TRANSFORM_DEFAULT, s->tr);

    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {tsc210x_timer_tick, s});
    // The bus and the codec carry the state as an opaque pointer; `state_of` depends on this one
    // to get back from the handle.
    s->chip.opaque = s;
    s->chip.send = hook<tsc210x_write>;
    s->chip.receive = hook<tsc210x_read>;

    s->codec.opaque = s;
    s->codec.tx_swallow = hook<tsc210x_i2s_swallow>;
    s->codec.set_rate = hook<tsc210x_i2s_set_rate>;
    // The codec works directly in the buffers of this object and does not own them.
    s->codec.in.fifo = s->in_fifo;
    s->codec.out.fifo = s->out_fifo;

    // Reset drives the lines, so they must be set first. Registration follows, so that outside
    // events find finished state.
    tsc210x_reset(s);
    s->mouse = zova_legacy_mouse_handler_add({tsc210x_touchscreen_event, s}, true, mouse);
    audio_register_sound_card(name, &s->card);
    zova_register_reset({tsc210x_reset, s});
    vmstate_register(nullptr, 0, vmsd, s);
    return s;
}

// Valid just for a handle made by the two create functions, whose `opaque` is the whole state.
TSC210xState* state_of(UWireSlave* chip) { return static_cast<TSC210xState*>(chip->opaque); }

}  // namespace

void TSC210xDeleter::operator()(UWireSlave* chip) const {
    TSC210xState* s = state_of(chip);
    // The voice belongs to the card, so it is closed before the card is unregistered.
    if (s->dac_voice) {
        AUD_set_out_active(s->dac_voice, false);
        AUD_close_out(&s->card, s->dac_voice);
    }
    vmstate_deregister(nullptr, s->vmsd, s);
    zova_unregister_reset({tsc210x_reset, s});
    audio_unregister_sound_card(&s->card);
    zova_legacy_mouse_handler_remove(s->mouse);
    // The handle is a member of this object, so the state is deleted rather than `chip`.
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

// Points into the chip's own state, so it must not be used after the handle is destroyed.
I2SCodec* tsc210x_i2s(UWireSlave* chip) { return &state_of(chip)->codec; }

bool tsc210x_calibrate(UWireSlave* chip, const MouseTransformInfo* info) {
    return mouse_transform_calibrate(info, state_of(chip)->tr);
}

uint32_t tsc210x_txrx(UWireSlave* chip, uint32_t value, int len) {
    TSC210xState* s = state_of(chip);
    uint32_t ret = 0;
    if (len != 16) {
        log_guest_error("tsc210x_txrx: bad SPI word width %i\n", len);
        return 0;
    }
    // A word can do two jobs. While a read is pending it clocks the register out, and if nonzero
    // it is then taken as the next command, because the read has cleared `state`. Sending 0x8000,
    // 0x8020 and 0 returns 0, X and Y.
    if (!value || (s->state && s->command)) {
        ret = tsc210x_read(s);
    }
    if (value || (s->state && !s->command)) {
        tsc210x_write(s, uint16_t(value));
    }
    return ret;
}

// `key` has to be 0 to 15, as the key state is 16 bits wide.
void tsc2301_set_key(UWireSlave* chip, int key, int down) {
    TSC210xState* s = state_of(chip);
    if (down) {
        s->kb.down |= uint16_t(1 << key);
    } else {
        s->kb.down &= uint16_t(~(1 << key));
    }
    // An interrupt is raised for a press while an unmasked key is down and none is pending, so
    // further presses do not lower the line again. With mask 0x0001, key 0 alone raises nothing.
    if (down && (s->kb.down & ~s->kb.mask) && !s->kb.intr) {
        s->kb.intr = 1;
        zova_irq_lower(s->kbint);
    } else if (s->kb.intr && !(s->kb.down & ~s->kb.mask) && !(s->kb.mode & 1)) {
        // Reached when the last unmasked key is released and the hold bit is clear. With hold set,
        // the interrupt outlives the key press and waits for the host to acknowledge it.
        s->kb.intr = 0;
        zova_irq_raise(s->kbint);
    }
}

}  // namespace zova
