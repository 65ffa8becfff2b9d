// The i.MX25 PDK and the KZM boards: the i.MX25 or i.MX31 with DDR at 0x80000000 mirrored over its two banks, booted
// with an ATAG board id. The PDK has two SD card slots; the KZM adds a LAN9118 and a 16550 UART on its
// expansion bus, which share one interrupt.

#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/numbers.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "boards/imx/fsl_imx25_31.h"
#include "boards/imx/imx_board.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "hw/char/serial.h"
#include "hw/net/lan9118.h"
#include "machine/board/machine.h"
#include "machine/cpu/accel.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

constexpr uint64_t IMX25_31_MAX_RAM = 2 * FSL_IMX25_31_SDRAM_BANK_SIZE;
constexpr int IMX25_PDK_BOARD_ID = 1771;
constexpr int KZM_BOARD_ID = 1722;
constexpr hwaddr KZM_LAN9118_ADDR = 0xb6000000;
constexpr hwaddr KZM_FPGA_UART_ADDR = 0xb4001050;
constexpr int KZM_FPGA_UART_BAUDBASE = 14745600;

struct Imx25_31Machine : Machine {
    ArmBootInfo binfo;
    MemoryRegion ram_alias;
};

// What both boards do after making their SoC: check and map the RAM.
void imx25_31_map_ram(Imx25_31Machine* m) {
    board_require_ram(m);
    if (m->ram_size > IMX25_31_MAX_RAM) {
        error_report_msg("RAM size more than %s is not supported", format_size_iec(IMX25_31_MAX_RAM).c_str());
        exit(1);
    }
    fsl_imx25_31_map_sdram(m->ram, m->ram_size, &m->ram_alias, nullptr);
}

void imx25_31_boot(Imx25_31Machine* m, ARMCPU* cpu, int board_id) {
    m->binfo.ram_size = m->ram_size;
    m->binfo.loader_start = FSL_IMX25_31_SDRAM0_ADDR;
    m->binfo.board_id = board_id;
    if (!ztest_enabled()) {
        arm_load_kernel(cpu, m, &m->binfo);
    }
}

template <class T>
T* imx25_31_soc(Machine* machine, const char* type) {
    T* soc = imx_board_new_soc<T>(machine, type);
    zdev_realize(soc, nullptr, &error_fatal);
    return soc;
}

void imx25_pdk_init(Machine* machine) {
    Imx25_31Machine* m = static_cast<Imx25_31Machine*>(machine);
    FslImx25* s = imx25_31_soc<FslImx25>(machine, TYPE_FSL_IMX25);
    imx25_31_map_ram(m);
    imx_board_plug_sd_cards(s->esdhc);
    imx25_31_boot(m, s->cpu, IMX25_PDK_BOARD_ID);
}

void kzm_init(Machine* machine) {
    Imx25_31Machine* m = static_cast<Imx25_31Machine*>(machine);
    FslImx31* s = imx25_31_soc<FslImx31>(machine, TYPE_FSL_IMX31);
    imx25_31_map_ram(m);
    IRQ* expansion_irq = zdev_get_gpio_in(s->avic, FSL_IMX31_AVIC_ETHERNET_IRQ);
    if (nic_descriptions()[0].used) {
        lan9118_init(&nic_descriptions()[0], KZM_LAN9118_ADDR, expansion_irq);
    }
    if (Chardev* chr = serial_hd(2)) {
        serial_mm_init(get_system_memory_root(), KZM_FPGA_UART_ADDR, 0, expansion_irq, KZM_FPGA_UART_BAUDBASE, chr,
                       DEVICE_ENDIAN_NATIVE);
    }
    imx25_31_boot(m, s->cpu, KZM_BOARD_ID);
}

void imx25_pdk_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "ARM i.MX25 PDK board (ARM926)";
    mc->init = imx25_pdk_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_ram_id = "imx25.ram";
}

void kzm_machine_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "ARM KZM Emulation Baseboard (ARM1136)";
    mc->init = kzm_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_ram_id = "kzm.ram";
}

const TypeRegistration<Imx25_31Machine> imx25_pdk_machine_type{{
    .name = "imx25-pdk-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<imx25_pdk_machine_class_init>,
}};

const TypeRegistration<Imx25_31Machine> kzm_machine_type{{
    .name = "kzm-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<kzm_machine_class_init>,
}};

}  // namespace
}  // namespace zova
