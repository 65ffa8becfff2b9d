// The ZynqMP real-time clock: a seconds counter kept as an offset from the RTC clock, behind a register file.
// Setting the time, calibration, the alarm and the periodic interrupts are not modelled; nothing here sets the
// status bits.

#include <ctime>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/strings.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/register.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// The same string names the type, the memory region and the saved state, so a change to it also
// changes the name a snapshot is stored under.
constexpr const char* TYPE_XLNX_ZYNQMP_RTC = "xlnx-zynmp.rtc";
// Registers are 32-bit words and the last one is at 0x50, which gives 0x50 / 4 + 1 = 21 words, or
// 84 bytes, counting the gaps that no register uses.
constexpr size_t XLNX_ZYNQMP_RTC_R_MAX = 0x50 / 4 + 1;

ZOVA_TRACE_EVENT(xlnx_zynqmp_rtc_gettime, "Get time from host: %d-%d-%d %2d:%02d:%02d");

enum Reg : hwaddr {
    A_SET_TIME_WRITE = 0x00,
    A_SET_TIME_READ = 0x04,
    A_CALIB_WRITE = 0x08,
    A_CALIB_READ = 0x0c,
    A_CURRENT_TIME = 0x10,
    A_CURRENT_TICK = 0x14,
    A_ALARM = 0x18,
    A_RTC_INT_STATUS = 0x20,
    A_RTC_INT_MASK = 0x24,
    A_RTC_INT_EN = 0x28,
    A_RTC_INT_DIS = 0x2c,
    A_ADDR_ERROR = 0x30,
    A_ADDR_ERROR_INT_MASK = 0x34,
    A_ADDR_ERROR_INT_EN = 0x38,
    A_ADDR_ERROR_INT_DIS = 0x3c,
    A_CONTROL = 0x40,
    A_SAFETY_CHK = 0x50,
};

struct XlnxZynqMPRTC : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq_rtc_int = nullptr;
    IRQ* irq_addr_error_int = nullptr;
    // Seconds to add to rtc_clock_seconds() to get the count. The sum is modulo 2^32, so a count
    // behind the clock works too: with the clock at 100 and a count of 40 the offset is 2^32 - 60,
    // and the sum wraps back to 40.
    uint32_t tick_offset = 0;
    /// The count as the saved state carries it.
    uint32_t saved_count = 0;
    uint32_t regs[XLNX_ZYNQMP_RTC_R_MAX] = {};
    RegisterInfo regs_info[XLNX_ZYNQMP_RTC_R_MAX];
    RegisterBlockPtr block;
};

constexpr ObjectCast<XlnxZynqMPRTC> XLNX_ZYNQMP_RTC{TYPE_XLNX_ZYNQMP_RTC};

XlnxZynqMPRTC* rtc_of(RegisterInfo* reg) { return XLNX_ZYNQMP_RTC(reg->opaque); }
// Turns a byte address into a word index, so A_RTC_INT_MASK (0x24) is regs[9]. There is no range
// check: pass only the constants of Reg.
uint32_t& rtc_reg(XlnxZynqMPRTC* s, hwaddr addr) { return s->regs[addr / 4]; }

