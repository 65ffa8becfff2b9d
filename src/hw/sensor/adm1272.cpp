// adm1272: a hot-swap controller on PMBus. Its readings are kept in the direct format with the part's own
// coefficients; the user sets them in physical units through properties, and the part keeps their peaks.

#include <cstdint>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/i2c/pmbus_device.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

inline constexpr char TYPE_ADM1272[] = "adm1272";

enum : uint8_t {
    ADM1272_RESTART_TIME = 0xCC,
    ADM1272_MFR_PEAK_IOUT = 0xD0,
    ADM1272_MFR_PEAK_VIN = 0xD1,
    ADM1272_MFR_PEAK_VOUT = 0xD2,
    ADM1272_MFR_PMON_CONTROL = 0xD3,
    ADM1272_MFR_PMON_CONFIG = 0xD4,
    ADM1272_MFR_ALERT1_CONFIG = 0xD5,
    ADM1272_MFR_ALERT2_CONFIG = 0xD6,
    ADM1272_MFR_PEAK_TEMPERATURE = 0xD7,
    ADM1272_MFR_DEVICE_CONFIG = 0xD8,
    ADM1272_MFR_POWER_CYCLE = 0xD9,
    ADM1272_MFR_PEAK_PIN = 0xDA,
    ADM1272_MFR_READ_PIN_EXT = 0xDB,
    ADM1272_MFR_READ_EIN_EXT = 0xDC,
    ADM1272_HYSTERESIS_LOW = 0xF2,
    ADM1272_HYSTERESIS_HIGH = 0xF3,
    ADM1272_STATUS_HYSTERESIS = 0xF4,
    ADM1272_STATUS_GPIO = 0xF5,
    ADM1272_STRT_UP_IOUT_LIM = 0xF6,
};

// Direct-format coefficients of the part.
constexpr PMBusCoefficients adm1272_voltage{.m = 4062, .b = 0, .R = -5};
constexpr PMBusCoefficients adm1272_current{.m = 198, .b = 20480000, .R = -4};
constexpr PMBusCoefficients adm1272_power{.m = 3160, .b = 0, .R = -3};

struct ADM1272State : PMBusDevice {
    uint64_t ein_ext = 0;
    uint32_t pin_ext = 0;
    uint8_t restart_time = 0;
    uint16_t peak_vin = 0;
    uint16_t peak_vout = 0;
    uint16_t peak_iout = 0;
    uint16_t peak_temperature = 0;
    uint16_t peak_pin = 0;
    uint8_t pmon_control = 0;
    uint16_t pmon_config = 0;
    uint16_t alert1_config = 0;
    uint16_t alert2_config = 0;
    uint16_t device_config = 0;
    uint16_t hysteresis_low = 0;
    uint16_t hysteresis_high = 0;
    uint8_t status_hysteresis = 0;
    uint8_t status_gpio = 0;
    uint16_t strt_up_iout_lim = 0;
};

constexpr ObjectCast<ADM1272State> ADM1272{TYPE_ADM1272};

void adm1272_check_limits(ADM1272State* s) {
    pmbus_check_limits(s);
    const PMBusPage& p = s->pages[0];
    auto raise = [](uint16_t& peak, uint16_t value) {
        if (value > peak) {
            peak = value;
        }
    };
    raise(s->peak_vout, p.read_vout);
    raise(s->peak_vin, p.read_vin);
    raise(s->peak_iout, p.read_iout);
    raise(s->peak_temperature, p.read_temperature_1);
    raise(s->peak_pin, p.read_pin);
}

void adm1272_exit_reset(ADM1272State* s) {
    s->page = 0;
    s->capability = 0x30;
    PMBusPage& p = s->pages[0];
    p.operation = 0x80;
    p.revision = 0x22;
    p.vout_mode = 0x40;
    p.vout_ov_warn_limit = 0x0fff;
    p.vout_uv_warn_limit = 0;
    p.iout_oc_warn_limit = 0x0fff;
    p.ot_fault_limit = 0x0fff;
    p.ot_warn_limit = 0x0fff;
    p.vin_ov_warn_limit = 0x0fff;
    p.vin_uv_warn_limit = 0;
    p.pin_op_warn_limit = 0x7fff;
    p.status_word = 0;
    p.status_vout = 0;
    p.status_iout = 0;
    p.status_input = 0;
    p.status_temperature = 0;
    p.status_mfr_specific = 0;
    p.read_vin = pmbus_direct_encode(adm1272_voltage, 12000);
    p.read_vout = pmbus_direct_encode(adm1272_voltage, 12000);
    p.read_iout = pmbus_direct_encode(adm1272_current, 25000);
    p.read_temperature_1 = 0;
    p.read_pin = pmbus_direct_encode(adm1272_power, 300);
    p.mfr_id = "ADI";
    p.mfr_model = "ADM1272-A1";
    p.mfr_revision = "25";

    s->pin_ext = 0;
    s->ein_ext = 0;
    s->restart_time = 100;
    s->peak_vin = 0;
    s->peak_vout = 0;
    s->peak_iout = 0;
    s->peak_temperature = 0;
    s->peak_pin = 0;
    s->pmon_control = 1;
    s->pmon_config = 0x3f35;
    s->alert1_config = 0;
    s->alert2_config = 0;
    s->device_config = 0x0008;
    s->hysteresis_low = 0;
    s->hysteresis_high = 0xffff;
    s->status_hysteresis = 0;
    s->status_gpio = 0;
    s->strt_up_iout_lim = 0x000f;
}

