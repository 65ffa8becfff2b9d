// The CBUS master side: a 9-bit address cycle (3 bits of slave address, a read bit and 5 bits of register)
// followed by a 16-bit value cycle, both most significant bit first on the rising clock while select is low;
// and the register files of Retu (power management, ADC, watchdog) and Tahvo (charger, backlight, USB).

#include "hw/misc/cbus.h"

#include <cstdio>

#include "base/util/hook.h"
#include "base/util/log.h"
#include "machine/device/irq.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

struct CBusPriv {
    CBus cbus;

    int sel = 1;
    int dat = 0;
    int clk = 0;
    int bit = 0;
    int dir = 0;
    uint16_t val = 0;
    IRQ* dat_out = nullptr;

    int addr = 0;
    int reg = 0;
    int rw = 0;
    enum { cbus_address, cbus_value } cycle = cbus_address;

    std::array<CBusSlave*, 8> slave{};
};

void cbus_io(CBusPriv* s) {
    if (CBusSlave* slave = s->slave[size_t(s->addr)]) {
        slave->io(slave->opaque, s->rw, s->reg, &s->val);
    } else {
        // An address nobody answers reads as 0 and drops writes.
        log_guest_error("cbus_io: bad slave address %i\n", s->addr);
        s->val = 0;
    }
}

