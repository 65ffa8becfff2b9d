// The OMAP310's MPUIO (16 lines and a 5 x 8 keyboard scanner), uWire master, backlight PWL, buzzer PWT and
// LED pulse generator. The light and tone blocks have no output but their registers, so they say on standard
// output what the hardware would show.

#include "hw/arm/omap1_periph.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// As a row's `.ro` mask this covers every bit, so a guest write to that register changes nothing.
constexpr uint32_t RO = ~uint32_t{0};

// The five keyboard rows sit in the low bits; code that tests the latch goes through this field
// because the upper bits of `row_latch` carry no row.
constexpr BitField KBR_LATCH_ROWS{0, 5};
constexpr BitField KBD_MASKIT_MASK{0};
constexpr BitField GPIO_EVENT_MODE_ENABLE{0};
constexpr BitField GPIO_EVENT_MODE_LINE{1, 4};

constexpr BitField CSR_NB_BITS_RD{0, 5};
constexpr BitField CSR_NB_BITS_WR{5, 5};
constexpr BitField CSR_INDEX{10, 2};
constexpr BitField CSR_CS_CMD{12};
constexpr BitField CSR_START{13};
constexpr BitField CSR_CSRB{14};
constexpr BitField CSR_RDRB{15};
// Bits 0 to 12, that is the counts, the chip index and the select command. Start and the two
// status bits lie above it, so a value written by the guest can never plant them in `control`.
constexpr uint32_t CSR_KEPT = 0x1fff;
constexpr BitField SR5_AUTO_TX_EN{2};
constexpr BitField SR5_CS_TOGGLE_TX_EN{3};

constexpr BitField LCR_PERIOD{0, 3};
constexpr BitField LCR_ON_TIME{3, 3};
constexpr BitField LCR_LPGRES{6};
constexpr BitField LCR_PERM_ON{7};

// ---- MPUIO ----

void omap_mpuio_set(OmapMpuioState* s, int line, int level) {
    // The previous levels are needed to tell an edge from a repeated level. Just one bit changes
    // per call, so the old and new words differ in this line's bit at most.
    const uint16_t prev = s->inputs;
    if (level) {
        s->inputs |= uint16_t(1u << line);
    } else {
        s->inputs &= uint16_t(~(1u << line));
    }
    // An interrupt needs the line to be an input (direction bit set), unmasked, and the block's
    // clock running.
    if (((1u << line) & s->dir & ~s->mask) && s->clk) {
        if ((s->edge & s->inputs & ~prev) | (~s->edge & ~s->inputs & prev)) {
            s->ints |= uint16_t(1u << line);
            zova_irq_raise(s->irq);
        }
    }
    // Latch the inputs on the selected event.
    if (GPIO_EVENT_MODE_ENABLE.get(s->event) && GPIO_EVENT_MODE_LINE.get(s->event) == line) {
        // The whole input word is latched, whatever the direction, mask or clock, and also when
        // the line is set to the level it already had.
        s->latch = s->inputs;
    }
}

// Works out the row lines from the held keys and the driven columns. It must run after any change
// to the keys, the columns, the mask or a returning clock, since the interrupt line and the row
// latch are both derived here.
void omap_mpuio_kbd_update(OmapMpuioState* s) {
    uint8_t rows = 0;
    for (int i = 0; i < 5; i++) {
        // A column is driven when its bit is 0. With key column 4 held in row 2 (0x10) and columns
        // 0xef, the row counts and `rows` becomes 0x04; with columns 0xff the key goes unseen.
        if (s->buttons[size_t(i)] & ~s->cols) {
            rows |= uint8_t(1 << i);
        }
    }
    // The line follows a level: it drops again once no driven column has a held key, or when the
    // mask is set.
    zova_set_irq(s->kbd_irq, rows && !s->kbd_mask && s->clk);
    // The latch is active low: `rows` of 0x04 leaves 0x1b in the five row bits.
    s->row_latch = uint8_t(~rows);
}

// Listener for the block's clock. The new state is stored first because the scan reads it; a key
// pressed while the clock was off raised no interrupt, and the scan on restart delivers it.
void omap_mpuio_onoff(OmapMpuioState* s, int, int on) {
    s->clk = on;
    if (on) {
        omap_mpuio_kbd_update(s);
    }
}

