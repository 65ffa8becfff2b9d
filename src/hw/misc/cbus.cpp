// The CBUS master side: a 9-bit address cycle (3 bits of slave address, a read bit and 5 bits of register)
// followed by a 16-bit value cycle, both most significant bit first on the rising clock while select is low;
// and the register files of Retu (power management, ADC, watchdog) and Tahvo (charger, backlight, USB).

#include "hw/misc/cbus.h"

#include <cstdio>

#include "base/util/bitfield.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// The address cycle's nine bits.
constexpr BitField CBUS_ADDR_SLAVE{6, 3};
// For example, 0x06d is slave 1 (bits 6 to 8), a read (bit 5) and register 0x0d.
constexpr BitField CBUS_ADDR_READ{5};
constexpr BitField CBUS_ADDR_REG{0, 5};

/// The bus's own state behind the three lines that the board drives.
struct CBusPriv : CBus {
    CBusPriv() = default;
    // The three lines carry a pointer to this object and the destructor frees them, so a copy
    // would free them twice.
    CBusPriv(const CBusPriv&) = delete;
    CBusPriv& operator=(const CBusPriv&) = delete;
    ~CBusPriv() {
        zova_free_irq(clk);
        zova_free_irq(dat);
        zova_free_irq(sel);
    }

    // Starts deselected, so clock edges are ignored until the board pulls select low.
    int sel_level = 1;
    int dat_level = 0;
    int clk_level = 0;
    // The position of the next bit to move, counting down to 0.
    int bit = 0;
    // 1 while the master drives the data line, 0 while the slave's value is shifted out.
    int dir = 0;
    // One shift register for both cycles: it collects address or write bits, and holds the slave's
    // answer during a read.
    uint16_t val = 0;
    // Borrowed from the caller of cbus_create; the destructor leaves it alone.
    IRQ* dat_out = nullptr;

    int addr = 0;
    int reg = 0;
    int rw = 0;
    enum { cbus_address, cbus_value } cycle = cbus_address;

    // Indexed by the three address bits, so the eight entries cover any address the master can
    // send.
    std::array<CBusSlave*, 8> slave{};
};

// The slave gets a pointer to the shift register: a write takes its value from there and a read
// leaves its answer there.
void cbus_io(CBusPriv* s) {
    if (CBusSlave* slave = s->slave[size_t(s->addr)]) {
        slave->io(slave->opaque, s->rw, s->reg, &s->val);
    } else {
        // An address nobody answers reads as 0 and drops writes.
        log_guest_error("cbus_io: bad slave address %i\n", s->addr);
        s->val = 0;
    }
}

// Runs once the last bit of a cycle has moved, and sets up the next cycle. The two cycles
// alternate, so further transfers can follow while select stays low.
void cbus_cycle(CBusPriv* s) {
    switch (s->cycle) {
    case CBusPriv::cbus_address:
        s->addr = CBUS_ADDR_SLAVE.get(s->val);
        s->rw = CBUS_ADDR_READ.get(s->val);
        s->reg = CBUS_ADDR_REG.get(s->val);
        s->cycle = CBusPriv::cbus_value;
        s->bit = 15;
        s->dir = !s->rw;
        // Incoming bits are ORed into val, so leftover address bits would corrupt a written value.
        s->val = 0;
        // A read must fetch its value now, because the next rising edge already puts bit 15 on the
        // data line. A write has to wait until all 16 bits are in.
        if (s->rw) {
            cbus_io(s);
        }
        break;
    case CBusPriv::cbus_value:
        if (!s->rw) {
            cbus_io(s);
        }
        s->cycle = CBusPriv::cbus_address;
        s->bit = 8;
        s->dir = 1;
        s->val = 0;
        break;
    }
}

// Acts only on a change from low to high while selected; a repeated high level moves nothing.
void cbus_clk(CBusPriv* s, int, int level) {
    if (!s->sel_level && level && !s->clk_level) {
        if (s->dir) {
            // The data level lands at the current position: a 1 at bit 6 adds 0x40.
            s->val |= uint16_t(s->dat_level << s->bit);
        } else {
            zova_set_irq(s->dat_out, (s->val >> s->bit) & 1);
        }
        // The test sees the position before the decrement, so bit 0 has already moved when the
        // cycle ends. The counter is then -1 until cbus_cycle sets it to 15 or 8.
        if (s->bit-- == 0) {
            cbus_cycle(s);
        }
    }
    // Recorded even while deselected, so a clock that is already high when select falls does not
    // count as a rising edge.
    s->clk_level = level;
}

