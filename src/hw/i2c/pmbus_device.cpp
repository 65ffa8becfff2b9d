// The PMBus device base. A write's first byte is the command; the base answers the standard commands that the
// current page's capabilities cover and passes everything else to the device model. Answers of several bytes
// wait on an output stack that the following reads drain.

#include "hw/i2c/pmbus_device.h"

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"

namespace zova {
namespace {

// How the base treats one direction of a command on a page.
enum class Gate : uint8_t {
    hook,        ///< the device model's class hook
    always,      ///< the base, on every page
    cap,         ///< the base, where the page has one of the capabilities
    read_only,   ///< a write is refused
    write_only,  ///< a read is refused
};

struct Command {
    uint8_t code;
    uint8_t PMBusPage::*byte = nullptr;
    uint16_t PMBusPage::*word = nullptr;
    Gate read = Gate::hook;
    uint64_t read_caps = 0;
    Gate write = Gate::hook;
    uint64_t write_caps = 0;
};

constexpr Command byte_cmd(uint8_t code, uint8_t PMBusPage::*m, uint64_t caps = 0) {
    const Gate g = caps ? Gate::cap : Gate::always;
    return {code, m, nullptr, g, caps, g, caps};
}
constexpr Command word_cmd(uint8_t code, uint16_t PMBusPage::*m, uint64_t caps = 0) {
    const Gate g = caps ? Gate::cap : Gate::always;
    return {code, nullptr, m, g, caps, g, caps};
}
constexpr Command read_word(uint8_t code, uint16_t PMBusPage::*m, uint64_t caps, Gate write = Gate::read_only) {
    return {code, nullptr, m, caps ? Gate::cap : Gate::always, caps, write, 0};
}

// The registers the base keeps. Special cases (PAGE, OPERATION, CLEAR_FAULTS, STATUS_BYTE, the energy counters,
// the strings, the refusals) are handled before the table.
constexpr Command commands[] = {
    byte_cmd(PMBUS_OPERATION, &PMBusPage::operation),
    byte_cmd(PMBUS_ON_OFF_CONFIG, &PMBusPage::on_off_config),
    byte_cmd(PMBUS_PHASE, &PMBusPage::phase),
    byte_cmd(PMBUS_WRITE_PROTECT, &PMBusPage::write_protect),
    byte_cmd(PMBUS_VOUT_MODE, &PMBusPage::vout_mode, PAGE_CAP_VOUT_MODE),
    word_cmd(PMBUS_VOUT_COMMAND, &PMBusPage::vout_command, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_TRIM, &PMBusPage::vout_trim, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_CAL_OFFSET, &PMBusPage::vout_cal_offset, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_MAX, &PMBusPage::vout_max, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_MARGIN_HIGH, &PMBusPage::vout_margin_high, PAGE_CAP_VOUT_MARGIN),
    word_cmd(PMBUS_VOUT_MARGIN_LOW, &PMBusPage::vout_margin_low, PAGE_CAP_VOUT_MARGIN),
    word_cmd(PMBUS_VOUT_TRANSITION_RATE, &PMBusPage::vout_transition_rate, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_DROOP, &PMBusPage::vout_droop, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_SCALE_LOOP, &PMBusPage::vout_scale_loop, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_SCALE_MONITOR, &PMBusPage::vout_scale_monitor, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_MIN, &PMBusPage::vout_min, PAGE_CAP_VOUT_RATING),
    // Output power is read where the page measures it, and written where it has an output.
    {PMBUS_POUT_MAX, nullptr, &PMBusPage::pout_max, Gate::cap, PAGE_CAP_POUT, Gate::cap, PAGE_CAP_VOUT},
    word_cmd(PMBUS_VIN_ON, &PMBusPage::vin_on, PAGE_CAP_VIN),
    word_cmd(PMBUS_VIN_OFF, &PMBusPage::vin_off, PAGE_CAP_VIN),
    word_cmd(PMBUS_IOUT_CAL_GAIN, &PMBusPage::iout_cal_gain, PAGE_CAP_IOUT_GAIN),
    word_cmd(PMBUS_VOUT_OV_FAULT_LIMIT, &PMBusPage::vout_ov_fault_limit, PAGE_CAP_VOUT),
    byte_cmd(PMBUS_VOUT_OV_FAULT_RESPONSE, &PMBusPage::vout_ov_fault_response, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_OV_WARN_LIMIT, &PMBusPage::vout_ov_warn_limit, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_UV_WARN_LIMIT, &PMBusPage::vout_uv_warn_limit, PAGE_CAP_VOUT),
    word_cmd(PMBUS_VOUT_UV_FAULT_LIMIT, &PMBusPage::vout_uv_fault_limit, PAGE_CAP_VOUT),
    byte_cmd(PMBUS_VOUT_UV_FAULT_RESPONSE, &PMBusPage::vout_uv_fault_response, PAGE_CAP_VOUT),
    word_cmd(PMBUS_IOUT_OC_FAULT_LIMIT, &PMBusPage::iout_oc_fault_limit, PAGE_CAP_IOUT),
    byte_cmd(PMBUS_IOUT_OC_FAULT_RESPONSE, &PMBusPage::iout_oc_fault_response, PAGE_CAP_IOUT),
    word_cmd(PMBUS_IOUT_OC_LV_FAULT_LIMIT, &PMBusPage::iout_oc_lv_fault_limit, PAGE_CAP_IOUT),
    byte_cmd(PMBUS_IOUT_OC_LV_FAULT_RESPONSE, &PMBusPage::iout_oc_lv_fault_response, PAGE_CAP_IOUT),
    word_cmd(PMBUS_IOUT_OC_WARN_LIMIT, &PMBusPage::iout_oc_warn_limit, PAGE_CAP_IOUT),
    word_cmd(PMBUS_IOUT_UC_FAULT_LIMIT, &PMBusPage::iout_uc_fault_limit, PAGE_CAP_IOUT),
    byte_cmd(PMBUS_IOUT_UC_FAULT_RESPONSE, &PMBusPage::iout_uc_fault_response, PAGE_CAP_IOUT),
    word_cmd(PMBUS_OT_FAULT_LIMIT, &PMBusPage::ot_fault_limit, PAGE_CAP_TEMPERATURE),
    byte_cmd(PMBUS_OT_FAULT_RESPONSE, &PMBusPage::ot_fault_response, PAGE_CAP_TEMPERATURE),
    word_cmd(PMBUS_OT_WARN_LIMIT, &PMBusPage::ot_warn_limit, PAGE_CAP_TEMPERATURE),
    word_cmd(PMBUS_UT_WARN_LIMIT, &PMBusPage::ut_warn_limit, PAGE_CAP_TEMPERATURE),
    word_cmd(PMBUS_UT_FAULT_LIMIT, &PMBusPage::ut_fault_limit, PAGE_CAP_TEMPERATURE),
    byte_cmd(PMBUS_UT_FAULT_RESPONSE, &PMBusPage::ut_fault_response, PAGE_CAP_TEMPERATURE),
    word_cmd(PMBUS_VIN_OV_FAULT_LIMIT, &PMBusPage::vin_ov_fault_limit, PAGE_CAP_VIN),
    byte_cmd(PMBUS_VIN_OV_FAULT_RESPONSE, &PMBusPage::vin_ov_fault_response, PAGE_CAP_VIN),
    word_cmd(PMBUS_VIN_OV_WARN_LIMIT, &PMBusPage::vin_ov_warn_limit, PAGE_CAP_VIN),
    word_cmd(PMBUS_VIN_UV_WARN_LIMIT, &PMBusPage::vin_uv_warn_limit, PAGE_CAP_VIN),
    word_cmd(PMBUS_VIN_UV_FAULT_LIMIT, &PMBusPage::vin_uv_fault_limit, PAGE_CAP_VIN),
    byte_cmd(PMBUS_VIN_UV_FAULT_RESPONSE, &PMBusPage::vin_uv_fault_response, PAGE_CAP_VIN),
    word_cmd(PMBUS_IIN_OC_FAULT_LIMIT, &PMBusPage::iin_oc_fault_limit, PAGE_CAP_IIN),
    byte_cmd(PMBUS_IIN_OC_FAULT_RESPONSE, &PMBusPage::iin_oc_fault_response, PAGE_CAP_IIN),
    word_cmd(PMBUS_IIN_OC_WARN_LIMIT, &PMBusPage::iin_oc_warn_limit, PAGE_CAP_IIN),
    {PMBUS_POUT_OP_FAULT_LIMIT, nullptr, &PMBusPage::pout_op_fault_limit, Gate::cap, PAGE_CAP_POUT, Gate::cap,
     PAGE_CAP_VOUT},
    {PMBUS_POUT_OP_FAULT_RESPONSE, &PMBusPage::pout_op_fault_response, nullptr, Gate::cap, PAGE_CAP_POUT, Gate::cap,
     PAGE_CAP_VOUT},
    {PMBUS_POUT_OP_WARN_LIMIT, nullptr, &PMBusPage::pout_op_warn_limit, Gate::cap, PAGE_CAP_POUT, Gate::cap,
     PAGE_CAP_VOUT},
    word_cmd(PMBUS_PIN_OP_WARN_LIMIT, &PMBusPage::pin_op_warn_limit, PAGE_CAP_PIN),
    word_cmd(PMBUS_STATUS_WORD, &PMBusPage::status_word),
    byte_cmd(PMBUS_STATUS_VOUT, &PMBusPage::status_vout, PAGE_CAP_VOUT),
    byte_cmd(PMBUS_STATUS_IOUT, &PMBusPage::status_iout, PAGE_CAP_IOUT),
    // Any of the input measurements makes the input status readable; it can always be written.
    {PMBUS_STATUS_INPUT, &PMBusPage::status_input, nullptr, Gate::cap, PAGE_CAP_VIN | PAGE_CAP_IIN | PAGE_CAP_PIN,
     Gate::always, 0},
    byte_cmd(PMBUS_STATUS_TEMPERATURE, &PMBusPage::status_temperature, PAGE_CAP_TEMPERATURE),
    byte_cmd(PMBUS_STATUS_CML, &PMBusPage::status_cml),
    byte_cmd(PMBUS_STATUS_OTHER, &PMBusPage::status_other),
    byte_cmd(PMBUS_STATUS_MFR_SPECIFIC, &PMBusPage::status_mfr_specific),
    read_word(PMBUS_READ_VIN, &PMBusPage::read_vin, PAGE_CAP_VIN),
    read_word(PMBUS_READ_IIN, &PMBusPage::read_iin, PAGE_CAP_IIN),
    read_word(PMBUS_READ_VOUT, &PMBusPage::read_vout, PAGE_CAP_VOUT),
    read_word(PMBUS_READ_IOUT, &PMBusPage::read_iout, PAGE_CAP_IOUT),
    read_word(PMBUS_READ_TEMPERATURE_1, &PMBusPage::read_temperature_1, PAGE_CAP_TEMPERATURE),
    read_word(PMBUS_READ_TEMPERATURE_2, &PMBusPage::read_temperature_2, PAGE_CAP_TEMP2),
    read_word(PMBUS_READ_TEMPERATURE_3, &PMBusPage::read_temperature_3, PAGE_CAP_TEMP3),
    read_word(PMBUS_READ_POUT, &PMBusPage::read_pout, PAGE_CAP_POUT),
    read_word(PMBUS_READ_PIN, &PMBusPage::read_pin, PAGE_CAP_PIN),
    {PMBUS_REVISION, &PMBusPage::revision, nullptr, Gate::always, 0, Gate::read_only, 0},
    read_word(PMBUS_MFR_VIN_MIN, &PMBusPage::mfr_vin_min, PAGE_CAP_VIN_RATING),
    read_word(PMBUS_MFR_VIN_MAX, &PMBusPage::mfr_vin_max, PAGE_CAP_VIN_RATING),
    read_word(PMBUS_MFR_IIN_MAX, &PMBusPage::mfr_iin_max, PAGE_CAP_IIN_RATING),
    read_word(PMBUS_MFR_PIN_MAX, &PMBusPage::mfr_pin_max, PAGE_CAP_PIN_RATING),
    read_word(PMBUS_MFR_VOUT_MIN, &PMBusPage::mfr_vout_min, PAGE_CAP_VOUT_RATING),
    read_word(PMBUS_MFR_VOUT_MAX, &PMBusPage::mfr_vout_max, PAGE_CAP_VOUT_RATING),
    read_word(PMBUS_MFR_IOUT_MAX, &PMBusPage::mfr_iout_max, PAGE_CAP_IOUT_RATING),
    read_word(PMBUS_MFR_POUT_MAX, &PMBusPage::mfr_pout_max, PAGE_CAP_POUT_RATING),
    read_word(PMBUS_MFR_MAX_TEMP_1, &PMBusPage::mfr_max_temp_1, PAGE_CAP_TEMP_RATING, Gate::hook),
    read_word(PMBUS_MFR_MAX_TEMP_2, &PMBusPage::mfr_max_temp_2, PAGE_CAP_TEMP_RATING, Gate::hook),
    read_word(PMBUS_MFR_MAX_TEMP_3, &PMBusPage::mfr_max_temp_3, PAGE_CAP_TEMP_RATING, Gate::hook),
};

const Command* pmbus_command(uint8_t code) {
    for (const Command& c : commands) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

bool pmbus_gate_open(Gate gate, uint64_t caps, const PMBusPage& page) {
    return gate == Gate::always || (gate == Gate::cap && (page.page_flags & caps));
}

bool pmbus_write_only(uint8_t code) {
    return code == PMBUS_CLEAR_FAULTS || code == PMBUS_PAGE_PLUS_WRITE ||
           (code >= PMBUS_STORE_DEFAULT_ALL && code <= PMBUS_RESTORE_USER_CODE) || code == PMBUS_QUERY;
}

bool pmbus_read_only(uint8_t code) {
    return code == PMBUS_PAGE_PLUS_READ || code == PMBUS_CAPABILITY || code == PMBUS_COEFFICIENTS ||
           (code >= PMBUS_READ_EIN && code <= PMBUS_REVISION) ||
           (code >= PMBUS_APP_PROFILE_SUPPORT && code <= PMBUS_IC_DEVICE_REV);
}

const PMBusDeviceClass* pmbus_class(PMBusDevice* pmdev) { return PMBUS_DEVICE_GET_CLASS(pmdev); }

void pmbus_pages_alloc(PMBusDevice* pmdev) {
    PMBusDeviceClass* k = const_cast<PMBusDeviceClass*>(pmbus_class(pmdev));
    if (k->device_num_pages == 0) {
        k->device_num_pages = 1;
    }
    pmdev->num_pages = k->device_num_pages;
    pmdev->pages = std::make_unique<PMBusPage[]>(pmdev->num_pages);
}

uint8_t pmbus_out_buf_pop(PMBusDevice* pmdev) {
    if (pmdev->out_buf_len == 0) {
        log_guest_error("pmbus_out_buf_pop: tried to read from empty buffer");
        return 0xff;
    }
    return pmdev->out_buf[--pmdev->out_buf_len];
}

// The data bytes of the write being processed, least significant first.
uint64_t pmbus_receive_uint(PMBusDevice* pmdev, int expected, const char* func) {
    if (pmdev->in_buf_len - 1 != expected) {
        const int got = pmdev->in_buf_len - 1;
        switch (expected) {
        case 1: log_guest_error("%s: length mismatch. Expected 1 byte, got %d bytes\n", func, got); break;
        case 2: log_guest_error("%s: length mismatch. Expected 2 bytes, got %d bytes\n", func, got); break;
        case 4: log_guest_error("%s: length mismatch. Expected 4 bytes, got %d bytes\n", func, got); break;
        default: log_guest_error("%s: length mismatch. Expected 8 bytes, got %d bytes\n", func, got); break;
        }
    }
    if (pmdev->in_buf_len <= 0) {
        return 0;  // nothing left, not even the command byte
    }
    // The command byte is not data.
    pmdev->in_buf++;
    pmdev->in_buf_len--;
    uint64_t ret = 0;
    for (int i = pmdev->in_buf_len - 1; i >= 0; i--) {
        ret = (ret << 8) | pmdev->in_buf[i];
    }
    return ret;
}

void pmbus_clear_faults(PMBusDevice* pmdev) {
    for (int i = 0; i < pmdev->num_pages; i++) {
        PMBusPage& p = pmdev->pages[i];
        p.status_word = 0;
        p.status_vout = 0;
        p.status_iout = 0;
        p.status_input = 0;
        p.status_temperature = 0;
        p.status_cml = 0;
        p.status_other = 0;
        p.status_mfr_specific = 0;
        p.status_fans_1_2 = 0;
        p.status_fans_3_4 = 0;
    }
}

void pmbus_cml_error(PMBusDevice* pmdev) {
    for (int i = 0; i < pmdev->num_pages; i++) {
        pmdev->pages[i].status_word |= PB_STATUS_CML;
        pmdev->pages[i].status_cml |= PB_CML_FAULT_INVALID_CMD;
    }
}

void pmbus_operation(PMBusDevice* pmdev, PMBusPage& p) {
    if (!(p.operation & PB_OP_ON)) {
        p.read_vout = 0;
        p.read_iout = 0;
        p.read_pout = 0;
        return;
    }
    p.read_vout = (p.operation & PB_OP_MARGIN_LOW) ? p.vout_margin_low : p.vout_margin_high;
    pmbus_check_limits(pmdev);
}

int pmbus_hook_write(PMBusDevice* pmdev, const uint8_t* buf, uint8_t len) {
    const PMBusDeviceClass* k = pmbus_class(pmdev);
    return k->write_data ? k->write_data(pmdev, buf, len) : 0;
}

int pmbus_dispatch_write(PMBusDevice* pmdev, const uint8_t* buf, uint8_t len) {
    PMBusPage& p = pmdev->pages[pmdev->page];
    const uint8_t code = pmdev->code;
    switch (code) {
    case PMBUS_CLEAR_FAULTS: pmbus_clear_faults(pmdev); return 0;
    case PMBUS_PAGE_PLUS_WRITE: p.write_protect = pmbus_receive8(pmdev); return 0;
    case PMBUS_STATUS_BYTE: p.status_word = pmbus_receive8(pmdev); return 0;
    default: break;
    }
    if (pmbus_read_only(code)) {
        log_guest_error("pmbus_write_data: writing to read-only register 0x%02x\n", code);
        return 0;
    }
    const Command* c = pmbus_command(code);
    if (!c || !pmbus_gate_open(c->write, c->write_caps, p)) {
        return pmbus_hook_write(pmdev, buf, len);
    }
    if (c->byte) {
        p.*(c->byte) = pmbus_receive8(pmdev);
    } else {
        p.*(c->word) = pmbus_receive16(pmdev);
    }
    if (code == PMBUS_OPERATION) {
        pmbus_operation(pmdev, p);
    }
    return 0;
}

int pmbus_write_data(PMBusDevice* pmdev, uint8_t* buf, uint8_t len) {
    if (len == 0) {
        log_guest_error("pmbus_write_data: writing empty data\n");
        return 0xff;
    }
    if (!pmdev->pages) {
        pmbus_pages_alloc(pmdev);
    }
    pmdev->in_buf = buf;
    pmdev->in_buf_len = len;
    pmdev->code = buf[0];
    // What the last command left unread is not the new command's answer.
    pmdev->out_buf_len = 0;
    if (len == 1) {
        // CLEAR_FAULTS is a send-byte: the command alone carries it out. Any other code is that of a read.
        if (pmdev->code == PMBUS_CLEAR_FAULTS) {
            pmbus_clear_faults(pmdev);
            pmbus_check_limits(pmdev);
            pmdev->in_buf_len = 0;
        }
        return 0;
    }
    if (pmdev->code == PMBUS_PAGE) {
        pmdev->page = pmbus_receive8(pmdev);
        return 0;
    }
    if (pmdev->page == 0xff) {
        for (int i = 0; i < pmdev->num_pages; i++) {
            pmdev->page = uint8_t(i);
            pmbus_write_data(pmdev, buf, len);
        }
        pmdev->page = 0xff;
        return 0;
    }
    if (pmdev->page >= pmdev->num_pages) {
        log_guest_error("pmbus_write_data: page %u is out of range\n", pmdev->page);
        pmdev->page = 0;
        pmbus_cml_error(pmdev);
        return 0xff;
    }
    const int ret = pmbus_dispatch_write(pmdev, buf, len);
    pmbus_check_limits(pmdev);
    pmdev->in_buf_len = 0;
    return ret;
}

uint8_t pmbus_receive_byte(PMBusDevice* pmdev) {
    if (pmdev->out_buf_len != 0) {
        return pmbus_out_buf_pop(pmdev);
    }
    if (!pmdev->pages) {
        pmbus_pages_alloc(pmdev);
    }
    if (pmdev->page != 0xff && pmdev->page >= pmdev->num_pages) {
        log_guest_error("pmbus_receive_byte: page %d is out of range\n", pmdev->page);
        pmbus_cml_error(pmdev);
        return 0xff;
    }
    const uint8_t index = pmdev->page == 0xff ? 0 : pmdev->page;
    const PMBusPage& p = pmdev->pages[index];
    const uint8_t code = pmdev->code;
    uint8_t answer = 0xff;
    bool answered = true;  // else the device's own hook answers
    const Command* c = pmbus_command(code);
    if (pmbus_write_only(code)) {
        log_guest_error("pmbus_receive_byte: reading from write only register 0x%02x\n", code);
        return 0xff;
    }
    switch (code) {
    case PMBUS_PAGE: pmbus_send8(pmdev, pmdev->page); break;
    case PMBUS_STATUS_BYTE: pmbus_send8(pmdev, uint8_t(p.status_word & 0xff)); break;
    case PMBUS_CAPABILITY:
        pmbus_send8(pmdev, pmdev->capability);
        if (pmdev->capability & PB_CAPABILITY_PEC) {
            log_unimp("pmbus_receive_byte: PEC is enabled but not yet supported.\n");
        }
        break;
    case PMBUS_IDLE_STATE: pmbus_send8(pmdev, PMBUS_IDLE_STATE); break;
    case PMBUS_READ_EIN:
    case PMBUS_READ_EOUT:
        if (p.page_flags & (code == PMBUS_READ_EIN ? PAGE_CAP_EIN : PAGE_CAP_EOUT)) {
            pmbus_send(pmdev, code == PMBUS_READ_EIN ? p.read_ein : p.read_eout);
            break;
        }
        answered = false;
        break;
    case PMBUS_MFR_ID:
    case PMBUS_MFR_MODEL:
    case PMBUS_MFR_REVISION:
    case PMBUS_MFR_LOCATION:
        if (p.page_flags & PAGE_CAP_MFR_INFO) {
            const char* const strings[] = {p.mfr_id, p.mfr_model, p.mfr_revision, p.mfr_location};
            pmbus_send_string(pmdev, strings[code - PMBUS_MFR_ID]);
            break;
        }
        answered = false;
        break;
    default:
        if (c && pmbus_gate_open(c->read, c->read_caps, p)) {
            if (c->byte) {
                pmbus_send8(pmdev, p.*(c->byte));
            } else {
                pmbus_send16(pmdev, p.*(c->word));
            }
            break;
        }
        answered = false;
        break;
    }
    if (!answered) {
        if (const PMBusDeviceClass* k = pmbus_class(pmdev); k->receive_byte) {
            answer = k->receive_byte(pmdev);
        }
    }
    if (pmdev->out_buf_len != 0) {
        return pmbus_out_buf_pop(pmdev);
    }
    return answer;
}

void pmbus_quick_cmd(PMBusDevice* pmdev, uint8_t read) {
    if (const PMBusDeviceClass* k = pmbus_class(pmdev); k->quick_cmd) {
        k->quick_cmd(pmdev, read);
    }
}

void pmbus_device_class_init(PMBusDeviceClass* k) {
    SMBusDeviceClass* sc = k;
    sc->quick_cmd = hook<pmbus_quick_cmd>;
    sc->write_data = hook<pmbus_write_data>;
    sc->receive_byte = hook<pmbus_receive_byte>;
}

const TypeRegistration<PMBusDevice, PMBusDeviceClass> pmbus_device_type{{
    .name = TYPE_PMBUS_DEVICE,
    .parent = TYPE_SMBUS_DEVICE,
    .abstract = true,
    .class_init = hook<pmbus_device_class_init>,
}};

// The pages are not in the stream: the count must be the one this device has, since it indexes them.
int pmbus_device_post_load(PMBusDevice* pmdev, int) {
    const PMBusDeviceClass* k = pmbus_class(pmdev);
    const uint8_t expected = k->device_num_pages ? k->device_num_pages : 1;
    if (pmdev->num_pages != expected) {
        return -EINVAL;
    }
    if (!pmdev->pages) {
        pmbus_pages_alloc(pmdev);
    }
    return 0;
}

constexpr VMStateField pmbus_device_fields[] = {
    VMSTATE_PARENT_NAMED(PMBusDevice, SMBusDevice, vmstate_smbus_device, "smb"),
    VMSTATE(PMBusDevice, num_pages),
    VMSTATE(PMBusDevice, code),
    VMSTATE(PMBusDevice, page),
    VMSTATE(PMBusDevice, capability),
};

}  // namespace

const VMStateDescription vmstate_pmbus_device{
    .name = TYPE_PMBUS_DEVICE,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<pmbus_device_post_load>,
    .fields = pmbus_device_fields,
};

int pmbus_page_config(PMBusDevice* pmdev, uint8_t index, uint64_t flags) {
    if (!pmdev->pages) {
        pmbus_pages_alloc(pmdev);
    }
    if (index == 0xff) {
        for (int i = 0; i < pmdev->num_pages; i++) {
            pmdev->pages[i].page_flags = flags;
        }
        return 0;
    }
    if (index >= pmdev->num_pages) {
        log_guest_error("pmbus_page_config: index %u is out of range\n", index);
        return -1;
    }
    pmdev->pages[index].page_flags = flags;
    return 0;
}

void pmbus_send(PMBusDevice* pmdev, std::span<const uint8_t> data) {
    const int len = int(data.size());
    if (pmdev->out_buf_len + len > SMBUS_DATA_MAX_LEN) {
        log_guest_error("PMBus device tried to send too much data");
        return;
    }
    for (int i = len - 1; i >= 0; i--) {
        pmdev->out_buf[i + pmdev->out_buf_len] = data[len - 1 - i];
    }
    pmdev->out_buf_len += len;
}

void pmbus_send8(PMBusDevice* pmdev, uint8_t data) { pmbus_send(pmdev, std::span(&data, 1)); }

void pmbus_send16(PMBusDevice* pmdev, uint16_t data) {
    const uint8_t bytes[] = {uint8_t(data), uint8_t(data >> 8)};
    pmbus_send(pmdev, bytes);
}

void pmbus_send32(PMBusDevice* pmdev, uint32_t data) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; i++) {
        bytes[i] = uint8_t(data >> (8 * i));
    }
    pmbus_send(pmdev, bytes);
}

