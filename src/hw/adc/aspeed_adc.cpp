// The analog-to-digital converter of the Aspeed BMC SoCs: a controller with one or two engines, each with its
// own register window, whose interrupts it merges. A data register holds two 10-bit samples that move on by a
// fixed step at every read, so that a guest sees changing values, and every read checks the new samples
// against their channel's bounds.

#include <array>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates a converter whose engines return changing samples and whose interrupts merge into one
// line. A guest access lands in an engine's window and reaches its read or write handler, both
// working on that engine's regs array. Reading a data register steps the pair of samples, compares
// them with the bounds registers, records a status bit and raises the engine's line. That line
// drives an input of the controller, which recomputes the merged level from the engines'
// registers. The model's class supplies the engine count before an instance is initialised, and an
// engine is realised before its line and window are attached.
constexpr char TYPE_ASPEED_ADC[] = "aspeed.adc";
constexpr char TYPE_ASPEED_ADC_ENGINE[] = "aspeed.adc.engine";

// This gives 52 registers, while an engine's window is 0x100 bytes and so reaches register 63. The
// handlers must filter out 52 to 63 before they index regs.
constexpr int ASPEED_ADC_NR_REGS = 0xd0 >> 2;
constexpr int ASPEED_ADC_NR_CHANNELS = 16;
constexpr int ASPEED_ADC_MAX_ENGINES = 2;

ZOVA_TRACE_EVENT(aspeed_adc_engine_read, "engine[%u] 0x%lx 0x%lx");
ZOVA_TRACE_EVENT(aspeed_adc_engine_write, "engine[%u] 0x%lx 0x%lx");

// Register numbers are byte offsets divided by four, so offset 0x10 is register 4, the first data
// register. A data register serves two channels, a bounds or hysteresis register one.
enum : int {
    ENGINE_CONTROL = 0,
    INTERRUPT_CONTROL = 1,
    VGA_DETECT_CONTROL = 2,
    CLOCK_CONTROL = 3,
    DATA_CHANNEL_1_AND_0 = 4,
    DATA_CHANNEL_7_AND_6 = 7,
    DATA_CHANNEL_9_AND_8 = 8,
    DATA_CHANNEL_15_AND_14 = 11,
    BOUNDS_CHANNEL_0 = 12,
    BOUNDS_CHANNEL_7 = 19,
    BOUNDS_CHANNEL_8 = 20,
    BOUNDS_CHANNEL_15 = 27,
    HYSTERESIS_CHANNEL_0 = 28,
    HYSTERESIS_CHANNEL_7 = 35,
    HYSTERESIS_CHANNEL_8 = 36,
    HYSTERESIS_CHANNEL_15 = 43,
    INTERRUPT_SOURCE = 48,
    COMPENSATING_AND_TRIMMING = 49,
};

constexpr uint32_t ASPEED_ADC_ENGINE_INIT = 1u << 8;
constexpr uint32_t ASPEED_ADC_ENGINE_AUTO_COMP = 1u << 5;
constexpr uint32_t ASPEED_ADC_ENGINE_EN = 1u << 0;
constexpr uint32_t ASPEED_ADC_L_MASK = (1u << 10) - 1;
constexpr uint32_t ASPEED_ADC_H_MASK = ASPEED_ADC_L_MASK << 16;
constexpr uint32_t ASPEED_ADC_LH_MASK = ASPEED_ADC_H_MASK | ASPEED_ADC_L_MASK;
constexpr uint32_t ASPEED_ADC_HYST_EN = 1u << 31;

// One engine with its own register file. The controller sets engine_id and nr_channels as
// properties before realize, which checks them.
struct AspeedADCEngineState : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    uint32_t engine_id = 0;
    uint32_t nr_channels = 0;
    uint32_t regs[ASPEED_ADC_NR_REGS] = {};
};

struct AspeedADCState : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    // The engines are embedded, not allocated. Only the first nr_engines entries are initialised
    // as objects, so loops must stop at the class's count, not at the array's size.
    std::array<AspeedADCEngineState, ASPEED_ADC_MAX_ENGINES> engines;
};

