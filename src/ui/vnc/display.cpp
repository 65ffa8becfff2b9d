// VNC display options and start-up: the "vnc" option group, the creation of a display for each -vnc option,
// its opening from the options (addresses, password, TLS, share policy, limits, keyboard, console, listeners
// or a reverse connection), its closing and the listener that turns accepted sockets into clients.

#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zom/object.h"
#include "host/crypto/cipher.h"
#include "host/crypto/secret.h"
#include "host/crypto/tls_session.h"
#include "host/io/channel_socket.h"
#include "host/io/net_listener.h"
#include "machine/runstate/settings.h"
#include "ui/cursor.h"
#include "ui/input.h"
#include "ui/vnc.h"
#include "ui/vnc/server.h"

namespace zova {

// Builds displays in two stages that share the option group and the display list. Parsing gives
// each option set an id; at start-up each set is turned into a display by create, which fills in
// defaults and attaches it to the console, and then by open, which applies the options. Open first
// closes what was there and closes again when a step fails, so a display is not left half
// configured with listeners running. The network part comes last, after authentication, console
// and keyboard are settled, because a client may arrive from then on.
ZOVA_TRACE_EVENT(vnc_auth_init, "VNC auth init state=%p websock=%d auth=%d subauth=%d");
ZOVA_TRACE_EVENT(vnc_key_map_init, "%s");

namespace {

// "vnc" and "websocket" may be given several times and are read as lists. The SASL names are known
// here so that open can refuse them with a message of its own.
constexpr ZovaOptDesc vnc_params[] = {
    {.name = "vnc", .type = ZOVA_OPT_STR},
    {.name = "websocket", .type = ZOVA_OPT_STR},
    {.name = "tls-creds", .type = ZOVA_OPT_STR},
    {.name = "share", .type = ZOVA_OPT_STR},
    {.name = "display", .type = ZOVA_OPT_STR},
    {.name = "head", .type = ZOVA_OPT_NUMBER},
    {.name = "connections", .type = ZOVA_OPT_NUMBER},
    {.name = "to", .type = ZOVA_OPT_NUMBER},
    {.name = "ipv4", .type = ZOVA_OPT_BOOL},
    {.name = "ipv6", .type = ZOVA_OPT_BOOL},
    {.name = "password", .type = ZOVA_OPT_BOOL},
    {.name = "password-secret", .type = ZOVA_OPT_STR},
    {.name = "reverse", .type = ZOVA_OPT_BOOL},
    {.name = "lock-key-sync", .type = ZOVA_OPT_BOOL},
    {.name = "key-delay-ms", .type = ZOVA_OPT_NUMBER},
    {.name = "sasl", .type = ZOVA_OPT_BOOL},
    {.name = "tls-authz", .type = ZOVA_OPT_STR},
    {.name = "sasl-authz", .type = ZOVA_OPT_STR},
    {.name = "lossy", .type = ZOVA_OPT_BOOL},
    {.name = "non-adaptive", .type = ZOVA_OPT_BOOL},
    {.name = "audiodev", .type = ZOVA_OPT_STR},
    {.name = "power-control", .type = ZOVA_OPT_BOOL},
};

// The implied name lets ":1,password=on" stand for "vnc=:1,password=on". Constant initialisation
// makes the group ready before the registration below runs.
constinit ZovaOptsGroup vnc_opts{.name = "vnc", .implied_opt_name = "vnc", .desc = vnc_params};

// Registers the group at start-up.
const OptsGroupRegistration vnc_option_group_register{&vnc_opts};

// The display needs a hook for pointer moves, but nothing is sent for them here.
void vnc_display_pointer_position(DisplayChangeListener*, int, int, bool) {}

constexpr DisplayChangeListenerOps dcl_ops{
    .dpy_name = "vnc",
    .dpy_refresh = vnc_display_refresh,
    .dpy_gfx_update = vnc_display_gfx_update,
    .dpy_gfx_switch = vnc_display_surface_switch,
    .dpy_gfx_check_format = zova_pixman_check_format,
    .dpy_mouse_set = vnc_display_pointer_position,
    .dpy_cursor_define = vnc_display_cursor_image,
};

// Both listeners share this function, so the kind of connection is told by which listener called.
// Clients that come this way must authenticate: skipauth is false.
void vnc_listener_accept(ZIONetListener* listener, ZIOChannelSocket* cioc, VncDisplay* vd) {
    const bool websocket = listener == vd->wslistener;
    zio_channel_set_name(cioc, websocket ? "vnc-ws-server" : "vnc-server");
    // Turns off the delay that gathers small writes, since updates and replies to input should
    // leave at once.
    zio_channel_set_delay(cioc, false);
    vnc_client_new(vd, cioc, false, websocket);
}

// Stops listening and drops the TLS settings, but keeps the display, its password, its console and
// the clients already connected. The pointers are cleared so that a later close or open does not
// release them twice.
void vnc_display_close(VncDisplay* vd) {
    if (vd->listener) {
        zio_net_listener_disconnect(vd->listener);
        object_unref(vd->listener);
        vd->listener = nullptr;
    }
    if (vd->wslistener) {
        zio_net_listener_disconnect(vd->wslistener);
        object_unref(vd->wslistener);
        vd->wslistener = nullptr;
    }
    vd->auth = VNC_AUTH_INVALID;
    vd->subauth = VNC_AUTH_INVALID;
    if (vd->tlscreds) {
        object_unref(vd->tlscreds);
        vd->tlscreds = nullptr;
    }
    vd->tlsauthz.clear();
    vd->has_tlsauthz = false;
    if (vd->lock_key_sync) {
        zova_led_handler_remove(vd->led);
        vd->led = nullptr;
    }
}

/// The display number, 0 for a Unix socket, or -1.
int vnc_display_get_address(const std::string& addrstr, bool websocket, bool reverse, int displaynum, int to,
                            bool has_ipv4, bool has_ipv6, bool ipv4, bool ipv6, SocketAddress* out, Error** errp) {
    // A Unix socket path has no port, so neither a WebSocket port nor a port range can be derived
    // from it.
    if (addrstr.starts_with("unix:")) {
        if (websocket) {
            error_set_msg(errp, "UNIX sockets not supported with websock");
            return -1;
        }
        if (to) {
            error_set_msg(errp, "Port range not support with UNIX socket");
            return -1;
        }
        out->type = SocketAddressType::SOCKET_ADDRESS_TYPE_UNIX;
        out->u.emplace<UnixSocketAddress>().path = addrstr.substr(5);
        return 0;
    }
    std::string host, port;
    // The last colon splits host from port, so "[::1]:1" gives "[::1]" and "1"; the brackets then
    // come off the host.
    const size_t colon = addrstr.rfind(':');
    if (colon == std::string::npos) {
        if (!websocket) {
            error_set_msg(errp, "no vnc port specified");
            return -1;
        }
        // A WebSocket address may be a bare port, or "on" to derive one from the display number.
        port = addrstr;
    } else {
        host = addrstr.substr(0, colon);
        port = addrstr.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    if (port.empty()) {
        error_set_msg(errp, "vnc port cannot be empty");
        return -1;
    }
    out->type = SocketAddressType::SOCKET_ADDRESS_TYPE_INET;
    InetSocketAddress& inet = out->u.emplace<InetSocketAddress>();
    inet.host = host;
    int result = 0;
    if (!websocket) {
        char* end = nullptr;
        // strtoul reports overflow through errno but does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        const unsigned long number = strtoul(port.c_str(), &end, 10);
        // strtoul itself takes a sign, and "-1" would wrap to a huge number, so the first
        // character is checked as well.
        if (port.empty() || *end || errno || port[0] == '-' || port[0] == '+' || port[0] == ' ') {
            error_set_msg(errp, "can't convert to a number: %s", port.c_str());
            return -1;
        }
        // A listening address holds a display number: ":1" becomes port 5901. A reverse address
        // holds the real port, so "host:5500" stays 5500.
        const unsigned long offset = reverse ? 0 : 5900;
        // Testing the number alone first keeps the sum from overflowing. The highest display
        // number is 59635, which gives port 65535.
        if (number > 65535 || number + offset > 65535) {
            error_set_msg(errp, "port %s out of range", port.c_str());
            return -1;
        }
        inet.port = std::to_string(number + offset);
        if (to) {
            // `to` is a display number too and moves by the same offset: ":1,to=10" covers ports
            // 5901 to 5910.
            inet.to = uint16_t(to + int(offset));
        }
        result = int(number);
    } else if (port.empty() || port == "on" || addrstr == "on") {
        // -1 means that there is no single plain display to derive the port from.
        if (displaynum == -1) {
            error_set_msg(errp, "explicit websocket port is required");
            return -1;
        }
        // WebSocket ports count from 5700, so display 1 gives 5701.
        inet.port = std::to_string(displaynum + 5700);
        if (to) {
            inet.to = uint16_t(to + 5700);
        }
    } else {
        // An explicit WebSocket port is passed on as written; no offset is added.
        inet.port = port;
    }
    // Set only when the option was given, which keeps "not mentioned" apart from "off".
    if (has_ipv4) {
        inet.ipv4 = ipv4;
    }
    if (has_ipv6) {
        inet.ipv6 = ipv6;
    }
    return result;
}

// Fills both lists and leaves the opening of sockets to the caller. The plain addresses are read
// first, because the WebSocket ones may borrow their display number and host.
bool vnc_display_get_addresses(ZovaOpts* opts, bool reverse, std::vector<SocketAddress>* saddr,
                               std::vector<SocketAddress>* wsaddr, Error** errp) {
    const std::vector<const char*> plain = zova_opt_all_values(opts, "vnc");
    const std::vector<const char*> ws = zova_opt_all_values(opts, "websocket");
    // No address, or just "none", is a valid set-up: both lists stay empty, WebSocket options are
    // not looked at, and open finishes without listening.
    if (plain.empty() || (plain.size() == 1 && strcmp(plain[0], "none") == 0)) {
        return true;
    }
    // The WebSocket handshake answers the client's key with a SHA-1 hash, so without SHA-1 no
    // connection could be completed.
    if (!ws.empty() && !zcrypto_hash_supports(ZCRYPTO_HASH_ALG_SHA1)) {
        error_set_msg(errp, "SHA1 hash support is required for websockets");
        return false;
    }
    const int to = int(zova_opt_number_value(opts, "to", 0));
    const bool has_ipv4 = zova_opt_find(opts, "ipv4"), has_ipv6 = zova_opt_find(opts, "ipv6");
    const bool ipv4 = zova_opt_bool_value(opts, "ipv4", false), ipv6 = zova_opt_bool_value(opts, "ipv6", false);
    int displaynum = -1;
    for (const char* text : plain) {
        SocketAddress addr;
        const int dpy =
            vnc_display_get_address(text, false, reverse, 0, to, has_ipv4, has_ipv6, ipv4, ipv6, &addr, errp);
        if (dpy < 0) {
            return false;
        }
        // Only the first plain address supplies the display number.
        if (saddr->empty()) {
            displaynum = dpy;
        }
        saddr->push_back(std::move(addr));
    }
    // With several plain addresses a WebSocket one needs its own port.
    if (saddr->size() > 1) {
        displaynum = -1;
    }
    for (const char* text : ws) {
        SocketAddress addr;
        if (vnc_display_get_address(text, true, reverse, displaynum, to, has_ipv4, has_ipv6, ipv4, ipv6, &addr, errp) <
            0) {
            return false;
        }
        if (saddr->size() == 1) {
            auto* plain_inet = (*saddr)[0].u.get_if<InetSocketAddress>();
            auto* ws_inet = addr.u.get_if<InetSocketAddress>();
            if (plain_inet && ws_inet && ws_inet->host.empty() && !plain_inet->host.empty()) {
                ws_inet->host = plain_inet->host;
            }
        }
        wsaddr->push_back(std::move(addr));
    }
    return true;
}

// Opens all the addresses on one listener. It is stored in the display only when every address
// could be opened; otherwise it is released and the display's pointer stays as it was.
int vnc_display_listen(VncDisplay* vd, const std::vector<SocketAddress>& addrs, bool websocket, Error** errp) {
    if (addrs.empty()) {
        return 0;
    }
    ZIONetListener* listener = zio_net_listener_new();
    zio_net_listener_set_name(listener, websocket ? "vnc-ws-listen" : "vnc-listen");
    for (const SocketAddress& addr : addrs) {
        if (zio_net_listener_open_sync(listener, addr, 1, errp) < 0) {
            object_unref(listener);
            return -1;
        }
    }
    zio_net_listener_set_client_func(listener, hook<vnc_listener_accept>, vd, nullptr);
    (websocket ? vd->wslistener : vd->listener) = listener;
    return 0;
}

// Null is a valid answer when no "display" option names a device, so `ok` is what tells that from
// a failed lookup.
ZovaConsole* vnc_console_for(ZovaOpts* opts, Error** errp, bool* ok) {
    *ok = true;
    const char* device_id = zova_opt_value(opts, "display");
    if (!device_id) {
        return nullptr;
    }
    const uint32_t head = uint32_t(zova_opt_number_value(opts, "head", 0));
    ZovaConsole* con = zova_console_lookup_by_device_name(device_id, head, errp);
    *ok = con != nullptr;
    return con;
}

}  // namespace

// If the WebSocket side fails, the plain listener is already stored in the display and stays open;
// vnc_display_open closes it through its failure path.
int vnc_display_start_listeners(VncDisplay* vd, const std::vector<SocketAddress>& saddr,
                                const std::vector<SocketAddress>& wsaddr, Error** errp) {
    if (vnc_display_listen(vd, saddr, false, errp) < 0 || vnc_display_listen(vd, wsaddr, true, errp) < 0) {
        return -1;
    }
    return 0;
}

void vnc_display_create(const char* id, Error** errp) {
    // Creating an id that already exists does nothing, and no error is set.
    if (vnc_display_find(id)) {
        return;
    }
    auto* vd = new VncDisplay;
    vd->id = id;
    vnc_display_list().push_back(vd);
    // The latest possible time, so a password does not expire until an expiry is set.
    vd->expires = std::numeric_limits<time_t>::max();
    const char* layout = system_settings().keyboard_layout;
    if (layout) {
        trace_vnc_key_map_init(layout);
    }
    vd->kbd_layout = init_keyboard_layout(name2keysym, layout ? layout : "en-us", errp);
    vd->share_policy = VNC_SHARE_POLICY_ALLOW_EXCLUSIVE;
    vd->connections_limit = 32;
    vnc_worker_ensure_started();
    vd->dcl.ops = &dcl_ops;
    register_displaychangelistener(&vd->dcl);
    // No console has been chosen yet, so keyboard state starts with the listener's initial one;
    // open replaces both when the options name another.
    vd->kbd = zkbd_state_init(vd->dcl.con);
}

// Applies the options to an existing display. Reopening starts from closed, so listeners and
// credentials from an earlier open do not linger.
bool vnc_display_open(const char* id, Error** errp) {
    VncDisplay* vd = vnc_display_find(id);
    if (!vd) {
        error_set_msg(errp, "VNC display not active");
        return false;
    }
    vnc_display_close(vd);
    ZovaOpts* opts = zova_opts_lookup_id(&vnc_opts, id);
    // A display without an option set stays closed, and that counts as success.
    if (!opts) {
        return true;
    }
    // The steps below return through this once something has gone wrong. It relies on resources
    // being stored in the display as soon as they are taken, where close finds them.
    auto fail = [&] {
        vnc_display_close(vd);
        return false;
    };
    const bool reverse = zova_opt_bool_value(opts, "reverse", false);
    std::vector<SocketAddress> saddr, wsaddr;
    if (!vnc_display_get_addresses(opts, reverse, &saddr, &wsaddr, errp)) {
        return fail();
    }

    bool password = false;
    if (const char* secret = zova_opt_value(opts, "password-secret")) {
        if (zova_opt_find(opts, "password")) {
            error_set_msg(errp, "'password' flag is redundant with 'password-secret'");
            return fail();
        }
        std::optional<std::string> text = zcrypto_secret_lookup_as_utf8(secret, errp);
        if (!text) {
            return fail();
        }
        vnc_display_replace_password(vd, *text);
        // The display has its own copy by now, so the looked-up text is wiped before it is
        // released.
        zcrypto_memzero(text->data(), text->size());
        password = true;
    } else {
        // The flag only demands a password and does not supply one. Until one is set,
        // vnc_vncauth_check_response turns clients away.
        password = zova_opt_bool_value(opts, "password", false);
    }
    // The response check encrypts with DES, so a missing cipher is reported at start-up and not at
    // each login.
    if (password && !zcrypto_cipher_supports(ZCRYPTO_CIPHER_ALG_DES, ZCRYPTO_CIPHER_MODE_ECB)) {
        error_set_msg(errp, "Cipher backend does not support DES algorithm");
        return fail();
    }

    const bool lock_key_sync = zova_opt_bool_value(opts, "lock-key-sync", true);
    const int key_delay_ms = int(zova_opt_number_value(opts, "key-delay-ms", 10));
    if (zova_opt_bool_value(opts, "sasl", false)) {
        error_set_msg(errp, "VNC SASL auth requires cyrus-sasl support");
        return fail();
    }

    if (const char* creds = zova_opt_value(opts, "tls-creds")) {
        Object* obj = object_resolve_path_component(object_get_objects_root(), creds);
        if (!obj) {
            error_set_msg(errp, "No TLS credentials with id '%s'", creds);
            return fail();
        }
        auto* tls = static_cast<ZCryptoTLSCreds*>(object_dynamic_cast(obj, TYPE_ZCRYPTO_TLS_CREDS));
        if (!tls) {
            error_set_msg(errp, "Object with id '%s' is not TLS credentials", creds);
            return fail();
        }
        // The display holds its own reference, which close drops. The pointer is stored before the
        // endpoint check so that a failed check releases it too.
        object_ref(tls);
        vd->tlscreds = tls;
        if (!zcrypto_tls_creds_check_endpoint(tls, ZCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp)) {
            return fail();
        }
    }
    const char* tlsauthz = zova_opt_value(opts, "tls-authz");
    // An authorization rule without TLS would have no effect, so it is refused rather than
    // silently ignored.
    if (tlsauthz && !vd->tlscreds) {
        error_set_msg(errp, "'tls-authz' provided but TLS is not enabled");
        return fail();
    }
    if (zova_opt_value(opts, "sasl-authz")) {
        error_set_msg(errp, "'sasl-authz' provided but SASL auth is not enabled");
        return fail();
    }

    if (const char* share = zova_opt_value(opts, "share")) {
        if (strcmp(share, "ignore") == 0) {
            vd->share_policy = VNC_SHARE_POLICY_IGNORE;
        } else if (strcmp(share, "allow-exclusive") == 0) {
            vd->share_policy = VNC_SHARE_POLICY_ALLOW_EXCLUSIVE;
        } else if (strcmp(share, "force-shared") == 0) {
            vd->share_policy = VNC_SHARE_POLICY_FORCE_SHARED;
        } else {
            error_set_msg(errp, "unknown vnc share= option");
            return fail();
        }
    } else {
        vd->share_policy = VNC_SHARE_POLICY_ALLOW_EXCLUSIVE;
    }
    vd->connections_limit = int(zova_opt_number_value(opts, "connections", 32));
    vd->lossy = zova_opt_bool_value(opts, "lossy", false);
    // Adaptive behaviour needs lossy encoding, so without "lossy" the display is non-adaptive
    // whatever the option says.
    vd->non_adaptive = zova_opt_bool_value(opts, "non-adaptive", false) || !vd->lossy;
    vd->power_control = zova_opt_bool_value(opts, "power-control", false);
    if (tlsauthz) {
        vd->tlsauthz = tlsauthz;
        vd->has_tlsauthz = true;
    }

    // Evaluated once for plain and once for WebSocket connections, because the same credentials
    // lead to different types. The TLS credentials must be in place by now.
    if (vnc_display_setup_auth(&vd->auth, &vd->subauth, vd->tlscreds, password, false, errp) < 0) {
        return fail();
    }
    trace_vnc_auth_init(static_cast<void*>(vd), 0, vd->auth, vd->subauth);
    if (vnc_display_setup_auth(&vd->ws_auth, &vd->ws_subauth, vd->tlscreds, password, true, errp) < 0) {
        return fail();
    }
    trace_vnc_auth_init(static_cast<void*>(vd), 1, vd->ws_auth, vd->ws_subauth);

    // Stored together with the handler it stands for, since close uses this flag to decide whether
    // to remove one.
    vd->lock_key_sync = lock_key_sync;
    if (lock_key_sync) {
        vd->led = zova_led_handler_add({vnc_guest_leds_changed, vd});
    }
    vd->ledstate = 0;

    if (const char* audiodev = zova_opt_value(opts, "audiodev")) {
        vd->audio_state = audio_state_by_name(audiodev);
        if (!vd->audio_state) {
            error_set_msg(errp, "Audiodev '%s' not found", audiodev);
            return fail();
        }
    }

    bool ok;
    ZovaConsole* con = vnc_console_for(opts, errp, &ok);
    if (!ok) {
        return fail();
    }
    // The listener and the keyboard state are both tied to a console. The old state is freed and
    // the listener taken off before the console changes, then both are set up for the new one.
    if (con != vd->dcl.con) {
        zkbd_state_free(vd->kbd);
        drop_displaychangelistener(&vd->dcl);
        vd->dcl.con = con;
        register_displaychangelistener(&vd->dcl);
        vd->kbd = zkbd_state_init(vd->dcl.con);
    }
    // Applied on each open, after a possible replacement, because a new keyboard state would not
    // have the configured delay.
    zkbd_state_set_delay(vd->kbd, key_delay_ms);

    if (saddr.empty()) {
        return true;
    }
    // In reverse mode the display connects out to one waiting viewer and opens no listener.
    // WebSocket and multiple addresses do not fit that.
    if (reverse) {
        if (!wsaddr.empty()) {
            error_set_msg(errp, "Cannot use websockets in reverse mode");
            return fail();
        }
        if (saddr.size() > 1) {
            error_set_msg(errp, "Expected a single address in reverse mode");
            return fail();
        }
        ZIOChannelSocket* sioc = zio_channel_socket_new();
        zio_channel_set_name(sioc, "vnc-reverse");
        if (zio_channel_socket_connect_sync(sioc, saddr[0], errp) < 0) {
            object_unref(sioc);
            return fail();
        }
        // The outgoing connection is served like an accepted one, with authentication still
        // required. The reference made here is dropped afterwards.
        vnc_client_new(vd, sioc, false, false);
        object_unref(sioc);
    } else if (vnc_display_start_listeners(vd, saddr, wsaddr, errp) < 0) {
        return fail();
    }
    // With a port range the port in use is known only after binding, so the actual address is read
    // back from the first socket and printed. A failed lookup prints nothing and does not fail the
    // open.
    if (zova_opt_find(opts, "to") && vd->listener && !vd->listener->sioc.empty()) {
        std::optional<SocketAddress> local = zio_channel_socket_get_local_address(vd->listener->sioc[0], nullptr);
        if (local) {
            if (const auto* inet = local->u.get_if<InetSocketAddress>()) {
                error_print_fmt("VNC server running on %s:%s\n", inet->host.c_str(), inet->port.c_str());
            }
        }
    }
    return true;
}

void vnc_option_parse(const char* text) {
    if (opts_text_wants_help(text)) {
        zova_opts_print_help(&vnc_opts, true);
        exit(1);
    }
    LocalError err;
    ZovaOpts* opts = zova_opts_parse_text(&vnc_opts, text, true, err.out());
    if (!opts) {
        error_report_and_free(err.release());
        exit(1);
    }
    // Displays are found by id, so a set without one is named here: the first becomes "default",
    // later ones "vnc2", "vnc3" and so on, skipping ids already taken.
    if (!zova_opts_get_id(opts)) {
        if (!zova_opts_lookup_id(&vnc_opts, "default")) {
            zova_opts_assign_id(opts, "default");
        } else {
            for (int i = 2;; i++) {
                std::string id = string_printf("vnc%d", i);
                if (!zova_opts_lookup_id(&vnc_opts, id.c_str())) {
                    zova_opts_assign_id(opts, std::move(id));
                    break;
                }
            }
        }
    }
}

namespace {

// Registers the parser for -vnc during static initialisation. Parsing only collects option sets;
// the displays are made later by vnc_init_displays.
const CommandLineOption vnc_option{"vnc", [](const char* argument) { vnc_option_parse(argument); }};

// Runs once for each option set. Create returns nothing, so its failure is read from the error
// before open is tried.
int vnc_init_func(ZovaOpts* opts, Error** errp) {
    const char* id = zova_opts_get_id(opts);
    vnc_display_create(id, errp);
    if (errp && *errp) {
        return -1;
    }
    return vnc_display_open(id, errp) ? 0 : -1;
}

}  // namespace

bool vnc_displays_requested() { return !vnc_opts.sets.empty(); }

// Passing error_fatal makes the first error end the program, so there is no result to hand back.
void vnc_init_displays() { zova_opts_foreach(&vnc_opts, vnc_init_func, &error_fatal); }

}  // namespace zova