// Whole seconds with the fraction dropped, so 2.9 s reads as 2. The cut to 32 bits matches the
// wrapping arithmetic on tick_offset.
uint32_t rtc_clock_seconds() { return uint32_t(zova_clock_now_ns(rtc_advance_clock) / 1'000'000'000); }

// A set mask bit blocks its status bit. Status 0x1 with mask 0x3 keeps the line low, and with mask
// 0x2 raises it. Call this after every change to either register, since the line is not worked out
// anywhere else.
void rtc_int_update_irq(XlnxZynqMPRTC* s) {
    zova_set_irq(s->irq_rtc_int, (rtc_reg(s, A_RTC_INT_STATUS) & ~rtc_reg(s, A_RTC_INT_MASK)) != 0);
}

void addr_error_int_update_irq(XlnxZynqMPRTC* s) {
    zova_set_irq(s->irq_addr_error_int, (rtc_reg(s, A_ADDR_ERROR) & ~rtc_reg(s, A_ADDR_ERROR_INT_MASK)) != 0);
}

uint32_t rtc_get_count(XlnxZynqMPRTC* s) { return s->tick_offset + rtc_clock_seconds(); }

// The stored register value is ignored and the count is worked out at each read, so no timer has
// to keep regs up to date. Both time registers use this hook.
uint64_t current_time_postr(RegisterInfo* reg, uint64_t) { return rtc_get_count(rtc_of(reg)); }

// Runs after the write-one-to-clear has taken effect, so clearing the last unmasked bit drops the
// line.
void rtc_int_status_postw(RegisterInfo* reg, uint64_t) { rtc_int_update_irq(rtc_of(reg)); }

void addr_error_postw(RegisterInfo* reg, uint64_t) { addr_error_int_update_irq(rtc_of(reg)); }

// The mask registers are read-only to the guest; the enable and disable registers act on them
// through their pre_write hooks, which are handed the mask's address and the function that updates
// the line. Both masks reset to ones, so the interrupts start blocked.
constexpr RegisterAccessInfo rtc_regs_info[] = {
    {.name = "SET_TIME_WRITE", .unimp = 0xffffffff, .addr = A_SET_TIME_WRITE},
    {.name = "SET_TIME_READ", .ro = 0xffffffff, .post_read = current_time_postr, .addr = A_SET_TIME_READ},
    {.name = "CALIB_WRITE", .unimp = 0xffffffff, .addr = A_CALIB_WRITE},
    {.name = "CALIB_READ", .ro = 0x1fffff, .addr = A_CALIB_READ},
    {.name = "CURRENT_TIME", .ro = 0xffffffff, .post_read = current_time_postr, .addr = A_CURRENT_TIME},
    {.name = "CURRENT_TICK", .ro = 0xffff, .addr = A_CURRENT_TICK},
    {.name = "ALARM", .addr = A_ALARM},
    {.name = "RTC_INT_STATUS", .w1c = 0x3, .post_write = rtc_int_status_postw, .addr = A_RTC_INT_STATUS},
    {.name = "RTC_INT_MASK", .ro = 0x3, .reset = 0x3, .addr = A_RTC_INT_MASK},
    {.name = "RTC_INT_EN",
     .pre_write = register_irq_mask_clear<rtc_of, A_RTC_INT_MASK, rtc_int_update_irq>,
     .addr = A_RTC_INT_EN},
    {.name = "RTC_INT_DIS",
     .pre_write = register_irq_mask_set<rtc_of, A_RTC_INT_MASK, rtc_int_update_irq>,
     .addr = A_RTC_INT_DIS},
    {.name = "ADDR_ERROR", .w1c = 0x1, .post_write = addr_error_postw, .addr = A_ADDR_ERROR},
    {.name = "ADDR_ERROR_INT_MASK", .ro = 0x1, .reset = 0x1, .addr = A_ADDR_ERROR_INT_MASK},
    {.name = "ADDR_ERROR_INT_EN",
     .pre_write = register_irq_mask_clear<rtc_of, A_ADDR_ERROR_INT_MASK, addr_error_int_update_irq>,
     .addr = A_ADDR_ERROR_INT_EN},
    {.name = "ADDR_ERROR_INT_DIS",
     .pre_write = register_irq_mask_set<rtc_of, A_ADDR_ERROR_INT_MASK, addr_error_int_update_irq>,
     .addr = A_ADDR_ERROR_INT_DIS},
    {.name = "CONTROL", .reset = 0x1000000, .rsvd = 0x70fffffe, .addr = A_CONTROL},
    {.name = "SAFETY_CHK", .addr = A_SAFETY_CHK},
};

// The register values must be reset first, because the two updates derive the lines from them.
// tick_offset is left alone, so the clock keeps its time across a reset.
void rtc_reset(XlnxZynqMPRTC* s) {
    register_reset_all(s->regs_info);
    rtc_int_update_irq(s);
    addr_error_int_update_irq(s);
}

void rtc_init(XlnxZynqMPRTC* s) {
    memory_region_init_container(&s->iomem, s, TYPE_XLNX_ZYNQMP_RTC, XLNX_ZYNQMP_RTC_R_MAX * 4);
    s->block = register_init_block32(s, rtc_regs_info, s->regs_info, s->regs, &register_ops_le32, false,
                                     XLNX_ZYNQMP_RTC_R_MAX * 4);
    memory_region_attach_subregion(&s->iomem, 0, &s->block->mem);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq_rtc_int);
    sysbus_init_irq(s, &s->irq_addr_error_int);

    tm current_tm{};
    rtc_get_date_time(&current_tm, 0);
    trace_xlnx_zynqmp_rtc_gettime(current_tm.tm_year, current_tm.tm_mon, current_tm.tm_mday, current_tm.tm_hour,
                                  current_tm.tm_min, current_tm.tm_sec);
    // Fixes the offset once, from the host's date at creation. With an epoch time of 1000000 and
    // the clock at 5, the offset is 999995, and ten seconds later the count reads 1000010.
    s->tick_offset = uint32_t(tm_to_epoch_seconds(current_tm)) - rtc_clock_seconds();
}

int rtc_pre_save(XlnxZynqMPRTC* s) {
    // The stream carries the count itself, so that the time the machine is stopped is not counted.
    s->saved_count = rtc_get_count(s);
    return 0;
}

// Works the offset out again against this machine's clock. A saved count of 1000 loaded with the
// clock at 40 gives an offset of 960, so the guest goes on from 1000.
int rtc_post_load(XlnxZynqMPRTC* s, int) {
    s->tick_offset = s->saved_count - rtc_clock_seconds();
    return 0;
}

// The stream's "tick_offset" entry holds the count and not the offset, which is why rtc_pre_save
// and rtc_post_load must convert in opposite directions.
constexpr VMStateField rtc_fields[] = {
    VMSTATE(XlnxZynqMPRTC, regs),
    VMSTATE(XlnxZynqMPRTC, saved_count).named("tick_offset"),
};
constexpr VMStateDescription rtc_vmstate{
    .name = TYPE_XLNX_ZYNQMP_RTC,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<rtc_post_load>,
    .pre_save = hook<rtc_pre_save>,
    .fields = rtc_fields,
};

void rtc_class_init(DeviceClass* dc) {
    dc->reset = hook<rtc_reset>;
    dc->vmsd = &rtc_vmstate;
}

const TypeRegistration<XlnxZynqMPRTC> rtc_type{{
    .name = TYPE_XLNX_ZYNQMP_RTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<rtc_init>,
    .class_init = hook<rtc_class_init>,
}};

}  // namespace
}  // namespace zova
