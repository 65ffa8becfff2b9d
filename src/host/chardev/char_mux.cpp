// The multiplexer back end.

#include "host/chardev/char_mux.h"

#include <cstdio>
#include <cstdlib>

#include "base/async/clock.h"
#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"

namespace zova {

// Lets several front ends share one base chardev, acting as a chardev to them and as a front end
// to the base. Input from the base passes the escape-key handling and then goes to the user in
// focus, directly or through that user's ring buffer. Output from the users goes straight to the
// base, with a time stamp per line if switched on. Until a user takes the focus it is -1 and no
// input is accepted. Opening can be held back during start-up and is then announced to the users
// in one go.
int term_escape_char = 0x01;  // Ctrl-A
MuxHooks mux_hooks;

namespace {

void set_escape_char(const char* text) {
    char* end = nullptr;
    // Base 0 takes the usual C prefixes, so 29, 0x1d and 035 all set the same key.
    const long value = strtol(text, &end, 0);
    if (end == text) {
        // Only a note: the escape character stays as it was, and start-up goes on.
        puts("Bad argument to echr");
        return;
    }
    term_escape_char = int(value);
}

const CommandLineOption echr_option{"echr", set_escape_char};

/// Cleared while start-up holds back the opening of multiplexers.
bool mux_open_allowed = true;

// mux_print_help replaces each % with the name of the current escape key.
constexpr const char* mux_help[] = {
    "% h    print this help\n\r",
    "% x    exit emulator\n\r",
    "% s    save disk data back to file (if -snapshot)\n\r",
    "% t    toggle console timestamps\n\r",
    "% b    send break (magic sysrq)\n\r",
    "% c    switch between console and monitor\n\r",
    "% %  sends %\n\r",
};

void mux_chr_send_event(MuxChardev* d, int mux_nr, CharEvent event) {
    // The place is null once its user has unbound, and the remaining users keep their indexes.
    CharFrontEnd* be = d->backends[mux_nr];
    if (be && be->chr_event) {
        be->chr_event(event);
    }
}

void mux_chr_be_event(Chardev* chr, CharEvent event) {
    MuxChardev* d = MUX_CHARDEV(chr);
    // Events raised on the multiplexer itself, such as a break from the escape key, go to the user
    // in focus only; events from the base go to all users through mux_chr_event.
    if (d->focus != -1) {
        mux_chr_send_event(d, d->focus, event);
    }
}

int mux_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    MuxChardev* d = MUX_CHARDEV(chr);
    if (!d->timestamps) {
        return zova_chr_fe_write(&d->chr, buf, len);
    }
    int ret = 0;
    // Bytes go out one at a time so that a stamp can be put in after each newline.
    for (int i = 0; i < len; i++) {
        if (d->linestart) {
            const int64_t now = zova_clock_now_ms(ZovaClockType::Realtime);
            int64_t elapsed = 0;
            // -1 means that the clock has not started: the first stamp starts it and reads
            // 00:00:00.000.
            if (d->timestamps_start == -1) {
                d->timestamps_start = now;
            } else {
                elapsed = now - d->timestamps_start;
            }
            // For example, 3725042 ms gives 3725 s and is printed as [01:02:05.042].
            const int64_t secs = elapsed / 1000;
            char stamp[64];
            snprintf(stamp, sizeof(stamp), "[%02d:%02d:%02d.%03d] ", int(secs / 3600), int(secs / 60 % 60),
                     int(secs % 60), int(elapsed % 1000));
            zova_chr_fe_write_all(&d->chr, reinterpret_cast<const uint8_t*>(stamp), int(strlen(stamp)));
            // Cleared before the byte is written, so if that write would block, the caller's retry
            // does not stamp the line twice.
            d->linestart = 0;
        }
        const int written = zova_chr_fe_write(&d->chr, buf + i, 1);
        if (written <= 0) {
            // The base took nothing more: report what it took so far, or its error.
            return ret > 0 ? ret : written;
        }
        ret += written;
        if (buf[i] == '\n') {
            d->linestart = 1;
        }
    }
    return ret;
}

void mux_print_help(Chardev* chr) {
    char ebuf[15] = "Escape-Char";
    char cbuf[64] = "\n\r";
    // Code 1 gives C-a and 25 gives C-y. Any other value is shown in hex, 29 as 0x1d, and the help
    // lines then say Escape-Char.
    if (term_escape_char > 0 && term_escape_char < 26) {
        snprintf(ebuf, sizeof(ebuf), "C-%c", term_escape_char - 1 + 'a');
    } else {
        snprintf(cbuf, sizeof(cbuf), "\n\rEscape-Char set to Ascii: 0x%02x\n\r\n\r", term_escape_char);
    }
    zova_chr_write(chr, reinterpret_cast<const uint8_t*>(cbuf), int(strlen(cbuf)), true);
    for (const char* line : mux_help) {
        for (const char* c = line; *c; c++) {
            if (*c == '%') {
                zova_chr_write(chr, reinterpret_cast<const uint8_t*>(ebuf), int(strlen(ebuf)), true);
            } else {
                zova_chr_write(chr, reinterpret_cast<const uint8_t*>(c), 1, true);
            }
        }
    }
}

/// Whether the byte is to be delivered.
bool mux_proc_byte(Chardev* chr, MuxChardev* d, int ch) {
    // The flag lives in the chardev, so the escape key and its command may arrive in separate
    // reads. Pressing the escape key twice delivers it once to the user.
    if (d->term_got_escape) {
        d->term_got_escape = 0;
        if (ch == term_escape_char) {
            return true;
        }
        switch (ch) {
        case '?':
        case 'h': mux_print_help(chr); break;
        case 'x': {
            static const char term[] = "ZOVA: Terminated\n\r";
            zova_chr_write(chr, reinterpret_cast<const uint8_t*>(term), int(sizeof(term) - 1), true);
            if (mux_hooks.quit) {
                mux_hooks.quit();
            }
            break;
        }
        case 's':
            if (mux_hooks.commit_all) {
                mux_hooks.commit_all();
            }
            break;
        case 'b': zova_chr_be_event(chr, CHAR_EVENT_BREAK); break;
        case 'c':
            assert(d->mux_cnt > 0);
            // Wraps round: with three users and focus 2, (2 + 1) % 3 gives 0.
            mux_set_focus(chr, (d->focus + 1) % d->mux_cnt);
            break;
        case 't':
            d->timestamps = !d->timestamps;
            // Each toggle restarts the clock. As linestart is cleared too, the first stamp appears
            // only after the next newline.
            d->timestamps_start = -1;
            d->linestart = 0;
            break;
        default: break;
        }
        // The byte after the escape key is swallowed even when it is no known command.
        return false;
    }
    if (ch == term_escape_char) {
        d->term_got_escape = 1;
        return false;
    }
    return true;
}

void mux_chr_accept_input(Chardev* chr) {
    MuxChardev* d = MUX_CHARDEV(chr);
    if (d->focus < 0) {
        return;
    }
    const int m = d->focus;
    CharFrontEnd* be = d->backends[m];
    // Room is asked for again before each byte, since the one just delivered may have filled the
    // user.
    while (be && d->prod[m] != d->cons[m] && be->chr_can_read && be->chr_can_read()) {
        // cons and prod only count up and are masked when used as an index, which needs a
        // power-of-two buffer size: count 33 falls in slot 1.
        be->chr_read(&d->buffer[m][d->cons[m]++ & (MUX_BUFFER_SIZE - 1)], 1);
    }
}

int mux_chr_can_read(MuxChardev* d) {
    if (d->focus < 0) {
        return 0;
    }
    const int m = d->focus;
    CharFrontEnd* be = d->backends[m];
    // The unsigned difference is the fill level and stays right when the counters wrap: prod 35
    // and cons 3 give 32, a full buffer.
    if (d->prod[m] - d->cons[m] < MUX_BUFFER_SIZE) {
        return 1;
    }
    // A full buffer can still admit input if the user has room, because mux_chr_read empties the
    // buffer into the user first.
    if (be && be->chr_can_read) {
        return be->chr_can_read();
    }
    return 0;
}

void mux_chr_read(Chardev* chr, const uint8_t* buf, int size) {
    MuxChardev* d = MUX_CHARDEV(chr);
    if (d->focus < 0) {
        return;
    }
    const int m = d->focus;
    CharFrontEnd* be = d->backends[m];
    mux_chr_accept_input(chr);
    for (int i = 0; i < size; i++) {
        if (!mux_proc_byte(chr, d, buf[i])) {
            continue;
        }
        // A byte goes straight to the user only when the buffer is empty; otherwise it would
        // overtake older bytes.
        if (d->prod[m] == d->cons[m] && be && be->chr_can_read && be->chr_can_read()) {
            be->chr_read(&buf[i], 1);
        } else {
            d->buffer[m][d->prod[m]++ & (MUX_BUFFER_SIZE - 1)] = buf[i];
        }
    }
}

void mux_chr_event(Object* s, CharEvent event) {
    MuxChardev* d = MUX_CHARDEV(s);
    // Events from the base are dropped while opening is held back; resume_mux_open sends the
    // opened event later.
    if (!mux_open_allowed) {
        return;
    }
    for (int i = 0; i < d->mux_cnt; i++) {
        mux_chr_send_event(d, i, event);
    }
}

GSource* mux_chr_add_watch(Chardev* s, GIOCondition cond) {
    MuxChardev* d = MUX_CHARDEV(s);
    Chardev* chr = d->chr.chr;
    if (!chr || !CHARDEV_GET_CLASS(chr)->chr_add_watch) {
        return nullptr;
    }
    // The multiplexer has no channel of its own, so a user waiting to write watches the base's.
    return CHARDEV_GET_CLASS(chr)->chr_add_watch(chr, cond);
}

void mux_chr_update_read_handlers(Chardev* chr) {
    MuxChardev* d = MUX_CHARDEV(chr);
    // sync_state is false because this runs whenever a user sets handlers; an open base would
    // otherwise send its opened event to all users each time.
    zova_chr_fe_set_handlers_full(&d->chr, {mux_chr_can_read, d}, {mux_chr_read, chr}, {mux_chr_event, chr}, nullptr,
                                  chr->gcontext, true, false);
}

void zova_chr_parse_mux(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* chardev = zova_opt_value(opts, "chardev");
    if (!chardev) {
        error_set_msg(errp, "chardev: mux: no chardev given");
        return;
    }
    ChardevMux mux;
    zova_chr_parse_common(opts, &mux);
    mux.chardev = chardev;
    backend->type = CHARDEV_BACKEND_KIND_MUX;
    backend->u = std::move(mux);
}

void zova_chr_open_mux(Chardev* chr, ChardevBackend* backend, bool* be_opened, Error** errp) {
    const ChardevMux& mux = backend->u.get<ChardevMux>();
    MuxChardev* d = MUX_CHARDEV(chr);
    Chardev* drv = zova_chr_find(mux.chardev);
    if (!drv) {
        error_set_msg(errp, "mux: base chardev %s not found", mux.chardev.c_str());
        return;
    }
    d->focus = -1;
    // Only the end of start-up opens what start-up makes; later ones open at once.
    *be_opened = mux_open_allowed;
    // Fails through errp when the base already has another user.
    zova_chr_fe_init(&d->chr, drv, errp);
}

void char_mux_finalize(MuxChardev* d) {
    for (int i = 0; i < d->mux_cnt; i++) {
        if (CharFrontEnd* be = d->backends[i]) {
            // Unbinds users that outlive the multiplexer, so their later calls find no chardev
            // instead of a dangling pointer. The base is then released but not deleted.
            be->chr = nullptr;
        }
    }
    zova_chr_fe_deinit(&d->chr, false);
}

void char_mux_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_mux;
    cc->open = zova_chr_open_mux;
    cc->chr_write = mux_chr_write;
    cc->chr_accept_input = mux_chr_accept_input;
    cc->chr_add_watch = mux_chr_add_watch;
    cc->chr_be_event = mux_chr_be_event;
    cc->chr_update_read_handler = mux_chr_update_read_handlers;
}