// The engine count lives in the class because it is fixed per model and is needed as early as
// instance_init.
struct AspeedADCClass : SysBusDeviceClass {
    uint32_t nr_engines = 0;
};

[[maybe_unused]] constexpr ObjectCast<AspeedADCState> ASPEED_ADC{TYPE_ASPEED_ADC};

constexpr ObjectCast<AspeedADCEngineState> ASPEED_ADC_ENGINE{TYPE_ASPEED_ADC_ENGINE};
constexpr ClassCast<AspeedADCClass> ASPEED_ADC_CLASS{TYPE_ASPEED_ADC};
constexpr ClassOf<AspeedADCClass> ASPEED_ADC_GET_CLASS{TYPE_ASPEED_ADC};

// Both bounds are inclusive: with lower 100 and upper 200, a sample of 200 passes and 201 breaks.
// After reset both bounds are 0, so any sample other than 0 breaks them until the guest programs
// the register.
bool breaks_threshold(AspeedADCEngineState* s, int reg, uint32_t sample) {
    const uint32_t lower = s->regs[reg] & ASPEED_ADC_L_MASK;
    const uint32_t upper = (s->regs[reg] >> 16) & ASPEED_ADC_L_MASK;
    return sample > upper || sample < lower;
}

// Returns the pair as it stood before this read and stores the stepped pair for the next one. The
// bounds check therefore concerns the samples that the next read will return.
uint32_t read_channel_sample(AspeedADCEngineState* s, int reg) {
    const uint32_t value = s->regs[reg];
    // Two samples per register: channel 2k in the low half, 2k + 1 in the high half.
    const uint32_t low = (value + 5) & ASPEED_ADC_L_MASK;
    const uint32_t high = ((value >> 16) & ASPEED_ADC_L_MASK) + 7;
    s->regs[reg] = (high << 16) | low;
    // Maps a data register to the bounds register of its even channel: register 4 gives 12
    // (channel 0) and register 11 gives 26 (channel 14). The odd channel's bounds follow at the
    // next index, 27 at most.
    const int bounds = 2 * reg + 4;
    // The high half is masked again because adding 7 can carry out of ten bits: 1020 becomes 1027,
    // which is compared as 3.
    if (breaks_threshold(s, bounds, low) || breaks_threshold(s, bounds + 1, (s->regs[reg] >> 16) & ASPEED_ADC_L_MASK)) {
        // The status has one bit per data register, not per channel: register 6 sets bit 2 whether
        // channel 4 or 5 is out of bounds. It must be set before the line is raised, since the
        // controller's handler reads it from there.
        s->regs[INTERRUPT_CONTROL] |= 1u << (reg - DATA_CHANNEL_1_AND_0);
        zova_irq_raise(s->irq);
    }
    return value;
}