// An output line follows the bits written while it is an output.
void omap_mpuio_output_written(OmapMpuioState* s, hwaddr, uint32_t old, uint32_t value) {
    uint16_t diff = uint16_t((old ^ value) & ~s->dir);
    while (diff) {
        const int ln = std::countr_zero(diff);
        if (s->handler[size_t(ln)]) {
            zova_set_irq(s->handler[size_t(ln)], (value >> ln) & 1);
        }
        // Clears the lowest set bit, so the loop runs once per changed line and the bit count
        // above is never taken of zero.
        diff &= uint16_t(diff - 1);
    }
}

// Drives the lines whose direction has just changed. The `dir` field must already hold the new
// value, as the old one comes in as an argument.
void omap_mpuio_direction_written(OmapMpuioState* s, hwaddr, uint32_t old, uint32_t) {
    // A line whose output bit is 0 is left out: handlers see 0 for an input as well, so turning it
    // round changes nothing for them.
    uint16_t diff = uint16_t(s->outputs & (old ^ s->dir));
    const uint16_t levels = s->outputs & ~s->dir;
    while (diff) {
        const int ln = std::countr_zero(diff);
        if (s->handler[size_t(ln)]) {
            zova_set_irq(s->handler[size_t(ln)], (levels >> ln) & 1);
        }
        diff &= uint16_t(diff - 1);
    }
}

// The columns stay as they are over a reset, so their register has no field of the map.
uint32_t omap_mpuio_columns_read(OmapMpuioState* s, hwaddr, uint32_t) { return s->cols; }

// New columns can uncover or hide held keys at once, so the rows are scanned again before the
// guest's next read.
void omap_mpuio_columns_written(OmapMpuioState* s, hwaddr, uint32_t, uint32_t value) {
    s->cols = uint8_t(value);
    omap_mpuio_kbd_update(s);
}

// Setting or clearing the mask must move the interrupt line for keys that are already held.
void omap_mpuio_keyboard_written(OmapMpuioState* s, hwaddr, uint32_t, uint32_t) { omap_mpuio_kbd_update(s); }

uint32_t omap_mpuio_keyboard_interrupt(OmapMpuioState* s, hwaddr, uint32_t) {
    // Computed on each read and not stored: 1 when some row is low and the mask is clear. Reading
    // it acknowledges nothing.
    return KBR_LATCH_ROWS.get(uint32_t(~s->row_latch)) && !s->kbd_mask;
}

// Reading the status clears the bits that are not masked.
uint32_t omap_mpuio_interrupt_read(OmapMpuioState* s, hwaddr, uint32_t value) {
    // The value being read was fetched before this line, so the guest still sees the bits cleared
    // here. With 0x0005 pending and mask 0x0004 it reads 0x0005 and 0x0004 stays pending.
    s->ints &= s->mask;
    if (value) {
        zova_irq_lower(s->irq);
    }
    return value;
}

// The direction register resets to 0xffff, which makes all 16 lines inputs. Rows without a field
// get their value from the read hook.
constexpr RegisterRow<OmapMpuioState> omap_mpuio_rows[] = {
    {.offset = 0x00, .name = "INPUT_LATCH", .field = register_field<&OmapMpuioState::inputs>, .ro = RO},
    {.offset = 0x04,
     .name = "OUTPUT_REG",
     .field = register_field<&OmapMpuioState::outputs>,
     .post_write = omap_mpuio_output_written},
    {.offset = 0x08,
     .name = "IO_CNTL",
     .field = register_field<&OmapMpuioState::dir>,
     .reset = 0xffff,
     .post_write = omap_mpuio_direction_written},
    {.offset = 0x10, .name = "KBR_LATCH", .field = register_field<&OmapMpuioState::row_latch>, .reset = 0x1f, .ro = RO},
    {.offset = 0x14, .name = "KBC_REG", .post_write = omap_mpuio_columns_written, .post_read = omap_mpuio_columns_read},
    {.offset = 0x18,
     .name = "GPIO_EVENT_MODE_REG",
     .field = register_field<&OmapMpuioState::event>,
     .ro = ~uint32_t(GPIO_EVENT_MODE_LINE.mask() | GPIO_EVENT_MODE_ENABLE.mask())},
    {.offset = 0x1c, .name = "GPIO_INT_EDGE_REG", .field = register_field<&OmapMpuioState::edge>},
    {.offset = 0x20, .name = "KBD_INT", .ro = RO, .post_read = omap_mpuio_keyboard_interrupt},
    {.offset = 0x24,
     .name = "GPIO_INT",
     .field = register_field<&OmapMpuioState::ints>,
     .ro = RO,
     .post_read = omap_mpuio_interrupt_read},
    {.offset = 0x28,
     .name = "KBD_MASKIT",
     .field = register_field<&OmapMpuioState::kbd_mask>,
     .ro = ~uint32_t(KBD_MASKIT_MASK.mask()),
     .post_write = omap_mpuio_keyboard_written},
    {.offset = 0x2c, .name = "GPIO_MASKIT", .field = register_field<&OmapMpuioState::mask>},
    {.offset = 0x30,
     .name = "GPIO_DEBOUNCING_REG",
     .field = register_field<&OmapMpuioState::debounce>,
     .ro = ~uint32_t{0x1ff}},
    {.offset = 0x34, .name = "GPIO_LATCH_REG", .field = register_field<&OmapMpuioState::latch>, .ro = RO},
};
static_assert(register_rows_valid(omap_mpuio_rows));

