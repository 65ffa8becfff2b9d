// imx25.gpt, imx31.gpt, imx6.gpt, imx7.gpt: the general purpose timer of the i.MX SoCs. The counter is never
// ticked: the model keeps the value of the last computation and the next value at which something happens (the
// nearest enabled compare or the rollover), and runs one countdown over the distance between them.

#include "hw/timer/imx_gpt.h"

#include <cerrno>
#include <cinttypes>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

constexpr uint32_t GPT_CR_EN = 1u << 0;
constexpr uint32_t GPT_CR_ENMOD = 1u << 1;  // enabling restarts the counter
constexpr int GPT_CR_CLKSRC_SHIFT = 6;
constexpr uint32_t GPT_CR_CLKSRC_MASK = 0x7;
constexpr uint32_t GPT_CR_FRR = 1u << 9;  // free run
constexpr uint32_t GPT_CR_SWR = 1u << 15;
constexpr uint32_t GPT_CR_DROPPED = 0x7c14;
constexpr uint32_t GPT_CR_SOFT_RESET_KEPT = 0x1ff;

constexpr uint32_t GPT_SR_OF1 = 1u << 0;
constexpr uint32_t GPT_SR_OF2 = 1u << 1;
constexpr uint32_t GPT_SR_OF3 = 1u << 2;
constexpr uint32_t GPT_SR_ROV = 1u << 5;
constexpr uint32_t GPT_SR_MASK = 0x3f;

constexpr uint32_t GPT_TIMER_MAX = 0xffffffff;

// The CCM clock that each value of the clock-source field selects, per model.
constexpr IMXClk imx25_gpt_clocks[8] = {CLK_NONE, CLK_IPG, CLK_IPG_HIGH, CLK_NONE, CLK_32k, CLK_32k, CLK_32k, CLK_32k};
constexpr IMXClk imx31_gpt_clocks[8] = {CLK_NONE, CLK_IPG,  CLK_IPG_HIGH, CLK_NONE,
                                        CLK_32k,  CLK_NONE, CLK_NONE,     CLK_NONE};
constexpr IMXClk imx6_gpt_clocks[8] = {CLK_NONE, CLK_IPG,      CLK_IPG_HIGH, CLK_EXT,
                                       CLK_32k,  CLK_HIGH_DIV, CLK_NONE,     CLK_HIGH};
constexpr IMXClk imx7_gpt_clocks[8] = {CLK_NONE, CLK_IPG, CLK_IPG_HIGH, CLK_EXT, CLK_32k, CLK_HIGH, CLK_NONE, CLK_NONE};

// Must be called inside a transaction of the countdown.
void imx_gpt_set_freq(IMXGPT* s) {
    const uint32_t clksrc = (s->cr >> GPT_CR_CLKSRC_SHIFT) & GPT_CR_CLKSRC_MASK;
    s->freq = imx_ccm_clock_hz(s->ccm, s->clocks[clksrc]) / (1 + s->pr);
    if (s->freq) {
        ptimer_set_freq(s->timer.get(), s->freq);
    }
}

void imx_gpt_update_int(IMXGPT* s) { zova_set_irq(s->irq, (s->sr & s->ir) && (s->cr & GPT_CR_EN)); }

uint32_t imx_gpt_update_count(IMXGPT* s) {
    s->cnt = s->next_timeout - uint32_t(ptimer_get_count(s->timer.get()));
    return s->cnt;
}

uint32_t imx_gpt_find_limit(uint32_t count, uint32_t reg, uint32_t timeout) {
    return reg > count && reg < timeout ? reg : timeout;
}

