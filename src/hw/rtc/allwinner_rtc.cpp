// The Allwinner RTC block in its three variants. It is a register file: reset loads the calendar registers
// from the machine's RTC base, and afterwards they hold what the guest writes, without advancing. Alarms,
// oscillator control and the other special registers are not modelled.

#include <algorithm>
#include <array>
#include <ctime>
#include <span>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// Serves guest reads and writes of a register block whose layout differs by variant. An access
// goes through the class's register map, which turns a byte offset into a register kind, and the
// kind indexes the one register file in the state. The common handlers deal with the kinds the
// variants share and pass the rest to the class's read and write hooks, which tell whether they
// know the register. Each concrete type supplies its map and hooks in class init and its base year
// in instance init, and reset uses that year to fill in the calendar.
constexpr const char* TYPE_AW_RTC = "allwinner-rtc";
constexpr const char* TYPE_AW_RTC_SUN4I = "allwinner-rtc-sun4i";
constexpr const char* TYPE_AW_RTC_SUN6I = "allwinner-rtc-sun6i";
constexpr const char* TYPE_AW_RTC_SUN7I = "allwinner-rtc-sun7i";

ZOVA_TRACE_EVENT(allwinner_rtc_read, "addr 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(allwinner_rtc_write, "addr 0x%lx value 0x%lx");

constexpr size_t AW_RTC_REGS_NUM = 128;

/// The kinds of register, which index the register file.
enum RegKind : uint8_t {
    // Kinds start at 1 because 0 in a register map marks an offset with no register. The values
    // index regs, which is saved whole, so renumbering them would change the meaning of saved
    // states.
    REG_LOSC = 1,
    REG_YYMMDD,
    REG_HHMMSS,
    REG_ALARM1_WKHHMMSS,
    REG_ALARM1_EN,
    REG_ALARM1_IRQ_EN,
    REG_ALARM1_IRQ_STA,
    REG_GP0,
    REG_GP1,
    REG_GP2,
    REG_GP3,
    REG_ALARM1_DDHHMMSS,
    REG_CPUCFG,
    REG_LOSC_AUTOSTA,
    REG_INT_OSC_PRE,
    REG_ALARM0_COUNTER,
    REG_ALARM0_CUR_VLU,
    REG_ALARM0_ENABLE,
    REG_ALARM0_IRQ_EN,
    REG_ALARM0_IRQ_STA,
    REG_ALARM_CONFIG,
    REG_LOSC_OUT_GATING,
    // GP4 to GP7 must stay consecutive, as the sun6i hooks test for them as a range.
    REG_GP4,
    REG_GP5,
    REG_GP6,
    REG_GP7,
    REG_RTC_DBG,
    REG_GPL_HOLD_OUT,
    REG_VDD_RTC,
    REG_IC_CHARA,
};

// These two bits record that the guest wrote the date or the time. A write to the calendar
// register sets its bit, and a read of REG_LOSC clears both.
constexpr uint32_t REG_LOSC_YMD = 1u << 7;
constexpr uint32_t REG_LOSC_HMS = 1u << 8;

struct AwRtcState : SysBusDevice {
    MemoryRegion iomem;
    // The year that a 0 in the date register's year field stands for.
    int32_t base_year = 0;
    // Indexed by RegKind, not by guest offset, so a register has the same slot in every variant
    // wherever its map puts it.
    uint32_t regs[AW_RTC_REGS_NUM] = {};
};

struct AwRtcClass : SysBusDeviceClass {
    // Indexed by byte offset, with regmap_size entries. Both fields are set together by
    // set_regmap, and the pointer refers to a constant array that lives as long as the program.
    const uint8_t* regmap = nullptr;
    size_t regmap_size = 0;
    /// Whether the variant handled the register.
    bool (*read)(AwRtcState* s, uint32_t offset) = nullptr;
    // Unlike the read hook, which only says whether the register is known, this one has to store
    // the data itself before it returns true.
    bool (*write)(AwRtcState* s, uint32_t offset, uint32_t data) = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<AwRtcState> AW_RTC{TYPE_AW_RTC};

constexpr ClassCast<AwRtcClass> AW_RTC_CLASS{TYPE_AW_RTC};
constexpr ClassOf<AwRtcClass> AW_RTC_GET_CLASS{TYPE_AW_RTC};

// Builds the table at compile time, so an entry whose offset is N or more fails to compile instead
// of writing past the array.
template <size_t N>
constexpr std::array<uint8_t, N> make_regmap(std::initializer_list<std::pair<size_t, uint8_t>> entries) {
    // Value initialization fills the gaps with 0, the mark for no register.
    std::array<uint8_t, N> map{};
    for (const auto& [offset, kind] : entries) {
        map[offset] = kind;
    }
    return map;
}

// The size is the last register's offset plus one. So 0x3c is the last valid index, 0x30 lies
// inside the map but holds 0 and is reported as invalid, and 0x40 is out of bounds.
constexpr auto sun4i_regmap = make_regmap<0x3c + 1>({
    {0x00, REG_LOSC},
    {0x04, REG_YYMMDD},
    {0x08, REG_HHMMSS},
    {0x0c, REG_ALARM1_DDHHMMSS},
    {0x10, REG_ALARM1_WKHHMMSS},
    {0x14, REG_ALARM1_EN},
    {0x18, REG_ALARM1_IRQ_EN},
    {0x1c, REG_ALARM1_IRQ_STA},
    {0x20, REG_GP0},
    {0x24, REG_GP1},
    {0x28, REG_GP2},
    {0x2c, REG_GP3},
    {0x3c, REG_CPUCFG},
});

constexpr auto sun6i_regmap = make_regmap<0x1f0 + 1>({
    {0x000, REG_LOSC},
    {0x004, REG_LOSC_AUTOSTA},
    {0x008, REG_INT_OSC_PRE},
    {0x010, REG_YYMMDD},
    {0x014, REG_HHMMSS},
    {0x020, REG_ALARM0_COUNTER},
    {0x024, REG_ALARM0_CUR_VLU},
    {0x028, REG_ALARM0_ENABLE},
    {0x02c, REG_ALARM0_IRQ_EN},
    {0x030, REG_ALARM0_IRQ_STA},
    {0x040, REG_ALARM1_WKHHMMSS},
    {0x044, REG_ALARM1_EN},
    {0x048, REG_ALARM1_IRQ_EN},
    {0x04c, REG_ALARM1_IRQ_STA},
    {0x050, REG_ALARM_CONFIG},
    {0x060, REG_LOSC_OUT_GATING},
    {0x100, REG_GP0},
    {0x104, REG_GP1},
    {0x108, REG_GP2},
    {0x10c, REG_GP3},
    {0x110, REG_GP4},
    {0x114, REG_GP5},
    {0x118, REG_GP6},
    {0x11c, REG_GP7},
    {0x170, REG_RTC_DBG},
    {0x180, REG_GPL_HOLD_OUT},
    {0x190, REG_VDD_RTC},
    {0x1f0, REG_IC_CHARA},
});

// This variant has no registers beyond the shared ones, so each remaining kind in its map is
// logged as unimplemented.
bool allwinner_rtc_sun4i_read(AwRtcState*, uint32_t) { return false; }
bool allwinner_rtc_sun4i_write(AwRtcState*, uint32_t, uint32_t) { return false; }

bool allwinner_rtc_sun6i_read(AwRtcState*, uint32_t offset) {
    // The index needs no check here: the common handlers call the hook only after comparing the
    // offset with regmap_size, which for this variant is the size of this same array.
    const uint8_t kind = sun6i_regmap[offset];
    return kind >= REG_GP4 && kind <= REG_GP7;
}

bool allwinner_rtc_sun6i_write(AwRtcState* s, uint32_t offset, uint32_t data) {
    const uint8_t kind = sun6i_regmap[offset];
    if (kind >= REG_GP4 && kind <= REG_GP7) {
        // The caller does not store anything for kinds it leaves to the hook, so without this line
        // a later read would miss the value.
        s->regs[kind] = data;
        return true;
    }
    return false;
}

uint64_t allwinner_rtc_read(AwRtcState* s, hwaddr offset, unsigned) {
    const AwRtcClass* c = AW_RTC_GET_CLASS(s);
    // The memory region is 1 KiB, larger than either map, so a guest can reach offsets past the
    // end of the table.
    if (offset >= c->regmap_size) {
        log_guest_error("allwinner_rtc_read: out-of-bounds offset 0x%04x", unsigned(offset));
        return 0;
    }
    const uint8_t kind = c->regmap[offset];
    if (!kind) {
        log_guest_error("allwinner_rtc_read: invalid register 0x%04x", unsigned(offset));
        return 0;
    }
    uint64_t val = 0;
    switch (kind) {
    case REG_LOSC:
        val = s->regs[REG_LOSC];
        // Reading acknowledges the flags: the guest gets the old value, and the next read shows
        // only what was written since. After a date write the first read has bit 7 set and the
        // second has it clear.
        s->regs[REG_LOSC] &= ~(REG_LOSC_YMD | REG_LOSC_HMS);
        break;
    case REG_YYMMDD:
    case REG_HHMMSS:
    case REG_GP0:
    case REG_GP1:
    case REG_GP2:
    case REG_GP3: val = s->regs[kind]; break;
    default:
        if (!c->read(s, uint32_t(offset))) {
            log_unimp("allwinner_rtc_read: unimplemented register 0x%04x", unsigned(offset));
        }
        // The value is fetched even if the hook refused the register. Writes to such a register
        // are not stored, so after a reset it reads as 0.
        val = s->regs[kind];
        break;
    }
    trace_allwinner_rtc_read(uint64_t(offset), val);
    return val;
}

void allwinner_rtc_write(AwRtcState* s, hwaddr offset, uint64_t val, unsigned) {
    const AwRtcClass* c = AW_RTC_GET_CLASS(s);
    // Traced before the checks, so rejected writes appear in the trace as well; reads are traced
    // only once they have a value.
    trace_allwinner_rtc_write(uint64_t(offset), val);
    if (offset >= c->regmap_size) {
        log_guest_error("allwinner_rtc_write: out-of-bounds offset 0x%04x", unsigned(offset));
        return;
    }
    const uint8_t kind = c->regmap[offset];
    if (!kind) {
        log_guest_error("allwinner_rtc_write: invalid register 0x%04x", unsigned(offset));
        return;
    }
    switch (kind) {
    case REG_YYMMDD:
        s->regs[REG_YYMMDD] = uint32_t(val);
        s->regs[REG_LOSC] |= REG_LOSC_YMD;
        break;
    case REG_HHMMSS:
        s->regs[REG_HHMMSS] = uint32_t(val);
        s->regs[REG_LOSC] |= REG_LOSC_HMS;
        break;
    case REG_GP0:
    case REG_GP1:
    case REG_GP2:
    case REG_GP3: s->regs[kind] = uint32_t(val); break;
    default:
        // REG_LOSC lands here too: a guest write to it is logged and dropped, so it cannot set or
        // clear the flags by writing.
        if (!c->write(s, uint32_t(offset), uint32_t(val))) {
            log_unimp("allwinner_rtc_write: unimplemented register 0x%04x", unsigned(offset));
        }
        break;
    }
}

// Only 32-bit accesses are valid, which suits the maps, as they name a register at its first byte
// alone.
constexpr MemoryRegionOps allwinner_rtc_ops{
    .read = hook<allwinner_rtc_read>,
    .write = hook<allwinner_rtc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4},
};

void allwinner_rtc_reset(AwRtcState* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0u);
    // A year field counted from 1900 or earlier would not fit; the calendar stays 0 then.
    if (s->base_year > 1900) {
        tm now{};
        rtc_get_date_time(&now, 0);
        // The month is stored from 1, while tm_mon counts from 0. On 5 March 2026 with base year
        // 2010 the fields are 16, 3 and 5, giving 0x00100305; with base year 1970 the year field
        // is 56 and the register 0x00380305.
        s->regs[REG_YYMMDD] =
            uint32_t(now.tm_year + 1900 - s->base_year) << 16 | uint32_t(now.tm_mon + 1) << 8 | uint32_t(now.tm_mday);
        // The weekday field counts from Monday as 0, while tm_wday counts from Sunday, so Sunday
        // becomes (0 + 6) % 7 = 6. Thursday 13:45:30 has weekday 3 and gives 0x600d2d1e.
        s->regs[REG_HHMMSS] = uint32_t((now.tm_wday + 6) % 7) << 29 | uint32_t(now.tm_hour) << 16 |
                              uint32_t(now.tm_min) << 8 | uint32_t(now.tm_sec);
    }
}

