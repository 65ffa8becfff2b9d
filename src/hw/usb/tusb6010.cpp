// "tusb6010": the TUSB6010 USB controller on a memory bus. It maps the MUSB core's registers and FIFOs into its
// asynchronous window beside its own 32-bit registers, folds the core's twelve lines and its own sources into one
// interrupt output with mask and polarity, and has an OTG timer and a power-up delay.

#include <cstdio>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/bitfield.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "hw/usb/musb.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Interrupt sources reach this device as levels on the inputs of tusb6010_irq, as timer ticks and
// as guest writes, and end as bits of intr, which tusb_intr_update turns into the one output
// level. Guest accesses enter through tusb_async_readfn and tusb_async_writefn, which choose a
// register map by access width; its rows tie an offset to a TUSBState field, a fixed value or the
// MUSB core, and name a hook for the side effect. The output moves only when tusb_intr_update
// runs, so a handler that changes pending bits, masks, polarity or the power gate ends in that
// call.
constexpr char TYPE_TUSB6010[] = "tusb6010";

// Counts written to the OTG timer are ticks of this clock, so 60 counts last one microsecond.
constexpr int DEVICE_CLOCK_HZ = 60000000;  // 60 MHz

// Wrapper registers
enum : hwaddr {
    REG_DEV_CONFIG = 0x800,
    REG_804 = 0x804,
    REG_808 = 0x808,
    REG_OTG_STATUS = 0x80c,
    REG_OTG_TIMER = 0x810,
    REG_814 = 0x814,
    REG_818 = 0x818,
    REG_81C = 0x81c,
    REG_820 = 0x820,
    REG_824 = 0x824,
    REG_828 = 0x828,
    REG_82C = 0x82c,
    REG_830 = 0x830,
    REG_834 = 0x834,
    REG_838 = 0x838,
    REG_CONTROL_CONFIG = 0x83c,
    // The four interrupt groups share one layout in steps of 4: state, set, clear, mask. The state
    // register is read-only, and set and clear act on the same field as the state.
    REG_CORE_INTR = 0x840,
    REG_CORE_INTR_SET = 0x844,
    REG_CORE_INTR_CLEAR = 0x848,
    REG_CORE_MASK = 0x84c,
    REG_GROUP_B = 0x850,
    REG_GROUP_B_SET = 0x854,
    REG_GROUP_B_CLEAR = 0x858,
    REG_GROUP_B_MASK = 0x85c,
    REG_GROUP_C = 0x860,
    REG_GROUP_C_SET = 0x864,
    REG_GROUP_C_CLEAR = 0x868,
    REG_GROUP_C_MASK = 0x86c,
    REG_INTR = 0x870,
    REG_INTR_SET = 0x874,
    REG_INTR_CLEAR = 0x878,
    REG_INTR_MASK = 0x87c,
    REG_880 = 0x880,
    REG_884 = 0x884,
    REG_900 = 0x900,
    REG_904 = 0x904,
    REG_EP0_CONFIG = 0x908,
    // Takes 15 registers for endpoints 1 to 15, 0x90c to 0x944, and so ends right before REG_948.
    // REG_RX_CONFIG is laid out the same way up to REG_CONFIG_END.
    REG_TX_CONFIG = 0x90c,
    REG_948 = 0x948,
    REG_RX_CONFIG = 0x94c,
    REG_CONFIG_END = 0x988,
    REG_9C4 = 0x9c4,
    REG_9C8 = 0x9c8,
    REG_9D8 = 0x9d8,
    REG_ID_LOW = 0x9f8,
    REG_ID_HIGH = 0x9fc,
};

// Bits of intr that the wrapper works out itself. A line of the core that raises an interrupt uses
// the bit of its own number instead.
constexpr uint32_t INTR_OTG_STATUS_CHANGE = 1 << 15;
constexpr uint32_t INTR_OTG_TIMER = 1 << 16;
constexpr uint32_t INTR_CORE_TX = 1 << 9;
constexpr uint32_t INTR_CORE_RX = 1 << 8;
constexpr uint32_t INTR_GROUP_B = 1 << 24;
constexpr uint32_t CONTROL_ACTIVE_HIGH = 1 << 17;
constexpr uint32_t DEV_CONFIG_PRODUCT_TEST = 1 << 15;

