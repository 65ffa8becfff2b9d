// The Zipit Z2 handheld: a PXA270 with 8 MiB of NOR flash, a keypad, an LCD controlled over the second SSP port,
// a battery gauge and a WM8750 codec on I2C. The LCD's control interface and the gauge are the board's own
// devices.

#include <array>
#include <cstdio>
#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "hw/arm/pxa.h"
#include "hw/audio/wm8750.h"
#include "hw/block/pflash_cfi01.h"
#include "hw/i2c/i2c.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr uint32_t Z2_RAM_SIZE = 0x02000000;
constexpr hwaddr Z2_FLASH_BASE = 0x00000000;
constexpr uint64_t Z2_FLASH_SIZE = 0x00800000;
constexpr uint32_t Z2_SECTOR_SIZE = 64 * KiB;
constexpr int Z2_BOARD_ID = 0x6dd;
constexpr int Z2_GPIO_LCD_CS = 88;
constexpr int Z2_GPIO_SD_DETECT = 96;
constexpr int Z2_LCD_SSP_PORT = 2;
constexpr uint8_t Z2_AER915_ADDR = 0x55;
constexpr uint8_t Z2_WM8750_ADDR = 0x1b;

// Where each host key lies on the keypad, by its set-1 code.
constexpr std::array<Keymap, 0x100> map = [] {
    std::array<Keymap, 0x100> keys{};
    for (Keymap& key : keys) {
        key = {-1, -1};
    }
    constexpr struct {
        uint8_t code;
        int8_t column;
        int8_t row;
    } placed[] = {
        {0x01, 4, 0}, {0x0c, 1, 6}, {0x0d, 0, 6}, {0x0e, 6, 3}, {0x0f, 5, 0}, {0x10, 1, 1}, {0x11, 2, 1}, {0x12, 3, 1},
        {0x13, 4, 1}, {0x14, 5, 1}, {0x15, 6, 1}, {0x16, 7, 1}, {0x17, 1, 2}, {0x18, 2, 2}, {0x19, 3, 2}, {0x1c, 1, 5},
        {0x1d, 4, 5}, {0x1e, 4, 2}, {0x1f, 5, 2}, {0x20, 6, 2}, {0x21, 7, 2}, {0x22, 1, 3}, {0x23, 2, 3}, {0x24, 3, 3},
        {0x25, 4, 3}, {0x26, 5, 3}, {0x27, 7, 4}, {0x2a, 3, 5}, {0x2c, 7, 3}, {0x2d, 1, 4}, {0x2e, 2, 4}, {0x2f, 3, 4},
        {0x30, 4, 4}, {0x31, 5, 4}, {0x32, 6, 4}, {0x33, 6, 5}, {0x34, 7, 5}, {0x38, 2, 5}, {0x39, 5, 5}, {0x3b, 0, 0},
        {0x3c, 6, 0}, {0x3d, 7, 0}, {0xc7, 1, 0}, {0xc8, 0, 1}, {0xc9, 2, 0}, {0xcb, 0, 3}, {0xcd, 0, 4}, {0xcf, 0, 5},
        {0xd0, 0, 2}, {0xd1, 3, 0},
    };
    for (const auto& key : placed) {
        keys[key.code] = {key.column, key.row};
    }
    return keys;
}();

// ---- The LCD's control interface ----

constexpr char TYPE_ZIPIT_LCD[] = "zipit-lcd";

struct ZipitLcd : SSIPeripheral {
    int32_t selected = 0;
    int32_t enabled = 0;
    uint8_t buf[3] = {};
    uint32_t cur_reg = 0;
    int32_t pos = 0;
};

// A command is three bytes: 0x74 and a register to pick it, or 0x76 and a 16-bit value to write to it.
uint32_t zipit_lcd_transfer(ZipitLcd* z, uint32_t value) {
    if (z->selected) {
        z->buf[z->pos] = uint8_t(value & 0xff);
        z->pos++;
    }
    if (z->pos == 3) {
        switch (z->buf[0]) {
        case 0x74: z->cur_reg = z->buf[2]; break;
        case 0x76: {
            const uint16_t val = uint16_t((z->buf[1] << 8) | z->buf[2]);
            if (z->cur_reg == 0x22 && val == 0x0000) {
                z->enabled = 1;
                error_print_fmt("%s: LCD enabled\n", "zipit_lcd_transfer");
            } else if (z->cur_reg == 0x10 && val == 0x0000) {
                z->enabled = 0;
                error_print_fmt("%s: LCD disabled\n", "zipit_lcd_transfer");
            }
            break;
        }
        default: break;
        }
        z->pos = 0;
    }
    return 0;
}

void zipit_lcd_realize(ZipitLcd* z, Error**) {
    z->buf[0] = z->buf[1] = z->buf[2] = 0;
    z->pos = 0;
    z->selected = 0;
    z->enabled = 0;
}

// The next byte is stored at `pos`, which a stream must not be able to move past the buffer.
int zipit_lcd_post_load(ZipitLcd* z, int) { return z->pos >= 0 && z->pos < 3 ? 0 : -22; }

constexpr VMStateField zipit_lcd_fields[] = {
    VMSTATE_PARENT(ZipitLcd, SSIPeripheral, vmstate_ssi_peripheral),
    VMSTATE(ZipitLcd, selected),
    VMSTATE(ZipitLcd, enabled),
    VMSTATE_BUFFER(ZipitLcd, buf),
    VMSTATE(ZipitLcd, cur_reg),
    VMSTATE(ZipitLcd, pos),
};
constexpr VMStateDescription vmstate_zipit_lcd_state{
    .name = TYPE_ZIPIT_LCD,
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<zipit_lcd_post_load>,
    .fields = zipit_lcd_fields,
};