uint8_t adm1272_read_byte(ADM1272State* s) {
    switch (s->code) {
    case ADM1272_RESTART_TIME: pmbus_send8(s, s->restart_time); break;
    case ADM1272_MFR_PEAK_IOUT: pmbus_send16(s, s->peak_iout); break;
    case ADM1272_MFR_PEAK_VIN: pmbus_send16(s, s->peak_vin); break;
    case ADM1272_MFR_PEAK_VOUT: pmbus_send16(s, s->peak_vout); break;
    case ADM1272_MFR_PMON_CONTROL: pmbus_send8(s, s->pmon_control); break;
    case ADM1272_MFR_PMON_CONFIG: pmbus_send16(s, s->pmon_config); break;
    case ADM1272_MFR_ALERT1_CONFIG: pmbus_send16(s, s->alert1_config); break;
    case ADM1272_MFR_ALERT2_CONFIG: pmbus_send16(s, s->alert2_config); break;
    case ADM1272_MFR_PEAK_TEMPERATURE: pmbus_send16(s, s->peak_temperature); break;
    case ADM1272_MFR_DEVICE_CONFIG: pmbus_send16(s, s->device_config); break;
    case ADM1272_MFR_PEAK_PIN: pmbus_send16(s, s->peak_pin); break;
    case ADM1272_MFR_READ_PIN_EXT: pmbus_send32(s, s->pin_ext); break;
    case ADM1272_MFR_READ_EIN_EXT: pmbus_send64(s, s->ein_ext); break;
    case ADM1272_HYSTERESIS_LOW: pmbus_send16(s, s->hysteresis_low); break;
    case ADM1272_HYSTERESIS_HIGH: pmbus_send16(s, s->hysteresis_high); break;
    case ADM1272_STATUS_HYSTERESIS: pmbus_send16(s, s->status_hysteresis); break;
    case ADM1272_STATUS_GPIO: pmbus_send16(s, s->status_gpio); break;
    case ADM1272_STRT_UP_IOUT_LIM: pmbus_send16(s, s->strt_up_iout_lim); break;
    default: log_guest_error("adm1272_read_byte: reading from unsupported register: 0x%02x\n", s->code); return 0xff;
    }
    return 0;
}

int adm1272_write_data(ADM1272State* s, const uint8_t* buf, uint8_t len) {
    if (len == 0) {
        log_guest_error("adm1272_write_data: writing empty data\n");
        return -1;
    }
    s->code = buf[0];
    if (len == 1) {
        return 0;
    }
    switch (s->code) {
    case ADM1272_RESTART_TIME: s->restart_time = pmbus_receive8(s); break;
    case ADM1272_MFR_PMON_CONTROL: s->pmon_control = pmbus_receive8(s); break;
    case ADM1272_MFR_PMON_CONFIG: s->pmon_config = pmbus_receive16(s); break;
    case ADM1272_MFR_ALERT1_CONFIG: s->alert1_config = pmbus_receive16(s); break;
    case ADM1272_MFR_ALERT2_CONFIG: s->alert2_config = pmbus_receive16(s); break;
    case ADM1272_MFR_DEVICE_CONFIG: s->device_config = pmbus_receive16(s); break;
    case ADM1272_MFR_POWER_CYCLE: adm1272_exit_reset(s); break;
    case ADM1272_HYSTERESIS_LOW: s->hysteresis_low = pmbus_receive16(s); break;
    case ADM1272_HYSTERESIS_HIGH: s->hysteresis_high = pmbus_receive16(s); break;
    case ADM1272_STRT_UP_IOUT_LIM:
        s->strt_up_iout_lim = pmbus_receive16(s);
        adm1272_check_limits(s);
        break;
    default: log_guest_error("adm1272_write_data: writing to unsupported register: 0x%02x\n", s->code); break;
    }
    return 0;
}

