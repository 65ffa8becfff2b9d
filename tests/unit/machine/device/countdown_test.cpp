// A small timer device written the way every device is, and the tests of what the device core does for it:
// properties, saved state, reset, and a realize that fails without leaving anything behind.

#include <gtest/gtest.h>

#include "base/async/loop_hooks.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

// ---- The device -----------------------------------------------------------------------------------------------

// Countdown: counts LOAD down to zero at the frequency of its "freq" property, and interrupts while the zero it
// has reached is not cleared. CTRL bit 0 runs it, bit 1 makes it stop at zero.

enum Reg : hwaddr { LOAD = 0x0, VALUE = 0x4, CTRL = 0x8, INTCLR = 0xc };

constexpr uint32_t CTRL_ENABLE = 1 << 0;
constexpr uint32_t CTRL_ONESHOT = 1 << 1;

ZOVA_TRACE_EVENT(countdown_write, "offset 0x%lx value 0x%lx");

// int_level holds the interrupt until INTCLR and is what the line follows. freq is configuration
// set before realize, so it is neither reset nor saved; ctrl, int_level and the timer are both.
struct CountdownState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    PTimerPtr timer;
    uint32_t freq = 0;
    uint32_t ctrl = 0;
    bool int_level = false;
};

void countdown_update(CountdownState* s) { zova_set_irq(s->irq, s->int_level); }

// Called by the timer when the count reaches zero. It sets the latch before driving the line,
// since countdown_update only passes on what int_level says.
void countdown_tick(CountdownState* s) {
    s->int_level = true;
    countdown_update(s);
}

// VALUE asks the timer for its present count instead of keeping a copy. INTCLR has no case, so
// reading it is logged as a bad offset and gives 0.
uint64_t countdown_read(CountdownState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case LOAD: return ptimer_get_limit(s->timer.get());
    case VALUE: return ptimer_get_count(s->timer.get());
    case CTRL: return s->ctrl;
    default: log_guest_error("countdown_read: bad offset 0x%lx\n", offset); return 0;
    }
}

// Timer changes have to stand between begin and commit, so one pair encloses the whole switch. The
// line is driven last, which is how a write to INTCLR lowers it. VALUE cannot be written and ends
// in the default case.
void countdown_write(CountdownState* s, hwaddr offset, uint64_t value, unsigned) {
    trace_countdown_write(offset, value);
    ptimer_transaction_begin(s->timer.get());
    switch (offset) {
    // Only the low 32 bits count. The last argument reloads the running count too, so a new LOAD
    // starts from its full value.
    case LOAD: ptimer_set_limit(s->timer.get(), uint32_t(value), true); break;
    case CTRL:
        // Other bits are dropped and never read back: writing 0xff leaves 3. A value of 1 runs
        // periodically, 3 stops at zero, and 2 alone does not run.
        s->ctrl = value & (CTRL_ENABLE | CTRL_ONESHOT);
        if (s->ctrl & CTRL_ENABLE) {
            ptimer_run(s->timer.get(), s->ctrl & CTRL_ONESHOT);
        } else {
            ptimer_stop(s->timer.get());
        }
        break;
    // Any written value clears the latch.
    case INTCLR: s->int_level = false; break;
    default: log_guest_error("countdown_write: bad offset 0x%lx\n", offset); break;
    }
    ptimer_transaction_commit(s->timer.get());
    countdown_update(s);
}

void countdown_reset(CountdownState* s) {
    s->ctrl = 0;
    s->int_level = false;
    ptimer_transaction_begin(s->timer.get());
    ptimer_stop(s->timer.get());
    ptimer_set_limit(s->timer.get(), 0, true);
    ptimer_transaction_commit(s->timer.get());
}

constexpr MemoryRegionOps countdown_ops{.read = hook<countdown_read>, .write = hook<countdown_write>};

void countdown_init(CountdownState* s) {
    // The 0x10 bytes cover the four 4-byte registers, from LOAD at 0x0 to INTCLR at 0xc.
    memory_region_init_with_ops(&s->iomem, s, &countdown_ops, s, "countdown", 0x10);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    s->timer.reset(ptimer_init({countdown_tick, s}, 0));
}

// The frequency is applied here and not in countdown_init because properties are set between the
// two. Zero is refused before the timer is touched, as it gives no period.
void countdown_realize(CountdownState* s, Error** errp) {
    if (s->freq == 0) {
        error_set_msg(errp, "countdown: 'freq' must not be 0");
        return;
    }
    ptimer_transaction_begin(s->timer.get());
    ptimer_set_freq(s->timer.get(), s->freq);
    ptimer_transaction_commit(s->timer.get());
}

constexpr Property countdown_properties[] = {PROPERTY(CountdownState, freq, "freq", 1000000)};

// The order here is the order of bytes in the saved stream, which a test below compares byte by
// byte. Adding or moving a field changes that format.
constexpr VMStateField countdown_fields[] = {
    VMSTATE(CountdownState, ctrl),
    VMSTATE(CountdownState, int_level),
    VMSTATE(CountdownState, timer),
};
constexpr VMStateDescription countdown_vmstate{
    .name = "countdown", .version_id = 1, .minimum_version_id = 1, .fields = countdown_fields};

void countdown_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<countdown_realize>;
    dc->reset = hook<countdown_reset>;
    dc->vmsd = &countdown_vmstate;
    device_class_set_props(dc, countdown_properties);
}

const TypeRegistration<CountdownState> countdown_type{{
    .name = "countdown",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<countdown_init>,
    .class_init = hook<countdown_class_init>,
}};

// ---- The tests ------------------------------------------------------------------------------------------------

int64_t fake_now = 0;

