// Multiphase voltage regulators on PMBus: one or two output pages with fixed reset values and a raw property for
// every reading a page has. Only the standard commands are answered, and on one part its device ID.

#include <array>
#include <cstdint>
#include <cstring>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/i2c/pmbus_device.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

// Four device types share one state struct, one property table and one pair of fallback handlers;
// they differ in page count, description and exit-phase reset. Instance init declares what each
// page can report and adds a property for each such reading, and the exit phase of reset fills the
// pages with values. A user's write goes through a property into the page record. Commands left to
// the two handlers here are identified by s->code.
inline constexpr char TYPE_ISL69260[] = "isl69260";
inline constexpr char TYPE_ISL69259[] = "isl69259";
inline constexpr char TYPE_RAA229004[] = "raa229004";
inline constexpr char TYPE_RAA228000[] = "raa228000";

constexpr uint8_t ISL_IC_DEVICE_ID = 0xAD;
constexpr int ISL_MAX_PAGES = 2;

// A property's page and register.
struct ISLReading {
    struct ISL69260State* dev = nullptr;
    uint8_t page = 0;
    // A member pointer, not an address: it is applied to pages[page] at each access.
    uint16_t PMBusPage::*reg = nullptr;
};

struct ISL69260State : PMBusDevice {
    uint8_t ic_device_id[16] = {};
    // Zero means the part has no device ID to answer with; only isl69259_exit_reset sets it.
    uint8_t ic_device_id_len = 0;
    // Each property keeps a pointer to its entry, so entries must stay in place while the device
    // lives. Two pages use 16 of the 18: nine on page 0 and seven on page 1.
    std::array<ISLReading, ISL_MAX_PAGES * 9> readings;
    int num_readings = 0;
};

[[maybe_unused]] constexpr ObjectCast<ISL69260State> ISL69260{TYPE_ISL69260};

// Rewrites every reading the properties can set, so a value given by the user lasts only until the
// next reset.
void isl_pmbus_vr_exit_reset(ISL69260State* s) {
    s->page = 0;
    s->capability = 0x40;
    for (int i = 0; i < s->num_pages; i++) {
        PMBusPage& p = s->pages[i];
        p.operation = 0x80;
        p.on_off_config = 0x16;
        p.vout_mode = 0x40;
        p.vout_command = 900;
        p.vout_max = 2300;
        p.vout_margin_high = 1600;
        p.vout_margin_low = 250;
        p.vout_transition_rate = 100;
        p.vout_ov_fault_limit = 1900;
        p.ot_fault_limit = 125;
        p.ot_warn_limit = 2000;
        p.vin_ov_warn_limit = 14000;
        p.vin_uv_warn_limit = 8000;
        p.iin_oc_fault_limit = 50;
        p.revision = 0x33;
        p.read_vout = 1000;
        p.read_iout = 40;
        p.read_pout = 4;
        p.read_vin = 1100;
        p.read_iin = 40;
        p.read_pin = 4;
        p.read_temperature_1 = 25;
        p.read_temperature_2 = 25;
        p.read_temperature_3 = 25;
    }
}

void isl69259_exit_reset(ISL69260State* s) {
    static constexpr uint8_t ic_device_id[] = {0x04, 0x00, 0x81, 0xD2, 0x49, 0x3C};
    isl_pmbus_vr_exit_reset(s);
    // This length is what makes isl_pmbus_vr_read_byte answer the ID command.
    s->ic_device_id_len = sizeof(ic_device_id);
    memcpy(s->ic_device_id, ic_device_id, sizeof(ic_device_id));
}

// The common reset has to run first, or it would put its nonzero readings back. Limits and
// settings keep their common values, vout_max at 2300 for one.
void raa228000_exit_reset(ISL69260State* s) {
    isl_pmbus_vr_exit_reset(s);
    PMBusPage& p = s->pages[0];
    p.read_vin = 0;
    p.read_iin = 0;
    p.read_vout = 0;
    p.read_iout = 0;
    p.read_pout = 0;
    p.read_pin = 0;
    p.read_temperature_1 = 0;
    p.read_temperature_2 = 0;
    p.read_temperature_3 = 0;
}

uint8_t isl_pmbus_vr_read_byte(ISL69260State* s) {
    // Without an ID the length is 0, and the command ends in the log like any unknown one.
    if (s->code == ISL_IC_DEVICE_ID && s->ic_device_id_len) {
        pmbus_send(s, std::span(s->ic_device_id, s->ic_device_id_len));
        pmbus_enter_idle(s);
        return 0;
    }
    log_guest_error("isl_pmbus_vr_read_byte: reading from unsupported register: 0x%02x\n", s->code);
    return 0xff;
}

int isl_pmbus_vr_write_data(ISL69260State* s, const uint8_t*, uint8_t) {
    log_guest_error("isl_pmbus_vr_write_data: write to unsupported register: 0x%02x\n", s->code);
    return 0xff;
}

void isl_pmbus_vr_get(Object*, Visitor* v, const char* name, const ISLReading* r, Error** errp) {
    uint16_t value = r->dev->pages[r->page].*(r->reg);
    visit_type_uint16(v, name, &value, errp);
}

void isl_pmbus_vr_set(Object*, Visitor* v, const char* name, const ISLReading* r, Error** errp) {
    uint16_t value = 0;
    // Parsed into a local, so a failed visit leaves the register as it was and skips the limit
    // check.
    if (!visit_type_uint16(v, name, &value, errp)) {
        return;
    }
    r->dev->pages[r->page].*(r->reg) = value;
    pmbus_check_limits(r->dev);
}