// Only remembers the level; cbus_clk samples it on the rising edge, so data must be set before the
// clock goes up.
void cbus_dat(CBusPriv* s, int, int level) { s->dat_level = level; }

void cbus_sel(CBusPriv* s, int, int level) {
    // A low select rewinds the shifter to bit 8, the first of nine address bits, with the master
    // driving.
    if (!level) {
        s->dir = 1;
        s->bit = 8;
        s->val = 0;
    }
    s->sel_level = level;
}

// ---- Retu ----

struct RetuState {
    uint16_t irqst = 0x0000;
    // A set bit blocks its interrupt, so every source starts out masked.
    uint16_t irqen = 0xffff;
    uint16_t cc[2] = {};
    int channel = 0;
    uint16_t result[16] = {};
    uint16_t sample = 0;
    // Bit 5 is set, so the power key starts out released.
    uint16_t status = 0x0020;
    uint16_t rtc_cal = 0x0001;
    int is_vilma = 0;
    IRQ* irq = nullptr;
    // Embedded in the state: the board holds a pointer to this member, and its opaque field leads
    // back to the whole object.
    CBusSlave cbus;
};

// The line is high while a pending bit is unmasked: irqst 0x0100 with irqen 0xfeff raises it, with
// irqen 0xffff it stays low.
void retu_interrupt_update(RetuState* s) { zova_set_irq(s->irq, s->irqst & ~s->irqen); }

// Registers are numbered by the address cycle's five bits.
constexpr uint32_t RETU_ASIC_ID = 0x0215;
constexpr BitField RETU_ASIC_VILMA{7};
constexpr BitField RETU_IRQ_PWRON{0};     // the power key
constexpr BitField RETU_IRQ_ADC_DONE{8};  // ADC conversion done
// Four bits give channels 0 to 15, exactly the range of the result array.
constexpr BitField RETU_ADCR_CHANNEL{10, 4};
constexpr BitField RETU_CCR1_WATCHDOG{1};    // a watchdog write of 0 shuts down
constexpr BitField RETU_STATUS_PWRON_UP{5};  // clear while the power key is pressed

void cbus_log_bad_register(const char* prefix, hwaddr reg, bool) {
    log_guest_error("%s: bad register %02x\n", prefix, unsigned(reg));
}

// The variant flag adds bit 7, turning 0x0215 into 0x0295.
uint32_t retu_asic_id(RetuState* s, hwaddr, uint32_t) {
    return RETU_ASIC_ID | uint32_t(RETU_ASIC_VILMA.make(uint64_t(s->is_vilma)));
}

void retu_irq_written(RetuState* s, hwaddr, uint32_t, uint32_t) { retu_interrupt_update(s); }

// The stored results fit in ten bits, below the channel field: channel 5 with result 0x03ff reads
// 0x17ff.
uint32_t retu_adc_result(RetuState* s, hwaddr, uint32_t) {
    return uint32_t(RETU_ADCR_CHANNEL.make(uint64_t(s->channel))) | s->result[s->channel];
}

// A conversion finishes at once: writing 0x1400 selects channel 5 and marks the result ready,
// which raises the line if bit 8 is unmasked.
void retu_adc_written(RetuState* s, hwaddr, uint32_t, uint32_t value) {
    s->channel = RETU_ADCR_CHANNEL.get(value);
    s->irqst |= uint16_t(RETU_IRQ_ADC_DONE.mask());
    retu_interrupt_update(s);
}

// The AFC, anti-flicker and calibration registers read 0 and store what is written in the first common control
// register.
void retu_ccr1_written(RetuState* s, hwaddr, uint32_t, uint32_t value) { s->cc[0] = uint16_t(value); }

// No countdown runs. With 0x0002 in the first control register, writing 0 requests a shutdown; any
// other value has no effect.
void retu_watchdog_written(RetuState* s, hwaddr, uint32_t, uint32_t value) {
    if (uint16_t(value) == 0 && RETU_CCR1_WATCHDOG.get(s->cc[0])) {
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    }
}

