// The MAX1110 and MAX1111 SPI converters: a control byte picks one of eight or four inputs, single-ended or
// differential, unipolar or bipolar, and the next two bytes on the bus carry the 8-bit result.

#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Answers a byte-wise SPI exchange in which a control byte starts a conversion and the following
// bytes fetch its result. Each transfer first passes the incoming byte to max111x_write, then
// takes the reply from max111x_read. The write side computes the whole result at once into rb2 and
// rb3 and rewinds cycle; the read side uses cycle to pick the reply. Input levels arrive over GPIO
// lines or from the reset values, and the concrete type sets their number before realize and reset
// use it.
constexpr char TYPE_MAX_111X[] = "max111x";
constexpr char TYPE_MAX_1110[] = "max1110";
constexpr char TYPE_MAX_1111[] = "max1111";

constexpr uint8_t CB_SGL = 1 << 2;
constexpr uint8_t CB_UNI = 1 << 3;
constexpr uint8_t CB_START = 1 << 7;
constexpr uint8_t CB_PD1 = 1 << 1;

// tb1 holds the last accepted control byte, and 0 means there is no conversion to report. rb2 and
// rb3 are the two reply bytes that follow it.
struct MAX111xState : SSIPeripheral {
    IRQ* interrupt = nullptr;
    uint8_t reset_input[8] = {};
    uint8_t tb1 = 0;
    uint8_t rb2 = 0;
    uint8_t rb3 = 0;
    uint8_t cycle = 0;  ///< Bytes answered since the control byte, counted up to the last one that carries data.
    uint8_t input[8] = {};
    int32_t inputs = 0;
    int32_t com = 0;
};

[[maybe_unused]] constexpr ObjectCast<MAX111xState> MAX_111X{TYPE_MAX_111X};

// Bit 6 of the control byte is the lowest channel bit; bits 5 and 4 supply the upper ones. For
// 0xEE, eight inputs give channel 5 and four inputs give channel 3, where bit 4 is ignored. The
// result stays below the number of inputs, so it can index input directly.
int max111x_channel(const MAX111xState* s, uint8_t b) {
    if (s->inputs == 8) {
        return ((b >> 6) & 1) | ((b >> 3) & 6);
    }
    return ((b >> 6) & 1) | ((b >> 4) & 2);
}

// The transfer that carries the control byte gets 0, the next gets rb2, the one after gets rb3,
// and later ones get 0 again until a new control byte.
uint32_t max111x_read(MAX111xState* s) {
    if (!s->tb1) {
        return 0;
    }
    // Past the result bytes the count stops, so that no number of clock bytes brings them round again.
    const uint8_t cycle = s->cycle;
    if (cycle <= 2) {
        s->cycle++;
    }
    switch (cycle) {
    case 1: return s->rb2;
    case 2: return s->rb3;
    default: return 0;
    }
}

void max111x_write(MAX111xState* s, uint32_t value) {
    // A byte with the start bit is a new control byte; any other is a clock for the result bytes.
    if (!(value & CB_START)) {
        return;
    }
    // Rewinding here means that a control byte sent in the middle of a result abandons it and
    // starts afresh.
    s->cycle = 0;
    // With this bit clear no conversion takes place, and zeroing tb1 makes later reads answer 0
    // although rb2 and rb3 keep their old contents.
    if (!(value & CB_PD1)) {
        s->tb1 = 0;
        return;
    }
    s->tb1 = uint8_t(value);
    const int chan = max111x_channel(s, uint8_t(value));
    uint8_t measure;
    if (value & CB_SGL) {
        measure = uint8_t(s->input[chan] - s->com);
    } else {
        // Flipping the lowest bit gives the other input of the pair, so channel 2 is measured
        // against 3 and channel 3 against 2. The difference wraps to eight bits.
        measure = uint8_t(s->input[chan] - s->input[chan ^ 1]);
    }
    if (!(value & CB_UNI)) {
        // Bipolar results have the top bit inverted: a difference of 0xF0 becomes 0x70, and 0
        // becomes 0x80.
        measure ^= 0x80;
    }
    // The eight bits are spread over two bytes with two zero bits in front and six behind: 0xB5
    // becomes 0x2D and then 0x40.
    s->rb2 = (measure >> 2) & 0x3f;
    s->rb3 = uint8_t(measure << 6);
    // Conversion takes no emulated time, so the result is complete when the line is raised, within
    // the same transfer as the control byte.
    zova_irq_raise(s->interrupt);
}