// Registers of channels the engine lacks are refused first and read as 0, so they never reach the
// plain register read further down. Reading a data register has side effects; the other reads
// leave the state alone.
uint64_t aspeed_adc_engine_read(AspeedADCEngineState* s, hwaddr addr, unsigned size) {
    const int reg = int(addr >> 2);
    uint64_t value = 0;
    const bool wide = s->nr_channels > 8;
    const char* func = "aspeed_adc_engine_read";
    if (reg >= BOUNDS_CHANNEL_8 && reg <= BOUNDS_CHANNEL_15 && !wide) {
        log_guest_error("%s: engine[%u]: bounds register %u invalid, only 0...7 valid\n", func, s->engine_id,
                        unsigned(reg - BOUNDS_CHANNEL_0));
    } else if (reg >= HYSTERESIS_CHANNEL_8 && reg <= HYSTERESIS_CHANNEL_15 && !wide) {
        log_guest_error("%s: engine[%u]: hysteresis register %u invalid, only 0...7 valid\n", func, s->engine_id,
                        unsigned(reg - HYSTERESIS_CHANNEL_0));
    } else if (reg >= DATA_CHANNEL_9_AND_8 && reg <= DATA_CHANNEL_15_AND_14 && !wide) {
        log_guest_error("%s: engine[%u]: data register %u invalid, only 0...3 valid\n", func, s->engine_id,
                        unsigned(reg - DATA_CHANNEL_1_AND_0));
    } else if (reg >= DATA_CHANNEL_1_AND_0 && reg < DATA_CHANNEL_1_AND_0 + int(s->nr_channels / 2)) {
        // An engine with 8 channels gets here for registers 4 to 7, one with 16 for 4 to 11. Even
        // a 16-bit read of one half steps both samples of the pair.
        value = read_channel_sample(s, reg);
        // A 16-bit read of the upper half answers the odd channel.
        if (size == 2 && (addr & 2)) {
            value >>= 16;
        }
    } else if (reg < 44 || reg == INTERRUPT_SOURCE || reg == COMPENSATING_AND_TRIMMING) {
        value = s->regs[reg];
    } else {
        // Register numbers past the end of regs end up here, so the array is not indexed with
        // them.
        log_unimp("%s: engine[%u]: 0x%lx\n", func, s->engine_id, uint64_t(addr));
    }
    trace_aspeed_adc_engine_read(s->engine_id, uint64_t(addr), value);
    return value;
}

// Each case reduces v to the bits the register keeps, and the single store at the end writes it.
// Cases that must not store return early.
void aspeed_adc_engine_write(AspeedADCEngineState* s, hwaddr addr, uint64_t value, unsigned) {
    const int reg = int(addr >> 2);
    const bool wide = s->nr_channels > 8;
    const char* func = "aspeed_adc_engine_write";
    trace_aspeed_adc_engine_write(s->engine_id, uint64_t(addr), value);
    uint32_t v = uint32_t(value);
    switch (reg) {
    case ENGINE_CONTROL: {
        // The guest cannot set these two bits itself: writing 0x21 leaves 0x01, and the enable bit
        // then adds the ready flag, giving 0x101. The auto-compensation bit thus reads back as 0
        // straight away.
        v &= ~(ASPEED_ADC_ENGINE_AUTO_COMP | ASPEED_ADC_ENGINE_INIT);
        // The ready flag follows the enable bit at once.
        if (v & ASPEED_ADC_ENGINE_EN) {
            v |= ASPEED_ADC_ENGINE_INIT;
        }
        break;
    }
    case INTERRUPT_CONTROL:
    case VGA_DETECT_CONTROL:
    case CLOCK_CONTROL: break;
    case INTERRUPT_SOURCE: v &= 0xffff; break;
    case COMPENSATING_AND_TRIMMING: v &= 0xf; break;
    default:
        if (reg >= DATA_CHANNEL_9_AND_8 && reg <= DATA_CHANNEL_15_AND_14 && !wide) {
            log_guest_error("%s: engine[%u]: data register %u invalid, only 0...3 valid\n", func, s->engine_id,
                            unsigned(reg - DATA_CHANNEL_1_AND_0));
            return;
        }
        if (reg >= BOUNDS_CHANNEL_8 && reg <= BOUNDS_CHANNEL_15 && !wide) {
            log_guest_error("%s: engine[%u]: bounds register %u invalid, only 0...7 valid\n", func, s->engine_id,
                            unsigned(reg - BOUNDS_CHANNEL_0));
            return;
        }
        if (reg >= HYSTERESIS_CHANNEL_8 && reg <= HYSTERESIS_CHANNEL_15 && !wide) {
            log_guest_error("%s: engine[%u]: hysteresis register %u invalid, only 0...7 valid\n", func, s->engine_id,
                            unsigned(reg - HYSTERESIS_CHANNEL_0));
            return;
        }
        if (reg >= DATA_CHANNEL_1_AND_0 && reg <= BOUNDS_CHANNEL_15) {
            // Two 10-bit fields survive, so 0xffffffff is stored as 0x03ff03ff. Writing a data
            // register also sets the point from which its samples go on stepping.
            v &= ASPEED_ADC_LH_MASK;
        } else if (reg >= HYSTERESIS_CHANNEL_0 && reg <= HYSTERESIS_CHANNEL_15) {
            v &= ASPEED_ADC_HYST_EN | ASPEED_ADC_LH_MASK;
        } else {
            // Unimplemented registers inside the array are logged and still stored; those beyond
            // it must return here, or the store below would run past regs.
            log_unimp("%s: engine[%u]: 0x%lx 0x%lx\n", func, s->engine_id, uint64_t(addr), value);
            if (reg >= ASPEED_ADC_NR_REGS) {
                return;
            }
        }
        break;
    }
    s->regs[reg] = v;
}

