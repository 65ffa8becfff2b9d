// The front end: binding, handlers, and the operations of a chardev's user.

#include "host/chardev/char_fe.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "host/chardev/char_io.h"
#include "host/chardev/char_mux.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/runstate/runstate.h"

namespace zova {

// Binds a CharFrontEnd to a chardev and forwards its user's operations to the methods of the bound
// chardev's class. A plain chardev has one user, kept in chr->fe, while a multiplexer keeps
// several in backends and tells them apart by tag. Binding comes first: handlers set on an unbound
// front end are dropped without an error. Setting handlers stores them, lets the back end rearm
// its reading, and then passes on the open state, the focus and a possible opened event, in that
// order.
bool zova_chr_fe_init(CharFrontEnd* fe, Chardev* chr, Error** errp) {
    int tag = 0;
    if (chr) {
        if (object_dynamic_cast(chr, TYPE_CHARDEV_MUX)) {
            MuxChardev* d = MUX_CHARDEV(chr);
            // Unbinding clears a place but does not lower mux_cnt, so places are not reused: after
            // four binds a fifth is refused even if one of the four has left.
            if (d->mux_cnt >= MAX_MUX) {
                error_set_msg(errp, "Device '%s' is in use", chr->label.c_str());
                return false;
            }
            d->backends[d->mux_cnt] = fe;
            tag = d->mux_cnt++;
        } else if (chr->fe) {
            error_set_msg(errp, "Device '%s' is in use", chr->label.c_str());
            return false;
        } else {
            chr->fe = fe;
        }
    }
    // Starting from closed makes the first zova_chr_fe_set_open(fe, 1) count as a change and reach
    // the back end.
    fe->fe_open = 0;
    fe->tag = tag;
    fe->chr = chr;
    return true;
}

void zova_chr_fe_deinit(CharFrontEnd* fe, bool del) {
    assert(fe);
    Chardev* chr = fe->chr;
    if (!chr) {
        return;
    }
    // This must run while fe->chr is still set, as it returns early on an unbound front end. With
    // every handler empty it also removes the read watch and closes the front end.
    zova_chr_fe_set_handlers(fe, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    // For a multiplexer, chr->fe is whichever user has the focus, so a user without the focus must
    // leave it alone.
    if (chr->fe == fe) {
        chr->fe = nullptr;
    }
    if (object_dynamic_cast(chr, TYPE_CHARDEV_MUX)) {
        MuxChardev* d = MUX_CHARDEV(chr);
        if (fe->tag < MAX_MUX && d->backends[fe->tag] == fe) {
            d->backends[fe->tag] = nullptr;
        }
    }
    if (del) {
        // A chardev in the object tree is removed through its parent; one without a parent just
        // has its reference dropped.
        if (chr->parent) {
            object_unparent(chr);
        } else {
            object_unref(chr);
        }
    }
    fe->chr = nullptr;
}

Chardev* zova_chr_fe_get_driver(CharFrontEnd* fe) {
    // A user that follows chardev-change must not keep the chardev.
    assert(!fe->chr_be_change);
    return fe->chr;
}

bool zova_chr_fe_backend_connected(const CharFrontEnd* fe) { return fe->chr != nullptr; }

bool zova_chr_fe_backend_open(const CharFrontEnd* fe) { return fe->chr && fe->chr->be_open; }

bool zova_chr_fe_write_is_replayed(const CharFrontEnd* fe) { return fe->chr && zova_chr_replay(fe->chr); }

void zova_chr_fe_set_handlers(CharFrontEnd* fe, IOCanReadHandler fd_can_read, IOReadHandler fd_read,
                              IOEventHandler fd_event, BackendChangeHandler be_change, GMainContext* context,
                              bool set_open) {
    zova_chr_fe_set_handlers_full(fe, fd_can_read, fd_read, fd_event, be_change, context, set_open, true);
}

void zova_chr_fe_set_handlers_full(CharFrontEnd* fe, IOCanReadHandler fd_can_read, IOReadHandler fd_read,
                                   IOEventHandler fd_event, BackendChangeHandler be_change, GMainContext* context,
                                   bool set_open, bool sync_state) {
    Chardev* s = fe->chr;
    if (!s) {
        return;
    }
    int fe_open = 1;
    // A be_change handler alone does not count as open, because it takes neither input nor events.
    if (!fd_can_read && !fd_read && !fd_event) {
        fe_open = 0;
        zova_chr_remove_fd_watch(s);
    }
    fe->chr_can_read = fd_can_read;
    fe->chr_read = fd_read;
    fe->chr_event = fd_event;
    fe->chr_be_change = be_change;
    // The handlers are stored before this call, so a back end that consults them while rearming
    // sees the new set.
    zova_chr_be_update_read_handlers(s, context);
    if (set_open) {
        zova_chr_fe_set_open(fe, fe_open);
    }
    if (fe_open) {
        // The focus must move before the event below, since a multiplexer delivers a back-end
        // event only to the user in focus.
        zova_chr_fe_take_focus(fe);
        // A back end that opened before these handlers were set had nobody to tell, so the event
        // is sent again for the new user.
        if (sync_state && s->be_open) {
            zova_chr_be_event(s, CHAR_EVENT_OPENED);
        }
    }
}

void zova_chr_fe_take_focus(CharFrontEnd* fe) {
    if (fe->chr && object_dynamic_cast(fe->chr, TYPE_CHARDEV_MUX)) {
        mux_set_focus(fe->chr, fe->tag);
    }
}

int zova_chr_fe_write(CharFrontEnd* fe, const uint8_t* buf, int len) {
    return fe->chr ? zova_chr_write(fe->chr, buf, len, false) : 0;
}

int zova_chr_fe_write_all(CharFrontEnd* fe, const uint8_t* buf, int len) {
    return fe->chr ? zova_chr_write(fe->chr, buf, len, true) : 0;
}

void zova_chr_fe_printf(CharFrontEnd* fe, const char* format, ...) {
    if (!fe->chr) {
        return;
    }
    char buf[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    // The length comes from strlen because vsnprintf returns the untruncated length: for a
    // 5000-character result it returns 5000, while buf holds 4095.
    zova_chr_fe_write_all(fe, reinterpret_cast<const uint8_t*>(buf), int(strlen(buf)));
}

int zova_chr_fe_read_all(CharFrontEnd* fe, uint8_t* buf, int len) {
    Chardev* s = fe->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_sync_read) {
        return 0;
    }
    const bool replayed =
        replay_cpu_hooks.mode != REPLAY_MODE_NONE && zova_chr_has_feature(s, ZOVA_CHAR_FEATURE_REPLAY);
    // In play mode the bytes and the result come from the log, and the back end is not read at
    // all.
    if (replayed && replay_cpu_hooks.mode == REPLAY_MODE_PLAY) {
        return chardev_replay_hooks.read_all_load(buf, len);
    }
    int offset = 0;
    while (offset < len) {
        int res;
        for (;;) {
            res = CHARDEV_GET_CLASS(s)->chr_sync_read(s, buf + offset, len - offset);
            // A peer that sends nothing must not keep the process from ending.
            if (res == -1 && errno == EAGAIN && !zova_termination_requested()) {
                // Pauses 100 microseconds between tries. Once termination is requested, the -1
                // leaves this loop and is returned as an error.
                g_usleep(100);
                continue;
            }
            break;
        }
        // At the end of the stream the count so far is returned, so a result below len is not an
        // error.
        if (res == 0) {
            break;
        }
        // An error outranks earlier progress: if 3 of 8 bytes were read before it, the caller gets
        // the negative result and not 3.
        if (res < 0) {
            if (replayed) {
                chardev_replay_hooks.read_all_save_error(res);
            }
            return res;
        }
        offset += res;
    }
    if (replayed) {
        chardev_replay_hooks.read_all_save_buf(buf, offset);
    }
    return offset;
}

int zova_chr_fe_ioctl(CharFrontEnd* fe, int cmd, void* arg) {
    Chardev* s = fe->chr;
    // Nothing here logs the outcome of an ioctl, so a chardev with the replay feature refuses it.
    if (!s || !CHARDEV_GET_CLASS(s)->chr_ioctl || zova_chr_has_feature(s, ZOVA_CHAR_FEATURE_REPLAY)) {
        return -ENOTSUP;
    }
    return CHARDEV_GET_CLASS(s)->chr_ioctl(s, cmd, arg);
}

int zova_chr_fe_get_msgfds(CharFrontEnd* fe, int* fds, int num) {
    Chardev* s = fe->chr;
    if (!s) {
        return -1;
    }
    const auto get_msgfds = CHARDEV_GET_CLASS(s)->get_msgfds;
    return get_msgfds ? get_msgfds(s, fds, num) : -1;
}

int zova_chr_fe_get_msgfd(CharFrontEnd* fe) {
    Chardev* s = fe->chr;
    int fd;
    // fd has a value only when exactly one descriptor came back, so the count is tested before fd
    // is used.
    const int res = zova_chr_fe_get_msgfds(fe, &fd, 1) == 1 ? fd : -1;
    if (s && zova_chr_has_feature(s, ZOVA_CHAR_FEATURE_REPLAY)) {
        error_report_msg("Replay: get msgfd is not supported for serial devices yet");
        exit(1);
    }
    return res;
}

int zova_chr_fe_set_msgfds(CharFrontEnd* fe, int* fds, int num) {
    Chardev* s = fe->chr;
    if (!s) {
        return -1;
    }
    const auto set_msgfds = CHARDEV_GET_CLASS(s)->set_msgfds;
    return set_msgfds ? set_msgfds(s, fds, num) : -1;
}

guint zova_chr_fe_add_watch(CharFrontEnd* fe, GIOCondition cond, FEWatchFunc func, void* user_data) {
    Chardev* s = fe->chr;
    if (!s || !CHARDEV_GET_CLASS(s)->chr_add_watch) {
        return 0;
    }
    GSource* src = CHARDEV_GET_CLASS(s)->chr_add_watch(s, cond);
    if (!src) {
        return 0;
    }
    g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func)), user_data, nullptr);
    // The context now holds the source, so the local reference can go. The id is valid within
    // s->gcontext; g_source_remove searches only the default context.
    const guint tag = g_source_attach(src, s->gcontext);
    g_source_unref(src);
    return tag;
}

