// The watchdog controllers of the Aspeed BMC SoCs: a reload value, a restart register that takes a magic value,
// a control register and the reset pulse configuration. One host timer waits for the whole reload period; when
// it runs out the chosen watchdog action is carried out, unless the SCU holds the SDRAM controller in reset.

#include "hw/watchdog/aspeed_wdt.h"
#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/aspeed_scu.h"
#include "hw/watchdog/watchdog.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models the watchdog as a small register array and one timer on the virtual clock. Guest accesses
// go through the register map, whose rows store values in regs and call hooks for RESTART, CTRL
// and RESET_WIDTH; the hooks find chip-specific behaviour in the class, which the model table
// fills. Restarting or enabling turns the reload value into a deadline and arms the timer, and
// disabling cancels it. On expiry a bit in the SCU chooses between the watchdog action and a quiet
// switch-off. The SCU link has to be set before realize, and CTRL has to be stored before a
// reload, as arming tests its enable bit.
constexpr char TYPE_ASPEED_WDT[] = "aspeed.wdt";

ZOVA_TRACE_EVENT(aspeed_wdt_read, "@0x%lx size=%d");
ZOVA_TRACE_EVENT(aspeed_wdt_write, "@0x%lx size=%d value=0x%lx");

// Eight 32-bit registers fill the 0x20 bytes that realize maps.
constexpr int ASPEED_WDTS_REGS = 8;

// Register indices.
constexpr int WDT_STATUS = 0x00 / 4;
constexpr int WDT_RELOAD_VALUE = 0x04 / 4;
constexpr int WDT_RESTART = 0x08 / 4;
constexpr int WDT_CTRL = 0x0c / 4;
constexpr int WDT_TIMEOUT_STATUS = 0x10 / 4;
constexpr int WDT_TIMEOUT_CLEAR = 0x14 / 4;
constexpr int WDT_RESET_WIDTH = 0x18 / 4;
constexpr int WDT_RESET_MASK = 0x1c / 4;

constexpr uint32_t WDT_CTRL_ENABLE = 1u << 0;
constexpr uint32_t WDT_CTRL_1MHZ_CLK = 1u << 4;
constexpr uint32_t WDT_RESTART_MAGIC = 0x4755;
// The top byte of a RESET_WIDTH write is a command rather than data. It is compared whole with the
// four magic values below, so one write can change either the polarity or the drive, not both.
constexpr uint32_t WDT_POLARITY_MASK = 0xffu << 24;
constexpr uint32_t WDT_ACTIVE_HIGH_MAGIC = 0xa5u << 24;
constexpr uint32_t WDT_ACTIVE_LOW_MAGIC = 0x5au << 24;
constexpr uint32_t WDT_PUSH_PULL_MAGIC = 0xa8u << 24;
constexpr uint32_t WDT_OPEN_DRAIN_MAGIC = 0x8au << 24;
// The state that the magic values set and clear. Both bits lie above the widest pulse width mask,
// 0xfffff, so writing a width leaves them alone.
constexpr uint32_t WDT_RESET_WIDTH_ACTIVE_HIGH = 1u << 31;
constexpr uint32_t WDT_RESET_WIDTH_PUSH_PULL = 1u << 30;
constexpr uint32_t SCU_RESET_SDRAM = 1u << 0;

constexpr uint32_t ASPEED_PCLK_FREQ = 24000000;

struct AspeedWdt : SysBusDevice {
    Timer timer;
    MemoryRegion iomem;
    // Indexed by the WDT_ constants. The time left is not kept here but in the timer's deadline.
    uint32_t regs[ASPEED_WDTS_REGS] = {};
    AspeedScu* scu = nullptr;
    // The divisor in aspeed_wdt_reload, so it has to be nonzero before the first reload.
    uint32_t pclk_freq = 0;
};

// What differs between the chips. The code calls wdt_reload and sanitize_ctrl without a null test,
// so a concrete model has to supply both; reset_pulse may be null.
struct AspeedWdtClass : SysBusDeviceClass {
    uint32_t offset = 0;
    uint32_t ext_pulse_width_mask = 0;
    // An index into the SCU's regs, not a byte offset.
    uint32_t reset_ctrl_reg = 0;
    void (*reset_pulse)(AspeedWdt* s, uint32_t property) = nullptr;
    void (*wdt_reload)(AspeedWdt* s) = nullptr;
    uint32_t (*sanitize_ctrl)(uint32_t data) = nullptr;
    uint32_t default_status = 0;
    uint32_t default_reload_value = 0;
};

