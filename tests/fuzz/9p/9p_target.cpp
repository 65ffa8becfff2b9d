// The 9P server's messages: the input is a sequence of T-messages that the server is fed directly, through a
// transport of plain memory, over an export folder that the target makes. The configuration is the export's
// security model (none, mapped-xattr, mapped-file, passthrough).
//
// Each message of the input is a byte of flags, a length (2 bytes) and that many bytes of message: its header
// (size, type, tag) and its body. The flags say whether the next message waits for this one's reply (bit 0
// clear), whether the header's size is kept as given (bit 1; else it is the message's length) and how large the
// reply buffer is (bits 2 to 4: as the session's msize allows, or 7, 11, 16, 32, 64, 256 or 4096 bytes). The
// request and reply are each cut into two pieces, so that fields cross the boundary.
//
// After each input every request is answered, the server is reset (its fids clunked, its session forgotten) and
// the export emptied. The export's folder sits in a folder of its own beside a file that nothing may touch:
// anything that appears or changes beside the export is the server reaching outside it, and a finding.

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "hw/9pfs/9p.h"
#include "tests/fuzz/fuzz_target.h"

namespace zova::fuzz {
namespace {

constexpr size_t MAX_MESSAGES = 512;
constexpr int64_t MAX_WAIT_NS = int64_t{3} * 1000 * 1000 * 1000;
constexpr char SENTINEL_TEXT[] = "outside the export\n";

struct Slot {
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    iovec out[2];
    iovec in[2];
    bool pushed = true;
};

struct Server {
    V9fsState state;
    Slot slots[MAX_REQ];
};

Server* server;
// Never destroyed: the process can end from any thread while another still uses it.
std::string& folder = *new std::string;
std::string& export_path = *new std::string;
std::string& sentinel_path = *new std::string;
size_t outstanding = 0;

Slot& slot_of(V9fsPDU* pdu) { return server->slots[pdu->idx]; }

ssize_t transport_vmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap) {
    return v9fs_iov_vmarshal(slot_of(pdu).in, 2, offset, true, fmt, ap);
}

ssize_t transport_vunmarshal(V9fsPDU* pdu, size_t offset, const char* fmt, va_list ap) {
    return v9fs_iov_vunmarshal(slot_of(pdu).out, 2, offset, true, fmt, ap);
}

void transport_init_in(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t) {
    *piov = slot_of(pdu).in;
    *pniov = 2;
}

void transport_init_out(V9fsPDU* pdu, iovec** piov, unsigned* pniov, size_t) {
    *piov = slot_of(pdu).out;
    *pniov = 2;
}

void transport_push(V9fsPDU* pdu) {
    Slot& slot = slot_of(pdu);
    if (slot.pushed) {
        fprintf(stderr, "The server answered request %u twice\n", pdu->idx);
        abort();
    }
    slot.pushed = true;
    outstanding--;
}

void transport_release(V9fsPDU* pdu) {
    // Every input ends with its requests answered before the reset.
    fprintf(stderr, "The server let go of request %u unanswered\n", pdu->idx);
    abort();
}

constexpr V9fsTransport transport = {
    .pdu_vmarshal = transport_vmarshal,
    .pdu_vunmarshal = transport_vunmarshal,
    .init_in_iov_from_pdu = transport_init_in,
    .init_out_iov_from_pdu = transport_init_out,
    .push_and_notify = transport_push,
    .release = transport_release,
};

void split(std::vector<uint8_t>& bytes, iovec* iov, size_t first) {
    first = std::min(first, bytes.size());
    iov[0] = {bytes.data(), first};
    iov[1] = {bytes.data() + first, bytes.size() - first};
}

/// Serves the main loop until `done`, or until the time is up: false then.
template <class Done>
bool serve_until(Done done) {
    const int64_t end = zova_clock_now_ns(ZovaClockType::Realtime) + MAX_WAIT_NS;
    while (!done()) {
        if (zova_clock_now_ns(ZovaClockType::Realtime) > end) {
            return false;
        }
        main_loop_wait(true);
        if (!done()) {
            usleep(50);  // the requests' file-system calls run on worker threads
        }
    }
    return true;
}

// ---- The export ----

bool write_sentinel() {
    FILE* f = fopen(sentinel_path.c_str(), "w");
    if (!f) {
        perror(sentinel_path.c_str());
        return false;
    }
    fputs(SENTINEL_TEXT, f);
    return fclose(f) == 0;
}

/// Removes everything below `dir`, through descriptors, which no path length limits and no link leads astray.
void empty_at(int dir) {
    DIR* listing = fdopendir(dup(dir));
    if (!listing) {
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    closedir(listing);
    for (const std::string& name : names) {
        const int child = openat(dir, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW);
        if (child >= 0) {
            // A folder the input made unreadable or unwritable is emptied all the same.
            fchmod(child, 0700);
            empty_at(child);
            close(child);
            unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dir, name.c_str(), 0);
        }
    }
}

void empty_export() {
    const int dir = open(export_path.c_str(), O_DIRECTORY | O_RDONLY);
    if (dir >= 0) {
        fchmod(dir, 0755);
        empty_at(dir);
        close(dir);
    }
}

/// Whether the export's folder holds only the export and the untouched file.
bool outside_is_untouched(std::string* what) {
    DIR* listing = opendir(folder.c_str());
    if (!listing) {
        *what = "the export's folder has gone";
        return false;
    }
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "export" && name != "outside") {
            *what = "'" + name + "' appeared beside the export";
        }
    }
    closedir(listing);
    if (!what->empty()) {
        return false;
    }
    char text[sizeof(SENTINEL_TEXT) + 1] = {};
    struct stat st {};
    FILE* f = fopen(sentinel_path.c_str(), "r");
    const size_t n = f ? fread(text, 1, sizeof(text), f) : 0;
    if (f) {
        fclose(f);
    }
    if (!f || n != strlen(SENTINEL_TEXT) || memcmp(text, SENTINEL_TEXT, n) != 0 || lstat(sentinel_path.c_str(), &st) ||
        !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0644) {
        *what = "the file beside the export changed";
        return false;
    }
    struct stat ex {};
    if (lstat(export_path.c_str(), &ex) || !S_ISDIR(ex.st_mode)) {
        *what = "the export is no longer a folder";
        return false;
    }
    return true;
}