struct TUSBState : SysBusDevice {
    // Index 0 is the synchronous window and index 1 the asynchronous one; they are registered with
    // the bus in that order, so a board finds them by these numbers.
    MemoryRegion iomem[2];
    IRQ* irq = nullptr;
    MUSBPtr musb;
    Timer otg_timer;
    Timer pwr_timer;
    int power = 0;
    uint32_t reg_9c4 = 0;
    uint16_t reg_9d8 = 0;
    uint32_t reg_818 = 0;
    uint32_t reg_81c = 0;
    uint16_t otg_status = 0;
    uint32_t dev_config = 0;
    int host_mode = 0;
    // Pending sources before masking. Core lines, the timer, status changes and guest writes all
    // meet here, together with the summary bits of the core and group B registers.
    uint32_t intr = 0;
    // Gate over the whole output, holding either no bits or all of them: 0 while the power-up
    // delay runs, all ones from tusb_power_tick on.
    uint32_t intr_ok = 0;
    // A set bit blocks its source. The masks of the core and of group B work the same way, one
    // stage earlier.
    uint32_t mask = 0;
    // Endpoint interrupts of the core, transmit in the low 16 bits and receive in the high 16.
    uint32_t core_intr = 0;
    uint32_t core_mask = 0;
    uint32_t group_c_intr = 0;
    uint32_t group_c_mask = 0;
    uint32_t reg_948 = 0;
    uint32_t group_b_intr = 0;
    uint32_t group_b_mask = 0;
    uint32_t reg_884 = 0;
    uint32_t reg_904 = 0;
    uint32_t ep0_config = 0;
    uint32_t rx_config[15] = {};
    uint32_t tx_config[15] = {};
    uint32_t reg_82c = 0;
    uint32_t reg_830_834[2] = {};
    uint32_t control_config = 0;
    uint32_t otg_timer_val = 0;
};

inline constexpr ObjectCast<TUSBState> TUSB6010{TYPE_TUSB6010};

// Recomputes the output from scratch, so calling it again without a change does no harm. With intr
// at 0x10000 and mask at 0xfffeffff one source is pending: once the power gate is open, the output
// is 1 when active high and 0 when active low.
void tusb_intr_update(TUSBState* s) {
    if (s->control_config & CONTROL_ACTIVE_HIGH) {
        zova_set_irq(s->irq, (s->intr & ~s->mask & s->intr_ok) != 0);
    } else {
        // Active low: high while nothing unmasked is pending and the power-up delay is over.
        zova_set_irq(s->irq, (!(s->intr & ~s->mask)) & s->intr_ok);
    }
}

// Folds the endpoint interrupts into two summary bits of intr. Both are set or cleared afresh at
// each call, so a summary bit that the guest cleared through INTR_CLEAR returns here while an
// unmasked endpoint is still pending.
void tusb_core_intr_update(TUSBState* s) {
    // With core_intr at 0x00020001 and core_mask at 0x00000001, active is 0x00020000: the transmit
    // bit is cleared and the receive bit is set.
    const uint32_t active = s->core_intr & ~s->core_mask;
    if (active & 0xffff) {
        s->intr |= INTR_CORE_TX;
    } else {
        s->intr &= ~INTR_CORE_TX;
    }
    if (active >> 16) {
        s->intr |= INTR_CORE_RX;
    } else {
        s->intr &= ~INTR_CORE_RX;
    }
    tusb_intr_update(s);
}