constexpr MemoryRegionOps aspeed_adc_engine_ops{
    .read = hook<aspeed_adc_engine_read>,
    .write = hook<aspeed_adc_engine_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 2, .max_access_size = 4, .unaligned = false},
};

// The status register is cleared too, so after a reset this engine adds nothing to the
// controller's merged level the next time that is computed.
void aspeed_adc_engine_reset(AspeedADCEngineState* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0u);
    s->regs[VGA_DETECT_CONTROL] = 0x0000000f;
    s->regs[CLOCK_CONTROL] = 0x0000000f;
}

// Both properties are checked before anything is registered, so a failed realize leaves no
// interrupt or region behind.
void aspeed_adc_engine_realize(AspeedADCEngineState* s, Error** errp) {
    if (s->engine_id >= ASPEED_ADC_MAX_ENGINES) {
        error_set_msg(errp, "%s: Invalid engine id %u", "aspeed_adc_engine_realize", s->engine_id);
        return;
    }
    // The register file holds the data, bounds and hysteresis registers of sixteen channels.
    if (s->nr_channels > ASPEED_ADC_NR_CHANNELS) {
        error_set_msg(errp, "%s: Invalid number of channels %u", "aspeed_adc_engine_realize", s->nr_channels);
        return;
    }
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->mmio, s, &aspeed_adc_engine_ops, s,
                                string_printf("aspeed.adc.engine.%u", s->engine_id), 0x100);
    sysbus_init_mmio(s, &s->mmio);
}

// The register file is the engine's whole changing state; the id and the channel count are
// configuration.
constexpr VMStateField aspeed_adc_engine_fields[] = {VMSTATE(AspeedADCEngineState, regs)};
constexpr VMStateDescription aspeed_adc_engine_vmstate{
    .name = TYPE_ASPEED_ADC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_adc_engine_fields,
};

// The zero defaults are placeholders that the controller overwrites for each engine it creates.
constexpr Property aspeed_adc_engine_properties[] = {
    PROPERTY(AspeedADCEngineState, engine_id, "engine-id", 0u),
    PROPERTY(AspeedADCEngineState, nr_channels, "nr-channels", 0u),
};

void aspeed_adc_engine_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed Analog-to-Digital Engine";
    dc->realize = hook<aspeed_adc_engine_realize>;
    dc->reset = hook<aspeed_adc_engine_reset>;
    dc->vmsd = &aspeed_adc_engine_vmstate;
    device_class_set_props(dc, aspeed_adc_engine_properties);
}

const TypeRegistration<AspeedADCEngineState> aspeed_adc_engine_type{{
    .name = TYPE_ASPEED_ADC_ENGINE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_adc_engine_class_init>,
}};

// The line number and level passed in are ignored. The result comes from the status registers of
// all engines, so one engine going quiet cannot drop the line while the other still has a bit set.
void aspeed_adc_set_irq(AspeedADCState* s, int, int) {
    const AspeedADCClass* aac = ASPEED_ADC_GET_CLASS(s);
    uint32_t pending = 0;
    // Each engine contributes the low byte of its interrupt status.
    for (uint32_t i = 0; i < aac->nr_engines; i++) {
        // Engine 1 with status 0x04 contributes 0x0400. Only whether the sum is zero matters to
        // the output.
        pending |= (s->engines[i].regs[INTERRUPT_CONTROL] & 0xff) << (8 * i);
    }
    zova_set_irq(s->irq, pending != 0);
}

