// The serial communication controller of the MPS2 and MPS3 boards: the board's identity, eight LEDs, the remap
// bit that boards use to swap the memory at address 0, and configuration transactions on the oscillators.

#include <array>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/led.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// scc_ops leads guest accesses to scc_read and scc_write. Most registers are plain storage, but
// four writes do more: CFG0 drives the remap line, CFG1 the LEDs, DLL merges one byte, and CFGCTRL
// runs scc_cfg_transaction. For a configuration write the guest fills CFGDATA_OUT first; after a
// configuration read it finds the result in CFGDATA_RTN, and the outcome of both in CFGSTAT.
// scc_realize sizes the oscillator storage from the property and scc_reset then fills it, so
// realize has to come first.
ZOVA_TRACE_EVENT(mps2_scc_read, "MPS2 SCC read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(mps2_scc_write, "MPS2 SCC write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(mps2_scc_reset, "MPS2 SCC: reset");
ZOVA_TRACE_EVENT(mps2_scc_cfg_write, "MPS2 SCC config write: function %d device %d data 0x%x");
ZOVA_TRACE_EVENT(mps2_scc_cfg_read, "MPS2 SCC config read: function %d device %d data 0x%x");

constexpr char TYPE_MPS2_SCC[] = "mps2-scc";
constexpr int SCC_NUM_LEDS = 8;

struct MPS2SCC : SysBusDevice {
    MemoryRegion iomem;
    std::array<LEDState*, SCC_NUM_LEDS> led{};
    IRQ* remap = nullptr;

    uint32_t cfg0 = 0;
    uint32_t cfg1 = 0;
    uint32_t cfg2 = 0;
    // cfg4, aid and id are set by properties. Neither guest writes nor scc_reset change them, so
    // they are not among the saved fields.
    uint32_t cfg4 = 0;
    uint32_t cfg5 = 0;
    uint32_t cfg6 = 0;
    uint32_t cfgdata_rtn = 0;
    uint32_t cfgdata_out = 0;
    uint32_t cfgctrl = 0;
    uint32_t cfgstat = 0;
    uint32_t dll = 0;
    uint32_t aid = 0;
    uint32_t id = 0;
    uint32_t num_oscclk = 0;  ///< The number of oscillators.
    // The current values, one for each entry of oscclk_reset. The size must stay equal to
    // num_oscclk, the bound that scc_cfg_transaction checks before it indexes.
    std::vector<uint32_t> oscclk;
    std::vector<uint32_t> oscclk_reset;  ///< The property "oscclk".
    uint32_t cfg0_reset = 0;
};

[[maybe_unused]] constexpr ObjectCast<MPS2SCC> MPS2_SCC{TYPE_MPS2_SCC};

enum Reg : hwaddr {
    CFG0 = 0x000,
    CFG1 = 0x004,
    CFG3 = 0x00c,
    CFG4 = 0x010,
    CFGDATA_RTN = 0x0a0,
    CFGDATA_OUT = 0x0a4,
    CFGCTRL = 0x0a8,
    CFGSTAT = 0x0ac,
    DLL = 0x100,
    AID = 0xff8,
    ID = 0xffc,
};

constexpr uint32_t CFGCTRL_START = 1u << 31;
constexpr uint32_t CFGCTRL_WRITE = 1u << 30;
// The bits that CFGCTRL keeps: the write flag in 30, the function in 20 to 25 and the device in 0
// to 11. The start bit is left out, so it reads back as 0.
constexpr uint32_t CFGCTRL_MASK = 0x43f00fff;
constexpr uint32_t CFGSTAT_DONE = 1u << 0;
constexpr uint32_t CFGSTAT_ERROR = 1u << 1;
constexpr int FUNCTION_OSCCLK = 1;

void log_bad_read(hwaddr offset) { log_guest_error("MPS2 SCC read: bad offset %x\n", unsigned(offset)); }
void log_bad_write(hwaddr offset) { log_guest_error("MPS2 SCC write: bad offset 0x%x\n", unsigned(offset)); }

uint64_t scc_read(MPS2SCC* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case CFG0: r = s->cfg0; break;
    case CFG1: r = s->cfg1; break;
    case CFG3: r = 0; break;  // The boot memory switches.
    case CFG4: r = s->cfg4; break;
    case CFGDATA_RTN: r = s->cfgdata_rtn; break;
    case CFGDATA_OUT: r = s->cfgdata_out; break;
    case CFGCTRL: r = s->cfgctrl; break;
    case CFGSTAT: r = s->cfgstat; break;
    case DLL: r = s->dll; break;
    case AID: r = s->aid; break;
    case ID: r = s->id; break;
    default: log_bad_read(offset); break;
    }
    trace_mps2_scc_read(uint64_t(offset), r, size);
    return r;
}

