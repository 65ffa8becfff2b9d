// The MusicPal internet radio: an 88W8618 SoC with an ARM926EJ-S, 32 MiB of RAM, two UARTs, Ethernet, audio
// through a WM8750 codec on a bit-banged I2C bus, a 128 x 64 monochrome LCD and front-panel wheels and buttons.

#include <cstdlib>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/block/pflash_cfi02.h"
#include "hw/char/serial.h"
#include "hw/i2c/i2c.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/irq_gates.h"
#include "machine/device/ptimer.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "ui/input.h"

namespace zova {
namespace {

// Models the SoC's small register blocks and builds the board around them. Device interrupts go
// through the interrupt controller, which latches them and drives the CPU's IRQ input. A key press
// travels from the keyboard handler through the key device's outputs to GPIO pins, and from there
// to the controller if the guest has enabled that edge. In the other direction, guest writes to
// the GPIO output word set the LCD brightness and drive the I2C lines to the codec. musicpal_init
// creates the controller early because the other devices are wired to its inputs as they are
// created.
constexpr uint64_t MP_RAM_DEFAULT_SIZE = 32 * MiB;
constexpr hwaddr MP_MISC_BASE = 0x80002000;
constexpr hwaddr MP_ETH_BASE = 0x80008000;
constexpr hwaddr MP_WLAN_BASE = 0x8000c000;
constexpr hwaddr MP_UART1_BASE = 0x8000c840;
constexpr hwaddr MP_UART2_BASE = 0x8000c940;
constexpr hwaddr MP_GPIO_BASE = 0x8000d000;
constexpr hwaddr MP_FLASHCFG_BASE = 0x90006000;
constexpr hwaddr MP_AUDIO_BASE = 0x90007000;
constexpr hwaddr MP_PIC_BASE = 0x90008000;
constexpr hwaddr MP_PIT_BASE = 0x90009000;
constexpr hwaddr MP_LCD_BASE = 0x9000c000;
constexpr hwaddr MP_SRAM_BASE = 0xc0000000;
constexpr uint64_t MP_SRAM_SIZE = 0x20000;
constexpr hwaddr MP_FLASH_BASE = 0xfe000000;
// Starting at 0xfe000000, these 32 MiB end exactly at the 4 GiB boundary. A smaller flash image is
// repeated to fill them.
constexpr uint64_t MP_FLASH_WINDOW = 32 * MiB;

// The first of four consecutive lines: the timers use 4 to 7.
constexpr int MP_TIMER1_IRQ = 4;
constexpr int MP_ETH_IRQ = 9;
// Both UARTs meet on this line through an OR gate, so a guest has to ask each of them which one
// raised it.
constexpr int MP_UART_SHARED_IRQ = 11;
constexpr int MP_GPIO_IRQ = 12;
constexpr int MP_AUDIO_IRQ = 30;

// The blocks below ignore writes to offsets they have no register at, and read them as 0, without a message.
void musicpal_log_nothing(const char*, hwaddr, bool) {}

// ---------------------------------------------------------------------------------------------------------------
// Interrupt controller

constexpr char TYPE_MV88W8618_PIC[] = "mv88w8618_pic";

// Bit n of both words stands for input line n, and the one output is derived from them.
struct Mv88w8618PicState : SysBusDevice {
    MemoryRegion iomem;
    // Records lines whether or not they are enabled, so an interrupt that arrives while its line
    // is disabled shows up once the line is enabled.
    uint32_t level = 0;
    uint32_t enabled = 0;
    IRQ* parent_irq = nullptr;
};

// The output is high as long as at least one line is both latched and enabled. It has to be called
// after a change to either word.
void mv88w8618_pic_update(Mv88w8618PicState* s) { zova_set_irq(s->parent_irq, (s->level & s->enabled) != 0); }

void mv88w8618_pic_set_irq(Mv88w8618PicState* s, int irq, int level) {
    if (level) {
        s->level |= 1u << irq;
    } else {
        s->level &= ~(1u << irq);
    }
    mv88w8618_pic_update(s);
}

// The status word reads the latched levels of the enabled lines; the enable words set and clear enables, and
// clearing one drops its latched level too. Both read 0.

uint32_t mv88w8618_pic_status_read(Mv88w8618PicState* s, hwaddr, uint32_t) { return s->level & s->enabled; }

// This handler and the next only change the words; mv88w8618_pic_write recomputes the output once
// they are done.
void mv88w8618_pic_enable_set_written(Mv88w8618PicState* s, hwaddr, uint32_t, uint32_t value) { s->enabled |= value; }

void mv88w8618_pic_enable_clear_written(Mv88w8618PicState* s, hwaddr, uint32_t, uint32_t value) {
    s->enabled &= ~value;
    s->level &= ~value;
}

constexpr RegisterRow<Mv88w8618PicState> mv88w8618_pic_rows[] = {
    {.offset = 0x00, .name = "STATUS", .post_read = mv88w8618_pic_status_read},
    {.offset = 0x08, .name = "ENABLE_SET", .post_write = mv88w8618_pic_enable_set_written},
    {.offset = 0x0c, .name = "ENABLE_CLEAR", .post_write = mv88w8618_pic_enable_clear_written},
};
static_assert(register_rows_valid(mv88w8618_pic_rows));

constexpr RegisterMap<Mv88w8618PicState> mv88w8618_pic_map{.rows = mv88w8618_pic_rows,
                                                           .log_bad_offset = musicpal_log_nothing};

// This block has its own read and write functions, unlike the others here, because its writes need
// the extra output update.
uint64_t mv88w8618_pic_read(Mv88w8618PicState* s, hwaddr offset, unsigned size) {
    return register_map_read(mv88w8618_pic_map, s, offset, size);
}

// Every write, wherever it lands, passes the controller's output on again.
void mv88w8618_pic_write(Mv88w8618PicState* s, hwaddr offset, uint64_t value, unsigned size) {
    register_map_write(mv88w8618_pic_map, s, offset, uint32_t(value), size);
    mv88w8618_pic_update(s);
}

// Leaves every line disabled, so the guest has to write ENABLE_SET before an interrupt can get
// through.
void mv88w8618_pic_reset(Mv88w8618PicState* s) {
    s->level = 0;
    s->enabled = 0;
}

constexpr MemoryRegionOps mv88w8618_pic_ops{
    .read = hook<mv88w8618_pic_read>,
    .write = hook<mv88w8618_pic_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void mv88w8618_pic_init(Mv88w8618PicState* s) {
    // One input for each bit of the 32-bit words, which keeps the shift in the handler in range.
    zdev_init_gpio_in(s, hook<mv88w8618_pic_set_irq>, 32);
    sysbus_init_irq(s, &s->parent_irq);
    memory_region_init_with_ops(&s->iomem, s, &mv88w8618_pic_ops, s, "musicpal-pic", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The output line is not saved, as it can be derived from these two words.
constexpr VMStateField mv88w8618_pic_fields[] = {
    VMSTATE(Mv88w8618PicState, level),
    VMSTATE(Mv88w8618PicState, enabled),
};
constexpr VMStateDescription mv88w8618_pic_vmstate{
    .name = "mv88w8618_pic",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mv88w8618_pic_fields,
};

void mv88w8618_pic_class_init(DeviceClass* dc) {
    dc->reset = hook<mv88w8618_pic_reset>;
    dc->vmsd = &mv88w8618_pic_vmstate;
}

// ---------------------------------------------------------------------------------------------------------------
// Timers

constexpr char TYPE_MV88W8618_PIT[] = "mv88w8618_pit";
constexpr uint32_t MP_PIT_FREQ = 1000000;

// One of the four timers. The limit is kept here as well as in the ptimer, because the control
// word needs it to decide whether a timer may start.
struct Mv88w8618TimerState {
    PTimerPtr ptimer;
    uint32_t limit = 0;
    int freq = 0;
    IRQ* irq = nullptr;
};

struct Mv88w8618PitState : SysBusDevice {
    MemoryRegion iomem;
    Mv88w8618TimerState timer[4];
};

// The callback keeps a pointer to this timer, so the timer must stay where it is; it does, being
// part of the device object. It only raises the interrupt and nothing in this block lowers it: the
// guest drops the latched level through the interrupt controller's ENABLE_CLEAR.
void mv88w8618_timer_init(Mv88w8618PitState* s, Mv88w8618TimerState* t, uint32_t freq) {
    sysbus_init_irq(s, &t->irq);
    t->freq = int(freq);
    t->ptimer.reset(ptimer_init([t] { zova_irq_raise(t->irq); }, 0));
}

// Four limit words (a limit of 0 stops its timer), the control word with four bits for each timer (any of them
// starts it, if it has a limit), the four counts and the reset word. The limits and the control word read 0.

constexpr hwaddr PIT_LIMIT = 0x00;
constexpr hwaddr PIT_COUNT = 0x14;
// The reset word compares against this whole value; anything else written there has no effect.
constexpr uint32_t PIT_RESET_REQUEST = 0x10000;

// The offset picks the timer: 0x18 less 0x14 is 4, and shifted right by 2 gives timer 1. The count
// is cut to 32 bits.
uint32_t mv88w8618_pit_count_read(Mv88w8618PitState* s, hwaddr offset, uint32_t) {
    return uint32_t(ptimer_get_count(s->timer[(offset - PIT_COUNT) >> 2].ptimer.get()));
}

// Storing a limit does not start a stopped timer; that takes a control write. A limit of 0 stops
// the timer at once and also keeps later control writes from starting it.
void mv88w8618_pit_limit_written(Mv88w8618PitState* s, hwaddr offset, uint32_t, uint32_t value) {
    Mv88w8618TimerState* t = &s->timer[(offset - PIT_LIMIT) >> 2];
    t->limit = value;
    ptimer_transaction_begin(t->ptimer.get());
    if (t->limit > 0) {
        // The final true reloads the counter from the new limit, whereas the control word passes
        // false and leaves the count alone.
        ptimer_set_limit(t->ptimer.get(), t->limit, true);
    } else {
        ptimer_stop(t->ptimer.get());
    }
    ptimer_transaction_commit(t->ptimer.get());
}

// One write settles all four timers, lowest four bits first. Writing 0x0010 starts timer 1, if it
// has a limit, and stops timers 0, 2 and 3, so a guest must repeat the bits of the timers it wants
// to keep running.
void mv88w8618_pit_control_written(Mv88w8618PitState* s, hwaddr, uint32_t, uint32_t value) {
    for (int i = 0; i < 4; i++) {
        Mv88w8618TimerState* t = &s->timer[i];
        ptimer_transaction_begin(t->ptimer.get());
        if ((value & 0xf) && t->limit > 0) {
            ptimer_set_limit(t->ptimer.get(), t->limit, false);
            ptimer_set_freq(t->ptimer.get(), uint32_t(t->freq));
            ptimer_run(t->ptimer.get(), false);
        } else {
            ptimer_stop(t->ptimer.get());
        }
        ptimer_transaction_commit(t->ptimer.get());
        // Brings the next timer's four bits down to where the test above looks.
        value >>= 4;
    }
}

void mv88w8618_pit_reset_written(Mv88w8618PitState*, hwaddr, uint32_t, uint32_t value) {
    if (value == PIT_RESET_REQUEST) {
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

// The handlers work out the timer from the offset, so LIMIT and COUNT must start at PIT_LIMIT and
// PIT_COUNT and keep their words adjacent: limits at 0x00 to 0x0c, counts at 0x14 to 0x20.
constexpr RegisterRow<Mv88w8618PitState> mv88w8618_pit_rows[] = {
    {.offset = PIT_LIMIT, .name = "LIMIT", .count = 4, .post_write = mv88w8618_pit_limit_written},
    {.offset = 0x10, .name = "CONTROL", .post_write = mv88w8618_pit_control_written},
    {.offset = PIT_COUNT, .name = "COUNT", .count = 4, .post_read = mv88w8618_pit_count_read},
    {.offset = 0x34, .name = "RESET", .post_write = mv88w8618_pit_reset_written},
};
static_assert(register_rows_valid(mv88w8618_pit_rows));

constexpr RegisterMap<Mv88w8618PitState> mv88w8618_pit_map{.rows = mv88w8618_pit_rows,
                                                           .log_bad_offset = musicpal_log_nothing};

// With the limits at 0 as well, a control write after reset starts nothing until the guest has set
// a limit.
void mv88w8618_pit_reset(Mv88w8618PitState* s) {
    for (Mv88w8618TimerState& t : s->timer) {
        ptimer_transaction_begin(t.ptimer.get());
        ptimer_stop(t.ptimer.get());
        ptimer_transaction_commit(t.ptimer.get());
        t.limit = 0;
    }
}

void mv88w8618_pit_init(Mv88w8618PitState* s) {
    // Letting them all run at 1 MHz is likely just a pragmatic simplification.
    for (Mv88w8618TimerState& t : s->timer) {
        // The call order fixes the interrupt numbers: timer 0 registers output 0 and so on, and
        // musicpal_init lists the controller lines in the same order.
        mv88w8618_timer_init(s, &t, MP_PIT_FREQ);
    }
    memory_region_init_with_ops(&s->iomem, s, &register_map_ops<mv88w8618_pit_map>, s, "musicpal-pit", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The frequency is left out because init gives each timer the same constant.
constexpr VMStateField mv88w8618_timer_fields[] = {
    VMSTATE(Mv88w8618TimerState, ptimer),
    VMSTATE(Mv88w8618TimerState, limit),
};
constexpr VMStateDescription mv88w8618_timer_vmstate{
    .name = "timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mv88w8618_timer_fields,
};

constexpr VMStateField mv88w8618_pit_fields[] = {
    VMSTATE_STRUCT(Mv88w8618PitState, timer, mv88w8618_timer_vmstate),
};
constexpr VMStateDescription mv88w8618_pit_vmstate{
    .name = "mv88w8618_pit",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mv88w8618_pit_fields,
};

void mv88w8618_pit_class_init(DeviceClass* dc) {
    dc->reset = hook<mv88w8618_pit_reset>;
    dc->vmsd = &mv88w8618_pit_vmstate;
}

// ---------------------------------------------------------------------------------------------------------------
// Flash configuration register

constexpr char TYPE_MV88W8618_FLASHCFG[] = "mv88w8618_flashcfg";

// The register is plain storage: the guest reads back what it wrote, and no other code here looks
// at it.
struct Mv88w8618FlashcfgState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t cfgr0 = 0;
};

constexpr RegisterRow<Mv88w8618FlashcfgState> mv88w8618_flashcfg_rows[] = {
    {.offset = 0x04, .name = "CFGR0", .field = register_field<&Mv88w8618FlashcfgState::cfgr0>},
};
static_assert(register_rows_valid(mv88w8618_flashcfg_rows));

constexpr RegisterMap<Mv88w8618FlashcfgState> mv88w8618_flashcfg_map{.rows = mv88w8618_flashcfg_rows,
                                                                     .log_bad_offset = musicpal_log_nothing};

void mv88w8618_flashcfg_init(Mv88w8618FlashcfgState* s) {
    // Set when the device is created. The class has no reset hook, so a value written by the guest
    // stays across a device reset.
    s->cfgr0 = 0xfffe4285;  // Default as set by the boot loader.
    memory_region_init_with_ops(&s->iomem, s, &register_map_ops<mv88w8618_flashcfg_map>, s, "musicpal-flashcfg",
                                0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField mv88w8618_flashcfg_fields[] = {VMSTATE(Mv88w8618FlashcfgState, cfgr0)};
constexpr VMStateDescription mv88w8618_flashcfg_vmstate{
    .name = "mv88w8618_flashcfg",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mv88w8618_flashcfg_fields,
};

void mv88w8618_flashcfg_class_init(DeviceClass* dc) { dc->vmsd = &mv88w8618_flashcfg_vmstate; }

// ---------------------------------------------------------------------------------------------------------------
// WLAN stub and the board register

constexpr char TYPE_MV88W8618_WLAN[] = "mv88w8618_wlan";
constexpr char TYPE_MUSICPAL_MISC[] = "musicpal-misc";

// Holds no state: the two readable values are constants in the register rows, so there is nothing
// to save or reset.
struct Mv88w8618WlanState : SysBusDevice {
    MemoryRegion iomem;
};

// The WLAN driver of the board's own firmware loads only if these two read so. Writes are ignored.
constexpr RegisterRow<Mv88w8618WlanState> mv88w8618_wlan_rows[] = {
    {.offset = 0x11c, .name = "WLAN_11C", .reset = ~3u},
    {.offset = 0x124, .name = "WLAN_124", .reset = ~0u},
};
static_assert(register_rows_valid(mv88w8618_wlan_rows));

constexpr RegisterMap<Mv88w8618WlanState> mv88w8618_wlan_map{.rows = mv88w8618_wlan_rows,
                                                             .log_bad_offset = musicpal_log_nothing};

void mv88w8618_wlan_realize(Mv88w8618WlanState* s, Error**) {
    // At 0x800 bytes the block ends at 0x8000c800, just below the first UART at 0x8000c840. A full
    // 0x1000 would overlap both UARTs.
    memory_region_init_with_ops(&s->iomem, s, &register_map_ops<mv88w8618_wlan_map>, s, "musicpal-wlan", 0x800);
    sysbus_init_mmio(s, &s->iomem);
}

void mv88w8618_wlan_class_init(DeviceClass* dc) { dc->realize = hook<mv88w8618_wlan_realize>; }

// Gives the guest one fixed value, the board revision, and like the WLAN stub has no state to
// save.
struct MusicpalMiscState : SysBusDevice {
    MemoryRegion iomem;
};

constexpr uint32_t MP_BOARD_REVISION = 0x31;

constexpr RegisterRow<MusicpalMiscState> musicpal_misc_rows[] = {
    {.offset = 0x18, .name = "BOARD_REVISION", .reset = MP_BOARD_REVISION},
};
static_assert(register_rows_valid(musicpal_misc_rows));

constexpr RegisterMap<MusicpalMiscState> musicpal_misc_map{.rows = musicpal_misc_rows,
                                                           .log_bad_offset = musicpal_log_nothing};

void musicpal_misc_init(MusicpalMiscState* s) {
    memory_region_init_with_ops(&s->iomem, s, &register_map_ops<musicpal_misc_map>, s, "musicpal-misc", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// ---------------------------------------------------------------------------------------------------------------
// GPIO

constexpr char TYPE_MUSICPAL_GPIO[] = "musicpal_gpio";

// Pins are bits of the 32-bit words. Of the outputs, 0 to 2 carry the LCD brightness as a binary
// number, 3 is the I2C data line and 4 the I2C clock.
struct MusicpalGpioState : SysBusDevice {
    MemoryRegion iomem;
    // A combined word, not a level: bits 0 to 2 come from the BACKLIGHT register and bits 16 to 18
    // are copied from the output word. musicpal_gpio_brightness_update turns it into a level.
    uint32_t lcd_brightness = 0;
    uint32_t out_state = 0;
    uint32_t in_state = 0;
    // As used in musicpal_gpio_pin_event, this word enables interrupts on falling pins and imr
    // enables them on rising pins.
    uint32_t ier = 0;
    uint32_t imr = 0;
    uint32_t isr = 0;
    IRQ* irq = nullptr;
    IRQ* out[5] = {};
};

// Maps the combined word to a level from 0 to 7 and puts its bits on outputs 0 to 2. For example
// 0x00020005 is level 5, binary 101, which sets outputs 0 and 2 and clears output 1. Words outside
// the table count as full brightness.
void musicpal_gpio_brightness_update(MusicpalGpioState* s) {
    uint32_t brightness;
    switch (s->lcd_brightness) {
    case 0x00000007: brightness = 0; break;
    case 0x00020000: brightness = 1; break;
    case 0x00020001: brightness = 2; break;
    case 0x00040000: brightness = 3; break;
    case 0x00010006: brightness = 4; break;
    case 0x00020005: brightness = 5; break;
    case 0x00040003: brightness = 6; break;
    default: brightness = 7; break;
    }
    for (int i = 0; i <= 2; i++) {
        zova_set_irq(s->out[i], (brightness >> i) & 1);
    }
}

// Input handler for the 32 pins. It interrupts only if the pin really changed and the guest
// enabled that direction. After reset the pins read high, so a key that pulls pin 8 low is a
// change, and with bit 8 of ier set it makes isr 0x100 and raises the line. Repeating the same
// level does nothing.
void musicpal_gpio_pin_event(MusicpalGpioState* s, int pin, int level) {
    const uint32_t mask = 1u << pin;
    // Just the bit at the pin's position is meaningful; the others are leftovers of in_state,
    // which is why the test below masks the result.
    const uint32_t delta = (uint32_t(level ? 1 : 0) << pin) ^ s->in_state;
    if (level) {
        s->in_state |= mask;
    } else {
        s->in_state &= ~mask;
    }
    if ((delta & mask) && ((level && (s->imr & mask)) || (!level && (s->ier & mask)))) {
        // Replaces the previous value, so the status word names the pin of the latest interrupting
        // change and does not collect several.
        s->isr = mask;
        zova_irq_raise(s->irq);
    }
}

// Each 32-bit word of the block is two registers: its low half at the offset, its high half 0x500 further on.
// The pin and interrupt status words are read-only and ignore writes. The backlight register holds the low three
// bits of the backlight level; bits 16..18 of the output word are its high bits, and bits 29 and 30 drive the I2C
// data and clock lines.

constexpr BitField GPIO_OUT_BACKLIGHT{16, 3};
constexpr BitField GPIO_OUT_I2C_DATA{29};
constexpr BitField GPIO_OUT_I2C_CLOCK{30};
constexpr BitField GPIO_BACKLIGHT_LOW{0, 3};

// Gives one register access to bits 0 to 15 of a 32-bit member. With 0x60000000 stored, writing
// 0x1234 leaves 0x60001234, so the half behind the other register is kept.
template <auto Member>
constexpr RegisterField<MusicpalGpioState> gpio_low_half{
    .get = [](MusicpalGpioState* s, unsigned) { return s->*Member & 0xffff; },
    .set = [](MusicpalGpioState* s, unsigned,
              uint32_t value) { s->*Member = (s->*Member & 0xffff0000) | (value & 0xffff); },
};

// The counterpart for bits 16 to 31. With 0x00001234 stored, writing 0x6000 leaves 0x60001234;
// bits of the written value above the low 16 are shifted out.
template <auto Member>
constexpr RegisterField<MusicpalGpioState> gpio_high_half{
    .get = [](MusicpalGpioState* s, unsigned) { return s->*Member >> 16; },
    .set = [](MusicpalGpioState* s, unsigned, uint32_t value) { s->*Member = (s->*Member & 0xffff) | (value << 16); },
};

// Serves the read-only words: rows that use it have no field, so a write has nothing to store
// into.
template <auto Member, bool High>
uint32_t gpio_status_read(MusicpalGpioState* s, hwaddr, uint32_t) {
    return High ? s->*Member >> 16 : s->*Member & 0xffff;
}

constexpr RegisterField<MusicpalGpioState> gpio_backlight_field{
    .get = [](MusicpalGpioState* s, unsigned) { return uint32_t(GPIO_BACKLIGHT_LOW.get(s->lcd_brightness)); },
    .set =
        [](MusicpalGpioState* s, unsigned, uint32_t value) {
            // Rebuilds the word from the kept bits 16 to 18 and the new low three. With 0x00020000
            // stored, writing 5 gives 0x00020005, one of the values the brightness table knows.
            s->lcd_brightness = uint32_t(GPIO_OUT_BACKLIGHT.mask() & s->lcd_brightness) | GPIO_BACKLIGHT_LOW.get(value);
        },
};

// Runs after the field's setter has stored the new bits, so it only has to send the level out.
void musicpal_gpio_backlight_written(MusicpalGpioState* s, hwaddr, uint32_t, uint32_t) {
    musicpal_gpio_brightness_update(s);
}

// Runs once the new high half is in out_state. The low half needs no such handler, since the
// backlight and I2C bits all lie at bit 16 or above.
void musicpal_gpio_out_high_written(MusicpalGpioState* s, hwaddr, uint32_t, uint32_t) {
    s->lcd_brightness = (s->lcd_brightness & 0xffff) | uint32_t(GPIO_OUT_BACKLIGHT.mask() & s->out_state);
    musicpal_gpio_brightness_update(s);
    // Data goes out before the clock, so when one write changes both, the I2C side sees the new
    // data level before the clock edge.
    zova_set_irq(s->out[3], int(GPIO_OUT_I2C_DATA.get(s->out_state)));
    zova_set_irq(s->out[4], int(GPIO_OUT_I2C_CLOCK.get(s->out_state)));
}

// Added to a low-half offset this gives its partner: OUT_LO at 0x0c and OUT_HI at 0x50c share
// out_state.
constexpr hwaddr GPIO_HIGH = 0x500;

constexpr RegisterRow<MusicpalGpioState> musicpal_gpio_rows[] = {
    {.offset = 0x0c, .name = "OUT_LO", .field = gpio_low_half<&MusicpalGpioState::out_state>},
    {.offset = 0x10, .name = "IN_LO", .post_read = gpio_status_read<&MusicpalGpioState::in_state, false>},
    {.offset = 0x14, .name = "IER_LO", .field = gpio_low_half<&MusicpalGpioState::ier>},
    {.offset = 0x18, .name = "IMR_LO", .field = gpio_low_half<&MusicpalGpioState::imr>},
    {.offset = 0x20, .name = "ISR_LO", .post_read = gpio_status_read<&MusicpalGpioState::isr, false>},
    {.offset = GPIO_HIGH + 0x08,
     .name = "BACKLIGHT",
     .field = gpio_backlight_field,
     .post_write = musicpal_gpio_backlight_written},
    {.offset = GPIO_HIGH + 0x0c,
     .name = "OUT_HI",
     .field = gpio_high_half<&MusicpalGpioState::out_state>,
     .post_write = musicpal_gpio_out_high_written},
    {.offset = GPIO_HIGH + 0x10, .name = "IN_HI", .post_read = gpio_status_read<&MusicpalGpioState::in_state, true>},
    {.offset = GPIO_HIGH + 0x14, .name = "IER_HI", .field = gpio_high_half<&MusicpalGpioState::ier>},
    {.offset = GPIO_HIGH + 0x18, .name = "IMR_HI", .field = gpio_high_half<&MusicpalGpioState::imr>},
    {.offset = GPIO_HIGH + 0x20, .name = "ISR_HI", .post_read = gpio_status_read<&MusicpalGpioState::isr, true>},
};
static_assert(register_rows_valid(musicpal_gpio_rows));

constexpr RegisterMap<MusicpalGpioState> musicpal_gpio_map{.rows = musicpal_gpio_rows,
                                                           .log_bad_offset = musicpal_log_nothing};

void musicpal_gpio_reset(MusicpalGpioState* s) {
    s->lcd_brightness = 0;
    s->out_state = 0;
    // All pins start high, which is the idle level of the keys: pressing one pulls its pin low.
    s->in_state = 0xffffffff;
    s->ier = 0;
    s->imr = 0;
    s->isr = 0;
}

void musicpal_gpio_init(MusicpalGpioState* s) {
    memory_region_init_with_ops(&s->iomem, s, &register_map_ops<musicpal_gpio_map>, s, "musicpal-gpio", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    // The five outputs and 32 inputs are numbered as musicpal_init wires them: outputs by their
    // place in the array, inputs by pin.
    zdev_init_gpio_out(s, s->out, 5);
    zdev_init_gpio_in(s, hook<musicpal_gpio_pin_event>, 32);
}

constexpr VMStateField musicpal_gpio_fields[] = {
    VMSTATE(MusicpalGpioState, lcd_brightness),
    VMSTATE(MusicpalGpioState, out_state),
    VMSTATE(MusicpalGpioState, in_state),
    VMSTATE(MusicpalGpioState, ier),
    VMSTATE(MusicpalGpioState, imr),
    VMSTATE(MusicpalGpioState, isr),
};
constexpr VMStateDescription musicpal_gpio_vmstate{
    .name = TYPE_MUSICPAL_GPIO,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = musicpal_gpio_fields,
};

void musicpal_gpio_class_init(DeviceClass* dc) {
    dc->reset = hook<musicpal_gpio_reset>;
    dc->vmsd = &musicpal_gpio_vmstate;
}

// ---------------------------------------------------------------------------------------------------------------
// Front-panel keys

constexpr char TYPE_MUSICPAL_LCD[] = "musicpal_lcd";
constexpr char TYPE_MUSICPAL_KEY[] = "musicpal_key";

// Bit n is also output n of the key device, so an event mask says directly which lines to move.
// Each wheel has two bits, and the direction shows in whether one or both of them move.
constexpr uint32_t MP_KEY_WHEEL_VOL = 1u << 0;
constexpr uint32_t MP_KEY_WHEEL_VOL_INV = 1u << 1;
constexpr uint32_t MP_KEY_WHEEL_NAV = 1u << 2;
constexpr uint32_t MP_KEY_WHEEL_NAV_INV = 1u << 3;
constexpr uint32_t MP_KEY_BTN_FAVORITS = 1u << 4;
constexpr uint32_t MP_KEY_BTN_MENU = 1u << 5;
constexpr uint32_t MP_KEY_BTN_VOLUME = 1u << 6;
constexpr uint32_t MP_KEY_BTN_NAVIGATION = 1u << 7;

// Turns host key codes into eight active-low lines. Both words must survive between calls, as a
// key can arrive as two bytes and the handling of a press depends on what is already held.
struct MusicpalKeyState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t kbd_extended = 0;
    uint32_t pressed_keys = 0;
    IRQ* out[8] = {};
};

// Called once per scan code byte. Bit 7 marks a release and the lower seven bits name the key. The
// up key arrives as 0xe0 then 0x48, which gives event 0x0c and pulls outputs 2 and 3 low; its
// release, 0xe0 then 0xc8, sets them high again. Unknown codes leave the event at 0 and move no
// line.
void musicpal_key_event(MusicpalKeyState* s, int keycode) {
    uint32_t event = 0;
    // A prefix byte moves no line; it just makes the next byte be looked up among the wheel keys.
    if (keycode == 0xe0) {
        s->kbd_extended = 1;
        return;
    }
    // The wheel branch has no repeat check, so a held arrow key keeps turning the wheel, while a
    // held button counts as one press.
    if (s->kbd_extended) {
        switch (keycode & 0x7f) {
        case 0x48: event = MP_KEY_WHEEL_NAV | MP_KEY_WHEEL_NAV_INV; break;  // up
        case 0x50: event = MP_KEY_WHEEL_NAV; break;                         // down
        case 0x4b: event = MP_KEY_WHEEL_VOL | MP_KEY_WHEEL_VOL_INV; break;  // left
        case 0x4d: event = MP_KEY_WHEEL_VOL; break;                         // right
        default: break;
        }
    } else {
        switch (keycode & 0x7f) {
        case 0x21: event = MP_KEY_BTN_FAVORITS; break;    // F
        case 0x0f: event = MP_KEY_BTN_VOLUME; break;      // Tab
        case 0x1c: event = MP_KEY_BTN_NAVIGATION; break;  // Enter
        case 0x32: event = MP_KEY_BTN_MENU; break;        // M
        default: break;
        }
        // Do not repeat already pressed buttons.
        if (!(keycode & 0x80) && (s->pressed_keys & event)) {
            event = 0;
        }
    }
    if (event) {
        // Raise GPIO pin first if repeating a key.
        if (!(keycode & 0x80) && (s->pressed_keys & event)) {
            // The line is already low from the earlier press, and the GPIO block ignores a level
            // that does not change. Raising it first gives the guest a fresh falling edge for each
            // repeat.
            for (int i = 0; i <= 7; i++) {
                if (event & (1u << i)) {
                    zova_set_irq(s->out[i], 1);
                }
            }
        }
        for (int i = 0; i <= 7; i++) {
            if (event & (1u << i)) {
                // Bit 7 is set on release, so a release drives the line to 1 and a press drives it
                // to 0.
                zova_set_irq(s->out[i], !!(keycode & 0x80));
            }
        }
        // Updated last, since the repeat checks above need to see what was held before this byte.
        if (keycode & 0x80) {
            s->pressed_keys &= ~event;
        } else {
            s->pressed_keys |= event;
        }
    }
    // The prefix holds for one byte, whether or not that byte was a known key.
    s->kbd_extended = 0;
}

void musicpal_key_init(MusicpalKeyState* s) {
    // The device has no registers. Its region is an empty container of size 0, and the board
    // creates the device at hwaddr(-1) instead of a real address.
    memory_region_init_container(&s->iomem, s, "dummy", 0);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_out(s, s->out, 8);
}

// The handler is taken only by a realized device, not by one that is merely created to be looked at.
void musicpal_key_realize(MusicpalKeyState* s, Error**) { zova_legacy_kbd_handler_add({musicpal_key_event, s}); }

// Saving both lets a restored machine finish a two-byte code and still tell a repeat from a first
// press.
constexpr VMStateField musicpal_key_fields[] = {
    VMSTATE(MusicpalKeyState, kbd_extended),
    VMSTATE(MusicpalKeyState, pressed_keys),
};
constexpr VMStateDescription musicpal_key_vmstate{
    .name = TYPE_MUSICPAL_KEY,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = musicpal_key_fields,
};

void musicpal_key_class_init(DeviceClass* dc) {
    dc->vmsd = &musicpal_key_vmstate;
    dc->realize = hook<musicpal_key_realize>;
}

const TypeRegistration<Mv88w8618PicState> mv88w8618_pic_type{{
    .name = TYPE_MV88W8618_PIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mv88w8618_pic_init>,
    .class_init = hook<mv88w8618_pic_class_init>,
}};
const TypeRegistration<Mv88w8618PitState> mv88w8618_pit_type{{
    .name = TYPE_MV88W8618_PIT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mv88w8618_pit_init>,
    .class_init = hook<mv88w8618_pit_class_init>,
}};
const TypeRegistration<Mv88w8618FlashcfgState> mv88w8618_flashcfg_type{{
    .name = TYPE_MV88W8618_FLASHCFG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mv88w8618_flashcfg_init>,
    .class_init = hook<mv88w8618_flashcfg_class_init>,
}};
// Has no instance_init, unlike the other blocks: its region is set up in realize.
const TypeRegistration<Mv88w8618WlanState> mv88w8618_wlan_type{{
    .name = TYPE_MV88W8618_WLAN,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<mv88w8618_wlan_class_init>,
}};
const TypeRegistration<MusicpalMiscState> musicpal_misc_type{{
    .name = TYPE_MUSICPAL_MISC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<musicpal_misc_init>,
}};
const TypeRegistration<MusicpalGpioState> musicpal_gpio_type{{
    .name = TYPE_MUSICPAL_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<musicpal_gpio_init>,
    .class_init = hook<musicpal_gpio_class_init>,
}};
const TypeRegistration<MusicpalKeyState> musicpal_key_type{{
    .name = TYPE_MUSICPAL_KEY,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<musicpal_key_init>,
    .class_init = hook<musicpal_key_class_init>,
}};

// ---------------------------------------------------------------------------------------------------------------
// The board

ArmBootInfo musicpal_binfo;

// Maps the memories, then creates the interrupt controller and the devices that use its inputs.
// The GPIO block, I2C bridge, LCD and key device must all exist before their lines are joined, and
// the codec must exist before the audio device is linked to it. The kernel is loaded at the end.
void musicpal_init(Machine* machine) {
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    MemoryRegion* address_space_mem = get_system_memory_root();

    // Other RAM sizes are refused, which keeps the constant given to the boot code below in step
    // with the real memory.
    board_require_ram_size(machine, mc->default_ram_size);

    CPU* cpu = cpu_create(machine->cpu_type.c_str());

    memory_region_attach_subregion(address_space_mem, 0, machine->ram);
    // Allocated on the heap because the memory map goes on using the region after this function
    // returns.
    auto* sram = new MemoryRegion;
    memory_region_init_ram_migratable(sram, nullptr, "musicpal.sram", MP_SRAM_SIZE, &error_fatal);
    memory_region_attach_subregion(address_space_mem, MP_SRAM_BASE, sram);

    Device* pic = sysbus_create_simple(TYPE_MV88W8618_PIC, MP_PIC_BASE, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
    // The four lines go to controller inputs 4 to 7 in timer order.
    sysbus_create_varargs(TYPE_MV88W8618_PIT, MP_PIT_BASE,
                          {zdev_get_gpio_in(pic, MP_TIMER1_IRQ), zdev_get_gpio_in(pic, MP_TIMER1_IRQ + 1),
                           zdev_get_gpio_in(pic, MP_TIMER1_IRQ + 2), zdev_get_gpio_in(pic, MP_TIMER1_IRQ + 3)});

    // Logically OR both UART IRQs together.
    Device* uart_orgate = zdev_new(TYPE_OR_IRQ);
    zdev_prop_set_uint16(uart_orgate, "num-lines", 2);
    zdev_realize_and_unref(uart_orgate, nullptr, &error_fatal);
    zdev_connect_gpio_out(uart_orgate, 0, zdev_get_gpio_in(pic, MP_UART_SHARED_IRQ));
    serial_mm_init(address_space_mem, MP_UART1_BASE, 2, zdev_get_gpio_in(uart_orgate, 0), 1825000, serial_hd(0),
                   DEVICE_ENDIAN_NATIVE);
    serial_mm_init(address_space_mem, MP_UART2_BASE, 2, zdev_get_gpio_in(uart_orgate, 1), 1825000, serial_hd(1),
                   DEVICE_ENDIAN_NATIVE);

    // Register flash.
    if (DriveInfo* dinfo = drive_get(IF_PFLASH, 0, 0)) {
        // Without a pflash drive this block is skipped and no flash is mapped.
        BlockBackend* blk = blk_by_legacy_dinfo(dinfo);
        const int64_t flash_size = blk_getlength(blk);
        // Each accepted size divides the 32 MiB window evenly: 8 MiB is mapped four times, 16 MiB
        // twice and 32 MiB once. A negative length is turned away here too.
        if (flash_size != int64_t(8 * MiB) && flash_size != int64_t(16 * MiB) && flash_size != int64_t(32 * MiB)) {
            error_report_msg("Invalid flash image size");
            exit(1);
        }
        // The image is shadowed from its end into the whole flash window.
        pflash_cfi02_register(MP_FLASH_BASE, "musicpal.flash", hwaddr(flash_size), blk, 0x10000,
                              int(MP_FLASH_WINDOW / uint64_t(flash_size)), 2, 0x00bf, 0x236d, 0x0000, 0x0000, 0x5555,
                              0x2aaa, 0);
    }
    sysbus_create_simple(TYPE_MV88W8618_FLASHCFG, MP_FLASHCFG_BASE);

    NICDescription* nd = &nic_descriptions()[0];
    zova_check_nic_model(nd, "mv88w8618");
    Device* eth = zdev_new("mv88w8618_eth");
    zdev_set_nic_properties(eth, nd);
    // Gives the Ethernet device system memory to do its transfers in. Like the other properties,
    // the link is set before the device is realized.
    object_property_set_link(eth, "dma-memory", address_space_mem, &error_fatal);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(eth), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(eth), 0, MP_ETH_BASE);
    sysbus_connect_irq(SYS_BUS_DEVICE(eth), 0, zdev_get_gpio_in(pic, MP_ETH_IRQ));

    sysbus_create_simple(TYPE_MV88W8618_WLAN, MP_WLAN_BASE);
    sysbus_create_simple(TYPE_MUSICPAL_MISC, MP_MISC_BASE);

    Device* gpio = sysbus_create_simple(TYPE_MUSICPAL_GPIO, MP_GPIO_BASE, zdev_get_gpio_in(pic, MP_GPIO_IRQ));
    // The bridge gets no real address, as it is reached through GPIO lines alone: the guest drives
    // data and clock, and reads data back on pin 29.
    Device* i2c_dev = sysbus_create_simple("gpio_i2c", hwaddr(-1));
    auto* i2c = static_cast<I2CBus*>(zdev_get_child_bus(i2c_dev, "i2c"));

    Device* lcd = sysbus_create_simple(TYPE_MUSICPAL_LCD, MP_LCD_BASE);
    Device* key_dev = sysbus_create_simple(TYPE_MUSICPAL_KEY, hwaddr(-1));

    // I2C read data
    zdev_connect_gpio_out(i2c_dev, 0, zdev_get_gpio_in(gpio, 29));
    // I2C data
    zdev_connect_gpio_out(gpio, 3, zdev_get_gpio_in(i2c_dev, 0));
    // I2C clock
    zdev_connect_gpio_out(gpio, 4, zdev_get_gpio_in(i2c_dev, 1));

    // Passes the brightness level to the LCD as three separate bits, lowest first.
    for (int i = 0; i < 3; i++) {
        zdev_connect_gpio_out(gpio, i, zdev_get_gpio_in(lcd, i));
    }
    // The wheel lines take pins 8 to 11, which the guest finds in the low-half registers.
    for (int i = 0; i < 4; i++) {
        zdev_connect_gpio_out(key_dev, i, zdev_get_gpio_in(gpio, i + 8));
    }
    // The button lines take pins 19 to 22: output 4 goes to pin 19 and output 7 to pin 22. These
    // lie in the high-half registers, so pin 19 is bit 3 of IN_HI.
    for (int i = 4; i < 8; i++) {
        zdev_connect_gpio_out(key_dev, i, zdev_get_gpio_in(gpio, i + 15));
    }

    // The codec sits on the I2C bus for its control side and is also linked straight to the audio
    // device, so it has to be created first.
    I2CSlave* wm8750_dev = i2c_slave_create_simple(i2c, "wm8750", 0x1a);
    Device* audio = zdev_new("mv88w8618_audio");
    object_property_set_link(audio, "wm8750", wm8750_dev, &error_fatal);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(audio), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(audio), 0, MP_AUDIO_BASE);
    sysbus_connect_irq(SYS_BUS_DEVICE(audio), 0, zdev_get_gpio_in(pic, MP_AUDIO_IRQ));

    musicpal_binfo.ram_size = MP_RAM_DEFAULT_SIZE;
    musicpal_binfo.board_id = 0x20e;
    musicpal_binfo.loader_start = 0;
    arm_load_kernel(ARM_CPU(cpu), machine, &musicpal_binfo);
}

void musicpal_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "Marvell 88w8618 / MusicPal (ARM926EJ-S)";
    mc->init = hook<musicpal_init>;
    // The SoC has address ranges with nothing mapped; this lets guest accesses to them pass
    // without a fault.
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = "arm926-arm-cpu";
    mc->default_ram_size = MP_RAM_DEFAULT_SIZE;
    // Names the RAM block that arrives in musicpal_init as machine->ram, where it is mapped at
    // address 0.
    mc->default_ram_id = "musicpal.ram";
}

const TypeRegistration<Machine> musicpal_machine_type{{
    .name = "musicpal-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<musicpal_machine_class_init>,
}};

}  // namespace
}  // namespace zova