uint32_t max111x_transfer(MAX111xState* s, uint32_t value) {
    max111x_write(s, value);
    return max111x_read(s);
}

void max111x_input_set(MAX111xState* s, int line, int value) {
    // The check keeps a line number outside the model's inputs from writing to the array.
    if (line >= 0 && line < s->inputs) {
        s->input[line] = uint8_t(value);
    }
}

// Levels set over GPIO are replaced by the configured reset values, not kept.
void max111x_reset(MAX111xState* s) {
    for (int i = 0; i < s->inputs; i++) {
        s->input[i] = s->reset_input[i];
    }
    s->com = 0;
    s->tb1 = 0;
    s->rb2 = 0;
    s->rb3 = 0;
    s->cycle = 0;
}

void max111x_realize(MAX111xState* s, Error**) {
    zdev_init_gpio_out(s, &s->interrupt, 1);
    zdev_init_gpio_in(s, hook<max111x_input_set>, s->inputs);
}

void max1110_init(MAX111xState* s) { s->inputs = 8; }
void max1111_init(MAX111xState* s) { s->inputs = 4; }

// The reference is held as 32 bits but must fit an 8-bit sample; a negative value return makes
// loading the state fail.
int max111x_post_load(MAX111xState* s, int) { return s->com < 0 || s->com > 0xff ? -1 : 0; }

constexpr VMStateField max111x_fields[] = {
    VMSTATE_PARENT(MAX111xState, SSIPeripheral, vmstate_ssi_peripheral),
    VMSTATE(MAX111xState, tb1),
    VMSTATE(MAX111xState, rb2),
    VMSTATE(MAX111xState, rb3),
    VMSTATE_EQUAL(MAX111xState, inputs),
    VMSTATE(MAX111xState, com),
    VMSTATE_VARRAY(MAX111xState, input, inputs),
};
constexpr VMStateDescription max111x_vmstate{
    .name = "max111x",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<max111x_post_load>,
    .fields = max111x_fields,
};

constexpr Property max1110_properties[] = {
    PROPERTY(MAX111xState, reset_input[0], "input0", 0xf0),
    PROPERTY(MAX111xState, reset_input[1], "input1", 0xe0),
    PROPERTY(MAX111xState, reset_input[2], "input2", 0xd0),
    PROPERTY(MAX111xState, reset_input[3], "input3", 0xc0),
};

constexpr Property max1111_properties[] = {
    PROPERTY(MAX111xState, reset_input[0], "input0", 0xf0), PROPERTY(MAX111xState, reset_input[1], "input1", 0xe0),
    PROPERTY(MAX111xState, reset_input[2], "input2", 0xd0), PROPERTY(MAX111xState, reset_input[3], "input3", 0xc0),
    PROPERTY(MAX111xState, reset_input[4], "input4", 0xb0), PROPERTY(MAX111xState, reset_input[5], "input5", 0xa0),
    PROPERTY(MAX111xState, reset_input[6], "input6", 0x90), PROPERTY(MAX111xState, reset_input[7], "input7", 0x80),
};

// The shared behaviour sits in the abstract base; the two concrete types add just their input
// count and their properties.
void max111x_class_init(SSIPeripheralClass* k) {
    k->realize = hook<max111x_realize>;
    k->transfer = hook<max111x_transfer>;
    k->reset = hook<max111x_reset>;
    k->vmsd = &max111x_vmstate;
    k->categories |= DEVICE_CATEGORY_MISC;
}

void max1110_class_init(DeviceClass* dc) { device_class_set_props(dc, max1110_properties); }
void max1111_class_init(DeviceClass* dc) { device_class_set_props(dc, max1111_properties); }

const TypeRegistration<MAX111xState, SSIPeripheralClass> max111x_type{{
    .name = TYPE_MAX_111X,
    .parent = TYPE_SSI_PERIPHERAL,
    .abstract = true,
    .class_init = hook<max111x_class_init>,
}};

const TypeRegistration<MAX111xState> max1110_type{{
    .name = TYPE_MAX_1110,
    .parent = TYPE_MAX_111X,
    .instance_init = hook<max1110_init>,
    .class_init = hook<max1110_class_init>,
}};

const TypeRegistration<MAX111xState> max1111_type{{
    .name = TYPE_MAX_1111,
    .parent = TYPE_MAX_111X,
    .instance_init = hook<max1111_init>,
    .class_init = hook<max1111_class_init>,
}};

}  // namespace
}  // namespace zova