// Must be called inside a transaction of the countdown.
void imx_gpt_compute_next_timeout(IMXGPT* s, bool event) {
    uint32_t count = imx_gpt_update_count(s);
    uint32_t base;
    if (event && ((!(s->cr & GPT_CR_FRR) && count == s->ocr1) || count == GPT_TIMER_MAX)) {
        // The counter wraps to 0: at the end of its range, or at the first compare in restart mode.
        s->cnt = 0;
        s->next_timeout = 0;
        count = 0;
        base = 0;
    } else {
        base = s->next_timeout;
    }

    // Only enabled compares are planned for.
    uint32_t timeout = GPT_TIMER_MAX;
    if ((s->ir & GPT_SR_OF1) && s->ocr1 != GPT_TIMER_MAX) {
        timeout = imx_gpt_find_limit(count, s->ocr1, timeout);
    }
    if (s->ir & GPT_SR_OF2) {
        timeout = imx_gpt_find_limit(count, s->ocr2, timeout);
    }
    if (s->ir & GPT_SR_OF3) {
        timeout = imx_gpt_find_limit(count, s->ocr3, timeout);
    }

    s->next_int = 0;
    if ((s->ir & GPT_SR_OF1) && timeout == s->ocr1) {
        s->next_int |= GPT_SR_OF1;
    }
    if ((s->ir & GPT_SR_OF2) && timeout == s->ocr2) {
        s->next_int |= GPT_SR_OF2;
    }
    if ((s->ir & GPT_SR_OF3) && timeout == s->ocr3) {
        s->next_int |= GPT_SR_OF3;
    }
    if ((s->ir & GPT_SR_ROV) && timeout == GPT_TIMER_MAX) {
        s->next_int |= GPT_SR_ROV;
    }

    s->cnt = base - uint32_t(ptimer_get_count(s->timer.get()));
    s->next_timeout = timeout;
    ptimer_set_limit(s->timer.get(), uint32_t(timeout - s->cnt), true);
}

void imx_gpt_reset_common(IMXGPT* s, bool is_soft_reset) {
    PTimer* t = s->timer.get();
    ptimer_transaction_begin(t);
    ptimer_stop(t);
    // A soft reset keeps the low bits of the control register.
    s->cr = is_soft_reset ? s->cr & GPT_CR_SOFT_RESET_KEPT : 0;
    s->sr = 0;
    s->pr = 0;
    s->ir = 0;
    s->cnt = 0;
    s->ocr1 = GPT_TIMER_MAX;
    s->ocr2 = GPT_TIMER_MAX;
    s->ocr3 = GPT_TIMER_MAX;
    s->icr1 = 0;
    s->icr2 = 0;
    s->next_timeout = GPT_TIMER_MAX;
    s->next_int = 0;
    imx_gpt_set_freq(s);
    ptimer_set_limit(t, GPT_TIMER_MAX, true);
    if (s->freq && (s->cr & GPT_CR_EN)) {
        ptimer_run(t, true);
    }
    ptimer_transaction_commit(t);
    // Nothing is pending after a reset, so a line raised before it falls.
    imx_gpt_update_int(s);
}

void imx_gpt_reset(IMXGPT* s) { imx_gpt_reset_common(s, false); }

// ---- Registers ----

uint32_t imx_gpt_cr_write(IMXGPT*, hwaddr, uint32_t value) { return value & ~GPT_CR_DROPPED; }

void imx_gpt_cr_written(IMXGPT* s, hwaddr, uint32_t old_cr, uint32_t) {
    PTimer* t = s->timer.get();
    if (s->cr & GPT_CR_SWR) {
        imx_gpt_reset_common(s, true);
        return;
    }
    ptimer_transaction_begin(t);
    imx_gpt_set_freq(s);
    if ((old_cr ^ s->cr) & GPT_CR_EN) {
        if (s->cr & GPT_CR_EN) {
            if (s->cr & GPT_CR_ENMOD) {
                // The counter restarts from 0.
                s->next_timeout = GPT_TIMER_MAX;
                ptimer_set_count(t, GPT_TIMER_MAX);
                imx_gpt_compute_next_timeout(s, false);
            }
            ptimer_run(t, true);
        } else {
            // The counter keeps its value.
            ptimer_stop(t);
        }
    }
    ptimer_transaction_commit(t);
}

void imx_gpt_pr_written(IMXGPT* s, hwaddr, uint32_t, uint32_t) {
    ptimer_transaction_begin(s->timer.get());
    imx_gpt_set_freq(s);
    ptimer_transaction_commit(s->timer.get());
}

