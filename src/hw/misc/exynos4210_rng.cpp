// The pseudo-random number generator of the Exynos4210: five seed writes and a start command give 20 bytes of
// the guest random source in its five output words.

#include <cstring>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/random.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a generator that the guest drives in a fixed order: write the five seed words, write the
// control register with the select and start bits, then read the output words. Each seed write
// marks a bit in seed_set, and when all five are marked the status register shows seeding as done.
// A start is honoured only in that state and finishes within the same register write, so no timer
// or interrupt is involved. The status register links the steps: seeding sets the bit that the
// start tests, and the run sets the done bit that the guest can poll.
constexpr char TYPE_EXYNOS4210_RNG[] = "exynos4210.rng";

enum Reg : hwaddr {
    EXYNOS4210_RNG_CONTROL_1 = 0x0,
    EXYNOS4210_RNG_STATUS = 0x10,
    EXYNOS4210_RNG_SEED_IN = 0x140,
    EXYNOS4210_RNG_SEED_IN_OFFSET = 0x4,
    EXYNOS4210_RNG_PRNG = 0x160,
    EXYNOS4210_RNG_PRNG_OFFSET = 0x4,
};

// Used for both the output words and the seed words, which are equal in number.
constexpr unsigned EXYNOS4210_RNG_PRNG_NUM = 5;
constexpr uint32_t EXYNOS4210_RNG_CONTROL_1_PRNG = 0x8;
constexpr uint32_t EXYNOS4210_RNG_CONTROL_1_START_INIT = 1u << 4;
constexpr uint32_t EXYNOS4210_RNG_STATUS_PRNG_ERROR = 1u << 7;
constexpr uint32_t EXYNOS4210_RNG_STATUS_PRNG_DONE = 1u << 5;
constexpr uint32_t EXYNOS4210_RNG_STATUS_MSG_DONE = 1u << 4;
constexpr uint32_t EXYNOS4210_RNG_STATUS_PARTIAL_DONE = 1u << 3;
constexpr uint32_t EXYNOS4210_RNG_STATUS_SEED_SETTING_DONE = 1u << 1;
constexpr uint32_t EXYNOS4210_RNG_STATUS_BUFFER_READY = 1u << 0;
// Works out to 0x38, bits 3 to 5. Seeding-done and buffer-ready lie outside it, so a guest write
// to the status register can't fake or cancel seeding.
constexpr uint32_t EXYNOS4210_RNG_STATUS_WRITE_MASK =
    EXYNOS4210_RNG_STATUS_PRNG_DONE | EXYNOS4210_RNG_STATUS_MSG_DONE | EXYNOS4210_RNG_STATUS_PARTIAL_DONE;

struct Exynos4210RngState : SysBusDevice {
    MemoryRegion iomem;
    // Holds the last successful run's output. Reading doesn't consume it, so a word gives the same
    // value until the next run or reset.
    int32_t randr_value[EXYNOS4210_RNG_PRNG_NUM] = {};
    uint32_t seed_set = 0;  ///< Bit n: seed word n was written.
    uint32_t reg_status = 0;
    uint32_t reg_control = 0;
};

// The mask is 0x1f. With words 0, 1, 3 and 4 written, seed_set is 0x1b and the answer is false;
// word 2 completes it, in whatever order they come.
bool exynos4210_rng_seed_ready(const Exynos4210RngState* s) {
    const uint32_t mask = (1u << EXYNOS4210_RNG_PRNG_NUM) - 1;
    return (s->seed_set & mask) == mask;
}

// Takes a word index from 0 to 4. Writing the same word twice counts once, and marks are dropped
// only by a reset, so after the fifth word further seed writes keep the device ready.
void exynos4210_rng_set_seed(Exynos4210RngState* s, unsigned i) {
    // The seed itself is not used: the output comes from the guest random source.
    s->seed_set |= 1u << i;
    if (exynos4210_rng_seed_ready(s)) {
        s->reg_status |= EXYNOS4210_RNG_STATUS_SEED_SETTING_DONE;
    } else {
        s->reg_status &= ~EXYNOS4210_RNG_STATUS_SEED_SETTING_DONE;
    }
}

// Fills all 20 output bytes in one step. On failure the error is reported, the old output stays
// and the done bit is not set.
void exynos4210_rng_run_engine(Exynos4210RngState* s) {
    LocalError err;
    // A local buffer keeps a failed request from leaving the output half overwritten.
    uint8_t bytes[sizeof(s->randr_value)];
    if (zova_guest_random_bytes(bytes, err.out()) < 0) {
        err.report();
    } else {
        std::memcpy(s->randr_value, bytes, sizeof(bytes));
        s->reg_status |= EXYNOS4210_RNG_STATUS_PRNG_DONE;
    }
    // The start bit clears itself.
    s->reg_control &= ~EXYNOS4210_RNG_CONTROL_1_START_INIT;
}

