// The PMBus device base: pages of standard command registers on an SMBus target, the capability flags that say
// which commands a page answers, the limit checks that set status bits, and the direct and linear data formats.
// Commands a page does not answer go to the device model's class hooks.

#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "hw/i2c/smbus.h"

namespace zova {

inline constexpr char TYPE_PMBUS_DEVICE[] = "pmbus-device";

enum pmbus_registers : uint8_t {
    PMBUS_PAGE = 0x00,
    PMBUS_OPERATION = 0x01,
    PMBUS_ON_OFF_CONFIG = 0x02,
    PMBUS_CLEAR_FAULTS = 0x03,
    PMBUS_PHASE = 0x04,
    PMBUS_PAGE_PLUS_WRITE = 0x05,
    PMBUS_PAGE_PLUS_READ = 0x06,
    PMBUS_WRITE_PROTECT = 0x10,
    PMBUS_STORE_DEFAULT_ALL = 0x11,
    PMBUS_RESTORE_USER_CODE = 0x18,
    PMBUS_CAPABILITY = 0x19,
    PMBUS_QUERY = 0x1A,
    PMBUS_VOUT_MODE = 0x20,
    PMBUS_VOUT_COMMAND = 0x21,
    PMBUS_VOUT_TRIM = 0x22,
    PMBUS_VOUT_CAL_OFFSET = 0x23,
    PMBUS_VOUT_MAX = 0x24,
    PMBUS_VOUT_MARGIN_HIGH = 0x25,
    PMBUS_VOUT_MARGIN_LOW = 0x26,
    PMBUS_VOUT_TRANSITION_RATE = 0x27,
    PMBUS_VOUT_DROOP = 0x28,
    PMBUS_VOUT_SCALE_LOOP = 0x29,
    PMBUS_VOUT_SCALE_MONITOR = 0x2A,
    PMBUS_VOUT_MIN = 0x2B,
    PMBUS_COEFFICIENTS = 0x30,
    PMBUS_POUT_MAX = 0x31,
    PMBUS_VIN_ON = 0x35,
    PMBUS_VIN_OFF = 0x36,
    PMBUS_IOUT_CAL_GAIN = 0x38,
    PMBUS_FAN_CONFIG_1_2 = 0x3A,
    PMBUS_FAN_COMMAND_1 = 0x3B,
    PMBUS_VOUT_OV_FAULT_LIMIT = 0x40,
    PMBUS_VOUT_OV_FAULT_RESPONSE = 0x41,
    PMBUS_VOUT_OV_WARN_LIMIT = 0x42,
    PMBUS_VOUT_UV_WARN_LIMIT = 0x43,
    PMBUS_VOUT_UV_FAULT_LIMIT = 0x44,
    PMBUS_VOUT_UV_FAULT_RESPONSE = 0x45,
    PMBUS_IOUT_OC_FAULT_LIMIT = 0x46,
    PMBUS_IOUT_OC_FAULT_RESPONSE = 0x47,
    PMBUS_IOUT_OC_LV_FAULT_LIMIT = 0x48,
    PMBUS_IOUT_OC_LV_FAULT_RESPONSE = 0x49,
    PMBUS_IOUT_OC_WARN_LIMIT = 0x4A,
    PMBUS_IOUT_UC_FAULT_LIMIT = 0x4B,
    PMBUS_IOUT_UC_FAULT_RESPONSE = 0x4C,
    PMBUS_OT_FAULT_LIMIT = 0x4F,
    PMBUS_OT_FAULT_RESPONSE = 0x50,
    PMBUS_OT_WARN_LIMIT = 0x51,
    PMBUS_UT_WARN_LIMIT = 0x52,
    PMBUS_UT_FAULT_LIMIT = 0x53,
    PMBUS_UT_FAULT_RESPONSE = 0x54,
    PMBUS_VIN_OV_FAULT_LIMIT = 0x55,
    PMBUS_VIN_OV_FAULT_RESPONSE = 0x56,
    PMBUS_VIN_OV_WARN_LIMIT = 0x57,
    PMBUS_VIN_UV_WARN_LIMIT = 0x58,
    PMBUS_VIN_UV_FAULT_LIMIT = 0x59,
    PMBUS_VIN_UV_FAULT_RESPONSE = 0x5A,
    PMBUS_IIN_OC_FAULT_LIMIT = 0x5B,
    PMBUS_IIN_OC_FAULT_RESPONSE = 0x5C,
    PMBUS_IIN_OC_WARN_LIMIT = 0x5D,
    PMBUS_POUT_OP_FAULT_LIMIT = 0x68,
    PMBUS_POUT_OP_FAULT_RESPONSE = 0x69,
    PMBUS_POUT_OP_WARN_LIMIT = 0x6A,
    PMBUS_PIN_OP_WARN_LIMIT = 0x6B,
    PMBUS_STATUS_BYTE = 0x78,
    PMBUS_STATUS_WORD = 0x79,
    PMBUS_STATUS_VOUT = 0x7A,
    PMBUS_STATUS_IOUT = 0x7B,
    PMBUS_STATUS_INPUT = 0x7C,
    PMBUS_STATUS_TEMPERATURE = 0x7D,
    PMBUS_STATUS_CML = 0x7E,
    PMBUS_STATUS_OTHER = 0x7F,
    PMBUS_STATUS_MFR_SPECIFIC = 0x80,
    PMBUS_STATUS_FANS_1_2 = 0x81,
    PMBUS_STATUS_FANS_3_4 = 0x82,
    PMBUS_READ_EIN = 0x86,
    PMBUS_READ_EOUT = 0x87,
    PMBUS_READ_VIN = 0x88,
    PMBUS_READ_IIN = 0x89,
    PMBUS_READ_VCAP = 0x8A,
    PMBUS_READ_VOUT = 0x8B,
    PMBUS_READ_IOUT = 0x8C,
    PMBUS_READ_TEMPERATURE_1 = 0x8D,
    PMBUS_READ_TEMPERATURE_2 = 0x8E,
    PMBUS_READ_TEMPERATURE_3 = 0x8F,
    PMBUS_READ_FAN_SPEED_1 = 0x90,
    PMBUS_READ_POUT = 0x96,
    PMBUS_READ_PIN = 0x97,
    PMBUS_REVISION = 0x98,
    PMBUS_MFR_ID = 0x99,
    PMBUS_MFR_MODEL = 0x9A,
    PMBUS_MFR_REVISION = 0x9B,
    PMBUS_MFR_LOCATION = 0x9C,
    PMBUS_MFR_DATE = 0x9D,
    PMBUS_MFR_SERIAL = 0x9E,
    PMBUS_APP_PROFILE_SUPPORT = 0x9F,
    PMBUS_MFR_VIN_MIN = 0xA0,
    PMBUS_MFR_VIN_MAX = 0xA1,
    PMBUS_MFR_IIN_MAX = 0xA2,
    PMBUS_MFR_PIN_MAX = 0xA3,
    PMBUS_MFR_VOUT_MIN = 0xA4,
    PMBUS_MFR_VOUT_MAX = 0xA5,
    PMBUS_MFR_IOUT_MAX = 0xA6,
    PMBUS_MFR_POUT_MAX = 0xA7,
    PMBUS_IC_DEVICE_REV = 0xAE,
    PMBUS_MFR_MAX_TEMP_1 = 0xC0,
    PMBUS_MFR_MAX_TEMP_2 = 0xC1,
    PMBUS_MFR_MAX_TEMP_3 = 0xC2,
    PMBUS_IDLE_STATE = 0xFF,
};

// Capabilities of a page: which standard commands the base answers for it.
inline constexpr uint64_t PB_BIT(int n) { return uint64_t(1) << n; }
inline constexpr uint64_t PAGE_CAP_VIN = PB_BIT(10);
inline constexpr uint64_t PAGE_CAP_VOUT = PB_BIT(11);
inline constexpr uint64_t PAGE_CAP_VOUT_MARGIN = PB_BIT(12);
inline constexpr uint64_t PAGE_CAP_VIN_RATING = PB_BIT(13);
inline constexpr uint64_t PAGE_CAP_VOUT_RATING = PB_BIT(14);
inline constexpr uint64_t PAGE_CAP_VOUT_MODE = PB_BIT(15);
inline constexpr uint64_t PAGE_CAP_IOUT = PB_BIT(21);
inline constexpr uint64_t PAGE_CAP_IIN = PB_BIT(22);
inline constexpr uint64_t PAGE_CAP_IOUT_RATING = PB_BIT(23);
inline constexpr uint64_t PAGE_CAP_IIN_RATING = PB_BIT(24);
inline constexpr uint64_t PAGE_CAP_IOUT_GAIN = PB_BIT(25);
inline constexpr uint64_t PAGE_CAP_POUT = PB_BIT(30);
inline constexpr uint64_t PAGE_CAP_PIN = PB_BIT(31);
inline constexpr uint64_t PAGE_CAP_EIN = PB_BIT(32);
inline constexpr uint64_t PAGE_CAP_EOUT = PB_BIT(33);
inline constexpr uint64_t PAGE_CAP_POUT_RATING = PB_BIT(34);
inline constexpr uint64_t PAGE_CAP_PIN_RATING = PB_BIT(35);
inline constexpr uint64_t PAGE_CAP_TEMPERATURE = PB_BIT(40);
inline constexpr uint64_t PAGE_CAP_TEMP2 = PB_BIT(41);
inline constexpr uint64_t PAGE_CAP_TEMP3 = PB_BIT(42);
inline constexpr uint64_t PAGE_CAP_TEMP_RATING = PB_BIT(43);
inline constexpr uint64_t PAGE_CAP_MFR_INFO = PB_BIT(50);

// Status bits of the standard.
inline constexpr uint16_t PB_STATUS_VOUT = 1u << 15;
inline constexpr uint16_t PB_STATUS_IOUT_POUT = 1u << 14;
inline constexpr uint16_t PB_STATUS_INPUT = 1u << 13;
inline constexpr uint16_t PB_STATUS_TEMPERATURE = 1u << 2;
inline constexpr uint16_t PB_STATUS_CML = 1u << 1;
inline constexpr uint8_t PB_STATUS_VOUT_OV_FAULT = 1u << 7;
inline constexpr uint8_t PB_STATUS_VOUT_OV_WARN = 1u << 6;
inline constexpr uint8_t PB_STATUS_VOUT_UV_WARN = 1u << 5;
inline constexpr uint8_t PB_STATUS_VOUT_UV_FAULT = 1u << 4;
inline constexpr uint8_t PB_STATUS_IOUT_OC_FAULT = 1u << 7;
inline constexpr uint8_t PB_STATUS_IOUT_OC_WARN = 1u << 5;
inline constexpr uint8_t PB_STATUS_INPUT_VIN_OV_WARN = 1u << 6;
inline constexpr uint8_t PB_STATUS_INPUT_VIN_UV_WARN = 1u << 5;
inline constexpr uint8_t PB_STATUS_INPUT_PIN_OP_WARN = 1u << 0;
inline constexpr uint8_t PB_STATUS_OT_FAULT = 1u << 7;
inline constexpr uint8_t PB_STATUS_OT_WARN = 1u << 6;
inline constexpr uint8_t PB_CML_FAULT_INVALID_CMD = 1u << 7;

/// OPERATION: the output is on, and which margin it runs at.
inline constexpr uint8_t PB_OP_ON = 1u << 7;
inline constexpr uint8_t PB_OP_MARGIN_LOW = 1u << 4;
/// CAPABILITY: packet error checking.
inline constexpr uint8_t PB_CAPABILITY_PEC = 1u << 7;

/// One page's registers, named after their commands. The strings belong to the device model.
struct PMBusPage {
    uint64_t page_flags = 0;
    uint8_t operation = 0;
    uint8_t on_off_config = 0;
    uint8_t write_protect = 0;
    uint8_t phase = 0;
    uint8_t vout_mode = 0;
    uint16_t vout_command = 0;
    uint16_t vout_trim = 0;
    uint16_t vout_cal_offset = 0;
    uint16_t vout_max = 0;
    uint16_t vout_margin_high = 0;
    uint16_t vout_margin_low = 0;
    uint16_t vout_transition_rate = 0;
    uint16_t vout_droop = 0;
    uint16_t vout_scale_loop = 0;
    uint16_t vout_scale_monitor = 0;
    uint16_t vout_min = 0;
    uint16_t pout_max = 0;
    uint16_t vin_on = 0;
    uint16_t vin_off = 0;
    uint16_t iout_cal_gain = 0;
    uint8_t fan_config_1_2 = 0;
    uint16_t fan_command_1 = 0;
    uint16_t vout_ov_fault_limit = 0;
    uint8_t vout_ov_fault_response = 0;
    uint16_t vout_ov_warn_limit = 0;
    uint16_t vout_uv_warn_limit = 0;
    uint16_t vout_uv_fault_limit = 0;
    uint8_t vout_uv_fault_response = 0;
    uint16_t iout_oc_fault_limit = 0;
    uint8_t iout_oc_fault_response = 0;
    uint16_t iout_oc_lv_fault_limit = 0;
    uint8_t iout_oc_lv_fault_response = 0;
    uint16_t iout_oc_warn_limit = 0;
    uint16_t iout_uc_fault_limit = 0;
    uint8_t iout_uc_fault_response = 0;
    uint16_t ot_fault_limit = 0;
    uint8_t ot_fault_response = 0;
    uint16_t ot_warn_limit = 0;
    uint16_t ut_warn_limit = 0;
    uint16_t ut_fault_limit = 0;
    uint8_t ut_fault_response = 0;
    uint16_t vin_ov_fault_limit = 0;
    uint8_t vin_ov_fault_response = 0;
    uint16_t vin_ov_warn_limit = 0;
    uint16_t vin_uv_warn_limit = 0;
    uint16_t vin_uv_fault_limit = 0;
    uint8_t vin_uv_fault_response = 0;
    uint16_t iin_oc_fault_limit = 0;
    uint8_t iin_oc_fault_response = 0;
    uint16_t iin_oc_warn_limit = 0;
    uint16_t pout_op_fault_limit = 0;
    uint8_t pout_op_fault_response = 0;
    uint16_t pout_op_warn_limit = 0;
    uint16_t pin_op_warn_limit = 0;
    uint16_t status_word = 0;  ///< Its low byte is STATUS_BYTE.
    uint8_t status_vout = 0;
    uint8_t status_iout = 0;
    uint8_t status_input = 0;
    uint8_t status_temperature = 0;
    uint8_t status_cml = 0;
    uint8_t status_other = 0;
    uint8_t status_mfr_specific = 0;
    uint8_t status_fans_1_2 = 0;
    uint8_t status_fans_3_4 = 0;
    uint8_t read_ein[5] = {};
    uint8_t read_eout[5] = {};
    uint16_t read_vin = 0;
    uint16_t read_iin = 0;
    uint16_t read_vcap = 0;
    uint16_t read_vout = 0;
    uint16_t read_iout = 0;
    uint16_t read_temperature_1 = 0;
    uint16_t read_temperature_2 = 0;
    uint16_t read_temperature_3 = 0;
    uint16_t read_fan_speed_1 = 0;
    uint16_t read_pout = 0;
    uint16_t read_pin = 0;
    uint8_t revision = 0;
    const char* mfr_id = nullptr;
    const char* mfr_model = nullptr;
    const char* mfr_revision = nullptr;
    const char* mfr_location = nullptr;
    const char* mfr_date = nullptr;
    const char* mfr_serial = nullptr;
    uint16_t mfr_vin_min = 0;
    uint16_t mfr_vin_max = 0;
    uint16_t mfr_iin_max = 0;
    uint16_t mfr_pin_max = 0;
    uint16_t mfr_vout_min = 0;
    uint16_t mfr_vout_max = 0;
    uint16_t mfr_iout_max = 0;
    uint16_t mfr_pout_max = 0;
    uint16_t mfr_max_temp_1 = 0;
    uint16_t mfr_max_temp_2 = 0;
    uint16_t mfr_max_temp_3 = 0;
};

/// Direct-format coefficients: Y = (m * X + b) * 10^R.
struct PMBusCoefficients {
    int32_t m = 0;
    int64_t b = 0;
    int32_t R = 0;
};

struct PMBusDevice : SMBusDevice {
    uint8_t num_pages = 0;
    uint8_t code = 0;
    uint8_t page = 0;
    uint8_t capability = 0;
    std::unique_ptr<PMBusPage[]> pages;  ///< `num_pages` of them once allocated.
    /// The write being processed, consumed from the front; valid only while it is.
    const uint8_t* in_buf = nullptr;
    int in_buf_len = 0;
    /// The answer being sent, the next byte on top.
    uint8_t out_buf[SMBUS_DATA_MAX_LEN] = {};
    int out_buf_len = 0;
};

struct PMBusDeviceClass : SMBusDeviceClass {
    uint8_t device_num_pages = 0;
    void (*quick_cmd)(PMBusDevice* dev, uint8_t read) = nullptr;
    /// Writes the base does not handle.
    int (*write_data)(PMBusDevice* dev, const uint8_t* buf, uint8_t len) = nullptr;
    /// Reads the base does not handle: pushes an answer, or returns one byte.
    uint8_t (*receive_byte)(PMBusDevice* dev) = nullptr;
};

inline constexpr ObjectCast<PMBusDevice> PMBUS_DEVICE{TYPE_PMBUS_DEVICE};
inline constexpr ClassCast<PMBusDeviceClass> PMBUS_DEVICE_CLASS{TYPE_PMBUS_DEVICE};
inline constexpr ClassOf<PMBusDeviceClass> PMBUS_DEVICE_GET_CLASS{TYPE_PMBUS_DEVICE};

/// Device models embed this in their saved state.
extern const VMStateDescription vmstate_pmbus_device;

/// Sets the flags of one page, or of all with index 0xff. Returns -1 for a page the device lacks.
int pmbus_page_config(PMBusDevice* pmdev, uint8_t index, uint64_t flags);
void pmbus_send(PMBusDevice* pmdev, std::span<const uint8_t> data);
void pmbus_send8(PMBusDevice* pmdev, uint8_t data);
void pmbus_send16(PMBusDevice* pmdev, uint16_t data);
void pmbus_send32(PMBusDevice* pmdev, uint32_t data);
void pmbus_send64(PMBusDevice* pmdev, uint64_t data);
/// An SMBus block: the length, then the characters.
void pmbus_send_string(PMBusDevice* pmdev, const char* data);
uint8_t pmbus_receive8(PMBusDevice* pmdev);
uint16_t pmbus_receive16(PMBusDevice* pmdev);
uint32_t pmbus_receive32(PMBusDevice* pmdev);
uint64_t pmbus_receive64(PMBusDevice* pmdev);
void pmbus_check_limits(PMBusDevice* pmdev);
void pmbus_enter_idle(PMBusDevice* pmdev);
uint16_t pmbus_direct_encode(PMBusCoefficients c, uint32_t value);
uint32_t pmbus_direct_decode(PMBusCoefficients c, uint16_t value);
uint16_t pmbus_linear_encode(uint16_t value, int exp);
uint16_t pmbus_linear_decode(uint16_t value, int exp);

/// A manufacturer register that a device keeps for each page in an array of its own state. On a page where
/// `on_page` is false a read sends nothing and a write is dropped. `read` sends the selected page's value and `write`
/// takes it; either is null where the register is not read or written through the table (the guest cannot write
/// it, or the device answers it in its own way).
template <class State>
struct PMBusPageRegister {
    uint8_t code = 0;
    bool (*on_page)(const State* s) = nullptr;
    void (*read)(State* s) = nullptr;
    void (*write)(State* s) = nullptr;
};

namespace pmbus_detail {
template <class State>
bool run_page_register(State* s, std::span<const PMBusPageRegister<State>> table,
                       void (*PMBusPageRegister<State>::*op)(State*)) {
    for (const PMBusPageRegister<State>& r : table) {
        if (r.code != s->code) {
            continue;
        }
        if (!(r.*op)) {
            return false;
        }
        if (r.on_page(s)) {
            (r.*op)(s);
        }
        return true;
    }
    return false;
}
}  // namespace pmbus_detail

/// Answers a read of the current command from `table`. False where the table holds no register for it that is
/// read through the table, so that the device can answer it otherwise or refuse it.
template <class State>
bool pmbus_page_register_read(State* s, std::span<const PMBusPageRegister<std::type_identity_t<State>>> table) {
    return pmbus_detail::run_page_register(s, table, &PMBusPageRegister<State>::read);
}

/// Takes a write of the current command through `table`. False where the table holds no register for it that is
/// written through the table.
template <class State>
bool pmbus_page_register_write(State* s, std::span<const PMBusPageRegister<std::type_identity_t<State>>> table) {
    return pmbus_detail::run_page_register(s, table, &PMBusPageRegister<State>::write);
}

namespace pmbus_detail {
template <class M>
struct ArrayMember;
template <class C, class T, size_t N>
struct ArrayMember<T (C::*)[N]> {
    using Class = C;
    using Element = T;
};
template <auto Field>
using StateOf = typename ArrayMember<decltype(Field)>::Class;
template <auto Field>
using ElementOf = typename ArrayMember<decltype(Field)>::Element;
}  // namespace pmbus_detail

/// Sends the selected page's element of the array `Field`, whose element 0 belongs to page `First`, in `Bytes`
/// bytes: by default the element's own size.
template <auto Field, int First = 0, size_t Bytes = sizeof(pmbus_detail::ElementOf<Field>)>
void pmbus_send_page_element(pmbus_detail::StateOf<Field>* s) {
    const auto value = (s->*Field)[s->page - First];
    if constexpr (Bytes == 1) {
        pmbus_send8(s, uint8_t(value));
    } else if constexpr (Bytes == 2) {
        pmbus_send16(s, uint16_t(value));
    } else if constexpr (Bytes == 4) {
        pmbus_send32(s, uint32_t(value));
    } else {
        static_assert(Bytes == 8);
        pmbus_send64(s, uint64_t(value));
    }
}

/// Takes the selected page's element of the array `Field`, whose element 0 belongs to page `First`, from the
/// bytes the guest wrote, as many as the element holds.
template <auto Field, int First = 0>
void pmbus_receive_page_element(pmbus_detail::StateOf<Field>* s) {
    using T = pmbus_detail::ElementOf<Field>;
    T& element = (s->*Field)[s->page - First];
    if constexpr (sizeof(T) == 1) {
        element = pmbus_receive8(s);
    } else if constexpr (sizeof(T) == 2) {
        element = pmbus_receive16(s);
    } else if constexpr (sizeof(T) == 4) {
        element = pmbus_receive32(s);
    } else {
        static_assert(sizeof(T) == 8);
        element = pmbus_receive64(s);
    }
}

/// A row of a page-register table for the array `Field`, whose element 0 belongs to page `First`: read and
/// written through the table.
template <auto Field, int First = 0>
constexpr PMBusPageRegister<pmbus_detail::StateOf<Field>> pmbus_page_reg(
    uint8_t code, bool (*on_page)(const pmbus_detail::StateOf<Field>*)) {
    return {code, on_page, pmbus_send_page_element<Field, First>, pmbus_receive_page_element<Field, First>};
}

/// A row of a page-register table for the array `Field` that is read through the table and not written.
template <auto Field>
constexpr PMBusPageRegister<pmbus_detail::StateOf<Field>> pmbus_read_only_page_reg(
    uint8_t code, bool (*on_page)(const pmbus_detail::StateOf<Field>*)) {
    return {code, on_page, pmbus_send_page_element<Field>, nullptr};
}

/// A device that holds MFR_LOCATION, MFR_DATE and MFR_SERIAL itself, eight bytes each that the guest can rewrite.
template <class State>
concept PMBusMfrStrings = std::derived_from<State, PMBusDevice> && requires(State* s) {
    { s->mfr_location } -> std::same_as<uint64_t&>;
    { s->mfr_date } -> std::same_as<uint64_t&>;
    { s->mfr_serial } -> std::same_as<uint64_t&>;
};

namespace pmbus_detail {
template <PMBusMfrStrings State>
uint64_t* mfr_string(State* s) {
    switch (s->code) {
    case PMBUS_MFR_LOCATION: return &s->mfr_location;
    case PMBUS_MFR_DATE: return &s->mfr_date;
    case PMBUS_MFR_SERIAL: return &s->mfr_serial;
    default: return nullptr;
    }
}
}  // namespace pmbus_detail

/// Answers a read of one of the manufacturer strings; false for any other command.
template <PMBusMfrStrings State>
bool pmbus_mfr_string_read(State* s) {
    const uint64_t* value = pmbus_detail::mfr_string(s);
    if (value) {
        pmbus_send64(s, *value);
    }
    return value != nullptr;
}

/// Takes a write of one of the manufacturer strings; false for any other command.
template <PMBusMfrStrings State>
bool pmbus_mfr_string_write(State* s) {
    uint64_t* value = pmbus_detail::mfr_string(s);
    if (value) {
        *value = pmbus_receive64(s);
    }
    return value != nullptr;
}

/// The manufacturer strings after reset: each "01010101", the first character sent first.
template <PMBusMfrStrings State>
void pmbus_mfr_strings_reset(State* s) {
    constexpr uint64_t ascii_01 = 0x3130313031303130;
    s->mfr_location = ascii_01;
    s->mfr_date = ascii_01;
    s->mfr_serial = ascii_01;
}

}  // namespace zova
