// npcm7xx-rng: the random number generator of the NPCM7xx BMC, which hands out one byte at a time. Polling the
// status with no byte pending draws the next one.

#include <cinttypes>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/util/random.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Two conditions gate the generator, the enable bit in rngcs and the mode in rngmode, and both
// reads and draws depend on them. A status read does the work: it fetches a byte into rngd and
// marks it valid, and a data read then hands that byte over and clears the mark. The guest
// therefore has to poll the status before each data read. The valid bit in rngcs ties the two
// reads together, and guest writes cannot alter it.
inline constexpr char TYPE_NPCM7XX_RNG[] = "npcm7xx-rng";

enum : hwaddr { NPCM7XX_RNGCS = 0x00, NPCM7XX_RNGD = 0x04, NPCM7XX_RNGMODE = 0x08 };

constexpr uint8_t NPCM7XX_RNGCS_RNGE = 1u << 0;  // enable
constexpr uint8_t NPCM7XX_RNGCS_DVALID = 1u << 1;
constexpr uint8_t NPCM7XX_RNGMODE_NORMAL = 2;

ZOVA_TRACE_EVENT(npcm7xx_rng_read, "offset: 0x%04lx value: 0x%02lx size: %u");
ZOVA_TRACE_EVENT(npcm7xx_rng_write, "offset: 0x%04lx value: 0x%02lx size: %u");

struct NPCM7xxRNGState : SysBusDevice {
    MemoryRegion iomem;
    uint8_t rngcs = 0;
    uint8_t rngd = 0;
    uint8_t rngmode = 0;
};

// Both conditions must hold, and the mode is compared as a whole register, so a mode of 3 counts
// as disabled although it contains the bit of 2.
bool npcm7xx_rng_is_enabled(const NPCM7xxRNGState* s) {
    return (s->rngcs & NPCM7XX_RNGCS_RNGE) && s->rngmode == NPCM7XX_RNGMODE_NORMAL;
}

// Reading has side effects on rngcs and rngd. The switch matches the registers' first byte, so
// offset 0x01 lands in the default case and reads as 0.
uint64_t npcm7xx_rng_read(NPCM7xxRNGState* s, hwaddr offset, unsigned size) {
    uint64_t value = 0;
    switch (offset) {
    case NPCM7XX_RNGCS:
        // Disabling takes effect on the valid bit here, at the next status read, and not at the
        // write that disabled the generator.
        if (!npcm7xx_rng_is_enabled(s)) {
            s->rngcs &= ~NPCM7XX_RNGCS_DVALID;
        } else if (!(s->rngcs & NPCM7XX_RNGCS_DVALID)) {
            uint8_t byte = 0;
            // If the source fails, the valid bit stays clear and the guest sees no data yet; its
            // next poll tries again. A byte that is already pending is not replaced by further
            // polls.
            if (zova_guest_random_bytes({&byte, 1}, nullptr) == 0) {
                s->rngd = byte;
                s->rngcs |= NPCM7XX_RNGCS_DVALID;
            }
        }
        value = s->rngcs;
        break;
    case NPCM7XX_RNGD:
        // A byte is handed out once: it is wiped and its valid bit cleared, so a second read
        // without a poll in between gives 0. Zero can also be a genuine random byte.
        if (npcm7xx_rng_is_enabled(s) && (s->rngcs & NPCM7XX_RNGCS_DVALID)) {
            value = s->rngd;
            s->rngd = 0;
            s->rngcs &= ~NPCM7XX_RNGCS_DVALID;
        }
        break;
    case NPCM7XX_RNGMODE: value = s->rngmode; break;
    default:
        log_guest_error("%s: read from invalid offset 0x%" PRIx64 "\n", object_get_canonical_path(s).c_str(),
                        uint64_t(offset));
        break;
    }
    trace_npcm7xx_rng_read(offset, value, size);
    return value;
}

void npcm7xx_rng_write(NPCM7xxRNGState* s, hwaddr offset, uint64_t value, unsigned size) {
    trace_npcm7xx_rng_write(offset, value, size);
    switch (offset) {
    // With rngcs at 0x03, writing 0x00 leaves 0x02: the enable bit goes, the pending mark stays.
    // Writing 0x03 to a cleared register stores 0x01.
    case NPCM7XX_RNGCS:
        // The data-valid bit belongs to the generator.
        s->rngcs = uint8_t((value & ~uint64_t(NPCM7XX_RNGCS_DVALID)) | (s->rngcs & NPCM7XX_RNGCS_DVALID));
        break;
    case NPCM7XX_RNGD:
        log_guest_error("%s: write to read-only register @ 0x%" PRIx64 "\n", object_get_canonical_path(s).c_str(),
                        uint64_t(offset));
        break;
    case NPCM7XX_RNGMODE: s->rngmode = uint8_t(value); break;
    default:
        log_guest_error("%s: write to invalid offset 0x%" PRIx64 "\n", object_get_canonical_path(s).c_str(),
                        uint64_t(offset));
        break;
    }
}

constexpr MemoryRegionOps npcm7xx_rng_ops{
    .read = hook<npcm7xx_rng_read>,
    .write = hook<npcm7xx_rng_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

void npcm7xx_rng_enter_reset(NPCM7xxRNGState* s, ResetType) {
    s->rngcs = 0;
    s->rngd = 0;
    s->rngmode = 0;
}

void npcm7xx_rng_init(NPCM7xxRNGState* s) {
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_rng_ops, s, "regs", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The pending byte is saved together with its valid bit, so a guest that polled before the save
// can still fetch it after the load.
constexpr VMStateField npcm7xx_rng_fields[] = {
    VMSTATE(NPCM7xxRNGState, rngcs),
    VMSTATE(NPCM7xxRNGState, rngd),
    VMSTATE(NPCM7xxRNGState, rngmode),
};
constexpr VMStateDescription vmstate_npcm7xx_rng{
    .name = TYPE_NPCM7XX_RNG,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_rng_fields,
};

void npcm7xx_rng_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx Random Number Generator";
    dc->vmsd = &vmstate_npcm7xx_rng;
    rc->phases.enter = hook<npcm7xx_rng_enter_reset>;
}

const TypeRegistration<NPCM7xxRNGState> npcm7xx_rng_type{{
    .name = TYPE_NPCM7XX_RNG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_rng_init>,
    .class_init = hook<npcm7xx_rng_class_init>,
}};

}  // namespace
}  // namespace zova
