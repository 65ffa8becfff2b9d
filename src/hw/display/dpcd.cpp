// The DPCD registers of a simulated DisplayPort sink: a four-lane 5.4 Gbit/s receiver with a local EDID whose
// link status always reads as trained, so that the source's link training succeeds at once.

#include "hw/display/dpcd.h"

#include <cstring>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/auxbus.h"

namespace zova {
namespace {

// Models the registers of a DisplayPort sink as a plain byte array behind a memory region on the
// AUX bus. Realize creates the region, reset fills the array with capabilities and an already
// trained link status, and the access hooks then read and write single bytes of it. Accesses have
// no side effects on other registers: a written byte reads back until the next write or reset. The
// array is also the whole migrated state.
enum DpcdReg : unsigned {
    DPCD_REV = 0x000,
    MAX_LINK_RATE = 0x001,
    MAX_LANE_COUNT = 0x002,
    RECEIVE_PORT0_CAP_0 = 0x008,
    RECEIVE_PORT0_CAP_1 = 0x009,
    LANE0_1_STATUS = 0x202,
    LANE2_3_STATUS = 0x203,
    LANE_ALIGN_STATUS_UPDATED = 0x204,
    SINK_STATUS = 0x205,
};

constexpr uint8_t DPCD_REV_1_0 = 0x10;
// The link rate is coded in steps of 0.27 Gbit/s: 0x14 is 20, and 20 * 0.27 = 5.4.
constexpr uint8_t DPCD_5_4GBPS = 0x14;
constexpr uint8_t DPCD_FOUR_LANES = 0x04;
constexpr uint8_t DPCD_EDID_PRESENT = 0x02;
// Clock recovery done, channel equalisation done, symbols locked, for both lanes of the byte.
constexpr uint8_t DPCD_LANES_TRAINED = 0x77;
constexpr uint8_t DPCD_INTERLANE_ALIGN_DONE = 0x01;
constexpr uint8_t DPCD_RECEIVE_PORT0_IN_SYNC = 0x01;

ZOVA_TRACE_EVENT(dpcd_read, "read addr:0x%x val:0x%02x");
ZOVA_TRACE_EVENT(dpcd_write, "write addr:0x%x val:0x%02x");

struct DPCDState : AUXSlave {
    uint8_t dpcd_info[DPCD_READABLE_AREA] = {};
    MemoryRegion iomem;
};

[[maybe_unused]] inline constexpr ObjectCast<DPCDState> DPCD{TYPE_DPCD};

// The region spans 0x80000 bytes but only the first 0x600 have storage, so an offset such as 0x600
// is logged as a guest error and reads as 0. The trace records that 0 too.
uint64_t dpcd_read(DPCDState* s, hwaddr offset, unsigned) {
    uint8_t value = 0;
    if (offset < DPCD_READABLE_AREA) {
        value = s->dpcd_info[offset];
    } else {
        log_guest_error("dpcd: Bad offset 0x%lX\n", offset);
    }
    trace_dpcd_read(unsigned(offset), value);
    return value;
}

// An offset past the array is logged and its value dropped.
void dpcd_write(DPCDState* s, hwaddr offset, uint64_t value, unsigned) {
    trace_dpcd_write(unsigned(offset), unsigned(value & 0xff));
    if (offset < DPCD_READABLE_AREA) {
        s->dpcd_info[offset] = uint8_t(value);
    } else {
        log_guest_error("dpcd: Bad offset 0x%lX\n", offset);
    }
}

constexpr MemoryRegionOps dpcd_ops{
    .read = hook<dpcd_read>,
    .write = hook<dpcd_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void dpcd_reset(DPCDState* s) {
    // Clearing comes first, so that registers not set below read 0 and values written by the
    // source disappear.
    std::memset(s->dpcd_info, 0, sizeof(s->dpcd_info));
    s->dpcd_info[DPCD_REV] = DPCD_REV_1_0;
    s->dpcd_info[MAX_LINK_RATE] = DPCD_5_4GBPS;
    s->dpcd_info[MAX_LANE_COUNT] = DPCD_FOUR_LANES;
    s->dpcd_info[RECEIVE_PORT0_CAP_0] = DPCD_EDID_PRESENT;
    s->dpcd_info[RECEIVE_PORT0_CAP_1] = 0xff;
    s->dpcd_info[LANE0_1_STATUS] = DPCD_LANES_TRAINED;
    s->dpcd_info[LANE2_3_STATUS] = DPCD_LANES_TRAINED;
    s->dpcd_info[LANE_ALIGN_STATUS_UPDATED] = DPCD_INTERLANE_ALIGN_DONE;
    s->dpcd_info[SINK_STATUS] = DPCD_RECEIVE_PORT0_IN_SYNC;
}

void dpcd_realize(DPCDState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &dpcd_ops, s, "dpcd", DPCD_ADDRESS_SPACE);
    aux_init_mmio(s, &s->iomem);
}

// The region is left out because realize recreates it.
constexpr VMStateField dpcd_fields[] = {VMSTATE(DPCDState, dpcd_info)};
constexpr VMStateDescription vmstate_dpcd{
    .name = "dpcd", .version_id = 0, .minimum_version_id = 0, .fields = dpcd_fields};

void dpcd_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<dpcd_realize>;
    dc->reset = hook<dpcd_reset>;
    dc->vmsd = &vmstate_dpcd;
}

const TypeRegistration<DPCDState> dpcd_type{{
    .name = TYPE_DPCD,
    .parent = TYPE_AUX_SLAVE,
    .class_init = hook<dpcd_class_init>,
}};

}  // namespace
}  // namespace zova
