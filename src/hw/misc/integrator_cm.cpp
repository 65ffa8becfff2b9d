// The Integrator core module: its identification, oscillator and control registers, the SPD data of the SDRAM
// it carries, and a 24 MHz reference counter. Its own interrupt controller has nowhere to go on the
// Integrator/CP, so its condition is only logged.

#include <array>
#include <cstring>

#include "base/async/clock.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

constexpr uint32_t CM_LOCK_KEY = 0xa05f;

// The SPD EEPROM of the SDRAM module; byte 31 gives the size and is set at realize. One table for the
// program, as there is one core module.
std::array<uint8_t, 128> integrator_spd = {
    128, 8, 4, 11, 9, 1, 64, 0, 2, 160, 160, 0, 0, 8, 0, 1, 14, 4, 28, 1, 2, 32, 192, 0, 0, 0, 0, 48, 40, 48, 40, 64,
};

struct IntegratorCm : SysBusDevice {
    uint32_t memsz = 0;
    MemoryRegion flash;
    MemoryRegion iomem;
    uint32_t cm_osc = 0x01000048;
    uint32_t cm_ctrl = 0;
    uint32_t cm_lock = 0;
    uint32_t cm_auxosc = 0x0007feff;
    uint32_t cm_sdram = 0x00011122;
    uint32_t cm_init = 0x00000112;
    uint32_t cm_flags = 0;
    uint32_t cm_nvflags = 0;
    uint32_t cm_refcnt_offset = 0;
    uint32_t int_level = 0;
    uint32_t irq_enabled = 0;
    uint32_t fiq_enabled = 0;
};

[[maybe_unused]] constexpr ObjectCast<IntegratorCm> INTEGRATOR_CM{"integrator_core"};

// A 24 MHz count of the virtual clock.
uint32_t integratorcm_refcnt() { return uint32_t(__int128(zova_clock_now_ns(ZovaClockType::Virtual)) * 24 / 1000); }

// The module's interrupt has no destination on this board.
void integratorcm_update(IntegratorCm* s) {
    if (s->int_level & (s->irq_enabled | s->fiq_enabled)) {
        log_unimp("Core module interrupt\n");
    }
}

