// The Stellaris analogue-to-digital converter: four sample sequencers, each with a 16-entry FIFO, which take a
// sample when the timer triggers them. There are no analogue inputs: the samples are pseudo-random values near
// the middle of the range.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Feeds made-up samples through four FIFOs and reports them by interrupt. The trigger input visits
// the sequencers, and those that are active and set to the timer source get a sample pushed and
// their raw status bit set. The guest drains a FIFO through that sequencer's register block, while
// overflow and underflow are noted in two sticky status words. The interrupt lines are derived
// from raw status and mask alone, so code that changes either must call stellaris_adc_update
// afterwards.
constexpr int ADC_SEQUENCERS = 4;
constexpr int ADC_FIFO_DEPTH = 16;

enum Reg : hwaddr {
    ADC_ACTSS = 0x00,
    ADC_RIS = 0x04,
    ADC_IM = 0x08,
    ADC_ISC = 0x0c,
    ADC_OSTAT = 0x10,
    ADC_EMUX = 0x14,
    ADC_USTAT = 0x18,
    ADC_SSPRI = 0x20,
    ADC_PSSI = 0x28,
    ADC_SAC = 0x30,
    ADC_SS0 = 0x40,  // the sequencers' registers, 0x20 apart
};

// Offsets within one sequencer's block. Device offset 0x68 is 0x28 past ADC_SS0, hence sequencer
// 1, register 0x08, its FIFO.
enum SeqReg : hwaddr { SSMUX = 0x00, SSCTL = 0x04, SSFIFO = 0x08, SSFSTAT = 0x0c };

constexpr uint32_t FIFO_EMPTY = 1u << 8;
constexpr uint32_t FIFO_FULL = 1u << 12;
constexpr uint32_t EMUX_TIMER = 5;

// Equal read and write indices can mean either empty or full, so the two flag bits decide. The
// guest reads state as it is, so its layout is part of the register interface.
struct StellarisAdcFifo {
    uint32_t state = FIFO_EMPTY;  // bits 0-3 read index, 4-7 write index, then the empty and full bits
    uint32_t data[ADC_FIFO_DEPTH] = {};
};

struct StellarisAdc : SysBusDevice {
    MemoryRegion iomem;
    uint32_t actss = 0;
    uint32_t ris = 0;
    uint32_t im = 0;
    uint32_t emux = 0;
    uint32_t ostat = 0;
    uint32_t ustat = 0;
    uint32_t sspri = 0;
    uint32_t sac = 0;
    StellarisAdcFifo fifo[ADC_SEQUENCERS];
    uint32_t ssmux[ADC_SEQUENCERS] = {};
    uint32_t ssctl[ADC_SEQUENCERS] = {};
    // State of the sample generator, shared by the four sequencers and saved with the device so
    // that the sequence continues after loading.
    uint32_t noise = 0;
    IRQ* irq[ADC_SEQUENCERS] = {};
};

// Takes the oldest sample and advances the read index, which wraps from 15 to 0. With one sample
// queued, state goes from 0x010 to 0x111: both indices at 1 and the empty bit set.
uint32_t stellaris_adc_fifo_read(StellarisAdc* s, int n) {
    StellarisAdcFifo& f = s->fifo[n];
    const unsigned tail = f.state & 0xf;
    if (f.state & FIFO_EMPTY) {
        // An empty FIFO records the underflow and returns whatever the slot last held; the indices
        // do not move.
        s->ustat |= 1u << n;
        return f.data[tail];
    }
    const uint32_t value = f.data[tail];
    const unsigned next = (tail + 1) & 0xf;
    // Removing a sample makes room, so the full bit goes along with the old read index.
    f.state = (f.state & ~(0xfu | FIFO_FULL)) | next;
    if (next == ((f.state >> 4) & 0xf)) {
        f.state |= FIFO_EMPTY;
    }
    return value;
}

