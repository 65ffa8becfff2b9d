// Key numbers, scancode sequences and keymap files.

#include "ui/keymaps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ui/kbd_state.h"

namespace zova {
namespace {

KeyValue zcode(ZKeyCode code) {
    KeyValue key;
    key.type = KeyValueType::KEY_VALUE_TYPE_ZCODE;
    key.u = code;
    return key;
}

TEST(Keymaps, ScancodeSequences) {
    int codes[3];
    ASSERT_EQ(zova_input_key_to_scancodes(zcode(Z_KEY_CODE_CTRL_R), true, codes), 2);
    EXPECT_EQ(codes[0], 0xe0);
    EXPECT_EQ(codes[1], 0x1d);
    ASSERT_EQ(zova_input_key_to_scancodes(zcode(Z_KEY_CODE_CTRL_R), false, codes), 2);
    EXPECT_EQ(codes[1], 0x9d);
    ASSERT_EQ(zova_input_key_to_scancodes(zcode(Z_KEY_CODE_PAUSE), false, codes), 3);
    EXPECT_EQ(codes[0], 0xe1);
    EXPECT_EQ(codes[1], 0x9d);
    EXPECT_EQ(codes[2], 0xc5);
    EXPECT_EQ(zova_input_key_number_to_zcode(0x37), Z_KEY_CODE_KP_MULTIPLY);
    EXPECT_EQ(zova_input_key_number_to_zcode(0xb7), Z_KEY_CODE_SYSRQ);
    EXPECT_EQ(zova_input_key_number_to_zcode(0xdd), Z_KEY_CODE_COMPOSE);
    EXPECT_EQ(zova_input_key_number_to_zcode(0xfe), Z_KEY_CODE_UNMAPPED);
    EXPECT_EQ(zova_input_linux_to_zcode(28), Z_KEY_CODE_RET);
    EXPECT_EQ(zova_input_linux_to_zcode(600), Z_KEY_CODE_UNMAPPED);
    EXPECT_EQ(hmp_sendkey_lookup("ctrl_rx", 6), int(Z_KEY_CODE_CTRL_R));
    EXPECT_EQ(hmp_sendkey_lookup("ctr", 3), Z_KEY_CODE__MAX);
}

class KeymapFile : public testing::Test {
protected:
    std::string write(const std::string& text) {
        path = testing::TempDir() + "keymap-" + std::to_string(getpid());
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    void TearDown() override { unlink(path.c_str()); }
    std::string path;
};

TEST_F(KeymapFile, LinesAndModifiers) {
    KbdLayout* k =
        init_keyboard_layout(name2keysym,
                             write("# comment\nmap 0x409\na 0x1e addupper\nexclam 0x02 shift\n"
                                   "U20AC 0x12\nU20A 0x13\nnosuchname 0x14\nCyrillic_ef 0x1e\nThai_baht 0x05\n"
                                   "q 0x10\nq 0x810 altgr\nq 0x11\nq 0x12\nq 0x13\n")
                                 .c_str(),
                             &error_abort);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(keysym2scancode(k, 'a', nullptr, true), 0x1e);
    EXPECT_EQ(keysym2scancode(k, 'A', nullptr, true), 0x11e);
    EXPECT_EQ(keysym2scancode(k, '!', nullptr, true), 0x102);
    EXPECT_EQ(keysym2scancode(k, 0x20ac, nullptr, true), 0x12);
    EXPECT_EQ(keysym2scancode(k, 0x20a, nullptr, true), 0);
    EXPECT_EQ(keysym2scancode(k, 0x6c6, nullptr, true), 0x1e);
    EXPECT_EQ(keysym2scancode(k, 0xddf, nullptr, true), 0x05);
    EXPECT_EQ(k->hash.at('q').count, 4);  // the fifth is dropped
    ZKbdState* kbd = zkbd_state_init(nullptr);
    EXPECT_EQ(keysym2scancode(k, 'q', kbd, true), 0x10);
    zkbd_state_key_event(kbd, Z_KEY_CODE_ALT_R, true);
    EXPECT_EQ(keysym2scancode(k, 'q', kbd, true), 0x810);
    zkbd_state_free(kbd);
    EXPECT_TRUE(keycode_is_keypad(k, 0x47));
    EXPECT_FALSE(keycode_is_keypad(k, 0x54));
    EXPECT_TRUE(keysym_is_numlock(k, 0xffae));
    delete k;
}

TEST_F(KeymapFile, Errors) {
    LocalError err;
    EXPECT_EQ(init_keyboard_layout(name2keysym, write("include common\n").c_str(), err.out()), nullptr);
    EXPECT_STREQ(err.message(), "keymap include files are not supported any more");
    LocalError missing;
    EXPECT_EQ(init_keyboard_layout(name2keysym, "/nonexistent/xx", missing.out()), nullptr);
    EXPECT_STREQ(missing.message(), "could not read keymap file: '/nonexistent/xx'");
}

}  // namespace
}  // namespace zova
