// The 93xx Microwire EEPROM. A command is a start bit, a two-bit opcode and the address, clocked in on rising
// edges while chip select is high; a read then clocks out a dummy zero and the word, most significant bit
// first. Writes and erases take effect when chip select drops, and only after a write enable.

#include "hw/nvram/eeprom93xx.h"
#include "base/util/error_report.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/util/hook.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/device.h"

namespace zova {
namespace {

constexpr int OLD_VERSION = 20061112;
constexpr int VERSION = 20061113;

// Streams of the old version carry the size in one byte.
int get_uint16_from_uint8(ZOVAFile* f, uint16_t* value) {
    *value = zova_file_get_byte(f);
    return 0;
}

int put_unused(ZOVAFile*, uint16_t*) {
    error_print_fmt("uint16_from_uint8 is used only for backwards compatibility.\n");
    error_print_fmt("Never should be used to write a new state.\n");
    exit(0);
}

constexpr auto vmstate_hack_uint16_from_uint8 = vmstate_info<get_uint16_from_uint8, put_unused>("uint16_from_uint8");

bool is_old_version(void*, int version_id) { return version_id == OLD_VERSION; }

uint8_t eeprom93xx_addrbits(size_t words) { return words <= 64 ? 6 : 8; }

// A stream of another part would size and index the words of this one: old streams carry the size itself.
bool eeprom93xx_size_matches(const Eeprom93xxState* eeprom, int) {
    return eeprom->size == eeprom->contents.size() && eeprom->addrbits == eeprom93xx_addrbits(eeprom->contents.size());
}

int eeprom93xx_post_load(Eeprom93xxState* eeprom, int) { return eeprom->address < eeprom->size ? 0 : -EINVAL; }

constexpr VMStateField eeprom93xx_fields[] = {
    VMSTATE(Eeprom93xxState, tick),
    VMSTATE(Eeprom93xxState, address),
    VMSTATE(Eeprom93xxState, command),
    VMSTATE(Eeprom93xxState, writable),
    VMSTATE(Eeprom93xxState, eecs),
    VMSTATE(Eeprom93xxState, eesk),
    VMSTATE(Eeprom93xxState, eedo),
    VMSTATE(Eeprom93xxState, addrbits),
    VMSTATE_AS(Eeprom93xxState, size, vmstate_hack_uint16_from_uint8).when(is_old_version),
    VMSTATE_UNUSED(1).when(is_old_version),
    VMSTATE_EQUAL(Eeprom93xxState, size).since(VERSION),
    VMSTATE_VALIDATE("size and address width of the part", hook<eeprom93xx_size_matches>),
    VMSTATE(Eeprom93xxState, data),
    VMSTATE(Eeprom93xxState, contents),
};

}  // namespace

const VMStateDescription vmstate_eeprom93xx{
    .name = "eeprom",
    .version_id = VERSION,
    .minimum_version_id = OLD_VERSION,
    .post_load = hook<eeprom93xx_post_load>,
    .fields = eeprom93xx_fields,
};

void eeprom93xx_wire_step(Eeprom93xxState* eeprom, int eecs, int eesk, int eedi) {
    uint8_t tick = eeprom->tick;
    uint8_t eedo = eeprom->eedo;
    uint16_t address = eeprom->address;
    uint8_t command = eeprom->command;
    const unsigned addrbits = eeprom->addrbits;

    if (!eeprom->eecs && eecs) {
        // A new command begins.
        tick = 0;
        command = 0;
        address = 0;
    } else if (eeprom->eecs && !eecs) {
        // The command ends; the output floats high.
        eedo = 1;
        if (eeprom->writable) {
            const uint8_t subcommand = uint8_t(address >> (addrbits - 2));
            if (command == 0 && subcommand == 2) {
                for (uint16_t& word : eeprom->contents) {
                    word = 0xffff;
                }
            } else if (command == 3) {
                eeprom->contents[address] = 0xffff;
            } else if (tick >= addrbits + 20) {
                if (command == 1) {
                    eeprom->contents[address] &= eeprom->data;
                } else if (command == 0 && subcommand == 1) {
                    for (uint16_t& word : eeprom->contents) {
                        word &= eeprom->data;
                    }
                }
            }
        }
    } else if (eecs && !eeprom->eesk && eesk) {
        // A rising clock edge within a command.
        if (tick == 0) {
            // A leading 1 is the start bit.
            tick = eedi == 0 ? 1 : 2;
        } else if (tick == 1) {
            if (eedi) {
                tick++;
            }
        } else if (tick < 2 + 2) {
            tick++;
            command = uint8_t((command << 1) | eedi);
        } else if (tick < 2 + 2 + addrbits) {
            tick++;
            address = uint16_t((address << 1) | eedi);
            if (tick == 2 + 2 + addrbits) {
                address = address % eeprom->size;
                if (command == 0) {
                    const uint8_t subcommand = uint8_t(address >> (addrbits - 2));
                    if (subcommand == 0) {
                        eeprom->writable = 0;
                    } else if (subcommand == 3) {
                        eeprom->writable = 1;
                    }
                    // Write all and erase all act when chip select drops.
                } else if (command == 2) {
                    eeprom->data = eeprom->contents[address];
                    eedo = 0;  // the dummy zero
                } else {
                    eeprom->data = eeprom->contents[address];
                }
            }
        } else if (tick < 2 + 2 + addrbits + 16) {
            tick++;
            if (command == 2) {
                eedo = (eeprom->data & 0x8000) != 0;
            }
            eeprom->data = uint16_t((eeprom->data << 1) + eedi);
        }
    }
    eeprom->tick = tick;
    eeprom->eecs = uint8_t(eecs);
    eeprom->eesk = uint8_t(eesk);
    eeprom->eedo = eedo;
    eeprom->address = uint8_t(address);
    eeprom->command = command;
}

uint16_t eeprom93xx_data_out(const Eeprom93xxState* eeprom) { return eeprom->eedo; }

Eeprom93xxState* eeprom93xx_new(Device* dev, uint16_t nwords) {
    uint8_t addrbits;
    switch (nwords) {
    case 16:
    case 64: addrbits = 6; break;
    case 128:
    case 256: addrbits = 8; break;
    default: assert(!"Unsupported EEPROM size, fallback to 64 words!"); abort();
    }
    auto* eeprom = new Eeprom93xxState;
    eeprom->size = nwords;
    eeprom->addrbits = addrbits;
    eeprom->eedo = 1;
    eeprom->contents.assign(nwords, 0);
    vmstate_register(dev, 0, &vmstate_eeprom93xx, eeprom);
    return eeprom;
}

void eeprom93xx_free(Device* dev, Eeprom93xxState* eeprom) {
    vmstate_deregister(dev, &vmstate_eeprom93xx, eeprom);
    delete eeprom;
}

uint16_t* eeprom93xx_contents(Eeprom93xxState* eeprom) { return eeprom->contents.data(); }

}  // namespace zova