void imx_gpt_sr_written(IMXGPT* s, hwaddr, uint32_t, uint32_t) { imx_gpt_update_int(s); }

void imx_gpt_replan(IMXGPT* s) {
    PTimer* t = s->timer.get();
    ptimer_transaction_begin(t);
    if (s->cr & GPT_CR_EN) {
        imx_gpt_compute_next_timeout(s, false);
    }
    ptimer_transaction_commit(t);
}

void imx_gpt_ir_written(IMXGPT* s, hwaddr, uint32_t, uint32_t) {
    imx_gpt_update_int(s);
    imx_gpt_replan(s);
}

void imx_gpt_ocr1_written(IMXGPT* s, hwaddr, uint32_t, uint32_t) {
    PTimer* t = s->timer.get();
    ptimer_transaction_begin(t);
    // In restart mode a new first compare restarts the counter.
    if (!(s->cr & GPT_CR_FRR)) {
        s->next_timeout = GPT_TIMER_MAX;
        ptimer_set_limit(t, GPT_TIMER_MAX, true);
        // A running countdown shows the reload only once it is committed; the plan below reads it.
        ptimer_transaction_commit(t);
        ptimer_transaction_begin(t);
    }
    if (s->cr & GPT_CR_EN) {
        imx_gpt_compute_next_timeout(s, false);
    }
    ptimer_transaction_commit(t);
}

void imx_gpt_ocr_written(IMXGPT* s, hwaddr, uint32_t, uint32_t) { imx_gpt_replan(s); }

uint32_t imx_gpt_icr1_read(IMXGPT*, hwaddr, uint32_t value) {
    log_unimp("[imx25.gpt]imx_gpt_read: icr1 feature is not implemented\n");
    return value;
}

uint32_t imx_gpt_icr2_read(IMXGPT*, hwaddr, uint32_t value) {
    log_unimp("[imx25.gpt]imx_gpt_read: icr2 feature is not implemented\n");
    return value;
}

uint32_t imx_gpt_cnt_read(IMXGPT* s, hwaddr, uint32_t) { return imx_gpt_update_count(s); }

constexpr uint32_t PR_BITS = 0xfff;

// The input captures and the counter take no writes; writing 1 to a status bit clears it.
constexpr RegisterRow<IMXGPT> imx_gpt_rows[] = {
    {.offset = 0x00,
     .name = "CR",
     .field = register_field<&IMXGPT::cr>,
     .pre_write = imx_gpt_cr_write,
     .post_write = imx_gpt_cr_written},
    {.offset = 0x04,
     .name = "PR",
     .field = register_field<&IMXGPT::pr>,
     .ro = ~PR_BITS,
     .post_write = imx_gpt_pr_written},
    {.offset = 0x08,
     .name = "SR",
     .field = register_field<&IMXGPT::sr>,
     .ro = ~GPT_SR_MASK,
     .w1c = GPT_SR_MASK,
     .post_write = imx_gpt_sr_written},
    {.offset = 0x0c,
     .name = "IR",
     .field = register_field<&IMXGPT::ir>,
     .ro = ~GPT_SR_MASK,
     .post_write = imx_gpt_ir_written},
    {.offset = 0x10, .name = "OCR1", .field = register_field<&IMXGPT::ocr1>, .post_write = imx_gpt_ocr1_written},
    {.offset = 0x14, .name = "OCR2", .field = register_field<&IMXGPT::ocr2>, .post_write = imx_gpt_ocr_written},
    {.offset = 0x18, .name = "OCR3", .field = register_field<&IMXGPT::ocr3>, .post_write = imx_gpt_ocr_written},
    {.offset = 0x1c,
     .name = "ICR1",
     .field = register_field<&IMXGPT::icr1>,
     .no_write = true,
     .post_read = imx_gpt_icr1_read},
    {.offset = 0x20,
     .name = "ICR2",
     .field = register_field<&IMXGPT::icr2>,
     .no_write = true,
     .post_read = imx_gpt_icr2_read},
    {.offset = 0x24, .name = "CNT", .no_write = true, .post_read = imx_gpt_cnt_read},
};
static_assert(register_rows_valid(imx_gpt_rows));

