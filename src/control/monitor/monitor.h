// The monitor core: the list of monitors, their output buffers, the suspension of their input and the descriptors
// that clients have given them by name. Both kinds of monitor begin with a `Monitor`.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/async/mutex.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_ref.h"
#include "base/util/callback.h"
#include "base/util/intrusive_list.h"
#include "base/util/units.h"
#include "base/util/wipe.h"

using GMainContext = struct _GMainContext;

namespace zova {

struct Chardev;
struct Error;
struct MonitorOptions;
struct ZovaOpts;
struct ZovaOptsGroup;

/// What the character device tells its monitor about the connection.
enum class MonitorChrEvent { Opened, Closed, MuxIn, MuxOut, Break };

/// What a monitor needs of its character device's front end. Tests stand in for it.
class MonitorIo {
public:
    virtual ~MonitorIo() = default;

    /// Writes once without blocking: the number of bytes taken, or -1 with errno (EAGAIN when it would block).
    virtual int write(std::span<const uint8_t> bytes) = 0;
    /// Calls `ready` when the device can take output or has hung up, until it returns false. 0 if it cannot watch.
    virtual unsigned add_out_watch(Callback<bool()> ready) = 0;
    /// The device may hand input to the monitor again.
    virtual void accept_input() = 0;
    /// The descriptor that came with the last message, which the caller then owns, or -1.
    virtual int get_msgfd() = 0;
};

struct MonitorNamedFd {
    std::string fd_name;
    int fd = -1;
};

class Monitor {
public:
    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    /// The kinds free their own state: the line editor, or the protocol's queue and parser.
    virtual ~Monitor();

    /// Called when the input resumes; a human monitor redraws its prompt.
    virtual void input_resumed() {}
    /// Hands input to the monitor's language: the line editor, or the protocol's JSON streamer.
    virtual void take_input(std::span<const uint8_t>) {}
    /// What the kind does when its connection opens, closes or changes.
    virtual void connection_event(MonitorChrEvent) {}
    /// A human monitor without line editing cannot hold back its input.
    virtual bool interactive() const { return true; }

    std::unique_ptr<MonitorIo> front_end;
    /// Human monitors: the connection has been opened and the banner printed.
    int opened_once = 0;
    /// Input is taken only while this is 0.
    std::atomic<int> suspend_count{0};
    bool is_zmp = false;
    /// Output stays in `out_buf` and is never written.
    bool no_flush = false;
    bool use_io_thread = false;
    /// The object path of the monitor's current CPU; empty for none.
    std::string cpu_path;
    ListLink link;

