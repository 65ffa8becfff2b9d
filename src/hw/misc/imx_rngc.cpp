// imx.rngc: the random number generator of the i.MX25 and i.MX6UL class SoCs. The self test and the seeding that a
// driver runs first complete at once, and the output FIFO is never empty: every read draws fresh randomness.

#include <cinttypes>

#include "base/async/bottom_half.h"
#include "base/util/random.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

inline constexpr char TYPE_IMX_RNGC[] = "imx.rngc";

enum : hwaddr {
    RNGC_VERSION_ID = 0x000,
    RNGC_COMMAND = 0x004,
    RNGC_CONTROL = 0x008,
    RNGC_STATUS = 0x00c,
    RNGC_FIFO = 0x014,
};

// The version word of an RNGC with a 32-bit FIFO: type RNGC, major 2, minor 0x40.
constexpr uint32_t RNGC_VERSION = 0x10000240;

constexpr uint32_t RNGC_CMD_BIT_SW_RST = 1u << 6;
constexpr uint32_t RNGC_CMD_BIT_CLR_ERR = 1u << 5;
constexpr uint32_t RNGC_CMD_BIT_CLR_INT = 1u << 4;
constexpr uint32_t RNGC_CMD_BIT_SEED = 1u << 1;
constexpr uint32_t RNGC_CMD_BIT_SELF_TEST = 1u << 0;

constexpr uint8_t RNGC_CTRL_BIT_MASK_ERROR = 1u << 6;
constexpr uint8_t RNGC_CTRL_BIT_MASK_DONE = 1u << 5;
constexpr uint32_t RNGC_CTRL_BIT_AUTO_SEED = 1u << 4;

// The FIFO size and level, the secure state and the other bits that never change.
constexpr uint32_t RNGC_STATUS_FIXED = 0x5540;
constexpr uint32_t RNGC_STATUS_BIT_SEED_DONE = 1u << 5;
constexpr uint32_t RNGC_STATUS_BIT_ST_DONE = 1u << 4;
constexpr uint32_t RNGC_STATUS_BIT_BUSY = 1u << 1;
constexpr uint32_t RNGC_STATUS_BIT_SLEEP = 1u << 0;

enum : uint8_t { IMX_RNGC_OP_IDLE, IMX_RNGC_OP_RUN, IMX_RNGC_OP_DONE };

struct IMXRNGCState : SysBusDevice {
    MemoryRegion iomem;
    uint8_t op_self_test = IMX_RNGC_OP_IDLE;
    uint8_t op_seed = IMX_RNGC_OP_IDLE;
    uint8_t mask = 0;
    bool auto_seed = false;
    BottomHalfPtr self_test_bh;
    BottomHalfPtr seed_bh;
    IRQ* irq = nullptr;
};

void imx_rngc_reset(IMXRNGCState* s) {
    s->op_self_test = IMX_RNGC_OP_IDLE;
    s->op_seed = IMX_RNGC_OP_IDLE;
    s->mask = 0;
    s->auto_seed = false;
}

uint64_t imx_rngc_read(IMXRNGCState* s, hwaddr offset, unsigned size) {
    uint64_t value = 0;
    switch (offset) {
    case RNGC_VERSION_ID: value = RNGC_VERSION; break;
    case RNGC_COMMAND:
        if (s->op_seed == IMX_RNGC_OP_RUN) {
            value |= RNGC_CMD_BIT_SEED;
        }
        if (s->op_self_test == IMX_RNGC_OP_RUN) {
            value |= RNGC_CMD_BIT_SELF_TEST;
        }
        break;
    case RNGC_CONTROL:
        value = s->mask;
        if (s->auto_seed) {
            value |= RNGC_CTRL_BIT_AUTO_SEED;
        }
        break;
    case RNGC_STATUS:
        value = RNGC_STATUS_FIXED;
        if (s->op_self_test == IMX_RNGC_OP_DONE) {
            value |= RNGC_STATUS_BIT_ST_DONE;
        }
        if (s->op_seed == IMX_RNGC_OP_DONE) {
            value |= RNGC_STATUS_BIT_SEED_DONE;
        }
        if (s->op_seed == IMX_RNGC_OP_RUN || s->op_self_test == IMX_RNGC_OP_RUN) {
            value |= RNGC_STATUS_BIT_BUSY;
        } else {
            value |= RNGC_STATUS_BIT_SLEEP;
        }
        break;
    case RNGC_FIFO: {
        uint8_t bytes[8];
        zova_guest_random_bytes_fatal(bytes);
        for (unsigned i = 0; i < size && i < sizeof(bytes); i++) {
            value |= uint64_t(bytes[i]) << (8 * i);
        }
        break;
    }
    default: break;
    }
    return value;
}

