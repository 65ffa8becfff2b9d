// Multifd: RAM pages sent over extra socket channels beside the main stream, one thread per channel on each side.
// The RAM section queues (block, offset) pairs; full batches go to an idle channel. At the end of every pass over
// RAM a sync makes every channel send a marked packet, and the destination waits for all of them, so that pages of
// two passes never mix.
//
// The send side lives from migrate_fd_connect to migrate_fd_cleanup, the receive side from the first incoming
// stream to the end of the load; both keep the channel count they were made with.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/thread.h"

namespace zova {

struct Error;
struct RAMBlock;
struct ZIOChannel;
struct ZOVAFile;

/// A batch of pages of one block.
struct MultiFDPages {
    uint32_t num = 0;
    uint32_t allocated = 0;
    std::vector<uint64_t> offsets;
    RAMBlock* block = nullptr;
};

/// A sending channel. Its thread alone touches the packet and the iovecs; `lock` guards the rest but the counts.
struct MultiFDSendParams {
    uint8_t id = 0;
    std::string name;
    ZovaThread thread;
    ZIOChannel* c = nullptr;
    bool registered_yank = false;
    bool running = false;
    bool quit = false;
    uint32_t pending_job = 0;  ///< Packets handed to it and not yet sent.
    uint64_t packet_num = 0;
    uint32_t flags = 0;
    std::unique_ptr<MultiFDPages> pages;
    std::vector<uint8_t> packet;
    uint32_t packet_len = 0;
    std::vector<iovec> iov;
    uint32_t iov_count = 0;
    std::vector<uint64_t> normal;
    uint32_t normal_count = 0;
    uint32_t next_packet_size = 0;
    int write_flags = 0;  ///< Zero copy, when asked for.
    uint64_t packets_sent = 0;
    uint64_t pages_sent = 0;
    ZovaSem sem;
    ZovaSem sync_sem;
    ZovaMutex lock;
    void* method_data = nullptr;
};

/// A receiving channel.
struct MultiFDRecvParams {
    uint8_t id = 0;
    std::string name;
    ZovaThread thread;
    ZIOChannel* c = nullptr;
    bool running = false;
    bool quit = false;
    std::vector<uint8_t> packet;
    uint32_t packet_len = 0;
    uint32_t flags = 0;
    uint32_t normal_count = 0;
    uint32_t next_packet_size = 0;
    uint64_t packet_num = 0;
    uint8_t* block_host = nullptr;
    std::vector<uint64_t> normal;
    std::vector<iovec> iov;
    uint64_t packets_received = 0;
    uint64_t pages_received = 0;
    ZovaSem sync_sem;
    ZovaMutex lock;
    void* method_data = nullptr;
};

/// What a compression method does to the pages of a packet.
struct MultiFDMethods {
    int (*send_setup)(MultiFDSendParams* p, Error** errp) = nullptr;
    void (*send_cleanup)(MultiFDSendParams* p, Error** errp) = nullptr;
    /// Fills the data entries of `iov` and `next_packet_size`, and sets the method's flag.
    int (*send_prepare)(MultiFDSendParams* p, Error** errp) = nullptr;
    int (*recv_setup)(MultiFDRecvParams* p, Error** errp) = nullptr;
    void (*recv_cleanup)(MultiFDRecvParams* p) = nullptr;
    /// Reads `next_packet_size` bytes and puts the pages into guest memory.
    int (*recv_pages)(MultiFDRecvParams* p, Error** errp) = nullptr;
};

/// Registers the method for a value of MultiFDCompression other than none.
void multifd_register_ops(int method, const MultiFDMethods* ops);

int multifd_save_setup(Error** errp);
void multifd_save_cleanup();
/// Fails every channel of the migration being sent, if it has any, so that the migration thread stops waiting for
/// them; for a cancel.
void multifd_send_shutdown();
/// Queues the page at `offset` of `block`. Returns 1, or -1 when no channel can take work.
int multifd_queue_page(ZOVAFile* f, RAMBlock* block, uint64_t offset);
/// Sends what is queued and has every channel send a sync packet. Returns 0 or -1.
int multifd_send_sync_main(ZOVAFile* f);

int multifd_load_setup(Error** errp);
int multifd_load_cleanup(Error** errp);
/// Takes an extra incoming connection. Runs in a coroutine, which yields until the peer's initial packet is there.
/// Returns true when every channel is now connected; false with no error when the load ended meanwhile.
bool multifd_recv_new_channel(ZIOChannel* ioc, Error** errp);
bool multifd_recv_all_channels_created();
/// Waits until every channel has received the sync packet of this pass. Returns 0, or -1 when a channel ended.
int multifd_recv_sync_main();

}  // namespace zova