    /// Guards `out_buf`, `out_watch_id`, `mux_away` and `named_fds`.
    ZovaMutex lock;
    /// Newest first.
    std::vector<MonitorNamedFd> named_fds;
    std::string out_buf;
    unsigned out_watch_id = 0;
    /// A multiplexed device has its focus elsewhere: nothing is written meanwhile.
    int mux_away = 0;
    /// The connection has closed: what is buffered was for the client that left. Set without the lock, because
    /// the device reports the close from inside a write that the lock guards.
    std::atomic<bool> discard_out{false};
    /// More output waits for the device than a monitor holds: no input is taken until the client has read most
    /// of it. Changed under `lock`, read without it.
    std::atomic<bool> out_paused{false};
    /// Input that the device delivered after the monitor stopped taking it, which it takes first once it takes
    /// input again; never more than one read. Only the thread that serves the device touches it. It may hold a
    /// password, so it is wiped as it goes.
    WipedString held_input;
    /// The connection closed while input was held: the close takes effect once that input has been taken.
    bool close_pending = false;
    /// What references to the monitor hold; each kind detaches it first as it ends.
    Ref<MonitorAnchor> anchor = make_ref<MonitorAnchor>(this);
};

/// The monitor's start-up, before any monitor exists and once the main loop is set up: the command lists, the
/// core's state and the hooks of the lower layers.
void monitor_setup_command_tables();
void monitor_core_init();
/// Sorts the human monitor's tables and attaches the handlers that components registered.
void hmp_setup_command_tables();

/// The "mon" options, which -mon, -monitor and -zmp fill.
extern ZovaOptsGroup mon_opts;
/// A monitor for every set of them; a bad one ends the program.
void monitor_create_from_options();

/// Creates a monitor from its options: 0, or -1 with an error.
int monitor_init(MonitorOptions* options, bool allow_hmp, Error** errp);
/// The same from one set of the "mon" options.
int monitor_init_from_opts(ZovaOpts* opts, Error** errp);
/// Monitors on a character device, which must have no other front end.
bool monitor_zmp_create(Chardev* chr, bool pretty, Error** errp);
bool monitor_hmp_create(Chardev* chr, bool line_editing, Error** errp);

void monitor_record_init(Monitor* mon, bool is_zmp, bool no_flush, bool use_io_thread);
/// Releases the front end and frees the monitor.
void monitor_record_destroy(Monitor* mon);
/// Takes over `mon`. Once the monitors are torn down it is destroyed at once.
void monitor_list_add(Monitor* mon);
/// Calls `visit` for each listed monitor. The caller holds monitor_core_lock().
void monitor_list_for_each_locked(Callback<void(Monitor*)> visit);
/// Under the core's lock, offers the listed monitors in order to `serve` until it returns true, and then moves
/// that monitor to the end of the list, so that the next scan serves the others first. Whether one was served.
bool monitor_list_take_first(Callback<bool(Monitor*)> serve);
ZovaMutex& monitor_core_lock();

/// The writing half of monitor_flush_out(), for a caller that holds `mon->lock`.
void monitor_flush_out_locked(Monitor* mon);

/// What one read of a monitor's device hands over at most.
inline constexpr int MONITOR_INPUT_CHUNK = 4096;
/// A monitor with more output than this waiting for its device takes no input until no more than
/// MONITOR_OUT_RESUME waits: a client that sends requests and never reads the answers stops being read.
inline constexpr size_t MONITOR_OUT_PAUSE = 1 * MiB;
inline constexpr size_t MONITOR_OUT_RESUME = 256 * KiB;
/// An event is not sent to a monitor that has more than this waiting for its device, so that the events of a
/// client that reads nothing do not pile up without end.
inline constexpr size_t MONITOR_EVENT_BACKLOG_MAX = 4 * MiB;

/// The can-read handler of every monitor's device: up to MONITOR_INPUT_CHUNK bytes, and none while it is
/// suspended, while its output waits or while it still holds input.
int monitor_can_take_input(Monitor* mon);
/// Whether the monitor takes input now: it is neither suspended nor waiting for its output to go.
bool monitor_taking_input(const Monitor* mon);
/// The read handler of every monitor's device: hands the bytes to the monitor one at a time while it takes
/// input, so that it stops at once when a byte suspends it, and holds the rest until it takes input again. A
/// human monitor without line editing takes each read whole.
void monitor_read_input(Monitor* mon, std::span<const uint8_t> bytes);
/// Forgets the input held back, which was for a client that has left.
void monitor_drop_held_input(Monitor* mon);
/// The event handler of every monitor's device. A device delivers what it has read before it reports a close, so
/// a close that comes while the monitor still holds input waits until that input has been taken, and for a
/// protocol monitor until the requests in it have run; a new connection ends the wait, and the input and
/// requests of the one before are dropped then.
void monitor_connection_event(Monitor* mon, MonitorChrEvent event);
/// The bytes of output that wait for the device.
size_t monitor_output_waiting(Monitor* mon);

/// The main context of the thread that serves protocol monitors, or null before the first needs it.
GMainContext* monitor_iothread_context();
/// Calls `run` once in that thread, as a bottom half named `name`.
void monitor_iothread_run(Closure<void()> run, const char* name);

/// Tears every monitor down; at exit, in the main loop.
void monitor_cleanup();

}  // namespace zova
