// The "wctablet" character device: a serial pen tablet (protocol IV, model CT-0045R) behind a guest UART. It
// answers the driver's identification and setting queries, streams absolute positions from the input core on
// command, and only talks at 9600 bits per second.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "host/chardev/char.h"
#include "ui/input.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(wct_init, "");
ZOVA_TRACE_EVENT(wct_cmd_re, "");
ZOVA_TRACE_EVENT(wct_cmd_st, "");
ZOVA_TRACE_EVENT(wct_cmd_sp, "");
ZOVA_TRACE_EVENT(wct_cmd_ts, "0x%02x");
ZOVA_TRACE_EVENT(wct_cmd_other, "%s");
ZOVA_TRACE_EVENT(wct_speed, "%d");

constexpr int WC_OUTPUT_BUF_MAX_LEN = 512;
constexpr int WC_QUERY_SIZE = 100;
constexpr int WC_LINE_SPEED = 9600;

// Sent at power-on: the Plug and Play identification followed by the model line.
constexpr uint8_t WC_CONFIG_STRING[] = {
    0x5c, 0x39, 0x36, 0x2c, 0x4e, 0x2c, 0x38, 0x2c, 0x31, 0x28, 0x01, 0x24, 0x57, 0x41, 0x43, 0x30,
    0x30, 0x34, 0x35, 0x5c, 0x5c, 0x50, 0x45, 0x4e, 0x5c, 0x57, 0x41, 0x43, 0x30, 0x30, 0x30, 0x30,
    0x5c, 0x54, 0x61, 0x62, 0x6c, 0x65, 0x74, 0x0d, 0x0a, 0x43, 0x54, 0x2d, 0x30, 0x30, 0x34, 0x35,
    0x52, 0x2c, 0x56, 0x31, 0x2e, 0x33, 0x2d, 0x35, 0x0d, 0x0a, 0x45, 0x37, 0x29,
};
static_assert(sizeof(WC_CONFIG_STRING) == 61);

constexpr char WC_MODEL_STRING[] = "~#CT-0045R,V1.3-5,";
constexpr char WC_CONFIG_SETTINGS[] = "96,N,8,0";

struct WctabletChardev : Chardev {
    ZovaInputHandlerState* hs = nullptr;
    uint8_t query[WC_QUERY_SIZE] = {};
    int query_index = 0;
    uint8_t outbuf[WC_OUTPUT_BUF_MAX_LEN] = {};
    int outlen = 0;
    int line_speed = 0;
    bool send_events = false;
    int axis[INPUT_AXIS__MAX] = {};
    bool btns[INPUT_BUTTON__MAX] = {};
};

inline constexpr ObjectCast<WctabletChardev> WCTABLET_CHARDEV{"chardev-wctablet"};

void wctablet_chr_accept_input(Chardev* chr) {
    WctabletChardev* tablet = WCTABLET_CHARDEV(chr);
    const int len = std::min(zova_chr_be_can_write(chr), tablet->outlen);
    if (len <= 0) {
        return;
    }
    zova_chr_be_write(chr, tablet->outbuf, len);
    tablet->outlen -= len;
    memmove(tablet->outbuf, tablet->outbuf + len, size_t(tablet->outlen));
}

void wctablet_queue_output(WctabletChardev* tablet, const uint8_t* buf, int count) {
    if (tablet->outlen + count > WC_OUTPUT_BUF_MAX_LEN) {
        return;
    }
    memcpy(tablet->outbuf + tablet->outlen, buf, size_t(count));
    tablet->outlen += count;
    wctablet_chr_accept_input(tablet);
}

void wctablet_queue_text(WctabletChardev* tablet, const char* text) {
    wctablet_queue_output(tablet, reinterpret_cast<const uint8_t*>(text), int(strlen(text)));
}

void wctablet_reset(WctabletChardev* tablet) {
    tablet->query_index = 0;
    tablet->query[0] = 0;
    tablet->outlen = 0;
    tablet->send_events = false;
}

void wctablet_shift_input(WctabletChardev* tablet, int count) {
    count = std::min(count, tablet->query_index);
    tablet->query_index -= count;
    memmove(tablet->query, tablet->query + count, size_t(tablet->query_index));
    tablet->query[tablet->query_index] = 0;
}

void wctablet_queue_position(WctabletChardev* tablet) {
    if (tablet->line_speed != WC_LINE_SPEED) {
        return;
    }
    // The input core's 0..0x7fff scaled to the tablet's active area.
    const int x = int(tablet->axis[int(INPUT_AXIS_X)] * 0.1537);
    const int y = int(tablet->axis[int(INPUT_AXIS_Y)] * 0.1152);
    const uint8_t codes[7] = {
        uint8_t((tablet->btns[int(INPUT_BUTTON_LEFT)] ? 0xa0 : 0xe0) | (x >> 14)),
        uint8_t((x >> 7) & 0x7f),
        uint8_t(x & 0x7f),
        uint8_t(y >> 14),
        uint8_t((y >> 7) & 0x7f),
        uint8_t(y & 0x7f),
        0x00,
    };
    wctablet_queue_output(tablet, codes, 7);
}