void remove_folder() {
    empty_export();
    rmdir(export_path.c_str());
    unlink(sentinel_path.c_str());
    rmdir(folder.c_str());
}

bool p9_init(std::string_view config) {
    static constexpr std::string_view models[] = {"none", "mapped-xattr", "mapped-file", "passthrough"};
    if (std::find(std::begin(models), std::end(models), config) == std::end(models)) {
        fprintf(stderr, "No 9P security model '%.*s'; the configurations are:\n", static_cast<int>(config.size()),
                config.data());
        for (const std::string_view model : models) {
            fprintf(stderr, "  9p-%.*s\n", static_cast<int>(model.size()), model.data());
        }
        return false;
    }
    static char* argv[] = {const_cast<char*>("zova"),   const_cast<char*>("-M"),          const_cast<char*>("none"),
                           const_cast<char*>("-accel"), const_cast<char*>("ztest"),       const_cast<char*>("-display"),
                           const_cast<char*>("none"),   const_cast<char*>("-nodefaults"), nullptr};
    zova_init(8, argv);

    gchar* made = g_dir_make_tmp("zova-fuzz-9p-XXXXXX", nullptr);
    if (!made) {
        perror("g_dir_make_tmp");
        return false;
    }
    folder = made;
    g_free(made);
    export_path = folder + "/export";
    sentinel_path = folder + "/outside";
    umask(022);
    if (mkdir(export_path.c_str(), 0755) < 0 || !write_sentinel()) {
        perror(export_path.c_str());
        return false;
    }
    atexit(remove_folder);

    const std::string text = "local,id=fuzz,security_model=" + std::string(config) + ",path=" + export_path;
    LocalError err;
    const UniqueOpts opts(zova_opts_parse_text(zova_find_opts_group("fsdev", &error_abort), text, true, err.out()));
    if (!opts || zova_fsdev_add(opts.get(), err.out()) < 0) {
        fprintf(stderr, "9p: %s\n", err.message());
        return false;
    }
    server = new Server;
    server->state.fsconf.fsdev_id = "fuzz";
    server->state.fsconf.tag = "fuzz";
    if (v9fs_device_realize_common(&server->state, &transport, err.out())) {
        fprintf(stderr, "9p: %s\n", err.message());
        return false;
    }
    return true;
}

/// Submits one message; false if the server has no free request to take it.
bool submit(uint8_t flags, std::span<const uint8_t> bytes) {
    V9fsState* s = &server->state;
    V9fsPDU* pdu = pdu_alloc(s);
    if (!pdu) {
        return false;
    }
    Slot& slot = server->slots[pdu->idx];
    slot.request.assign(bytes.begin(), bytes.end());
    slot.request.resize(std::max<size_t>(slot.request.size(), sizeof(P9MsgHeader)));
    if (!(flags & 2)) {
        const uint32_t size = static_cast<uint32_t>(slot.request.size());
        memcpy(slot.request.data(), &size, 4);
    }
    split(slot.request, slot.out, 10);
    static constexpr size_t reply_sizes[] = {0, 7, 11, 16, 32, 64, 256, 4096};
    const size_t reply_size = reply_sizes[(flags >> 2) & 7];
    slot.reply.assign(reply_size ? reply_size : static_cast<size_t>(std::clamp(s->msize, 8192, 1 << 20)), 0);
    split(slot.reply, slot.in, 9);
    slot.pushed = false;
    outstanding++;
    P9MsgHeader hdr;
    memcpy(&hdr, slot.request.data(), sizeof(hdr));
    pdu_submit(pdu, &hdr);
    return true;
}

void p9_run(std::span<const uint8_t> input) {
    size_t at = 0;
    for (size_t n = 0; n < MAX_MESSAGES && at + 3 <= input.size(); n++) {
        const uint8_t flags = input[at];
        const size_t length = std::min<size_t>(input[at + 1] | input[at + 2] << 8, input.size() - at - 3);
        const auto bytes = input.subspan(at + 3, length);
        at += 3 + length;
        // With every request in flight, the message waits for one to finish, as it would in the ring.
        if (!submit(flags, bytes)) {
            if (!serve_until([] { return outstanding < MAX_REQ; }) || !submit(flags, bytes)) {
                fprintf(stderr, "No request of the server became free\n");
                abort();
            }
        }
        if (!(flags & 1) && !serve_until([] { return outstanding == 0; })) {
            fprintf(stderr, "A request was not answered in time\n");
            abort();
        }
    }
    if (!serve_until([] { return outstanding == 0; })) {
        fprintf(stderr, "A request was not answered in time\n");
        abort();
    }
    V9fsState* s = &server->state;
    v9fs_reset(s);
    // The next input starts a session of its own.
    s->proto_version = 0;
    s->msize = static_cast<int32_t>(P9_MIN_MSIZE);
    empty_export();
    if (std::string what; !outside_is_untouched(&what)) {
        fprintf(stderr, "The server reached outside its export: %s\n", what.c_str());
        abort();
    }
}

const FuzzTargetRegistration p9_target{{.name = "9p", .init = p9_init, .run = p9_run}};

}  // namespace
}  // namespace zova::fuzz
