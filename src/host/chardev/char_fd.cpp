// The descriptor back ends: the shared base, files, pipes and standard input and output.

#include "host/chardev/char_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/async/aio_wait.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/process.h"
#include "host/chardev/char_io.h"
#include "host/chardev/char_mux.h"
#include "host/io/channel_file.h"

namespace zova {
namespace {

struct FDSource {
    GSource parent;
    GIOCondition cond;
};

gboolean fd_source_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<FDSource*>(source)->cond != 0;
}

gboolean fd_source_check(GSource* source) { return reinterpret_cast<FDSource*>(source)->cond != 0; }

gboolean fd_source_dispatch(GSource* source, GSourceFunc callback, gpointer user_data) {
    auto* src = reinterpret_cast<FDSource*>(source);
    const auto func = reinterpret_cast<FEWatchFunc>(reinterpret_cast<void (*)()>(callback));
    gboolean ret = TRUE;
    if (src->cond) {
        ret = func(nullptr, src->cond, user_data);
        src->cond = GIOCondition(0);
    }
    return ret;
}

GSourceFuncs fd_source_funcs{fd_source_prepare, fd_source_check, fd_source_dispatch, nullptr, {}, {}};

gboolean child_func(ZIOChannel*, GIOCondition cond, FDSource* parent) {
    parent->cond = GIOCondition(parent->cond | cond);
    return TRUE;
}

GSource* fd_chr_add_watch(Chardev* chr, GIOCondition cond) {
    FdChardev* s = FD_CHARDEV(chr);
    GSource* source = g_source_new(&fd_source_funcs, sizeof(FDSource));
    reinterpret_cast<FDSource*>(source)->cond = GIOCondition(0);
    auto add_child = [&](ZIOChannel* ioc, GIOCondition child_cond) {
        GSource* child = zio_channel_create_watch(ioc, child_cond);
        g_source_set_callback(child, zio_source_func(hook<child_func>), source, nullptr);
        g_source_add_child_source(source, child);
        g_source_unref(child);
    };
    if (s->ioc_out) {
        add_child(s->ioc_out, GIOCondition(cond & ~G_IO_IN));
    }
    if (s->ioc_in) {
        add_child(s->ioc_in, GIOCondition(cond & ~G_IO_OUT));
    }
    return source;
}

int fd_chr_read_poll(FdChardev* s) {
    s->max_size = zova_chr_be_can_write(s);
    return s->max_size;
}

gboolean fd_chr_read(ZIOChannel* chan, GIOCondition, Chardev* chr) {
    FdChardev* s = FD_CHARDEV(chr);
    const int len = std::min(s->max_size, CHR_READ_BUF_LEN);
    if (len == 0) {
        return TRUE;
    }
    uint8_t buf[CHR_READ_BUF_LEN];
    const ssize_t ret = zio_channel_read(chan, buf, size_t(len), nullptr);
    if (ret == 0 || (ret < 0 && ret != ZIO_CHANNEL_ERR_BLOCK)) {
        // End of file, or a hard error (EIO from a terminal that hung up) that would fire again at once.
        zova_chr_remove_fd_watch(chr);
        zova_chr_be_event(chr, CHAR_EVENT_CLOSED);
        return FALSE;
    }
    if (ret > 0) {
        zova_chr_be_write(chr, buf, int(ret));
    }
    return TRUE;
}

int fd_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    FdChardev* s = FD_CHARDEV(chr);
    if (!s->ioc_out) {
        return -1;
    }
    return io_channel_send(s->ioc_out, buf, size_t(len));
}

void fd_chr_update_read_handler(Chardev* chr) {
    FdChardev* s = FD_CHARDEV(chr);
    zova_chr_remove_fd_watch(chr);
    if (s->ioc_in) {
        chr->gsource = io_add_watch_poll(chr, s->ioc_in, hook<fd_chr_read_poll>, hook<fd_chr_read>, chr, chr->gcontext);
    }
}

void char_fd_finalize(FdChardev* s) {
    zova_chr_remove_fd_watch(s);
    object_unref(s->ioc_in);
    object_unref(s->ioc_out);
    zova_chr_be_event(s, CHAR_EVENT_CLOSED);
}

