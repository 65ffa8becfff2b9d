// pca954x: an I2C switch with 4 or 8 downstream buses. A one-byte write to the switch selects which channels are
// connected; while one is, a start on the upstream bus reaches its targets directly.

#include "hw/i2c/i2c_mux_pca954x.h"

#include <cassert>
#include <string>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "hw/i2c/smbus.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

// Routes starts from an upstream I2C bus to the downstream buses whose channels are enabled. A
// written byte, or a reset, goes through pca954x_write, which stores it and spreads its bits over
// the enabled flags; pca954x_match reads those flags when the upstream bus is scanned. Matching
// targets land in the upstream bus's own list, so the bytes that follow reach them without passing
// through the switch. The two concrete types differ only in nchans.
inline constexpr char TYPE_PCA954X[] = "pca954x";
constexpr int PCA9548_CHANNEL_COUNT = 8;
constexpr int PCA9546_CHANNEL_COUNT = 4;

ZOVA_TRACE_EVENT(pca954x_write_bytes, "PCA954X write data: 0x%02x");
ZOVA_TRACE_EVENT(pca954x_read_data, "PCA954X read data: 0x%02x");

struct Pca954xState : SMBusDevice {
    // Holds the byte as written and is what a read returns, including bits beyond the model's
    // channels.
    uint8_t control = 0;
    bool enabled[PCA9548_CHANNEL_COUNT] = {};
    // Entries from nchans upwards stay null, so each loop over the buses has to stop at nchans.
    I2CBus* bus[PCA9548_CHANNEL_COUNT] = {};
};

struct Pca954xClass : SMBusDeviceClass {
    uint8_t nchans = 0;
};

constexpr ObjectCast<Pca954xState> PCA954X{TYPE_PCA954X};

[[maybe_unused]] constexpr ClassCast<Pca954xClass> PCA954X_CLASS{TYPE_PCA954X};

constexpr ClassOf<Pca954xClass> PCA954X_GET_CLASS{TYPE_PCA954X};

// The switch answers its own address alone; otherwise the enabled channels are searched, the lowest first.
bool pca954x_match(I2CSlave* candidate, uint8_t address, bool broadcast, I2CNodeList* current_devs) {
    Pca954xState* mux = PCA954X(candidate);
    if (candidate->address == address || broadcast) {
        current_devs->push_front({candidate});
        // A general call goes on to the channels as well, so the switch and the targets behind it
        // all join the list.
        if (!broadcast) {
            return true;
        }
    }
    for (int i = 0; i < PCA954X_GET_CLASS(mux)->nchans; i++) {
        if (!mux->enabled[i]) {
            continue;
        }
        // The scan calls match_and_add on each child, so a switch sitting on a downstream bus is
        // searched in the same way, to any depth.
        if (i2c_scan_bus(mux->bus[i], address, broadcast, current_devs) && !broadcast) {
            return true;
        }
    }
    return broadcast;
}

// Bit i connects channel i: 0x05 enables channels 0 and 2 and disconnects the rest. Flags are read
// only during a scan, so targets already in a transfer stay in it.
void pca954x_enable_channel(Pca954xState* s, uint8_t enable_mask) {
    const int nchans = PCA954X_GET_CLASS(s)->nchans;
    for (int i = 0; i < nchans; i++) {
        s->enabled[i] = enable_mask & (1u << i);
    }
}

void pca954x_write(Pca954xState* s, uint8_t data) {
    s->control = data;
    pca954x_enable_channel(s, data);
    trace_pca954x_write_bytes(data);
}

int pca954x_write_data(Pca954xState* s, uint8_t* buf, uint8_t len) {
    if (len == 0) {
        log_guest_error("pca954x_write_data: writing empty data\n");
        // A write of the wrong length leaves control and the enabled channels as they were.
        return -1;
    }
    if (len > 1) {
        // The switch has one register, written by a single byte.
        log_guest_error("pca954x_write_data: extra data after channel selection mask\n");
        return -1;
    }
    pca954x_write(s, buf[0]);
    return 0;
}

uint8_t pca954x_read_byte(Pca954xState* s) {
    const uint8_t data = s->control;
    trace_pca954x_read_data(data);
    return data;
}

// Reset takes the same path as a guest write of 0, so control and the flags stay in step and every
// channel is disconnected.
void pca954x_enter_reset(Pca954xState* s, ResetType) { pca954x_write(s, 0); }

void pca954x_init(Pca954xState* s) {
    // This initialiser belongs to the abstract parent, but the class is that of the object being
    // made, so nchans is already 4 or 8 here.
    const Pca954xClass* c = PCA954X_GET_CLASS(s);
    for (int i = 0; i < c->nchans; i++) {
        s->enabled[i] = false;
        s->bus[i] = i2c_init_bus(s, "i2c." + std::to_string(i));
    }
}

void pca954x_class_init(Pca954xClass* k) {
    ResettableClass* rc = RESETTABLE_CLASS(k);
    k->desc = "Pca954x i2c-mux";
    k->match_and_add = pca954x_match;
    rc->phases.enter = hook<pca954x_enter_reset>;
    k->write_data = hook<pca954x_write_data>;
    k->receive_byte = hook<pca954x_read_byte>;
}

void pca9546_class_init(Pca954xClass* k) { k->nchans = PCA9546_CHANNEL_COUNT; }
void pca9548_class_init(Pca954xClass* k) { k->nchans = PCA9548_CHANNEL_COUNT; }

const TypeRegistration<Pca954xState, Pca954xClass> pca954x_type{{
    .name = TYPE_PCA954X,
    .parent = TYPE_SMBUS_DEVICE,
    .instance_init = hook<pca954x_init>,
    .abstract = true,
    .class_init = hook<pca954x_class_init>,
}};

const TypeRegistration<Pca954xState, Pca954xClass> pca9546_type{{
    .name = TYPE_PCA9546,
    .parent = TYPE_PCA954X,
    .class_init = hook<pca9546_class_init>,
}};

const TypeRegistration<Pca954xState, Pca954xClass> pca9548_type{{
    .name = TYPE_PCA9548,
    .parent = TYPE_PCA954X,
    .class_init = hook<pca9548_class_init>,
}};

}  // namespace

I2CBus* pca954x_i2c_get_bus(I2CSlave* mux, uint8_t channel) {
    Pca954xState* pca954x = PCA954X(mux);
    const Pca954xClass* pc = PCA954X_GET_CLASS(mux);
    // On a 4-channel switch the valid channels are 0 to 3. The bus is returned whether or not its
    // channel is enabled, so boards can attach targets before the guest selects anything.
    assert(channel < pc->nchans);
    return pca954x->bus[channel];
}

}  // namespace zova