void imx_gpt_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("[imx25.gpt]%s: Bad register at offset 0x%" PRIx64 "\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<IMXGPT> imx_gpt_map{
    .rows = imx_gpt_rows,
    .read_prefix = "imx_gpt_read",
    .write_prefix = "imx_gpt_write",
    .word_access = true,
    .log_bad_offset = imx_gpt_log_bad_offset,
};

// Runs inside a transaction of the countdown.
void imx_gpt_timeout(IMXGPT* s) {
    s->sr |= s->next_int;
    s->next_int = 0;
    if (s->cr & GPT_CR_EN) {
        imx_gpt_compute_next_timeout(s, true);
    }
    imx_gpt_update_int(s);
    if (s->freq && (s->cr & GPT_CR_EN)) {
        ptimer_run(s->timer.get(), true);
    }
}

constexpr MemoryRegionOps imx_gpt_ops = register_map_ops<imx_gpt_map>;

void imx_gpt_realize(IMXGPT* s, Error**) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &imx_gpt_ops, s, TYPE_IMX25_GPT, 0x00001000);
    sysbus_init_mmio(s, &s->iomem);
    s->timer.reset(ptimer_init([s] { imx_gpt_timeout(s); }, 0));
}

void imx25_gpt_init(IMXGPT* s) { s->clocks = imx25_gpt_clocks; }
void imx31_gpt_init(IMXGPT* s) { s->clocks = imx31_gpt_clocks; }
void imx6_gpt_init(IMXGPT* s) { s->clocks = imx6_gpt_clocks; }
void imx7_gpt_init(IMXGPT* s) { s->clocks = imx7_gpt_clocks; }

// The prescaler is its register's twelve bits: one from the stream past them could make the divisor 1 + pr wrap
// to 0 at the next change of the clock.
int imx_gpt_post_load(IMXGPT* s, int) { return s->pr > PR_BITS ? -EINVAL : 0; }

constexpr VMStateField imx_gpt_fields[] = {
    VMSTATE(IMXGPT, cr),   VMSTATE(IMXGPT, pr),    VMSTATE(IMXGPT, sr),           VMSTATE(IMXGPT, ir),
    VMSTATE(IMXGPT, ocr1), VMSTATE(IMXGPT, ocr2),  VMSTATE(IMXGPT, ocr3),         VMSTATE(IMXGPT, icr1),
    VMSTATE(IMXGPT, icr2), VMSTATE(IMXGPT, cnt),   VMSTATE(IMXGPT, next_timeout), VMSTATE(IMXGPT, next_int),
    VMSTATE(IMXGPT, freq), VMSTATE(IMXGPT, timer),
};
constexpr VMStateDescription vmstate_imx_gpt{
    .name = TYPE_IMX25_GPT,
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = hook<imx_gpt_post_load>,
    .fields = imx_gpt_fields,
};

void imx_gpt_class_init(DeviceClass* dc) {
    dc->realize = hook<imx_gpt_realize>;
    dc->reset = hook<imx_gpt_reset>;
    dc->vmsd = &vmstate_imx_gpt;
    dc->desc = "i.MX general timer";
}

const TypeRegistration<IMXGPT> imx25_gpt_type{{
    .name = TYPE_IMX25_GPT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx25_gpt_init>,
    .class_init = hook<imx_gpt_class_init>,
}};

const TypeRegistration<IMXGPT> imx31_gpt_type{{
    .name = TYPE_IMX31_GPT,
    .parent = TYPE_IMX25_GPT,
    .instance_init = hook<imx31_gpt_init>,
}};

const TypeRegistration<IMXGPT> imx6_gpt_type{{
    .name = TYPE_IMX6_GPT,
    .parent = TYPE_IMX25_GPT,
    .instance_init = hook<imx6_gpt_init>,
}};

const TypeRegistration<IMXGPT> imx7_gpt_type{{
    .name = TYPE_IMX7_GPT,
    .parent = TYPE_IMX25_GPT,
    .instance_init = hook<imx7_gpt_init>,
}};

}  // namespace
}  // namespace zova
