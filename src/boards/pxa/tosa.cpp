// The Sharp SL-6000 handheld: a PXA255 with the TC6393XB companion chip for its display and NAND flash, two SCOOP
// expanders for LEDs and power signals, and the board's own small devices: the reset signal, the LCD timing
// generator on the second SSP port and the audio DAC on I2C.

#include <cstdio>
#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "boards/arm/boot.h"
#include "host/block/core/drive.h"
#include "hw/arm/pxa.h"
#include "hw/display/tc6393xb.h"
#include "hw/gpio/scoop.h"
#include "hw/i2c/i2c.h"
#include "hw/ide/microdrive.h"
#include "hw/misc/led.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

constexpr hwaddr TOSA_TC6393XB_PHYS = 0x10000000;
constexpr hwaddr TOSA_SCOOP_PHYS = 0x08800000;
constexpr hwaddr TOSA_SCOOP_JC_PHYS = 0x14800040;
constexpr uint32_t TOSA_RAM = 0x04000000;
constexpr uint64_t TOSA_ROM = 0x00800000;
constexpr int TOSA_BOARD_ID = 0x208;

// PXA255 GPIO lines of the board.
constexpr int TOSA_GPIO_USB_IN = 5;
constexpr int TOSA_GPIO_nSD_DETECT = 9;
constexpr int TOSA_GPIO_ON_RESET = 19;
constexpr int TOSA_GPIO_CF_IRQ = 21;
constexpr int TOSA_GPIO_CF_CD = 13;
constexpr int TOSA_GPIO_TC6393XB_INT = 15;
constexpr int TOSA_GPIO_JC_CF_IRQ = 36;

// SCOOP lines.
constexpr int TOSA_GPIO_SD_WP = 4;  // an input of the first SCOOP
constexpr int TOSA_GPIO_BT_LED = 1;
constexpr int TOSA_GPIO_NOTE_LED = 2;
constexpr int TOSA_GPIO_CHRG_ERR_LED = 3;
constexpr int TOSA_GPIO_TC6393XB_L3V_ON = 6;
constexpr int TOSA_GPIO_WLAN_LED = 8;

constexpr uint8_t DAC_BASE = 0x4e;
constexpr int TOSA_SSP_PORT = 2;

// ---- The reset signal ----

constexpr char TYPE_TOSA_MISC_GPIO[] = "tosa-misc-gpio";

struct TosaMiscGpioState : SysBusDevice {};