void char_fd_class_init(ChardevClass* cc) {
    cc->chr_add_watch = fd_chr_add_watch;
    cc->chr_write = fd_chr_write;
    cc->chr_update_read_handler = fd_chr_update_read_handler;
}

const TypeRegistration<FdChardev> char_fd_type{{
    .name = TYPE_CHARDEV_FD,
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_fd_finalize>,
    .abstract = true,
    .class_init = hook<char_fd_class_init>,
}};

ZIOChannel* named_file_channel(int fd, std::string_view prefix, const std::string& label) {
    ZIOChannel* ioc = zio_channel_file_new_fd(fd);
    zio_channel_set_name(ioc, std::string(prefix) + label);
    return ioc;
}

// Files.

void zova_chr_parse_file_out(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* path = zova_opt_value(opts, "path");
    if (!path) {
        error_set_msg(errp, "chardev: file: no filename given");
        return;
    }
    ChardevFile file;
    zova_chr_parse_common(opts, &file);
    file.out = path;
    file.append = zova_opt_bool_value(opts, "append", false);
    backend->type = CHARDEV_BACKEND_KIND_FILE;
    backend->u = std::move(file);
}

void zova_chr_open_file_out(Chardev* chr, ChardevBackend* backend, bool*, Error** errp) {
    const ChardevFile& file = backend->u.get<ChardevFile>();
    int flags = O_WRONLY | O_CREAT;
    flags |= file.append.value_or(false) ? O_APPEND : O_TRUNC;
    const int out = zmp_chardev_open_file_source(file.out.c_str(), flags, errp);
    if (out < 0) {
        return;
    }
    int in = -1;
    if (file.in) {
        in = zmp_chardev_open_file_source(file.in->c_str(), O_RDONLY, errp);
        if (in < 0) {
            zova_close_fd(out);
            return;
        }
    }
    zova_chr_open_fd(chr, in, out);
}

void char_file_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_file_out;
    cc->open = zova_chr_open_file_out;
}

const TypeRegistration<FdChardev> char_file_type{{
    .name = "chardev-file",
    .parent = TYPE_CHARDEV_FD,
    .class_init = hook<char_file_class_init>,
}};

// Pipes.

/// A "/dev/fdset/" name takes a descriptor of that set.
int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = zova_open_plain(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void zova_chr_parse_pipe(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* device = zova_opt_value(opts, "path");
    if (!device) {
        error_set_msg(errp, "chardev: pipe: no device path given");
        return;
    }
    ChardevHostdev dev;
    zova_chr_parse_common(opts, &dev);
    dev.device = device;
    backend->type = CHARDEV_BACKEND_KIND_PIPE;
    backend->u = std::move(dev);
}

void zova_chr_open_pipe(Chardev* chr, ChardevBackend* backend, bool*, Error** errp) {
    const char* filename = backend->u.get<ChardevHostdev>().device.c_str();
    int fd_in = open_retrying(string_printf("%s.in", filename).c_str(), O_RDWR);
    int fd_out = open_retrying(string_printf("%s.out", filename).c_str(), O_RDWR);
    if (fd_in < 0 || fd_out < 0) {
        if (fd_in >= 0) {
            zova_close_fd(fd_in);
        }
        if (fd_out >= 0) {
            zova_close_fd(fd_out);
        }
        fd_in = fd_out = open_retrying(filename, O_RDWR);
        if (fd_in < 0) {
            error_set_file_open_failed(errp, errno, filename);
            return;
        }
    }
    zova_chr_open_fd(chr, fd_in, fd_out);
}

void char_pipe_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_pipe;
    cc->open = zova_chr_open_pipe;
}

const TypeRegistration<FdChardev> char_pipe_type{{
    .name = "chardev-pipe",
    .parent = TYPE_CHARDEV_FD,
    .class_init = hook<char_pipe_class_init>,
}};

// Standard input and output. Only one chardev per run may have them.

bool stdio_in_use;
const Chardev* stdio_owner;  ///< The chardev whose open took over the terminal.
int stdio_fcntl_saved;
termios oldtty;
bool stdio_echo_state;
bool stdio_allow_signal;
bool stdio_opened_by_me_registered;