void cbus_cycle(CBusPriv* s) {
    switch (s->cycle) {
    case CBusPriv::cbus_address:
        s->addr = (s->val >> 6) & 7;
        s->rw = (s->val >> 5) & 1;
        s->reg = (s->val >> 0) & 0x1f;
        s->cycle = CBusPriv::cbus_value;
        s->bit = 15;
        s->dir = !s->rw;
        s->val = 0;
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

void cbus_clk(CBusPriv* s, int, int level) {
    if (!s->sel && level && !s->clk) {
        if (s->dir) {
            s->val |= uint16_t(s->dat << s->bit);
        } else {
            zova_set_irq(s->dat_out, (s->val >> s->bit) & 1);
        }
        if (s->bit-- == 0) {
            cbus_cycle(s);
        }
    }
    s->clk = level;
}

void cbus_dat(CBusPriv* s, int, int level) { s->dat = level; }

void cbus_sel(CBusPriv* s, int, int level) {
    if (!level) {
        s->dir = 1;
        s->bit = 8;
        s->val = 0;
    }
    s->sel = level;
}

// ---- Retu ----

struct RetuState {
    uint16_t irqst = 0x0000;
    uint16_t irqen = 0xffff;
    uint16_t cc[2] = {};
    int channel = 0;
    uint16_t result[16] = {};
    uint16_t sample = 0;
    uint16_t status = 0x0020;
    uint16_t rtc_cal = 0x0001;
    int is_vilma = 0;
    IRQ* irq = nullptr;
    CBusSlave cbus;
};

void retu_interrupt_update(RetuState* s) { zova_set_irq(s->irq, s->irqst & ~s->irqen); }

enum RetuReg {
    retu_reg_asicr = 0x00,   // (RO) ASIC ID & revision
    retu_reg_idr,            // (T)  Interrupt ID
    retu_reg_imr,            // (RW) Interrupt mask
    retu_reg_rtcdsr,         // (RW) RTC seconds register
    retu_reg_rtchmr,         // (RO) RTC hours and minutes reg
    retu_reg_rtchmar,        // (RW) RTC hours and minutes set reg
    retu_reg_rtccalr,        // (RW) RTC calibration register
    retu_reg_adcr = 0x08,    // (RW) ADC result register
    retu_reg_adcscr,         // (RW) ADC sample control register
    retu_reg_afcr,           // (RW) AFC register
    retu_reg_antiflr,        // (RW) AntiFlicker register
    retu_reg_calibr,         // (RW) CalibR register
    retu_reg_ccr1 = 0x0d,    // (RW) Common control register 1
    retu_reg_ccr2,           // (RW) Common control register 2
    retu_reg_rctrl_clr,      // (T)  Regulator clear register
    retu_reg_rctrl_set,      // (T)  Regulator set register
    retu_reg_txcr,           // (RW) TxC register
    retu_reg_status = 0x16,  // (RO) Status register
    retu_reg_watchdog,       // (RW) Watchdog register
    retu_reg_audtxr,         // (RW) Audio Codec Tx register
    retu_reg_max = 0x1f,
};

uint16_t retu_read(RetuState* s, int reg) {
    switch (reg) {
    case retu_reg_asicr: return uint16_t(0x0215 | (s->is_vilma << 7));
    case retu_reg_idr: return s->irqst;
    case retu_reg_imr: return s->irqen;
    case retu_reg_rtcdsr:
    case retu_reg_rtchmr:
    case retu_reg_rtchmar: return 0x0000;  // the RTC itself is not modelled
    case retu_reg_rtccalr: return s->rtc_cal;
    case retu_reg_adcr: return uint16_t((s->channel << 10) | s->result[s->channel]);
    case retu_reg_adcscr: return s->sample;
    case retu_reg_afcr:
    case retu_reg_antiflr:
    case retu_reg_calibr: return 0x0000;
    case retu_reg_ccr1: return s->cc[0];
    case retu_reg_ccr2: return s->cc[1];
    case retu_reg_rctrl_clr:
    case retu_reg_rctrl_set:
    case retu_reg_txcr: return 0x0000;
    case retu_reg_status: return s->status;
    case retu_reg_watchdog:
    case retu_reg_audtxr: return 0x0000;
    case 0x19:
    case 0x1a:
    case 0x1b:
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x1f: return 0x0000;
    default: log_guest_error("retu_read: bad register %02x\n", reg); return 0x0000;
    }
}

void retu_write(RetuState* s, int reg, uint16_t val) {
    switch (reg) {
    case retu_reg_idr:
        s->irqst ^= val;
        retu_interrupt_update(s);
        break;
    case retu_reg_imr:
        s->irqen = val;
        retu_interrupt_update(s);
        break;
    case retu_reg_rtcdsr:
    case retu_reg_rtchmar: break;  // the RTC itself is not modelled
    case retu_reg_rtccalr: s->rtc_cal = val; break;
    case retu_reg_adcr:
        s->channel = (val >> 10) & 0xf;
        s->irqst |= 1 << 8;  // ADC conversion done
        retu_interrupt_update(s);
        break;
    case retu_reg_adcscr: s->sample &= ~val; break;
    case retu_reg_afcr:
    case retu_reg_antiflr:
    case retu_reg_calibr:
    case retu_reg_ccr1: s->cc[0] = val; break;
    case retu_reg_ccr2: s->cc[1] = val; break;
    case retu_reg_rctrl_clr:
    case retu_reg_rctrl_set:
    case retu_reg_txcr: break;
    case retu_reg_watchdog:
        if (val == 0 && (s->cc[0] & 2)) {
            zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        }
        break;
    case retu_reg_audtxr: break;
    case 0x19:
    case 0x1a:
    case 0x1b:
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x1f: break;
    default: log_guest_error("retu_write: bad register %02x\n", reg); break;
    }
}

void retu_io(RetuState* s, int rw, int reg, uint16_t* val) {
    if (rw) {
        *val = retu_read(s, reg);
    } else {
        retu_write(s, reg, *val);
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

void tahvo_interrupt_update(TahvoState* s) { zova_set_irq(s->irq, s->irqst & ~s->irqen); }

enum TahvoReg {
    tahvo_reg_asicr = 0x00,  // (RO) ASIC ID & revision
    tahvo_reg_idr,           // (T)  Interrupt ID
    tahvo_reg_idsr,          // (RO) Interrupt status
    tahvo_reg_imr,           // (RW) Interrupt mask
    tahvo_reg_chgcr,         // (RW) Charger control register
    tahvo_reg_ledpwmr,       // (RW) LED PWM register
    tahvo_reg_usbr,          // (RW) USB control
    tahvo_reg_rcr,           // (RW) Some kind of power management
    tahvo_reg_ccr1,          // (RW) Common control register 1
    tahvo_reg_ccr2,          // (RW) Common control register 2
    tahvo_reg_testr1,        // (RW) Test register 1
    tahvo_reg_testr2,        // (RW) Test register 2
    tahvo_reg_nopr,          // (RW) Number of periods
    tahvo_reg_frr,           // (RO) FR
};

uint16_t tahvo_read(TahvoState* s, int reg) {
    switch (reg) {
    case tahvo_reg_asicr: return s->is_betty ? 0x0b21 : 0x0321;
    case tahvo_reg_idr:
    case tahvo_reg_idsr: return s->irqst;
    case tahvo_reg_imr: return s->irqen;
    case tahvo_reg_chgcr: return s->charger;
    case tahvo_reg_ledpwmr: return s->backlight;
    case tahvo_reg_usbr: return s->usbr;
    case tahvo_reg_rcr: return s->power;
    case tahvo_reg_ccr1:
    case tahvo_reg_ccr2:
    case tahvo_reg_testr1:
    case tahvo_reg_testr2:
    case tahvo_reg_nopr:
    case tahvo_reg_frr: return 0x0000;
    default: log_guest_error("tahvo_read: bad register %02x\n", reg); return 0x0000;
    }
}

void tahvo_write(TahvoState* s, int reg, uint16_t val) {
    switch (reg) {
    case tahvo_reg_idr:
        s->irqst ^= val;
        tahvo_interrupt_update(s);
        break;
    case tahvo_reg_imr:
        s->irqen = val;
        tahvo_interrupt_update(s);
        break;
    case tahvo_reg_chgcr: s->charger = uint8_t(val); break;
    case tahvo_reg_ledpwmr:
        if (s->backlight != (val & 0x7f)) {
            s->backlight = val & 0x7f;
            log_unimp("tahvo_write: LCD backlight now at %i / 127\n", s->backlight);
        }
        break;
    case tahvo_reg_usbr: s->usbr = val; break;
    case tahvo_reg_rcr: s->power = val; break;
    case tahvo_reg_ccr1:
    case tahvo_reg_ccr2:
    case tahvo_reg_testr1:
    case tahvo_reg_testr2:
    case tahvo_reg_nopr:
    case tahvo_reg_frr: break;
    default: log_guest_error("tahvo_write: bad register %02x\n", reg); break;
    }
}

void tahvo_io(TahvoState* s, int rw, int reg, uint16_t* val) {
    if (rw) {
        *val = tahvo_read(s, reg);
    } else {
        tahvo_write(s, reg, *val);
    }
}

}  // namespace

CBus* cbus_create(IRQ* dat) {
    auto* s = new CBusPriv;
    s->dat_out = dat;
    s->cbus.clk = zova_allocate_irq({cbus_clk, s}, 0);
    s->cbus.dat = zova_allocate_irq({cbus_dat, s}, 0);
    s->cbus.sel = zova_allocate_irq({cbus_sel, s}, 0);
    s->sel = 1;
    s->clk = 0;
    s->dat = 0;
    return &s->cbus;
}

void cbus_add_slave(CBus* bus, CBusSlave* slave) {
    auto* s = reinterpret_cast<CBusPriv*>(bus);  // the public record is the first member
    s->slave[size_t(slave->addr & 7)] = slave;
}

void cbus_free(CBus* bus) {
    auto* s = reinterpret_cast<CBusPriv*>(bus);
    zova_free_irq(s->cbus.clk);
    zova_free_irq(s->cbus.dat);
    zova_free_irq(s->cbus.sel);
    delete s;
}

CBusSlave* retu_create(IRQ* irq, int vilma) {
    auto* s = new RetuState;
    s->irq = irq;
    s->is_vilma = !!vilma;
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

void retu_power_key(CBusSlave* retu, int state) {
    auto* s = static_cast<RetuState*>(retu->opaque);
    s->irqst |= 1;  // PWRON
    retu_interrupt_update(s);
    if (state) {
        s->status &= ~(1 << 5);
    } else {
        s->status |= 1 << 5;
    }
}

void retu_free(CBusSlave* retu) { delete static_cast<RetuState*>(retu->opaque); }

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
