// The SPI block of the STM32F1/F2/F4 microcontrollers, reduced to its data register: every write of DR and every
// read of it exchanges one word on the bus. Interrupts, DMA, CRC and I2S are not modelled; their registers are
// kept so that drivers find them.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// The guest reaches nine registers through one memory region, and the data register is the one
// that does work: reading or writing it calls stm32f2xx_spi_transfer, which swaps spi_dr for the
// answer from the SSI bus before the access returns. RXNE in the status is set by a data write and
// cleared by a data read. The remaining registers hold a value, and some of them log that their
// function is not implemented or refuse writes.
constexpr const char* TYPE_STM32F2XX_SPI = "stm32f2xx-spi";

enum : hwaddr {
    STM_SPI_CR1 = 0x00,
    STM_SPI_CR2 = 0x04,
    STM_SPI_SR = 0x08,
    STM_SPI_DR = 0x0c,
    STM_SPI_CRCPR = 0x10,
    STM_SPI_RXCRCR = 0x14,
    STM_SPI_TXCRCR = 0x18,
    STM_SPI_I2SCFGR = 0x1c,
    STM_SPI_I2SPR = 0x20,
};

constexpr uint32_t STM_SPI_SR_RXNE = 1;

struct STM32F2XXSPIState : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    SSIBus* ssi = nullptr;
    uint32_t spi_cr1 = 0;
    uint32_t spi_cr2 = 0;
    uint32_t spi_sr = 0;
    // Serves both directions: the word to send before an exchange and the answer after it.
    uint32_t spi_dr = 0;
    uint32_t spi_crcpr = 0;
    uint32_t spi_rxcrcr = 0;
    uint32_t spi_txcrcr = 0;
    uint32_t spi_i2scfgr = 0;
    uint32_t spi_i2spr = 0;
};

[[maybe_unused]] constexpr ObjectCast<STM32F2XXSPIState> STM32F2XX_SPI{TYPE_STM32F2XX_SPI};

void stm32f2xx_spi_reset(STM32F2XXSPIState* s) {
    s->spi_cr1 = 0x00000000;
    s->spi_cr2 = 0x00000000;
    // RXNE is bit 0, clear in 0x0a, so no received word is announced until the first data write.
    s->spi_sr = 0x0000000a;
    s->spi_dr = 0x0000000c;
    s->spi_crcpr = 0x00000007;
    s->spi_rxcrcr = 0x00000000;
    s->spi_txcrcr = 0x00000000;
    s->spi_i2scfgr = 0x00000000;
    s->spi_i2spr = 0x00000002;
}

// The word sent is overwritten by the answer, so a caller that has a new word must store it in
// spi_dr first.
void stm32f2xx_spi_transfer(STM32F2XXSPIState* s) { s->spi_dr = ssi_transfer(s->ssi, s->spi_dr); }

