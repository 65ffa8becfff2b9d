// input-barrier: joins a Barrier keyboard-and-mouse sharing server as a client screen, and injects the key,
// button, motion and wheel events the server sends while its pointer is on this screen. Clipboard and file
// transfer are refused. Main-loop thread, big lock. The channel never blocks: a message is gathered over as
// many readable events as the server takes to send it, and a reply the socket has no room for waits for room
// while nothing more is read.

#include <glib.h>
#include <optional>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/util/byte_order.h"
#include "base/zom/object.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"
#include "host/io/channel_socket.h"
#include "machine/runstate/settings.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace zova {
namespace {

// Runs the client side of the protocol as a state machine driven by a single GLib watch. On
// readable data, input_barrier_event lets gather_message collect a length-prefixed message,
// readcmd parses it into a BarrierMsg, and input_barrier_handle either injects input or has
// writecmd queue a reply for flush_replies. While part of a reply is left in unsent, the watch
// waits for G_IO_OUT instead of G_IO_IN. A failure in one of these steps ends the connection, and
// nothing here connects again. The connection itself is made in input_barrier_complete, the one
// place that uses the server and port properties.
inline constexpr char TYPE_INPUT_BARRIER[] = "input-barrier";

// Size of the buffer used in both directions. An incoming message may fill all of it, while a
// reply shares it with its own 4-byte length and so has 1020 bytes left.
constexpr size_t MAX_HELLO_LENGTH = 1024;
constexpr int BARRIER_VERSION_MAJOR = 1;
constexpr int BARRIER_VERSION_MINOR = 6;
// A repeat message carries the auto-repeats the server saw since the last one: a handful at a time. One message
// makes at most about a second's worth, so that a peer cannot flood the guest's keyboard with 65535 of them.
constexpr int BARRIER_MAX_KEY_REPEAT = 32;

// The values index cmd_names, so both lists must keep the same order. The two hello entries stay
// last: readcmd searches the codes below barrierCmdHello and takes reaching it to mean that the
// code is unknown.
enum BarrierCmd {
    barrierCmdCNoop,
    barrierCmdCClose,
    barrierCmdCEnter,
    barrierCmdCLeave,
    barrierCmdCClipboard,
    barrierCmdCScreenSaver,
    barrierCmdCResetOptions,
    barrierCmdCInfoAck,
    barrierCmdCKeepAlive,
    barrierCmdDKeyDown,
    barrierCmdDKeyRepeat,
    barrierCmdDKeyUp,
    barrierCmdDMouseDown,
    barrierCmdDMouseUp,
    barrierCmdDMouseMove,
    barrierCmdDMouseRelMove,
    barrierCmdDMouseWheel,
    barrierCmdDClipboard,
    barrierCmdDInfo,
    barrierCmdDSetOptions,
    barrierCmdDFileTransfer,
    barrierCmdDDragInfo,
    barrierCmdQInfo,
    barrierCmdEIncompatible,
    barrierCmdEBusy,
    barrierCmdEUnknown,
    barrierCmdEBad,
    barrierCmdHello,
    barrierCmdHelloBack,
};

// Entry n is the wire code of command n: cmd_names[8] is "CALV", for barrierCmdCKeepAlive. The
// entries before the two hellos have exactly four letters, which the 4-byte compare in readcmd
// relies on.
constexpr const char* cmd_names[] = {
    "CNOP", "CBYE", "CINN", "COUT", "CCLP", "CSEC", "CROP", "CIAK",    "CALV",    "DKDN",
    "DKRP", "DKUP", "DMDN", "DMUP", "DMMV", "DMRM", "DMWM", "DCLP",    "DINF",    "DSOP",
    "DFTR", "DDRG", "QINF", "EICV", "EBSY", "EUNK", "EBAD", "Barrier", "Barrier",
};

// Which fields hold something depends on cmd; the others keep their defaults. The handler reuses a
// received message as its reply by changing cmd, since writecmd takes the contents of a reply from
// the InputBarrier and not from here.
struct BarrierMsg {
    BarrierCmd cmd = barrierCmdCNoop;
    int16_t version_major = 0, version_minor = 0;
    int16_t x = 0, y = 0;
    // Holds the raw byte of the message; the handler casts it back to unsigned, so 200 is stored
    // as -56 and comes out as 200 again.
    int8_t button = 0;
    uint16_t keyid = 0, modifiers = 0, button_id = 0, repeat = 0;
    // Counts pairs, not words: pair i sits in opts[2 * i] and opts[2 * i + 1], which makes 32
    // pairs the limit.
    int nopts = 0;
    uint32_t opts[64] = {};
};

struct InputBarrier : Object {
    // Created in input_barrier_complete and released only in finalize, so it outlives a connection
    // that has ended.
    ZIOChannelSocket* sioc = nullptr;
    // Nonzero just while a watch is installed; finalize relies on this to know whether there is a
    // source to remove.
    unsigned ioc_tag = 0;
    std::string name;
    // Tells a name that was set, even to an empty string, from one that was never given.
    bool has_name = false;
    int16_t x_origin = 0, y_origin = 0;
    // Reported to the server in the DINF reply and used as the range of absolute motion, so both
    // sides work with the same screen size.
    int16_t width = 1920, height = 1080;
    std::string server = "localhost";
    std::string port = "24800";
    // Holds the body of the incoming message from offset 0, and later the reply being built, with
    // its length in front. Building a reply therefore overwrites the message, which has been
    // parsed into a BarrierMsg by then.
    uint8_t buffer[MAX_HELLO_LENGTH] = {};
    uint8_t length_field[4] = {};  ///< The length of the message being gathered, big-endian.
    size_t received = 0;           ///< Bytes of that message so far, its length field included.
    std::string unsent;            ///< The tail of a reply that did not fit in the socket; the watch waits for room.
};

constexpr ObjectCast<InputBarrier> INPUT_BARRIER{TYPE_INPUT_BARRIER};

// Shared by the objects of this type. While it is null, keysyms go through the fixed table in
// x_keysym_to_zcode.
KbdLayout* kbd_layout;

// X key codes of the server's keyboard, to zcodes.
ZKeyCode x_keycode_to_zcode(int code) {
    // In these ranges the X code is the key number plus 8: code 38 gives number 30, and 133 gives
    // 125. Code 92 is left out and ends up unmapped.
    if ((code >= 9 && code <= 96 && code != 92) || code == 133) {
        return zova_input_key_number_to_zcode(unsigned(code - 8));
    }
    // From 97 up the offset no longer holds, so these keys are listed one by one.
    switch (code) {
    case 97: return Z_KEY_CODE_HOME;
    case 98: return Z_KEY_CODE_UP;
    case 99: return Z_KEY_CODE_PGUP;
    case 100: return Z_KEY_CODE_LEFT;
    case 102: return Z_KEY_CODE_RIGHT;
    case 103: return Z_KEY_CODE_END;
    case 104: return Z_KEY_CODE_DOWN;
    case 105: return Z_KEY_CODE_PGDN;
    case 106: return Z_KEY_CODE_INSERT;
    case 107: return Z_KEY_CODE_DELETE;
    case 108: return Z_KEY_CODE_KP_ENTER;
    case 109: return Z_KEY_CODE_CTRL_R;
    case 110: return Z_KEY_CODE_PAUSE;
    case 111: return Z_KEY_CODE_SYSRQ;
    case 112: return Z_KEY_CODE_KP_DIVIDE;
    case 113: return Z_KEY_CODE_ALT_R;
    case 115: return Z_KEY_CODE_META_L;
    case 116: return Z_KEY_CODE_META_R;
    case 117: return Z_KEY_CODE_COMPOSE;
    case 126: return Z_KEY_CODE_KP_EQUALS;
    case 208: return Z_KEY_CODE_KATAKANAHIRAGANA;
    default: return Z_KEY_CODE_UNMAPPED;
    }
}

// X11 keysyms, to zcodes.
ZKeyCode x_keysym_to_zcode(int keysym) {
    // Folds lower case into upper case, because both letters sit on the same key: 'b' becomes 'B'
    // and picks letters[1].
    if (keysym >= 'a' && keysym <= 'z') {
        keysym -= 'a' - 'A';
    }
    if (keysym >= 'A' && keysym <= 'Z') {
        static constexpr ZKeyCode letters[] = {
            Z_KEY_CODE_A, Z_KEY_CODE_B, Z_KEY_CODE_C, Z_KEY_CODE_D, Z_KEY_CODE_E, Z_KEY_CODE_F, Z_KEY_CODE_G,
            Z_KEY_CODE_H, Z_KEY_CODE_I, Z_KEY_CODE_J, Z_KEY_CODE_K, Z_KEY_CODE_L, Z_KEY_CODE_M, Z_KEY_CODE_N,
            Z_KEY_CODE_O, Z_KEY_CODE_P, Z_KEY_CODE_Q, Z_KEY_CODE_R, Z_KEY_CODE_S, Z_KEY_CODE_T, Z_KEY_CODE_U,
            Z_KEY_CODE_V, Z_KEY_CODE_W, Z_KEY_CODE_X, Z_KEY_CODE_Y, Z_KEY_CODE_Z};
        return letters[keysym - 'A'];
    }
    if (keysym >= '1' && keysym <= '9') {
        // Counts up from Z_KEY_CODE_1, so '4' gives the fourth digit key. This needs the
        // enumerators for 1 to 9 to be consecutive; '0' is handled in the switch below.
        return ZKeyCode(int(Z_KEY_CODE_1) + keysym - '1');
    }
    // Covers F1 to F10 only, for example 0xffc0 is F1 + 2, or F3. F11 and F12 have their own cases
    // below, so their enumerators need not follow F10.
    if (keysym >= 0xffbe && keysym <= 0xffc7) {
        return ZKeyCode(int(Z_KEY_CODE_F1) + keysym - 0xffbe);
    }
    if (keysym >= 0xffb0 && keysym <= 0xffb9) {
        static constexpr ZKeyCode keypad[] = {Z_KEY_CODE_KP_0, Z_KEY_CODE_KP_1, Z_KEY_CODE_KP_2, Z_KEY_CODE_KP_3,
                                              Z_KEY_CODE_KP_4, Z_KEY_CODE_KP_5, Z_KEY_CODE_KP_6, Z_KEY_CODE_KP_7,
                                              Z_KEY_CODE_KP_8, Z_KEY_CODE_KP_9};
        return keypad[keysym - 0xffb0];
    }
    // Shifted symbols give the key they share with the unshifted one on a US keyboard: 0x21 '!'
    // gives the 1 key and 0x3f '?' the slash key. The result says nothing about Shift.
    switch (keysym) {
    case 0x20: return Z_KEY_CODE_SPC;
    case 0x21: return Z_KEY_CODE_1;
    case 0x22:
    case 0x27: return Z_KEY_CODE_APOSTROPHE;
    case 0x23: return Z_KEY_CODE_3;
    case 0x24: return Z_KEY_CODE_4;
    case 0x25: return Z_KEY_CODE_5;
    case 0x26: return Z_KEY_CODE_7;
    case 0x28: return Z_KEY_CODE_9;
    case 0x29:
    case 0x30: return Z_KEY_CODE_0;
    case 0x2a: return Z_KEY_CODE_8;
    case 0x2b:
    case 0x3d: return Z_KEY_CODE_EQUAL;
    case 0x2c:
    case 0x3c: return Z_KEY_CODE_COMMA;
    case 0x2d:
    case 0x5f: return Z_KEY_CODE_MINUS;
    case 0x2e:
    case 0x3e: return Z_KEY_CODE_DOT;
    case 0x2f:
    case 0x3f: return Z_KEY_CODE_SLASH;
    case 0x3a:
    case 0x3b: return Z_KEY_CODE_SEMICOLON;
    case 0x40: return Z_KEY_CODE_2;
    case 0x5b:
    case 0x7b: return Z_KEY_CODE_BRACKET_LEFT;
    case 0x5c:
    case 0x7c: return Z_KEY_CODE_BACKSLASH;
    case 0x5d:
    case 0x7d: return Z_KEY_CODE_BRACKET_RIGHT;
    case 0x5e: return Z_KEY_CODE_6;
    case 0x60:
    case 0x7e: return Z_KEY_CODE_GRAVE_ACCENT;
    case 0xd7: return Z_KEY_CODE_KP_MULTIPLY;
    case 0xff08: return Z_KEY_CODE_BACKSPACE;
    case 0xff09: return Z_KEY_CODE_TAB;
    case 0xff0d: return Z_KEY_CODE_RET;
    case 0xff13: return Z_KEY_CODE_PAUSE;
    case 0xff14: return Z_KEY_CODE_SCROLL_LOCK;
    case 0xff15: return Z_KEY_CODE_SYSRQ;
    case 0xff1b: return Z_KEY_CODE_ESC;
    case 0xff50: return Z_KEY_CODE_HOME;
    case 0xff51: return Z_KEY_CODE_LEFT;
    case 0xff52: return Z_KEY_CODE_UP;
    case 0xff53: return Z_KEY_CODE_RIGHT;
    case 0xff54: return Z_KEY_CODE_DOWN;
    case 0xff55: return Z_KEY_CODE_PGUP;
    case 0xff56: return Z_KEY_CODE_PGDN;
    case 0xff57: return Z_KEY_CODE_END;
    case 0xff63: return Z_KEY_CODE_INSERT;
    case 0xff6a: return Z_KEY_CODE_HELP;
    case 0xff7f: return Z_KEY_CODE_NUM_LOCK;
    case 0xff8d: return Z_KEY_CODE_KP_ENTER;
    case 0xffab: return Z_KEY_CODE_KP_ADD;
    case 0xffad: return Z_KEY_CODE_KP_SUBTRACT;
    case 0xffae: return Z_KEY_CODE_KP_DECIMAL;
    case 0xffaf: return Z_KEY_CODE_KP_DIVIDE;
    case 0xffbd: return Z_KEY_CODE_KP_EQUALS;
    case 0xffc8: return Z_KEY_CODE_F11;
    case 0xffc9: return Z_KEY_CODE_F12;
    case 0xffe1: return Z_KEY_CODE_SHIFT;
    case 0xffe2: return Z_KEY_CODE_SHIFT_R;
    case 0xffe3: return Z_KEY_CODE_CTRL;
    case 0xffe4: return Z_KEY_CODE_CTRL_R;
    case 0xffe5: return Z_KEY_CODE_CAPS_LOCK;
    case 0xffe7: return Z_KEY_CODE_META_L;
    case 0xffe8: return Z_KEY_CODE_META_R;
    case 0xffe9: return Z_KEY_CODE_ALT;
    case 0xffea: return Z_KEY_CODE_ALT_R;
    case 0xffff: return Z_KEY_CODE_DELETE;
    default: return Z_KEY_CODE_UNMAPPED;
    }
}

// Prefers the physical key code and falls back to the keysym only when the code is 0 or above 208.
// A code within 1 to 208 that has no mapping stays unmapped, without a second try by keysym.
ZKeyCode input_barrier_to_zcode(uint32_t keyid, uint32_t keycode) {
    if (keycode >= 1 && keycode <= 208) {
        return x_keycode_to_zcode(int(keycode));
    }
    // Barrier numbers the function keys 0xe000 to 0xefff.
    if (keyid >= 0xe000 && keyid <= 0xefff) {
        // Moves the number into the X11 keysym range: 0xefbe becomes 0xffbe, which is F1.
        keyid += 0x1000;
    }
    if (kbd_layout) {
        // The mask keeps just the key number of the layout's scancode and drops the modifier bits
        // that may come with it.
        return zova_input_key_number_to_zcode(unsigned(keysym2scancode(kbd_layout, int(keyid), nullptr, false)) &
                                              SCANCODE_KEYMASK);
    }
    return x_keysym_to_zcode(int(keyid));
}

// Barrier's own numbers for the first four; any other is taken as the input core's number, when it is one.
std::optional<InputButton> input_barrier_to_mouse(uint8_t buttonid) {
    switch (buttonid) {
    case 1: return INPUT_BUTTON_LEFT;
    case 2: return INPUT_BUTTON_MIDDLE;
    case 3: return INPUT_BUTTON_RIGHT;
    case 4: return INPUT_BUTTON_SIDE;
    default: break;
    }
    // Keeps the cast below from making a value outside the enumeration. The caller sends no event
    // for an empty result.
    if (buttonid >= INPUT_BUTTON__MAX) {
        return std::nullopt;
    }
    return InputButton(buttonid);
}

// Reading.

struct Cursor {
    // Reads big-endian fields from a message body. p is the next byte and len the number of bytes
    // left; a read that does not fit returns false and leaves both as they were.
    const uint8_t* p;
    int len;
    // Only checks and lowers len. The caller has to advance p by the same amount, or the next read
    // starts at the wrong byte.
    bool take(int n) {
        if (len < n) {
            return false;
        }
        len -= n;
        return true;
    }
    bool u8(uint8_t* v) {
        if (!take(1)) {
            return false;
        }
        *v = *p++;
        return true;
    }
    bool u16(uint16_t* v) {
        if (!take(2)) {
            return false;
        }
        *v = load_be<uint16_t>(p);
        p += 2;
        return true;
    }
    // Reads the 16 bits unsigned and reinterprets them, so 0xfffb becomes -5, as relative motion
    // to the left or up needs.
    bool s16(int16_t* v) {
        uint16_t u;
        if (!u16(&u)) {
            return false;
        }
        *v = int16_t(u);
        return true;
    }
    bool u32(uint32_t* v) {
        if (!take(4)) {
            return false;
        }
        *v = load_be<uint32_t>(p);
        p += 4;
        return true;
    }
};

// Meaningful once all four bytes have arrived. The value survives the reset of received, until
// bytes of the next message overwrite it.
uint32_t message_length(const InputBarrier* ib) { return load_be<uint32_t>(ib->length_field); }

// More means that the socket is drained for now and that the partial message is kept; End means
// that the connection is over.
enum class Gathered { Message, More, End };

/// Reads what the socket holds of the current message, without waiting. A read error, the end of the stream or a
/// length above the buffer's ends the connection.
Gathered gather_message(InputBarrier* ib) {
    for (;;) {
        uint8_t* dest;
        size_t want;
        // Progress lives in received alone, so a call resumes wherever the last one stopped. With
        // received at 2, the next read asks for the remaining 2 length bytes.
        if (ib->received < sizeof(ib->length_field)) {
            dest = ib->length_field + ib->received;
            want = sizeof(ib->length_field) - ib->received;
        } else {
            const uint32_t len = message_length(ib);
            // Has to come before the body is read, since the peer chooses this length and the
            // reads below write up to that many bytes into buffer.
            if (len > MAX_HELLO_LENGTH) {
                return Gathered::End;
            }
            const size_t have = ib->received - sizeof(ib->length_field);
            // Also true at once for a length of 0; readcmd then rejects the message as too short.
            if (have == len) {
                return Gathered::Message;
            }
            dest = ib->buffer + have;
            // Never asks for more than the rest of this message, so the start of the next one
            // stays in the socket.
            want = len - have;
        }
        const ssize_t n = zio_channel_read(ib->sioc, dest, want, nullptr);
        // Told apart from the errors below, because a lack of data must leave the connection and
        // the bytes gathered so far alone.
        if (n == ZIO_CHANNEL_ERR_BLOCK) {
            return Gathered::More;
        }
        if (n <= 0) {
            return Gathered::End;
        }
        ib->received += size_t(n);
    }
}

/// Parses the message gathered in the buffer.
bool readcmd(InputBarrier* ib, BarrierMsg* msg) {
    const uint32_t len = message_length(ib);
    Cursor c{ib->buffer, int(len)};
    // The greeting is the one message with a 7-letter code, so it is tested before the 4-letter
    // ones.
    if (len >= 7 && memcmp(ib->buffer, "Barrier", 7) == 0) {
        msg->cmd = barrierCmdHello;
        c.take(7);
        c.p += 7;
        return c.s16(&msg->version_major) && c.s16(&msg->version_minor);
    }
    if (len < 4) {
        return false;
    }
    int cmd = 0;
    for (; cmd < barrierCmdHello; cmd++) {
        if (memcmp(ib->buffer, cmd_names[cmd], 4) == 0) {
            break;
        }
    }
    // The loop ran through all the 4-letter codes without a match.
    if (cmd == barrierCmdHello) {
        return false;
    }
    msg->cmd = BarrierCmd(cmd);
    c.take(4);
    c.p += 4;
    switch (msg->cmd) {
    case barrierCmdDSetOptions: {
        uint32_t count;
        if (!c.u32(&count)) {
            return false;
        }
        // The count is in 32-bit words, two to an option: 6 gives 3 pairs, or 24 bytes. The cap of
        // 32 pairs keeps the writes below within opts[64].
        const int pairs = int(std::min<uint32_t>(count / 2, 32));
        msg->nopts = 0;
        // Ends early without an error when the body holds fewer whole pairs than announced; a body
        // that breaks off inside a pair fails.
        while (c.len > 0 && msg->nopts < pairs) {
            if (!c.u32(&msg->opts[msg->nopts * 2]) || !c.u32(&msg->opts[msg->nopts * 2 + 1])) {
                return false;
            }
            msg->nopts++;
        }
        return true;
    }
    case barrierCmdDMouseMove:
    case barrierCmdDMouseRelMove: return c.s16(&msg->x) && c.s16(&msg->y);
    case barrierCmdDMouseDown:
    case barrierCmdDMouseUp: {
        uint8_t b;
        if (!c.u8(&b)) {
            return false;
        }
        msg->button = int8_t(b);
        return true;
    }
    case barrierCmdDMouseWheel:
        if (!c.s16(&msg->y)) {
            return false;
        }
        msg->x = 0;
        // A message with one value carries only y. When a second value follows, the first one was
        // x, so it is moved there and y is read anew: 0 then 120 gives x 0 and y 120.
        if (c.len) {
            msg->x = msg->y;
            return c.s16(&msg->y);
        }
        return true;
    case barrierCmdDKeyDown:
    case barrierCmdDKeyUp:
        if (!c.u16(&msg->keyid) || !c.u16(&msg->modifiers)) {
            return false;
        }
        msg->button_id = 0;
        // The key code is optional at the end. Without it button_id stays 0, which makes
        // input_barrier_to_zcode use the keysym.
        return !c.len || c.u16(&msg->button_id);
    case barrierCmdDKeyRepeat:
        if (!c.u16(&msg->keyid) || !c.u16(&msg->modifiers) || !c.u16(&msg->repeat)) {
            return false;
        }
        msg->button_id = 0;
        return !c.len || c.u16(&msg->button_id);
    case barrierCmdEIncompatible: return c.s16(&msg->version_major) && c.s16(&msg->version_minor);
    case barrierCmdCClipboard:
    case barrierCmdCScreenSaver:
    case barrierCmdDFileTransfer:
    // Returning false here ends the connection. barrierCmdDClipboard is not in this group: it
    // parses, and the handler drops it.
    case barrierCmdDDragInfo: return false;
    default: return true;
    }
}

// Replying.

struct Writer {
    // Appends big-endian fields to a fixed buffer. used counts the bytes written, and a put that
    // does not fit returns false and writes nothing.
    uint8_t* p;
    int avail;
    int used = 0;
    bool put(const void* data, int n) {
        if (avail - used < n) {
            return false;
        }
        memcpy(p + used, data, size_t(n));
        used += n;
        return true;
    }
    bool s16(int16_t v) {
        uint8_t b[2];
        store_be<int16_t>(b, v);
        return put(b, sizeof(b));
    }
    bool u32(uint32_t v) {
        uint8_t b[4];
        store_be<uint32_t>(b, v);
        return put(b, sizeof(b));
    }
};

// Queues the reply to msg->cmd in unsent without sending it; flush_replies does that. Commands
// without a case below go out as their bare code, so a keep-alive is a length of 4 followed by
// "CALV".
bool writecmd(InputBarrier* ib, const BarrierMsg* msg) {
    // The reply goes into the buffer behind its 4-byte length.
    Writer w{ib->buffer + 4, int(MAX_HELLO_LENGTH) - 4};
    const char* code = cmd_names[msg->cmd];
    if (!w.put(code, int(strlen(code)))) {
        return false;
    }
    switch (msg->cmd) {
    case barrierCmdHelloBack:
        // The hello takes 7 + 2 + 2 + 4 = 15 bytes before the name. A name of more than 1005 bytes
        // does not fit, and the failure ends the connection.
        if (!w.s16(BARRIER_VERSION_MAJOR) || !w.s16(BARRIER_VERSION_MINOR) || !w.u32(uint32_t(ib->name.size())) ||
            !w.put(ib->name.data(), int(ib->name.size()))) {
            return false;
        }
        break;
    case barrierCmdDInfo:
        // Seven 16-bit values follow the code: origin, size and three zeros, for a body of 4 + 14
        // = 18 bytes.
        if (!w.s16(ib->x_origin) || !w.s16(ib->y_origin) || !w.s16(ib->width) || !w.s16(ib->height) || !w.s16(0) ||
            !w.s16(0) || !w.s16(0)) {
            return false;
        }
        break;
    default: break;
    }
    // The length is stored last, as it is known only now, and it does not count its own 4 bytes.
    const uint32_t len = uint32_t(w.used);
    store_be<uint32_t>(ib->buffer, len);
    // Appending copies the reply out, which frees buffer for the next message even if the socket
    // takes only part of this one.
    ib->unsent.append(reinterpret_cast<const char*>(ib->buffer), len + 4);
    return true;
}

/// Sends what the socket has room for of the unsent replies; false when the connection failed.
bool flush_replies(InputBarrier* ib) {
    while (!ib->unsent.empty()) {
        const ssize_t n = zio_channel_write(ib->sioc, ib->unsent.data(), ib->unsent.size(), nullptr);
        if (n == ZIO_CHANNEL_ERR_BLOCK) {
            // A full socket is not a failure. The tail left in unsent makes input_barrier_event
            // switch to waiting for room.
            return true;
        }
        if (n < 0) {
            return false;
        }
        ib->unsent.erase(0, size_t(n));
    }
    return true;
}

gboolean input_barrier_event(ZIOChannel*, GIOCondition, InputBarrier* ib);

/// Watches for room while a reply waits, else for the next message.
void input_barrier_watch(InputBarrier* ib) {
    // Overwrites ioc_tag without removing an earlier watch, so a caller that already has one must
    // end it, as input_barrier_event does by returning G_SOURCE_REMOVE.
    const GIOCondition condition = ib->unsent.empty() ? G_IO_IN : G_IO_OUT;
    ib->ioc_tag = zio_channel_add_watch(ib->sioc, condition, hook<input_barrier_event>, ib, nullptr);
}

/// Handles one message gathered in the buffer; false ends the connection.
bool input_barrier_handle(InputBarrier* ib) {
    BarrierMsg msg;
    bool ok = readcmd(ib, &msg);
    if (!ok) {
        return false;
    }
    switch (msg.cmd) {
    case barrierCmdHello:
        // Accepts 1.6, 1.7 or 2.0 and turns down 1.5: the minor number counts only when the major
        // numbers are equal.
        if (msg.version_major < BARRIER_VERSION_MAJOR ||
            (msg.version_major == BARRIER_VERSION_MAJOR && msg.version_minor < BARRIER_VERSION_MINOR)) {
            ok = false;
            break;
        }
        msg.cmd = barrierCmdHelloBack;
        ok = writecmd(ib, &msg);
        break;
    case barrierCmdCClose: ok = false; break;
    case barrierCmdQInfo:
        msg.cmd = barrierCmdDInfo;
        ok = writecmd(ib, &msg);
        break;
    // Sends the same code back, as cmd is left unchanged.
    case barrierCmdCKeepAlive: ok = writecmd(ib, &msg); break;
    case barrierCmdCEnter:
    case barrierCmdCLeave:
    case barrierCmdCResetOptions:
    case barrierCmdCInfoAck:
    case barrierCmdDClipboard:
    case barrierCmdDSetOptions: break;
    case barrierCmdDMouseMove:
        // The screen spans origin to origin + size.
        zova_input_send_abs(nullptr, INPUT_AXIS_X, msg.x, ib->x_origin, ib->x_origin + ib->width);
        // The sum is computed as int, so even 32767 + 32767 does not overflow the 16-bit fields.
        zova_input_send_abs(nullptr, INPUT_AXIS_Y, msg.y, ib->y_origin, ib->y_origin + ib->height);
        zova_input_batch_end();
        break;
    case barrierCmdDMouseRelMove:
        zova_input_send_rel(nullptr, INPUT_AXIS_X, msg.x);
        zova_input_send_rel(nullptr, INPUT_AXIS_Y, msg.y);
        zova_input_batch_end();
        break;
    case barrierCmdDMouseDown:
    case barrierCmdDMouseUp:
        // A button number without a counterpart is ignored and the connection goes on.
        if (const std::optional<InputButton> button = input_barrier_to_mouse(uint8_t(msg.button))) {
            zova_input_send_btn(nullptr, *button, msg.cmd == barrierCmdDMouseDown);
            zova_input_batch_end();
        }
        break;
    case barrierCmdDMouseWheel: {
        const InputButton wheel = msg.y > 0 ? INPUT_BUTTON_WHEEL_UP : INPUT_BUTTON_WHEEL_DOWN;
        // A wheel step is a press and a release, each closed as its own batch so that the two
        // arrive as separate events. One message makes one step, whatever the size of y.
        zova_input_send_btn(nullptr, wheel, true);
        zova_input_batch_end();
        zova_input_send_btn(nullptr, wheel, false);
        zova_input_batch_end();
        break;
    }
    case barrierCmdDKeyDown:
        zova_input_key_send_zcode(nullptr, input_barrier_to_zcode(msg.keyid, msg.button_id), true);
        break;
    case barrierCmdDKeyRepeat:
        // Each repeat is a release followed by a press, so the key is still held when the loop
        // ends and the later DKUP releases it. A count of 100 is cut to 32, which makes 64 key
        // events.
        for (int i = 0; i < std::min<int>(msg.repeat, BARRIER_MAX_KEY_REPEAT); i++) {
            zova_input_key_send_zcode(nullptr, input_barrier_to_zcode(msg.keyid, msg.button_id), false);
            zova_input_key_send_zcode(nullptr, input_barrier_to_zcode(msg.keyid, msg.button_id), true);
        }
        break;
    case barrierCmdDKeyUp:
        zova_input_key_send_zcode(nullptr, input_barrier_to_zcode(msg.keyid, msg.button_id), false);
        break;
    default:
        // Takes the commands that readcmd accepts but that have no case above, and keeps the
        // connection. A code missing from cmd_names does not get here, because readcmd has already
        // failed.
        msg.cmd = barrierCmdEUnknown;
        ok = writecmd(ib, &msg);
        break;
    }
    return ok;
}

gboolean input_barrier_event(ZIOChannel*, GIOCondition, InputBarrier* ib) {
    // Remembers which condition the present watch waits for, to compare it with the state after
    // the work is done.
    const bool was_sending = !ib->unsent.empty();
    bool ok;
    if (was_sending) {
        ok = flush_replies(ib);
    } else {
        // Each call handles at most one message; the next one, if the socket holds it, makes the watch fire again.
        const Gathered gathered = gather_message(ib);
        ok = gathered != Gathered::End;
        if (ok && gathered == Gathered::Message) {
            // Starts the count for the next message before this one is handled. That is harmless
            // to readcmd, which takes the length from length_field and not from received.
            ib->received = 0;
            ok = input_barrier_handle(ib) && flush_replies(ib);
        }
    }
    if (!ok) {
        // Returning G_SOURCE_REMOVE destroys the source, so the tag is cleared first; otherwise
        // finalize would try to remove it again.
        ib->ioc_tag = 0;
        return G_SOURCE_REMOVE;
    }
    // True when a reply got stuck or a stuck one has just gone out. The new watch is installed and
    // the old one ends by the return value, so ioc_tag already names the new one.
    if (was_sending != !ib->unsent.empty()) {
        input_barrier_watch(ib);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// On failure it simply returns. What has been set up by then, such as an unconnected sioc, is left
// for finalize to release.
void input_barrier_complete(Object* obj, Error** errp) {
    auto* ib = static_cast<InputBarrier*>(obj);
    if (!ib->has_name) {
        error_set_msg(errp, "Parameter '%s' is missing", "name");
        return;
    }
    // The server must be there when the object is made; the connect waits for it, but not past a termination signal.
    ib->sioc = zio_channel_socket_new();
    zio_channel_set_name(ib->sioc, "barrier-client");
    SocketAddress addr{.type = SocketAddressType::SOCKET_ADDRESS_TYPE_INET};
    InetSocketAddress& inet = addr.u.emplace<InetSocketAddress>();
    inet.host = ib->server;
    inet.port = ib->port;
    if (zio_channel_socket_connect_wait(ib->sioc, addr, errp) < 0) {
        return;
    }
    zio_channel_set_delay(ib->sioc, false);
    // Set only after the connect, which is meant to wait. From here on a blocking read or write
    // would stall the main loop.
    if (zio_channel_set_blocking(ib->sioc, false, errp) < 0) {
        return;
    }
    input_barrier_watch(ib);
}

void input_barrier_instance_init(InputBarrier*) {
    // Loaded once for every input-barrier object.
    if (const char* layout = system_settings().keyboard_layout; layout && !kbd_layout) {
        kbd_layout = init_keyboard_layout(name2keysym, layout, &error_fatal);
    }
}

void input_barrier_instance_finalize(InputBarrier* ib) {
    // The watch goes before the channel, as its callback holds a plain pointer to this object and
    // uses sioc.
    if (ib->ioc_tag) {
        g_source_remove(ib->ioc_tag);
        ib->ioc_tag = 0;
    }
    if (ib->sioc) {
        zio_channel_close(ib->sioc, nullptr);
        object_unref(ib->sioc);
        ib->sioc = nullptr;
    }
}

// Properties.

std::string get_name(Object* obj, Error**) { return INPUT_BARRIER(obj)->name; }

void set_name(Object* obj, const std::string& value, Error** errp) {
    InputBarrier* ib = INPUT_BARRIER(obj);
    // The name can be given once; a second attempt fails and keeps the first value.
    if (ib->has_name) {
        error_set_msg(errp, "name property already set");
        return;
    }
    ib->name = value;
    ib->has_name = true;
}

std::string get_server(Object* obj, Error**) { return INPUT_BARRIER(obj)->server; }
// Has no effect on a connection already made, since the address is read only in
// input_barrier_complete.
void set_server(Object* obj, const std::string& value, Error**) { INPUT_BARRIER(obj)->server = value; }
std::string get_port(Object* obj, Error**) { return INPUT_BARRIER(obj)->port; }
void set_port(Object* obj, const std::string& value, Error**) { INPUT_BARRIER(obj)->port = value; }

/// Strict base-prefixed numbers from 0 to 32767; false for any other text.
bool parse_coordinate(const std::string& value, int16_t* out) {
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const long v = strtol(value.c_str(), &end, 0);
    // The empty string needs its own test, because strtol gives 0 for it with *end at the
    // terminator. "12px" fails on *end and "32768" on the range, while "0x780" gives 1920. On
    // failure *out keeps its value.
    if (value.empty() || *end || errno || v < 0 || v > INT16_MAX) {
        return false;
    }
    *out = int16_t(v);
    return true;
}

std::string get_x_origin(Object* obj, Error**) { return std::to_string(INPUT_BARRIER(obj)->x_origin); }
void set_x_origin(Object* obj, const std::string& value, Error** errp) {
    // The parser writes straight into the field, so a rejected value leaves the former origin in
    // place.
    if (!parse_coordinate(value, &INPUT_BARRIER(obj)->x_origin)) {
        error_set_msg(errp, "x-origin property must be in the range [0..%d]", INT16_MAX);
    }
}

std::string get_y_origin(Object* obj, Error**) { return std::to_string(INPUT_BARRIER(obj)->y_origin); }
void set_y_origin(Object* obj, const std::string& value, Error** errp) {
    if (!parse_coordinate(value, &INPUT_BARRIER(obj)->y_origin)) {
        error_set_msg(errp, "y-origin property must be in the range [0..%d]", INT16_MAX);
    }
}

std::string get_width(Object* obj, Error**) { return std::to_string(INPUT_BARRIER(obj)->width); }
void set_width(Object* obj, const std::string& value, Error** errp) {
    if (!parse_coordinate(value, &INPUT_BARRIER(obj)->width)) {
        error_set_msg(errp, "width property must be in the range [0..%d]", INT16_MAX);
    }
}

std::string get_height(Object* obj, Error**) { return std::to_string(INPUT_BARRIER(obj)->height); }
void set_height(Object* obj, const std::string& value, Error** errp) {
    if (!parse_coordinate(value, &INPUT_BARRIER(obj)->height)) {
        error_set_msg(errp, "height property must be in the range [0..%d]", INT16_MAX);
    }
}

void input_barrier_class_init(ObjectClass* oc) {
    // Ties the connection to the completion of the object, separate from instance_init, which runs
    // before a property can be set.
    USER_CREATABLE_CLASS(oc)->complete = input_barrier_complete;
    object_class_property_add_str(oc, "name", get_name, set_name);
    object_class_property_add_str(oc, "server", get_server, set_server);
    object_class_property_add_str(oc, "port", get_port, set_port);
    object_class_property_add_str(oc, "x-origin", get_x_origin, set_x_origin);
    object_class_property_add_str(oc, "y-origin", get_y_origin, set_y_origin);
    object_class_property_add_str(oc, "width", get_width, set_width);
    object_class_property_add_str(oc, "height", get_height, set_height);
}

const TypeRegistration<InputBarrier> input_barrier_type{{
    .name = TYPE_INPUT_BARRIER,
    .parent = TYPE_OBJECT,
    .instance_init = hook<input_barrier_instance_init>,
    .instance_finalize = hook<input_barrier_instance_finalize>,
    .class_init = hook<input_barrier_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace
}  // namespace zova
