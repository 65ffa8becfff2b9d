// The table between zcodes and key numbers.

#include "ui/keymaps.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "machine/runstate/data_dirs.h"
#include "ui/kbd_state.h"

namespace zova {
namespace {

// Both directions scan this table from the top, so the first matching row wins and the order
// matters where a number occurs twice, as 0x37 does. Bit 0x80 marks a key sent behind the 0xe0
// prefix: return is 0x1c and keypad enter is 0x9c, which is 0x80 plus 0x1c. Zcodes without a row,
// such as Z_KEY_CODE_STOP, have no key number.
constexpr std::pair<ZKeyCode, int> zcode_numbers[] = {
    {Z_KEY_CODE_SHIFT, 0x2a},
    {Z_KEY_CODE_SHIFT_R, 0x36},
    {Z_KEY_CODE_ALT, 0x38},
    {Z_KEY_CODE_ALT_R, 0xb8},
    {Z_KEY_CODE_CTRL, 0x1d},
    {Z_KEY_CODE_CTRL_R, 0x9d},
    {Z_KEY_CODE_MENU, 0x9e},
    {Z_KEY_CODE_ESC, 0x01},
    {Z_KEY_CODE_1, 0x02},
    {Z_KEY_CODE_2, 0x03},
    {Z_KEY_CODE_3, 0x04},
    {Z_KEY_CODE_4, 0x05},
    {Z_KEY_CODE_5, 0x06},
    {Z_KEY_CODE_6, 0x07},
    {Z_KEY_CODE_7, 0x08},
    {Z_KEY_CODE_8, 0x09},
    {Z_KEY_CODE_9, 0x0a},
    {Z_KEY_CODE_0, 0x0b},
    {Z_KEY_CODE_MINUS, 0x0c},
    {Z_KEY_CODE_EQUAL, 0x0d},
    {Z_KEY_CODE_BACKSPACE, 0x0e},
    {Z_KEY_CODE_TAB, 0x0f},
    {Z_KEY_CODE_Q, 0x10},
    {Z_KEY_CODE_W, 0x11},
    {Z_KEY_CODE_E, 0x12},
    {Z_KEY_CODE_R, 0x13},
    {Z_KEY_CODE_T, 0x14},
    {Z_KEY_CODE_Y, 0x15},
    {Z_KEY_CODE_U, 0x16},
    {Z_KEY_CODE_I, 0x17},
    {Z_KEY_CODE_O, 0x18},
    {Z_KEY_CODE_P, 0x19},
    {Z_KEY_CODE_BRACKET_LEFT, 0x1a},
    {Z_KEY_CODE_BRACKET_RIGHT, 0x1b},
    {Z_KEY_CODE_RET, 0x1c},
    {Z_KEY_CODE_A, 0x1e},
    {Z_KEY_CODE_S, 0x1f},
    {Z_KEY_CODE_D, 0x20},
    {Z_KEY_CODE_F, 0x21},
    {Z_KEY_CODE_G, 0x22},
    {Z_KEY_CODE_H, 0x23},
    {Z_KEY_CODE_J, 0x24},
    {Z_KEY_CODE_K, 0x25},
    {Z_KEY_CODE_L, 0x26},
    {Z_KEY_CODE_SEMICOLON, 0x27},
    {Z_KEY_CODE_APOSTROPHE, 0x28},
    {Z_KEY_CODE_GRAVE_ACCENT, 0x29},
    {Z_KEY_CODE_BACKSLASH, 0x2b},
    {Z_KEY_CODE_Z, 0x2c},
    {Z_KEY_CODE_X, 0x2d},
    {Z_KEY_CODE_C, 0x2e},
    {Z_KEY_CODE_V, 0x2f},
    {Z_KEY_CODE_B, 0x30},
    {Z_KEY_CODE_N, 0x31},
    {Z_KEY_CODE_M, 0x32},
    {Z_KEY_CODE_COMMA, 0x33},
    {Z_KEY_CODE_DOT, 0x34},
    {Z_KEY_CODE_SLASH, 0x35},
    {Z_KEY_CODE_ASTERISK, 0x37},
    {Z_KEY_CODE_SPC, 0x39},
    {Z_KEY_CODE_CAPS_LOCK, 0x3a},
    {Z_KEY_CODE_F1, 0x3b},
    {Z_KEY_CODE_F2, 0x3c},
    {Z_KEY_CODE_F3, 0x3d},
    {Z_KEY_CODE_F4, 0x3e},
    {Z_KEY_CODE_F5, 0x3f},
    {Z_KEY_CODE_F6, 0x40},
    {Z_KEY_CODE_F7, 0x41},
    {Z_KEY_CODE_F8, 0x42},
    {Z_KEY_CODE_F9, 0x43},
    {Z_KEY_CODE_F10, 0x44},
    {Z_KEY_CODE_NUM_LOCK, 0x45},
    {Z_KEY_CODE_SCROLL_LOCK, 0x46},
    {Z_KEY_CODE_KP_DIVIDE, 0xb5},
    {Z_KEY_CODE_KP_MULTIPLY, 0x37},
    {Z_KEY_CODE_KP_SUBTRACT, 0x4a},
    {Z_KEY_CODE_KP_ADD, 0x4e},
    {Z_KEY_CODE_KP_ENTER, 0x9c},
    {Z_KEY_CODE_KP_DECIMAL, 0x53},
    {Z_KEY_CODE_SYSRQ, 0x54},
    {Z_KEY_CODE_KP_0, 0x52},
    {Z_KEY_CODE_KP_1, 0x4f},
    {Z_KEY_CODE_KP_2, 0x50},
    {Z_KEY_CODE_KP_3, 0x51},
    {Z_KEY_CODE_KP_4, 0x4b},
    {Z_KEY_CODE_KP_5, 0x4c},
    {Z_KEY_CODE_KP_6, 0x4d},
    {Z_KEY_CODE_KP_7, 0x47},
    {Z_KEY_CODE_KP_8, 0x48},
    {Z_KEY_CODE_KP_9, 0x49},
    {Z_KEY_CODE_LESS, 0x56},
    {Z_KEY_CODE_F11, 0x57},
    {Z_KEY_CODE_F12, 0x58},
    {Z_KEY_CODE_PRINT, 0xb7},
    {Z_KEY_CODE_HOME, 0xc7},
    {Z_KEY_CODE_PGUP, 0xc9},
    {Z_KEY_CODE_PGDN, 0xd1},
    {Z_KEY_CODE_END, 0xcf},
    {Z_KEY_CODE_LEFT, 0xcb},
    {Z_KEY_CODE_UP, 0xc8},
    {Z_KEY_CODE_DOWN, 0xd0},
    {Z_KEY_CODE_RIGHT, 0xcd},
    {Z_KEY_CODE_INSERT, 0xd2},
    {Z_KEY_CODE_DELETE, 0xd3},
    {Z_KEY_CODE_META_L, 0xdb},
    {Z_KEY_CODE_META_R, 0xdc},
    {Z_KEY_CODE_COMPOSE, 0xdd},
    {Z_KEY_CODE_PAUSE, 0xc6},
    {Z_KEY_CODE_RO, 0x73},
    {Z_KEY_CODE_HIRAGANA, 0x77},
    {Z_KEY_CODE_HENKAN, 0x79},
    {Z_KEY_CODE_YEN, 0x7d},
    {Z_KEY_CODE_MUHENKAN, 0x7b},
    {Z_KEY_CODE_KATAKANAHIRAGANA, 0x70},
    {Z_KEY_CODE_KP_COMMA, 0x7e},
    {Z_KEY_CODE_KP_EQUALS, 0x59},
    {Z_KEY_CODE_POWER, 0xde},
    {Z_KEY_CODE_SLEEP, 0xdf},
    {Z_KEY_CODE_WAKE, 0xe3},
    {Z_KEY_CODE_AUDIONEXT, 0x99},
    {Z_KEY_CODE_AUDIOPREV, 0x90},
    {Z_KEY_CODE_AUDIOSTOP, 0xa4},
    {Z_KEY_CODE_AUDIOPLAY, 0xa2},
    {Z_KEY_CODE_AUDIOMUTE, 0xa0},
    {Z_KEY_CODE_VOLUMEUP, 0xb0},
    {Z_KEY_CODE_VOLUMEDOWN, 0xae},
    {Z_KEY_CODE_MEDIASELECT, 0xed},
    {Z_KEY_CODE_MAIL, 0xec},
    {Z_KEY_CODE_CALCULATOR, 0xa1},
    {Z_KEY_CODE_COMPUTER, 0xeb},
    {Z_KEY_CODE_AC_HOME, 0xb2},
    {Z_KEY_CODE_AC_BACK, 0xea},
    {Z_KEY_CODE_AC_FORWARD, 0xe9},
    {Z_KEY_CODE_AC_REFRESH, 0xe7},
    {Z_KEY_CODE_AC_BOOKMARKS, 0xe6},
    {Z_KEY_CODE_LANG1, 0x72},
    {Z_KEY_CODE_LANG2, 0x71},
};

}  // namespace

// No row holds the number 0, so a result of 0 cannot be mistaken for a key.
int zova_input_zcode_to_number(ZKeyCode zcode) {
    for (const auto& [code, number] : zcode_numbers) {
        if (code == zcode) {
            return number;
        }
    }
    return 0;
}

// Not an exact inverse of zova_input_zcode_to_number. Z_KEY_CODE_ASTERISK goes to 0x37 and comes
// back as Z_KEY_CODE_KP_MULTIPLY, and Z_KEY_CODE_PRINT goes to 0xb7 and comes back as
// Z_KEY_CODE_SYSRQ.
ZKeyCode zova_input_key_number_to_zcode(unsigned number) {
    // Numbers that two keys share, and the one key the table does not list.
    switch (number) {
    // These cases must come before the scan below, which would find the asterisk row for 0x37 and
    // the print row for 0xb7.
    case 0x37: return Z_KEY_CODE_KP_MULTIPLY;
    case 0x54:
    case 0xb7: return Z_KEY_CODE_SYSRQ;
    default: break;
    }
    // The highest number in the table is 0xed, so this bound cuts off no listed key.
    if (number == 0 || number > 0xfd) {
        return Z_KEY_CODE_UNMAPPED;
    }
    for (const auto& [code, key] : zcode_numbers) {
        if (static_cast<unsigned>(key) == number) {
            return code;
        }
    }
    return Z_KEY_CODE_UNMAPPED;
}

// The type tag says which member of the union is valid, so it has to be tested before the get. A
// value that is already a number is passed through without a range check or a look at the table.
int zova_input_key_value_to_number(const KeyValue& value) {
    if (value.type == KeyValueType::KEY_VALUE_TYPE_ZCODE) {
        return zova_input_zcode_to_number(value.u.get<ZKeyCode>());
    }
    return static_cast<int>(value.u.get<int64_t>());
}

ZKeyCode zova_input_key_value_to_zcode(const KeyValue& value) {
    if (value.type == KeyValueType::KEY_VALUE_TYPE_ZCODE) {
        return value.u.get<ZKeyCode>();
    }
    const int64_t number = value.u.get<int64_t>();
    // The range is tested on the 64-bit value, before the conversion to unsigned. Otherwise high
    // bits would be lost and 0x10000001e would pass for 0x1e, the A key.
    return number < 0 || number > 0xff ? Z_KEY_CODE_UNMAPPED : zova_input_key_number_to_zcode(unsigned(number));
}

// A numeric value is first turned into a zcode and then back into a number, so numbers that share
// a key come out in one form: 0xb7 becomes Z_KEY_CODE_SYSRQ and is sent as the single byte 0x54.
// The caller must provide room for three codes, of which just the returned count are written.
int zova_input_key_to_scancodes(const KeyValue& value, bool down, int codes[3]) {
    const ZKeyCode zcode = zova_input_key_value_to_zcode(value);
    // Pause has to be caught before the table lookup, where its number 0xc6 would produce the two
    // bytes 0xe0 0x46.
    if (zcode == Z_KEY_CODE_PAUSE) {
        // Pause has no break code of its own: both sequences start with the 0xe1 prefix.
        codes[0] = 0xe1;
        codes[1] = down ? 0x1d : 0x9d;
        codes[2] = down ? 0x45 : 0xc5;
        return 3;
    }
    // A zcode without a key number gives 0 here and still produces one byte: 0x00 on press, 0x80
    // on release.
    const int keycode = int(zcode) < Z_KEY_CODE__MAX ? zova_input_zcode_to_number(zcode) : 0;
    const int release = down ? 0 : 0x80;
    // Bit 0x80 means "prefixed" in a key number but "released" in a sent byte, so it is masked off
    // and replaced by the prefix. Keypad enter, 0x9c, is sent as 0xe0 0x1c on press and 0xe0 0x9c
    // on release.
    if (keycode & 0x80) {
        codes[0] = 0xe0;
        codes[1] = (keycode & 0x7f) | release;
        return 2;
    }
    codes[0] = (keycode & 0x7f) | release;
    return 1;
}

namespace {

// Keyed by the Linux input code, in decimal. Up to 88 the codes listed equal the set 1 key
// numbers, but beyond that they part: keypad enter is 96 here and 0x9c in zcode_numbers. A few
// zcodes, such as Z_KEY_CODE_LF, appear here and have no key number, so zova_input_zcode_to_number
// gives 0 for them.
constexpr std::pair<int, ZKeyCode> linux_zcodes[] = {
    {1, Z_KEY_CODE_ESC},
    {2, Z_KEY_CODE_1},
    {3, Z_KEY_CODE_2},
    {4, Z_KEY_CODE_3},
    {5, Z_KEY_CODE_4},
    {6, Z_KEY_CODE_5},
    {7, Z_KEY_CODE_6},
    {8, Z_KEY_CODE_7},
    {9, Z_KEY_CODE_8},
    {10, Z_KEY_CODE_9},
    {11, Z_KEY_CODE_0},
    {12, Z_KEY_CODE_MINUS},
    {13, Z_KEY_CODE_EQUAL},
    {14, Z_KEY_CODE_BACKSPACE},
    {15, Z_KEY_CODE_TAB},
    {16, Z_KEY_CODE_Q},
    {17, Z_KEY_CODE_W},
    {18, Z_KEY_CODE_E},
    {19, Z_KEY_CODE_R},
    {20, Z_KEY_CODE_T},
    {21, Z_KEY_CODE_Y},
    {22, Z_KEY_CODE_U},
    {23, Z_KEY_CODE_I},
    {24, Z_KEY_CODE_O},
    {25, Z_KEY_CODE_P},
    {26, Z_KEY_CODE_BRACKET_LEFT},
    {27, Z_KEY_CODE_BRACKET_RIGHT},
    {28, Z_KEY_CODE_RET},
    {29, Z_KEY_CODE_CTRL},
    {30, Z_KEY_CODE_A},
    {31, Z_KEY_CODE_S},
    {32, Z_KEY_CODE_D},
    {33, Z_KEY_CODE_F},
    {34, Z_KEY_CODE_G},
    {35, Z_KEY_CODE_H},
    {36, Z_KEY_CODE_J},
    {37, Z_KEY_CODE_K},
    {38, Z_KEY_CODE_L},
    {39, Z_KEY_CODE_SEMICOLON},
    {40, Z_KEY_CODE_APOSTROPHE},
    {41, Z_KEY_CODE_GRAVE_ACCENT},
    {42, Z_KEY_CODE_SHIFT},
    {43, Z_KEY_CODE_BACKSLASH},
    {44, Z_KEY_CODE_Z},
    {45, Z_KEY_CODE_X},
    {46, Z_KEY_CODE_C},
    {47, Z_KEY_CODE_V},
    {48, Z_KEY_CODE_B},
    {49, Z_KEY_CODE_N},
    {50, Z_KEY_CODE_M},
    {51, Z_KEY_CODE_COMMA},
    {52, Z_KEY_CODE_DOT},
    {53, Z_KEY_CODE_SLASH},
    {54, Z_KEY_CODE_SHIFT_R},
    {55, Z_KEY_CODE_KP_MULTIPLY},
    {56, Z_KEY_CODE_ALT},
    {57, Z_KEY_CODE_SPC},
    {58, Z_KEY_CODE_CAPS_LOCK},
    {59, Z_KEY_CODE_F1},
    {60, Z_KEY_CODE_F2},
    {61, Z_KEY_CODE_F3},
    {62, Z_KEY_CODE_F4},
    {63, Z_KEY_CODE_F5},
    {64, Z_KEY_CODE_F6},
    {65, Z_KEY_CODE_F7},
    {66, Z_KEY_CODE_F8},
    {67, Z_KEY_CODE_F9},
    {68, Z_KEY_CODE_F10},
    {69, Z_KEY_CODE_NUM_LOCK},
    {70, Z_KEY_CODE_SCROLL_LOCK},
    {71, Z_KEY_CODE_KP_7},
    {72, Z_KEY_CODE_KP_8},
    {73, Z_KEY_CODE_KP_9},
    {74, Z_KEY_CODE_KP_SUBTRACT},
    {75, Z_KEY_CODE_KP_4},
    {76, Z_KEY_CODE_KP_5},
    {77, Z_KEY_CODE_KP_6},
    {78, Z_KEY_CODE_KP_ADD},
    {79, Z_KEY_CODE_KP_1},
    {80, Z_KEY_CODE_KP_2},
    {81, Z_KEY_CODE_KP_3},
    {82, Z_KEY_CODE_KP_0},
    {83, Z_KEY_CODE_KP_DECIMAL},
    {86, Z_KEY_CODE_LESS},
    {87, Z_KEY_CODE_F11},
    {88, Z_KEY_CODE_F12},
    {89, Z_KEY_CODE_RO},
    {91, Z_KEY_CODE_HIRAGANA},
    {92, Z_KEY_CODE_HENKAN},
    {93, Z_KEY_CODE_KATAKANAHIRAGANA},
    {94, Z_KEY_CODE_MUHENKAN},
    {96, Z_KEY_CODE_KP_ENTER},
    {97, Z_KEY_CODE_CTRL_R},
    {98, Z_KEY_CODE_KP_DIVIDE},
    {99, Z_KEY_CODE_SYSRQ},
    {100, Z_KEY_CODE_ALT_R},
    {101, Z_KEY_CODE_LF},
    {102, Z_KEY_CODE_HOME},
    {103, Z_KEY_CODE_UP},
    {104, Z_KEY_CODE_PGUP},
    {105, Z_KEY_CODE_LEFT},
    {106, Z_KEY_CODE_RIGHT},
    {107, Z_KEY_CODE_END},
    {108, Z_KEY_CODE_DOWN},
    {109, Z_KEY_CODE_PGDN},
    {110, Z_KEY_CODE_INSERT},
    {111, Z_KEY_CODE_DELETE},
    {113, Z_KEY_CODE_AUDIOMUTE},
    {114, Z_KEY_CODE_VOLUMEDOWN},
    {115, Z_KEY_CODE_VOLUMEUP},
    {116, Z_KEY_CODE_POWER},
    {117, Z_KEY_CODE_KP_EQUALS},
    {119, Z_KEY_CODE_PAUSE},
    {121, Z_KEY_CODE_KP_COMMA},
    {122, Z_KEY_CODE_LANG1},
    {123, Z_KEY_CODE_LANG2},
    {124, Z_KEY_CODE_YEN},
    {125, Z_KEY_CODE_META_L},
    {126, Z_KEY_CODE_META_R},
    {127, Z_KEY_CODE_COMPOSE},
    {128, Z_KEY_CODE_STOP},
    {129, Z_KEY_CODE_AGAIN},
    {130, Z_KEY_CODE_PROPS},
    {131, Z_KEY_CODE_UNDO},
    {132, Z_KEY_CODE_FRONT},
    {133, Z_KEY_CODE_COPY},
    {134, Z_KEY_CODE_OPEN},
    {135, Z_KEY_CODE_PASTE},
    {136, Z_KEY_CODE_FIND},
    {137, Z_KEY_CODE_CUT},
    {138, Z_KEY_CODE_HELP},
    {139, Z_KEY_CODE_MENU},
    {140, Z_KEY_CODE_CALCULATOR},
    {142, Z_KEY_CODE_SLEEP},
    {143, Z_KEY_CODE_WAKE},
    {155, Z_KEY_CODE_MAIL},
    {156, Z_KEY_CODE_AC_BOOKMARKS},
    {157, Z_KEY_CODE_COMPUTER},
    {158, Z_KEY_CODE_AC_BACK},
    {159, Z_KEY_CODE_AC_FORWARD},
    {163, Z_KEY_CODE_AUDIONEXT},
    {164, Z_KEY_CODE_AUDIOPLAY},
    {165, Z_KEY_CODE_AUDIOPREV},
    {166, Z_KEY_CODE_AUDIOSTOP},
    {172, Z_KEY_CODE_AC_HOME},
    {173, Z_KEY_CODE_AC_REFRESH},
    {226, Z_KEY_CODE_MEDIASELECT},
};

}  // namespace

ZOVA_TRACE_EVENT(keymap_parse, "file %s");
// The last argument is the text of the keymap line, not its number.
ZOVA_TRACE_EVENT(keymap_add, "sym=0x%04x code=0x%04x (line: %s)");
ZOVA_TRACE_EVENT(keymap_unmapped, "sym=0x%04x");

ZKeyCode zova_input_linux_to_zcode(int lnx) {
    for (const auto& [code, zcode] : linux_zcodes) {
        if (code == lnx) {
            return zcode;
        }
    }
    return Z_KEY_CODE_UNMAPPED;
}

// The name is bounded by len and need not end in a null byte, so a caller can pass a piece of a
// longer string. The match is exact: the beginning of a zcode name does not match that name.
int hmp_sendkey_lookup(const char* name, size_t len) {
    const std::string_view wanted(name, len);
    for (int i = 0; i < Z_KEY_CODE__MAX; i++) {
        if (wanted == zapi_enum_name(ZKeyCode(i))) {
            return i;
        }
    }
    return Z_KEY_CODE__MAX;
}

namespace {

// Names in the table take precedence over the "U" form. The result 0 means an unknown name, and
// parse_keyboard_layout skips such entries.
int get_keysym(const Name2Keysym* table, const char* name) {
    for (const Name2Keysym* p = table; p->name; p++) {
        if (strcmp(p->name, name) == 0) {
            return p->keysym;
        }
    }
    // "U" and four hexadecimal digits name the keysym of that code point.
    if (name[0] == 'U' && strlen(name) == 5) {
        char* end;
        const long ret = strtol(name + 1, &end, 16);
        // All four characters must be digits: "U20ac" gives 0x20ac, while "U12g4" stops at the g
        // and is refused. "U0000" is refused too, since 0 already means unknown.
        if (*end == '\0' && ret > 0) {
            return int(ret);
        }
    }
    return 0;
}

// Keeps the key numbers of a keysym in the order they arrive, which matters because
// keysym2scancode falls back to the first one. The trace fires just for the first key number of a
// keysym. A fifth one is dropped with a warning, and parsing goes on.
void add_keysym(const char* line, int keysym, int keycode, KbdLayout* k) {
    auto [it, inserted] = k->hash.try_emplace(keysym);
    KbdLayout::Keycodes& keycodes = it->second;
    if (inserted) {
        trace_keymap_add(keysym, keycode, line);
    }
    if (keycodes.count == int(std::size(keycodes.keycodes))) {
        warn_report_msg("more than %zd keycodes for keysym %d", std::size(keycodes.keycodes), keysym);
        return;
    }
    keycodes.keycodes[keycodes.count++] = uint16_t(keycode);
}

}  // namespace

// Reads lines made of a keysym name, a key number and optional words. If the table knows both
// names, "a 0x1e addupper" adds 0x1e for a and 0x11e, the same key with SCANCODE_SHIFT, for A.
// Entries go straight into k, so on a failure those added before it remain there.
int parse_keyboard_layout(KbdLayout* k, const Name2Keysym* table, const char* language, Error** errp) {
    const std::optional<std::string> filename = find_data_file(DataFileKind::Keymap, language);
    trace_keymap_parse(filename ? filename->c_str() : "");
    // A keymap that was not found and one that cannot be opened share the error below. The "e"
    // flag keeps the descriptor from being inherited by programs the process executes.
    FILE* f = filename ? fopen(filename->c_str(), "re") : nullptr;
    if (!f) {
        error_set_msg(errp, "could not read keymap file: '%s'", language);
        return -1;
    }
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        const size_t len = strlen(line);
        // The last line of a file may lack the newline, so it is stripped only if present. A line
        // of more than 1023 characters arrives in pieces, each handled as a line of its own.
        if (len > 0 && line[len - 1] == '\n') {
            line[len - 1] = '\0';
        }
        if (line[0] == '#' || strncmp(line, "map ", 4) == 0) {
            continue;
        }
        // This must be tested before the line is split, or "include" would be looked up as a
        // keysym name and the line quietly skipped.
        if (strncmp(line, "include ", 8) == 0) {
            error_set_msg(errp, "keymap include files are not supported any more");
            fclose(f);
            return -1;
        }
        const char* end_of_keysym = strchr(line, ' ');
        if (!end_of_keysym) {
            continue;
        }
        // The cap of 63 leaves room for the terminating null in keysym_name; longer names are cut.
        // A line that starts with a space has an empty name and is skipped below.
        const size_t name_len = std::min<size_t>(size_t(end_of_keysym - line), 63);
        char keysym_name[64];
        memcpy(keysym_name, line, name_len);
        keysym_name[name_len] = '\0';
        const int keysym = name_len ? get_keysym(table, keysym_name) : 0;
        if (keysym == 0) {
            continue;
        }
        const char* rest = end_of_keysym + 1;
        // Base 0 accepts 0x1e as well as 30, and strtol stops at the first character after the
        // number, so the words that follow do no harm.
        int keycode = int(strtol(rest, nullptr, 0));
        // The words are searched for anywhere in the rest of the line, so their order is free.
        // Their bits lie above SCANCODE_KEYMASK and leave the key number intact: 0x10 with altgr
        // becomes 0x810.
        if (strstr(rest, "shift")) {
            keycode |= SCANCODE_SHIFT;
        }
        if (strstr(rest, "altgr")) {
            keycode |= SCANCODE_ALTGR;
        }
        if (strstr(rest, "ctrl")) {
            keycode |= SCANCODE_CTRL;
        }
        add_keysym(line, keysym, keycode, k);
        if (strstr(rest, "addupper")) {
            // The name is changed in place, which is fine as the entry for the original name has
            // been added already. The cast to uint8_t matters because toupper is undefined for
            // negative char values. If the upper-case name is unknown, no second entry is added.
            for (char* c = keysym_name; *c; c++) {
                *c = char(toupper(uint8_t(*c)));
            }
            if (const int upper = get_keysym(table, keysym_name)) {
                add_keysym(line, upper, keycode | SCANCODE_SHIFT, k);
            }
        }
    }
    fclose(f);
    return 0;
}

