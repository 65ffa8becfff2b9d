// The multiplexer: up to four users share one base chardev, and an escape key moves the input focus
// between them.

#pragma once

#include "host/chardev/char_fe.h"

namespace zova {

inline constexpr int MAX_MUX = 4;
inline constexpr int MUX_BUFFER_SIZE = 32;

struct MuxChardev : Chardev {
    CharFrontEnd* backends[MAX_MUX] = {};
    CharFrontEnd chr;  ///< Its own binding to the base.
    int focus = -1;
    int mux_cnt = 0;  ///< Users ever bound: the next tag.
    int term_got_escape = 0;
    uint8_t buffer[MAX_MUX][MUX_BUFFER_SIZE] = {};
    unsigned prod[MAX_MUX] = {};
    unsigned cons[MAX_MUX] = {};
    int timestamps = 0;
    int linestart = 0;  ///< Under the write lock.
    int64_t timestamps_start = 0;
};

inline constexpr ObjectCast<MuxChardev> MUX_CHARDEV{TYPE_CHARDEV_MUX};

/// The escape key; -echr sets it.
extern int term_escape_char;

void mux_set_focus(Chardev* chr, int focus);
/// Start-up holds back the opening of multiplexers until the machine and its front ends exist.
void suspend_mux_open();
void resume_mux_open();

/// What the escape keys need of later layers; each does nothing until it is filled in.
struct MuxHooks {
    void (*quit)() = nullptr;
    void (*commit_all)() = nullptr;
};
extern MuxHooks mux_hooks;

}  // namespace zova