// The registers of each of these blocks repeat every 0x800 bytes.
constexpr RegisterMap<OmapMpuioState> omap_mpuio_map{
    .rows = omap_mpuio_rows, .read_prefix = "omap_mpuio_read", .write_prefix = "omap_mpuio_write", .window = 0x800};

constexpr MemoryRegionOps omap_mpuio_ops = register_map_ops<omap_mpuio_map, omap_access16>;

// ---- uWire ----

void omap_uwire_transfer_start(OmapUwireState* s) {
    // The index has two bits, so it stays within the four chip selects; an entry with no slave
    // attached is null. The transfer is complete when this returns: the send comes before the
    // receive, so a slave can answer the command it was just given.
    UWireSlave* slave = s->chip[CSR_INDEX.get(s->control)];
    if (CSR_NB_BITS_WR.get(s->control)) {
        if (CSR_CS_CMD.get(s->control)) {
            if (slave && slave->send) {
                // The transmit register holds 16 bits: a count above 16 sends them all.
                const unsigned bits = std::min(unsigned(CSR_NB_BITS_WR.get(s->control)), 16u);
                // Data is aligned to the top of the transmit register: with a count of 8 and
                // 0x9a00 written, the slave gets 0x9a. Without the limit of 16, a count of up to
                // 31 would make the shift negative.
                slave->send(slave->opaque, uint16_t(s->txbuf >> (16 - bits)));
            }
        }
        // The busy bit clears even when no chip is selected or attached, so a polling driver does
        // not hang.
        s->control &= uint16_t(~CSR_CSRB.mask());
    }
    // No interrupt or DMA request is raised: drivers poll the status bits.
    if (CSR_NB_BITS_RD.get(s->control)) {
        if (CSR_CS_CMD.get(s->control)) {
            if (slave && slave->receive) {
                s->rxbuf = slave->receive(slave->opaque);
            }
        }
        // Data is reported ready even if no slave answered; the receive buffer then still holds
        // its earlier contents.
        s->control |= uint16_t(CSR_RDRB.mask());
    }
}

// Taking the data ends the ready state. This offset is shared: reads get the receive register,
// writes go to the transmit register.
uint32_t omap_uwire_rdr_read(OmapUwireState* s, hwaddr, uint32_t) {
    s->control &= uint16_t(~CSR_RDRB.mask());
    return s->rxbuf;
}

void omap_uwire_tdr_written(OmapUwireState* s, hwaddr, uint32_t, uint32_t value) {
    s->txbuf = uint16_t(value);
    // With automatic transmission on, writing the data starts the transfer without a write to the
    // control register, given either the chip select toggle or an active select command.
    if (SR5_AUTO_TX_EN.get(s->setup[4]) && (SR5_CS_TOGGLE_TX_EN.get(s->setup[4]) || CSR_CS_CMD.get(s->control))) {
        s->control |= uint16_t(CSR_CSRB.mask());
        omap_uwire_transfer_start(s);
    }
}

uint32_t omap_uwire_csr_read(OmapUwireState* s, hwaddr, uint32_t) { return s->control; }

// A write clears the status bits.
void omap_uwire_csr_written(OmapUwireState* s, hwaddr, uint32_t, uint32_t value) {
    // Stored before the start because the transfer reads its counts and index from `control`.
    // Writing 0x3500 keeps 0x1500, which selects chip 1 with a write count of 8; the start bit is
    // acted on and reads back as 0.
    s->control = uint16_t(value & CSR_KEPT);
    if (CSR_START.get(value)) {
        omap_uwire_transfer_start(s);
    }
}