const TypeRegistration<MuxChardev> char_mux_type{{
    .name = TYPE_CHARDEV_MUX,
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_mux_finalize>,
    .class_init = hook<char_mux_class_init>,
}};

}  // namespace

void mux_set_focus(Chardev* chr, int focus) {
    MuxChardev* d = MUX_CHARDEV(chr);
    assert(focus >= 0 && focus < d->mux_cnt);
    if (d->focus != -1) {
        mux_chr_send_event(d, d->focus, CHAR_EVENT_MUX_OUT);
    }
    d->focus = focus;
    // chr->fe follows the focus, so code that looks at the chardev's front end finds the user in
    // focus.
    chr->fe = d->backends[focus];
    mux_chr_send_event(d, d->focus, CHAR_EVENT_MUX_IN);
}

void suspend_mux_open() { mux_open_allowed = false; }

void resume_mux_open() {
    mux_open_allowed = true;
    for (Object* obj : object_children(container_get(object_get_root(), "/chardevs"))) {
        if (!object_dynamic_cast(obj, TYPE_CHARDEV_MUX)) {
            continue;
        }
        MuxChardev* d = MUX_CHARDEV(obj);
        // Multiplexers that are already open are skipped, so their users do not get a second
        // opened event.
        if (d->be_open) {
            continue;
        }
        for (int i = 0; i < d->mux_cnt; i++) {
            mux_chr_send_event(d, i, CHAR_EVENT_OPENED);
        }
        d->be_open = 1;
    }
}

}  // namespace zova
