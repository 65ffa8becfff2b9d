// The KORALT timers: the AP system timer, which counts milliseconds of virtual time, and the always-on
// general-purpose timer with three countdown channels. Neither raises an interrupt.

#include <array>

#include "base/async/clock.h"
#include "machine/device/ptimer.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Serves two register blocks through one shared device state and one memory region. An access
// enters koralt_timer_read or koralt_timer_write, which jump through the function pointers of the
// concrete class: the AP block goes on to a register map, while the always-on block decodes
// channel and register by hand. Realize has to run first, because it creates the countdowns the
// handlers dereference and picks their number and rates from the class's timer_type. Plain
// register words live in regs; counts are worked out at the read, from a countdown or from the
// virtual clock against start_ms.
constexpr char TYPE_KORALT_TIMER[] = "koralt.timer";
constexpr char TYPE_KORALT_TIMER_APSYS[] = "koralt.timer-apsys";
constexpr char TYPE_KORALT_TIMER_AONGPT[] = "koralt.timer-aongpt";

enum KoraltTimerType : int { KORALT_TIMER_APSYS = 0, KORALT_TIMER_AONGPT = 2 };

constexpr int GPT_CHANNELS = 3;
// Ticks per second by channel: one second is 32000 ticks on channels 0 and 1, and 26000000 on
// channel 2.
constexpr uint32_t gpt_freq[GPT_CHANNELS] = {32000, 32000, 26000000};

// General-purpose channel registers, from the channel's base.
enum GptReg : hwaddr {
    GPT_LOAD_LO = 0x00,
    GPT_LOAD_HI = 0x04,
    GPT_VALUE = 0x08,
    GPT_VALUE_HI = 0x0c,
    GPT_CTRL = 0x10,
    GPT_INT = 0x14,
    GPT_VALUE2 = 0x18,
    GPT_VALUE2_HI = 0x1c,
};
constexpr uint32_t GPT_CTRL_PERIODIC = 1u << 0;
constexpr uint32_t GPT_CTRL_ENABLE = 1u << 1;
constexpr uint32_t GPT_CTRL_LOW_ONLY = 1u << 16;

struct KoraltTimerState;

// The class_init of each concrete type fills these members. The base type leaves both pointers
// null, which holds because it is registered as abstract.
struct KoraltTimerClass : SysBusDeviceClass {
    int timer_type = 0;
    uint64_t (*read)(KoraltTimerState* s, hwaddr offset) = nullptr;
    void (*write)(KoraltTimerState* s, hwaddr offset, uint32_t value) = nullptr;
};

struct KoraltTimerState : SysBusDevice {
    // The AP block fills slot 0 alone, so slots 1 and 2 stay null there; the always-on block fills
    // all three.
    std::array<PTimerPtr, 3> ptimer;
    int timer_type = 0;
    // Virtual time at realize or at the latest reset, the zero point of the AP counter.
    int64_t start_ms = 0;
    MemoryRegion iomem;
    // Eight words for each of three channels, indexed by offset / 4. The AP block uses words 0 and
    // 2.
    std::array<uint32_t, 24> regs{};
};

constexpr ObjectCast<KoraltTimerState> KORALT_TIMER{TYPE_KORALT_TIMER};
constexpr ClassCast<KoraltTimerClass> KORALT_TIMER_CLASS{TYPE_KORALT_TIMER};
constexpr ClassOf<KoraltTimerClass> KORALT_TIMER_GET_CLASS{TYPE_KORALT_TIMER};

int64_t virtual_ms() { return zova_clock_now_ns(ZovaClockType::Virtual) / 1000000; }

// The AP system timer's registers: the load word starts the countdown, the two counter words read the
// milliseconds since the last reset, and the control word keeps its status bits. Other offsets read 0 and ignore
// writes.

constexpr uint32_t APSYS_CTRL_WRITABLE = 0x09;
// Bits 1, 2 and 4, which do not overlap the writable bits 0 and 3.
constexpr uint32_t APSYS_CTRL_STATUS = 0x16;

void koralt_apsys_load_written(KoraltTimerState* s, hwaddr, uint32_t, uint32_t value) {
    ptimer_transaction_begin(s->ptimer[0].get());
    ptimer_set_limit(s->ptimer[0].get(), value, false);
    ptimer_run(s->ptimer[0].get(), true);
    ptimer_transaction_commit(s->ptimer[0].get());
}