// Reduces the whole of group B to one bit of intr, which stays up until each unmasked source in
// the group has been cleared.
void tusb_group_b_update(TUSBState* s) {
    if (s->group_b_intr & ~s->group_b_mask) {
        s->intr |= INTR_GROUP_B;
    } else {
        s->intr &= ~INTR_GROUP_B;
    }
    tusb_intr_update(s);
}

// ---- Registers ----
//
// The asynchronous window repeats every 4 KiB. Its first half holds the MUSB core's registers at 0x400 and an
// alias of the core's FIFOs, four bytes an endpoint, at 0x600, in any width; the wrapper's own registers from
// 0x800 take only 32-bit accesses. Each width has its map, whose messages name the access.

constexpr hwaddr MUSB_WINDOW = 0x400;
constexpr hwaddr FIFO_WINDOW = 0x600;
// Shared by both windows, which therefore meet: 0x400 to 0x5ff for the core, 0x600 to 0x7ff for
// the FIFOs, with the wrapper's registers right behind.
constexpr hwaddr WINDOW_SIZE = 0x200;
constexpr BitField EP0_CONFIG_KEPT{0, 9};
// Size and direction sit side by side: an EP0_CONFIG value of 0x85 means size 5 with the transmit
// flag set.
constexpr BitField EP0_CONFIG_SIZE{0, 7};
constexpr BitField EP0_CONFIG_TX{7};
constexpr BitField EP_CONFIG_SIZE{0, 31};
constexpr BitField DEV_CONFIG_HOST_MODE{16};
constexpr BitField OTG_TIMER_ENABLE{31};
constexpr BitField OTG_TIMER_COUNT{0, 27};

// Called for an offset that has no row in the map of the access width. Three hex digits are enough
// because the offset was cut to 12 bits first.
void tusb_unknown(const char* fn, hwaddr offset, bool) {
    log_guest_error("%s: unknown register at %03x\n", fn, unsigned(offset));
}

// Drops the window's base: 0x410 becomes 0x010 in the core.
hwaddr tusb_core_offset(hwaddr offset) { return offset & 0x1ff; }
// Each endpoint has 32 bytes in the window but only four in the core, where the FIFOs begin at
// 0x20. Offset 0x620 gives 0x20 + 4 = 0x24 for endpoint 1, and 0x7e0 gives 0x5c for endpoint 15.
// The low five bits are lost, so any address within the 32 bytes reaches the start of the same
// FIFO.
hwaddr tusb_fifo_offset(hwaddr offset) { return 0x20 + ((offset >> 3) & 0x3c); }

// The core's accessor and the offset translation are template arguments, so that each combination
// becomes a plain function whose address fits in a constexpr row. The last parameter is not
// needed, since the value comes from the core.
template <uint32_t (*Read)(MUSBState*, hwaddr), hwaddr (*Offset)(hwaddr)>
uint32_t tusb_core_read(TUSBState* s, hwaddr offset, uint32_t) {
    return Read(s->musb.get(), Offset(offset));
}

template <void (*Write)(MUSBState*, hwaddr, uint32_t), hwaddr (*Offset)(hwaddr)>
void tusb_core_write(TUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    Write(s->musb.get(), Offset(offset), value);
}

// Builds the rows for one access width. Step is that width in bytes and sets how many registers
// fill a window: 512 for bytes, 256 for halfwords.
template <uint32_t (*Read)(MUSBState*, hwaddr), void (*Write)(MUSBState*, hwaddr, uint32_t), unsigned Step>
constexpr RegisterRow<TUSBState> tusb_core_rows[] = {
    {.offset = MUSB_WINDOW,
     .name = "MUSB",
     .count = unsigned(WINDOW_SIZE / Step),
     .post_write = tusb_core_write<Write, tusb_core_offset>,
     .post_read = tusb_core_read<Read, tusb_core_offset>},
    {.offset = FIFO_WINDOW,
     .name = "FIFO",
     .count = unsigned(WINDOW_SIZE / Step),
     .post_write = tusb_core_write<Write, tusb_fifo_offset>,
     .post_read = tusb_core_read<Read, tusb_fifo_offset>},
};