uint64_t exynos4210_rng_read(Exynos4210RngState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case EXYNOS4210_RNG_CONTROL_1: return s->reg_control;
    case EXYNOS4210_RNG_STATUS: return s->reg_status;
    case EXYNOS4210_RNG_PRNG + EXYNOS4210_RNG_PRNG_OFFSET * 0:
    case EXYNOS4210_RNG_PRNG + EXYNOS4210_RNG_PRNG_OFFSET * 1:
    case EXYNOS4210_RNG_PRNG + EXYNOS4210_RNG_PRNG_OFFSET * 2:
    case EXYNOS4210_RNG_PRNG + EXYNOS4210_RNG_PRNG_OFFSET * 3:
    case EXYNOS4210_RNG_PRNG + EXYNOS4210_RNG_PRNG_OFFSET * 4:
        // Offset 0x168 gives index 2. The cast to uint32_t comes before widening to 64 bits;
        // otherwise a negative word would be sign-extended into the upper half.
        return uint32_t(s->randr_value[(offset - EXYNOS4210_RNG_PRNG) / EXYNOS4210_RNG_PRNG_OFFSET]);
    default: log_guest_error("exynos4210_rng_read: bad read offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void exynos4210_rng_write(Exynos4210RngState* s, hwaddr offset, uint64_t val64, unsigned) {
    const uint32_t val = uint32_t(val64);
    switch (offset) {
    case EXYNOS4210_RNG_CONTROL_1:
        // Stored before the start is handled, because both paths below clear the start bit in the
        // stored value.
        s->reg_control = val;
        // Both control bits are needed, 0x18 together. Writing 0x18 before seeding is complete
        // runs nothing and leaves 0x08 in the register.
        if ((s->reg_status & EXYNOS4210_RNG_STATUS_SEED_SETTING_DONE) && (val & EXYNOS4210_RNG_CONTROL_1_PRNG) &&
            (val & EXYNOS4210_RNG_CONTROL_1_START_INIT)) {
            exynos4210_rng_run_engine(s);
        } else {
            s->reg_control &= ~EXYNOS4210_RNG_CONTROL_1_START_INIT;
        }
        break;
    case EXYNOS4210_RNG_STATUS:
        // Only the done bits can be changed; the rest belongs to the engine.
        s->reg_status = (s->reg_status & ~EXYNOS4210_RNG_STATUS_WRITE_MASK) | (val & EXYNOS4210_RNG_STATUS_WRITE_MASK);
        break;
    case EXYNOS4210_RNG_SEED_IN + EXYNOS4210_RNG_SEED_IN_OFFSET * 0:
    case EXYNOS4210_RNG_SEED_IN + EXYNOS4210_RNG_SEED_IN_OFFSET * 1:
    case EXYNOS4210_RNG_SEED_IN + EXYNOS4210_RNG_SEED_IN_OFFSET * 2:
    case EXYNOS4210_RNG_SEED_IN + EXYNOS4210_RNG_SEED_IN_OFFSET * 3:
    case EXYNOS4210_RNG_SEED_IN + EXYNOS4210_RNG_SEED_IN_OFFSET * 4:
        // Offset 0x14c gives seed word 3. The value written is not passed on.
        exynos4210_rng_set_seed(s, unsigned(offset - EXYNOS4210_RNG_SEED_IN) / EXYNOS4210_RNG_SEED_IN_OFFSET);
        break;
    default: log_guest_error("exynos4210_rng_write: bad write offset 0x%lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps exynos4210_rng_ops{
    .read = hook<exynos4210_rng_read>,
    .write = hook<exynos4210_rng_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    // A narrower access reaches the word that holds it.
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// Forgets the seeding too, so the guest must write all five words again before a start works.
// Status becomes 0x01, buffer ready.
void exynos4210_rng_reset(Exynos4210RngState* s) {
    for (int32_t& v : s->randr_value) {
        v = 0;
    }
    s->seed_set = 0;
    s->reg_status = EXYNOS4210_RNG_STATUS_BUFFER_READY;
    s->reg_control = 0;
    (void)EXYNOS4210_RNG_STATUS_PRNG_ERROR;
}

void exynos4210_rng_init(Exynos4210RngState* s) {
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_rng_ops, s, TYPE_EXYNOS4210_RNG, 0x200);
    sysbus_init_mmio(s, &s->iomem);
}

// seed_set and reg_status go together: with seed_set lost, the next seed write would find the
// seeding incomplete and clear the seeding-done bit.
constexpr VMStateField exynos4210_rng_fields[] = {
    VMSTATE(Exynos4210RngState, randr_value),
    VMSTATE(Exynos4210RngState, seed_set),
    VMSTATE(Exynos4210RngState, reg_status),
    VMSTATE(Exynos4210RngState, reg_control),
};
constexpr VMStateDescription exynos4210_rng_vmstate{
    .name = TYPE_EXYNOS4210_RNG,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_rng_fields,
};

void exynos4210_rng_class_init(DeviceClass* dc) {
    dc->reset = hook<exynos4210_rng_reset>;
    dc->vmsd = &exynos4210_rng_vmstate;
}

const TypeRegistration<Exynos4210RngState> exynos4210_rng_type{{
    .name = TYPE_EXYNOS4210_RNG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_rng_init>,
    .class_init = hook<exynos4210_rng_class_init>,
}};

}  // namespace
}  // namespace zova
