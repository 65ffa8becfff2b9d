// The ADS7846 resistive touchscreen controller on an SPI bus: host absolute pointer events become the readings of
// its X, Y and pressure channels, with the small noise some drivers rely on, and the pen interrupt follows the touch.
// Its battery, auxiliary and temperature channels read fixed values.

#include <algorithm>

#include "base/util/hook.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr char TYPE_ADS7846[] = "ads7846";

// Control byte.
constexpr uint32_t CB_MODE = 1 << 3;   // an 8-bit conversion
constexpr uint32_t CB_START = 1 << 7;  // bits 6 to 4 select the channel

// Channels.
enum { TEMP0 = 0, X_AXIS = 1, VBAT = 2, Z1_POS = 3, Z2_POS = 4, Y_AXIS = 5, VAUX = 6, TEMP1 = 7 };

struct ADS7846State : SSIPeripheral {
    IRQ* interrupt = nullptr;
    int32_t input[8] = {};
    int32_t pressure = 0;
    int32_t noise = 0;
    int32_t cycle = 0;
    int32_t output = 0;
    LegacyMouseEntry* mouse = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<ADS7846State> ADS7846{TYPE_ADS7846};

// A real panel reads 12-bit values in these ranges across its surface.
int x_axis(int x) { return 290 + ((3470 * x) >> 15); }
int y_axis(int y) { return 200 + ((3450 * y) >> 15); }

void ads7846_int_update(ADS7846State* s) { zova_set_irq(s->interrupt, s->pressure == 0); }

uint32_t ads7846_transfer(ADS7846State* s, uint32_t value) {
    switch (s->cycle++) {
    case 0:
        if (!(value & CB_START)) {
            s->cycle = 0;
            break;
        }
        s->output = s->input[(value >> 4) & 7];
        // Some drivers need a little noise on the readings to believe that the pen is down.
        s->noise = (s->noise + 3) & 7;
        switch ((value >> 4) & 7) {
        case X_AXIS: s->output += s->noise ^ 2; break;
        case Z1_POS: s->output += s->noise; break;
        case Z2_POS: s->output += s->noise ^ 7; break;
        case Y_AXIS: s->output += s->noise ^ 5; break;
        default: break;
        }
        if (value & CB_MODE) {
            s->output >>= 4;
        }
        break;
    case 1: s->cycle = 0; break;
    default: break;
    }
    return uint32_t(s->output);
}

void ads7846_ts_event(ADS7846State* s, int x, int y, int, int buttons_state) {
    if (buttons_state) {
        // The panel spans the pointer's scale; a position past it (the monitor can send one) is its nearest edge.
        x = std::clamp(x, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
        y = std::clamp(y, INPUT_EVENT_ABS_MIN, INPUT_EVENT_ABS_MAX);
        x = 0x7fff - x;  // the X axis runs the other way on the panel
        s->input[X_AXIS] = x_axis(x);
        s->input[Z1_POS] = 600;
        s->input[Z2_POS] = 600 + 6000 / s->input[X_AXIS];
        s->input[Y_AXIS] = y_axis(y);
    }
    if (s->pressure == !buttons_state) {
        s->pressure = !!buttons_state;
        ads7846_int_update(s);
    }
}

int vmstate_ads7846_post_load(ADS7846State* s, int) {
    s->pressure = 0;
    ads7846_int_update(s);
    return 0;
}

constexpr VMStateField ads7846_fields[] = {
    VMSTATE_PARENT_NAMED(ADS7846State, SSIPeripheral, vmstate_ssi_peripheral, "ssidev"),
    VMSTATE(ADS7846State, input),
    VMSTATE(ADS7846State, noise),
    VMSTATE(ADS7846State, cycle),
    VMSTATE(ADS7846State, output),
};
constexpr VMStateDescription vmstate_ads7846{
    .name = TYPE_ADS7846,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<vmstate_ads7846_post_load>,
    .fields = ads7846_fields,
};

void ads7846_realize(ADS7846State* s, Error**) {
    zdev_init_gpio_out(s, &s->interrupt, 1);

    s->input[TEMP0] = 2000;
    s->input[VBAT] = 2000;
    s->input[VAUX] = 2000;
    s->input[TEMP1] = 3000;

    // The pointer callback is registered but left for the user to activate.
    s->mouse = zova_legacy_mouse_handler_add({ads7846_ts_event, s}, true, "ZOVA ADS7846-driven Touchscreen");

    ads7846_int_update(s);

    vmstate_register(nullptr, VMSTATE_INSTANCE_ID_ANY, &vmstate_ads7846, s);
}

// The pointer and the saved state would otherwise still reach the freed device.
void ads7846_unrealize(ADS7846State* s) {
    vmstate_deregister(nullptr, &vmstate_ads7846, s);
    if (s->mouse) {
        zova_legacy_mouse_handler_remove(s->mouse);
        s->mouse = nullptr;
    }
}

void ads7846_class_init(SSIPeripheralClass* k) {
    k->realize = hook<ads7846_realize>;
    DEVICE_CLASS(k)->unrealize = hook<ads7846_unrealize>;
    k->transfer = hook<ads7846_transfer>;
    k->categories |= DEVICE_CATEGORY_INPUT;
}

const TypeRegistration<ADS7846State, SSIPeripheralClass> ads7846_type{{
    .name = TYPE_ADS7846,
    .parent = TYPE_SSI_PERIPHERAL,
    .class_init = hook<ads7846_class_init>,
}};

}  // namespace
}  // namespace zova