void imx_rngc_do_interrupt(IMXRNGCState* s) {
    // The done interrupt, unless masked; the error interrupt never fires since nothing fails.
    if (!(s->mask & RNGC_CTRL_BIT_MASK_DONE)) {
        zova_irq_raise(s->irq);
    }
}

void imx_rngc_self_test(IMXRNGCState* s) {
    s->op_self_test = IMX_RNGC_OP_DONE;
    imx_rngc_do_interrupt(s);
}

void imx_rngc_seed(IMXRNGCState* s) {
    // The host's randomness needs no seeding: the operation only completes.
    s->op_seed = IMX_RNGC_OP_DONE;
    imx_rngc_do_interrupt(s);
}

void imx_rngc_write(IMXRNGCState* s, hwaddr offset, uint64_t v, unsigned) {
    const uint32_t value = uint32_t(v);
    switch (offset) {
    case RNGC_COMMAND:
        if (value & RNGC_CMD_BIT_SW_RST) {
            imx_rngc_reset(s);
        }
        if (value & (RNGC_CMD_BIT_CLR_ERR | RNGC_CMD_BIT_CLR_INT)) {
            zova_irq_lower(s->irq);
        }
        if (value & RNGC_CMD_BIT_SEED) {
            s->op_seed = IMX_RNGC_OP_RUN;
            bh_schedule(s->seed_bh);
        }
        if (value & RNGC_CMD_BIT_SELF_TEST) {
            s->op_self_test = IMX_RNGC_OP_RUN;
            bh_schedule(s->self_test_bh);
        }
        break;
    case RNGC_CONTROL:
        s->mask = uint8_t(value & (RNGC_CTRL_BIT_MASK_ERROR | RNGC_CTRL_BIT_MASK_DONE));
        s->auto_seed = value & RNGC_CTRL_BIT_AUTO_SEED;
        break;
    default: break;
    }
}

constexpr MemoryRegionOps imx_rngc_ops{
    .read = hook<imx_rngc_read>,
    .write = hook<imx_rngc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

void imx_rngc_realize(IMXRNGCState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &imx_rngc_ops, s, TYPE_IMX_RNGC, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    s->self_test_bh = main_loop_bh_create([s] { imx_rngc_self_test(s); }, "imx_rngc_self_test");
    s->seed_bh = main_loop_bh_create([s] { imx_rngc_seed(s); }, "imx_rngc_seed");
}

/// The bottom halves are not saved: an operation that was running when the state was saved completes here as it
/// would have there, or it would show busy for ever.
int imx_rngc_post_load(IMXRNGCState* s, int) {
    if (s->op_self_test == IMX_RNGC_OP_RUN) {
        bh_schedule(s->self_test_bh);
    }
    if (s->op_seed == IMX_RNGC_OP_RUN) {
        bh_schedule(s->seed_bh);
    }
    return 0;
}

constexpr VMStateField imx_rngc_fields[] = {
    VMSTATE(IMXRNGCState, op_self_test),
    VMSTATE(IMXRNGCState, op_seed),
    VMSTATE(IMXRNGCState, mask),
    VMSTATE(IMXRNGCState, auto_seed),
};
constexpr VMStateDescription vmstate_imx_rngc{
    .name = "i.MX RNGC",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<imx_rngc_post_load>,
    .fields = imx_rngc_fields,
};

void imx_rngc_class_init(DeviceClass* dc) {
    dc->realize = hook<imx_rngc_realize>;
    dc->reset = hook<imx_rngc_reset>;
    dc->desc = "i.MX RNGC";
    dc->vmsd = &vmstate_imx_rngc;
}

const TypeRegistration<IMXRNGCState> imx_rngc_type{{
    .name = TYPE_IMX_RNGC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx_rngc_class_init>,
}};

}  // namespace
}  // namespace zova