// These maps cover the two core windows only, so a byte or halfword access at 0x800 or above finds
// no row.
constexpr auto& tusb_byte_rows = tusb_core_rows<musb_readb, musb_writeb, 1>;
constexpr auto& tusb_half_rows = tusb_core_rows<musb_readh, musb_writeh, 2>;
static_assert(register_rows_valid(tusb_byte_rows, 1) && register_rows_valid(tusb_half_rows, 2));

constexpr RegisterMap<TUSBState> tusb_byte_map{
    .rows = tusb_byte_rows,
    .read_prefix = "tusb_async_readb",
    .write_prefix = "tusb_async_writeb",
    .step = 1,
    .log_bad_offset = tusb_unknown,
};

constexpr RegisterMap<TUSBState> tusb_half_map{
    .rows = tusb_half_rows,
    .read_prefix = "tusb_async_readh",
    .write_prefix = "tusb_async_writeh",
    .step = 2,
    .log_bad_offset = tusb_unknown,
};

// Product test mode is not modelled: the bit is refused and the rest taken.
uint32_t tusb_dev_config_check(TUSBState*, hwaddr, uint32_t value) {
    // Runs before the value is stored. A write of 0x18000 reports the error and leaves 0x10000 to
    // be kept.
    if (value & DEV_CONFIG_PRODUCT_TEST) {
        error_report_msg("%s: Product Test mode not allowed\n", "tusb_async_writew");
        value &= ~DEV_CONFIG_PRODUCT_TEST;
    }
    return value;
}

void tusb_dev_config_written(TUSBState* s, hwaddr, uint32_t, uint32_t value) {
    s->host_mode = int(value & DEV_CONFIG_HOST_MODE.mask());
}

void tusb_otg_timer_written(TUSBState* s, hwaddr, uint32_t, uint32_t value) {
    // A write with the enable bit starts the timer anew from the current time; one without it
    // cancels a running timer.
    if (OTG_TIMER_ENABLE.get(value)) {
        // 60000 counts give 60000 * 1000000000 / 60000000 = 1000000 ns. The product is formed in
        // 64 bits, where the largest 27-bit count, about 2.2 seconds, does not overflow.
        timer_arm_ns(&s->otg_timer, zova_clock_now_ns(ZovaClockType::Virtual) +
                                        int64_t(OTG_TIMER_COUNT.get(value)) * 1000000000 / DEVICE_CLOCK_HZ);
    } else {
        timer_cancel(&s->otg_timer);
    }
}

// Shared by the rows that change intr, its mask or the polarity. It reads the fields and not the
// written value, so it has to run after the store.
void tusb_intr_written(TUSBState* s, hwaddr, uint32_t, uint32_t) { tusb_intr_update(s); }

void tusb_core_intr_written(TUSBState* s, hwaddr, uint32_t, uint32_t) { tusb_core_intr_update(s); }

// The wrapper's copy is brought up to date first; then the core is told as well, because
// tusb6010_irq copies the core's pending set over core_intr at the next endpoint interrupt. The
// core call takes the complement of the value.
void tusb_core_intr_cleared(TUSBState* s, hwaddr, uint32_t, uint32_t value) {
    tusb_core_intr_update(s);
    musb_core_intr_clear(s->musb.get(), ~value);
}

void tusb_group_b_written(TUSBState* s, hwaddr, uint32_t, uint32_t) { tusb_group_b_update(s); }

// Endpoint 0 has one register for both directions, so a flag in the value picks the direction,
// unlike the separate registers of the other endpoints.
void tusb_ep0_config_written(TUSBState* s, hwaddr, uint32_t, uint32_t value) {
    musb_set_size(s->musb.get(), 0, int(EP0_CONFIG_SIZE.get(value)), EP0_CONFIG_TX.get(value) != 0);
}