constexpr ClassCast<AspeedWdtClass> ASPEED_WDT_CLASS{TYPE_ASPEED_WDT};
constexpr ClassOf<AspeedWdtClass> ASPEED_WDT_GET_CLASS{TYPE_ASPEED_WDT};

bool aspeed_wdt_is_enabled(const AspeedWdt* s) { return s->regs[WDT_CTRL] & WDT_CTRL_ENABLE; }

// Has to read the same clock that realize gives the timer, as deadlines are absolute times on it.
int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// Does nothing while the watchdog is disabled, so a restart written then starts no timer. When
// enabled, the deadline is counted from now, which is how regular restarts keep pushing the expiry
// away.
void aspeed_wdt_arm(AspeedWdt* s, uint64_t period_ns) {
    if (aspeed_wdt_is_enabled(s)) {
        timer_arm_ns(&s->timer, now_ns() + int64_t(period_ns));
    }
}

// For the chip that selects its clock in CTRL. The default reload value 0x03ef1480 is 66000000,
// which lasts 66 s at 1 MHz but 2.75 s at 24 MHz.
void aspeed_wdt_reload(AspeedWdt* s) {
    uint64_t period = 0;
    if (s->regs[WDT_CTRL] & WDT_CTRL_1MHZ_CLK) {
        period = uint64_t(s->regs[WDT_RELOAD_VALUE]) * 1000;
    } else {
        // Multiplying before dividing keeps the fraction of a tick, and the largest reload value
        // times 1000000000 is about 4.3e18, which still fits in 64 bits.
        period = uint64_t(s->regs[WDT_RELOAD_VALUE]) * 1000000000 / s->pclk_freq;
    }
    aspeed_wdt_arm(s, period);
}

// For the models that count at 1 MHz whatever the clock bit in CTRL says: their default 0x014fb180
// is 22000000 ticks, thus 22 s.
void aspeed_wdt_reload_1mhz(AspeedWdt* s) { aspeed_wdt_arm(s, uint64_t(s->regs[WDT_RELOAD_VALUE]) * 1000); }

uint32_t aspeed_2400_sanitize_ctrl(uint32_t data) { return data & 0xffff; }
// Clears bits 8 to 11 and forces the 1 MHz bit on, so a write of 0xf01 is stored as 0x11, and even
// a write of 0 reads back as 0x10.
uint32_t aspeed_2500_sanitize_ctrl(uint32_t data) { return (data & ~(0xfu << 8)) | WDT_CTRL_1MHZ_CLK; }
uint32_t aspeed_2600_sanitize_ctrl(uint32_t data) { return data & ~(0x7u << 7); }

// Edits the stored register directly, before the caller merges in the width bits. A top byte that
// is no magic value changes neither flag.
void aspeed_2500_wdt_reset_pulse(AspeedWdt* s, uint32_t property) {
    switch (property) {
    case WDT_ACTIVE_HIGH_MAGIC: s->regs[WDT_RESET_WIDTH] |= WDT_RESET_WIDTH_ACTIVE_HIGH; break;
    case WDT_ACTIVE_LOW_MAGIC: s->regs[WDT_RESET_WIDTH] &= ~WDT_RESET_WIDTH_ACTIVE_HIGH; break;
    case WDT_PUSH_PULL_MAGIC: s->regs[WDT_RESET_WIDTH] |= WDT_RESET_WIDTH_PUSH_PULL; break;
    case WDT_OPEN_DRAIN_MAGIC: s->regs[WDT_RESET_WIDTH] &= ~WDT_RESET_WIDTH_PUSH_PULL; break;
    default: break;
    }
}

// ---- Registers ----

void aspeed_wdt_restart_written(AspeedWdt* s, hwaddr, uint32_t, uint32_t value) {
    // Just the low half counts, so 0xffff4755 restarts the watchdog as well; other values are
    // ignored without a message.
    if ((value & 0xffff) == WDT_RESTART_MAGIC) {
        // STATUS is refreshed even when the watchdog is disabled, while the reload that follows
        // then leaves the timer alone.
        s->regs[WDT_STATUS] = s->regs[WDT_RELOAD_VALUE];
        ASPEED_WDT_GET_CLASS(s)->wdt_reload(s);
    }
}

