// imx.epit: the enhanced periodic interrupt timer of the i.MX SoCs, a 32-bit down-counter with a load register and
// a compare register whose match sets the status flag and raises the interrupt. The counter and the compare event
// run on two countdowns.

#include "hw/timer/imx_epit.h"

#include <cinttypes>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

constexpr uint32_t CR_EN = 1u << 0;
constexpr uint32_t CR_ENMOD = 1u << 1;
constexpr uint32_t CR_OCIEN = 1u << 2;
constexpr uint32_t CR_RLD = 1u << 3;
constexpr int CR_PRESCALE_SHIFT = 4;
constexpr uint32_t CR_PRESCALE_MASK = 0xfff;
constexpr uint32_t CR_SWR = 1u << 16;
constexpr uint32_t CR_IOVW = 1u << 17;
constexpr uint32_t CR_DBGEN = 1u << 18;
constexpr uint32_t CR_WAITEN = 1u << 19;
constexpr uint32_t CR_DOZEN = 1u << 20;
constexpr uint32_t CR_STOPEN = 1u << 21;
constexpr int CR_CLKSRC_SHIFT = 24;
constexpr uint32_t CR_CLKSRC_MASK = 0x3;
constexpr uint32_t CR_WRITABLE = 0x03ffffff;

constexpr uint32_t EPIT_TIMER_MAX = 0xffffffff;

// The clock source field picks a clock of the CCM.
constexpr IMXClk imx_epit_clocks[] = {CLK_NONE, CLK_IPG, CLK_IPG_HIGH, CLK_32k};

void imx_epit_update_int(ImxEpit* s) {
    if (s->sr && (s->cr & CR_OCIEN) && (s->cr & CR_EN)) {
        zova_irq_raise(s->irq);
    } else {
        zova_irq_lower(s->irq);
    }
}

// Must be called inside a transaction of each countdown.
void imx_epit_set_freq(ImxEpit* s) {
    const uint32_t clksrc = (s->cr >> CR_CLKSRC_SHIFT) & CR_CLKSRC_MASK;
    const uint32_t prescaler = 1 + ((s->cr >> CR_PRESCALE_SHIFT) & CR_PRESCALE_MASK);
    s->freq = imx_ccm_clock_hz(s->ccm, imx_epit_clocks[clksrc]) / prescaler;
    if (s->freq) {
        ptimer_set_freq(s->timer_reload.get(), s->freq);
        ptimer_set_freq(s->timer_cmp.get(), s->freq);
    }
}

// Must be called inside a transaction of timer_cmp.
void imx_epit_reload_compare_timer(ImxEpit* s) {
    if ((s->cr & (CR_EN | CR_OCIEN)) != (CR_EN | CR_OCIEN)) {
        return;
    }
    // The compare fires when the counter passes the compare value. A counter already at or below it must wrap
    // first: in reload mode through the load value, in free-running mode through the top.
    s->cnt = uint32_t(ptimer_get_count(s->timer_reload.get()));
    uint64_t next;
    if (s->cnt > s->cmp) {
        next = s->cnt - s->cmp;
    } else {
        // In 32 bits, as the counter counts.
        next = uint32_t(s->cnt - s->cmp + ((s->cr & CR_RLD) ? s->lr : EPIT_TIMER_MAX));
    }
    ptimer_set_count(s->timer_cmp.get(), next);
}

void imx_epit_reset(ImxEpit* s) {
    // Software reset keeps the enable and the low-power modes.
    s->cr &= CR_EN | CR_ENMOD | CR_STOPEN | CR_DOZEN | CR_WAITEN | CR_DBGEN;
    s->sr = 0;
    s->lr = EPIT_TIMER_MAX;
    s->cmp = 0;
    s->cnt = 0;
    PTimer* reload = s->timer_reload.get();
    PTimer* cmp = s->timer_cmp.get();
    ptimer_transaction_begin(cmp);
    ptimer_transaction_begin(reload);
    ptimer_stop(cmp);
    ptimer_stop(reload);
    imx_epit_set_freq(s);
    ptimer_set_limit(cmp, EPIT_TIMER_MAX, true);
    ptimer_set_limit(reload, EPIT_TIMER_MAX, true);
    if (s->freq && (s->cr & CR_EN)) {
        ptimer_run(reload, false);
    }
    ptimer_transaction_commit(cmp);
    ptimer_transaction_commit(reload);
    // Nothing is pending after a reset, so a line raised before it falls.
    imx_epit_update_int(s);
}

void imx_epit_write_cr(ImxEpit* s, uint32_t value) {
    const uint32_t old_cr = s->cr;
    s->cr = value & CR_WRITABLE;
    if (s->cr & CR_SWR) {
        imx_epit_reset(s);
    }
    PTimer* reload = s->timer_reload.get();
    PTimer* cmp = s->timer_cmp.get();
    ptimer_transaction_begin(cmp);
    ptimer_transaction_begin(reload);
    if (!(s->cr & CR_SWR)) {
        imx_epit_set_freq(s);
    }
    if (s->freq && (s->cr & CR_EN) && !(old_cr & CR_EN)) {
        if (s->cr & CR_ENMOD) {
            const uint64_t limit = (s->cr & CR_RLD) ? s->lr : EPIT_TIMER_MAX;
            ptimer_set_limit(reload, limit, true);
            ptimer_set_limit(cmp, limit, true);
        }
        imx_epit_reload_compare_timer(s);
        ptimer_run(reload, false);
        if (s->cr & CR_OCIEN) {
            ptimer_run(cmp, false);
        } else {
            ptimer_stop(cmp);
        }
    } else if (!(s->cr & CR_EN)) {
        ptimer_stop(reload);
        ptimer_stop(cmp);
    } else if ((s->cr & CR_OCIEN) && !(old_cr & CR_OCIEN)) {
        imx_epit_reload_compare_timer(s);
        ptimer_run(cmp, false);
    } else if (!(s->cr & CR_OCIEN)) {
        ptimer_stop(cmp);
    }
    ptimer_transaction_commit(cmp);
    ptimer_transaction_commit(reload);
}