// Relies on page_flags, so the pages must be configured first. Names repeat from page to page:
// vout[*] is added for both pages, vin[*] only for page 0.
void isl_pmbus_vr_add_props(ISL69260State* s) {
    struct Named {
        const char* name;
        uint64_t cap;
        uint16_t PMBusPage::*reg;
    };
    static constexpr Named names[] = {
        {"vin[*]", PAGE_CAP_VIN, &PMBusPage::read_vin},
        {"vout[*]", PAGE_CAP_VOUT, &PMBusPage::read_vout},
        {"iin[*]", PAGE_CAP_IIN, &PMBusPage::read_iin},
        {"iout[*]", PAGE_CAP_IOUT, &PMBusPage::read_iout},
        {"pin[*]", PAGE_CAP_PIN, &PMBusPage::read_pin},
        {"pout[*]", PAGE_CAP_POUT, &PMBusPage::read_pout},
        {"temp1[*]", PAGE_CAP_TEMPERATURE, &PMBusPage::read_temperature_1},
        {"temp2[*]", PAGE_CAP_TEMP2, &PMBusPage::read_temperature_2},
        {"temp3[*]", PAGE_CAP_TEMP3, &PMBusPage::read_temperature_3},
    };
    for (int i = 0; i < s->num_pages; i++) {
        for (const Named& n : names) {
            if (s->pages[i].page_flags & n.cap) {
                ISLReading& r = s->readings[s->num_readings++];
                r = {s, uint8_t(i), n.reg};
                object_property_add(s, n.name, "uint16", hook<isl_pmbus_vr_get>, hook<isl_pmbus_vr_set>, nullptr, &r);
            }
        }
    }
}

void isl_pmbus_vr_init(ISL69260State* s) {
    constexpr uint64_t flags = PAGE_CAP_VIN | PAGE_CAP_VOUT | PAGE_CAP_VOUT_MARGIN | PAGE_CAP_VOUT_RATING |
                               PAGE_CAP_VOUT_MODE | PAGE_CAP_IOUT | PAGE_CAP_IIN | PAGE_CAP_POUT | PAGE_CAP_PIN |
                               PAGE_CAP_TEMPERATURE | PAGE_CAP_TEMP2 | PAGE_CAP_TEMP3;
    pmbus_page_config(s, 0, flags);
    if (s->num_pages > 1) {
        // The second page reports neither input voltage nor the second temperature, so it gets no
        // properties for them.
        pmbus_page_config(s, 1, flags & ~(PAGE_CAP_VIN | PAGE_CAP_TEMP2));
    }
    isl_pmbus_vr_add_props(s);
}

template <auto Reset>
void isl_pmbus_vr_class_init(PMBusDeviceClass* k, const char* desc, uint8_t pages) {
    ResettableClass* rc = RESETTABLE_CLASS(k);
    k->desc = desc;
    // Must not exceed ISL_MAX_PAGES, which sizes the readings array.
    k->device_num_pages = pages;
    k->write_data = hook<isl_pmbus_vr_write_data>;
    k->receive_byte = hook<isl_pmbus_vr_read_byte>;
    rc->phases.exit = hook<Reset>;
}

void isl69260_class_init(PMBusDeviceClass* k) {
    isl_pmbus_vr_class_init<isl_pmbus_vr_exit_reset>(k, "Renesas ISL69260 Digital Multiphase Voltage Regulator", 2);
}
void isl69259_class_init(PMBusDeviceClass* k) {
    isl_pmbus_vr_class_init<isl69259_exit_reset>(k, "Renesas ISL69259 Digital Multiphase Voltage Regulator", 2);
}
void raa229004_class_init(PMBusDeviceClass* k) {
    isl_pmbus_vr_class_init<isl_pmbus_vr_exit_reset>(k, "Renesas 229004 Digital Multiphase Voltage Regulator", 2);
}
void raa228000_class_init(PMBusDeviceClass* k) {
    isl_pmbus_vr_class_init<raa228000_exit_reset>(k, "Renesas 228000 Digital Multiphase Voltage Regulator", 1);
}

const TypeRegistration<ISL69260State, PMBusDeviceClass> isl69260_type{{
    .name = TYPE_ISL69260,
    .parent = TYPE_PMBUS_DEVICE,
    .instance_init = hook<isl_pmbus_vr_init>,
    .class_init = hook<isl69260_class_init>,
}};

// Names no instance_init because the parent type's already adds the properties. Running it a
// second time would need 32 entries in readings, which holds 18.
const TypeRegistration<ISL69260State, PMBusDeviceClass> isl69259_type{{
    .name = TYPE_ISL69259,
    .parent = TYPE_ISL69260,
    .class_init = hook<isl69259_class_init>,
}};

const TypeRegistration<ISL69260State, PMBusDeviceClass> raa229004_type{{
    .name = TYPE_RAA229004,
    .parent = TYPE_PMBUS_DEVICE,
    .instance_init = hook<isl_pmbus_vr_init>,
    .class_init = hook<raa229004_class_init>,
}};

const TypeRegistration<ISL69260State, PMBusDeviceClass> raa228000_type{{
    .name = TYPE_RAA228000,
    .parent = TYPE_PMBUS_DEVICE,
    .instance_init = hook<isl_pmbus_vr_init>,
    .class_init = hook<raa228000_class_init>,
}};

}  // namespace
}  // namespace zova