// Binds one element of the `setup` array to a register row. Index 4 is SR5, which the transmit
// hook consults.
template <unsigned I>
constexpr RegisterField<OmapUwireState> uwire_setup = register_field<&OmapUwireState::setup, I>;

constexpr RegisterRow<OmapUwireState> omap_uwire_rows[] = {
    {.offset = 0x00, .name = "RDR", .post_write = omap_uwire_tdr_written, .post_read = omap_uwire_rdr_read},  // TDR
    {.offset = 0x04, .name = "CSR", .post_write = omap_uwire_csr_written, .post_read = omap_uwire_csr_read},
    {.offset = 0x08, .name = "SR1", .field = uwire_setup<0>, .ro = ~uint32_t{0x003f}},
    {.offset = 0x0c, .name = "SR2", .field = uwire_setup<1>, .ro = ~uint32_t{0x0fc0}},
    {.offset = 0x10, .name = "SR3", .field = uwire_setup<2>, .ro = ~uint32_t{0x0003}},
    {.offset = 0x14, .name = "SR4", .field = uwire_setup<3>, .ro = ~uint32_t{0x0001}},
    {.offset = 0x18, .name = "SR5", .field = uwire_setup<4>, .ro = ~uint32_t{0x000f}},
};
static_assert(register_rows_valid(omap_uwire_rows));

constexpr RegisterMap<OmapUwireState> omap_uwire_map{
    .rows = omap_uwire_rows, .read_prefix = "omap_uwire_read", .write_prefix = "omap_uwire_write", .window = 0x800};

constexpr MemoryRegionOps omap_uwire_ops = register_map_ops<omap_uwire_map, omap_access16>;

// ---- PWL ----

void omap_pwl_update(OmapPwlState* s) {
    // The level reaches the output only while the clock runs and the enable bit is set; otherwise
    // the light is dark, with the level register kept for later.
    const uint8_t output = (s->clk && s->enable) ? s->level : 0;
    // Writes that leave the visible result alone, such as a new level while disabled, log nothing.
    if (output != s->output) {
        s->output = output;
        log_unimp("omap_pwl_update: Backlight now at %i/256\n", output);
    }
}

void omap_pwl_written(OmapPwlState* s, hwaddr, uint32_t, uint32_t) { omap_pwl_update(s); }

constexpr RegisterRow<OmapPwlState> omap_pwl_rows[] = {
    {.offset = 0x00,
     .name = "PWL_LEVEL",
     .field = register_field<&OmapPwlState::level>,
     .post_write = omap_pwl_written},
    {.offset = 0x04,
     .name = "PWL_CTRL",
     .field = register_field<&OmapPwlState::enable>,
     .ro = ~uint32_t{1},
     .post_write = omap_pwl_written},
};
static_assert(register_rows_valid(omap_pwl_rows));

constexpr RegisterMap<OmapPwlState> omap_pwl_map{
    .rows = omap_pwl_rows, .read_prefix = "omap_pwl_read", .write_prefix = "omap_pwl_write", .window = 0x800};

constexpr MemoryRegionOps omap_pwl_ops = register_map_ops<omap_pwl_map, omap_access8>;

// The clock is an input to the output level just like the two registers, so a change goes through
// the same update.
void omap_pwl_clk_update(OmapPwlState* s, int, int on) {
    s->clk = on;
    omap_pwl_update(s);
}

// ---- PWT ----

constexpr BitField VRC_ON{0};
constexpr BitField VRC_DIVIDER{0, 2};
constexpr BitField VRC_FILTER0{2};
constexpr BitField VRC_FILTER1{3};
constexpr BitField VRC_FILTER2{4};
constexpr BitField VRC_FILTER3{5};
constexpr BitField GCR_CLK_SOURCE{1};  // the 1.3 MHz clock when clear

