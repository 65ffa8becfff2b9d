// The DS1338 I2C real-time clock: BCD time registers, a control register and user RAM in one 64-byte space.
// The chip keeps no running counter; it holds how far the guest has set it from the RTC base and reads the base.

#include <array>
#include <cerrno>
#include <ctime>

#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "hw/rtc/bcd.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

constexpr char TYPE_DS1338[] = "ds1338";
constexpr int NVRAM_SIZE = 64;

constexpr uint8_t HOURS_12 = 0x40;  // in the hours register: 12-hour mode
constexpr uint8_t HOURS_PM = 0x20;  // in 12-hour mode: afternoon
constexpr uint8_t CTRL_OSF = 0x20;  // oscillator stop flag: the guest may clear it but not set it

struct DS1338State : I2CSlave {
    int64_t offset = 0;
    uint8_t wday_offset = 0;
    std::array<uint8_t, NVRAM_SIZE> nvram{};
    int32_t ptr = 0;
    bool addr_byte = false;
};

constexpr ObjectCast<DS1338State> DS1338{TYPE_DS1338};

/// Copies the time into registers 0-6, in the hour format that register 2 selects.
void capture_current_time(DS1338State* s) {
    tm now;
    rtc_get_date_time(&now, s->offset);
    s->nvram[0] = to_bcd(unsigned(now.tm_sec));
    s->nvram[1] = to_bcd(unsigned(now.tm_min));
    if (s->nvram[2] & HOURS_12) {
        unsigned h = unsigned(now.tm_hour);
        if (h % 12 == 0) {
            h += 12;  // midnight is 12 AM, noon 12 PM
        }
        s->nvram[2] = h <= 12 ? uint8_t(HOURS_12 | to_bcd(h)) : uint8_t(HOURS_12 | HOURS_PM | to_bcd(h - 12));
    } else {
        s->nvram[2] = to_bcd(unsigned(now.tm_hour));
    }
    s->nvram[3] = uint8_t((now.tm_wday + s->wday_offset) % 7 + 1);
    s->nvram[4] = to_bcd(unsigned(now.tm_mday));
    s->nvram[5] = to_bcd(unsigned(now.tm_mon + 1));
    s->nvram[6] = to_bcd(unsigned(now.tm_year - 100));
}

void inc_regptr(DS1338State* s) {
    s->ptr = (s->ptr + 1) & (NVRAM_SIZE - 1);
    if (s->ptr == 0) {
        capture_current_time(s);  // a read that wraps sees a fresh time
    }
}

int ds1338_event(DS1338State* s, i2c_event event) {
    switch (event) {
    case I2C_START_RECV: capture_current_time(s); break;
    case I2C_START_SEND: s->addr_byte = true; break;
    default: break;
    }
    return 0;
}

uint8_t ds1338_recv(DS1338State* s) {
    const uint8_t res = s->nvram[size_t(s->ptr)];
    inc_regptr(s);
    return res;
}

/// Sets one field of the time from a register write, and keeps the difference to the RTC base.
void write_time_register(DS1338State* s, uint8_t data) {
    tm now;
    rtc_get_date_time(&now, s->offset);
    const int weekday = (now.tm_wday + s->wday_offset) % 7;
    switch (s->ptr) {
    case 0: now.tm_sec = int(from_bcd(data & 0x7f)); break;  // the clock-halt bit is not modelled
    case 1: now.tm_min = int(from_bcd(data & 0x7f)); break;
    case 2:
        if (data & HOURS_12) {
            int h = int(from_bcd(data & 0x1f));
            if (data & HOURS_PM) {
                h += 12;
            }
            if (h % 12 == 0) {
                h -= 12;  // 12 AM is midnight, 12 PM noon
            }
            now.tm_hour = h;
        } else {
            now.tm_hour = int(from_bcd(data & 0x3f));
        }
        s->nvram[2] = data;  // its mode bit picks the format of later captures
        break;
    case 3: {
        // The day of week is free-standing: it moves by its own offset, not the date.
        s->wday_offset = uint8_t((int(data & 7) - now.tm_wday + 6) % 7);
        break;
    }
    case 4: now.tm_mday = int(from_bcd(data & 0x3f)); break;
    case 5: now.tm_mon = int(from_bcd(data & 0x1f)) - 1; break;
    case 6: now.tm_year = int(from_bcd(data)) + 100; break;
    default: break;
    }
    s->offset = rtc_date_diff_seconds(&now);
    if (s->ptr != 3) {
        // The day of week is a register of its own: a new date or time leaves it as the guest set it.
        tm after;
        rtc_get_date_time(&after, s->offset);
        s->wday_offset = uint8_t((weekday - after.tm_wday + 7) % 7);
    }
}

int ds1338_send(DS1338State* s, uint8_t data) {
    if (s->addr_byte) {
        s->ptr = data & (NVRAM_SIZE - 1);
        s->addr_byte = false;
        return 0;
    }
    if (s->ptr < 7) {
        write_time_register(s, data);
    } else if (s->ptr == 7) {
        // Bits 2, 3 and 6 do not exist; the oscillator stop flag can only be cleared.
        s->nvram[7] = uint8_t((data & 0x93) | (data & s->nvram[7] & CTRL_OSF));
    } else {
        s->nvram[size_t(s->ptr)] = data;
    }
    inc_regptr(s);
    return 0;
}

void ds1338_reset(Device* dev) {
    DS1338State* s = DS1338(dev);
    s->offset = 0;
    s->wday_offset = 0;
    s->nvram.fill(0);
    s->ptr = 0;
    s->addr_byte = false;
}

constexpr VMStateField ds1338_fields[] = {
    VMSTATE_PARENT(DS1338State, I2CSlave, vmstate_i2c_slave),
    VMSTATE(DS1338State, offset),
    VMSTATE(DS1338State, wday_offset).since(2),
    VMSTATE(DS1338State, nvram),
    VMSTATE(DS1338State, ptr),
    VMSTATE(DS1338State, addr_byte),
};
// The pointer indexes the register file.
int ds1338_post_load(DS1338State* s, int) { return s->ptr >= 0 && s->ptr < NVRAM_SIZE ? 0 : -EINVAL; }

constexpr VMStateDescription ds1338_vmstate{
    .name = TYPE_DS1338,
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<ds1338_post_load>,
    .fields = ds1338_fields,
};

void ds1338_class_init(I2CSlaveClass* k) {
    k->event = hook<ds1338_event>;
    k->recv = hook<ds1338_recv>;
    k->send = hook<ds1338_send>;
    k->reset = ds1338_reset;
    k->vmsd = &ds1338_vmstate;
}

const TypeRegistration<DS1338State, I2CSlaveClass> ds1338_type{{
    .name = TYPE_DS1338,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<ds1338_class_init>,
}};

}  // namespace
}  // namespace zova