void allwinner_rtc_init(AwRtcState* s) {
    memory_region_init_with_ops(&s->iomem, s, &allwinner_rtc_ops, s, TYPE_AW_RTC, 1 * KiB);
    sysbus_init_mmio(s, &s->iomem);
}

// The register file is the only state saved. The base year is configuration, so both sides of a
// migration must be set up with the same one for the year field to mean the same.
constexpr VMStateField allwinner_rtc_fields[] = {VMSTATE(AwRtcState, regs)};
constexpr VMStateDescription allwinner_rtc_vmstate{
    .name = TYPE_AW_RTC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = allwinner_rtc_fields,
};

constexpr Property allwinner_rtc_properties[] = {PROPERTY(AwRtcState, base_year, "base-year", 0)};

void allwinner_rtc_class_init(DeviceClass* dc) {
    dc->reset = hook<allwinner_rtc_reset>;
    dc->vmsd = &allwinner_rtc_vmstate;
    device_class_set_props(dc, allwinner_rtc_properties);
}

// The base years differ because the date register holds only a distance in years: the same field
// value 16 means 2026 here and 1986 on the other two variants.
void allwinner_rtc_sun4i_init(AwRtcState* s) { s->base_year = 2010; }
void allwinner_rtc_sun6i_init(AwRtcState* s) { s->base_year = 1970; }
void allwinner_rtc_sun7i_init(AwRtcState* s) { s->base_year = 1970; }

