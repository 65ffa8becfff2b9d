// max31785: a 6-channel fan controller on PMBus, with 6 fan pages, 11 temperature pages and 6 voltage-monitor
// pages. The fan registers of a page live in its page record, the manufacturer ones in arrays indexed by page.

#include <cstdint>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/pmbus_device.h"
#include "machine/device/resettable.h"

namespace zova {
namespace {

// The guest reaches the device through two handlers, which serve the fan commands themselves and
// pass other codes to the manufacturer strings and then to a table of per-page registers. The
// selected page decides what answers: a page test guards the fan accesses and stands in each table
// row. No fan is simulated; a written fan command sets the speed that is read back. Init gives
// each range of pages its capabilities, and the exit phase of reset loads the defaults range by
// range.
inline constexpr char TYPE_MAX31785[] = "max31785";

// 6 fan, 11 temperature and 6 voltage pages make 23. MAX31785_FAN_PAGES is a count, whereas the
// MIN and MAX constants are page numbers with both ends included, hence < in the fan loops and <=
// in the others.
constexpr int MAX31785_TOTAL_NUM_PAGES = 23;
constexpr int MAX31785_FAN_PAGES = 6;
constexpr int MAX31785_MIN_TEMP_PAGE = 6;
constexpr int MAX31785_MAX_TEMP_PAGE = 16;
constexpr int MAX31785_MIN_ADC_VOLTAGE_PAGE = 17;
constexpr int MAX31785_MAX_ADC_VOLTAGE_PAGE = 22;

// Defining a code here does not make it answer: it also needs a case in the handlers or a row in
// max31785_page_registers.
enum : uint8_t {
    MAX31785_MFR_MODE = 0xD1,
    MAX31785_MFR_VOUT_PEAK = 0xD4,
    MAX31785_MFR_TEMPERATURE_PEAK = 0xD6,
    MAX31785_MFR_VOUT_MIN = 0xD7,
    MAX31785_MFR_FAULT_RESPONSE = 0xD9,
    MAX31785_MFR_NV_FAULT_LOG = 0xDC,
    MAX31785_MFR_TIME_COUNT = 0xDD,
    MAX31785_MFR_TEMP_SENSOR_CONFIG = 0xF0,
    MAX31785_MFR_FAN_CONFIG = 0xF1,
    MAX31785_MFR_FAN_LUT = 0xF2,
    MAX31785_MFR_READ_FAN_PWM = 0xF3,
    MAX31785_MFR_FAN_FAULT_LIMIT = 0xF5,
    MAX31785_MFR_FAN_WARN_LIMIT = 0xF6,
    MAX31785_MFR_FAN_RUN_TIME = 0xF7,
    MAX31785_MFR_FAN_PWM_AVG = 0xF8,
    MAX31785_MFR_FAN_PWM2RPM = 0xF9,
};

// Every array covers all 23 pages, even where only six answer, so that the page number is the
// index with no offset. The page tests decide which elements the guest can reach.
struct MAX31785State : PMBusDevice {
    uint16_t mfr_mode[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t vout_peak[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t temperature_peak[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t vout_min[MAX31785_TOTAL_NUM_PAGES] = {};
    uint8_t fault_response[MAX31785_TOTAL_NUM_PAGES] = {};
    uint32_t time_count[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t temp_sensor_config[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t fan_config[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t read_fan_pwm[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t fan_fault_limit[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t fan_warn_limit[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t fan_run_time[MAX31785_TOTAL_NUM_PAGES] = {};
    uint16_t fan_pwm_avg[MAX31785_TOTAL_NUM_PAGES] = {};
    uint64_t fan_pwm2rpm[MAX31785_TOTAL_NUM_PAGES] = {};
    uint64_t mfr_location = 0;
    uint64_t mfr_date = 0;
    uint64_t mfr_serial = 0;
};

// Also serves as the bounds check before s->pages is indexed in the handlers.
bool max31785_fan_page(const MAX31785State* s) { return s->page < MAX31785_FAN_PAGES; }
bool max31785_temp_page(const MAX31785State* s) {
    return s->page >= MAX31785_MIN_TEMP_PAGE && s->page <= MAX31785_MAX_TEMP_PAGE;
}
bool max31785_voltage_page(const MAX31785State* s) {
    return s->page >= MAX31785_MIN_ADC_VOLTAGE_PAGE && s->page <= MAX31785_MAX_ADC_VOLTAGE_PAGE;
}
// Not a formality: the page is an 8-bit number, and one above 22, such as 0xff, would index past
// the end of the arrays.
bool max31785_any_page(const MAX31785State* s) { return s->page < MAX31785_TOTAL_NUM_PAGES; }

// The manufacturer registers held for each page, with the pages they answer on.
constexpr PMBusPageRegister<MAX31785State> max31785_page_registers[] = {
    pmbus_page_reg<&MAX31785State::mfr_mode>(MAX31785_MFR_MODE, max31785_any_page),
    pmbus_page_reg<&MAX31785State::vout_peak>(MAX31785_MFR_VOUT_PEAK, max31785_voltage_page),
    pmbus_page_reg<&MAX31785State::temperature_peak>(MAX31785_MFR_TEMPERATURE_PEAK, max31785_temp_page),
    pmbus_page_reg<&MAX31785State::vout_min>(MAX31785_MFR_VOUT_MIN, max31785_voltage_page),
    pmbus_page_reg<&MAX31785State::fault_response>(MAX31785_MFR_FAULT_RESPONSE, max31785_any_page),
    pmbus_page_reg<&MAX31785State::time_count>(MAX31785_MFR_TIME_COUNT, max31785_any_page),
    pmbus_page_reg<&MAX31785State::temp_sensor_config>(MAX31785_MFR_TEMP_SENSOR_CONFIG, max31785_temp_page),
    pmbus_page_reg<&MAX31785State::fan_config>(MAX31785_MFR_FAN_CONFIG, max31785_fan_page),
    pmbus_read_only_page_reg<&MAX31785State::read_fan_pwm>(MAX31785_MFR_READ_FAN_PWM, max31785_fan_page),
    pmbus_page_reg<&MAX31785State::fan_fault_limit>(MAX31785_MFR_FAN_FAULT_LIMIT, max31785_fan_page),
    pmbus_page_reg<&MAX31785State::fan_warn_limit>(MAX31785_MFR_FAN_WARN_LIMIT, max31785_fan_page),
    pmbus_page_reg<&MAX31785State::fan_run_time>(MAX31785_MFR_FAN_RUN_TIME, max31785_fan_page),
    pmbus_page_reg<&MAX31785State::fan_pwm_avg>(MAX31785_MFR_FAN_PWM_AVG, max31785_fan_page),
    pmbus_page_reg<&MAX31785State::fan_pwm2rpm>(MAX31785_MFR_FAN_PWM2RPM, max31785_fan_page),
};

// The answer goes out through the pmbus_send calls; the return value is 0xff whether or not the
// command was known.
uint8_t max31785_read_byte(MAX31785State* s) {
    const uint8_t page = s->page;
    switch (s->code) {
    case PMBUS_FAN_CONFIG_1_2:
        // On a page without a fan the command still counts as known: nothing is sent and nothing
        // is logged. The three cases below do the same.
        if (max31785_fan_page(s)) {
            pmbus_send8(s, s->pages[page].fan_config_1_2);
        }
        break;
    case PMBUS_FAN_COMMAND_1:
        if (max31785_fan_page(s)) {
            pmbus_send16(s, s->pages[page].fan_command_1);
        }
        break;
    case PMBUS_STATUS_FANS_1_2:
        if (max31785_fan_page(s)) {
            pmbus_send16(s, s->pages[page].status_fans_1_2);
        }
        break;
    case PMBUS_READ_FAN_SPEED_1:
        if (max31785_fan_page(s)) {
            pmbus_send16(s, s->pages[page].read_fan_speed_1);
        }
        break;
    case PMBUS_MFR_ID: pmbus_send8(s, 0x4d); break;  // 'M'
    case PMBUS_MFR_MODEL: pmbus_send8(s, 0x53); break;
    case PMBUS_MFR_REVISION: pmbus_send16(s, 0x3030); break;
    default:
        // The table is tried only when the code is not one of the manufacturer strings. A code
        // that neither of them takes is logged.
        if (pmbus_mfr_string_read(s) || pmbus_page_register_read(s, max31785_page_registers)) {
            break;
        }
        log_guest_error("max31785_read_byte: reading from unsupported register: 0x%02x\n", s->code);
        break;
    }
    return 0xff;
}

// Takes the command code from buf[0]; the data bytes are then fetched with the pmbus_receive
// helpers, not from buf. Returns -1 only for an empty write; an unsupported register is logged and
// still returns 0.
int max31785_write_data(MAX31785State* s, const uint8_t* buf, uint8_t len) {
    if (len == 0) {
        log_guest_error("max31785_write_data: writing empty data\n");
        return -1;
    }
    s->code = buf[0];
    // A lone command byte carries no data. It only selects the register for a read that follows.
    if (len == 1) {
        return 0;
    }
    const uint8_t page = s->page;
    switch (s->code) {
    case PMBUS_FAN_CONFIG_1_2:
        if (max31785_fan_page(s)) {
            s->pages[page].fan_config_1_2 = pmbus_receive8(s);
        }
        break;
    case PMBUS_FAN_COMMAND_1:
        if (max31785_fan_page(s)) {
            PMBusPage& p = s->pages[page];
            p.fan_command_1 = pmbus_receive16(s);
            // Stands in for a tachometer: a command of 0x1000 reads back as a speed of 0x3000. The
            // product is cut to 16 bits, so commands above 0x5555 wrap.
            p.read_fan_speed_1 = uint16_t(p.fan_command_1 * 3);
        }
        break;
    default:
        if (pmbus_mfr_string_write(s) || pmbus_page_register_write(s, max31785_page_registers)) {
            break;
        }
        log_guest_error("max31785_write_data: writing to unsupported register: 0x%02x\n", s->code);
        break;
    }
    return 0;
}

// Writes the same defaults to all pages first and then those of each range.
void max31785_exit_reset(MAX31785State* s) {
    s->capability = 0x10;
    for (int i = 0; i < MAX31785_TOTAL_NUM_PAGES; i++) {
        s->pages[i].vout_mode = 0x40;
        s->pages[i].revision = 0x11;
    }
    for (int i = 0; i < MAX31785_FAN_PAGES; i++) {
        PMBusPage& p = s->pages[i];
        p.fan_command_1 = 0x7fff;
        p.fan_config_1_2 = 0x80;
        // Set directly, not derived from the command: three times 0x7fff would wrap to 0x7ffd.
        p.read_fan_speed_1 = 0x7fff;
        p.status_fans_1_2 = 0;
    }
    for (int i = MAX31785_MIN_TEMP_PAGE; i <= MAX31785_MAX_TEMP_PAGE; i++) {
        // Temperature and voltage limits start at the largest positive 16-bit value.
        s->pages[i].ot_fault_limit = 0x7fff;
        s->pages[i].ot_warn_limit = 0x7fff;
    }
    for (int i = MAX31785_MIN_ADC_VOLTAGE_PAGE; i <= MAX31785_MAX_ADC_VOLTAGE_PAGE; i++) {
        PMBusPage& p = s->pages[i];
        p.vout_scale_monitor = 0x7fff;
        p.vout_ov_fault_limit = 0x7fff;
        p.vout_ov_warn_limit = 0x7fff;
    }
    pmbus_mfr_strings_reset(s);
}

// The three loops together configure every page exactly once. A page added to the total needs a
// place in one of the ranges, or it stays without capabilities.
void max31785_init(MAX31785State* s) {
    for (int i = 0; i < MAX31785_FAN_PAGES; i++) {
        // The fan registers have no capability flag here, because the two handlers in this file
        // serve them.
        pmbus_page_config(s, uint8_t(i), PAGE_CAP_VOUT_MODE);
    }
    for (int i = MAX31785_MIN_TEMP_PAGE; i <= MAX31785_MAX_TEMP_PAGE; i++) {
        pmbus_page_config(s, uint8_t(i), PAGE_CAP_VOUT_MODE | PAGE_CAP_TEMPERATURE);
    }
    for (int i = MAX31785_MIN_ADC_VOLTAGE_PAGE; i <= MAX31785_MAX_ADC_VOLTAGE_PAGE; i++) {
        pmbus_page_config(s, uint8_t(i), PAGE_CAP_VOUT | PAGE_CAP_VOUT_RATING | PAGE_CAP_VOUT_MODE);
    }
}

// The fan command, configuration, status and speed are not listed, since they live in the page
// records and so belong to the PMBusDevice part. A new array in the state struct needs its own
// line here to be saved.
constexpr VMStateField max31785_fields[] = {
    VMSTATE_PARENT_NAMED(MAX31785State, PMBusDevice, vmstate_pmbus_device, "parent"),
    VMSTATE(MAX31785State, mfr_mode),
    VMSTATE(MAX31785State, vout_peak),
    VMSTATE(MAX31785State, temperature_peak),
    VMSTATE(MAX31785State, vout_min),
    VMSTATE(MAX31785State, fault_response),
    VMSTATE(MAX31785State, time_count),
    VMSTATE(MAX31785State, temp_sensor_config),
    VMSTATE(MAX31785State, fan_config),
    VMSTATE(MAX31785State, read_fan_pwm),
    VMSTATE(MAX31785State, fan_fault_limit),
    VMSTATE(MAX31785State, fan_warn_limit),
    VMSTATE(MAX31785State, fan_run_time),
    VMSTATE(MAX31785State, fan_pwm_avg),
    VMSTATE(MAX31785State, fan_pwm2rpm),
    VMSTATE(MAX31785State, mfr_location),
    VMSTATE(MAX31785State, mfr_date),
    VMSTATE(MAX31785State, mfr_serial),
};

constexpr VMStateDescription vmstate_max31785{
    .name = TYPE_MAX31785,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = max31785_fields,
};

void max31785_class_init(PMBusDeviceClass* k) {
    ResettableClass* rc = RESETTABLE_CLASS(k);
    k->desc = "Maxim MAX31785 6-Channel Fan Controller";
    k->vmsd = &vmstate_max31785;
    // Init and reset index s->pages up to page 22, so this has to agree with the ranges above.
    k->device_num_pages = MAX31785_TOTAL_NUM_PAGES;
    k->write_data = hook<max31785_write_data>;
    k->receive_byte = hook<max31785_read_byte>;
    rc->phases.exit = hook<max31785_exit_reset>;
}

const TypeRegistration<MAX31785State, PMBusDeviceClass> max31785_type{{
    .name = TYPE_MAX31785,
    .parent = TYPE_PMBUS_DEVICE,
    .instance_init = hook<max31785_init>,
    .class_init = hook<max31785_class_init>,
}};

}  // namespace
}  // namespace zova
