// Host serial and parallel ports: a serial device moves bytes like any descriptor and takes the guest UART's
// line settings, breaks and modem lines; a ppdev parallel port gives register-level access only.

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "host/chardev/char_fd.h"
#include "host/chardev/parport_host.h"
#include "host/io/channel_file.h"

namespace zova {

// Connects a character device to a host serial line or to a ppdev parallel port. The serial type
// builds on the descriptor back end for its data and adds an ioctl hook that turns the guest's
// line settings, breaks and modem lines into termios and tty calls. The parallel type has no data
// stream: pp_ioctl maps register accesses to ppdev requests, made through this replaceable table
// so that the port can be simulated. A port is claimed at open, switched between transfer modes as
// requests need, and released at finalization. A replacement ioctl has to set errno on failure,
// since opening reports it.
ParportOps parport_ops = {
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    .read = ::read,
    .write = ::write,
};

namespace {

// Paired by index with serial_speeds and sorted upwards; serial_speed takes the first match, so a
// rate out of order would hide later ones.
constexpr int serial_rates[] = {50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
                                2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
                                576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr speed_t serial_speeds[] = {B50,      B75,      B110,     B134,     B150,     B200,    B300,     B600,
                                     B1200,    B1800,    B2400,    B4800,    B9600,    B19200,  B38400,   B57600,
                                     B115200,  B230400,  B460800,  B500000,  B576000,  B921600, B1000000, B1152000,
                                     B1500000, B2000000, B2500000, B3000000, B3500000, B4000000};
static_assert(std::size(serial_rates) == std::size(serial_speeds));

/// The standard rate for a guest's rate: the first one at least ten elevenths of it.
speed_t serial_speed(int speed) {
    // Scaled in 64 bits: a rate of a few hundred million would wrap an int and look like the slowest.
    const int64_t wanted = int64_t(speed) * 10 / 11;
    // A guest's 10000 gives wanted = 9090, so 9600 is chosen although it is a little slower.
    // 5000000 gives 4545454, which is above the whole table, and falls through to 115200.
    for (size_t i = 0; i < std::size(serial_rates); i++) {
        if (serial_rates[i] >= wanted) {
            return serial_speeds[i];
        }
    }
    return B115200;
}

// Takes parity as the letter 'E' or 'O', with anything else meaning none. Data bits other than 5,
// 6 and 7 give 8, and stop bits other than 2 give one.
void tty_serial_init(int fd, int speed, int parity, int data_bits, int stop_bits) {
    termios tty;
    tcgetattr(fd, &tty);
    const speed_t spd = serial_speed(speed);
    cfsetispeed(&tty, spd);
    cfsetospeed(&tty, spd);
    // The host's terminal processing is switched off, so that control characters, carriage returns
    // and XON/XOFF bytes reach the guest as plain data.
    tty.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tty.c_oflag &= ~tcflag_t(OPOST);
    tty.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
    // The size, parity and stop bits are cleared before new ones are set; otherwise an earlier
    // setting would be mixed into the new one.
    tty.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CRTSCTS | CSTOPB);
    switch (data_bits) {
    case 5: tty.c_cflag |= CS5; break;
    case 6: tty.c_cflag |= CS6; break;
    case 7: tty.c_cflag |= CS7; break;
    default: tty.c_cflag |= CS8; break;
    }
    if (parity == 'E') {
        tty.c_cflag |= PARENB;
    } else if (parity == 'O') {
        tty.c_cflag |= PARENB | PARODD;
    }
    if (stop_bits == 2) {
        tty.c_cflag |= CSTOPB;
    }
    tcsetattr(fd, TCSANOW, &tty);
}

// The modem lines that the guest may see or set. The bits are copied to and from TIOCMGET and
// TIOCMSET values without conversion, so the CHAR_TIOCM_ constants have to equal the host's.
constexpr int TIOCM_LINES =
    CHAR_TIOCM_CTS | CHAR_TIOCM_CAR | CHAR_TIOCM_DSR | CHAR_TIOCM_RI | CHAR_TIOCM_DTR | CHAR_TIOCM_RTS;

int tty_serial_ioctl(Chardev* chr, int cmd, void* arg) {
    const int fdin = ZIO_CHANNEL_FILE(FD_CHARDEV(chr)->ioc_in)->fd;
    switch (cmd) {
    case CHAR_IOCTL_SERIAL_SET_PARAMS: {
        const auto* ssp = static_cast<SerialSetParams*>(arg);
        tty_serial_init(fdin, ssp->speed, ssp->parity, ssp->data_bits, ssp->stop_bits);
        return 0;
    }
    case CHAR_IOCTL_SERIAL_SET_BREAK:
        // A zero argument needs no action, because tcsendbreak() ends the break by itself.
        if (*static_cast<int*>(arg)) {
            tcsendbreak(fdin, 1);
        }
        return 0;
    case CHAR_IOCTL_SERIAL_GET_TIOCM: {
        int sarg = 0;
        ioctl(fdin, TIOCMGET, &sarg);
        *static_cast<int*>(arg) = sarg & TIOCM_LINES;
        return 0;
    }
    case CHAR_IOCTL_SERIAL_SET_TIOCM: {
        const int sarg = *static_cast<int*>(arg);
        int targ = 0;
        ioctl(fdin, TIOCMGET, &targ);
        // Bits outside TIOCM_LINES keep the host's value, and those inside come from the guest: a
        // line that is missing from sarg is switched off.
        targ = (targ & ~TIOCM_LINES) | (sarg & TIOCM_LINES);
        ioctl(fdin, TIOCMSET, &targ);
        return 0;
    }
    default: return -ENOTSUP;
    }
}

void zova_chr_parse_serial(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* device = zova_opt_value(opts, "path");
    if (!device) {
        error_set_msg(errp, "chardev: serial/tty: no device path given");
        return;
    }
    ChardevHostdev dev;
    zova_chr_parse_common(opts, &dev);
    dev.device = device;
    backend->type = CHARDEV_BACKEND_KIND_SERIAL;
    backend->u = std::move(dev);
}

void zmp_chardev_open_serial(Chardev* chr, ChardevBackend* backend, bool*, Error** errp) {
    const ChardevHostdev& serial = backend->u.get<ChardevHostdev>();
    // O_NONBLOCK at open keeps a tty without a carrier signal from blocking the program here.
    const int fd = zmp_chardev_open_file_source(serial.device.c_str(), O_RDWR | O_NONBLOCK, errp);
    if (fd < 0) {
        return;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
        zova_close_fd(fd);
        return;
    }
    // Starting values, 115200 baud with 8 data bits, no parity and one stop bit, until
    // CHAR_IOCTL_SERIAL_SET_PARAMS brings the guest's own.
    tty_serial_init(fd, 115200, 'N', 8, 1);
    // One descriptor serves both directions, which is why tty_serial_ioctl can apply settings
    // through ioc_in alone.
    zova_chr_open_fd(chr, fd, fd);
}

void char_serial_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_serial;
    cc->open = zmp_chardev_open_serial;
    cc->chr_ioctl = tty_serial_ioctl;
}

const TypeRegistration<FdChardev> char_serial_type{{
    .name = "chardev-serial",
    .parent = TYPE_CHARDEV_FD,
    .class_init = hook<char_serial_class_init>,
}};

// The parallel port.

struct ParallelChardev : Chardev {
    // Stays -1 until the port has been claimed, which is how char_parallel_finalize knows whether
    // there is anything to release.
    int fd = -1;
    // The mode last set on the port, kept so that pp_hw_mode can skip the ioctl when nothing
    // changes.
    int mode = 0;
};

inline constexpr ObjectCast<ParallelChardev> PARALLEL_CHARDEV{"chardev-parallel"};

// The cached mode changes only after the ioctl has succeeded, so a failed switch is tried again at
// the next request.
bool pp_hw_mode(ParallelChardev* s, int mode) {
    if (s->mode == mode) {
        return true;
    }
    if (parport_ops.ioctl(s->fd, PPSETMODE, &mode) < 0) {
        return false;
    }
    s->mode = mode;
    return true;
}

int pp_epp(ParallelChardev* s, int mode, ParallelIOArg* parg, bool write) {
    if (!pp_hw_mode(s, mode)) {
        // Nothing was moved: a reader must not take an unfilled buffer for data.
        return -EIO;
    }
    const ssize_t n = write ? parport_ops.write(s->fd, parg->buffer, size_t(parg->count))
                            : parport_ops.read(s->fd, parg->buffer, size_t(parg->count));
    // A short transfer is reported as a failure too: 3 bytes moved out of 4 gives -EIO.
    return n == parg->count ? 0 : -EIO;
}

int pp_ioctl(Chardev* chr, int cmd, void* arg) {
    ParallelChardev* s = PARALLEL_CHARDEV(chr);
    const int fd = s->fd;
    uint8_t b;
    switch (cmd) {
    case CHAR_IOCTL_PP_READ_DATA:
        if (parport_ops.ioctl(fd, PPRDATA, &b) < 0) {
            return -ENOTSUP;
        }
        *static_cast<uint8_t*>(arg) = b;
        return 0;
    case CHAR_IOCTL_PP_WRITE_DATA:
        b = *static_cast<uint8_t*>(arg);
        return parport_ops.ioctl(fd, PPWDATA, &b) < 0 ? -ENOTSUP : 0;
    case CHAR_IOCTL_PP_READ_CONTROL:
        if (parport_ops.ioctl(fd, PPRCONTROL, &b) < 0) {
            return -ENOTSUP;
        }
        // The host gives only the low bits, and no data direction.
        *static_cast<uint8_t*>(arg) = b | 0xc0;
        return 0;
    case CHAR_IOCTL_PP_WRITE_CONTROL:
        b = *static_cast<uint8_t*>(arg);
        return parport_ops.ioctl(fd, PPWCONTROL, &b) < 0 ? -ENOTSUP : 0;
    case CHAR_IOCTL_PP_READ_STATUS:
        if (parport_ops.ioctl(fd, PPRSTATUS, &b) < 0) {
            return -ENOTSUP;
        }
        *static_cast<uint8_t*>(arg) = b;
        return 0;
    // Here the argument is an int, passed straight to the driver, while the register requests
    // around it carry a single byte.
    case CHAR_IOCTL_PP_DATA_DIR: return parport_ops.ioctl(fd, PPDATADIR, static_cast<int*>(arg)) < 0 ? -ENOTSUP : 0;
    // Address and data cycles differ in the IEEE1284_ADDR flag, so alternating between them
    // changes the port's mode at each switch.
    case CHAR_IOCTL_PP_EPP_READ_ADDR:
        return pp_epp(s, IEEE1284_MODE_EPP | IEEE1284_ADDR, static_cast<ParallelIOArg*>(arg), false);
    case CHAR_IOCTL_PP_EPP_READ: return pp_epp(s, IEEE1284_MODE_EPP, static_cast<ParallelIOArg*>(arg), false);
    case CHAR_IOCTL_PP_EPP_WRITE_ADDR:
        return pp_epp(s, IEEE1284_MODE_EPP | IEEE1284_ADDR, static_cast<ParallelIOArg*>(arg), true);
    case CHAR_IOCTL_PP_EPP_WRITE: return pp_epp(s, IEEE1284_MODE_EPP, static_cast<ParallelIOArg*>(arg), true);
    default: return -ENOTSUP;
    }
}

void zova_chr_parse_parallel(ZovaOpts* opts, ChardevBackend* backend, Error** errp) {
    const char* device = zova_opt_value(opts, "path");
    if (!device) {
        error_set_msg(errp, "chardev: parallel: no device path given");
        return;
    }
    ChardevHostdev dev;
    zova_chr_parse_common(opts, &dev);
    dev.device = device;
    backend->type = CHARDEV_BACKEND_KIND_PARALLEL;
    backend->u = std::move(dev);
}

void zova_chr_open_pp_fd(Chardev* chr, ChardevBackend* backend, bool*, Error** errp) {
    const ChardevHostdev& parallel = backend->u.get<ChardevHostdev>();
    const int fd = zmp_chardev_open_file_source(parallel.device.c_str(), O_RDWR, errp);
    if (fd < 0) {
        return;
    }
    // Claiming doubles as the test that the path is a ppdev device. s->fd is still -1 on failure,
    // so the descriptor is closed here and finalization leaves it alone.
    if (parport_ops.ioctl(fd, PPCLAIM, nullptr) < 0) {
        error_set_errno_msg(errp, errno, "not a parallel port");
        zova_close_fd(fd);
        return;
    }
    ParallelChardev* s = PARALLEL_CHARDEV(chr);
    s->fd = fd;
    // Recorded without an ioctl, as the mode in which a newly claimed port is taken to be. The
    // first EPP request therefore does a real switch.
    s->mode = IEEE1284_MODE_COMPAT;
}

void char_parallel_finalize(ParallelChardev* s) {
    // Only a port that this chardev claimed is handed back.
    if (s->fd >= 0) {
        // The mode is restored while the port is still claimed, because ppdev refuses mode changes
        // after the release.
        pp_hw_mode(s, IEEE1284_MODE_COMPAT);
        parport_ops.ioctl(s->fd, PPRELEASE, nullptr);
        zova_close_fd(s->fd);
    }
    zova_chr_be_event(s, CHAR_EVENT_CLOSED);
}

void char_parallel_class_init(ChardevClass* cc) {
    cc->parse = zova_chr_parse_parallel;
    cc->open = zova_chr_open_pp_fd;
    cc->chr_ioctl = pp_ioctl;
}

const TypeRegistration<ParallelChardev> char_parallel_type{{
    .name = "chardev-parallel",
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<char_parallel_finalize>,
    .class_init = hook<char_parallel_class_init>,
}};

}  // namespace
}  // namespace zova