void pmbus_send64(PMBusDevice* pmdev, uint64_t data) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++) {
        bytes[i] = uint8_t(data >> (8 * i));
    }
    pmbus_send(pmdev, bytes);
}

void pmbus_send_string(PMBusDevice* pmdev, const char* data) {
    // A model that leaves its string unset or too long answers an empty block.
    const size_t len = data ? strlen(data) : 0;
    if (len == 0 || pmdev->out_buf_len + int(len) >= SMBUS_DATA_MAX_LEN) {
        if (len != 0) {
            log_guest_error("PMBus device tried to send too much data");
        }
        pmbus_send8(pmdev, 0);
        return;
    }
    pmdev->out_buf[len + pmdev->out_buf_len] = uint8_t(len);
    for (size_t i = 0; i < len; i++) {
        pmdev->out_buf[len - 1 - i + pmdev->out_buf_len] = uint8_t(data[i]);
    }
    pmdev->out_buf_len += int(len) + 1;
}

uint8_t pmbus_receive8(PMBusDevice* pmdev) { return uint8_t(pmbus_receive_uint(pmdev, 1, __func__)); }
uint16_t pmbus_receive16(PMBusDevice* pmdev) { return uint16_t(pmbus_receive_uint(pmdev, 2, __func__)); }
uint32_t pmbus_receive32(PMBusDevice* pmdev) { return uint32_t(pmbus_receive_uint(pmdev, 4, __func__)); }
uint64_t pmbus_receive64(PMBusDevice* pmdev) { return pmbus_receive_uint(pmdev, 8, __func__); }

