// Character devices: byte-stream back ends (stdio, files, pipes, terminals, sockets, ring buffers, a
// multiplexer) that device models, the monitor and other users reach through a CharFrontEnd.
//
// Chardevs are made, changed and removed in the main thread under the big lock. Writes may come from any
// thread: chr_write_lock serialises the back end's chr_write and the log file. Input and events are delivered
// in the thread that runs the chardev's gcontext, the main loop unless a front end chose another.

#pragma once

#include <glib.h>

#include <cstdint>
#include <string>

#include "base/async/mutex.h"
#include "base/zom/object.h"
#include "schema/char.h"

namespace zova {

struct CharFrontEnd;
struct Error;
struct ZovaOpts;
struct ZovaOptsGroup;

inline constexpr char TYPE_CHARDEV[] = "chardev";
inline constexpr char TYPE_CHARDEV_NULL[] = "chardev-null";
inline constexpr char TYPE_CHARDEV_MUX[] = "chardev-mux";
inline constexpr char TYPE_CHARDEV_RINGBUF[] = "chardev-ringbuf";
inline constexpr char TYPE_CHARDEV_PTY[] = "chardev-pty";
inline constexpr char TYPE_CHARDEV_SOCKET[] = "chardev-socket";
inline constexpr char TYPE_CHARDEV_UDP[] = "chardev-udp";

/// The largest block that a back end reads in one go.
inline constexpr int CHR_READ_BUF_LEN = 4096;

enum CharEvent {
    CHAR_EVENT_BREAK = 0,
    CHAR_EVENT_OPENED = 1,
    CHAR_EVENT_MUX_IN = 2,
    CHAR_EVENT_MUX_OUT = 3,
    CHAR_EVENT_CLOSED = 4,
};

enum ChardevFeature {
    ZOVA_CHAR_FEATURE_RECONNECTABLE = 0,
    ZOVA_CHAR_FEATURE_FD_PASS = 1,
    ZOVA_CHAR_FEATURE_REPLAY = 2,
    /// The chardev can run in a main context other than the default one.
    ZOVA_CHAR_FEATURE_GCONTEXT = 3,
};

// Requests of chr_ioctl and zova_chr_fe_ioctl.
enum CharIoctl {
    CHAR_IOCTL_SERIAL_SET_PARAMS = 1,
    CHAR_IOCTL_SERIAL_SET_BREAK = 2,
    CHAR_IOCTL_PP_READ_DATA = 3,
    CHAR_IOCTL_PP_WRITE_DATA = 4,
    CHAR_IOCTL_PP_READ_CONTROL = 5,
    CHAR_IOCTL_PP_WRITE_CONTROL = 6,
    CHAR_IOCTL_PP_READ_STATUS = 7,
    CHAR_IOCTL_PP_EPP_READ_ADDR = 8,
    CHAR_IOCTL_PP_EPP_READ = 9,
    CHAR_IOCTL_PP_EPP_WRITE_ADDR = 10,
    CHAR_IOCTL_PP_EPP_WRITE = 11,
    CHAR_IOCTL_PP_DATA_DIR = 12,
    CHAR_IOCTL_SERIAL_SET_TIOCM = 13,
    CHAR_IOCTL_SERIAL_GET_TIOCM = 14,
};

// Modem lines, as the host's TIOCM bits.
inline constexpr int CHAR_TIOCM_DTR = 0x002;
inline constexpr int CHAR_TIOCM_RTS = 0x004;
inline constexpr int CHAR_TIOCM_CTS = 0x020;
inline constexpr int CHAR_TIOCM_CAR = 0x040;
inline constexpr int CHAR_TIOCM_RI = 0x080;
inline constexpr int CHAR_TIOCM_DSR = 0x100;

struct SerialSetParams {
    int speed;
    int parity;  ///< 'N', 'E' or 'O'.
    int data_bits;
    int stop_bits;
};

struct ParallelIOArg {
    void* buffer;
    int count;
};

struct Chardev : Object {
    ZovaMutex chr_write_lock;
    CharFrontEnd* fe = nullptr;  ///< For a multiplexer, the one with the focus.
    std::string label;
    std::string filename;
    int logfd = -1;
    int be_open = 0;
    /// A replacement made by chardev-change, and the one it replaces, leave the yank instance alone.
    bool handover_yank_instance = false;
    GSource* gsource = nullptr;        ///< The read watch.
    GMainContext* gcontext = nullptr;  ///< Null: the default context.
    uint64_t features = 0;
};

/// A null hook means that the back end does not do it.
struct ChardevClass : ObjectClass {
    bool internal = false;  ///< Users cannot create it.
    bool supports_yank = false;
    void (*parse)(ZovaOpts* opts, ChardevBackend* backend, Error** errp) = nullptr;
    /// `*be_opened` comes preset to true; a back end that announces itself later clears it.
    void (*open)(Chardev* chr, ChardevBackend* backend, bool* be_opened, Error** errp) = nullptr;
    /// Bytes taken, or -1 with errno (EAGAIN when it would block).
    int (*chr_write)(Chardev* chr, const uint8_t* buf, int len) = nullptr;
    int (*chr_sync_read)(Chardev* chr, uint8_t* buf, int len) = nullptr;
    GSource* (*chr_add_watch)(Chardev* chr, GIOCondition cond) = nullptr;
    void (*chr_update_read_handler)(Chardev* chr) = nullptr;
    /// 0, or a negative errno; -ENOTSUP for a request that it does not know.
    int (*chr_ioctl)(Chardev* chr, int cmd, void* arg) = nullptr;
    int (*get_msgfds)(Chardev* chr, int* fds, int num) = nullptr;
    int (*set_msgfds)(Chardev* chr, int* fds, int num) = nullptr;
    int (*chr_add_client)(Chardev* chr, int fd) = nullptr;
    int (*chr_wait_connected)(Chardev* chr, Error** errp) = nullptr;
    void (*chr_disconnect)(Chardev* chr) = nullptr;
    void (*chr_accept_input)(Chardev* chr) = nullptr;
    void (*chr_set_echo)(Chardev* chr, bool echo) = nullptr;
    void (*chr_set_fe_open)(Chardev* chr, int fe_open) = nullptr;
    void (*chr_be_event)(Chardev* chr, CharEvent event) = nullptr;
};

inline constexpr ObjectCast<Chardev> CHARDEV{TYPE_CHARDEV};
inline constexpr ClassCast<ChardevClass> CHARDEV_CLASS{TYPE_CHARDEV};
inline constexpr ClassOf<ChardevClass> CHARDEV_GET_CLASS{TYPE_CHARDEV};

/// The "chardev" option group.
extern ZovaOptsGroup zova_chardev_opts;

// Creation and lookup. The legacy forms report their errors themselves and return null.

Chardev* zova_chr_new(const char* label, const char* text, GMainContext* context);
/// Also takes the "mon:" prefix, which puts a human monitor on a multiplexer.
Chardev* zova_chr_new_mux_mon(const char* label, const char* text, GMainContext* context);
Chardev* zova_chr_new_noreplay(const char* label, const char* text, bool permit_mux_mon, GMainContext* context);
/// The legacy one-string syntax of -serial, -monitor and the like, as a set of the "chardev" group.
ZovaOpts* zova_chr_parse_compat(const char* label, const char* text, bool permit_mux_mon);
Chardev* zova_chr_new_from_opts(ZovaOpts* opts, GMainContext* context, Error** errp);
bool zova_chr_parse_opts(ZovaOpts* opts, ChardevBackend* backend, Error** errp);
void zova_chr_parse_common(ZovaOpts* opts, ChardevCommon* common);
/// Adds the chardev under "/chardevs"; a null id is generated.
Chardev* zova_chardev_new(const char* id, const char* type_name, ChardevBackend* backend, GMainContext* context,
                          Error** errp);
Chardev* zova_chr_find(std::string_view id);
bool zova_chr_has_feature(const Chardev* chr, ChardevFeature feature);
void zova_chr_set_feature(Chardev* chr, ChardevFeature feature);
/// For a back end that finds out only when it opens that it lacks a feature of its class.
void zova_chr_clear_feature(Chardev* chr, ChardevFeature feature);
/// Releases every chardev, at exit.
void zova_chr_cleanup();

/// Through which the front end and the back ends write: once, or all of it (retrying while it would block).
int zova_chr_write(Chardev* chr, const uint8_t* buf, int len, bool write_all);
/// Whether record/replay takes this chardev's input and write results.
bool zova_chr_replay(const Chardev* chr);

// What back ends call.

void zova_chr_be_event(Chardev* chr, CharEvent event);
int zova_chr_be_can_write(Chardev* chr);
void zova_chr_be_write(Chardev* chr, const uint8_t* buf, int len);
void zova_chr_be_write_impl(Chardev* chr, const uint8_t* buf, int len);
void zova_chr_be_update_read_handlers(Chardev* chr, GMainContext* context);
int zova_chr_add_client(Chardev* chr, int fd);
int zova_chr_wait_connected(Chardev* chr, Error** errp);
/// A one-shot or repeating timeout in the chardev's context; the caller owns the returned reference.
GSource* zova_chr_timeout_add_ms(Chardev* chr, guint ms, GSourceFunc func, void* opaque);

/// What a chardev given by a legacy string with "mon:" or mux=on needs: a human monitor on it. The monitor
/// fills this in; until then such a request fails.
struct ChardevMonitorHooks {
    bool (*hmp_create)(Chardev* chr, bool use_readline, Error** errp) = nullptr;
};
extern ChardevMonitorHooks chardev_monitor_hooks;

/// Filled by record/replay while it records or replays; only then are they called, for the chardevs that have
/// ZOVA_CHAR_FEATURE_REPLAY.
struct ChardevReplayHooks {
    void (*driver_add)(Chardev* chr) = [](Chardev*) {};
    /// Queues input from the host, to be delivered when the log says.
    void (*input_record)(Chardev* chr, const uint8_t* buf, int len) = nullptr;
    /// Whether input queued that way has yet to reach the front end, which until then takes no more.
    bool (*input_pending)(const Chardev* chr) = nullptr;
    void (*write_event_save)(int result, int offset) = nullptr;
    void (*write_event_load)(int* result, int* offset) = nullptr;
    void (*read_all_save_error)(int result) = nullptr;
    void (*read_all_save_buf)(const uint8_t* buf, int len) = nullptr;
    /// Fills `buf` from the log; returns the count or the logged error.
    int (*read_all_load)(uint8_t* buf, int len) = nullptr;
};
extern ChardevReplayHooks chardev_replay_hooks;

}  // namespace zova