void integratorcm_set_ctrl(IntegratorCm* s, uint32_t value) {
    if (value & 8) {
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
    s->cm_ctrl = (s->cm_ctrl & ~5u) | (value & 5);
    // The flash is seen while the remap bit is clear.
    memory_region_set_enabled_flag(&s->flash, !(value & 4));
}

uint64_t integratorcm_read(IntegratorCm* s, hwaddr offset, unsigned) {
    if (offset >= 0x100 && offset < 0x200) {
        // The SPD data, then nothing.
        return offset >= 0x180 ? 0 : integrator_spd[offset >> 2];
    }
    switch (offset >> 2) {
    case 0: return 0x411a3001;  // CM_ID
    case 1: return 0;           // CM_PROC
    case 2: return s->cm_osc;
    case 3: return s->cm_ctrl;
    case 4: return 0x00100000;  // CM_STAT
    case 5: return s->cm_lock == CM_LOCK_KEY ? 0x1a05f : s->cm_lock;
    case 6: return 0;  // CM_LMBUSCNT: the local-memory bus counter is not modelled
    case 7: return s->cm_auxosc;
    case 8: return s->cm_sdram;
    case 9: return s->cm_init;
    case 10: return integratorcm_refcnt() - s->cm_refcnt_offset;
    case 12: return s->cm_flags;
    case 14: return s->cm_nvflags;
    case 16: return s->int_level & s->irq_enabled;
    case 17: return s->int_level;
    case 18: return s->irq_enabled;
    case 20: return s->int_level & 1;  // CM_SOFT_INTSET
    case 24: return s->int_level & s->fiq_enabled;
    case 25: return s->int_level;
    case 26: return s->fiq_enabled;
    case 32:
    case 33:
    case 34:
    case 35: return 0;  // CM_VOLTAGE_CTL0..3: not modelled
    default: log_unimp("integratorcm_read: Unimplemented offset 0x%lX\n", uint64_t(offset)); return 0;
    }
}

void integratorcm_write(IntegratorCm* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset >> 2) {
    case 2:
        if (s->cm_lock == CM_LOCK_KEY) {
            s->cm_osc = value;
        }
        break;
    case 3: integratorcm_set_ctrl(s, value); break;
    case 5: s->cm_lock = value & 0xffff; break;
    case 7:
        if (s->cm_lock == CM_LOCK_KEY) {
            s->cm_auxosc = value;
        }
        break;
    case 8: s->cm_sdram = value; break;
    case 9: s->cm_init = value; break;  // The core-module init register has no effect here.
    case 12: s->cm_flags |= value; break;
    case 13: s->cm_flags &= ~value; break;
    case 14: s->cm_nvflags |= value; break;
    case 15: s->cm_nvflags &= ~value; break;
    case 18:
        s->irq_enabled |= value;
        integratorcm_update(s);
        break;
    case 19:
        s->irq_enabled &= ~value;
        integratorcm_update(s);
        break;
    case 20:
        s->int_level |= value & 1;
        integratorcm_update(s);
        break;
    case 21:
        s->int_level &= ~(value & 1);
        integratorcm_update(s);
        break;
    case 26:
        s->fiq_enabled |= value;
        integratorcm_update(s);
        break;
    case 27:
        s->fiq_enabled &= ~value;
        integratorcm_update(s);
        break;
    case 32:
    case 33:
    case 34:
    case 35: break;
    default: log_unimp("integratorcm_write: Unimplemented offset 0x%lX\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps integratorcm_ops{
    .read = hook<integratorcm_read>,
    .write = hook<integratorcm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void integratorcm_init(IntegratorCm* s) {
    s->cm_refcnt_offset = integratorcm_refcnt();
    // The name of the memory in the module's SPD data.
    std::memcpy(integrator_spd.data() + 73, "ZOVA-MEMORY", 11);
}

void integratorcm_realize(IntegratorCm* s, Error** errp) {
    if (!memory_region_init_ram_migratable(&s->flash, s, "integrator.flash", 0x100000, errp)) {
        return;
    }
    memory_region_init_with_ops(&s->iomem, s, &integratorcm_ops, s, "integratorcm", 0x00800000);
    sysbus_init_mmio(s, &s->iomem);
    memory_region_set_enabled_flag(&s->flash, !(s->cm_ctrl & 4));

    // The SPD data and CM_SDRAM tell the guest the size of the module.
    if (s->memsz >= 256) {
        integrator_spd[31] = 64;
        s->cm_sdram |= 0x10;
    } else if (s->memsz >= 128) {
        integrator_spd[31] = 32;
        s->cm_sdram |= 0x0c;
    } else if (s->memsz >= 64) {
        integrator_spd[31] = 16;
        s->cm_sdram |= 0x08;
    } else if (s->memsz >= 32) {
        integrator_spd[31] = 4;
        s->cm_sdram |= 0x04;
    } else {
        integrator_spd[31] = 2;
    }
}

constexpr Property integratorcm_properties[] = {
    PROPERTY(IntegratorCm, memsz, "memsz", uint32_t(0)),
};

constexpr VMStateField integratorcm_fields[] = {
    VMSTATE(IntegratorCm, cm_osc),      VMSTATE(IntegratorCm, cm_ctrl),     VMSTATE(IntegratorCm, cm_lock),
    VMSTATE(IntegratorCm, cm_auxosc),   VMSTATE(IntegratorCm, cm_sdram),    VMSTATE(IntegratorCm, cm_init),
    VMSTATE(IntegratorCm, cm_flags),    VMSTATE(IntegratorCm, cm_nvflags),  VMSTATE(IntegratorCm, int_level),
    VMSTATE(IntegratorCm, irq_enabled), VMSTATE(IntegratorCm, fiq_enabled),
};

constexpr VMStateDescription integratorcm_vmstate{
    .name = "integratorcm",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = integratorcm_fields,
};

void integratorcm_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<integratorcm_realize>;
    dc->vmsd = &integratorcm_vmstate;
    device_class_set_props(dc, integratorcm_properties);
}

const TypeRegistration<IntegratorCm> integratorcm_type{{
    .name = "integrator_core",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<integratorcm_init>,
    .class_init = hook<integratorcm_class_init>,
}};

}  // namespace
}  // namespace zova
