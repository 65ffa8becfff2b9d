// max34451: a 16-channel voltage and current monitor on PMBus, with 16 power pages (the first 12 with margining)
// and 5 temperature pages. Its manufacturer registers are arrays indexed by the current page.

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

// Both guest handlers switch on the command code for registers that exist once or need special
// care, then fall back on the manufacturer strings and on a table of per-page registers. A table
// row ties an array to a page test, and the two must agree because the index comes from the page
// number. On the user's side, properties write a voltage or temperature straight into a page
// record, and max34451_check_limits then updates peaks and minimums. Init and the exit phase of
// reset treat the pages range by range.
inline constexpr char TYPE_MAX34451[] = "max34451";

// Pages 0 to 11 are margined supplies, 12 to 15 supplies without margining and 16 to 20
// temperature sensors, so 16 + 5 = 21. Page tests, array sizes, init and reset all cut the pages
// at these constants; they have to change together.
constexpr int MAX34451_NUM_PAGES = 21;
constexpr int MAX34451_NUM_MARGINED_PSU = 12;
constexpr int MAX34451_NUM_PWR_DEVICES = 16;
constexpr int MAX34451_NUM_TEMP_DEVICES = 5;

enum : uint8_t {
    MAX34451_MFR_MODE = 0xD1,
    MAX34451_MFR_PSEN_CONFIG = 0xD2,
    MAX34451_MFR_VOUT_PEAK = 0xD4,
    MAX34451_MFR_IOUT_PEAK = 0xD5,
    MAX34451_MFR_TEMPERATURE_PEAK = 0xD6,
    MAX34451_MFR_VOUT_MIN = 0xD7,
    MAX34451_MFR_NV_LOG_CONFIG = 0xD8,
    MAX34451_MFR_FAULT_RESPONSE = 0xD9,
    MAX34451_MFR_FAULT_RETRY = 0xDA,
    MAX34451_MFR_NV_FAULT_LOG = 0xDC,
    MAX34451_MFR_TIME_COUNT = 0xDD,
    MAX34451_MFR_MARGIN_CONFIG = 0xDF,
    MAX34451_MFR_FW_SERIAL = 0xE0,
    MAX34451_MFR_IOUT_AVG = 0xE2,
    MAX34451_MFR_CHANNEL_CONFIG = 0xE4,
    MAX34451_MFR_TON_SEQ_MAX = 0xE6,
    MAX34451_MFR_PWM_CONFIG = 0xE7,
    MAX34451_MFR_SEQ_CONFIG = 0xE8,
    MAX34451_MFR_STORE_ALL = 0xEE,
    MAX34451_MFR_RESTORE_ALL = 0xEF,
    MAX34451_MFR_TEMP_SENSOR_CONFIG = 0xF0,
    MAX34451_MFR_STORE_SINGLE = 0xFC,
    MAX34451_MFR_CRC = 0xFE,
    // From here on the codes are standard PMBus commands, not manufacturer ones. They are listed
    // because this device keeps their values in its own arrays.
    MAX34451_POWER_GOOD_ON = 0x5E,
    MAX34451_POWER_GOOD_OFF = 0x5F,
    MAX34451_TON_DELAY = 0x60,
    MAX34451_TON_MAX_FAULT_LIMIT = 0x62,
    MAX34451_TOFF_DELAY = 0x64,
};

/// STATUS_CML: the data of a command was invalid.
constexpr uint8_t PB_CML_FAULT_INVALID_DATA = 1u << 6;