void zipit_lcd_class_init(SSIPeripheralClass* k) {
    k->realize = hook<zipit_lcd_realize>;
    k->transfer = hook<zipit_lcd_transfer>;
    k->vmsd = &vmstate_zipit_lcd_state;
}

// ---- The battery gauge ----

constexpr char TYPE_AER915[] = "aer915";

struct Aer915State : I2CSlave {
    int32_t len = 0;
    uint8_t buf[3] = {};
};

int aer915_send(Aer915State* s, uint8_t data) {
    // Three bytes at most; a longer message is refused rather than stored.
    if (s->len >= int32_t(sizeof(s->buf))) {
        return 1;
    }
    s->buf[s->len] = data;
    s->len++;
    return 0;
}

int aer915_event(Aer915State* s, i2c_event event) {
    switch (event) {
    case I2C_START_SEND: s->len = 0; break;
    case I2C_START_RECV: break;
    case I2C_FINISH: break;
    default: break;
    }
    return 0;
}

// The register written last: 2 reads the battery level, which is a fixed one.
uint8_t aer915_recv(Aer915State* s) {
    switch (s->buf[0]) {
    case 2: return 0xf0;
    default: return 0;
    }
}

int aer915_post_load(Aer915State* s, int) { return s->len >= 0 && s->len <= 3 ? 0 : -22; }

constexpr VMStateField aer915_fields[] = {
    VMSTATE(Aer915State, len),
    VMSTATE_BUFFER(Aer915State, buf),
};
constexpr VMStateDescription vmstate_aer915_state{
    .name = TYPE_AER915,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<aer915_post_load>,
    .fields = aer915_fields,
};

void aer915_class_init(I2CSlaveClass* k) {
    k->event = hook<aer915_event>;
    k->recv = hook<aer915_recv>;
    k->send = hook<aer915_send>;
    k->vmsd = &vmstate_aer915_state;
}

// ---- The board ----

struct Z2Machine : Machine {
    Pxa2xxPtr mpu;
    ArmBootInfo binfo;
};

constexpr ObjectCast<Z2Machine> Z2_MACHINE{"z2-machine"};

void z2_register_types() {
    type_register<Aer915State, I2CSlaveClass>({
        .name = TYPE_AER915,
        .parent = TYPE_I2C_SLAVE,
        .class_init = hook<aer915_class_init>,
    });
    type_register<ZipitLcd, SSIPeripheralClass>({
        .name = TYPE_ZIPIT_LCD,
        .parent = TYPE_SSI_PERIPHERAL,
        .class_init = hook<zipit_lcd_class_init>,
    });
}

void z2_init(Machine* machine) {
    Z2Machine* z2 = Z2_MACHINE(machine);

    // Set up the CPU.
    z2->mpu = pxa270_init(get_system_memory_root(), Z2_RAM_SIZE, machine->cpu_type.c_str());
    Pxa2xxState* mpu = z2->mpu.get();

    DriveInfo* dinfo = drive_get(IF_PFLASH, 0, 0);
    if (!pflash_cfi01_register(Z2_FLASH_BASE, "z2.flash0", Z2_FLASH_SIZE, dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr,
                               Z2_SECTOR_SIZE, 4, 0, 0, 0, 0, 0)) {
        error_report_msg("Error registering flash memory");
        exit(1);
    }

    // Set up the keypad.
    pxa27x_register_keypad(mpu->kp.get(), map.data(), int(map.size()));

    // MMC/SD host: there is no write-protect line.
    pxa2xx_mmci_set_status_irqs(mpu->mmc, nullptr, zdev_get_gpio_in(mpu->gpio, Z2_GPIO_SD_DETECT));

    z2_register_types();
    auto* z2_lcd = static_cast<ZipitLcd*>(ssi_create_peripheral(mpu->ssp[Z2_LCD_SSP_PORT - 1], TYPE_ZIPIT_LCD));

    I2CBus* bus = pxa2xx_i2c_bus(mpu->i2c[0]);
    i2c_slave_create_simple(bus, TYPE_AER915, Z2_AER915_ADDR);
    I2CSlave* wm = i2c_slave_create_simple(bus, "wm8750", Z2_WM8750_ADDR);
    mpu->i2s->to_codec = {wm8750_take_sample, wm};
    mpu->i2s->from_codec = {wm8750_give_sample, wm};
    wm8750_set_data_request_cb(wm, mpu->i2s->data_req);

    // The LCD is selected while its chip-select line is low.
    zdev_connect_gpio_out(mpu->gpio, Z2_GPIO_LCD_CS,
                          zova_allocate_irq([z2_lcd](int, int level) { z2_lcd->selected = !level; }, 0));

    z2->binfo.ram_size = Z2_RAM_SIZE;
    z2->binfo.loader_start = 0xa0000000;
    z2->binfo.board_id = Z2_BOARD_ID;
    arm_load_kernel(mpu->cpu, machine, &z2->binfo);
}

void z2_machine_init(MachineClass* mc) {
    mc->desc = "Zipit Z2 (PXA27x)";
    mc->init = z2_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("pxa270-c5");
}

const TypeRegistration<Z2Machine, MachineClass> z2_machine_type{{
    .name = "z2-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<z2_machine_init>,
}};

}  // namespace
}  // namespace zova