void stellaris_adc_fifo_write(StellarisAdc* s, int n, uint32_t value) {
    StellarisAdcFifo& f = s->fifo[n];
    // A full FIFO drops the sample and records the overflow.
    if (f.state & FIFO_FULL) {
        s->ostat |= 1u << n;
        return;
    }
    const unsigned head = (f.state >> 4) & 0xf;
    // From empty, the first write turns state 0x100 into 0x010. After 16 writes with no read the
    // write index is back at 0, meets the read index and gives 0x1000, full.
    f.data[head] = value;
    const unsigned next = (head + 1) & 0xf;
    f.state = (f.state & ~(0xf0u | FIFO_EMPTY)) | next << 4;
    if ((f.state & 0xf) == next) {
        f.state |= FIFO_FULL;
    }
}

// Line n is high while bit n is set in both raw status and mask. Setting the level outright lets
// the same function raise and lower.
void stellaris_adc_update(StellarisAdc* s) {
    for (int n = 0; n < ADC_SEQUENCERS; n++) {
        zova_set_irq(s->irq[n], (s->ris & s->im & (1u << n)) != 0);
    }
}

// Every call of the trigger takes a sample, whatever the level.
void stellaris_adc_trigger(StellarisAdc* s, int, int) {
    for (int n = 0; n < ADC_SEQUENCERS; n++) {
        // Each sequencer has four source bits in emux: the value 0x0050 puts sequencer 1 on the
        // timer and leaves the other three off it.
        if (!(s->actss & (1u << n)) || ((s->emux >> (4 * n)) & 0xf) != EMUX_TIMER) {
            continue;
        }
        // A pseudo-random value, as the inputs are not connected to anything.
        s->noise = s->noise * 314159 + 1;
        // Three bits of the generator give values from 0x200 to 0x207. Starting from 0, the first
        // two samples are 0x200 and 0x204.
        stellaris_adc_fifo_write(s, n, 0x200 + ((s->noise >> 16) & 7));
        // The status bit is set even when the FIFO was full and dropped the sample.
        s->ris |= 1u << n;
        stellaris_adc_update(s);
    }
}

uint64_t stellaris_adc_read(StellarisAdc* s, hwaddr offset, unsigned) {
    // Decodes the four blocks from 0x40 to 0xbf. An offset in a block that matches no register
    // falls through to the switch below, which logs it and returns 0.
    if (offset >= ADC_SS0 && offset < ADC_SS0 + 0x20 * ADC_SEQUENCERS) {
        const int n = int((offset - ADC_SS0) >> 5);
        switch ((offset - ADC_SS0) & 0x1f) {
        case SSMUX: return s->ssmux[n];
        case SSCTL: return s->ssctl[n];
        // This is the one read that changes state: it consumes a sample or marks an underflow.
        case SSFIFO: return stellaris_adc_fifo_read(s, n);
        case SSFSTAT: return s->fifo[n].state;
        default: break;
        }
    }
    switch (offset) {
    case ADC_ACTSS: return s->actss;
    case ADC_RIS: return s->ris;
    case ADC_IM: return s->im;
    // Reads as the masked status, while a write to the same offset clears raw bits.
    case ADC_ISC: return s->ris & s->im;
    case ADC_OSTAT: return s->ostat;
    case ADC_EMUX: return s->emux;
    case ADC_USTAT: return s->ustat;
    case ADC_SSPRI: return s->sspri;
    case ADC_SAC: return s->sac;
    default: log_guest_error("stellaris_adc: read at bad offset 0x%x\n", unsigned(offset)); return 0;
    }
}