// ---- Registers ----

uint32_t imx_epit_cr_read(ImxEpit* s, hwaddr, uint32_t) { return s->cr; }

void imx_epit_cr_written(ImxEpit* s, hwaddr, uint32_t, uint32_t value) { imx_epit_write_cr(s, value); }

uint32_t imx_epit_sr_read(ImxEpit* s, hwaddr, uint32_t) { return s->sr; }

// Writing 1 clears the status.
void imx_epit_sr_written(ImxEpit* s, hwaddr, uint32_t, uint32_t value) {
    if (value & 1) {
        s->sr = 0;
        zova_irq_lower(s->irq);
    }
}

void imx_epit_lr_written(ImxEpit* s, hwaddr, uint32_t, uint32_t) {
    PTimer* reload = s->timer_reload.get();
    PTimer* cmp = s->timer_cmp.get();
    ptimer_transaction_begin(cmp);
    ptimer_transaction_begin(reload);
    if (s->cr & CR_RLD) {
        // The load value also becomes the limit, and with IOVW the count.
        ptimer_set_limit(reload, s->lr, s->cr & CR_IOVW);
        ptimer_set_limit(cmp, s->lr, false);
    } else if (s->cr & CR_IOVW) {
        ptimer_set_count(reload, s->lr);
    }
    ptimer_transaction_commit(reload);
    imx_epit_reload_compare_timer(s);
    ptimer_transaction_commit(cmp);
}

void imx_epit_cmp_written(ImxEpit* s, hwaddr, uint32_t, uint32_t) {
    ptimer_transaction_begin(s->timer_cmp.get());
    imx_epit_reload_compare_timer(s);
    ptimer_transaction_commit(s->timer_cmp.get());
}

uint32_t imx_epit_cnt_read(ImxEpit* s, hwaddr, uint32_t) {
    s->cnt = uint32_t(ptimer_get_count(s->timer_reload.get()));
    return s->cnt;
}

// The counter takes no writes.
constexpr RegisterRow<ImxEpit> imx_epit_rows[] = {
    {.offset = 0x00, .name = "CR", .post_write = imx_epit_cr_written, .post_read = imx_epit_cr_read},
    {.offset = 0x04, .name = "SR", .post_write = imx_epit_sr_written, .post_read = imx_epit_sr_read},
    {.offset = 0x08, .name = "LR", .field = register_field<&ImxEpit::lr>, .post_write = imx_epit_lr_written},
    {.offset = 0x0c, .name = "CMP", .field = register_field<&ImxEpit::cmp>, .post_write = imx_epit_cmp_written},
    {.offset = 0x10, .name = "CNR", .no_write = true, .post_read = imx_epit_cnt_read},
};
static_assert(register_rows_valid(imx_epit_rows));

void imx_epit_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("[imx.epit]%s: Bad register at offset 0x%" PRIx64 "\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<ImxEpit> imx_epit_map{
    .rows = imx_epit_rows,
    .read_prefix = "imx_epit_read",
    .write_prefix = "imx_epit_write",
    .word_access = true,
    .log_bad_offset = imx_epit_log_bad_offset,
};

void imx_epit_cmp(ImxEpit* s) {
    s->sr = 1;
    imx_epit_update_int(s);
}

constexpr MemoryRegionOps imx_epit_ops = register_map_ops<imx_epit_map>;

void imx_epit_realize(ImxEpit* s, Error**) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &imx_epit_ops, s, TYPE_IMX_EPIT, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The counter's own expiry does nothing; the compare countdown carries the event.
    s->timer_reload.reset(ptimer_init([] {}, 0));
    s->timer_cmp.reset(ptimer_init([s] { imx_epit_cmp(s); }, 0));
}

constexpr VMStateField imx_epit_fields[] = {
    VMSTATE(ImxEpit, cr),  VMSTATE(ImxEpit, sr),   VMSTATE(ImxEpit, lr),           VMSTATE(ImxEpit, cmp),
    VMSTATE(ImxEpit, cnt), VMSTATE(ImxEpit, freq), VMSTATE(ImxEpit, timer_reload), VMSTATE(ImxEpit, timer_cmp),
};
constexpr VMStateDescription vmstate_imx_epit{
    .name = TYPE_IMX_EPIT,
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = imx_epit_fields,
};

void imx_epit_class_init(DeviceClass* dc) {
    dc->realize = hook<imx_epit_realize>;
    dc->reset = hook<imx_epit_reset>;
    dc->vmsd = &vmstate_imx_epit;
    dc->desc = "i.MX periodic timer";
}

const TypeRegistration<ImxEpit> imx_epit_type{{
    .name = TYPE_IMX_EPIT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx_epit_class_init>,
}};

}  // namespace
}  // namespace zova