/// A configuration transaction on CFGCTRL; only the oscillators answer.
void scc_cfg_transaction(MPS2SCC* s, uint32_t value) {
    // A write to CFGCTRL clears the old status even without the start bit, in which case storing
    // the register is all that follows.
    s->cfgstat = 0;
    s->cfgctrl = value & CFGCTRL_MASK;
    if (!(value & CFGCTRL_START)) {
        return;
    }
    // The transaction finishes within this write, so a guest that polls for done sees it at once.
    // For example, 0xc0100002 starts a write with function 1, device 2: cfgdata_out goes to
    // oscclk[2] and cfgctrl reads 0x40100002. With just two oscillators cfgstat would end as 3,
    // done and error.
    s->cfgstat = CFGSTAT_DONE;
    const int function = int((value >> 20) & 0x3f);
    const int device = int(value & 0xfff);
    const bool ok = function == FUNCTION_OSCCLK && uint32_t(device) < s->num_oscclk;
    if (value & CFGCTRL_WRITE) {
        trace_mps2_scc_cfg_write(function, device, s->cfgdata_out);
        if (ok) {
            s->oscclk[device] = s->cfgdata_out;
        } else {
            log_guest_error("MPS2 SCC config write: bad function %d device %d\n", function, device);
            s->cfgstat |= CFGSTAT_ERROR;
        }
    } else if (ok) {
        trace_mps2_scc_cfg_read(function, device, s->oscclk[device]);
        // A failed read leaves cfgdata_rtn at its earlier value, so the error bit is what tells
        // the guest that the data is stale.
        s->cfgdata_rtn = s->oscclk[device];
    } else {
        log_guest_error("MPS2 SCC config read: bad function %d device %d\n", function, device);
        s->cfgstat = CFGSTAT_DONE | CFGSTAT_ERROR;
    }
}

void scc_write(MPS2SCC* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_mps2_scc_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case CFG0:
        s->cfg0 = value;
        zova_set_irq(s->remap, value & 1);
        break;
    case CFG1:
        s->cfg1 = value;
        // cfg1 keeps all 32 bits; the low eight show on the LEDs.
        for (int i = 0; i < SCC_NUM_LEDS; i++) {
            led_set_state(s->led[i], (value >> i) & 1);
        }
        break;
    case CFGDATA_OUT: s->cfgdata_out = value; break;
    case CFGCTRL: scc_cfg_transaction(s, value); break;
    // With the reset value 0xffff0001, writing 0x12345678 gives 0x12ff0001.
    case DLL: s->dll = (s->dll & 0x00ffffff) | (value & 0xff000000); break;  // Only the top byte is writable.
    // Registers that can be read but not written, such as CFGSTAT, CFGDATA_RTN and ID, also land
    // here, and the write is dropped.
    default: log_bad_write(offset); break;
    }
}

constexpr MemoryRegionOps scc_ops{
    .read = hook<scc_read>,
    .write = hook<scc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void scc_reset(MPS2SCC* s) {
    trace_mps2_scc_reset();
    s->cfg0 = s->cfg0_reset;
    s->cfg1 = 0;
    s->cfg2 = 0;
    s->cfg5 = 0;
    s->cfg6 = 0;
    s->cfgdata_rtn = 0;
    s->cfgdata_out = 0;
    // By the shifts in scc_cfg_transaction this is function 1, device 0, with neither start nor
    // write set.
    s->cfgctrl = 0x00100000;
    s->cfgstat = 0;
    s->dll = 0xffff0001;
    // Copies values and size, so guest changes to the oscillators are undone and the size still
    // matches num_oscclk.
    s->oscclk = s->oscclk_reset;
    for (LEDState* led : s->led) {
        device_cold_reset(led);
    }
}

void scc_init(MPS2SCC* s) {
    memory_region_init_with_ops(&s->iomem, s, &scc_ops, s, "mps2-scc", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_out_named(s, &s->remap, "remap", 1);
}

void scc_realize(MPS2SCC* s, Error**) {
    for (int i = 0; i < SCC_NUM_LEDS; i++) {
        const std::string name = string_printf("SCC LED%d", i);
        s->led[i] = led_new_child(s, GpioPolarity::ActiveHigh, LEDColor::Green, name.c_str());
    }
    s->num_oscclk = uint32_t(s->oscclk_reset.size());
    // Gives the vector its full length before scc_reset puts in the property's values.
    s->oscclk.assign(s->num_oscclk, 0);
}

/// A guest that swapped the boot memories resumes with them swapped.
int scc_post_load(MPS2SCC* s, int) {
    // The level of the line is not among the saved fields; it follows from bit 0 of cfg0, which
    // is.
    zova_set_irq(s->remap, s->cfg0 & 1);
    return 0;
}

constexpr VMStateField scc_fields[] = {
    VMSTATE(MPS2SCC, cfg0),
    VMSTATE(MPS2SCC, cfg1),
    VMSTATE(MPS2SCC, cfg2),
    VMSTATE(MPS2SCC, cfg5),
    VMSTATE(MPS2SCC, cfg6),
    VMSTATE(MPS2SCC, cfgdata_rtn),
    VMSTATE(MPS2SCC, cfgdata_out),
    VMSTATE(MPS2SCC, cfgctrl),
    VMSTATE(MPS2SCC, cfgstat),
    VMSTATE(MPS2SCC, dll),
    VMSTATE_VARRAY(MPS2SCC, oscclk, num_oscclk),
};
constexpr VMStateDescription scc_vmstate{
    .name = "mps2-scc",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = hook<scc_post_load>,
    .fields = scc_fields,
};

constexpr Property scc_properties[] = {
    PROPERTY(MPS2SCC, cfg4, "scc-cfg4", 0),
    PROPERTY(MPS2SCC, aid, "scc-aid", 0),
    PROPERTY(MPS2SCC, id, "scc-id", 0),
    PROPERTY(MPS2SCC, cfg0_reset, "scc-cfg0", 0),
    PROPERTY_ARRAY(MPS2SCC, oscclk_reset, "oscclk", zdev_prop_uint32),
};

void scc_class_init(DeviceClass* dc) {
    dc->realize = hook<scc_realize>;
    dc->reset = hook<scc_reset>;
    dc->vmsd = &scc_vmstate;
    device_class_set_props(dc, scc_properties);
}

const TypeRegistration<MPS2SCC> scc_type{{
    .name = TYPE_MPS2_SCC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<scc_init>,
    .class_init = hook<scc_class_init>,
}};

}  // namespace
}  // namespace zova