// Replaces the virtual clock with fake_now, so time passes only when a test moves it. fake_now is
// shared by the tests and not reset between them, so each must add to it or set it itself.
class CountdownTest : public MainLoopTest {
protected:
    CountdownTest() {
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
    }
    ~CountdownTest() override { cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns; }

    static void count_level(CountdownTest* self, int, int level) { self->level = level; }

    // Starts at -1, a value no test expects from the line, so a line that was never driven is not
    // mistaken for a low one.
    int level = -1;
};

TEST_F(CountdownTest, CountsAndInterrupts) {
    auto* s = zdev_new<CountdownState>("countdown");
    // At 1000 Hz one count lasts 1 ms, or 1000000 ns. After 25 ms the count is 100 - 25 = 75, and
    // 75 ms more bring it to zero.
    zdev_prop_set_uint32(s, "freq", 1000);
    ASSERT_TRUE(sysbus_realize_and_unref(s, &error_abort));
    IRQ* line = zova_allocate_irq({count_level, this}, 0);
    sysbus_connect_irq(s, 0, line);

    countdown_write(s, LOAD, 100, 4);
    countdown_write(s, CTRL, CTRL_ENABLE | CTRL_ONESHOT, 4);
    fake_now += 25 * 1000000;
    EXPECT_EQ(countdown_read(s, VALUE, 4), 75u);
    EXPECT_EQ(level, 0);
    fake_now += 75 * 1000000;
    // Moving the fake time does not run callbacks by itself; this call does, and countdown_tick
    // raises the line.
    zova_clock_run_all_expired();
    EXPECT_EQ(level, 1);
    countdown_write(s, INTCLR, 1, 4);
    EXPECT_EQ(level, 0);

    // The device holds a pointer to the line, so it goes first.
    object_unparent(s);
    zova_free_irq(line);
}

TEST_F(CountdownTest, SavesItsStateAsItsTableSays) {
    const size_t sections_before = savevm_entries().size();
    auto* s = zdev_new<CountdownState>("countdown");
    ASSERT_TRUE(sysbus_realize_and_unref(s, &error_abort));
    // Fixed so that the saved times are known: 0x1000 + 0x20 * 1000 ns = 36096 = 0x8d00, the next
    // event and the host timer's expiry.
    fake_now = 0x1000;
    countdown_write(s, LOAD, 0x20, 4);
    countdown_write(s, CTRL, CTRL_ENABLE, 4);

    // ctrl, int_level, and the timer: enabled, limit, delta, period_frac, period, last_event, next_event, and
    // the host timer's expiry. One count lasts 1000 ns at 1 MHz.
    const std::vector<uint8_t> expected = {
        0, 0, 0, 1,                    // ctrl
        0,                             // int_level
        1,                             // enabled, periodic
        0, 0, 0, 0, 0, 0, 0,    0x20,  // limit
        0, 0, 0, 0, 0, 0, 0,    0x20,  // delta
        0, 0, 0, 0,                    // period_frac
        0, 0, 0, 0, 0, 0, 0x03, 0xe8,  // period
        0, 0, 0, 0, 0, 0, 0x10, 0x00,  // last_event
        0, 0, 0, 0, 0, 0, 0x8d, 0x00,  // next_event
        0, 0, 0, 0, 0, 0, 0x8d, 0x00,  // the host timer
    };
    EXPECT_EQ(saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &countdown_vmstate, s, nullptr); }),
              expected);

    // A device on the system bus has no bus path, so its section is named by its description alone.
    const SaveStateEntry* entry = nullptr;
    for (const SaveStateEntry& candidate : savevm_entries()) {
        if (candidate.opaque == s) {
            entry = &candidate;
        }
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->idstr, "countdown");
    EXPECT_EQ(entry->instance_id, 0u);

    // Clears ctrl and stops the timer, so the values checked after loading can only come from the
    // stream.
    device_cold_reset(s);
    EXPECT_EQ(s->ctrl, 0u);
    std::vector<uint8_t> stream = expected;
    stream.push_back(0);
    ASSERT_EQ(load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, &countdown_vmstate, s, 1); }), 0);
    EXPECT_EQ(s->ctrl, CTRL_ENABLE);
    EXPECT_EQ(timer_expiry_ns(&s->timer->timer), 0x8d00);

    object_unparent(s);
    EXPECT_EQ(savevm_entries().size(), sections_before);
}

TEST_F(CountdownTest, FailedRealizeLeavesNothingBehind) {
    Object* unattached = container_get(zdev_get_machine(), "/unattached");
    const size_t children_before = object_children(unattached).size();
    const size_t sections_before = savevm_entries().size();

    auto* s = zdev_new<CountdownState>("countdown");
    zdev_prop_set_uint32(s, "freq", 0);
    LocalError err;
    // This gives up the test's reference on failure as well, so s must not be used from here on.
    EXPECT_FALSE(sysbus_realize_and_unref(s, err.out()));
    EXPECT_STREQ(err.message(), "countdown: 'freq' must not be 0");
    EXPECT_EQ(object_children(unattached).size(), children_before);
    EXPECT_EQ(savevm_entries().size(), sections_before);
    // The device is gone; the leak checker of sanitizer builds sees that nothing it made is left.
}

TEST_F(CountdownTest, PropertiesAreCheckedAndDefaulted) {
    auto* s = zdev_new<CountdownState>("countdown");
    EXPECT_EQ(s->freq, 1000000u);
    LocalError err;
    // 4294967296 is one more than 32 bits can hold and would be cut to 0; it is refused and the
    // default stays.
    EXPECT_FALSE(object_property_parse(s, "freq", "4294967296", err.out()));
    EXPECT_EQ(s->freq, 1000000u);
    // The device was never realized, so the test still holds the reference from zdev_new and drops
    // it itself.
    object_unref(s);
}

}  // namespace
}  // namespace zova
