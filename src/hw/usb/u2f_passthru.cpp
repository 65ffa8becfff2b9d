// "u2f-passthru": a U2F key of the host, reached through its hidraw node, lent to the guest. The guest's
// reports go to the key; the key's answers come back only for transactions that the guest opened, so that
// answers meant for other programs on the host stay there.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/u2f.h"
#include "hw/usb/u2f_hidraw.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr uint32_t BROADCAST_CID = 0xffffffff;
constexpr int64_t PASSTHRU_TIMEOUT_MS = 30000;
constexpr int64_t TRANSACTION_TIMEOUT_MS = 120000;
constexpr size_t INIT_PAYLOAD = U2FHID_PACKET_SIZE - 7;
constexpr size_t CONT_PAYLOAD = U2FHID_PACKET_SIZE - 5;

// ---- The host's hidraw interface ----

int hidraw_open(const char* path) { return open(path, O_RDWR | O_CLOEXEC); }

int hidraw_get_report_descriptor(int fd, std::vector<uint8_t>* descriptor) {
    int size = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) {
        return -errno;
    }
    ::hidraw_report_descriptor rdesc{};
    rdesc.size = uint32_t(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
    if (ioctl(fd, HIDIOCGRDESC, &rdesc) < 0) {
        return -errno;
    }
    descriptor->assign(rdesc.value, rdesc.value + rdesc.size);
    return 0;
}

ssize_t hidraw_read(int fd, uint8_t* buf, size_t len) { return read(fd, buf, len); }
ssize_t hidraw_write(int fd, const uint8_t* buf, size_t len) { return write(fd, buf, len); }
void hidraw_close(int fd) { close(fd); }

constexpr U2FHidrawOps host_hidraw{
    .open = hidraw_open,
    .report_descriptor = hidraw_get_report_descriptor,
    .read = hidraw_read,
    .write = hidraw_write,
    .close = hidraw_close,
};

// ---- The device ----

struct U2FPassthruState : U2FKeyState {
    std::string hidraw;
    int hidraw_fd = -1;
    U2FTransactions transactions;
    int64_t last_transaction_time = 0;
    Timer timer;
    bool read_handler = false;
    std::vector<uint8_t> report_descriptor;
};

inline constexpr ObjectCast<U2FPassthruState> U2F_PASSTHRU{TYPE_U2F_PASSTHRU};

// The key's own data transfers, which the pass-through's run before it looks for room in the queue.
using DataTransfer = void (*)(USBDevice* dev, USBPacket* p);
constinit DataTransfer u2f_key_data_transfer = nullptr;

int64_t now_ms() { return zova_clock_now_ms(ZovaClockType::Virtual); }

void u2f_passthru_read(U2FPassthruState* key);

void u2f_passthru_watch(U2FPassthruState* key, bool on) {
    if (key->read_handler == on) {
        return;
    }
    main_loop_set_fd_handler(key->hidraw_fd, on ? Callback<void()>{u2f_passthru_read, key} : nullptr, nullptr);
    key->read_handler = on;
}

void u2f_passthru_reset(U2FPassthruState* key) {
    timer_cancel(&key->timer);
    u2f_passthru_watch(key, false);
    key->last_transaction_time = 0;
    u2f_transactions_reset(&key->transactions);
}

void u2f_passthru_read(U2FPassthruState* key) {
    // Nothing more is taken while the guest has 32 reports to read. The node stays readable, so it is not
    // watched until the guest has taken one: otherwise the main loop would find it ready on every pass.
    if (key->pending_in_num >= U2FHID_PENDING_IN_NUM) {
        u2f_passthru_watch(key, false);
        return;
    }
    uint8_t packet[2 * U2FHID_PACKET_SIZE];
    const ssize_t ret = u2f_hidraw_ops->read(key->hidraw_fd, packet, sizeof(packet));
    if (ret < 0) {
        // The key is gone: so is the device, from the guest's side.
        if (key->attached) {
            usb_device_detach(key);
        }
        u2f_passthru_reset(key);
        return;
    }
    if (size_t(ret) != U2FHID_PACKET_SIZE) {
        return;
    }
    if (!u2f_transaction_answer(&key->transactions, packet)) {
        return;
    }
    if (key->transactions.current_transactions_num == 0) {
        u2f_passthru_reset(key);
    }
    u2f_send_to_guest(key, packet);
}