// The buzzer has no output but what it logs when it starts and stops.
void omap_pwt_vrc_written(OmapPwtState* s, hwaddr, uint32_t old, uint32_t value) {
    // Reports only a change of the on bit; changing the filters while the buzzer sounds logs
    // nothing new.
    if (!VRC_ON.get(value ^ old)) {
        return;
    }
    if (VRC_ON.get(value)) {
        // The rate is asked for when the buzzer starts. For a 12 MHz clock this gives 1500000;
        // with the clock source bit clear the next step makes it 9740.
        int64_t f = int64_t(omap_clk_rate(s->clk) >> 3);
        if (!GCR_CLK_SOURCE.get(s->gcr)) {
            f /= 154;
        }
        // A divider field of 1 divides by 4, taking 9740 to 2435.
        f /= 2 << VRC_DIVIDER.get(value);
        // Each filter bit picks one of two factors; the larger ones cancel against the divisor, so
        // no filter set leaves the frequency as it is. With just the first set, 2435 becomes 2298.
        // Multiplying everything before the one division avoids rounding at each step, and the
        // product needs 64 bits.
        f = f * (VRC_FILTER0.get(value) ? 101 : 107) * (VRC_FILTER1.get(value) ? 49 : 55) *
            (VRC_FILTER2.get(value) ? 50 : 63) * (VRC_FILTER3.get(value) ? 80 : 127) / (107 * 55 * 63 * 127);
        log_unimp("omap_pwt_write: %iHz buzz on\n", int(f));
    } else {
        log_unimp("omap_pwt_write: silence!\n");
    }
}

constexpr RegisterRow<OmapPwtState> omap_pwt_rows[] = {
    {.offset = 0x00, .name = "FRC", .field = register_field<&OmapPwtState::frc>, .ro = ~uint32_t{0x3f}},
    {.offset = 0x04,
     .name = "VRC",
     .field = register_field<&OmapPwtState::vrc>,
     .ro = ~uint32_t{0x7f},
     .post_write = omap_pwt_vrc_written},
    {.offset = 0x08, .name = "GCR", .field = register_field<&OmapPwtState::gcr>, .ro = ~uint32_t{3}},
};
static_assert(register_rows_valid(omap_pwt_rows));

constexpr RegisterMap<OmapPwtState> omap_pwt_map{
    .rows = omap_pwt_rows, .read_prefix = "omap_pwt_read", .write_prefix = "omap_pwt_write", .window = 0x800};

constexpr MemoryRegionOps omap_pwt_ops = register_map_ops<omap_pwt_map, omap_access8>;

// ---- LPG ----

void omap_lpg_tick(OmapLpgState* s) {
    const int64_t now = zova_clock_now_ms(ZovaClockType::Virtual);
    // `cycle` still holds the phase that has just ended: after an on phase the LED stays dark for
    // the rest of the period.
    if (s->cycle) {
        timer_arm(&s->tm, now + s->period - s->on);
    } else {
        timer_arm(&s->tm, now + s->on);
    }
    s->cycle = !s->cycle;
    log_unimp("omap_lpg_tick: LED is %s\n", s->cycle ? "on" : "off");
}

// Turns the registers, clock and power into an on time and a period in milliseconds. Equal values
// mean steadily on, an on time of 0 means off, and anything between blinks.
void omap_lpg_update(OmapLpgState* s) {
    static constexpr int per[8] = {1, 2, 4, 8, 12, 16, 20, 24};
    int64_t on = 0;
    int64_t period = 1;
    if (!LCR_LPGRES.get(s->control)) {
        on = 0;
        period = 1;
    } else if (LCR_PERM_ON.get(s->control)) {
        // Permanent on ignores the clock and the power bit, unlike blinking.
        on = period = 1;
    } else {
        // Periods run from 125 to 3000 ms and on times from 3 to 93 ms, so a blinking LED can
        // never reach `on == period` and be taken for a steady one. Period code 3 and on code 2
        // give 1000 ms with 15 ms lit.
        period = 1000 * per[LCR_PERIOD.get(s->control)] / 8;
        on = (s->clk && s->power) ? 1000 * per[LCR_ON_TIME.get(s->control)] / 256 : 0;
    }
    // A steady LED, lit or dark, needs no timer, so a tick left from an earlier blink must not
    // fire.
    timer_cancel(&s->tm);
    if (on == period && s->on < s->period) {
        log_unimp("omap_lpg_update: LED is on\n");
    } else if (on == 0 && s->on) {
        log_unimp("omap_lpg_update: LED is off\n");
    } else if (on && (on != s->on || period != s->period)) {
        // Starting from 0 makes the first tick an on phase. The new times are stored before the
        // call because the tick arms the timer from them.
        s->cycle = 0;
        s->on = on;
        s->period = period;
        omap_lpg_tick(s);
        return;
    }
    s->on = on;
    s->period = period;
}