// The RTC itself is not modelled: its registers read 0 and ignore writes.
constexpr RegisterRow<RetuState> retu_rows[] = {
    {.offset = 0x00, .name = "ASICR", .no_write = true, .post_read = retu_asic_id},
    {.offset = 0x01,
     .name = "IDR",
     .field = register_field<&RetuState::irqst>,
     .alias = RegisterAlias::Toggle,
     .post_write = retu_irq_written},
    {.offset = 0x02, .name = "IMR", .field = register_field<&RetuState::irqen>, .post_write = retu_irq_written},
    {.offset = 0x03, .name = "RTCDSR"},
    {.offset = 0x04, .name = "RTCHMR", .no_write = true},
    {.offset = 0x05, .name = "RTCHMAR"},
    {.offset = 0x06, .name = "RTCCALR", .field = register_field<&RetuState::rtc_cal>},
    {.offset = 0x08, .name = "ADCR", .post_write = retu_adc_written, .post_read = retu_adc_result},
    {.offset = 0x09, .name = "ADCSCR", .field = register_field<&RetuState::sample>, .alias = RegisterAlias::Clear},
    {.offset = 0x0a, .name = "AFCR", .post_write = retu_ccr1_written},
    {.offset = 0x0b, .name = "ANTIFLR", .post_write = retu_ccr1_written},
    {.offset = 0x0c, .name = "CALIBR", .post_write = retu_ccr1_written},
    {.offset = 0x0d, .name = "CCR1", .field = register_field<&RetuState::cc, 0>},
    {.offset = 0x0e, .name = "CCR2", .field = register_field<&RetuState::cc, 1>},
    {.offset = 0x0f, .name = "RCTRL_CLR"},
    {.offset = 0x10, .name = "RCTRL_SET"},
    {.offset = 0x11, .name = "TXCR"},
    {.offset = 0x16, .name = "STATUS", .field = register_field<&RetuState::status>, .no_write = true},
    {.offset = 0x17, .name = "WATCHDOG", .post_write = retu_watchdog_written},
    {.offset = 0x18, .name = "AUDTXR"},
    {.offset = 0x19, .name = "RESERVED", .count = 7},
};
// Rows are numbered by register, not by byte address, hence a step of 1 although each register
// holds 16 bits.
static_assert(register_rows_valid(retu_rows, 1));

constexpr RegisterMap<RetuState> retu_map{
    .rows = retu_rows,
    .read_prefix = "retu_read",
    .write_prefix = "retu_write",
    .step = 1,
    .log_bad_offset = cbus_log_bad_register,
};

// A nonzero rw is a read, which fills *val; otherwise *val is the value to store.
void retu_io(RetuState* s, int rw, int reg, uint16_t* val) {
    if (rw) {
        *val = uint16_t(register_map_read(retu_map, s, hwaddr(reg), 2));
    } else {
        register_map_write(retu_map, s, hwaddr(reg), *val, 2);
    }
}

// ---- Tahvo ----

struct TahvoState {
    uint16_t irqst = 0x0000;
    uint16_t irqen = 0xffff;
    uint8_t charger = 0;
    uint8_t backlight = 0;
    uint16_t usbr = 0;
    uint16_t power = 0;
    int is_betty = 0;
    IRQ* irq = nullptr;
    CBusSlave cbus;
};

// As on Retu, set bits in irqen block their interrupts.
void tahvo_interrupt_update(TahvoState* s) { zova_set_irq(s->irq, s->irqst & ~s->irqen); }

constexpr uint32_t TAHVO_ASIC_ID = 0x0321;
constexpr uint32_t TAHVO_ASIC_ID_BETTY = 0x0b21;
constexpr BitField TAHVO_LEDPWM_LEVEL{0, 7};

uint32_t tahvo_asic_id(TahvoState* s, hwaddr, uint32_t) { return s->is_betty ? TAHVO_ASIC_ID_BETTY : TAHVO_ASIC_ID; }

void tahvo_irq_written(TahvoState* s, hwaddr, uint32_t, uint32_t) { tahvo_interrupt_update(s); }

// Compares the stored level with the one before the write, so repeating the same level logs
// nothing.
void tahvo_backlight_written(TahvoState* s, hwaddr, uint32_t old, uint32_t) {
    if (s->backlight != old) {
        log_unimp("tahvo_write: LCD backlight now at %i / 127\n", s->backlight);
    }
}

