// smbus-eeprom: 256 bytes on SMBus. A write sets the byte address and stores what follows it; a read returns bytes
// from the address on, wrapping at the end. Reset restores the board's contents, so guest writes last until then.

#include "hw/i2c/smbus_eeprom.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <memory>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/board/machine.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

struct SMBusEEPROMDevice : SMBusDevice {
    uint8_t data[SMBUS_EEPROM_SIZE] = {};
    const uint8_t* init_data = nullptr;
    /// Keeps the contents alive when the EEPROM was given a buffer of its own.
    std::shared_ptr<const uint8_t[]> init_owner;
    uint8_t offset = 0;
    bool accessed = false;
};

constexpr ObjectCast<SMBusEEPROMDevice> SMBUS_EEPROM{TYPE_SMBUS_EEPROM};

uint8_t eeprom_receive_byte(SMBusEEPROMDevice* eeprom) {
    const uint8_t val = eeprom->data[eeprom->offset++];
    eeprom->accessed = true;
    return val;
}

int eeprom_write_data(SMBusEEPROMDevice* eeprom, uint8_t* buf, uint8_t len) {
    eeprom->accessed = true;
    // The first byte is the address; the rest is stored from there on.
    eeprom->offset = buf[0];
    for (int i = 1; i < len; i++) {
        eeprom->data[eeprom->offset++] = buf[i];
    }
    return 0;
}

bool smbus_eeprom_vmstate_needed(SMBusEEPROMDevice* eeprom) {
    if (current_machine && MACHINE_GET_CLASS(current_machine)->smbus_no_migration_support) {
        return false;
    }
    return eeprom->accessed || smbus_vmstate_needed(eeprom);
}

constexpr VMStateField smbus_eeprom_fields[] = {
    VMSTATE_PARENT_NAMED(SMBusEEPROMDevice, SMBusDevice, vmstate_smbus_device, "smbusdev"),
    VMSTATE(SMBusEEPROMDevice, data),
    VMSTATE(SMBusEEPROMDevice, offset),
    VMSTATE(SMBusEEPROMDevice, accessed),
};

constexpr VMStateDescription vmstate_smbus_eeprom{
    .name = TYPE_SMBUS_EEPROM,
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<smbus_eeprom_vmstate_needed>,
    .fields = smbus_eeprom_fields,
};

void smbus_eeprom_reset(SMBusEEPROMDevice* eeprom) {
    memcpy(eeprom->data, eeprom->init_data, SMBUS_EEPROM_SIZE);
    eeprom->offset = 0;
}

void smbus_eeprom_realize(SMBusEEPROMDevice* eeprom, Error** errp) {
    if (!eeprom->init_data) {
        error_set_msg(errp, "init_data cannot be NULL");
        return;
    }
    smbus_eeprom_reset(eeprom);
}

void smbus_eeprom_class_init(SMBusDeviceClass* sc) {
    sc->realize = hook<smbus_eeprom_realize>;
    sc->reset = hook<smbus_eeprom_reset>;
    sc->receive_byte = hook<eeprom_receive_byte>;
    sc->write_data = hook<eeprom_write_data>;
    sc->vmsd = &vmstate_smbus_eeprom;
    // The contents can only be given in code.
    sc->user_creatable = false;
}

const TypeRegistration<SMBusEEPROMDevice, SMBusDeviceClass> smbus_eeprom_type{{
    .name = TYPE_SMBUS_EEPROM,
    .parent = TYPE_SMBUS_DEVICE,
    .class_init = hook<smbus_eeprom_class_init>,
}};

SMBusEEPROMDevice* smbus_eeprom_new(uint8_t address, const uint8_t* eeprom_buf) {
    SMBusEEPROMDevice* eeprom = SMBUS_EEPROM(i2c_slave_new(TYPE_SMBUS_EEPROM, address));
    eeprom->init_data = eeprom_buf;
    return eeprom;
}

}  // namespace

void smbus_eeprom_init_one(I2CBus* bus, uint8_t address, const uint8_t* eeprom_buf) {
    i2c_slave_realize_and_unref(smbus_eeprom_new(address, eeprom_buf), bus, &error_fatal);
}