void omap_lpg_clk_update(OmapLpgState* s, int, int on) {
    s->clk = on;
    omap_lpg_update(s);
}

uint32_t omap_lpg_lcr_write(OmapLpgState* s, hwaddr, uint32_t value) {
    // A write with this bit clear resets the whole block, the power register included, and not
    // just the control register. It happens before the write takes effect, so the hook after the
    // write then works from the reset state.
    if (!LCR_LPGRES.get(value)) {
        omap_lpg_reset(s);
    }
    return value;
}

void omap_lpg_written(OmapLpgState* s, hwaddr, uint32_t, uint32_t) { omap_lpg_update(s); }

constexpr RegisterRow<OmapLpgState> omap_lpg_rows[] = {
    {.offset = 0x00,
     .name = "LCR",
     .field = register_field<&OmapLpgState::control>,
     .pre_write = omap_lpg_lcr_write,
     .post_write = omap_lpg_written},
    {.offset = 0x04,
     .name = "PMR",
     .field = register_field<&OmapLpgState::power>,
     .ro = ~uint32_t{1},
     .post_write = omap_lpg_written},
};
static_assert(register_rows_valid(omap_lpg_rows));

constexpr RegisterMap<OmapLpgState> omap_lpg_map{
    .rows = omap_lpg_rows, .read_prefix = "omap_lpg_read", .write_prefix = "omap_lpg_write", .window = 0x800};

constexpr MemoryRegionOps omap_lpg_ops = register_map_ops<omap_lpg_map, omap_access8>;

}  // namespace

// ---- MPUIO ----

void omap_mpuio_reset(OmapMpuioState* s) {
    // Held keys and output handlers are outside the register map, so they survive a reset.
    register_map_reset(omap_mpuio_map, s, RegisterReset::Cold);
    s->clk = 1;
}

// The input lines and the clock listener carry the raw state pointer, so the block must stay at
// its address until it is freed.
OmapMpuioPtr omap_mpuio_init(MemoryRegion* system_memory, hwaddr base, IRQ* kbd_int, IRQ* gpio_int, IRQ* wakeup,
                             OmapClk* clk) {
    OmapMpuioPtr owner(new OmapMpuioState);
    OmapMpuioState* s = owner.get();
    s->irq = gpio_int;
    s->kbd_irq = kbd_int;
    s->wakeup = wakeup;
    for (int i = 0; i < 16; i++) {
        // The line number given here comes back as the `line` argument of the set handler, so one
        // handler serves all 16 inputs.
        s->in[size_t(i)] = zova_allocate_irq({omap_mpuio_set, s}, i);
    }
    // Registers get their reset values before the region is attached and the guest can reach them.
    omap_mpuio_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mpuio_ops, s, "omap-mpuio", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    s->source = clk;
    s->clk_change = zova_allocate_irq({omap_mpuio_onoff, s}, 0);
    omap_clk_add_listener(clk, s->clk_change);
    return owner;
}

void omap_mpuio_free(OmapMpuioState* s) {
    // The listener goes first: the clock must not hold a line that is about to be freed.
    omap_clk_remove_listener(s->source, s->clk_change);
    zova_free_irq(s->clk_change);
    for (IRQ* line : s->in) {
        zova_free_irq(line);
    }
    omap_block_retire(s, {&s->iomem});
}

// Hands out the block's own array of 16 lines. The block frees them, so callers may raise or lower
// them but must not free them or use them after the block is gone.
IRQ** omap_mpuio_input_lines(OmapMpuioState* s) { return s->in.data(); }

// Connects a handler without driving it: it learns a level at the next change of its output bit or
// direction. A null handler leaves the line unconnected.
void omap_mpuio_out_set(OmapMpuioState* s, int line, IRQ* handler) {
    if (line >= 16 || line < 0) {
        hardware_error("%s: No GPIO line %i\n", "omap_mpuio_out_set", line);
    }
    s->handler[size_t(line)] = handler;
}

// Records the key as a bit in its row's byte and scans at once. The key is remembered even if its
// column is not driven, and shows up when the guest selects that column.
void omap_mpuio_key(OmapMpuioState* s, int row, int col, int down) {
    if (row >= 5 || row < 0) {
        hardware_error("%s: No key %i-%i\n", "omap_mpuio_key", col, row);
    }
    if (down) {
        s->buttons[size_t(row)] |= uint8_t(1 << col);
    } else {
        s->buttons[size_t(row)] &= uint8_t(~(1 << col));
    }
    omap_mpuio_kbd_update(s);
}