// The difference is taken in 64 bits and then cut to 32. With start_ms at 5000 and the clock at
// 7500 it reads 2500, and it wraps to 0 after 2^32 ms, about 49.7 days. It does not look at
// ptimer[0], so a write to LOAD leaves it undisturbed.
uint32_t koralt_apsys_count_read(KoraltTimerState* s, hwaddr, uint32_t) { return uint32_t(virtual_ms() - s->start_ms); }

constexpr RegisterRow<KoraltTimerState> koralt_apsys_rows[] = {
    {.offset = 0x00,
     .name = "LOAD",
     .field = register_field<&KoraltTimerState::regs, 0>,
     .post_write = koralt_apsys_load_written},
    {.offset = 0x04, .name = "COUNT", .post_read = koralt_apsys_count_read},
    {.offset = 0x08,
     .name = "CTRL",
     .field = register_field<&KoraltTimerState::regs, 2>,
     .ro = APSYS_CTRL_STATUS,
     .mask = APSYS_CTRL_WRITABLE},
    {.offset = 0x0c, .name = "COUNT", .post_read = koralt_apsys_count_read},
};
static_assert(register_rows_cover(koralt_apsys_rows, 0x10));

// The region spans 0x10000 bytes but the map describes just the first 16, so an offset outside the
// rows is expected here and leaves no log line.
void koralt_log_nothing(const char*, hwaddr, bool) {}

constexpr RegisterMap<KoraltTimerState> koralt_apsys_map{.rows = koralt_apsys_rows,
                                                         .log_bad_offset = koralt_log_nothing};

uint64_t koralt_timer_apsys_read(KoraltTimerState* s, hwaddr offset) {
    return register_map_read(koralt_apsys_map, s, offset, 4);
}

void koralt_timer_apsys_write(KoraltTimerState* s, hwaddr offset, uint32_t value) {
    register_map_write(koralt_apsys_map, s, offset, value, 4);
}

// Offset 0x48 gives channel 2 and register 0x08, its VALUE. Offsets from 0x60 up lie past the
// third channel and read 0; this check also keeps offset / 4 at 23 or below, inside regs.
uint64_t koralt_timer_aongpt_read(KoraltTimerState* s, hwaddr offset) {
    if (offset >= 0x20 * GPT_CHANNELS) {
        return 0;
    }
    const int c = int(offset / 0x20);
    switch (offset % 0x20) {
    case GPT_VALUE:
    case GPT_VALUE2: return uint32_t(ptimer_get_count(s->ptimer[size_t(c)].get()));
    case GPT_VALUE_HI:
    case GPT_VALUE2_HI: return uint32_t(ptimer_get_count(s->ptimer[size_t(c)].get()) >> 16);
    default: return s->regs[offset / 4];
    }
}

// The load words are just stored; they reach the countdown when CTRL is next written with the
// enable bit, so a guest writes the load first and CTRL last.
void koralt_timer_aongpt_write(KoraltTimerState* s, hwaddr offset, uint32_t value) {
    if (offset >= 0x20 * GPT_CHANNELS) {
        return;
    }
    const size_t c = offset / 0x20;
    uint32_t* ch = &s->regs[c * 8];
    switch (offset % 0x20) {
    case GPT_LOAD_LO: ch[0] = value; break;
    case GPT_LOAD_HI: ch[1] = value; break;
    case GPT_CTRL: {
        // The mask is the union of the periodic, enable and low-only bits, so other bits read back
        // as 0.
        ch[4] = value & 0x10003;
        uint32_t limit = ch[0];
        // With LOAD_LO 0x5000 and LOAD_HI 0x2 the limit is 0x25000; with the low-only bit set it
        // is 0x5000. The shift drops the upper half of LOAD_HI.
        if (!(value & GPT_CTRL_LOW_ONLY)) {
            limit |= ch[1] << 16;
        }
        PTimer* t = s->ptimer[c].get();
        ptimer_transaction_begin(t);
        if (value & GPT_CTRL_ENABLE) {
            ptimer_set_limit(t, limit, value & GPT_CTRL_PERIODIC);
            ptimer_run(t, !(value & GPT_CTRL_PERIODIC));
        } else {
            ptimer_stop(t);
        }
        ptimer_transaction_commit(t);
        break;
    }
    // Bits 0 and 3 take the written value and the rest keep theirs. No countdown touches this
    // word, since expiry does nothing.
    case GPT_INT: ch[5] = (value & 0x09) | (ch[5] & ~0x09u); break;
    default: break;
    }
}