// Runs before the store: the returned value is what CTRL will hold.
uint32_t aspeed_wdt_ctrl_write(AspeedWdt* s, hwaddr, uint32_t value) {
    return ASPEED_WDT_GET_CLASS(s)->sanitize_ctrl(value);
}

// Enabling reloads the counter; disabling stops it.
void aspeed_wdt_ctrl_written(AspeedWdt* s, hwaddr, uint32_t old, uint32_t value) {
    const bool enable = value & WDT_CTRL_ENABLE;
    const bool was_enabled = old & WDT_CTRL_ENABLE;
    // Only a change of the enable bit acts. Writing CTRL again with the bit still set does not
    // extend the deadline, and a changed clock bit takes effect at the next reload.
    if (enable && !was_enabled) {
        ASPEED_WDT_GET_CLASS(s)->wdt_reload(s);
    } else if (!enable && was_enabled) {
        timer_cancel(&s->timer);
    }
}

// The pulse's polarity and drive take magic values; the chip keeps the width bits it has.
uint32_t aspeed_wdt_reset_width_write(AspeedWdt* s, hwaddr, uint32_t value) {
    const AspeedWdtClass* awc = ASPEED_WDT_GET_CLASS(s);
    // This has to come before the return expression, which reads the register again and so picks
    // up the changed flags.
    if (awc->reset_pulse) {
        awc->reset_pulse(s, value & WDT_POLARITY_MASK);
    }
    // With the mask 0xfffff and 0xff stored, a write of 0xa5000010 first sets bit 31, then
    // replaces the width, giving 0x80000010. A magic write therefore sets the width too.
    return (s->regs[WDT_RESET_WIDTH] & ~awc->ext_pulse_width_mask) | (value & awc->ext_pulse_width_mask);
}

// The messages give the register's index.
uint32_t aspeed_wdt_timeout_read(AspeedWdt*, hwaddr offset, uint32_t) {
    // The shift makes 0x10 appear as 4 and 0x14 as 5.
    log_unimp("aspeed_wdt_read: uninmplemented read at offset 0x%lx\n", uint64_t(offset >> 2));
    return 0;
}

void aspeed_wdt_timeout_written(AspeedWdt*, hwaddr offset, uint32_t, uint32_t) {
    log_unimp("aspeed_wdt_write: uninmplemented write at offset 0x%lx\n", uint64_t(offset >> 2));
}

// Binds a row to one element of regs, so that the map and the hooks work on the same storage.
template <int Reg>
constexpr auto wdt_reg = register_field<&AspeedWdt::regs, Reg>;

// The timeout status and its clear register are one run of two rows.
static_assert(WDT_TIMEOUT_CLEAR == WDT_TIMEOUT_STATUS + 1);

// RESTART has no field, so its value reaches nothing but the hook. RELOAD_VALUE has no hook, so a
// new value waits for the next restart or enabling and leaves a running deadline as it is.
constexpr RegisterRow<AspeedWdt> aspeed_wdt_rows[] = {
    {.offset = WDT_STATUS * 4, .name = "STATUS", .field = wdt_reg<WDT_STATUS>, .no_write = true},
    {.offset = WDT_RELOAD_VALUE * 4, .name = "RELOAD_VALUE", .field = wdt_reg<WDT_RELOAD_VALUE>},
    {.offset = WDT_RESTART * 4, .name = "RESTART", .no_read = true, .post_write = aspeed_wdt_restart_written},
    {.offset = WDT_CTRL * 4,
     .name = "CTRL",
     .field = wdt_reg<WDT_CTRL>,
     .pre_write = aspeed_wdt_ctrl_write,
     .post_write = aspeed_wdt_ctrl_written},
    {.offset = WDT_TIMEOUT_STATUS * 4,
     .name = "TIMEOUT_STATUS/TIMEOUT_CLEAR",
     .count = 2,
     .post_write = aspeed_wdt_timeout_written,
     .post_read = aspeed_wdt_timeout_read},
    {.offset = WDT_RESET_WIDTH * 4,
     .name = "RESET_WIDTH",
     .field = wdt_reg<WDT_RESET_WIDTH>,
     .pre_write = aspeed_wdt_reset_width_write},
    {.offset = WDT_RESET_MASK * 4, .name = "RESET_MASK", .field = wdt_reg<WDT_RESET_MASK>},
};
static_assert(register_rows_cover(aspeed_wdt_rows, ASPEED_WDTS_REGS * 4));