// Each array has only as many elements as there are pages that answer for it. ton_delay has 12, so
// page 12 would already be past its end. The temperature arrays begin at page 16, which makes
// their index the page minus 16.
struct MAX34451State : PMBusDevice {
    uint16_t power_good_on[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t power_good_off[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t ton_delay[MAX34451_NUM_MARGINED_PSU] = {};
    uint16_t ton_max_fault_limit[MAX34451_NUM_MARGINED_PSU] = {};
    uint16_t toff_delay[MAX34451_NUM_MARGINED_PSU] = {};
    uint8_t status_mfr_specific[MAX34451_NUM_PWR_DEVICES] = {};
    uint64_t mfr_location = 0;
    uint64_t mfr_date = 0;
    uint64_t mfr_serial = 0;
    uint16_t mfr_mode = 0;
    uint32_t psen_config[MAX34451_NUM_MARGINED_PSU] = {};
    uint16_t vout_peak[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t iout_peak[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t temperature_peak[MAX34451_NUM_TEMP_DEVICES] = {};
    // Needs a high starting value, which reset supplies: a minimum of 0 could never be lowered.
    uint16_t vout_min[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t nv_log_config = 0;
    uint32_t fault_response[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t fault_retry = 0;
    uint32_t fault_log = 0;
    uint32_t time_count = 0;
    uint16_t margin_config[MAX34451_NUM_MARGINED_PSU] = {};
    uint16_t fw_serial = 0;
    uint16_t iout_avg[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t channel_config[MAX34451_NUM_PWR_DEVICES] = {};
    uint16_t ton_seq_max[MAX34451_NUM_MARGINED_PSU] = {};
    uint32_t pwm_config[MAX34451_NUM_MARGINED_PSU] = {};
    uint32_t seq_config[MAX34451_NUM_MARGINED_PSU] = {};
    uint16_t temp_sensor_config[MAX34451_NUM_TEMP_DEVICES] = {};
    uint16_t store_single = 0;
    uint16_t crc = 0;
};

constexpr ObjectCast<MAX34451State> MAX34451{TYPE_MAX34451};

// Guards arrays of MAX34451_NUM_PWR_DEVICES elements, and the margined test below those of
// MAX34451_NUM_MARGINED_PSU. A row that used the wider test with a shorter array would let pages
// 12 to 15 run past its end.
bool max34451_power_page(const MAX34451State* s) { return s->page < MAX34451_NUM_PWR_DEVICES; }
bool max34451_margined_page(const MAX34451State* s) { return s->page < MAX34451_NUM_MARGINED_PSU; }
// Bounded above as well, because the page can be 0xff.
bool max34451_temp_page(const MAX34451State* s) {
    return s->page >= MAX34451_NUM_PWR_DEVICES && s->page < MAX34451_NUM_PAGES;
}

// Peaks and minimums follow what the user sets, not what the guest writes.
void max34451_check_limits(MAX34451State* s) {
    // The common PMBus limits come first; the rest only records extremes. All pages are scanned,
    // whichever property was set.
    pmbus_check_limits(s);
    for (int i = 0; i < MAX34451_NUM_PWR_DEVICES; i++) {
        const PMBusPage& p = s->pages[i];
        // A channel at 0 counts as off. Without this its minimum would drop to 0 and stay there.
        // The current peak is skipped along with it.
        if (p.read_vout == 0) {
            continue;
        }
        // After a reset with no earlier peak, setting 1000, then 1200, then 0 leaves a peak of
        // 1200 and a minimum of 1000.
        if (s->vout_peak[i] < p.read_vout) {
            s->vout_peak[i] = p.read_vout;
        }
        if (s->vout_min[i] > p.read_vout) {
            s->vout_min[i] = p.read_vout;
        }
        if (s->iout_peak[i] < p.read_iout) {
            s->iout_peak[i] = p.read_iout;
        }
    }
    // Unlike the voltages, a temperature of 0 is not skipped; it cannot raise an unsigned peak
    // anyway.
    for (int i = 0; i < MAX34451_NUM_TEMP_DEVICES; i++) {
        const uint16_t t = s->pages[i + MAX34451_NUM_PWR_DEVICES].read_temperature_1;
        if (s->temperature_peak[i] < t) {
            s->temperature_peak[i] = t;
        }
    }
}

// The offset handed to the element helpers in the rows below: page 18 uses element 2 of
// temperature_peak.
constexpr int TEMP = MAX34451_NUM_PWR_DEVICES;  // the first temperature page

// The registers held for each page, with the pages they answer on. The temperature pages' arrays start at the
// first of them.
constexpr PMBusPageRegister<MAX34451State> max34451_page_registers[] = {
    pmbus_page_reg<&MAX34451State::power_good_on>(MAX34451_POWER_GOOD_ON, max34451_power_page),
    pmbus_page_reg<&MAX34451State::power_good_off>(MAX34451_POWER_GOOD_OFF, max34451_power_page),
    pmbus_page_reg<&MAX34451State::ton_delay>(MAX34451_TON_DELAY, max34451_margined_page),
    pmbus_page_reg<&MAX34451State::ton_max_fault_limit>(MAX34451_TON_MAX_FAULT_LIMIT, max34451_margined_page),
    pmbus_page_reg<&MAX34451State::toff_delay>(MAX34451_TOFF_DELAY, max34451_margined_page),
    pmbus_read_only_page_reg<&MAX34451State::status_mfr_specific>(PMBUS_STATUS_MFR_SPECIFIC, max34451_power_page),
    pmbus_page_reg<&MAX34451State::psen_config>(MAX34451_MFR_PSEN_CONFIG, max34451_margined_page),
    pmbus_page_reg<&MAX34451State::vout_peak>(MAX34451_MFR_VOUT_PEAK, max34451_power_page),
    pmbus_page_reg<&MAX34451State::iout_peak>(MAX34451_MFR_IOUT_PEAK, max34451_power_page),
    // Read in max34451_read_byte: off the temperature pages it answers with the first sensor's peak.
    {MAX34451_MFR_TEMPERATURE_PEAK, max34451_temp_page, nullptr,
     pmbus_receive_page_element<&MAX34451State::temperature_peak, TEMP>},
    pmbus_page_reg<&MAX34451State::vout_min>(MAX34451_MFR_VOUT_MIN, max34451_power_page),
    pmbus_page_reg<&MAX34451State::fault_response>(MAX34451_MFR_FAULT_RESPONSE, max34451_power_page),
    pmbus_page_reg<&MAX34451State::margin_config>(MAX34451_MFR_MARGIN_CONFIG, max34451_margined_page),
    // Written in max34451_write_data, which refuses it.
    pmbus_read_only_page_reg<&MAX34451State::iout_avg>(MAX34451_MFR_IOUT_AVG, max34451_power_page),
    pmbus_page_reg<&MAX34451State::channel_config>(MAX34451_MFR_CHANNEL_CONFIG, max34451_power_page),
    pmbus_page_reg<&MAX34451State::ton_seq_max>(MAX34451_MFR_TON_SEQ_MAX, max34451_margined_page),
    pmbus_page_reg<&MAX34451State::pwm_config>(MAX34451_MFR_PWM_CONFIG, max34451_margined_page),
    pmbus_page_reg<&MAX34451State::seq_config>(MAX34451_MFR_SEQ_CONFIG, max34451_margined_page),
    // Read as four bytes, written as two.
    {MAX34451_MFR_TEMP_SENSOR_CONFIG, max34451_temp_page,
     pmbus_send_page_element<&MAX34451State::temp_sensor_config, TEMP, 4>,
     pmbus_receive_page_element<&MAX34451State::temp_sensor_config, TEMP>},
};

// The data goes out through the pmbus_send calls, and the return value is 0xff in every case. The
// switch runs before the table, so a code with a case here never reaches its table row.
uint8_t max34451_read_byte(MAX34451State* s) {
    const uint8_t page = s->page;
    switch (s->code) {
    case PMBUS_MFR_ID: pmbus_send8(s, 0x4d); break;  // 'M'
    case PMBUS_MFR_MODEL: pmbus_send8(s, 0x59); break;
    case MAX34451_MFR_MODE: pmbus_send16(s, s->mfr_mode); break;
    case MAX34451_MFR_TEMPERATURE_PEAK:
        // Page 16 gives element 0 and page 20 element 4. The test keeps the subtraction from going
        // negative on the supply pages and from running past the array on page 0xff.
        if (max34451_temp_page(s)) {
            pmbus_send16(s, s->temperature_peak[page - MAX34451_NUM_PWR_DEVICES]);
        } else {
            pmbus_send16(s, s->temperature_peak[0]);
        }
        break;
    case MAX34451_MFR_NV_LOG_CONFIG: pmbus_send16(s, s->nv_log_config); break;
    case MAX34451_MFR_FAULT_RETRY: pmbus_send32(s, s->fault_retry); break;
    case MAX34451_MFR_NV_FAULT_LOG: pmbus_send32(s, s->fault_log); break;
    case MAX34451_MFR_TIME_COUNT: pmbus_send32(s, s->time_count); break;
    case MAX34451_MFR_FW_SERIAL:
        // The status of all channels, read with every page selected.
        if (page == 0xff) {
            pmbus_send16(s, 1);
        }
        break;
    case MAX34451_MFR_STORE_SINGLE: pmbus_send32(s, s->store_single); break;
    case MAX34451_MFR_CRC: pmbus_send32(s, s->crc); break;
    default:
        // The per-page table is tried only if the code is not a manufacturer string; what neither
        // takes is logged as unsupported.
        if (pmbus_mfr_string_read(s) || pmbus_page_register_read(s, max34451_page_registers)) {
            break;
        }
        log_guest_error("max34451_read_byte: reading from unsupported register: 0x%02x\n", s->code);
        break;
    }
    return 0xff;
}

// Only an empty write returns -1. Writes to read-only or unsupported registers are logged and
// return 0, so the guest does not learn of them from the return value.
int max34451_write_data(MAX34451State* s, const uint8_t* buf, uint8_t len) {
    if (len == 0) {
        log_guest_error("max34451_write_data: writing empty data\n");
        return -1;
    }
    // Kept even when no data follows, since a lone command byte selects the register for the next
    // read.
    s->code = buf[0];
    if (len == 1) {
        return 0;
    }
    const uint8_t page = s->page;
    switch (s->code) {
    case MAX34451_MFR_MODE: s->mfr_mode = pmbus_receive16(s); break;
    case MAX34451_MFR_NV_LOG_CONFIG: s->nv_log_config = pmbus_receive16(s); break;
    case MAX34451_MFR_FAULT_RETRY: s->fault_retry = pmbus_receive16(s); break;
    case MAX34451_MFR_TIME_COUNT: s->time_count = pmbus_receive32(s); break;
    case MAX34451_MFR_CRC: s->crc = pmbus_receive16(s); break;
    case MAX34451_MFR_NV_FAULT_LOG:
    case MAX34451_MFR_FW_SERIAL:
    case MAX34451_MFR_IOUT_AVG:
        // Read-only: the guest hears of it through the communication status of the page.
        if (page < s->num_pages) {
            // Both levels are set: the summary bit in the status word, and the detail bit 0x40 in
            // the communication status. They are ORed in so that faults already raised stay.
            s->pages[page].status_word |= PB_STATUS_CML;
            s->pages[page].status_cml |= PB_CML_FAULT_INVALID_DATA;
        }
        log_guest_error("max34451_write_data: writing to read-only register 0x%02x\n", s->code);
        break;
    case MAX34451_MFR_STORE_ALL:
    case MAX34451_MFR_RESTORE_ALL:
    // Accepted without a log entry, so a guest that saves its settings sees no error. Nothing is
    // changed by it.
    case MAX34451_MFR_STORE_SINGLE: break;  // there is no non-volatile memory to store to
    default:
        // Reached for registers with no case above. The page tests in the table apply to writes as
        // they do to reads.
        if (pmbus_mfr_string_write(s) || pmbus_page_register_write(s, max34451_page_registers)) {
            break;
        }
        log_guest_error("max34451_write_data: writing to unsupported register: 0x%02x\n", s->code);
        break;
    }
    return 0;
}

// Serves voltages and temperatures alike, because the pointer given at registration already leads
// to the right register.
void max34451_get(Object*, Visitor* v, const char* name, uint16_t* value, Error** errp) {
    visit_type_uint16(v, name, value, errp);
}

// The field pointer says what to change, while obj is needed to reach the whole device for the
// limit check.
void max34451_set(Object* obj, Visitor* v, const char* name, uint16_t* field, Error** errp) {
    MAX34451State* s = MAX34451(obj);
    uint16_t value = 0;
    // On a failed visit neither the register nor any peak has changed.
    if (!visit_type_uint16(v, name, &value, errp)) {
        return;
    }
    *field = value;
    // Has to follow the store, or the peaks would lag one value behind.
    max34451_check_limits(s);
}

// Loads defaults shared by all pages first, then those of the supplies and of the sensors. Peaks
// are not among the values written here.
void max34451_exit_reset(MAX34451State* s) {
    s->capability = 0x20;
    for (int i = 0; i < MAX34451_NUM_PAGES; i++) {
        PMBusPage& p = s->pages[i];
        p.operation = 0x80;
        p.on_off_config = 0x1a;
        p.revision = 0x11;
        p.vout_mode = 0x40;
    }
    for (int i = 0; i < MAX34451_NUM_PWR_DEVICES; i++) {
        PMBusPage& p = s->pages[i];
        // Limits start at the largest positive 16-bit value.
        p.vout_scale_monitor = 0x7fff;
        p.vout_ov_fault_limit = 0x7fff;
        p.vout_ov_warn_limit = 0x7fff;
        p.iout_oc_warn_limit = 0x7fff;
        p.iout_oc_fault_limit = 0x7fff;
    }
    for (int i = MAX34451_NUM_PWR_DEVICES; i < MAX34451_NUM_PAGES; i++) {
        PMBusPage& p = s->pages[i];
        // Replaces whatever temperature the user had set. No limit check runs here, so
        // temperature_peak takes in the 2500 only when a property is next set.
        p.read_temperature_1 = 2500;
        p.ot_warn_limit = 0x7fff;
        p.ot_fault_limit = 0x7fff;
    }
    for (uint16_t& v : s->ton_max_fault_limit) {
        v = 0xffff;
    }
    for (uint16_t& v : s->channel_config) {
        v = 0x0020;
    }
    // Lets the first nonzero voltage below 0x7fff become the minimum in max34451_check_limits.
    for (uint16_t& v : s->vout_min) {
        v = 0x7fff;
    }
    pmbus_mfr_strings_reset(s);
}

// Configures each of the 21 pages once, then adds the user's properties: 16 voltages and 5
// temperatures.
void max34451_init(MAX34451State* s) {
    constexpr uint64_t psu_flags = PAGE_CAP_VOUT | PAGE_CAP_VOUT_MODE | PAGE_CAP_IOUT | PAGE_CAP_IOUT_GAIN;
    for (int i = 0; i < MAX34451_NUM_MARGINED_PSU; i++) {
        // Only the first 12 pages get the margin capability, matching max34451_margined_page.
        pmbus_page_config(s, uint8_t(i), psu_flags | PAGE_CAP_VOUT_MARGIN);
    }
    for (int i = MAX34451_NUM_MARGINED_PSU; i < MAX34451_NUM_PWR_DEVICES; i++) {
        pmbus_page_config(s, uint8_t(i), psu_flags);
    }
    for (int i = MAX34451_NUM_PWR_DEVICES; i < MAX34451_NUM_PAGES; i++) {
        pmbus_page_config(s, uint8_t(i), PAGE_CAP_VOUT_MODE | PAGE_CAP_TEMPERATURE);
    }
    // Each property holds the address of a register inside s->pages, so the page records must not
    // move after this point.
    for (int i = 0; i < MAX34451_NUM_PWR_DEVICES; i++) {
        object_property_add(s, "vout[*]", "uint16", hook<max34451_get>, hook<max34451_set>, nullptr,
                            &s->pages[i].read_vout);
    }
    // Added in page order, so the first temperature property belongs to page 16, not page 0.
    for (int i = MAX34451_NUM_PWR_DEVICES; i < MAX34451_NUM_PAGES; i++) {
        object_property_add(s, "temperature[*]", "uint16", hook<max34451_get>, hook<max34451_set>, nullptr,
                            &s->pages[i].read_temperature_1);
    }
}

// Covers the registers kept in this struct. The page records, with the readings the user sets,
// belong to the PMBusDevice part. A new member has to be listed here to be saved.
constexpr VMStateField max34451_fields[] = {
    VMSTATE_PARENT_NAMED(MAX34451State, PMBusDevice, vmstate_pmbus_device, "parent"),
    VMSTATE(MAX34451State, power_good_on),
    VMSTATE(MAX34451State, power_good_off),
    VMSTATE(MAX34451State, ton_delay),
    VMSTATE(MAX34451State, ton_max_fault_limit),
    VMSTATE(MAX34451State, toff_delay),
    VMSTATE(MAX34451State, status_mfr_specific),
    VMSTATE(MAX34451State, mfr_location),
    VMSTATE(MAX34451State, mfr_date),
    VMSTATE(MAX34451State, mfr_serial),
    VMSTATE(MAX34451State, mfr_mode),
    VMSTATE(MAX34451State, psen_config),
    VMSTATE(MAX34451State, vout_peak),
    VMSTATE(MAX34451State, iout_peak),
    VMSTATE(MAX34451State, temperature_peak),
    VMSTATE(MAX34451State, vout_min),
    VMSTATE(MAX34451State, nv_log_config),
    VMSTATE(MAX34451State, fault_response),
    VMSTATE(MAX34451State, fault_retry),
    VMSTATE(MAX34451State, fault_log),
    VMSTATE(MAX34451State, time_count),
    VMSTATE(MAX34451State, margin_config),
    VMSTATE(MAX34451State, fw_serial),
    VMSTATE(MAX34451State, iout_avg),
    VMSTATE(MAX34451State, channel_config),
    VMSTATE(MAX34451State, ton_seq_max),
    VMSTATE(MAX34451State, pwm_config),
    VMSTATE(MAX34451State, seq_config),
    VMSTATE(MAX34451State, temp_sensor_config),
    VMSTATE(MAX34451State, store_single),
    VMSTATE(MAX34451State, crc),
};

constexpr VMStateDescription vmstate_max34451{
    .name = TYPE_MAX34451,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = max34451_fields,
};

void max34451_class_init(PMBusDeviceClass* k) {
    ResettableClass* rc = RESETTABLE_CLASS(k);
    k->desc = "Maxim MAX34451 16-Channel V/I monitor";
    k->vmsd = &vmstate_max34451;
    // Init takes addresses up to page 20, so the page records must already exist in this number
    // when it runs.
    k->device_num_pages = MAX34451_NUM_PAGES;
    k->write_data = hook<max34451_write_data>;
    k->receive_byte = hook<max34451_read_byte>;
    // The defaults are loaded in the exit phase of reset; init itself sets only capabilities and
    // properties.
    rc->phases.exit = hook<max34451_exit_reset>;
}

const TypeRegistration<MAX34451State, PMBusDeviceClass> max34451_type{{
    .name = TYPE_MAX34451,
    .parent = TYPE_PMBUS_DEVICE,
    .instance_init = hook<max34451_init>,
    .class_init = hook<max34451_class_init>,
}};

}  // namespace
}  // namespace zova
