// ivshmem: memory shared between guests, as a PCI device. "ivshmem-plain" shows a host memory backend in
// BAR 2. "ivshmem-doorbell" gets its memory and the interrupt notifiers of every peer from a server over a
// Unix socket; a guest rings vector V of peer P by writing (P << 16) | V to the doorbell, and its own
// notifiers raise its MSI-X vectors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <bit>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "base/async/event_notifier.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

// Implements two PCI devices on one state struct and one common realize. The plain device maps a
// memory backend; the doorbell device first runs a blocking handshake with the server, then takes
// further messages in the main loop. These messages fill the peers table with one notifier per
// peer and vector. A doorbell write signals an entry of that table, and the device's own entries
// are watched and turned into MSI-X interrupts. Teardown must remove the handlers before it frees
// the vector table they point into.
inline constexpr char TYPE_IVSHMEM_COMMON[] = "ivshmem-common";
inline constexpr char TYPE_IVSHMEM_PLAIN[] = "ivshmem-plain";
inline constexpr char TYPE_IVSHMEM_DOORBELL[] = "ivshmem-doorbell";

constexpr uint16_t PCI_VENDOR_ID_IVSHMEM = 0x1af4;
constexpr uint16_t PCI_DEVICE_ID_IVSHMEM = 0x1110;

// Also the highest peer ID accepted: 65535 is the largest that fits the upper 16 bits of a
// doorbell value.
constexpr int IVSHMEM_MAX_PEERS = UINT16_MAX;
constexpr int IVSHMEM_PROTOCOL_VERSION = 0;

// Bit positions in features, not masks; users shift 1 by them.
enum : unsigned { IVSHMEM_IOEVENTFD = 0, IVSHMEM_MSI = 1 };

// Registers.
constexpr hwaddr INTRMASK = 0;
constexpr hwaddr INTRSTATUS = 4;
constexpr hwaddr IVPOSITION = 8;
constexpr hwaddr DOORBELL = 12;

// The array has room for as many notifiers as the device has vectors. nb_eventfds counts the open
// ones from the front, and slots beyond it must not be signalled.
struct IVShmemPeer {
    int nb_eventfds = 0;
    std::unique_ptr<EventNotifier[]> eventfds;
};

struct IVShmemState;

// What the main loop passes back when a notifier fires. The loop holds the entry's address, so the
// array must stay in place while an entry is watched.
struct MSIVector {
    IVShmemState* s = nullptr;
    unsigned vector = 0;
    bool watched = false;
};

// Serves both device types. A set hostmem marks the plain one; server_chr, peers, msi_vectors and
// the message buffer are used by the doorbell one.
struct IVShmemState : PCIDevice {
    uint32_t features = 0;

    HostMemoryBackend* hostmem = nullptr;
    CharFrontEnd server_chr;

    MemoryRegion ivshmem_mmio;
    uint32_t intrmask = 0;
    uint32_t intrstatus = 0;
    // The device's own peer ID, given by the server. The plain device has no server and stays at
    // 0.
    int vm_id = 0;

    MemoryRegion server_bar2;
    bool has_server_bar2 = false;
    // Points at the backend's region or at server_bar2. Null means that no memory has arrived yet,
    // which process_msg_shmem tests to refuse a second one.
    MemoryRegion* ivshmem_bar2 = nullptr;

    std::unique_ptr<IVShmemPeer[]> peers;
    int nb_peers = 0;
    uint32_t vectors = 1;
    std::unique_ptr<MSIVector[]> msi_vectors;
    // Collects a server message that arrives in pieces. Fewer than 8 bytes are held between two
    // calls of ivshmem_read.
    uint8_t msg_buf[8] = {};
    int msg_buffered_bytes = 0;

    OnOffAuto master = OnOffAuto::ON_OFF_AUTO_OFF;
    Error* migration_blocker = nullptr;
};

bool ivshmem_has_feature(const IVShmemState* s, unsigned feature) { return s->features & (1u << feature); }

// Must not be asked before the common realize has turned AUTO into ON or OFF.
bool ivshmem_is_master(const IVShmemState* s) {
    assert(s->master != OnOffAuto::ON_OFF_AUTO_AUTO);
    return s->master == OnOffAuto::ON_OFF_AUTO_ON;
}