void aspeed_wdt_log_bad_offset(const char* prefix, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("%s: Out-of-bounds write at offset 0x%lx\n", prefix, uint64_t(offset >> 2));
    } else {
        log_guest_error("%s: Out-of-bounds read at offset 0x%lx\n", prefix, uint64_t(offset >> 2));
    }
}

void aspeed_wdt_log_wrong_direction(const char* prefix, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("%s: write to read-only reg at offset 0x%lx\n", prefix, uint64_t(offset >> 2));
    } else {
        log_guest_error("%s: read from write-only reg at offset 0x%lx\n", prefix, uint64_t(offset >> 2));
    }
}

constexpr RegisterMap<AspeedWdt> aspeed_wdt_map{
    .rows = aspeed_wdt_rows,
    .read_prefix = "aspeed_wdt_read",
    .write_prefix = "aspeed_wdt_write",
    .log_bad_offset = aspeed_wdt_log_bad_offset,
    .log_wrong_direction = aspeed_wdt_log_wrong_direction,
};

uint64_t aspeed_wdt_read(AspeedWdt* s, hwaddr offset, unsigned size) {
    trace_aspeed_wdt_read(uint64_t(offset), int(size));
    return register_map_read(aspeed_wdt_map, s, offset, size);
}

void aspeed_wdt_write(AspeedWdt* s, hwaddr offset, uint64_t data, unsigned size) {
    trace_aspeed_wdt_write(uint64_t(offset), int(size), data);
    // Narrowing the data loses nothing, as aspeed_wdt_ops admits 4-byte accesses only.
    register_map_write(aspeed_wdt_map, s, offset, uint32_t(data), size);
}

constexpr MemoryRegionOps aspeed_wdt_ops{
    .read = hook<aspeed_wdt_read>,
    .write = hook<aspeed_wdt_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Runs once per armed deadline; nothing here arms the timer again.
void aspeed_wdt_timer_expired(AspeedWdt* s) {
    const uint32_t reset_ctrl_reg = ASPEED_WDT_GET_CLASS(s)->reset_ctrl_reg;
    // With the SDRAM controller held in reset the watchdog only switches itself off.
    if (s->scu->regs[reset_ctrl_reg] & SCU_RESET_SDRAM) {
        timer_cancel(&s->timer);
        // Clearing CTRL drops the enable bit, so restarts stay without effect until the guest
        // enables the watchdog again.
        s->regs[WDT_CTRL] = 0;
        return;
    }
    log_if(LOGMASK_CPU_RESET, "Watchdog timer %lx expired.\n", uint64_t(s->iomem.addr));
    watchdog_perform_action();
    // CTRL keeps its enable bit on this path, so a later restart can arm the timer anew.
    timer_cancel(&s->timer);
}

void aspeed_wdt_reset(AspeedWdt* s) {
    const AspeedWdtClass* awc = ASPEED_WDT_GET_CLASS(s);
    s->regs[WDT_STATUS] = awc->default_status;
    s->regs[WDT_RELOAD_VALUE] = awc->default_reload_value;
    s->regs[WDT_RESTART] = 0;
    // Passing 0 through the model's filter keeps its forced bits: the AST2500 starts with 0x10,
    // the others with 0. The enable bit is clear in either case.
    s->regs[WDT_CTRL] = awc->sanitize_ctrl(0);
    s->regs[WDT_RESET_WIDTH] = 0xff;
    // A deadline from before the reset would otherwise still fire, as the expiry does not test the
    // enable bit.
    timer_cancel(&s->timer);
}

void aspeed_wdt_realize(AspeedWdt* s, Error**) {
    // The expiry handler reads the SCU through this link without a test of its own.
    assert(s->scu);
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, [s] { aspeed_wdt_timer_expired(s); });
    // Without an input clock the watchdog counts on the 24 MHz peripheral clock.
    s->pclk_freq = ASPEED_PCLK_FREQ;
    memory_region_init_with_ops(&s->iomem, s, &aspeed_wdt_ops, s, TYPE_ASPEED_WDT, 0x20);
    sysbus_init_mmio(s, &s->iomem);
}