// A limit that a reading passes, with the bit it sets in its status byte and the one that sums that byte up in
// STATUS_WORD. An over-limit is passed by a reading above it, an under-limit by one below.
struct PMBusLimitCheck {
    uint16_t PMBusPage::*reading;
    uint16_t PMBusPage::*limit;
    bool over;
    uint16_t word_bit;
    uint8_t PMBusPage::*status;
    uint8_t status_bit;
};

constexpr PMBusLimitCheck pmbus_limit_checks[] = {
    {&PMBusPage::read_vout, &PMBusPage::vout_ov_fault_limit, true, PB_STATUS_VOUT, &PMBusPage::status_vout,
     PB_STATUS_VOUT_OV_FAULT},
    {&PMBusPage::read_vout, &PMBusPage::vout_ov_warn_limit, true, PB_STATUS_VOUT, &PMBusPage::status_vout,
     PB_STATUS_VOUT_OV_WARN},
    {&PMBusPage::read_vout, &PMBusPage::vout_uv_warn_limit, false, PB_STATUS_VOUT, &PMBusPage::status_vout,
     PB_STATUS_VOUT_UV_WARN},
    {&PMBusPage::read_vout, &PMBusPage::vout_uv_fault_limit, false, PB_STATUS_VOUT, &PMBusPage::status_vout,
     PB_STATUS_VOUT_UV_FAULT},
    {&PMBusPage::read_vin, &PMBusPage::vin_ov_warn_limit, true, PB_STATUS_INPUT, &PMBusPage::status_input,
     PB_STATUS_INPUT_VIN_OV_WARN},
    {&PMBusPage::read_vin, &PMBusPage::vin_uv_warn_limit, false, PB_STATUS_INPUT, &PMBusPage::status_input,
     PB_STATUS_INPUT_VIN_UV_WARN},
    {&PMBusPage::read_iout, &PMBusPage::iout_oc_warn_limit, true, PB_STATUS_IOUT_POUT, &PMBusPage::status_iout,
     PB_STATUS_IOUT_OC_WARN},
    {&PMBusPage::read_iout, &PMBusPage::iout_oc_fault_limit, true, PB_STATUS_IOUT_POUT, &PMBusPage::status_iout,
     PB_STATUS_IOUT_OC_FAULT},
    {&PMBusPage::read_pin, &PMBusPage::pin_op_warn_limit, true, PB_STATUS_INPUT, &PMBusPage::status_input,
     PB_STATUS_INPUT_PIN_OP_WARN},
    {&PMBusPage::read_temperature_1, &PMBusPage::ot_fault_limit, true, PB_STATUS_TEMPERATURE,
     &PMBusPage::status_temperature, PB_STATUS_OT_FAULT},
    {&PMBusPage::read_temperature_1, &PMBusPage::ot_warn_limit, true, PB_STATUS_TEMPERATURE,
     &PMBusPage::status_temperature, PB_STATUS_OT_WARN},
};