void stellaris_adc_write(StellarisAdc* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    if (offset >= ADC_SS0 && offset < ADC_SS0 + 0x20 * ADC_SEQUENCERS) {
        const int n = int((offset - ADC_SS0) >> 5);
        switch ((offset - ADC_SS0) & 0x1f) {
        // Keeps the low two bits of each 4-bit field, so 0x47 is stored as 0x03. These cases
        // return without updating the lines because they touch neither status nor mask.
        case SSMUX: s->ssmux[n] = value & 0x33333333; return;
        case SSCTL:
            // Values other than 6 are logged but stored all the same, so they read back.
            if (value != 6) {
                log_unimp("ADC: Unimplemented sequence %lx\n", uint64_t(value));
            }
            s->ssctl[n] = value;
            return;
        default: break;
        }
    }
    switch (offset) {
    case ADC_ACTSS: s->actss = value & 0xf; break;
    case ADC_IM: s->im = value; break;
    // Writing 1 clears a raw status bit and writing 0 keeps it; the update at the end then lowers
    // the line. The overflow and underflow words clear in the same way.
    case ADC_ISC: s->ris &= ~value; break;
    case ADC_OSTAT: s->ostat &= ~value; break;
    case ADC_EMUX: s->emux = value; break;
    case ADC_USTAT: s->ustat &= ~value; break;
    case ADC_SSPRI: s->sspri = value; break;
    case ADC_PSSI: log_unimp("ADC: sample initiate unimplemented\n"); break;
    case ADC_SAC: s->sac = value; break;
    default: log_guest_error("stellaris_adc: write at bad offset 0x%x\n", unsigned(offset)); break;
    }
    // Run for all registers of this switch, though just the mask and the status clear can change a
    // line.
    stellaris_adc_update(s);
}

constexpr MemoryRegionOps stellaris_adc_ops{
    .read = hook<stellaris_adc_read>,
    .write = hook<stellaris_adc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void stellaris_adc_init(StellarisAdc* s) {
    // The loop needs references, since the address of the member itself is registered.
    // Registration order makes interrupt n belong to sequencer n.
    for (IRQ*& irq : s->irq) {
        sysbus_init_irq(s, &irq);
    }
    memory_region_init_with_ops(&s->iomem, s, &stellaris_adc_ops, s, "adc", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // A single trigger input serves all sequencers; actss and emux decide which of them respond.
    zdev_init_gpio_in(s, hook<stellaris_adc_trigger>, 1);
}

// The FIFO indices come from the stream: they stay four bits wide, and data[] has sixteen entries.
constexpr VMStateField stellaris_adc_fields[] = {
    VMSTATE(StellarisAdc, actss),         VMSTATE(StellarisAdc, ris),           VMSTATE(StellarisAdc, im),
    VMSTATE(StellarisAdc, emux),          VMSTATE(StellarisAdc, ostat),         VMSTATE(StellarisAdc, ustat),
    VMSTATE(StellarisAdc, sspri),         VMSTATE(StellarisAdc, sac),           VMSTATE(StellarisAdc, fifo[0].state),
    VMSTATE(StellarisAdc, fifo[0].data),  VMSTATE(StellarisAdc, ssmux[0]),      VMSTATE(StellarisAdc, ssctl[0]),
    VMSTATE(StellarisAdc, fifo[1].state), VMSTATE(StellarisAdc, fifo[1].data),  VMSTATE(StellarisAdc, ssmux[1]),
    VMSTATE(StellarisAdc, ssctl[1]),      VMSTATE(StellarisAdc, fifo[2].state), VMSTATE(StellarisAdc, fifo[2].data),
    VMSTATE(StellarisAdc, ssmux[2]),      VMSTATE(StellarisAdc, ssctl[2]),      VMSTATE(StellarisAdc, fifo[3].state),
    VMSTATE(StellarisAdc, fifo[3].data),  VMSTATE(StellarisAdc, ssmux[3]),      VMSTATE(StellarisAdc, ssctl[3]),
    VMSTATE(StellarisAdc, noise),
};

constexpr VMStateDescription stellaris_adc_vmstate{
    .name = "stellaris_adc",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stellaris_adc_fields,
};

void stellaris_adc_class_init(DeviceClass* dc, void*) { dc->vmsd = &stellaris_adc_vmstate; }

// There is no realize step: lines, register window and trigger input all exist once the instance
// is initialised.
const TypeRegistration<StellarisAdc> stellaris_adc_type{{
    .name = "stellaris-adc",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stellaris_adc_init>,
    .class_init = hook<stellaris_adc_class_init>,
}};

}  // namespace
}  // namespace zova