// The timer carries the deadline and regs the rest of the guest's state. The SCU link and the
// clock rate are set up again by the property and by realize.
constexpr VMStateField aspeed_wdt_fields[] = {VMSTATE(AspeedWdt, timer), VMSTATE(AspeedWdt, regs)};
constexpr VMStateDescription aspeed_wdt_vmstate{
    .name = "vmstate_aspeed_wdt",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = aspeed_wdt_fields,
};

constexpr Property aspeed_wdt_properties[] = {
    PROPERTY_LINK(AspeedWdt, scu, "scu", TYPE_ASPEED_SCU),
};

void aspeed_wdt_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed watchdog device";
    dc->realize = hook<aspeed_wdt_realize>;
    dc->reset = hook<aspeed_wdt_reset>;
    dc->categories |= DEVICE_CATEGORY_WATCHDOG;
    dc->vmsd = &aspeed_wdt_vmstate;
    device_class_set_props(dc, aspeed_wdt_properties);
}

// One row per chip, copied into the class. The rows below are initialised by position, so the
// order of these members matters.
struct WdtModel {
    const char* name;
    const char* desc;
    uint32_t offset;
    uint32_t ext_pulse_width_mask;
    uint32_t reset_ctrl_reg;
    void (*reset_pulse)(AspeedWdt*, uint32_t);
    void (*wdt_reload)(AspeedWdt*);
    uint32_t (*sanitize_ctrl)(uint32_t);
    // Serves as the reset value of both STATUS and RELOAD_VALUE.
    uint32_t default_value;
};

constexpr WdtModel wdt_models[] = {
    {"aspeed.wdt-ast2400", "ASPEED 2400 Watchdog Controller", 0x20, 0xff, 1, nullptr, aspeed_wdt_reload,
     aspeed_2400_sanitize_ctrl, 0x03ef1480},
    {"aspeed.wdt-ast2500", "ASPEED 2500 Watchdog Controller", 0x20, 0xfffff, 1, aspeed_2500_wdt_reset_pulse,
     aspeed_wdt_reload_1mhz, aspeed_2500_sanitize_ctrl, 0x014fb180},
    {"aspeed.wdt-ast2600", "ASPEED 2600 Watchdog Controller", 0x40, 0xfffff, 16, aspeed_2500_wdt_reset_pulse,
     aspeed_wdt_reload_1mhz, aspeed_2600_sanitize_ctrl, 0x014fb180},
    {"aspeed.wdt-ast1030", "ASPEED 1030 Watchdog Controller", 0x80, 0xfffff, 16, aspeed_2500_wdt_reset_pulse,
     aspeed_wdt_reload_1mhz, aspeed_2600_sanitize_ctrl, 0x014fb180},
};

// Completes the class of one concrete model and puts the model's description in place of the
// general one.
void aspeed_wdt_model_class_init(ObjectClass* oc, const WdtModel* m) {
    AspeedWdtClass* awc = ASPEED_WDT_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    awc->offset = m->offset;
    awc->ext_pulse_width_mask = m->ext_pulse_width_mask;
    awc->reset_ctrl_reg = m->reset_ctrl_reg;
    awc->reset_pulse = m->reset_pulse;
    awc->wdt_reload = m->wdt_reload;
    awc->sanitize_ctrl = m->sanitize_ctrl;
    awc->default_status = m->default_value;
    awc->default_reload_value = m->default_value;
}

// Abstract because its class has no reload or CTRL filter, which reset and the register hooks
// call.
const TypeRegistration<AspeedWdt, AspeedWdtClass> aspeed_wdt_type{{
    .name = TYPE_ASPEED_WDT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<aspeed_wdt_class_init>,
}};

const TypeFamilyRegistration aspeed_wdt_models{[] {
    // The reference matters: class_data keeps the address of the table row, which lasts as long as
    // the program, whereas a copy would be gone after each turn of the loop.
    for (const WdtModel& m : wdt_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_WDT,
                       .class_init = hook<aspeed_wdt_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace

/// The spacing of the watchdog instances of a chip, from its watchdog type.
uint32_t aspeed_wdt_class_offset(const char* type_name) {
    // The result is used without a null test, so the name has to be that of a registered watchdog
    // type.
    return ASPEED_WDT_CLASS(object_class_by_name(type_name))->offset;
}

}  // namespace zova
