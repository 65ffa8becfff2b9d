// The M41T80 I2C real-time clock, read-only: its time registers always show the RTC base time, and writes only
// select the register that the next read starts at.

#include <ctime>

#include "base/async/clock.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "hw/i2c/i2c.h"
#include "hw/rtc/bcd.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

constexpr char TYPE_M41T80[] = "m41t80";

struct M41T80State : I2CSlave {
    int8_t addr = -1;  // the selected register; negative until a write selects one
};

constexpr ObjectCast<M41T80State> M41T80{TYPE_M41T80};

void m41t80_realize(Device* dev, Error**) { M41T80(dev)->addr = -1; }

int m41t80_send(M41T80State* s, uint8_t data) {
    if (s->addr < 0) {
        s->addr = int8_t(data);
    } else {
        s->addr = int8_t(s->addr + 1);
    }
    return 0;
}

/// Hundredths of a second of the host's wall clock, which the RTC base does not carry.
unsigned host_hundredths() {
    const int64_t us = zova_clock_now_ns(ZovaClockType::Host) / 1000;
    return unsigned(us % 1000000 / 10000);
}

uint8_t m41t80_recv(M41T80State* s) {
    if (s->addr < 0) {
        s->addr = 0;
    }
    const int addr = s->addr;
    tm now{};
    if (addr >= 1 && addr <= 7) {
        rtc_get_date_time(&now, -1);
    }
    s->addr = int8_t(s->addr + 1);
    switch (addr) {
    case 0: return to_bcd(host_hundredths());
    case 1: return to_bcd(unsigned(now.tm_sec));
    case 2: return to_bcd(unsigned(now.tm_min));
    case 3: return to_bcd(unsigned(now.tm_hour));
    case 4: return to_bcd(unsigned(now.tm_wday));
    case 5: return to_bcd(unsigned(now.tm_mday));
    case 6: return to_bcd(unsigned(now.tm_mon + 1));
    case 7: return to_bcd(unsigned(now.tm_year % 100));
    default: break;
    }
    if (addr >= 8 && addr <= 19) {
        log_unimp("m41t80_recv: unimplemented register: %d\n", addr);
    } else {
        log_guest_error("m41t80_recv: invalid register: %d\n", addr);
    }
    return 0;
}

int m41t80_event(M41T80State* s, i2c_event event) {
    if (event == I2C_START_SEND) {
        s->addr = -1;
    }
    return 0;
}

void m41t80_class_init(I2CSlaveClass* k) {
    k->realize = m41t80_realize;
    k->send = hook<m41t80_send>;
    k->recv = hook<m41t80_recv>;
    k->event = hook<m41t80_event>;
}

const TypeRegistration<M41T80State, I2CSlaveClass> m41t80_type{{
    .name = TYPE_M41T80,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<m41t80_class_init>,
}};

}  // namespace
}  // namespace zova