// Takes the map as a template argument so that the pointer and the size come from the same array
// and cannot disagree.
template <const auto& regmap>
void set_regmap(AwRtcClass* c) {
    c->regmap = regmap.data();
    c->regmap_size = regmap.size();
}

void allwinner_rtc_sun4i_class_init(ObjectClass* oc) {
    AwRtcClass* c = AW_RTC_CLASS(oc);
    set_regmap<sun4i_regmap>(c);
    c->read = allwinner_rtc_sun4i_read;
    c->write = allwinner_rtc_sun4i_write;
}

void allwinner_rtc_sun6i_class_init(ObjectClass* oc) {
    AwRtcClass* c = AW_RTC_CLASS(oc);
    set_regmap<sun6i_regmap>(c);
    c->read = allwinner_rtc_sun6i_read;
    c->write = allwinner_rtc_sun6i_write;
}

// The sun7i has the sun4i's register map with the base year of the sun6i.
void allwinner_rtc_sun7i_class_init(ObjectClass* oc) { allwinner_rtc_sun4i_class_init(oc); }

// The abstract parent carries the memory region, reset, saved state and property. It sets no map
// or hooks, and the common handlers call the hooks without a null check, so every concrete type
// must set them.
const TypeRegistration<AwRtcState, AwRtcClass> allwinner_rtc_type{{
    .name = TYPE_AW_RTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<allwinner_rtc_init>,
    .abstract = true,
    .class_init = hook<allwinner_rtc_class_init>,
}};
const TypeRegistration<> allwinner_rtc_sun4i_type{{
    .name = TYPE_AW_RTC_SUN4I,
    .parent = TYPE_AW_RTC,
    .instance_init = hook<allwinner_rtc_sun4i_init>,
    .class_init = hook<allwinner_rtc_sun4i_class_init>,
}};
const TypeRegistration<> allwinner_rtc_sun6i_type{{
    .name = TYPE_AW_RTC_SUN6I,
    .parent = TYPE_AW_RTC,
    .instance_init = hook<allwinner_rtc_sun6i_init>,
    .class_init = hook<allwinner_rtc_sun6i_class_init>,
}};
const TypeRegistration<> allwinner_rtc_sun7i_type{{
    .name = TYPE_AW_RTC_SUN7I,
    .parent = TYPE_AW_RTC,
    .instance_init = hook<allwinner_rtc_sun7i_init>,
    .class_init = hook<allwinner_rtc_sun7i_class_init>,
}};

}  // namespace
}  // namespace zova