void u2f_passthru_timer(U2FPassthruState* key) {
    if (now_ms() > key->last_transaction_time + TRANSACTION_TIMEOUT_MS) {
        u2f_passthru_reset(key);
    } else {
        timer_arm(&key->timer, now_ms() + PASSTHRU_TIMEOUT_MS);
    }
}

void u2f_passthru_recv_from_guest(U2FKeyState* base, const uint8_t packet[U2FHID_PACKET_SIZE]) {
    U2FPassthruState* key = U2F_PASSTHRU(base);
    if (u2f_transaction_start(&key->transactions, packet)) {
        if (key->last_transaction_time == 0) {
            u2f_passthru_watch(key, true);
            timer_arm(&key->timer, now_ms() + PASSTHRU_TIMEOUT_MS);
        }
        key->last_transaction_time = now_ms();
    }
    // Report id 0, then the report.
    uint8_t report[U2FHID_PACKET_SIZE + 1] = {0};
    memcpy(report + 1, packet, U2FHID_PACKET_SIZE);
    const ssize_t written = u2f_hidraw_ops->write(key->hidraw_fd, report, sizeof(report));
    if (written != ssize_t(sizeof(report))) {
        error_print_fmt("%s: Bad written size (req 0x%zu, val 0x%zd)\n", TYPE_U2F_PASSTHRU, sizeof(report), written);
    }
}

void u2f_passthru_handle_data(U2FPassthruState* key, USBPacket* p) {
    u2f_key_data_transfer(key, p);
    // While transactions are open, a queue with room again takes the key's next answer.
    if (key->last_transaction_time != 0 && key->pending_in_num < U2FHID_PENDING_IN_NUM) {
        u2f_passthru_watch(key, true);
    }
}

bool u2f_passthru_is_u2f_device(const std::vector<uint8_t>& descriptor) {
    static constexpr uint8_t u2f_usage[] = {0x06, 0xd0, 0xf1, 0x09, 0x01};
    return descriptor.size() >= sizeof(u2f_usage) && memcmp(descriptor.data(), u2f_usage, sizeof(u2f_usage)) == 0;
}

void u2f_passthru_realize(U2FKeyState* base, Error** errp) {
    U2FPassthruState* key = U2F_PASSTHRU(base);
    if (key->hidraw.empty()) {
        error_set_msg(errp, "%s: Missing hidraw", TYPE_U2F_PASSTHRU);
        return;
    }
    const int fd = u2f_hidraw_ops->open(key->hidraw.c_str());
    if (fd < 0) {
        error_set_msg(errp, "%s: Failed to open %s", TYPE_U2F_PASSTHRU, key->hidraw.c_str());
        return;
    }
    std::vector<uint8_t> descriptor;
    if (u2f_hidraw_ops->report_descriptor(fd, &descriptor) < 0 || !u2f_passthru_is_u2f_device(descriptor)) {
        u2f_hidraw_ops->close(fd);
        error_set_msg(errp, "%s: Passed hidraw does not represent a U2F HID device", TYPE_U2F_PASSTHRU);
        return;
    }
    key->hidraw_fd = fd;
    key->report_descriptor = std::move(descriptor);
    timer_setup(&key->timer, ZovaClockType::Virtual, SCALE_MS, {u2f_passthru_timer, key});
    u2f_passthru_reset(key);
}

void u2f_passthru_unrealize(U2FKeyState* base) {
    U2FPassthruState* key = U2F_PASSTHRU(base);
    u2f_passthru_reset(key);
    if (key->hidraw_fd >= 0) {
        u2f_hidraw_ops->close(key->hidraw_fd);
        key->hidraw_fd = -1;
    }
}

int u2f_passthru_post_load(U2FPassthruState* key, int) {
    // Open transactions are forgotten: the host key knows nothing of them.
    u2f_passthru_reset(key);
    return 0;
}

constexpr VMStateField u2f_passthru_fields[] = {
    VMSTATE_PARENT(U2FPassthruState, U2FKeyState, vmstate_u2f_key).named("base"),
};

constexpr VMStateDescription vmstate_u2f_passthru{
    .name = "u2f-key-passthru",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<u2f_passthru_post_load>,
    .fields = u2f_passthru_fields,
};

