// The BCM2835 random number generator: every read of the data register gives four fresh bytes from the guest
// random source, and the status register always shows one word ready.

#include "base/util/log.h"
#include "base/util/random.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_BCM2835_RNG[] = "bcm2835-rng";

enum Reg : hwaddr { RNG_CTRL = 0x0, RNG_STATUS = 0x4, RNG_DATA = 0x8 };

struct BCM2835RngState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t rng_ctrl = 0;
    uint32_t rng_status = 0;
};

uint32_t bcm2835_rng_get_word() {
    uint32_t word = 0;
    zova_guest_random_bytes_fatal({reinterpret_cast<uint8_t*>(&word), sizeof(word)});
    return word;
}

uint64_t bcm2835_rng_read(BCM2835RngState* s, hwaddr offset, unsigned) {
    switch (offset) {
    case RNG_CTRL: return s->rng_ctrl;
    case RNG_STATUS: return s->rng_status | (1u << 24);  // one word is always available
    case RNG_DATA: return bcm2835_rng_get_word();
    default: log_guest_error("bcm2835_rng_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void bcm2835_rng_write(BCM2835RngState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case RNG_CTRL: s->rng_ctrl = uint32_t(value); break;
    case RNG_STATUS:
        // Only the warm-up count can be set; the count of ready words is the generator's own.
        s->rng_status = (s->rng_status & ~0xfffffu) | (uint32_t(value) & 0xfffff);
        break;
    default: log_guest_error("bcm2835_rng_write: Bad offset %x\n", unsigned(offset)); break;
    }
}

constexpr MemoryRegionOps bcm2835_rng_ops{
    .read = hook<bcm2835_rng_read>,
    .write = hook<bcm2835_rng_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    // The registers are words: a narrower access is refused before it reaches them.
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_rng_init(BCM2835RngState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_rng_ops, s, TYPE_BCM2835_RNG, 0x10);
    sysbus_init_mmio(s, &s->iomem);
}

void bcm2835_rng_reset(BCM2835RngState* s) {
    s->rng_ctrl = 0;
    s->rng_status = 0;
}

constexpr VMStateField bcm2835_rng_fields[] = {VMSTATE(BCM2835RngState, rng_ctrl),
                                               VMSTATE(BCM2835RngState, rng_status)};
constexpr VMStateDescription bcm2835_rng_vmstate{
    .name = TYPE_BCM2835_RNG,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_rng_fields,
};

void bcm2835_rng_class_init(DeviceClass* dc) {
    dc->reset = hook<bcm2835_rng_reset>;
    dc->vmsd = &bcm2835_rng_vmstate;
}

const TypeRegistration<BCM2835RngState> bcm2835_rng_type{{
    .name = TYPE_BCM2835_RNG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_rng_init>,
    .class_init = hook<bcm2835_rng_class_init>,
}};

}  // namespace
}  // namespace zova
