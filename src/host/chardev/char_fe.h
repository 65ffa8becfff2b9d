// The record through which a device model, the monitor or another user talks to a chardev.
//
// The owner embeds a CharFrontEnd, zero-initialised, binds it by id (usually through a "chardev" property)
// and then uses only these calls; every one of them works on an unbound front end too, doing nothing or
// returning 0 or -1. They run under the big lock; the handlers run in the thread that dispatches the
// chardev's main context.

#pragma once

#include <glib.h>

#include <cstdint>

#include "base/util/callback.h"
#include "host/chardev/char.h"

namespace zova {

using IOEventHandler = Callback<void(CharEvent event)>;
/// How many bytes the owner can take now; 0 stops input.
using IOCanReadHandler = Callback<int()>;
/// Never gets more bytes than the last IOCanReadHandler allowed.
using IOReadHandler = Callback<void(const uint8_t* buf, int size)>;
/// After chardev-change rebound the front end; a negative result refuses the change.
using BackendChangeHandler = Callback<int()>;
struct ZIOChannel;

/// The callback of zova_chr_fe_add_watch; false removes the watch. The chardev's channel watch calls it, with its
/// channel first, which is no business of the front end.
using FEWatchFunc = gboolean (*)(ZIOChannel* do_not_use, GIOCondition condition, void* data);

struct CharFrontEnd {
    Chardev* chr = nullptr;
    IOEventHandler chr_event;
    IOCanReadHandler chr_can_read;
    IOReadHandler chr_read;
    BackendChangeHandler chr_be_change;
    int tag = 0;  ///< Its index among a multiplexer's users.
    int fe_open = 0;
};

/// A null chardev succeeds and leaves the front end unbound. "Device '%s' is in use" when the chardev (or
/// a multiplexer's four places) is taken.
bool zova_chr_fe_init(CharFrontEnd* fe, Chardev* chr, Error** errp);
/// With `del`, the chardev goes too.
void zova_chr_fe_deinit(CharFrontEnd* fe, bool del);
/// Not for a front end that handles chardev-change, whose chardev may be replaced.
Chardev* zova_chr_fe_get_driver(CharFrontEnd* fe);
bool zova_chr_fe_backend_connected(const CharFrontEnd* fe);
bool zova_chr_fe_backend_open(const CharFrontEnd* fe);
/// Whether record/replay logs this front end's writes. A logged write must complete in the vCPU that makes
/// it: the log cannot place one that a watch sends later from the main loop.
bool zova_chr_fe_write_is_replayed(const CharFrontEnd* fe);

/// Each handler is made with what it works on: `{uart_can_receive, s}`. All of can_read, read and event empty
/// closes the front end.
void zova_chr_fe_set_handlers(CharFrontEnd* fe, IOCanReadHandler fd_can_read, IOReadHandler fd_read,
                              IOEventHandler fd_event, BackendChangeHandler be_change, GMainContext* context,
                              bool set_open);
/// With `sync_state`, a back end that is already open sends CHAR_EVENT_OPENED at once.
void zova_chr_fe_set_handlers_full(CharFrontEnd* fe, IOCanReadHandler fd_can_read, IOReadHandler fd_read,
                                   IOEventHandler fd_event, BackendChangeHandler be_change, GMainContext* context,
                                   bool set_open, bool sync_state);
void zova_chr_fe_take_focus(CharFrontEnd* fe);

/// Returns after the first back-end call that wrote, failed or would block: a count, or -1 with errno.
int zova_chr_fe_write(CharFrontEnd* fe, const uint8_t* buf, int len);
/// Repeats until all is written, sleeping while the back end would block; stops on a hard error.
int zova_chr_fe_write_all(CharFrontEnd* fe, const uint8_t* buf, int len);
/// At most 4095 characters.
[[gnu::format(printf, 2, 3)]] void zova_chr_fe_printf(CharFrontEnd* fe, const char* format, ...);
/// Blocks until `len` bytes or the end of the stream.
int zova_chr_fe_read_all(CharFrontEnd* fe, uint8_t* buf, int len);
int zova_chr_fe_ioctl(CharFrontEnd* fe, int cmd, void* arg);
int zova_chr_fe_get_msgfds(CharFrontEnd* fe, int* fds, int num);
int zova_chr_fe_get_msgfd(CharFrontEnd* fe);
int zova_chr_fe_set_msgfds(CharFrontEnd* fe, int* fds, int num);
/// A source id, or 0 when the back end has no watches.
guint zova_chr_fe_add_watch(CharFrontEnd* fe, GIOCondition cond, FEWatchFunc func, void* user_data);
void zova_chr_fe_accept_input(CharFrontEnd* fe);
void zova_chr_fe_disconnect(CharFrontEnd* fe);
int zova_chr_fe_wait_connected(CharFrontEnd* fe, Error** errp);
void zova_chr_fe_set_echo(CharFrontEnd* fe, bool echo);
void zova_chr_fe_set_open(CharFrontEnd* fe, int fe_open);

}  // namespace zova