// Derives the endpoint from the register's place in its block: for transmit, 0x90c is endpoint 1,
// 0x910 is endpoint 2 and 0x944 is endpoint 15. First has to equal the offset of the row that uses
// the hook.
template <hwaddr First, bool Tx>
void tusb_ep_config_written(TUSBState* s, hwaddr offset, uint32_t, uint32_t value) {
    musb_set_size(s->musb.get(), int((offset - First) >> 2) + 1, int(EP_CONFIG_SIZE.get(value)), Tx);
}

// A row with a field keeps its value in TUSBState, while one with only a reset value and no_write
// reads as a constant. The Set and Clear rows point at the field of their state register and need
// a hook where the output depends on it. Group C has none: its registers hold what is written but
// do not feed the output.
constexpr RegisterRow<TUSBState> tusb_word_rows[] = {
    // Writes here are ignored without a message; reads are unknown.
    {.offset = 0x004, .name = "SYNC_IGNORED", .no_read = true},
    {.offset = MUSB_WINDOW,
     .name = "MUSB",
     .count = unsigned(WINDOW_SIZE / 4),
     .post_write = tusb_core_write<musb_writew, tusb_core_offset>,
     .post_read = tusb_core_read<musb_readw, tusb_core_offset>},
    {.offset = FIFO_WINDOW,
     .name = "FIFO",
     .count = unsigned(WINDOW_SIZE / 4),
     .post_write = tusb_core_write<musb_writew, tusb_fifo_offset>,
     .post_read = tusb_core_read<musb_readw, tusb_fifo_offset>},
    {.offset = REG_DEV_CONFIG,
     .name = "DEV_CONFIG",
     .field = register_field<&TUSBState::dev_config>,
     .pre_write = tusb_dev_config_check,
     .post_write = tusb_dev_config_written},
    {.offset = REG_804, .name = "REG_804", .count = 2},
    {.offset = REG_OTG_STATUS, .name = "OTG_STATUS", .field = register_field<&TUSBState::otg_status>, .no_write = true},
    {.offset = REG_OTG_TIMER,
     .name = "OTG_TIMER",
     .field = register_field<&TUSBState::otg_timer_val>,
     .post_write = tusb_otg_timer_written},
    {.offset = REG_814, .name = "REG_814", .reset = 0x20, .no_write = true},
    {.offset = REG_818, .name = "REG_818", .field = register_field<&TUSBState::reg_818>},
    {.offset = REG_81C, .name = "REG_81C", .field = register_field<&TUSBState::reg_81c>},
    {.offset = REG_820, .name = "REG_820", .no_write = true},
    {.offset = REG_828, .name = "REG_828"},
    {.offset = REG_82C, .name = "REG_82C", .field = register_field<&TUSBState::reg_82c>},
    {.offset = REG_830, .name = "REG_830", .field = register_field<&TUSBState::reg_830_834>, .count = 2},
    {.offset = REG_838, .name = "REG_838", .reset = 0x20, .no_write = true},
    {.offset = REG_CONTROL_CONFIG,
     .name = "CONTROL_CONFIG",
     .field = register_field<&TUSBState::control_config>,
     .post_write = tusb_intr_written},
    {.offset = REG_CORE_INTR, .name = "CORE_INTR", .field = register_field<&TUSBState::core_intr>, .no_write = true},
    {.offset = REG_CORE_INTR_SET,
     .name = "CORE_INTR_SET",
     .field = register_field<&TUSBState::core_intr>,
     .alias = RegisterAlias::Set,
     .post_write = tusb_core_intr_written},
    {.offset = REG_CORE_INTR_CLEAR,
     .name = "CORE_INTR_CLEAR",
     .field = register_field<&TUSBState::core_intr>,
     .alias = RegisterAlias::Clear,
     .post_write = tusb_core_intr_cleared},
    {.offset = REG_CORE_MASK,
     .name = "CORE_MASK",
     .field = register_field<&TUSBState::core_mask>,
     .post_write = tusb_core_intr_written},
    {.offset = REG_GROUP_B, .name = "GROUP_B", .field = register_field<&TUSBState::group_b_intr>, .no_write = true},
    {.offset = REG_GROUP_B_SET,
     .name = "GROUP_B_SET",
     .field = register_field<&TUSBState::group_b_intr>,
     .alias = RegisterAlias::Set,
     .post_write = tusb_group_b_written},
    {.offset = REG_GROUP_B_CLEAR,
     .name = "GROUP_B_CLEAR",
     .field = register_field<&TUSBState::group_b_intr>,
     .alias = RegisterAlias::Clear,
     .post_write = tusb_group_b_written},
    {.offset = REG_GROUP_B_MASK,
     .name = "GROUP_B_MASK",
     .field = register_field<&TUSBState::group_b_mask>,
     .post_write = tusb_group_b_written},
    {.offset = REG_GROUP_C, .name = "GROUP_C", .field = register_field<&TUSBState::group_c_intr>, .no_write = true},
    {.offset = REG_GROUP_C_SET,
     .name = "GROUP_C_SET",
     .field = register_field<&TUSBState::group_c_intr>,
     .alias = RegisterAlias::Set},
    {.offset = REG_GROUP_C_CLEAR,
     .name = "GROUP_C_CLEAR",
     .field = register_field<&TUSBState::group_c_intr>,
     .alias = RegisterAlias::Clear},
    {.offset = REG_GROUP_C_MASK, .name = "GROUP_C_MASK", .field = register_field<&TUSBState::group_c_mask>},
    {.offset = REG_INTR, .name = "INTR", .field = register_field<&TUSBState::intr>, .no_write = true},
    {.offset = REG_INTR_SET,
     .name = "INTR_SET",
     .field = register_field<&TUSBState::intr>,
     .alias = RegisterAlias::Set,
     .post_write = tusb_intr_written},
    {.offset = REG_INTR_CLEAR,
     .name = "INTR_CLEAR",
     .field = register_field<&TUSBState::intr>,
     .alias = RegisterAlias::Clear,
     .post_write = tusb_intr_written},
    {.offset = REG_INTR_MASK,
     .name = "INTR_MASK",
     .field = register_field<&TUSBState::mask>,
     .post_write = tusb_intr_written},
    {.offset = REG_880, .name = "REG_880", .reset = 0x30, .no_write = true},
    {.offset = REG_884, .name = "REG_884", .field = register_field<&TUSBState::reg_884>},
    {.offset = REG_900, .name = "REG_900", .reset = 0x30, .no_write = true},
    {.offset = REG_904, .name = "REG_904", .field = register_field<&TUSBState::reg_904>},
    {.offset = REG_EP0_CONFIG,
     .name = "EP0_CONFIG",
     .field = register_field<&TUSBState::ep0_config>,
     .mask = uint32_t(EP0_CONFIG_KEPT.mask()),
     .post_write = tusb_ep0_config_written},
    {.offset = REG_TX_CONFIG,
     .name = "TX_CONFIG",
     .field = register_field<&TUSBState::tx_config>,
     .count = 15,
     .post_write = tusb_ep_config_written<REG_TX_CONFIG, true>},
    {.offset = REG_948, .name = "REG_948", .field = register_field<&TUSBState::reg_948>},
    {.offset = REG_RX_CONFIG,
     .name = "RX_CONFIG",
     .field = register_field<&TUSBState::rx_config>,
     .count = 15,
     .post_write = tusb_ep_config_written<REG_RX_CONFIG, false>},
    {.offset = REG_CONFIG_END, .name = "CONFIG_END", .count = unsigned((REG_9C4 - REG_CONFIG_END) / 4)},
    {.offset = REG_9C4, .name = "REG_9C4", .field = register_field<&TUSBState::reg_9c4>},
    {.offset = REG_9C8, .name = "REG_9C8"},
    {.offset = REG_9D8, .name = "REG_9D8", .field = register_field<&TUSBState::reg_9d8>},
    {.offset = REG_ID_LOW, .name = "ID_LOW", .reset = 0xa9453c59, .no_write = true},
    {.offset = REG_ID_HIGH, .name = "ID_HIGH", .reset = 0x54059adf, .no_write = true},
};
static_assert(register_rows_valid(tusb_word_rows));

