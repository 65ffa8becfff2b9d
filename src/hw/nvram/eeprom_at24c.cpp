// at24c-eeprom: a 24Cxx serial EEPROM on an I2C bus, with two address bytes, high byte first. A drive, when
// given, holds the contents: they are read back at every reset and written out after every transaction that
// changed them.

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

inline constexpr char TYPE_AT24C_EE[] = "at24c-eeprom";

struct EEPROMState : I2CSlave {
    uint16_t cur = 0;
    uint32_t rsize = 0;
    bool writable = true;
    bool changed = false;
    bool loaded = false;  ///< The memory holds what the drive holds: only then is it written back.
    uint8_t haveaddr = 0;
    std::vector<uint8_t> mem;
    BlockBackend* blk = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<EEPROMState> AT24C_EE{TYPE_AT24C_EE};

int at24c_eeprom_event(I2CSlave* slave, i2c_event event) {
    EEPROMState* ee = static_cast<EEPROMState*>(slave);
    switch (event) {
    case I2C_START_SEND:
    case I2C_FINISH:
        // A transfer that ended after one address byte leaves a pointer of that byte and what it shifted up,
        // which only the second byte would have taken modulo the size: the next read starts inside the memory.
        ee->haveaddr = 0;
        ee->cur = uint16_t(ee->cur % ee->rsize);
        [[fallthrough]];
    case I2C_START_RECV:
        if (ee->changed) {
            // After a failed load the memory is not the drive's: writing it back would wipe the drive.
            if (ee->blk && ee->loaded) {
                if (blk_pwrite(ee->blk, 0, ee->rsize, ee->mem.data(), {}) < 0) {
                    error_print_fmt("at24c-eeprom : at24c-eeprom : failed to write backing file\n");
                }
            }
            ee->changed = false;
        }
        return 0;
    case I2C_NACK: return 0;
    default: return -1;
    }
}

uint8_t at24c_eeprom_recv(I2CSlave* slave) {
    EEPROMState* ee = static_cast<EEPROMState*>(slave);
    if (ee->haveaddr == 1) {
        return 0xff;
    }
    const uint8_t ret = ee->mem[ee->cur];
    ee->cur = uint16_t((ee->cur + 1u) % ee->rsize);
    return ret;
}

int at24c_eeprom_send(I2CSlave* slave, uint8_t data) {
    EEPROMState* ee = static_cast<EEPROMState*>(slave);
    if (ee->haveaddr < 2) {
        ee->cur = uint16_t((ee->cur << 8) | data);
        ee->haveaddr++;
        if (ee->haveaddr == 2) {
            ee->cur = uint16_t(ee->cur % ee->rsize);
        }
        return 0;
    }
    if (ee->writable) {
        ee->mem[ee->cur] = data;
        ee->changed = true;
    }
    ee->cur = uint16_t((ee->cur + 1u) % ee->rsize);
    return 0;
}

void at24c_eeprom_realize(EEPROMState* ee, Error** errp) {
    // Every access works modulo the size, so an EEPROM without memory could not serve one.
    if (ee->rsize == 0) {
        error_set_msg(errp, "%s: rom-size must be greater than 0", TYPE_AT24C_EE);
        return;
    }
    if (ee->blk) {
        const int64_t len = blk_getlength(ee->blk);
        if (len != int64_t(ee->rsize)) {
            error_set_msg(errp, "%s: Backing file size %" PRId64 " != %u", TYPE_AT24C_EE, len, ee->rsize);
            return;
        }
        if (blk_set_perm(ee->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_fatal) < 0) {
            return;
        }
    }
    ee->mem.assign(ee->rsize, 0);
}

void at24c_eeprom_reset(EEPROMState* ee) {
    ee->changed = false;
    ee->cur = 0;
    ee->haveaddr = 0;
    std::fill(ee->mem.begin(), ee->mem.end(), 0);
    if (ee->blk) {
        ee->loaded = blk_pread(ee->blk, 0, ee->rsize, ee->mem.data(), {}) >= 0;
        if (!ee->loaded) {
            error_print_fmt("at24c-eeprom : at24c-eeprom : Failed initial sync with backing file\n");
        }
    }
}

constexpr Property at24c_eeprom_props[] = {
    PROPERTY(EEPROMState, rsize, "rom-size", uint32_t(0)),
    PROPERTY(EEPROMState, writable, "writable", true),
    PROPERTY(EEPROMState, blk, "drive"),
};

void at24c_eeprom_class_init(I2CSlaveClass* k) {
    k->realize = hook<at24c_eeprom_realize>;
    k->event = at24c_eeprom_event;
    k->recv = at24c_eeprom_recv;
    k->send = at24c_eeprom_send;
    device_class_set_props(k, at24c_eeprom_props);
    k->reset = hook<at24c_eeprom_reset>;
}

const TypeRegistration<EEPROMState, I2CSlaveClass> at24c_eeprom_type{{
    .name = TYPE_AT24C_EE,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<at24c_eeprom_class_init>,
}};

}  // namespace
}  // namespace zova