void tosa_reset(TosaMiscGpioState*, int, int level) {
    if (level) {
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

void tosa_misc_gpio_init(TosaMiscGpioState* s) { zdev_init_gpio_in_named(s, hook<tosa_reset>, "reset", 1); }

const TypeRegistration<TosaMiscGpioState> tosa_misc_gpio_type{{
    .name = TYPE_TOSA_MISC_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<tosa_misc_gpio_init>,
}};

// ---- The LCD timing generator ----

constexpr char TYPE_TOSA_SSP[] = "tosa-ssp";

uint32_t tosa_ssp_transfer(SSIPeripheral*, uint32_t value) {
    error_print_fmt("TG: %u %02x\n", value >> 5, value & 0x1f);
    return 0;
}

void tosa_ssp_realize(SSIPeripheral*, Error**) {
    // Nothing to do.
}

void tosa_ssp_class_init(SSIPeripheralClass* k) {
    k->realize = tosa_ssp_realize;
    k->transfer = tosa_ssp_transfer;
}

const TypeRegistration<SSIPeripheral, SSIPeripheralClass> tosa_ssp_type{{
    .name = TYPE_TOSA_SSP,
    .parent = TYPE_SSI_PERIPHERAL,
    .class_init = hook<tosa_ssp_class_init>,
}};

// ---- The audio DAC ----

constexpr char TYPE_TOSA_DAC[] = "tosa_dac";

struct TosaDacState : I2CSlave {
    int len = 0;
    char buf[3] = {};
};

int tosa_dac_send(I2CSlave* i2c, uint8_t data) {
    auto* s = static_cast<TosaDacState*>(i2c);
    // A message is a channel and a value, and the controller may add one more byte; the rest is refused.
    if (s->len >= int(sizeof(s->buf))) {
        return 1;
    }
    s->buf[s->len++] = char(data);
    if (s->len == 2) {
        error_print_fmt("dac: channel %d value 0x%02x\n", s->buf[0], uint8_t(s->buf[1]));
    }
    return 0;
}

int tosa_dac_event(I2CSlave* i2c, i2c_event event) {
    auto* s = static_cast<TosaDacState*>(i2c);
    s->len = 0;
    switch (event) {
    case I2C_START_SEND: break;
    case I2C_START_RECV: log_unimp("tosa_dac_event: recv not supported!!!\n"); break;
    case I2C_FINISH: break;
    default: break;
    }
    return 0;
}

uint8_t tosa_dac_recv(I2CSlave*) {
    log_unimp("tosa_dac_recv: recv not supported!!!\n");
    return 0xff;
}

void tosa_dac_class_init(I2CSlaveClass* k) {
    k->event = tosa_dac_event;
    k->recv = tosa_dac_recv;
    k->send = tosa_dac_send;
}

const TypeRegistration<TosaDacState, I2CSlaveClass> tosa_dac_type{{
    .name = TYPE_TOSA_DAC,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<tosa_dac_class_init>,
}};

// ---- The board ----

struct TosaMachine : Machine {
    ~TosaMachine() { memory_region_release(&rom); }

    Pxa2xxPtr mpu;
    MemoryRegion rom;
    ArmBootInfo binfo;
};

constexpr ObjectCast<TosaMachine> TOSA_MACHINE{"tosa-machine"};

void tosa_gpio_setup(Pxa2xxState* cpu, Device* scp0, Device* scp1, TC6393xbState* tmio) {
    Device* misc_gpio = sysbus_create_simple(TYPE_TOSA_MISC_GPIO, SYSBUS_UNMAPPED);

    // MMC/SD host: the detect line is low while a card is in.
    pxa2xx_mmci_set_status_irqs(cpu->mmc, zdev_get_gpio_in(scp0, TOSA_GPIO_SD_WP),
                                zova_irq_invert(zdev_get_gpio_in(cpu->gpio, TOSA_GPIO_nSD_DETECT)));

    zdev_connect_gpio_out(cpu->gpio, TOSA_GPIO_ON_RESET, zdev_get_gpio_in_named(misc_gpio, "reset", 0));

    // PCMCIA signals: the card's interrupt and card detect; the jacket's socket has no detect line.
    pxa2xx_pcmcia_set_irq_cb(cpu->pcmcia[0], zdev_get_gpio_in(cpu->gpio, TOSA_GPIO_CF_IRQ),
                             zdev_get_gpio_in(cpu->gpio, TOSA_GPIO_CF_CD));
    pxa2xx_pcmcia_set_irq_cb(cpu->pcmcia[1], zdev_get_gpio_in(cpu->gpio, TOSA_GPIO_JC_CF_IRQ), nullptr);

    const struct {
        int line;
        LEDColor color;
        const char* description;
    } leds[] = {
        {TOSA_GPIO_BT_LED, LEDColor::Blue, "bluetooth"},
        {TOSA_GPIO_NOTE_LED, LEDColor::Green, "note"},
        {TOSA_GPIO_CHRG_ERR_LED, LEDColor::Amber, "charger-error"},
        {TOSA_GPIO_WLAN_LED, LEDColor::Green, "wlan"},
    };
    for (const auto& led : leds) {
        LEDState* dev = led_new_child(misc_gpio, GpioPolarity::ActiveHigh, led.color, led.description);
        zdev_connect_gpio_out(scp1, led.line, zdev_get_gpio_in(dev, 0));
    }

    zdev_connect_gpio_out(scp1, TOSA_GPIO_TC6393XB_L3V_ON, tc6393xb_input_line(tmio));

    zova_irq_raise(zdev_get_gpio_in(cpu->gpio, TOSA_GPIO_USB_IN));
}

// A hard disk, not a CD-ROM, on the first IDE drive goes into socket 0 as a microdrive.
void tosa_microdrive_attach(Pxa2xxState* cpu) {
    DriveInfo* dinfo = drive_get(IF_IDE, 0, 0);
    if (!dinfo || dinfo->media_cd) {
        return;
    }
    pcmcia_socket_attach(cpu->pcmcia[0], dscm1xxxx_create(dinfo));
}

void tosa_init(Machine* machine) {
    TosaMachine* tm = TOSA_MACHINE(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    tm->mpu = pxa255_init(sysmem, TOSA_RAM);
    Pxa2xxState* mpu = tm->mpu.get();

    memory_region_init_rom_migratable(&tm->rom, nullptr, "tosa.rom", TOSA_ROM, &error_fatal);
    memory_region_attach_subregion(sysmem, 0, &tm->rom);

    TC6393xbState* tmio =
        tc6393xb_create(sysmem, uint32_t(TOSA_TC6393XB_PHYS), zdev_get_gpio_in(mpu->gpio, TOSA_GPIO_TC6393XB_INT));

    Device* scp0 = sysbus_create_simple(TYPE_SCOOP, TOSA_SCOOP_PHYS);
    Device* scp1 = sysbus_create_simple(TYPE_SCOOP, TOSA_SCOOP_JC_PHYS);

    tosa_gpio_setup(mpu, scp0, scp1, tmio);

    tosa_microdrive_attach(mpu);

    i2c_slave_create_simple(pxa2xx_i2c_bus(mpu->i2c[0]), TYPE_TOSA_DAC, DAC_BASE);
    ssi_create_peripheral(mpu->ssp[TOSA_SSP_PORT - 1], TYPE_TOSA_SSP);

    tm->binfo.ram_size = TOSA_RAM;
    tm->binfo.loader_start = 0xa0000000;
    tm->binfo.board_id = TOSA_BOARD_ID;
    arm_load_kernel(mpu->cpu, machine, &tm->binfo);
    scoop_param_block_write(0xa0000a00);
}

void tosapda_machine_init(MachineClass* mc) {
    mc->desc = "Sharp SL-6000 (Tosa) PDA (PXA255)";
    mc->init = tosa_init;
    mc->block_default_type = IF_IDE;
    mc->ignore_memory_transaction_failures = true;
}

const TypeRegistration<TosaMachine, MachineClass> tosapda_type{{
    .name = "tosa-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<tosapda_machine_init>,
}};

}  // namespace
}  // namespace zova
