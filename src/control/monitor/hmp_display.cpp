// The human monitor's display and input commands: display passwords, the VNC password or a removable medium
// (change), and key combinations typed into the guest (sendkey).

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/hmp/hmp.h"
#include "base/util/error.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "control/monitor/hmp_monitor.h"
#include "host/crypto/cipher.h"
#include "schema/block.h"
#include "schema/input.h"
#include "schema/vnc.h"
#include "ui/keymaps.h"

namespace zova {
namespace {

/// Sets the first VNC display's password from a copy of `password` that is wiped before it is freed.
void change_vnc_password(const char* password, Error** errp) {
    std::string copy = password;
    zmp_change_vnc_password(copy, errp);
    zcrypto_memzero(copy.data(), copy.size());
}

void hmp_set_password(Monitor* mon, const ZDict* args) {
    LocalError err;
    // An unknown action is reported before the protocol is looked at.
    const char* connected = zdict_get_string_opt(args, "connected");
    const std::optional<SetPasswordAction> action =
        zapi_enum_parse<SetPasswordAction>(connected ? connected : "keep", err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    const std::optional<DisplayProtocol> protocol =
        zapi_enum_parse<DisplayProtocol>(zdict_get_string(args, "protocol"), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    SetPasswordOptions options;
    options.protocol = *protocol;
    options.password = zdict_get_string(args, "password");
    if (connected) {
        options.connected = action;
    }
    if (options.protocol == DisplayProtocol::DISPLAY_PROTOCOL_VNC) {
        options.u.emplace<SetPasswordOptionsVnc>().display = zdict_try_string(args, "display");
    }
    zmp_set_password(options, err.out());
    zcrypto_memzero(options.password.data(), options.password.size());
    hmp_report_error(mon, err.release());
}

void hmp_expire_password(Monitor* mon, const ZDict* args) {
    LocalError err;
    const std::optional<DisplayProtocol> protocol =
        zapi_enum_parse<DisplayProtocol>(zdict_get_string(args, "protocol"), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    ExpirePasswordOptions options;
    options.protocol = *protocol;
    options.time = zdict_get_string(args, "time");
    if (options.protocol == DisplayProtocol::DISPLAY_PROTOCOL_VNC) {
        options.u.emplace<ExpirePasswordOptionsVnc>().display = zdict_try_string(args, "display");
    }
    zmp_expire_password(options, err.out());
    hmp_report_error(mon, err.release());
}

void vnc_password_entered(Monitor* mon, const char* password) {
    // A refused password is reported as the form with an argument reports it.
    LocalError err;
    change_vnc_password(password, err.out());
    hmp_report_error(mon, err.release());
    hmp_start_line(static_cast<MonitorHmp*>(mon), true);
}

void hmp_change_vnc(Monitor* mon, const ZDict* args) {
    if (zdict_has_key(args, "read-only-mode")) {
        monitor_print_fmt(mon, "Parameter 'read-only-mode' is invalid for VNC\n");
        return;
    }
    const std::string_view target = zdict_get_string(args, "target");
    if (target != "passwd" && target != "password") {
        monitor_print_fmt(mon, "Expected 'password' after 'vnc'\n");
        return;
    }
    if (const char* password = zdict_get_string_opt(args, "arg")) {
        LocalError err;
        change_vnc_password(password, err.out());
        hmp_report_error(mon, err.release());
        return;
    }
    hmp_prompt_password(mon, vnc_password_entered);
}

void hmp_change(Monitor* mon, const ZDict* args) {
    const char* device = zdict_get_string(args, "device");
    if (std::string_view(device) == "vnc") {
        hmp_change_vnc(mon, args);
        return;
    }
    LocalError err;
    std::optional<BlockdevChangeReadOnlyMode> read_only_mode;
    if (const char* mode = zdict_get_string_opt(args, "read-only-mode")) {
        read_only_mode = zapi_enum_parse<BlockdevChangeReadOnlyMode>(mode, err.out());
        if (hmp_report_error(mon, err.release())) {
            return;
        }
    }
    zmp_blockdev_change_medium(std::string(device), std::nullopt, zdict_get_string(args, "target"),
                               zdict_try_string(args, "arg"), zdict_get_bool_or(args, "force", false), read_only_mode,
                               err.out());
    hmp_report_error(mon, err.release());
}

/// The key that `name` stands for: a number after "0x", or a key code's name. False when it is neither.
bool sendkey_parse_key(std::string_view name, KeyValue* key) {
    if (name == "<") {
        name = "less";
    }
    if (name.starts_with("0x")) {
        const std::string text(name);
        char* end = nullptr;
        const unsigned long number = strtoul(text.c_str(), &end, 0);
        if (end != text.c_str() + text.size()) {
            return false;
        }
        key->type = KeyValueType::KEY_VALUE_TYPE_NUMBER;
        key->u = int64_t(number);
        return true;
    }
    const int code = hmp_sendkey_lookup(name.data(), name.size());
    if (code >= Z_KEY_CODE__MAX) {
        return false;
    }
    key->type = KeyValueType::KEY_VALUE_TYPE_ZCODE;
    key->u = static_cast<ZKeyCode>(code);
    return true;
}

void hmp_sendkey(Monitor* mon, const ZDict* args) {
    const std::string_view keys = zdict_get_string(args, "keys");
    std::vector<KeyValue> list;
    size_t start = 0;
    while (true) {
        const size_t dash = keys.find('-', start);
        const std::string_view name = keys.substr(start, dash == std::string_view::npos ? dash : dash - start);
        KeyValue key;
        if (!sendkey_parse_key(name, &key)) {
            monitor_print_fmt(mon, "invalid parameter: %.*s\n", int(name.size()), name.data());
            return;
        }
        list.push_back(std::move(key));
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    LocalError err;
    zmp_send_key(list, zdict_try_integer(args, "hold-time"), err.out());
    hmp_report_error(mon, err.release());
}

const HmpRegistration display_commands{
    {"set_password", hmp_set_password},
    {"expire_password", hmp_expire_password},
    {"change", hmp_change},
    {"sendkey", hmp_sendkey},
};

}  // namespace
}  // namespace zova