constexpr RegisterMap<TUSBState> tusb_word_map{
    .rows = tusb_word_rows,
    .read_prefix = "tusb_async_readw",
    .write_prefix = "tusb_async_writew",
    .log_bad_offset = tusb_unknown,
};

// Only the low 12 bits select a register, so address 0x1840 reads the same one as 0x840. The width
// decides the map, and with it which registers can be reached.
uint64_t tusb_async_readfn(TUSBState* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0xfff;
    switch (size) {
    case 1: return register_map_read(tusb_byte_map, s, offset, 1);
    case 2: return register_map_read(tusb_half_map, s, offset, 2);
    case 4: return register_map_read(tusb_word_map, s, offset, 4);
    default: return 0;
    }
}

void tusb_async_writefn(TUSBState* s, hwaddr addr, uint64_t value, unsigned size) {
    const hwaddr offset = addr & 0xfff;
    switch (size) {
    case 1: register_map_write(tusb_byte_map, s, offset, uint32_t(value), 1); break;
    case 2: register_map_write(tusb_half_map, s, offset, uint32_t(value), 2); break;
    case 4: register_map_write(tusb_word_map, s, offset, uint32_t(value), 4); break;
    default: break;
    }
}

// The handlers accept every width from 1 to 4 because they tell the widths apart themselves.
constexpr MemoryRegionOps tusb_async_ops{
    .read = hook<tusb_async_readfn>,
    .write = hook<tusb_async_writefn>,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// The timer has run out. The register is zeroed, enable bit included, so the guest reads 0 until
// it writes a new count, and the interrupt stays pending until it is cleared.
void tusb_otg_tick(TUSBState* s) {
    s->otg_timer_val = 0;
    s->intr |= INTR_OTG_TIMER;
    tusb_intr_update(s);
}

void tusb_power_tick(TUSBState* s) {
    // Power may have gone off during the delay, as that does not cancel the timer; the gate then
    // stays shut.
    if (s->power) {
        s->intr_ok = ~0u;
        tusb_intr_update(s);
    }
}

// Only a change from off to on starts the delay. A repeated high level is ignored, so it neither
// shuts the gate again nor extends the wait.
void tusb6010_power(TUSBState* s, int on) {
    if (!on) {
        s->power = 0;
    } else if (!s->power) {
        s->power = 1;
        // Interrupts come through once the chip has powered up.
        s->intr_ok = 0;
        // The output has to reflect the closed gate at once, not only when the timer fires.
        tusb_intr_update(s);
        // Half a second, in nanoseconds.
        timer_arm_ns(&s->pwr_timer, zova_clock_now_ns(ZovaClockType::Virtual) + 500000000);
    }
}

void tusb6010_irq(Device* dev, int line, int level) {
    TUSBState* s = TUSB6010(dev);
    if (line == 0) {
        tusb6010_power(s, level);
        return;
    }
    const int core_line = line - 1;
    switch (core_line) {
    case MUSB_IRQ_RX:
    // Either endpoint line refreshes the whole pending set, transmit and receive, before the
    // line's own bit is handled like the others below.
    case MUSB_IRQ_TX: s->core_intr = musb_core_intr_get(s->musb.get()); [[fallthrough]];
    case MUSB_IRQ_SUSPEND:
    case MUSB_IRQ_RESUME:
    case MUSB_IRQ_RESET_BABBLE:
    case MUSB_IRQ_SOF:
    case MUSB_IRQ_CONNECT:
    case MUSB_IRQ_DISCONNECT:
    case MUSB_IRQ_SESSION_REQUEST:
    case MUSB_IRQ_VBUS_ERROR:
        // The bit follows the level in both directions, so a line that falls withdraws its
        // interrupt even if the guest has not cleared it.
        if (level) {
            s->intr |= 1u << core_line;
        } else {
            s->intr &= ~(1u << core_line);
        }
        tusb_intr_update(s);
        break;
    case MUSB_LINE_VBUS: {
        const uint16_t old = s->otg_status;
        if (level) {
            s->otg_status |= 1 << 5;
        } else {
            s->otg_status &= uint16_t(~(1 << 5));
        }
        // Only a real change raises the interrupt; the same level sent twice does not. Nothing
        // here takes the bit back when VBUS returns to its old state, so the guest has to clear
        // it.
        if (old != s->otg_status) {
            s->intr |= INTR_OTG_STATUS_CHANGE;
            tusb_intr_update(s);
        }
        break;
    }
    // Bits 6 and 7 are kept opposite to each other by each event, though both are 0 after a reset.
    // A session change raises no interrupt.
    case MUSB_LINE_SESSION:
        if (level) {
            s->otg_status |= 1 << 6;
            s->otg_status &= uint16_t(~(1 << 7));
        } else {
            s->otg_status &= uint16_t(~(1 << 6));
            s->otg_status |= 1 << 7;
        }
        break;
    default: break;
    }
}

void tusb6010_reset(Device* dev) {
    TUSBState* s = TUSB6010(dev);
    s->reg_9d8 = 0xa596;
    s->otg_status = 0;
    s->power = 0;
    s->reg_818 = 0;
    s->reg_81c = 0;
    s->dev_config = 0;
    s->intr = 0;
    // All sources start blocked at the last stage, while the masks of the core and the groups
    // start open.
    s->mask = 0xffffffff;
    s->core_mask = 0;
    s->group_c_intr = 0;
    s->group_c_mask = 0;
    s->reg_948 = 0;
    s->group_b_intr = 0;
    s->group_b_mask = 0;
    s->reg_884 = 0;
    s->reg_904 = 0;
    s->ep0_config = 0;
    s->reg_82c = 0;
    s->reg_830_834[0] = s->reg_830_834[1] = 0;
    s->control_config = 0;
    s->otg_timer_val = 0;
    // The fields are cleared directly, without the write hooks, so no endpoint size is sent to the
    // core; the core is reset on its own below.
    for (int i = 0; i < 15; i++) {
        s->rx_config[i] = 0;
        s->tx_config[i] = 0;
    }
    musb_reset(s->musb.get());
}

void tusb6010_realize(TUSBState* s, Error**) {
    timer_setup(&s->otg_timer, ZovaClockType::Virtual, SCALE_NS, {tusb_otg_tick, s});
    timer_setup(&s->pwr_timer, ZovaClockType::Virtual, SCALE_NS, {tusb_power_tick, s});
    // The region is far larger than the register block, which the 12-bit offset repeats throughout
    // it.
    memory_region_init_with_ops(&s->iomem[1], s, &tusb_async_ops, s, "tusb-async", UINT32_MAX);
    sysbus_init_mmio(s, &s->iomem[0]);
    sysbus_init_mmio(s, &s->iomem[1]);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in(s, tusb6010_irq, MUSB_LINES + 1);
    // The 1 matches the shift in tusb6010_irq, where the core's lines begin at input 1; the two
    // have to change together.
    s->musb = musb_init(s, 1);
}

// Runs before realize, which registers this region with the bus and so needs it to be set up.
void tusb6010_init(TUSBState* s) {
    // The synchronous window has no registers.
    memory_region_init_container(&s->iomem[0], s, "tusb-sync", 0);
}

void tusb6010_class_init(DeviceClass* dc) {
    dc->realize = hook<tusb6010_realize>;
    dc->reset = tusb6010_reset;
}

const TypeRegistration<TUSBState> tusb6010_type{{
    .name = TYPE_TUSB6010,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<tusb6010_init>,
    .class_init = hook<tusb6010_class_init>,
}};

}  // namespace
}  // namespace zova