void zova_chr_set_echo_stdio(Chardev*, bool echo) {
    stdio_echo_state = echo;
    termios tty = oldtty;
    if (!echo) {
        tty.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        tty.c_oflag |= OPOST;
        tty.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
        tty.c_cflag &= ~tcflag_t(CSIZE | PARENB);
        tty.c_cflag |= CS8;
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
    }
    if (!stdio_allow_signal) {
        tty.c_lflag &= ~tcflag_t(ISIG);
    }
    tcsetattr(0, TCSANOW, &tty);
}

void term_exit() {
    if (stdio_in_use) {
        tcsetattr(0, TCSANOW, &oldtty);
        fcntl(0, F_SETFL, stdio_fcntl_saved);
    }
}

void term_stdio_handler(int) {
    // The shell resets the terminal when it stops us and continues us again.
    zova_chr_set_echo_stdio(nullptr, stdio_echo_state);
}

void zova_chr_parse_stdio(ZovaOpts* opts, ChardevBackend* backend, Error**) {
    ChardevStdio stdio;
    zova_chr_parse_common(opts, &stdio);
    stdio.signal = zova_opt_bool_value(opts, "signal", true);
    backend->type = CHARDEV_BACKEND_KIND_STDIO;
    backend->u = std::move(stdio);
}

void zova_chr_open_stdio(Chardev* chr, ChardevBackend* backend, bool*, Error** errp) {
    const ChardevStdio& opts = backend->u.get<ChardevStdio>();
    if (process_is_daemonized()) {
        error_set_msg(errp, "cannot use stdio with -daemonize");
        return;
    }
    if (stdio_in_use) {
        error_set_msg(errp, "cannot use stdio by multiple character devices");
        return;
    }
    stdio_in_use = true;
    stdio_owner = chr;
    stdio_fcntl_saved = fcntl(0, F_GETFL);
    tcgetattr(0, &oldtty);
    if (fcntl(0, F_SETFL, stdio_fcntl_saved | O_NONBLOCK) < 0) {
        error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
        return;
    }
    if (!stdio_opened_by_me_registered) {
        atexit(term_exit);
        stdio_opened_by_me_registered = true;
    }
    struct sigaction act {};
    act.sa_handler = term_stdio_handler;
    sigaction(SIGCONT, &act, nullptr);
    zova_chr_open_fd(chr, 0, 1);
    stdio_allow_signal = !opts.signal || *opts.signal;
    zova_chr_set_echo_stdio(chr, false);
}

}  // namespace

bool zova_chr_is_stdio(Chardev* chr) {
    if (auto* mux = object_dynamic_cast<MuxChardev>(chr, TYPE_CHARDEV_MUX)) {
        chr = mux->chr.chr;
    }
    return chr && stdio_owner == chr;
}

namespace {

void char_stdio_finalize(FdChardev* s) {
    // A refused open took nothing over, and must not reset the terminal of the chardev that did.
    if (s == stdio_owner) {
        term_exit();
    }
}

void char_stdio_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_stdio;
    cc->open = zova_chr_open_stdio;
    cc->chr_set_echo = zova_chr_set_echo_stdio;
}

const TypeRegistration<FdChardev> char_stdio_type{{
    .name = "chardev-stdio",
    .parent = TYPE_CHARDEV_FD,
    .instance_finalize = hook<char_stdio_finalize>,
    .class_init = hook<char_stdio_class_init>,
}};

}  // namespace

void zova_chr_open_fd(Chardev* chr, int fd_in, int fd_out) {
    FdChardev* s = FD_CHARDEV(chr);
    if (fd_out >= 0) {
        zova_try_set_nonblock(fd_out);
    }
    if (fd_out == fd_in && fd_in >= 0) {
        s->ioc_in = named_file_channel(fd_in, "chardev-file-", chr->label);
        s->ioc_out = ZIO_CHANNEL(object_ref(s->ioc_in));
        return;
    }
    if (fd_in >= 0) {
        s->ioc_in = named_file_channel(fd_in, "chardev-file-in-", chr->label);
    }
    if (fd_out >= 0) {
        s->ioc_out = named_file_channel(fd_out, "chardev-file-out-", chr->label);
    }
}

void zova_chr_stdio_restore_terminal() { term_exit(); }

int zmp_chardev_open_file_source(const char* src, int flags, Error** errp) {
    // A FIFO that nobody reads yet keeps the open waiting.
    const int fd = aio_wait_open(src, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_set_file_open_failed(errp, errno, src);
    }
    return fd;
}

}  // namespace zova