void aspeed_adc_instance_init(AspeedADCState* s) {
    const AspeedADCClass* aac = ASPEED_ADC_GET_CLASS(s);
    // One engine gets all 16 channels, two get 8 each. The divisor is not zero because the base
    // type is abstract and each model sets a count of 1 or 2.
    const uint32_t nr_channels = ASPEED_ADC_NR_CHANNELS / aac->nr_engines;
    for (uint32_t i = 0; i < aac->nr_engines; i++) {
        AspeedADCEngineState* engine = &s->engines[i];
        object_initialize_child(s, "engine[*]", engine, TYPE_ASPEED_ADC_ENGINE);
        zdev_prop_set_uint32(engine, "engine-id", i);
        zdev_prop_set_uint32(engine, "nr-channels", nr_channels);
    }
}

void aspeed_adc_realize(AspeedADCState* s, Error** errp) {
    const AspeedADCClass* aac = ASPEED_ADC_GET_CLASS(s);
    // One input per engine must exist before the loop below connects the engines' lines to them.
    zdev_init_gpio_in(s, hook<aspeed_adc_set_irq>, int(aac->nr_engines));
    sysbus_init_irq(s, &s->irq);
    memory_region_init_container(&s->mmio, s, TYPE_ASPEED_ADC, 0x1000);
    sysbus_init_mmio(s, &s->mmio);
    for (uint32_t i = 0; i < aac->nr_engines; i++) {
        AspeedADCEngineState* engine = ASPEED_ADC_ENGINE(&s->engines[i]);
        // On failure errp already holds the engine's error. Realizing comes first because it
        // creates the interrupt and the region used by the next two calls.
        if (!sysbus_realize(engine, errp)) {
            return;
        }
        sysbus_connect_irq(engine, 0, zdev_get_gpio_in(s, int(i)));
        // Engine windows are 0x100 apart, so controller offset 0x110 is offset 0x10 of engine 1,
        // its first data register.
        memory_region_attach_subregion(&s->mmio, i * 0x100, &engine->mmio);
    }
}

void aspeed_adc_class_init(DeviceClass* dc) { dc->realize = hook<aspeed_adc_realize>; }

const TypeRegistration<AspeedADCState, AspeedADCClass> aspeed_adc_type{{
    .name = TYPE_ASPEED_ADC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<aspeed_adc_instance_init>,
    .abstract = true,
    .class_init = hook<aspeed_adc_class_init>,
}};

// A new model needs an engine count from 1 to ASPEED_ADC_MAX_ENGINES, because instance_init
// divides by it and indexes engines with it.
struct AdcModel {
    const char* name;
    const char* desc;
    uint32_t nr_engines;
};

constexpr AdcModel adc_models[] = {
    {"aspeed.adc-ast2400", "Aspeed Analog-to-Digital Converter", 1},
    {"aspeed.adc-ast2500", "Aspeed Analog-to-Digital Converter", 1},
    {"aspeed.adc-ast2600", "ASPEED 2600 ADC Controller", 2},
    {"aspeed.adc-ast1030", "ASPEED 1030 ADC Controller", 2},
};

void aspeed_adc_model_class_init(ObjectClass* oc, const AdcModel* m) {
    DEVICE_CLASS(oc)->desc = m->desc;
    ASPEED_ADC_CLASS(oc)->nr_engines = m->nr_engines;
}

const TypeFamilyRegistration aspeed_adc_models{[] {
    for (const AdcModel& m : adc_models) {
        // The loop variable is a reference, so class_data points into the static table and stays
        // valid when the class is initialised later.
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_ADC,
                       .class_init = hook<aspeed_adc_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace
}  // namespace zova