void smbus_eeprom_init(I2CBus* bus, int nb_eeprom, std::span<const uint8_t> eeprom_spd) {
    assert(nb_eeprom >= 0 && nb_eeprom <= SMBUS_EEPROM_MAX);
    constexpr size_t total = SMBUS_EEPROM_MAX * SMBUS_EEPROM_SIZE;
    assert(eeprom_spd.size() <= total);
    std::shared_ptr<uint8_t[]> eeprom_buf(new uint8_t[total]());
    std::copy(eeprom_spd.begin(), eeprom_spd.end(), eeprom_buf.get());
    for (int i = 0; i < nb_eeprom; i++) {
        SMBusEEPROMDevice* eeprom = smbus_eeprom_new(uint8_t(0x50 + i), eeprom_buf.get() + i * SMBUS_EEPROM_SIZE);
        eeprom->init_owner = eeprom_buf;
        i2c_slave_realize_and_unref(eeprom, bus, &error_fatal);
    }
}

std::vector<uint8_t> spd_data_generate(SDRAMType type, uint64_t ram_size) {
    // The smallest and largest bank of each type, as log2 of MiB.
    int min_log2 = 0;
    int max_log2 = 0;
    switch (type) {
    case SDR: min_log2 = 2, max_log2 = 9; break;
    case DDR: min_log2 = 5, max_log2 = 12; break;
    case DDR2: min_log2 = 7, max_log2 = 14; break;
    default: assert(!"spd_data_generate: unknown memory type");
    }
    const uint64_t size_mib = ram_size >> 20;
    assert(size_mib != 0);
    int sz_log2 = 63 - std::countl_zero(size_mib);
    assert(size_mib == uint64_t(1) << sz_log2 && sz_log2 >= min_log2);
    int nbanks = 1;
    while (sz_log2 > max_log2 && nbanks < 8) {
        sz_log2--;
        nbanks *= 2;
    }
    assert(size_mib == (uint64_t(1) << sz_log2) * uint64_t(nbanks));
    // Two banks where the size allows it.
    if (nbanks == 1 && sz_log2 > min_log2) {
        sz_log2--;
        nbanks++;
    }
    const uint16_t density = uint16_t(1u << (sz_log2 - 2));
    uint8_t density_byte = 0;
    switch (type) {
    case DDR2: density_byte = uint8_t((density & 0xe0) | ((density >> 8) & 0x1f)); break;
    case DDR: density_byte = uint8_t((density & 0xf8) | ((density >> 8) & 0x07)); break;
    default: density_byte = uint8_t(density & 0xff); break;
    }

    std::vector<uint8_t> spd(SMBUS_EEPROM_SIZE, 0);
    spd[0] = 128;  // bytes used
    spd[1] = 8;    // log2 of the EEPROM size
    spd[2] = type;
    spd[3] = 13;  // row address bits
    spd[4] = 10;  // column address bits
    spd[5] = uint8_t(type == DDR2 ? nbanks - 1 : nbanks);
    spd[6] = 64;                        // module data width
    spd[8] = 4;                         // interface voltage level
    spd[9] = 0x25;                      // cycle time at the highest CAS latency
    spd[10] = 1;                        // access time
    spd[12] = 0x82;                     // refresh rate and type
    spd[13] = 8;                        // primary SDRAM width
    spd[15] = type == DDR2 ? 0 : 1;     // minimum clock delay for random column access
    spd[16] = 12;                       // burst lengths supported
    spd[17] = 4;                        // banks per SDRAM device
    spd[18] = 12;                       // CAS latencies supported
    spd[19] = type == DDR2 ? 0 : 1;     // CS latency
    spd[20] = 2;                        // WE latency, or the DIMM type
    spd[21] = type == DDR2 ? 0 : 0x20;  // module attributes
    spd[23] = 0x12;                     // cycle time at medium CAS latency
    spd[27] = 20;                       // minimum row precharge time
    spd[28] = 15;                       // minimum row-active to row-active delay
    spd[29] = 20;                       // minimum RAS to CAS delay
    spd[30] = 45;                       // minimum active to precharge time
    spd[31] = density_byte;
    spd[32] = 20;  // address and command setup time
    spd[33] = 8;   // address and command hold time
    spd[34] = 20;  // data input setup time
    spd[35] = 8;   // data input hold time
    uint8_t sum = 0;
    for (int i = 0; i < 63; i++) {
        sum = uint8_t(sum + spd[i]);
    }
    spd[63] = sum;
    return spd;
}

}  // namespace zova