void zova_chr_fe_accept_input(CharFrontEnd* fe) {
    Chardev* s = fe->chr;
    if (!s) {
        return;
    }
    if (const auto accept_input = CHARDEV_GET_CLASS(s)->chr_accept_input) {
        accept_input(s);
    }
    // Makes a sleeping loop prepare its sources again, which is where the read watch asks whether
    // there is room. Without it, waiting input could stay unread until something else woke the
    // loop.
    main_loop_wakeup();
}

void zova_chr_fe_disconnect(CharFrontEnd* fe) {
    Chardev* chr = fe->chr;
    if (chr && CHARDEV_GET_CLASS(chr)->chr_disconnect) {
        CHARDEV_GET_CLASS(chr)->chr_disconnect(chr);
    }
}

int zova_chr_fe_wait_connected(CharFrontEnd* fe, Error** errp) {
    if (!fe->chr) {
        error_set_msg(errp, "missing associated backend");
        return -1;
    }
    return zova_chr_wait_connected(fe->chr, errp);
}

void zova_chr_fe_set_echo(CharFrontEnd* fe, bool echo) {
    Chardev* chr = fe->chr;
    if (chr && CHARDEV_GET_CLASS(chr)->chr_set_echo) {
        CHARDEV_GET_CLASS(chr)->chr_set_echo(chr, echo);
    }
}

void zova_chr_fe_set_open(CharFrontEnd* fe, int fe_open) {
    Chardev* chr = fe->chr;
    // Repeated calls with the same state stop here, so the back end hears only of changes.
    if (!chr || fe->fe_open == fe_open) {
        return;
    }
    fe->fe_open = fe_open;
    if (CHARDEV_GET_CLASS(chr)->chr_set_fe_open) {
        CHARDEV_GET_CLASS(chr)->chr_set_fe_open(chr, fe_open);
    }
}

}  // namespace zova
