// The pseudo-terminal back end. Nobody tells it when the slave is opened or closed, so it polls the master:
// once a second while nobody has the slave open, when output is dropped.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "host/chardev/char_io.h"
#include "host/io/channel_file.h"

namespace zova {
namespace {

// Runs a character device over a new pseudo-terminal pair, keeping the master and working out from
// poll() and read results whether anybody is at the slave. pty_chr_state applies each finding:
// connected means a read watch and no timer, disconnected means a timer and no watch. The timer
// asks for the read handlers to be updated, and the class's hook for that polls the master and
// calls pty_chr_state again. Both the timer and the watch are attached with the chardev itself as
// their argument, so char_pty_finalize removes them before the object goes.
struct PtyChardev : Chardev {
    ZIOChannel* ioc = nullptr;
    int read_bytes = 0;
    int connected = 0;
    GSource* timer_src = nullptr;
};

inline constexpr ObjectCast<PtyChardev> PTY_CHARDEV{TYPE_CHARDEV_PTY};

void pty_chr_state(Chardev* chr, int connected);

void pty_chr_timer_cancel(PtyChardev* s) {
    if (s->timer_src) {
        g_source_destroy(s->timer_src);
        g_source_unref(s->timer_src);
        s->timer_src = nullptr;
    }
}

// Drops its own source before asking for the update, because the poll that follows may arm a new
// timer in timer_src. Returning FALSE ends this one-shot, and the next round comes from
// pty_chr_state.
gboolean pty_chr_timer(PtyChardev* s) {
    pty_chr_timer_cancel(s);
    if (!s->connected) {
        zova_chr_be_update_read_handlers(s, s->gcontext);
    }
    return FALSE;
}

void pty_chr_rearm_timer(PtyChardev* s, int ms) {
    pty_chr_timer_cancel(s);
    s->timer_src = zova_chr_timeout_add_ms(s, guint(ms), hook<pty_chr_timer>, s);
    g_source_set_name(s->timer_src, string_printf("pty-timer-%s", s->label.c_str()).c_str());
}

// The room is remembered in read_bytes, since pty_chr_read runs later and must not hand the front
// end more than it agreed to take.
int pty_chr_read_poll(PtyChardev* s) {
    s->read_bytes = zova_chr_be_can_write(s);
    return s->read_bytes;
}

gboolean pty_chr_read(ZIOChannel* chan, GIOCondition, Chardev* chr) {
    PtyChardev* s = PTY_CHARDEV(chr);
    const int len = std::min(s->read_bytes, CHR_READ_BUF_LEN);
    if (len == 0) {
        return TRUE;
    }
    uint8_t buf[CHR_READ_BUF_LEN];
    const ssize_t ret = zio_channel_read(chan, buf, size_t(len), nullptr);
    // End of stream and errors both count as the slave having been closed. pty_chr_state removes
    // the read watch, and returning FALSE lets this callback's source go.
    if (ret <= 0) {
        pty_chr_state(chr, 0);
        return FALSE;
    }
    pty_chr_state(chr, 1);
    zova_chr_be_write(chr, buf, int(ret));
    return TRUE;
}

void pty_chr_state(Chardev* chr, int connected) {
    PtyChardev* s = PTY_CHARDEV(chr);
    if (!connected) {
        zova_chr_remove_fd_watch(chr);
        s->connected = 0;
        // Check again in a second whether somebody has opened the slave.
        pty_chr_rearm_timer(s, 1000);
        return;
    }
    pty_chr_timer_cancel(s);
    // A poll may find the slave still open, so the event is sent on the change from 0 to 1 and not
    // again while it stays open.
    if (!s->connected) {
        s->connected = 1;
        zova_chr_be_event(chr, CHAR_EVENT_OPENED);
    }
    if (!chr->gsource) {
        chr->gsource = io_add_watch_poll(chr, s->ioc, hook<pty_chr_read_poll>, hook<pty_chr_read>, chr, chr->gcontext);
    }
}

void pty_chr_update_read_handler(Chardev* chr) {
    PtyChardev* s = PTY_CHARDEV(chr);
    // A zero timeout makes this a pure query. POLLHUP on the master means that nobody has the
    // slave open; without it the state is taken as connected, even when POLLOUT is not set.
    pollfd pfd{.fd = ZIO_CHANNEL_FILE(s->ioc)->fd, .events = POLLOUT, .revents = 0};
    int rc;
    do {
        rc = poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    assert(rc >= 0);
    pty_chr_state(chr, (pfd.revents & POLLHUP) ? 0 : 1);
}

int char_pty_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    PtyChardev* s = PTY_CHARDEV(chr);
    if (!s->connected) {
        return len;
    }
    return io_channel_send(s->ioc, buf, size_t(len));
}

GSource* pty_chr_add_watch(Chardev* chr, GIOCondition cond) {
    PtyChardev* s = PTY_CHARDEV(chr);
    return s->connected ? zio_channel_create_watch(s->ioc, cond) : nullptr;
}

void char_pty_open(Chardev* chr, ChardevBackend*, bool* be_opened, Error** errp) {
    PtyChardev* s = PTY_CHARDEV(chr);
    int master_fd;
    int slave_fd;
    if (openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) < 0) {
        error_set_errno_msg(errp, errno, "Failed to create PTY");
        return;
    }
    // Raw mode keeps the terminal layer from echoing input or translating line ends, so bytes pass
    // unchanged in both directions.
    termios tty;
    tcgetattr(slave_fd, &tty);
    cfmakeraw(&tty);
    tcsetattr(slave_fd, TCSAFLUSH, &tty);
    const char* name = ptsname(master_fd);
    const std::string pty_name = name ? name : "";
    // With our own slave descriptor closed, POLLHUP on the master tells whether somebody else has
    // it open. The name was copied first, because ptsname() returns a static buffer.
    close(slave_fd);
    fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    const int flags = fcntl(master_fd, F_GETFL);
    if (flags < 0 || fcntl(master_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
        close(master_fd);
        return;
    }
    chr->filename = "pty:" + pty_name;
    print_fmt("char device redirected to %s (label %s)\n", pty_name.c_str(), chr->label.c_str());
    s->ioc = zio_channel_file_new_fd(master_fd);
    zio_channel_set_name(s->ioc, "chardev-pty-" + chr->label);
    s->connected = 0;
    *be_opened = false;
}

void char_pty_finalize(PtyChardev* s) {
    if (s->ioc) {
        // An open that failed leaves ioc null, and then there is no watch to remove.
        zova_chr_remove_fd_watch(s);
        s->connected = 0;
    }
    object_unref(s->ioc);
    pty_chr_timer_cancel(s);
    zova_chr_be_event(s, CHAR_EVENT_CLOSED);
}

void char_pty_class_init(ChardevClass* cc) {
    cc->open = char_pty_open;
    cc->chr_write = char_pty_chr_write;
    cc->chr_update_read_handler = pty_chr_update_read_handler;
    cc->chr_add_watch = pty_chr_add_watch;
}

const TypeRegistration<PtyChardev> char_pty_type{{
    .name = TYPE_CHARDEV_PTY,
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_pty_finalize>,
    .class_init = hook<char_pty_class_init>,
}};

}  // namespace
}  // namespace zova