void pmbus_check_limits(PMBusDevice* pmdev) {
    for (int i = 0; i < pmdev->num_pages; i++) {
        PMBusPage& p = pmdev->pages[i];
        if (!(p.operation & PB_OP_ON)) {
            continue;
        }
        for (const PMBusLimitCheck& check : pmbus_limit_checks) {
            const uint16_t reading = p.*check.reading;
            const uint16_t limit = p.*check.limit;
            if (check.over ? reading > limit : reading < limit) {
                p.status_word |= check.word_bit;
                p.*check.status |= check.status_bit;
            }
        }
    }
}

void pmbus_enter_idle(PMBusDevice* pmdev) { pmdev->code = PMBUS_IDLE_STATE; }

uint16_t pmbus_direct_encode(PMBusCoefficients c, uint32_t value) {
    const uint32_t mx = uint32_t(c.m) * value;
    const double y = double(int64_t(mx) + c.b) * pow(10, c.R);
    // Out of the range of the conversion there is no meaningful register value.
    if (!(std::fabs(y) < 9.2e18)) {
        return 0;
    }
    return uint16_t(uint32_t(int64_t(y)));
}

uint32_t pmbus_direct_decode(PMBusCoefficients c, uint16_t value) {
    const double x = (double(value) / pow(10, c.R) - double(c.b)) / double(c.m);
    if (!(std::fabs(x) < 9.2e18)) {
        return 0;
    }
    return uint32_t(int64_t(x));
}

uint16_t pmbus_linear_encode(uint16_t value, int exp) {
    const unsigned shift = unsigned(exp < 0 ? -exp : exp) % 32;
    return uint16_t(exp >= 0 ? uint32_t(value) >> shift : uint32_t(value) << shift);
}

uint16_t pmbus_linear_decode(uint16_t value, int exp) {
    const unsigned shift = unsigned(exp < 0 ? -exp : exp) % 32;
    return uint16_t(exp >= 0 ? uint32_t(value) << shift : uint32_t(value) >> shift);
}

}  // namespace zova