void wctablet_input_event(WctabletChardev* tablet, ZovaConsole*, InputEvent* evt) {
    switch (evt->type) {
    case INPUT_EVENT_TYPE_ABS: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        tablet->axis[int(move.axis)] = int(move.value);
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent& btn = evt->u.get<InputBtnEvent>();
        tablet->btns[int(btn.button)] = btn.down;
        break;
    }
    default: break;
    }
}

void wctablet_input_sync(WctabletChardev* tablet) {
    if (tablet->send_events) {
        wctablet_queue_position(tablet);
    }
}

constexpr ZovaInputHandler wctablet_handler{
    .name = "ZOVA Wacom Pen Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = hook<wctablet_input_event>,
    .sync = hook<wctablet_input_sync>,
};

bool query_is(const WctabletChardev* tablet, const char* command) {
    return memcmp(tablet->query, command, strlen(command)) == 0;
}

int wctablet_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    WctabletChardev* tablet = WCTABLET_CHARDEV(chr);
    if (tablet->line_speed != WC_LINE_SPEED) {
        return len;
    }
    for (int i = 0; i < len && tablet->query_index < WC_QUERY_SIZE - 1; i++) {
        tablet->query[tablet->query_index++] = buf[i];
    }
    tablet->query[tablet->query_index] = 0;

    while (tablet->query_index > 0 &&
           (tablet->query[0] == '@' || tablet->query[0] == '\r' || tablet->query[0] == '\n')) {
        wctablet_shift_input(tablet, 1);
    }
    if (!tablet->query_index) {
        return len;
    }

    if (query_is(tablet, "~#")) {
        // The driver asks for the model.
        trace_wct_init();
        wctablet_shift_input(tablet, 2);
        wctablet_queue_text(tablet, WC_MODEL_STRING);
        return len;
    }

    // A command ends at the first carriage return, or failing that the first line feed.
    const char* query = reinterpret_cast<const char*>(tablet->query);
    const char* end = strchr(query, '\r');
    if (!end) {
        end = strchr(query, '\n');
    }
    if (!end) {
        return len;
    }
    const int clen = int(end - query);

    if (clen == 2 && query_is(tablet, "RE")) {
        trace_wct_cmd_re();
        wctablet_shift_input(tablet, 3);
        wctablet_queue_text(tablet, WC_CONFIG_SETTINGS);
    } else if (clen == 2 && query_is(tablet, "ST")) {
        trace_wct_cmd_st();
        wctablet_shift_input(tablet, 3);
        tablet->send_events = true;
        wctablet_queue_position(tablet);
    } else if (clen == 2 && query_is(tablet, "SP")) {
        trace_wct_cmd_sp();
        wctablet_shift_input(tablet, 3);
        tablet->send_events = false;
    } else if (clen == 3 && query_is(tablet, "TS")) {
        const unsigned c = tablet->query[2];
        const uint8_t codes[7] = {
            0xa3,
            uint8_t((c & 0x80) ? 0x7f : 0x7e),
            uint8_t(((((c >> 4) & 7) ^ 5) << 4) | ((c & 0x0f) ^ 7)),
            0x03,
            0x7f,
            0x7f,
            0x00,
        };
        wctablet_queue_output(tablet, codes, 7);
        trace_wct_cmd_ts(c);
        wctablet_shift_input(tablet, 4);
    } else {
        char line[WC_QUERY_SIZE];
        memcpy(line, query, size_t(clen));
        line[clen] = 0;
        trace_wct_cmd_other(line);
        wctablet_shift_input(tablet, clen + 1);
    }
    return len;
}

int wctablet_chr_ioctl(Chardev* chr, int cmd, void* arg) {
    WctabletChardev* tablet = WCTABLET_CHARDEV(chr);
    switch (cmd) {
    case CHAR_IOCTL_SERIAL_SET_PARAMS: {
        const SerialSetParams* ssp = static_cast<const SerialSetParams*>(arg);
        if (tablet->line_speed != ssp->speed) {
            trace_wct_speed(ssp->speed);
            wctablet_reset(tablet);
            tablet->line_speed = ssp->speed;
        }
        return 0;
    }
    default: return -ENOTSUP;
    }
}

void wctablet_chr_open(Chardev* chr, ChardevBackend*, bool* be_opened, Error**) {
    WctabletChardev* tablet = WCTABLET_CHARDEV(chr);
    *be_opened = true;
    // The identification waits in the queue until the front end first asks for input.
    memcpy(tablet->outbuf, WC_CONFIG_STRING, sizeof(WC_CONFIG_STRING));
    tablet->outlen = int(sizeof(WC_CONFIG_STRING));
    tablet->query_index = 0;
    tablet->hs = zova_input_handler_add(tablet, &wctablet_handler);
}

void char_wctablet_finalize(WctabletChardev* tablet) {
    if (tablet->hs) {
        zova_input_handler_remove(tablet->hs);
        tablet->hs = nullptr;
    }
}

void char_wctablet_class_init(ChardevClass* cc) {
    cc->open = wctablet_chr_open;
    cc->chr_write = wctablet_chr_write;
    cc->chr_ioctl = wctablet_chr_ioctl;
    cc->chr_accept_input = wctablet_chr_accept_input;
}

const TypeRegistration<WctabletChardev> char_wctablet_type{{
    .name = "chardev-wctablet",
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_wctablet_finalize>,
    .class_init = hook<char_wctablet_class_init>,
}};

}  // namespace
}  // namespace zova