// The property's register and the coefficients of its unit.
struct ADM1272Reading {
    uint16_t PMBusPage::*reg;
    const PMBusCoefficients* coefficients;
};

constexpr ADM1272Reading adm1272_vin{&PMBusPage::read_vin, &adm1272_voltage};
constexpr ADM1272Reading adm1272_vout{&PMBusPage::read_vout, &adm1272_voltage};
constexpr ADM1272Reading adm1272_iout{&PMBusPage::read_iout, &adm1272_current};
constexpr ADM1272Reading adm1272_pin{&PMBusPage::read_pin, &adm1272_power};

void adm1272_get(Object* obj, Visitor* v, const char* name, const ADM1272Reading* r, Error** errp) {
    ADM1272State* s = ADM1272(obj);
    uint16_t value = uint16_t(pmbus_direct_decode(*r->coefficients, s->pages[0].*(r->reg)));
    visit_type_uint16(v, name, &value, errp);
}

void adm1272_set(Object* obj, Visitor* v, const char* name, const ADM1272Reading* r, Error** errp) {
    ADM1272State* s = ADM1272(obj);
    uint16_t value = 0;
    if (!visit_type_uint16(v, name, &value, errp)) {
        return;
    }
    s->pages[0].*(r->reg) = pmbus_direct_encode(*r->coefficients, value);
    adm1272_check_limits(s);
}

void adm1272_init(ADM1272State* s) {
    pmbus_page_config(s, 0,
                      PAGE_CAP_VIN | PAGE_CAP_VOUT | PAGE_CAP_VOUT_MODE | PAGE_CAP_IOUT | PAGE_CAP_PIN |
                          PAGE_CAP_TEMPERATURE | PAGE_CAP_MFR_INFO);
    const std::pair<const char*, const ADM1272Reading*> readings[] = {
        {"vin", &adm1272_vin}, {"vout", &adm1272_vout}, {"iout", &adm1272_iout}, {"pin", &adm1272_pin}};
    for (const auto& [name, reading] : readings) {
        object_property_add(s, name, "uint16", hook<adm1272_get>, hook<adm1272_set>, nullptr,
                            const_cast<ADM1272Reading*>(reading));
    }
}

constexpr VMStateField adm1272_fields[] = {
    VMSTATE_PARENT_NAMED(ADM1272State, PMBusDevice, vmstate_pmbus_device, "parent"),
    VMSTATE(ADM1272State, ein_ext),
    VMSTATE(ADM1272State, pin_ext),
    VMSTATE(ADM1272State, restart_time),
    VMSTATE(ADM1272State, peak_vin),
    VMSTATE(ADM1272State, peak_vout),
    VMSTATE(ADM1272State, peak_iout),
    VMSTATE(ADM1272State, peak_temperature),
    VMSTATE(ADM1272State, peak_pin),
    VMSTATE(ADM1272State, pmon_control),
    VMSTATE(ADM1272State, pmon_config),
    VMSTATE(ADM1272State, alert1_config),
    VMSTATE(ADM1272State, alert2_config),
    VMSTATE(ADM1272State, device_config),
    VMSTATE(ADM1272State, hysteresis_low),
    VMSTATE(ADM1272State, hysteresis_high),
    VMSTATE(ADM1272State, status_hysteresis),
    VMSTATE(ADM1272State, status_gpio),
    VMSTATE(ADM1272State, strt_up_iout_lim),
};

constexpr VMStateDescription vmstate_adm1272{
    .name = "ADM1272",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = adm1272_fields,
};

void adm1272_class_init(PMBusDeviceClass* k) {
    ResettableClass* rc = RESETTABLE_CLASS(k);
    k->desc = "Analog Devices ADM1272 Hot Swap controller";
    k->vmsd = &vmstate_adm1272;
    k->device_num_pages = 1;
    k->write_data = hook<adm1272_write_data>;
    k->receive_byte = hook<adm1272_read_byte>;
    rc->phases.exit = hook<adm1272_exit_reset>;
}

const TypeRegistration<ADM1272State, PMBusDeviceClass> adm1272_type{{
    .name = TYPE_ADM1272,
    .parent = TYPE_PMBUS_DEVICE,
    .instance_init = hook<adm1272_init>,
    .class_init = hook<adm1272_class_init>,
}};

}  // namespace
}  // namespace zova