// The caller owns the returned layout. A failed parse may have filled part of it, so it is deleted
// rather than handed out.
KbdLayout* init_keyboard_layout(const Name2Keysym* table, const char* language, Error** errp) {
    auto* k = new KbdLayout;
    if (parse_keyboard_layout(k, table, language, errp) < 0) {
        delete k;
        return nullptr;
    }
    return k;
}

// A keysym with a single key returns that key whatever modifiers are held. For one with several, a
// release is matched against the keys still held in kbd, so it has to be looked up before
// zkbd_state_key_event records that release; afterwards the key no longer counts as held.
int keysym2scancode(KbdLayout* k, int keysym, ZKbdState* kbd, bool down) {
    const auto it = k->hash.find(keysym);
    if (it == k->hash.end()) {
        trace_keymap_unmapped(keysym);
        warn_report_msg("no scancode found for keysym %d", keysym);
        return 0;
    }
    const KbdLayout::Keycodes& keycodes = it->second;
    if (keycodes.count == 1) {
        return keycodes.keycodes[0];
    }
    // Several keys give the keysym: prefer the one whose modifiers are held, or on release the one pressed.
    if (down) {
        // Without a kbd, mods stays 0, so an entry without modifier bits is preferred.
        int mods = 0;
        if (kbd && zkbd_state_modifier_get(kbd, ZKBD_MOD_SHIFT)) {
            mods |= SCANCODE_SHIFT;
        }
        if (kbd && zkbd_state_modifier_get(kbd, ZKBD_MOD_ALTGR)) {
            mods |= SCANCODE_ALTGR;
        }
        if (kbd && zkbd_state_modifier_get(kbd, ZKBD_MOD_CTRL)) {
            mods |= SCANCODE_CTRL;
        }
        for (int i = 0; i < keycodes.count; i++) {
            // The modifiers must match exactly. With the entries 0x56 and 0x810, holding altgr
            // selects 0x810 and holding nothing selects 0x56; shift and altgr together make 0x900,
            // which matches neither.
            if ((keycodes.keycodes[i] & (SCANCODE_SHIFT | SCANCODE_CTRL | SCANCODE_ALTGR)) == mods) {
                return keycodes.keycodes[i];
            }
        }
    } else {
        for (int i = 0; kbd && i < keycodes.count; i++) {
            // The tracker is indexed by zcode, so the modifier bits are stripped first: 0x810
            // becomes 0x10, the Q key. Held modifiers are not consulted, as they may have changed
            // since the press.
            const ZKeyCode zcode = zova_input_key_number_to_zcode(keycodes.keycodes[i] & SCANCODE_KEYMASK);
            if (zkbd_state_key_get(kbd, zcode)) {
                return keycodes.keycodes[i];
            }
        }
    }
    // Nothing matched, or a release came without a kbd: the key listed first in the file is used.
    return keycodes.keycodes[0];
}

// The range runs from keypad 7 to the keypad decimal point and takes in keypad minus and plus.
// Keypad enter (0x9c), divide (0xb5) and multiply (0x37) lie outside it. The code is compared as
// given, so 0x147, keypad 7 with SCANCODE_SHIFT, is outside too.
bool keycode_is_keypad(KbdLayout*, int keycode) { return keycode >= 0x47 && keycode <= 0x53; }

// Both ends of the range count, and 0xffad, between the two single values, does not.
bool keysym_is_numlock(KbdLayout*, int keysym) {
    return (keysym >= 0xffb0 && keysym <= 0xffb9) || keysym == 0xffac || keysym == 0xffae;
}

}  // namespace zova
