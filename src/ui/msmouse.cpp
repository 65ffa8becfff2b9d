// The "msmouse" character device: a three-button serial mouse behind a guest UART. It turns relative pointer
// motion and buttons from the input core into three-byte reports, with a fourth byte for the middle button.
// Like the real thing it is powered by the modem-control lines: silent while DTR and RTS are both off, and it
// identifies itself with "M3" and a Plug and Play string when the guest switches it on.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/util/fifo8.h"
#include "host/chardev/char.h"
#include "ui/input.h"

namespace zova {
namespace {

constexpr uint32_t MSMOUSE_BUF_SIZE = 64;

constexpr char MSMOUSE_NAME[] = "ZOVA Microsoft Mouse";

struct MouseChardev : Chardev {
    ZovaInputHandlerState* hs = nullptr;
    int tiocm = 0;
    int axis[INPUT_AXIS__MAX] = {};
    bool btns[INPUT_BUTTON__MAX] = {};
    bool btnc[INPUT_BUTTON__MAX] = {};
    Fifo8 outbuf;
};

inline constexpr ObjectCast<MouseChardev> MOUSE_CHARDEV{"chardev-msmouse"};

bool msmouse_powered(const MouseChardev* mouse) { return (mouse->tiocm & (CHAR_TIOCM_DTR | CHAR_TIOCM_RTS)) != 0; }

// Plug and Play text travels in a 6-bit form: the ASCII code less 0x20.
constexpr uint8_t pnp6(char c) { return uint8_t(c - 0x20); }

// Begin "(", revision 1.00 (sent as it is), "ZOV0001", empty serial number, class "MOUSE", empty driver id.
constexpr uint8_t msmouse_pnp_data[] = {
    pnp6('('),  0x01,       0x24,      pnp6('Z'), pnp6('O'), pnp6('V'), pnp6('0'), pnp6('0'),  pnp6('0'),  pnp6('1'),
    pnp6('\\'), pnp6('\\'), pnp6('M'), pnp6('O'), pnp6('U'), pnp6('S'), pnp6('E'), pnp6('\\'), pnp6('\\'),
};
static_assert(sizeof(msmouse_pnp_data) == 19);

void msmouse_chr_accept_input(Chardev* chr) {
    MouseChardev* mouse = MOUSE_CHARDEV(chr);
    int avail = zova_chr_be_can_write(chr);
    while (avail > 0 && !fifo8_is_empty_check(&mouse->outbuf)) {
        const uint32_t size = std::min(uint32_t(avail), fifo8_used_count(&mouse->outbuf));
        std::span<const uint8_t> buf = fifo8_pop_buf(&mouse->outbuf, size);
        zova_chr_be_write(chr, buf.data(), int(buf.size()));
        avail = zova_chr_be_can_write(chr);
    }
}

void msmouse_queue_pnp(MouseChardev* mouse) {
    uint8_t out[96];
    size_t len = 0;
    out[len++] = 'M';
    out[len++] = '3';
    memcpy(out + len, msmouse_pnp_data, sizeof(msmouse_pnp_data));
    len += sizeof(msmouse_pnp_data);
    unsigned sum = pnp6(')');
    for (uint8_t byte : msmouse_pnp_data) {
        sum += byte;
    }
    for (const char* p = MSMOUSE_NAME; *p; p++) {
        out[len++] = pnp6(*p);
        sum += pnp6(*p);
    }
    constexpr char hex[] = "0123456789ABCDEF";
    out[len++] = pnp6(hex[(sum >> 4) & 0xf]);
    out[len++] = pnp6(hex[sum & 0xf]);
    out[len++] = pnp6(')');
    fifo8_push_all(&mouse->outbuf, {out, len});
}

void msmouse_input_event(MouseChardev* mouse, ZovaConsole*, InputEvent* evt) {
    if (!msmouse_powered(mouse)) {
        return;
    }
    switch (evt->type) {
    case INPUT_EVENT_TYPE_REL: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        mouse->axis[int(move.axis)] += int(move.value);
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent& btn = evt->u.get<InputBtnEvent>();
        mouse->btns[int(btn.button)] = btn.down;
        mouse->btnc[int(btn.button)] = true;
        break;
    }
    default: break;
    }
}

void msmouse_input_sync(MouseChardev* mouse) {
    if (!msmouse_powered(mouse)) {
        return;
    }
    const int dx = mouse->axis[int(INPUT_AXIS_X)];
    const int dy = mouse->axis[int(INPUT_AXIS_Y)];
    mouse->axis[int(INPUT_AXIS_X)] = 0;
    mouse->axis[int(INPUT_AXIS_Y)] = 0;

    // Only the low eight bits of each delta travel: the top two in byte 0, the rest in bytes 1 and 2.
    uint8_t bytes[4];
    bytes[0] =
        uint8_t(0x40 | (mouse->btns[int(INPUT_BUTTON_LEFT)] ? 0x20 : 0) |
                (mouse->btns[int(INPUT_BUTTON_RIGHT)] ? 0x10 : 0) | (((dy & 0xc0) >> 6) << 2) | ((dx & 0xc0) >> 6));
    bytes[1] = uint8_t(dx & 0x3f);
    bytes[2] = uint8_t(dy & 0x3f);
    uint32_t count = 3;
    const int middle = int(INPUT_BUTTON_MIDDLE);
    if (mouse->btns[middle] || mouse->btnc[middle]) {
        bytes[3] = mouse->btns[middle] ? 0x20 : 0x00;
        mouse->btnc[middle] = false;
        count = 4;
    }
    if (fifo8_free_space(&mouse->outbuf) >= count) {
        fifo8_push_all(&mouse->outbuf, {bytes, count});
    }
    // Otherwise the guest is not reading: the report is dropped.
    msmouse_chr_accept_input(mouse);
}

constexpr ZovaInputHandler msmouse_handler{
    .name = MSMOUSE_NAME,
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = hook<msmouse_input_event>,
    .sync = hook<msmouse_input_sync>,
};

int msmouse_chr_write(Chardev*, const uint8_t*, int len) {
    // The mouse ignores whatever the guest sends it.
    return len;
}

int msmouse_ioctl(Chardev* chr, int cmd, void* arg) {
    MouseChardev* mouse = MOUSE_CHARDEV(chr);
    switch (cmd) {
    case CHAR_IOCTL_SERIAL_SET_TIOCM: {
        const bool was_powered = msmouse_powered(mouse);
        mouse->tiocm = *static_cast<int*>(arg);
        if (msmouse_powered(mouse)) {
            if (!was_powered) {
                // Switched on with an empty FIFO: the identification always fits.
                msmouse_queue_pnp(mouse);
                msmouse_chr_accept_input(mouse);
            }
        } else {
            fifo8_empty_out(&mouse->outbuf);
            memset(mouse->axis, 0, sizeof(mouse->axis));
            memset(mouse->btns, 0, sizeof(mouse->btns));
            memset(mouse->btnc, 0, sizeof(mouse->btnc));
        }
        return 0;
    }
    case CHAR_IOCTL_SERIAL_GET_TIOCM: *static_cast<int*>(arg) = mouse->tiocm; return 0;
    default: return -ENOTSUP;
    }
}

void msmouse_chr_open(Chardev* chr, ChardevBackend*, bool* be_opened, Error**) {
    MouseChardev* mouse = MOUSE_CHARDEV(chr);
    *be_opened = false;
    mouse->hs = zova_input_handler_add(mouse, &msmouse_handler);
    mouse->tiocm = 0;
    fifo8_create(&mouse->outbuf, MSMOUSE_BUF_SIZE);
}

void char_msmouse_finalize(MouseChardev* mouse) {
    if (mouse->hs) {
        zova_input_handler_remove(mouse->hs);
        mouse->hs = nullptr;
    }
}

void char_msmouse_class_init(ChardevClass* cc) {
    cc->open = msmouse_chr_open;
    cc->chr_write = msmouse_chr_write;
    cc->chr_accept_input = msmouse_chr_accept_input;
    cc->chr_ioctl = msmouse_ioctl;
}

const TypeRegistration<MouseChardev> char_msmouse_type{{
    .name = "chardev-msmouse",
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_msmouse_finalize>,
    .class_init = hook<char_msmouse_class_init>,
}};

}  // namespace
}  // namespace zova
