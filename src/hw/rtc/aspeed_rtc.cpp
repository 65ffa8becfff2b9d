// The Aspeed RTC: the calendar time in two counter registers of binary fields, kept as an offset in seconds
// from the machine's RTC base. The alarm is not modelled.

#include <algorithm>
#include <ctime>
#include <iterator>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// Presents the machine's clock, shifted by an offset, as two packed counter registers. While the
// clock is enabled, a counter read works the fields out from the RTC base plus the offset; a
// counter write, accepted only while unlocked, stores the fields and turns them back into an
// offset. Time therefore advances without a timer. The offset is 64 bits wide, while the main
// saved section holds 32, so a subsection carries the full value when it does not fit, and a flag
// tells the load hooks which one to use.
constexpr const char* TYPE_ASPEED_RTC = "aspeed.rtc";

ZOVA_TRACE_EVENT(aspeed_rtc_read, "addr 0x%02lx value 0x%08lx");
ZOVA_TRACE_EVENT(aspeed_rtc_write, "addr 0x%02lx value 0x%08lx");

// Word indexes into reg, made from byte offsets: control at 0x10 is word 4. The handlers shift the
// address right by 2 to match.
enum Reg : unsigned { COUNTER1 = 0x00 / 4, COUNTER2 = 0x04 / 4, CONTROL = 0x10 / 4 };

constexpr uint32_t RTC_ENABLED = 1u << 0;
constexpr uint32_t RTC_UNLOCKED = 1u << 1;

struct AspeedRtcState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    // The whole array is saved, so its length is part of the saved state's format.
    uint32_t reg[0x18] = {};
    // Seconds from the RTC base. The counters reach centuries from it, further than 32 bits of seconds do.
    int64_t offset = 0;
    // The offset as the main section of the saved state carries it, in 32 bits.
    int32_t offset_vmstate = 0;
    // Set while loading if the subsection arrived, meaning that offset already holds the full
    // value.
    bool offset_migrated = false;
};

[[maybe_unused]] constexpr ObjectCast<AspeedRtcState> ASPEED_RTC{TYPE_ASPEED_RTC};

// Works from both registers whichever one was written, so after the first of two counter writes
// the offset mixes the new half with the old one, and it is right once the second is done.
void aspeed_rtc_calc_offset(AspeedRtcState* rtc) {
    const uint32_t reg1 = rtc->reg[COUNTER1];
    const uint32_t reg2 = rtc->reg[COUNTER2];
    tm t{};
    t.tm_mday = int((reg1 >> 24) & 0x1f);
    t.tm_hour = int((reg1 >> 16) & 0x1f);
    t.tm_min = int((reg1 >> 8) & 0x3f);
    t.tm_sec = int(reg1 & 0x3f);
    t.tm_mon = int(reg2 & 0xf) - 1;
    const int century = int((reg2 >> 16) & 0x1f);
    const int year = int((reg2 >> 8) & 0x7f);
    // tm_year counts from 1900: century 20 and year 26 give 2000 + 26 - 1900 = 126.
    t.tm_year = century * 100 + year - 1900;
    rtc->offset = rtc_date_diff_seconds(&t);
}

// Packs the fields in the layout that aspeed_rtc_calc_offset unpacks, so the two must change
// together. For 5 March 2026, 13:45:30, COUNTER1 is 0x050d2d1e and COUNTER2 is 0x00141a03.
uint32_t aspeed_rtc_get_counter(AspeedRtcState* rtc, unsigned r) {
    tm now{};
    rtc_get_date_time(&now, rtc->offset);
    switch (r) {
    case COUNTER1:
        return uint32_t(now.tm_mday) << 24 | uint32_t(now.tm_hour) << 16 | uint32_t(now.tm_min) << 8 |
               uint32_t(now.tm_sec);
    case COUNTER2: {
        const uint32_t century = uint32_t((now.tm_year + 1900) / 100) & 0x1f;
        const uint32_t year = uint32_t(now.tm_year % 100) & 0x7f;
        const uint32_t month = uint32_t(now.tm_mon + 1) & 0xf;
        return century << 16 | year << 8 | month;
    }
    default: return 0;
    }
}

uint64_t aspeed_rtc_read(AspeedRtcState* rtc, hwaddr addr, unsigned) {
    const unsigned r = unsigned(addr >> 2);
    uint64_t val = 0;
    switch (r) {
    case COUNTER1:
    case COUNTER2:
        if (rtc->reg[CONTROL] & RTC_ENABLED) {
            // The fresh value is also stored, so once the clock is disabled the counters keep
            // reading as they did at the last read or write.
            rtc->reg[r] = aspeed_rtc_get_counter(rtc, r);
        }
        [[fallthrough]];
    case CONTROL: val = rtc->reg[r]; break;
    default: log_unimp("aspeed_rtc_read: 0x%lx", uint64_t(addr)); return 0;
    }
    trace_aspeed_rtc_read(uint64_t(addr), val);
    return val;
}