// The region is set up once in the base type, so the choice between the two blocks has to happen
// here, at each access, through the object's class.
uint64_t koralt_timer_read(KoraltTimerState* s, hwaddr offset, unsigned) {
    return KORALT_TIMER_GET_CLASS(KORALT_TIMER(s))->read(s, offset);
}

void koralt_timer_write(KoraltTimerState* s, hwaddr offset, uint64_t value, unsigned) {
    KORALT_TIMER_GET_CLASS(s)->write(s, offset, uint32_t(value));
}

constexpr MemoryRegionOps koralt_timer_ops{
    .read = hook<koralt_timer_read>,
    .write = hook<koralt_timer_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// The class's timer_type is copied first because the branch below depends on it. Each frequency is
// set inside a transaction, as changes to a countdown must be.
void koralt_timer_realize(KoraltTimerState* s, Error**) {
    s->timer_type = KORALT_TIMER_GET_CLASS(s)->timer_type;
    s->start_ms = virtual_ms();
    // Expiry does nothing: the blocks raise no interrupt.
    if (s->timer_type == KORALT_TIMER_APSYS) {
        s->ptimer[0].reset(ptimer_init([] {}, 0));
        ptimer_transaction_begin(s->ptimer[0].get());
        ptimer_set_freq(s->ptimer[0].get(), 1000);
        ptimer_transaction_commit(s->ptimer[0].get());
    } else {
        for (int c = 0; c < GPT_CHANNELS; c++) {
            s->ptimer[size_t(c)].reset(ptimer_init([] {}, 1));
            ptimer_transaction_begin(s->ptimer[size_t(c)].get());
            ptimer_set_freq(s->ptimer[size_t(c)].get(), gpt_freq[c]);
            ptimer_transaction_commit(s->ptimer[size_t(c)].get());
        }
    }
    memory_region_init_with_ops(&s->iomem, s, &koralt_timer_ops, s, TYPE_KORALT_TIMER, 0x10000);
    sysbus_init_mmio(s, &s->iomem);
}

// Moving start_ms to the present makes the AP counter read from 0 again.
void koralt_timer_reset(KoraltTimerState* s) {
    s->regs = {};
    s->start_ms = virtual_ms();
}

void koralt_timer_class_init(ObjectClass* oc) {
    KoraltTimerClass* kc = KORALT_TIMER_CLASS(oc);
    DeviceClass* dc = kc;
    dc->realize = hook<koralt_timer_realize>;
    dc->reset = hook<koralt_timer_reset>;
    dc->desc = "KORALT Timer";
}

void koralt_timer_apsys_class_init(KoraltTimerClass* kc) {
    kc->timer_type = KORALT_TIMER_APSYS;
    kc->read = koralt_timer_apsys_read;
    kc->write = koralt_timer_apsys_write;
    kc->desc = "KORALT AP System Timer";
}

void koralt_timer_aongpt_class_init(KoraltTimerClass* kc) {
    kc->timer_type = KORALT_TIMER_AONGPT;
    kc->read = koralt_timer_aongpt_read;
    kc->write = koralt_timer_aongpt_write;
    kc->desc = "KORALT AON Generic Timer";
}

const TypeRegistration<KoraltTimerState, KoraltTimerClass> koralt_timer_type{{
    .name = TYPE_KORALT_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<koralt_timer_class_init>,
}};

// No state type is given: the concrete types add no fields and work on the parent's
// KoraltTimerState.
const TypeRegistration<> koralt_timer_apsys_type{{
    .name = TYPE_KORALT_TIMER_APSYS,
    .parent = TYPE_KORALT_TIMER,
    .class_init = hook<koralt_timer_apsys_class_init>,
}};

const TypeRegistration<> koralt_timer_aongpt_type{{
    .name = TYPE_KORALT_TIMER_AONGPT,
    .parent = TYPE_KORALT_TIMER,
    .class_init = hook<koralt_timer_aongpt_class_init>,
}};

}  // namespace
}  // namespace zova