// ---- Registers ----

void ivshmem_io_write(IVShmemState* s, hwaddr addr, uint64_t val, unsigned) {
    addr &= 0xfc;
    switch (addr) {
    case INTRMASK: s->intrmask = uint32_t(val); break;
    case INTRSTATUS: s->intrstatus = uint32_t(val); break;
    case DOORBELL: {
        // 0x00030001 goes to peer 3, vector 1. Bits 8 to 15 are ignored, and an unknown peer or a
        // vector without an open notifier is dropped without a message.
        const int dest = int(val >> 16);
        const unsigned vector = val & 0xff;
        if (dest >= s->nb_peers) {
            break;
        }
        if (int(vector) < s->peers[dest].nb_eventfds) {
            event_notifier_signal(&s->peers[dest].eventfds[vector]);
        }
        break;
    }
    default: break;
    }
}

uint64_t ivshmem_io_read(IVShmemState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case INTRMASK: return s->intrmask;
    case INTRSTATUS: {
        // Reading clears the status, so a second read gives 0 unless the register has been written
        // in between.
        const uint32_t ret = s->intrstatus;
        s->intrstatus = 0;
        return ret;
    }
    case IVPOSITION: return uint32_t(s->vm_id);
    default: return 0;
    }
}

// The handlers work on four-byte accesses, so a doorbell value arrives with peer and vector
// together.
constexpr MemoryRegionOps ivshmem_mmio_ops{
    .read = hook<ivshmem_io_read>,
    .write = hook<ivshmem_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Notifiers ----

void ivshmem_vector_notify(MSIVector* entry) {
    // The notifier is looked up on each call because resize_peers may have replaced the table. If
    // there is nothing to drain, no interrupt is raised. While the guest has MSI-X disabled, the
    // event is drained and lost.
    IVShmemState* s = entry->s;
    EventNotifier* n = &s->peers[s->vm_id].eventfds[entry->vector];
    if (!event_notifier_drain(n)) {
        return;
    }
    if (msix_enabled(s)) {
        msix_notify(s, entry->vector);
    }
}

void watch_vector_notifier(IVShmemState* s, EventNotifier* n, unsigned vector) {
    MSIVector* entry = &s->msi_vectors[vector];
    entry->s = s;
    entry->vector = vector;
    // close_peer_eventfds reads this mark to know that there is a handler to remove.
    entry->watched = true;
    main_loop_set_fd_handler(event_notifier_fd(n), {ivshmem_vector_notify, entry}, nullptr);
}

uint32_t doorbell_value(int peer, unsigned vector) { return (uint32_t(peer) << 16) | vector; }

// Lets a four-byte doorbell write of exactly this value signal the notifier directly, without
// ivshmem_io_write. Other values still reach that function: 0x00030101 matches no entry if the
// peer has no vector 0x101, and is then masked to vector 1.
void ivshmem_add_eventfd(IVShmemState* s, int peer, unsigned vector) {
    memory_region_insert_eventfd(&s->ivshmem_mmio, DOORBELL, 4, true, doorbell_value(peer, vector),
                                 &s->peers[peer].eventfds[vector]);
}

void ivshmem_del_eventfd(IVShmemState* s, int peer, unsigned vector) {
    memory_region_del_eventfd(&s->ivshmem_mmio, DOORBELL, 4, true, doorbell_value(peer, vector),
                              &s->peers[peer].eventfds[vector]);
}

void close_peer_eventfds(IVShmemState* s, int posn) {
    assert(posn >= 0 && posn < s->nb_peers);
    IVShmemPeer* peer = &s->peers[posn];
    const int n = peer->nb_eventfds;
    if (ivshmem_has_feature(s, IVSHMEM_IOEVENTFD)) {
        // The transaction groups the removals into one update of the memory map. They come before
        // the closing below because each removal names a notifier that must still be open.
        MemoryTransaction transaction;
        for (int i = 0; i < n; i++) {
            ivshmem_del_eventfd(s, posn, unsigned(i));
        }
    }
    for (int i = 0; i < n; i++) {
        // Only the device's own notifiers have main loop handlers. The handler has to go before
        // the descriptor is closed, or the loop would keep polling a closed descriptor.
        if (posn == s->vm_id && s->msi_vectors && s->msi_vectors[i].watched) {
            main_loop_set_fd_handler(event_notifier_fd(&peer->eventfds[i]), nullptr, nullptr);
            s->msi_vectors[i].watched = false;
        }
        event_notifier_close(&peer->eventfds[i]);
    }
    // With the count at 0 a second call does nothing, and a peer that joins again fills its slots
    // from vector 0.
    peer->nb_eventfds = 0;
}

// Only grows the table. The entries are moved with their owning pointers, so existing notifiers
// keep their addresses while the table itself gets a new one; pointers to an IVShmemPeer do not
// survive the call. New peers start with no open notifier.
void resize_peers(IVShmemState* s, int nb_peers) {
    assert(nb_peers > s->nb_peers);
    auto peers = std::make_unique<IVShmemPeer[]>(size_t(nb_peers));
    for (int i = 0; i < s->nb_peers; i++) {
        peers[i] = std::move(s->peers[i]);
    }
    for (int i = s->nb_peers; i < nb_peers; i++) {
        peers[i].eventfds = std::make_unique<EventNotifier[]>(s->vectors);
        peers[i].nb_eventfds = 0;
    }
    s->peers = std::move(peers);
    s->nb_peers = nb_peers;
}

// ---- Server messages ----

void process_msg_shmem(IVShmemState* s, int fd, Error** errp) {
    // Owns fd: each failure closes it, and on success the new region takes it over. Memory can
    // come only once.
    if (s->ivshmem_bar2) {
        error_set_msg(errp, "server sent unexpected shared memory message");
        close(fd);
        return;
    }
    struct stat buf;
    if (fstat(fd, &buf) < 0) {
        error_set_errno_msg(errp, errno, "can't determine size of shared memory sent by server");
        close(fd);
        return;
    }
    // The memory becomes a BAR, whose size must be a power of two.
    if (!std::has_single_bit(uint64_t(buf.st_size))) {
        // An empty file is refused too, as 0 has no bit set. 4 MiB passes, while 3 MiB has two
        // bits set and fails.
        error_set_msg(errp, "shared memory size %lu is not a power of two", uint64_t(buf.st_size));
        close(fd);
        return;
    }
    if (!memory_region_init_ram_from_fd(&s->server_bar2, s, "ivshmem.bar2", uint64_t(buf.st_size), RAM_SHARED, fd, 0,
                                        errp)) {
        close(fd);
        return;
    }
    s->has_server_bar2 = true;
    s->ivshmem_bar2 = &s->server_bar2;
}

void process_msg_disconnect(IVShmemState* s, int posn, Error** errp) {
    // process_msg has already grown the table to hold posn, so a peer never seen before passes
    // this test and closing its zero notifiers does nothing. The device's own ID is refused, since
    // its notifiers stay until exit.
    if (posn >= s->nb_peers || posn == s->vm_id) {
        error_set_msg(errp, "invalid peer %d", posn);
        return;
    }
    close_peer_eventfds(s, posn);
}

void process_msg_connect(IVShmemState* s, int posn, int fd, Error** errp) {
    IVShmemPeer* peer = &s->peers[posn];
    if (peer->nb_eventfds >= int(s->vectors)) {
        error_set_msg(errp, "Too many eventfd received, device has %d vectors", int(s->vectors));
        close(fd);
        return;
    }
    // The messages carry no vector number; it follows from the order of arrival. The first
    // descriptor for a peer becomes vector 0, the next vector 1, up to the configured number of
    // vectors.
    const unsigned vector = unsigned(peer->nb_eventfds++);
    event_notifier_from_fd(&peer->eventfds[vector], UniqueFd(fd));
    {
        // The descriptor is made non-blocking so that draining it cannot stall the main loop.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) {
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    // Notifiers of other peers are only signalled from here; those under the own ID are the ones
    // to listen on.
    if (posn == s->vm_id && s->msi_vectors) {
        watch_vector_notifier(s, &peer->eventfds[vector], vector);
    }
    if (ivshmem_has_feature(s, IVSHMEM_IOEVENTFD)) {
        ivshmem_add_eventfd(s, posn, vector);
    }
}

// The number and the descriptor together give the meaning: -1 with a descriptor is the shared
// memory, a peer ID with one adds a vector to that peer, and a peer ID without one says that the
// peer has left. A descriptor that comes along must be handed on or closed on each path.
void process_msg(IVShmemState* s, int64_t msg, int fd, Error** errp) {
    if (msg < -1 || msg > IVSHMEM_MAX_PEERS) {
        error_set_msg(errp, "server sent invalid message %" PRId64, msg);
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    if (msg == -1) {
        if (fd < 0) {
            error_set_msg(errp, "server sent invalid message %" PRId64, msg);
            return;
        }
        process_msg_shmem(s, fd, errp);
        return;
    }
    // Must happen before the calls below, which index the table with the ID. With 16 entries, ID
    // 20 makes it grow to 21.
    if (msg >= s->nb_peers) {
        resize_peers(s, int(msg) + 1);
    }
    if (fd >= 0) {
        process_msg_connect(s, int(msg), fd, errp);
    } else {
        process_msg_disconnect(s, int(msg), errp);
    }
}

// Limits the next ivshmem_read to the rest of the current message: with 5 bytes held it allows 3.
// One call therefore never spans two messages, and the buffer is never full between calls.
int ivshmem_can_receive(IVShmemState* s) {
    assert(s->msg_buffered_bytes < int(sizeof(s->msg_buf)));
    return int(sizeof(s->msg_buf)) - s->msg_buffered_bytes;
}

void ivshmem_read(IVShmemState* s, const uint8_t* buf, int size) {
    assert(size >= 0 && s->msg_buffered_bytes + size <= int(sizeof(s->msg_buf)));
    memcpy(s->msg_buf + s->msg_buffered_bytes, buf, size_t(size));
    s->msg_buffered_bytes += size;
    if (s->msg_buffered_bytes < int(sizeof(s->msg_buf))) {
        return;
    }
    int64_t msg;
    memcpy(&msg, s->msg_buf, sizeof(msg));
    s->msg_buffered_bytes = 0;
    // Fetched only when all 8 bytes are in, so that a descriptor is paired with its complete
    // message.
    const int fd = zova_chr_fe_get_msgfd(&s->server_chr);
    LocalError err;
    // An error here is reported and the device goes on reading, whereas the same error during the
    // handshake makes realize fail.
    process_msg(s, int64_t(le64toh(uint64_t(msg))), fd, err.out());
    if (err) {
        err.report();
    }
}

// Blocking counterpart of ivshmem_read for the handshake. On failure it returns INT64_MIN and
// leaves *pfd unset, so callers must check the error before they look at the descriptor.
int64_t ivshmem_recv_msg(IVShmemState* s, int* pfd, Error** errp) {
    int64_t msg;
    int n = 0;
    do {
        const int ret =
            zova_chr_fe_read_all(&s->server_chr, reinterpret_cast<uint8_t*>(&msg) + n, int(sizeof(msg)) - n);
        if (ret < 0) {
            // In a do-while loop, continue goes to the condition. n is still below 8 there, so the
            // read is repeated from the same position.
            if (ret == -EINTR || errno == EINTR) {
                continue;
            }
            error_set_errno_msg(errp, -ret, "read from server failed");
            return INT64_MIN;
        }
        if (ret == 0) {
            // A read of 0 bytes means that the server has closed the connection.
            error_set_errno_msg(errp, ECONNRESET, "read from server failed");
            return INT64_MIN;
        }
        n += ret;
    } while (n < int(sizeof(msg)));
    *pfd = zova_chr_fe_get_msgfd(&s->server_chr);
    return int64_t(le64toh(uint64_t(msg)));
}

// Expects a fixed order: the protocol version, then the device's own ID, both without a
// descriptor, then peer messages until the shared memory comes as -1. Any error ends the handshake
// and is passed to realize.
void ivshmem_recv_setup(IVShmemState* s, Error** errp) {
    LocalError err;
    int fd;
    int64_t msg = ivshmem_recv_msg(s, &fd, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    if (msg != IVSHMEM_PROTOCOL_VERSION) {
        error_set_msg(errp, "server sent version %" PRId64 ", expecting %d", msg, IVSHMEM_PROTOCOL_VERSION);
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    if (fd != -1) {
        error_set_msg(errp, "server sent invalid version message");
        close(fd);
        return;
    }

    msg = ivshmem_recv_msg(s, &fd, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    if (fd != -1 || msg < 0 || msg > IVSHMEM_MAX_PEERS) {
        error_set_msg(errp, "server sent invalid ID message");
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    // Has to be set before the loop below, as process_msg compares peer IDs with it to find the
    // notifiers to watch.
    s->vm_id = int(msg);

    // Everything until the shared memory arrives; the rest comes in the main loop.
    do {
        msg = ivshmem_recv_msg(s, &fd, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
        process_msg(s, msg, fd, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    } while (msg != -1);
    // Holds because process_msg either sets the BAR 2 region for -1 or returns an error, which has
    // left the function above.
    assert(s->ivshmem_bar2);
}

// ---- Life cycle ----

void ivshmem_msix_vector_use(IVShmemState* s) {
    // Realize, reset and loading of saved state all come through here, so the same vectors are
    // marked each time.
    for (unsigned i = 0; i < s->vectors; i++) {
        msix_vector_use(s, i);
    }
}

// Clears the guest's registers only. Peer ID, peers and memory come from the server or the backend
// and outlast a reset.
void ivshmem_reset(IVShmemState* s) {
    s->intrstatus = 0;
    s->intrmask = 0;
    if (ivshmem_has_feature(s, IVSHMEM_MSI)) {
        ivshmem_msix_vector_use(s);
    }
}

void ivshmem_common_realize(IVShmemState* s, Error** errp) {
    // The plain device has neither feature set, and the doorbell device gets MSI in its instance
    // init.
    if (!ivshmem_has_feature(s, IVSHMEM_MSI) && ivshmem_has_feature(s, IVSHMEM_IOEVENTFD)) {
        error_set_msg(errp, "ioeventfd/irqfd requires MSI");
        return;
    }

    s->config[PCI_COMMAND] = 0x3;  // I/O and memory
    memory_region_init_with_ops(&s->ivshmem_mmio, s, &ivshmem_mmio_ops, s, "ivshmem-mmio", 256);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->ivshmem_mmio);

    if (s->hostmem) {
        const uint64_t size = memory_region_size(host_memory_backend_get_memory(s->hostmem));
        if (!std::has_single_bit(size)) {
            error_set_msg(errp, "shared memory size %lu is not a power of two", size);
            return;
        }
        s->ivshmem_bar2 = host_memory_backend_get_memory(s->hostmem);
        // Marks the backend as busy, so that a second plain device with the same 'memdev' is
        // refused; ivshmem_exit takes the mark back.
        host_memory_backend_set_mapped(s->hostmem, true);
    } else {
        assert(zova_chr_fe_backend_connected(&s->server_chr));
        // 16 is only the starting size; process_msg enlarges the table when a higher ID arrives.
        resize_peers(s, 16);

        // The own notifiers are watched once the vector table exists, so it is made first.
        s->msi_vectors = std::make_unique<MSIVector[]>(s->vectors);
        LocalError err;
        ivshmem_recv_setup(s, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
        // Can be checked only after the handshake, which brings the ID. A device forced to be
        // master must have been given ID 0.
        if (s->master == OnOffAuto::ON_OFF_AUTO_ON && s->vm_id != 0) {
            error_set_msg(errp, "master must connect to the server before any peers");
            return;
        }
        // Installed after the handshake, so that the blocking reads and the main loop do not
        // compete for the same bytes.
        zova_chr_fe_set_handlers(&s->server_chr, {ivshmem_can_receive, s}, {ivshmem_read, s}, nullptr, nullptr, nullptr,
                                 true);
        if (ivshmem_has_feature(s, IVSHMEM_MSI)) {
            // The MSI-X table gets BAR 1 to itself; BAR 0 has the registers and BAR 2 the shared
            // memory.
            if (msix_init_exclusive_bar(s, uint16_t(s->vectors), 1, err.out()) < 0) {
                error_forward_prefixed(errp, err.release(), "Failed to initialize interrupts: ");
                return;
            }
            ivshmem_msix_vector_use(s);
        }
    }

    // Must come before ivshmem_is_master, which asserts that AUTO is gone. ID 0 becomes master and
    // ID 3, say, a peer; the plain device has ID 0 and so becomes master.
    if (s->master == OnOffAuto::ON_OFF_AUTO_AUTO) {
        s->master = s->vm_id == 0 ? OnOffAuto::ON_OFF_AUTO_ON : OnOffAuto::ON_OFF_AUTO_OFF;
    }
    if (!ivshmem_is_master(s)) {
        error_set_msg(&s->migration_blocker,
                      "Migration is disabled when using feature 'peer mode' in device 'ivshmem'");
        // If the blocker cannot be added, it is destroyed and the pointer cleared, so that
        // ivshmem_exit does not remove one that was never registered.
        if (run_control_hooks.migration_blocker_add(s->migration_blocker, errp) < 0) {
            error_destroy(s->migration_blocker);
            s->migration_blocker = nullptr;
            return;
        }
    }

    vmstate_register_ram_region(s->ivshmem_bar2, s);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_PREFETCH | PCI_BASE_ADDRESS_MEM_TYPE_64,
                     s->ivshmem_bar2);
}

void ivshmem_exit(IVShmemState* s) {
    if (s->migration_blocker) {
        run_control_hooks.migration_blocker_remove(s->migration_blocker);
        error_destroy(s->migration_blocker);
        s->migration_blocker = nullptr;
    }
    if (s->ivshmem_bar2) {
        vmstate_unregister_ram_region(s->ivshmem_bar2);
        if (s->hostmem) {
            host_memory_backend_set_mapped(s->hostmem, false);
        }
        // Memory from the server is unmapped, and its descriptor closed, with the region.
    }
    // close_peer_eventfds looks into msi_vectors to find the handlers it must remove, so the peers
    // go before that table is freed at the end.
    if (s->peers) {
        for (int i = 0; i < s->nb_peers; i++) {
            close_peer_eventfds(s, i);
        }
        s->peers.reset();
        s->nb_peers = 0;
    }
    if (ivshmem_has_feature(s, IVSHMEM_MSI)) {
        msix_uninit_exclusive_bar(s);
    }
    s->msi_vectors.reset();
}

// Refuses incoming state for a non-master device; the blocker added in realize covers the outgoing
// direction.
int ivshmem_pre_load(IVShmemState* s) {
    if (!ivshmem_is_master(s)) {
        error_report_msg("'peer' devices are not migratable");
        return -EINVAL;
    }
    return 0;
}

// The vectors are marked in use again after a load. The feature test makes the hook fit the plain
// device too, which has no MSI.
int ivshmem_post_load(IVShmemState* s, int) {
    if (ivshmem_has_feature(s, IVSHMEM_MSI)) {
        ivshmem_msix_vector_use(s);
    }
    return 0;
}

void ivshmem_write_config(PCIDevice* pdev, uint32_t address, uint32_t val, int len) {
    pci_default_write_config(pdev, address, val, len);
}

void ivshmem_common_class_init(PCIDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_MISC;
    k->desc = "Inter-VM shared memory";
    k->realize = hook<ivshmem_common_realize>;
    k->exit = hook<ivshmem_exit>;
    k->reset = hook<ivshmem_reset>;
    k->config_write = ivshmem_write_config;
    k->vendor_id = PCI_VENDOR_ID_IVSHMEM;
    k->device_id = PCI_DEVICE_ID_IVSHMEM;
    k->class_id = PCI_CLASS_MEMORY_RAM;
    k->revision = 1;
}

// Abstract, so only the two types below can be created. They inherit these class settings, replace
// realize and add their own properties and saved state.
const TypeRegistration<IVShmemState> ivshmem_common_type{{
    .name = TYPE_IVSHMEM_COMMON,
    .parent = TYPE_PCI_DEVICE,
    .abstract = true,
    .class_init = hook<ivshmem_common_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

// ---- ivshmem-plain ----

constexpr VMStateField ivshmem_plain_fields[] = {
    VMSTATE_PARENT(IVShmemState, PCIDevice, vmstate_pci_device),
    VMSTATE(IVShmemState, intrstatus),
    VMSTATE(IVShmemState, intrmask),
};
constexpr VMStateDescription ivshmem_plain_vmstate{
    .name = "ivshmem-plain",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = hook<ivshmem_pre_load>,
    .post_load = hook<ivshmem_post_load>,
    .fields = ivshmem_plain_fields,
};

constexpr Property ivshmem_plain_properties[] = {
    PROPERTY(IVShmemState, master, "master", OnOffAuto::ON_OFF_AUTO_OFF),
    PROPERTY_LINK(IVShmemState, hostmem, "memdev", TYPE_MEMORY_BACKEND),
};

// The checks must precede the common realize, which takes a null hostmem to mean the doorbell
// device.
void ivshmem_plain_realize(IVShmemState* s, Error** errp) {
    if (!s->hostmem) {
        error_set_msg(errp, "You must specify a 'memdev'");
        return;
    }
    if (host_memory_backend_is_mapped(s->hostmem)) {
        error_set_msg(errp, "can't use already busy memdev: %s", host_memory_backend_get_name(s->hostmem).c_str());
        return;
    }
    ivshmem_common_realize(s, errp);
}

void ivshmem_plain_class_init(PCIDeviceClass* k) {
    k->realize = hook<ivshmem_plain_realize>;
    device_class_set_props(k, ivshmem_plain_properties);
    k->vmsd = &ivshmem_plain_vmstate;
}

const TypeRegistration<IVShmemState> ivshmem_plain_type{{
    .name = TYPE_IVSHMEM_PLAIN,
    .parent = TYPE_IVSHMEM_COMMON,
    .class_init = hook<ivshmem_plain_class_init>,
}};

// ---- ivshmem-doorbell ----

constexpr VMStateField ivshmem_doorbell_fields[] = {
    VMSTATE_PARENT(IVShmemState, PCIDevice, vmstate_pci_device),
    VMSTATE_WHOLE(IVShmemState, "msix", vmstate_info_msix),
    VMSTATE(IVShmemState, intrstatus),
    VMSTATE(IVShmemState, intrmask),
};
constexpr VMStateDescription ivshmem_doorbell_vmstate{
    .name = "ivshmem-doorbell",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = hook<ivshmem_pre_load>,
    .post_load = hook<ivshmem_post_load>,
    .fields = ivshmem_doorbell_fields,
};

// "ioeventfd" changes a single bit of features, so the MSI bit set in instance init stays. Turned
// off, doorbell writes go through ivshmem_io_write instead.
constexpr Property ivshmem_doorbell_properties[] = {
    PROPERTY(IVShmemState, server_chr, "chardev"),
    PROPERTY(IVShmemState, vectors, "vectors", uint32_t(1)),
    PROPERTY_BIT(IVShmemState, features, "ioeventfd", IVSHMEM_IOEVENTFD, true),
    PROPERTY(IVShmemState, master, "master", OnOffAuto::ON_OFF_AUTO_OFF),
};

// No property controls MSI, so the doorbell device always has it, and the check for ioeventfd
// without MSI in the common realize passes.
void ivshmem_doorbell_init(IVShmemState* s) { s->features |= 1u << IVSHMEM_MSI; }

// Guards the common realize, which asserts that the server connection exists.
void ivshmem_doorbell_realize(IVShmemState* s, Error** errp) {
    if (!zova_chr_fe_backend_connected(&s->server_chr)) {
        error_set_msg(errp, "You must specify a 'chardev'");
        return;
    }
    ivshmem_common_realize(s, errp);
}

void ivshmem_doorbell_class_init(PCIDeviceClass* k) {
    k->realize = hook<ivshmem_doorbell_realize>;
    device_class_set_props(k, ivshmem_doorbell_properties);
    k->vmsd = &ivshmem_doorbell_vmstate;
}

const TypeRegistration<IVShmemState> ivshmem_doorbell_type{{
    .name = TYPE_IVSHMEM_DOORBELL,
    .parent = TYPE_IVSHMEM_COMMON,
    .instance_init = hook<ivshmem_doorbell_init>,
    .class_init = hook<ivshmem_doorbell_class_init>,
}};

}  // namespace
}  // namespace zova