void aspeed_rtc_write(AspeedRtcState* rtc, hwaddr addr, uint64_t val, unsigned) {
    const unsigned r = unsigned(addr >> 2);
    trace_aspeed_rtc_write(uint64_t(addr), val);
    switch (r) {
    case COUNTER1:
    case COUNTER2:
        // While locked, a counter write is dropped silently and neither the register nor the
        // offset changes.
        if (!(rtc->reg[CONTROL] & RTC_UNLOCKED)) {
            break;
        }
        [[fallthrough]];
    case CONTROL:
        rtc->reg[r] = uint32_t(val);
        // A control write recomputes the offset too. This lets a stopped clock start from the
        // stored counters: the write that enables it ties their value to the present moment, and
        // later reads run on from there.
        aspeed_rtc_calc_offset(rtc);
        break;
    default: log_unimp("aspeed_rtc_write: 0x%lx", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps aspeed_rtc_ops{
    .read = hook<aspeed_rtc_read>,
    .write = hook<aspeed_rtc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Clearing control leaves the clock disabled and the counters locked, so until the guest writes
// control the counters read 0 and ignore writes.
void aspeed_rtc_reset(AspeedRtcState* rtc) {
    rtc->offset = 0;
    std::fill(std::begin(rtc->reg), std::end(rtc->reg), 0u);
}

void aspeed_rtc_realize(AspeedRtcState* s, Error**) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &aspeed_rtc_ops, s, "aspeed-rtc", 0x18);
    sysbus_init_mmio(s, &s->iomem);
}

int aspeed_rtc_pre_save(AspeedRtcState* rtc) {
    // May cut the value. An offset of 3000000000 seconds becomes -1294967296, which differs from
    // the original, so aspeed_rtc_offset_needed then asks for the subsection.
    rtc->offset_vmstate = int32_t(rtc->offset);
    return 0;
}

int aspeed_rtc_pre_load(AspeedRtcState* rtc) {
    // The flag may still be set from an earlier load, and a stream without the subsection would
    // then keep the old offset.
    rtc->offset_migrated = false;
    return 0;
}

int aspeed_rtc_post_load(AspeedRtcState* rtc, int) {
    // Relies on the subsection having been loaded by now. Without the test, the cut 32-bit value
    // would overwrite the full one.
    if (!rtc->offset_migrated) {
        rtc->offset = rtc->offset_vmstate;
    }
    return 0;
}

// The whole offset, sent only when 32 bits do not hold it, so that the stream stays as peers without it expect
// for every date within 68 years of the RTC base.
bool aspeed_rtc_offset_needed(AspeedRtcState* rtc) { return rtc->offset != int32_t(rtc->offset); }

int aspeed_rtc_offset_post_load(AspeedRtcState* rtc, int) {
    // Runs only if the stream holds the subsection, which makes it the sign that the full offset
    // arrived.
    rtc->offset_migrated = true;
    return 0;
}

constexpr VMStateField aspeed_rtc_offset_fields[] = {VMSTATE(AspeedRtcState, offset)};
constexpr VMStateDescription aspeed_rtc_offset_vmstate{
    .name = "aspeed.rtc/offset",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<aspeed_rtc_offset_post_load>,
    .needed = hook<aspeed_rtc_offset_needed>,
    .fields = aspeed_rtc_offset_fields,
};

// The stream carries the offset twice.
constexpr VMStateField aspeed_rtc_fields[] = {
    VMSTATE(AspeedRtcState, reg),
    VMSTATE(AspeedRtcState, offset_vmstate).named("offset"),
    VMSTATE(AspeedRtcState, offset_vmstate).named("offset"),
};
constexpr const VMStateDescription* aspeed_rtc_subsections[] = {&aspeed_rtc_offset_vmstate};
constexpr VMStateDescription aspeed_rtc_vmstate{
    .name = TYPE_ASPEED_RTC,
    .version_id = 1,
    .minimum_version_id = 0,
    .pre_load = hook<aspeed_rtc_pre_load>,
    .post_load = hook<aspeed_rtc_post_load>,
    .pre_save = hook<aspeed_rtc_pre_save>,
    .fields = aspeed_rtc_fields,
    .subsections = aspeed_rtc_subsections,
};

void aspeed_rtc_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_rtc_realize>;
    dc->reset = hook<aspeed_rtc_reset>;
    dc->vmsd = &aspeed_rtc_vmstate;
}

const TypeRegistration<AspeedRtcState> aspeed_rtc_type{{
    .name = TYPE_ASPEED_RTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_rtc_class_init>,
}};

}  // namespace
}  // namespace zova