constexpr RegisterRow<TahvoState> tahvo_rows[] = {
    {.offset = 0x00, .name = "ASICR", .no_write = true, .post_read = tahvo_asic_id},
    {.offset = 0x01,
     .name = "IDR",
     .field = register_field<&TahvoState::irqst>,
     .alias = RegisterAlias::Toggle,
     .post_write = tahvo_irq_written},
    {.offset = 0x02, .name = "IDSR", .field = register_field<&TahvoState::irqst>, .no_write = true},
    {.offset = 0x03, .name = "IMR", .field = register_field<&TahvoState::irqen>, .post_write = tahvo_irq_written},
    {.offset = 0x04, .name = "CHGCR", .field = register_field<&TahvoState::charger>},
    {.offset = 0x05,
     .name = "LEDPWMR",
     .field = register_field<&TahvoState::backlight>,
     .mask = uint32_t(TAHVO_LEDPWM_LEVEL.mask()),
     .post_write = tahvo_backlight_written},
    {.offset = 0x06, .name = "USBR", .field = register_field<&TahvoState::usbr>},
    {.offset = 0x07, .name = "RCR", .field = register_field<&TahvoState::power>},
    {.offset = 0x08, .name = "CCR1"},
    {.offset = 0x09, .name = "CCR2"},
    {.offset = 0x0a, .name = "TESTR1"},
    {.offset = 0x0b, .name = "TESTR2"},
    {.offset = 0x0c, .name = "NOPR"},
    {.offset = 0x0d, .name = "FRR"},
};
static_assert(register_rows_valid(tahvo_rows, 1));

constexpr RegisterMap<TahvoState> tahvo_map{
    .rows = tahvo_rows,
    .read_prefix = "tahvo_read",
    .write_prefix = "tahvo_write",
    .step = 1,
    .log_bad_offset = cbus_log_bad_register,
};

void tahvo_io(TahvoState* s, int rw, int reg, uint16_t* val) {
    if (rw) {
        *val = uint16_t(register_map_read(tahvo_map, s, hwaddr(reg), 2));
    } else {
        register_map_write(tahvo_map, s, hwaddr(reg), *val, 2);
    }
}

}  // namespace

// The caller owns the bus and must release it with cbus_free. The three lines call back into this
// object, so the board must stop driving them before then.
CBus* cbus_create(IRQ* dat) {
    auto* s = new CBusPriv;
    s->dat_out = dat;
    s->clk = zova_allocate_irq({cbus_clk, s}, 0);
    s->dat = zova_allocate_irq({cbus_dat, s}, 0);
    s->sel = zova_allocate_irq({cbus_sel, s}, 0);
    return s;
}

void cbus_add_slave(CBus* bus, CBusSlave* slave) {
    // The bus keeps only the pointer, so the slave must outlive its use here. A second slave with
    // the same address replaces the first.
    static_cast<CBusPriv*>(bus)->slave[size_t(slave->addr & 7)] = slave;
}

// CBus has no virtual destructor, so the cast is what makes the three lines get freed.
void cbus_free(CBus* bus) { delete static_cast<CBusPriv*>(bus); }

CBusSlave* retu_create(IRQ* irq, int vilma) {
    auto* s = new RetuState;
    s->irq = irq;
    // Reduced to 0 or 1, as retu_asic_id puts it into a one-bit field.
    s->is_vilma = !!vilma;
    // Fixed readings, one per ADC channel; larger than 0x03ff, one would run into the channel bits
    // of ADCR.
    static constexpr uint16_t results[16] = {0x0000, 0x03c2, 0x00fc, 0x0165, 0x007b, 0x03ff, 0x0011, 0x0011,
                                             0x0250, 0x0000, 0x0002, 0x0011, 0x03d0, 0x0330, 0x0000, 0x0000};
    for (int i = 0; i < 16; i++) {
        s->result[i] = results[i];
    }
    s->cbus.opaque = s;
    s->cbus.io = hook<retu_io>;
    s->cbus.addr = 1;
    return &s->cbus;
}

// Press and release both raise the interrupt; the guest tells them apart by status bit 5, which a
// nonzero state clears.
void retu_power_key(CBusSlave* retu, int state) {
    auto* s = static_cast<RetuState*>(retu->opaque);
    s->irqst |= uint16_t(RETU_IRQ_PWRON.mask());
    retu_interrupt_update(s);
    RETU_STATUS_PWRON_UP.set(s->status, state ? 0 : 1);
}

// The argument points inside the state, so the delete goes through opaque and the pointer is dead
// afterwards.
void retu_free(CBusSlave* retu) { delete static_cast<RetuState*>(retu->opaque); }

// The result is handed to cbus_add_slave to appear on a bus, and released with tahvo_free.
CBusSlave* tahvo_create(IRQ* irq, int betty) {
    auto* s = new TahvoState;
    s->irq = irq;
    s->is_betty = !!betty;
    s->cbus.opaque = s;
    s->cbus.io = hook<tahvo_io>;
    s->cbus.addr = 2;
    return &s->cbus;
}

void tahvo_free(CBusSlave* tahvo) { delete static_cast<TahvoState*>(tahvo->opaque); }

}  // namespace zova