// ---- uWire ----

void omap_uwire_reset(OmapUwireState* s) {
    register_map_reset(omap_uwire_map, s, RegisterReset::Cold);
    // The control register has no field in the map, so the map's reset does not reach it.
    s->control = 0;
}

OmapUwirePtr omap_uwire_init(MemoryRegion* system_memory, hwaddr base, IRQ* txirq, IRQ* rxirq, IRQ* dma, OmapClk*) {
    OmapUwirePtr owner(new OmapUwireState);
    OmapUwireState* s = owner.get();
    s->txirq = txirq;
    s->rxirq = rxirq;
    s->txdrq = dma;
    omap_uwire_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_uwire_ops, s, "omap-uwire", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_uwire_free(OmapUwireState* s) { omap_block_retire(s, {&s->iomem}); }

// The chip select is the index that the control register's two bits choose from, hence 0 to 3;
// anything else ends the program. The port keeps just the pointer, so the slave must outlive its
// use, and a second attach replaces the first.
void omap_uwire_attach(OmapUwireState* s, UWireSlave* slave, int chipselect) {
    if (chipselect < 0 || chipselect > 3) {
        error_report_msg("%s: Bad chipselect %i", "omap_uwire_attach", chipselect);
        exit(255);
    }
    s->chip[size_t(chipselect)] = slave;
}

// ---- PWL ----

void omap_pwl_reset(OmapPwlState* s) {
    register_map_reset(omap_pwl_map, s, RegisterReset::Cold);
    // Not a register, so it is cleared by hand; the update below then logs only if the reset
    // registers would light the backlight.
    s->output = 0;
    s->clk = 1;
    omap_pwl_update(s);
}

OmapPwlPtr omap_pwl_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapPwlPtr owner(new OmapPwlState);
    OmapPwlState* s = owner.get();
    omap_pwl_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_pwl_ops, s, "omap-pwl", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    s->source = clk;
    s->clk_change = zova_allocate_irq({omap_pwl_clk_update, s}, 0);
    omap_clk_add_listener(clk, s->clk_change);
    return owner;
}

void omap_pwl_free(OmapPwlState* s) {
    // Removed before the line is freed, as the clock would otherwise still call into it.
    omap_clk_remove_listener(s->source, s->clk_change);
    zova_free_irq(s->clk_change);
    omap_block_retire(s, {&s->iomem});
}

// ---- PWT ----

void omap_pwt_reset(OmapPwtState* s) { register_map_reset(omap_pwt_map, s, RegisterReset::Cold); }

OmapPwtPtr omap_pwt_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapPwtPtr owner(new OmapPwtState);
    OmapPwtState* s = owner.get();
    // No listener is added: the clock's rate is read when the buzzer is switched on.
    s->clk = clk;
    omap_pwt_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_pwt_ops, s, "omap-pwt", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_pwt_free(OmapPwtState* s) { omap_block_retire(s, {&s->iomem}); }

// ---- LPG ----

void omap_lpg_reset(OmapLpgState* s) {
    register_map_reset(omap_lpg_map, s, RegisterReset::Cold);
    s->clk = 1;
    // Recomputes the LED from the reset registers, which also cancels a blink in progress.
    omap_lpg_update(s);
}

OmapLpgPtr omap_lpg_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapLpgPtr owner(new OmapLpgState);
    OmapLpgState* s = owner.get();
    // Must come before the reset, whose update cancels this timer. The millisecond scale matches
    // the times the tick arms it with.
    timer_setup(&s->tm, ZovaClockType::Virtual, SCALE_MS, {omap_lpg_tick, s});
    omap_lpg_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_lpg_ops, s, "omap-lpg", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    s->source = clk;
    s->clk_change = zova_allocate_irq({omap_lpg_clk_update, s}, 0);
    omap_clk_add_listener(clk, s->clk_change);
    return owner;
}

void omap_lpg_free(OmapLpgState* s) {
    // Stopped before the block goes away, since a pending tick would run on its state and arm
    // itself again.
    timer_cancel(&s->tm);
    omap_clk_remove_listener(s->source, s->clk_change);
    zova_free_irq(s->clk_change);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