constexpr Property u2f_passthru_properties[] = {PROPERTY(U2FPassthruState, hidraw, "hidraw")};

void u2f_passthru_class_init(U2FKeyClass* kc) {
    kc->realize = hook<u2f_passthru_realize>;
    kc->unrealize = hook<u2f_passthru_unrealize>;
    kc->recv_from_guest = u2f_passthru_recv_from_guest;
    u2f_key_data_transfer = kc->data_transfer;
    kc->data_transfer = hook<u2f_passthru_handle_data>;
    kc->desc = "ZOVA U2F passthrough key";
    kc->vmsd = &vmstate_u2f_passthru;
    kc->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(kc, u2f_passthru_properties);
}

const TypeRegistration<U2FPassthruState> u2f_passthru_type{{
    .name = TYPE_U2F_PASSTHRU,
    .parent = TYPE_U2F_KEY,
    .class_init = hook<u2f_passthru_class_init>,
}};

// ---- Transactions ----

uint32_t packet_cid(const uint8_t* packet) {
    uint32_t cid;
    memcpy(&cid, packet, sizeof(cid));
    return cid;
}

bool packet_is_init(const uint8_t* packet) { return packet[4] & 0x80; }

uint16_t packet_bcnt(const uint8_t* packet) { return uint16_t(packet[5] << 8 | packet[6]); }

const uint8_t* packet_nonce(const uint8_t* packet) { return packet + 7; }

void transaction_close(U2FTransactions* t, int index) {
    // Later records move up by one, so that the oldest stays at the start.
    const int n = U2F_MAX_TRANSACTIONS;
    for (int k = (index - t->current_transactions_start + n) % n; k < t->current_transactions_num - 1; k++) {
        t->current_transactions[(t->current_transactions_start + k) % n] =
            t->current_transactions[(t->current_transactions_start + k + 1) % n];
    }
    t->current_transactions_end = uint8_t((t->current_transactions_end + n - 1) % n);
    t->current_transactions_num--;
}

int transaction_index(const U2FTransactions* t, const uint8_t* packet) {
    const uint32_t cid = packet_cid(packet);
    for (int n = 0; n < t->current_transactions_num; n++) {
        const int i = (t->current_transactions_start + n) % U2F_MAX_TRANSACTIONS;
        const U2FTransaction& tr = t->current_transactions[i];
        if (tr.cid != cid) {
            continue;
        }
        // On the broadcast channel only initialisation packets with the same nonce count.
        if (cid == BROADCAST_CID &&
            (!packet_is_init(packet) || memcmp(tr.nonce, packet_nonce(packet), sizeof(tr.nonce)) != 0)) {
            continue;
        }
        return i;
    }
    return -1;
}

}  // namespace

const U2FHidrawOps* u2f_hidraw_ops = &host_hidraw;

void u2f_transactions_reset(U2FTransactions* t) { *t = {}; }

bool u2f_transaction_start(U2FTransactions* t, const uint8_t packet[U2FHID_PACKET_SIZE]) {
    if (!packet_is_init(packet)) {
        return false;
    }
    if (t->current_transactions_num >= U2F_MAX_TRANSACTIONS) {
        transaction_close(t, t->current_transactions_start);
    }
    U2FTransaction& tr = t->current_transactions[t->current_transactions_end];
    tr = {};
    tr.cid = packet_cid(packet);
    if (tr.cid == BROADCAST_CID) {
        memcpy(tr.nonce, packet_nonce(packet), sizeof(tr.nonce));
    }
    t->current_transactions_end = uint8_t((t->current_transactions_end + 1) % U2F_MAX_TRANSACTIONS);
    t->current_transactions_num++;
    return true;
}

bool u2f_transaction_answer(U2FTransactions* t, const uint8_t packet[U2FHID_PACKET_SIZE]) {
    const int index = transaction_index(t, packet);
    if (index < 0) {
        return false;
    }
    U2FTransaction& tr = t->current_transactions[index];
    if (packet_is_init(packet)) {
        tr.resp_bcnt = packet_bcnt(packet);
        tr.resp_size = INIT_PAYLOAD;
    } else {
        tr.resp_size = uint16_t(tr.resp_size + CONT_PAYLOAD);
    }
    if (tr.resp_size >= tr.resp_bcnt) {
        transaction_close(t, index);
    }
    return true;
}

}  // namespace zova