uint64_t stm32f2xx_spi_read(STM32F2XXSPIState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case STM_SPI_CR1: return s->spi_cr1;
    case STM_SPI_CR2: log_unimp("stm32f2xx_spi_read: Interrupts and DMA are not implemented\n"); return s->spi_cr2;
    case STM_SPI_SR: return s->spi_sr;
    case STM_SPI_DR:
        // The exchange runs before the value is returned, so the guest gets the answer to this
        // very read. The word sent out is whatever spi_dr held, for instance the answer left by
        // the write before.
        stm32f2xx_spi_transfer(s);
        s->spi_sr &= ~STM_SPI_SR_RXNE;
        return s->spi_dr;
    case STM_SPI_CRCPR:
    case STM_SPI_RXCRCR:
    case STM_SPI_TXCRCR:
        log_unimp("stm32f2xx_spi_read: CRC is not implemented, the registers are included for compatibility\n");
        // The three registers share one log message, so the address is tested again to pick the
        // value.
        return addr == STM_SPI_CRCPR ? s->spi_crcpr : addr == STM_SPI_RXCRCR ? s->spi_rxcrcr : s->spi_txcrcr;
    case STM_SPI_I2SCFGR:
    case STM_SPI_I2SPR:
        log_unimp("stm32f2xx_spi_read: I2S is not implemented, the registers are included for compatibility\n");
        return addr == STM_SPI_I2SCFGR ? s->spi_i2scfgr : s->spi_i2spr;
    // Offsets are compared exactly: one that lies between two registers, such as 0x06, also ends
    // here and reads as 0.
    default: log_guest_error("stm32f2xx_spi_read: Bad offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

void stm32f2xx_spi_write(STM32F2XXSPIState* s, hwaddr addr, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    switch (addr) {
    case STM_SPI_CR1: s->spi_cr1 = value; return;
    case STM_SPI_CR2:
        log_unimp("stm32f2xx_spi_write: Interrupts and DMA are not implemented\n");
        s->spi_cr2 = value;
        return;
    case STM_SPI_SR: return;  // the status reflects the transfers only
    case STM_SPI_DR:
        // The order matters: the value has to be in spi_dr before the exchange, and RXNE goes on
        // only once the answer has replaced it.
        s->spi_dr = value;
        stm32f2xx_spi_transfer(s);
        s->spi_sr |= STM_SPI_SR_RXNE;
        return;
    // The value is dropped, so the register goes on reading as its reset value, 7.
    case STM_SPI_CRCPR: log_unimp("stm32f2xx_spi_write: CRC is not implemented\n"); return;
    case STM_SPI_RXCRCR:
    case STM_SPI_TXCRCR: log_guest_error("stm32f2xx_spi_write: Read only register: 0x%lx\n", uint64_t(addr)); return;
    case STM_SPI_I2SCFGR:
    // Dropped as well, so a driver reads back the reset values and not what it wrote.
    case STM_SPI_I2SPR: log_unimp("stm32f2xx_spi_write: I2S is not implemented\n"); return;
    default: log_guest_error("stm32f2xx_spi_write: Bad offset 0x%lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps stm32f2xx_spi_ops{
    .read = hook<stm32f2xx_spi_read>,
    .write = hook<stm32f2xx_spi_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void stm32f2xx_spi_init(STM32F2XXSPIState* s) {
    // The region is 0x400 bytes long while the last register is at 0x20; accesses beyond that
    // reach the default cases and are logged.
    memory_region_init_with_ops(&s->mmio, s, &stm32f2xx_spi_ops, s, TYPE_STM32F2XX_SPI, 0x400);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
    s->ssi = ssi_create_bus(s, "ssi");
}

// All nine registers are saved. No exchange can be half done at that point, since each one ends
// within the access that began it.
constexpr VMStateField stm32f2xx_spi_fields[] = {
    VMSTATE(STM32F2XXSPIState, spi_cr1),    VMSTATE(STM32F2XXSPIState, spi_cr2),
    VMSTATE(STM32F2XXSPIState, spi_sr),     VMSTATE(STM32F2XXSPIState, spi_dr),
    VMSTATE(STM32F2XXSPIState, spi_crcpr),  VMSTATE(STM32F2XXSPIState, spi_rxcrcr),
    VMSTATE(STM32F2XXSPIState, spi_txcrcr), VMSTATE(STM32F2XXSPIState, spi_i2scfgr),
    VMSTATE(STM32F2XXSPIState, spi_i2spr),
};
constexpr VMStateDescription stm32f2xx_spi_vmstate{
    .name = TYPE_STM32F2XX_SPI,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stm32f2xx_spi_fields,
};

void stm32f2xx_spi_class_init(DeviceClass* dc) {
    dc->reset = hook<stm32f2xx_spi_reset>;
    dc->vmsd = &stm32f2xx_spi_vmstate;
}

const TypeRegistration<STM32F2XXSPIState> stm32f2xx_spi_type{{
    .name = TYPE_STM32F2XX_SPI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32f2xx_spi_init>,
    .class_init = hook<stm32f2xx_spi_class_init>,
}};

}  // namespace
}  // namespace zova
