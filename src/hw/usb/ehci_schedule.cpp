// The EHCI schedule walk: the asynchronous list of queue heads and the periodic frame list with its isochronous
// descriptors and interrupt queue heads. Active qTDs become USB packets; a host-side image of every queue head seen
// matches packets that complete later with the guest's descriptors, whose results are written back on the next
// pass.

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "hw/usb/ehci.h"

namespace zova {
namespace {

// Walks one schedule per call: a pass function picks the starting state and ehci_advance_state
// runs one step function after another until a step returns 0, ends the pass at a limit or an
// error, or resets the controller on a negative result. A step hands over by storing the next
// state with ehci_enter_state and the next link word in the fetch address. The guest's queue head
// is worked on in q->qh_image and flushed back, while the front of q->packets is the transfer for
// q->qtdaddr. A device may finish a packet between passes; the completion callback then marks it
// finished and schedules work, and a later pass writes the result to guest memory.
ZOVA_TRACE_EVENT(usb_ehci_qh_ptrs, "q %p - QH @ 0x%08x: next 0x%08x qtds 0x%08x,0x%08x,0x%08x");
ZOVA_TRACE_EVENT(usb_ehci_qh_fields, "QH @ 0x%08x - rl %d, mplen %d, eps %d, ep %d, dev %d");
ZOVA_TRACE_EVENT(usb_ehci_qh_bits, "QH @ 0x%08x - c %d, h %d, dtc %d, i %d");
ZOVA_TRACE_EVENT(usb_ehci_qtd_ptrs, "q %p - QTD @ 0x%08x: next 0x%08x altnext 0x%08x");
ZOVA_TRACE_EVENT(usb_ehci_qtd_fields, "QTD @ 0x%08x - tbytes %d, cpage %d, cerr %d, pid %d");
ZOVA_TRACE_EVENT(usb_ehci_qtd_bits, "QTD @ 0x%08x - ioc %d, active %d, halt %d, babble %d, xacterr %d");
ZOVA_TRACE_EVENT(usb_ehci_itd, "ITD @ 0x%08x: next 0x%08x (mplen %d, mult %d, ep %d, dev %d)");
ZOVA_TRACE_EVENT(usb_ehci_sitd, "ITD @ 0x%08x: next 0x%08x (active %d)");
ZOVA_TRACE_EVENT(usb_ehci_queue_action, "q %p: %s");
ZOVA_TRACE_EVENT(usb_ehci_packet_action, "q %p p %p: %s");
ZOVA_TRACE_EVENT(usb_ehci_guest_bug, "%s");
ZOVA_TRACE_EVENT(usb_ehci_doorbell_ack, "");

// Link pointers
constexpr uint32_t NLPTR_TBIT = 1;
constexpr uint32_t NLPTR_TYPE_ITD = 0;
constexpr uint32_t NLPTR_TYPE_QH = 1;
constexpr uint32_t NLPTR_TYPE_STITD = 2;
// Descriptors are 32-byte aligned, so the low five bits of a link carry flags. The word 0x00012342
// gives address 0x00012340, type 1 (a queue head) and no terminate bit.
constexpr uint32_t nlptr_addr(uint32_t ptr) { return ptr & ~0x1fu; }
constexpr uint32_t nlptr_type(uint32_t ptr) { return (ptr >> 1) & 3; }
constexpr bool nlptr_terminates(uint32_t ptr) { return ptr & NLPTR_TBIT; }

// Queue head words
enum : int {
    QH_NEXT = 0,
    QH_EPCHAR,
    QH_EPCAP,
    QH_CURRENT_QTD,
    // From this word on, the eight remaining words have the layout of a qTD. That is why
    // ehci_state_writeback can pass qh_image + QH_NEXT_QTD to the qTD tracer.
    QH_NEXT_QTD,
    QH_ALTNEXT_QTD,
    QH_TOKEN,
    QH_BUFPTR,
    QH_WORDS = 12,
};
// qTD words
enum : int { QTD_NEXT = 0, QTD_ALTNEXT, QTD_TOKEN, QTD_BUFPTR, QTD_WORDS = 8 };

constexpr uint32_t field(uint32_t word, int shift, uint32_t mask) { return (word >> shift) & mask; }
// The value is masked before it is merged, so one that is too large wraps inside its field and
// cannot spill into the neighbouring bits: 8 stored in a 3-bit field becomes 0.
constexpr uint32_t with_field(uint32_t word, int shift, uint32_t mask, uint32_t value) {
    return (word & ~(mask << shift)) | ((value & mask) << shift);
}

// QH endpoint characteristics
constexpr uint32_t EPCHAR_I = 1 << 7;
constexpr uint32_t EPCHAR_DTC = 1 << 14;
constexpr uint32_t EPCHAR_H = 1 << 15;
constexpr uint32_t EPCHAR_C = 1 << 27;
constexpr uint32_t qh_devaddr(const uint32_t* qh) { return field(qh[QH_EPCHAR], 0, 0x7f); }
constexpr uint32_t qh_endp(const uint32_t* qh) { return field(qh[QH_EPCHAR], 8, 0xf); }
constexpr uint32_t qh_eps(const uint32_t* qh) { return field(qh[QH_EPCHAR], 12, 3); }
constexpr uint32_t qh_mplen(const uint32_t* qh) { return field(qh[QH_EPCHAR], 16, 0x7ff); }
constexpr uint32_t qh_rl(const uint32_t* qh) { return field(qh[QH_EPCHAR], 28, 0xf); }
constexpr uint32_t qh_mult(const uint32_t* qh) { return field(qh[QH_EPCAP], 30, 3); }
constexpr uint32_t EPS_HIGH = 2;

// Alternate next qTD pointer: the NAK counter
constexpr int ALTNEXT_NAKCNT_SHIFT = 1;
constexpr uint32_t ALTNEXT_NAKCNT_MASK = 0xf;

// Tokens
constexpr uint32_t TOKEN_PING = 1 << 0;
constexpr uint32_t TOKEN_XACTERR = 1 << 3;
constexpr uint32_t TOKEN_BABBLE = 1 << 4;
constexpr uint32_t TOKEN_HALT = 1 << 6;
constexpr uint32_t TOKEN_ACTIVE = 1 << 7;
constexpr uint32_t TOKEN_IOC = 1 << 15;
constexpr uint32_t TOKEN_DTOGGLE = 1u << 31;
constexpr int TOKEN_PID_SHIFT = 8;
constexpr int TOKEN_CERR_SHIFT = 10;
constexpr int TOKEN_CPAGE_SHIFT = 12;
constexpr int TOKEN_TBYTES_SHIFT = 16;
constexpr uint32_t TOKEN_TBYTES_MASK = 0x7fff;
constexpr uint32_t token_tbytes(uint32_t token) { return field(token, TOKEN_TBYTES_SHIFT, TOKEN_TBYTES_MASK); }
constexpr uint32_t token_cpage(uint32_t token) { return field(token, TOKEN_CPAGE_SHIFT, 7); }

constexpr uint32_t BUFPTR_CPROGMASK = 0xff;
constexpr uint32_t BUFPTR_FRAMETAG = 0x1f;

// iTD words and transaction fields
enum : int { ITD_NEXT = 0, ITD_TRANSACT, ITD_BUFPTR = 9, ITD_WORDS = 16 };
constexpr uint32_t ITD_XACT_ACTIVE = 1u << 31;
constexpr uint32_t ITD_XACT_BABBLE = 1 << 29;
constexpr uint32_t ITD_XACT_XACTERR = 1 << 28;
constexpr uint32_t ITD_XACT_IOC = 1 << 15;
constexpr uint32_t ITD_BUFPTR_DIRECTION = 1 << 11;

// siTD
enum : int { SITD_NEXT = 0, SITD_RESULTS = 3, SITD_WORDS = 7 };
constexpr uint32_t SITD_RESULTS_ACTIVE = 1 << 7;

// Loaded into periodic_active_countdown when an iTD is run, a periodic qTD is written back or a
// periodic packet completes.
constexpr uint32_t PERIODIC_ACTIVE_FRAMES = 512;
constexpr int MAX_QH_FOR_LIST_HEAD = 100;
// Counts iTDs and siTDs together. Unlike the two limits below, which just end the pass, going over
// this one (the 17th descriptor) makes ehci_advance_state reset the controller.
constexpr int MAX_ITD_PER_FRAME = 16;
// Each queue head is fetched once per pass, and each new one gets a host image. A pass that meets more than any
// driver builds ends there, so that a list through all of guest memory cannot take the host's memory and time.
constexpr int MAX_QH_PER_PASS = 4096;
// The qTDs of a pass are bounded too: a device that answers at once would otherwise have the pass follow a list as
// long as guest memory, or one that another CPU keeps activating again behind it, for as long as the guest likes.
// The next pass takes the queue up where its overlay was written back.
constexpr int MAX_QTD_PER_PASS = 4096;
// A queue hands the device at most this many qTDs ahead of the one in flight; the rest are taken as those complete.
// Each one queued gets a packet and is checked against those queued before it, so a list of thousands of qTDs
// would otherwise take the host's memory, and its time, in one step.
constexpr size_t MAX_PACKETS_PER_QUEUE = 64;

void ehci_trace_guest_bug(EHCICore*, const char* message) { trace_usb_ehci_guest_bug(message); }

// The reserved code 3 yields 0, which matches no token. ehci_pid_fits refuses it, so such a qTD
// ends with a transaction error and does not reach the device.
int ehci_pid_of(uint32_t token) {
    switch (field(token, TOKEN_PID_SHIFT, 3)) {
    case 0: return USB_TOKEN_OUT;
    case 1: return USB_TOKEN_IN;
    case 2: return USB_TOKEN_SETUP;
    default: log_guest_error("bad token\n"); return 0;
    }
}

// The fetch address is the raw link word, with its type and terminate bits. ehci_state_fetchentry
// needs those bits, so code that reads memory must pass the word through nlptr_addr first.
uint32_t ehci_fetch_addr(const EHCICore* s, bool async) { return async ? s->a_fetch_addr : s->p_fetch_addr; }

void ehci_set_fetch_addr(EHCICore* s, bool async, uint32_t addr) {
    if (async) {
        s->a_fetch_addr = addr;
    } else {
        s->p_fetch_addr = addr;
    }
}

EHCIQueueList& ehci_queues(EHCICore* s, bool async) { return async ? s->async_queues : s->periodic_queues; }

void ehci_trace_qh(EHCIHostQueue* q, uint32_t addr, const uint32_t* qh) {
    trace_usb_ehci_qh_ptrs(static_cast<void*>(q), addr, qh[QH_NEXT], qh[QH_CURRENT_QTD], qh[QH_NEXT_QTD],
                           qh[QH_ALTNEXT_QTD]);
    trace_usb_ehci_qh_fields(addr, int(qh_rl(qh)), int(qh_mplen(qh)), int(qh_eps(qh)), int(qh_endp(qh)),
                             int(qh_devaddr(qh)));
    trace_usb_ehci_qh_bits(addr, int(bool(qh[QH_EPCHAR] & EPCHAR_C)), int(bool(qh[QH_EPCHAR] & EPCHAR_H)),
                           int(bool(qh[QH_EPCHAR] & EPCHAR_DTC)), int(bool(qh[QH_EPCHAR] & EPCHAR_I)));
}

void ehci_trace_qtd(EHCIHostQueue* q, uint32_t addr, const uint32_t* qtd) {
    const uint32_t token = qtd[QTD_TOKEN];
    trace_usb_ehci_qtd_ptrs(static_cast<void*>(q), addr, qtd[QTD_NEXT], qtd[QTD_ALTNEXT]);
    trace_usb_ehci_qtd_fields(addr, int(token_tbytes(token)), int(token_cpage(token)),
                              int(field(token, TOKEN_CERR_SHIFT, 3)), int(field(token, TOKEN_PID_SHIFT, 3)));
    trace_usb_ehci_qtd_bits(addr, int(bool(token & TOKEN_IOC)), int(bool(token & TOKEN_ACTIVE)),
                            int(bool(token & TOKEN_HALT)), int(bool(token & TOKEN_BABBLE)),
                            int(bool(token & TOKEN_XACTERR)));
}

// ---- Packets and queues ----

EHCIHostPacket* ehci_alloc_packet(EHCIHostQueue* q) {
    // Appending keeps the packets in the order of the guest's qTDs, so the front one is the next
    // to be written back. A new packet starts as EHCI_ASYNC_NONE, which means that no buffers are
    // mapped for it yet.
    EHCIHostPacket* p = q->packets.push_back(std::make_unique<EHCIHostPacket>());
    p->queue = q;
    usb_packet_init(&p->packet);
    trace_usb_ehci_packet_action(static_cast<void*>(q), static_cast<void*>(p), "alloc");
    return p;
}

EHCIHostQueue* ehci_alloc_queue(EHCICore* s, uint32_t addr, bool async) {
    EHCIHostQueue* q = ehci_queues(s, async).push_front(std::make_unique<EHCIHostQueue>());
    q->ehci = s;
    q->qh_addr = addr;
    q->async = async;
    trace_usb_ehci_queue_action(static_cast<void*>(q), "alloc");
    return q;
}

EHCIHostQueue* ehci_find_queue_by_qh(EHCICore* s, uint32_t addr, bool async) {
    // The key is the raw link word, type bits included, not the masked address. The same queue
    // head reached through a word with other low bits would get a second host queue.
    return ehci_queues(s, async).find_if([addr](const EHCIHostQueue* q) { return q->qh_addr == addr; });
}

void ehci_stop_prev_endpoint(EHCIHostQueue* q) {
    // prev_pid is set when ehci_execute hands a packet to a device, so a queue that has not got
    // that far has no endpoint to stop.
    if (!q->prev_pid || !q->device) {
        return;
    }
    const uint32_t endp = qh_endp(q->qh_image);
    if (endp != 0 && q->prev_pid != USB_TOKEN_IN && q->prev_pid != USB_TOKEN_OUT) {
        return;
    }
    usb_dev_call_endpoint_stopped(q->device, usb_ep_get(q->device, int(q->prev_pid), int(endp)));
}

// Tells whether the guest's queue head still matches the image that queued packets were built
// from. This works because ehci_flush_qh writes the image out after the controller changes it, so
// a difference comes from the guest. A new queue has an all-zero image and usually fails here,
// which is harmless as it holds no packets.
bool ehci_verify_qh(const EHCIHostQueue* q, const uint32_t* qh) {
    const uint32_t* cached = q->qh_image;
    if (qh_devaddr(cached) != qh_devaddr(qh) || qh_endp(cached) != qh_endp(qh) ||
        cached[QH_CURRENT_QTD] != qh[QH_CURRENT_QTD]) {
        return false;
    }
    if (q->async && cached[QH_NEXT_QTD] != qh[QH_NEXT_QTD]) {
        return false;
    }
    if (!std::equal(cached + QH_ALTNEXT_QTD, cached + QH_WORDS, qh + QH_ALTNEXT_QTD)) {
        return false;
    }
    // A device whose address has changed no longer belongs to this queue; the mismatch makes
    // ehci_state_fetchqh clear q->device and look the address up again.
    return !q->device || q->device->addr == qh_devaddr(qh);
}

// Tells whether a packet still stands for the qTD the queue is at. The token can be compared as a
// whole because the qTD in guest memory is not written until ehci_state_writeback.
bool ehci_verify_qtd(const EHCIHostPacket* p, const uint32_t* qtd) {
    const uint32_t* cached = p->qtd_image;
    if (p->qtdaddr != p->queue->qtdaddr) {
        return false;
    }
    // A link that was cached as terminated is not compared: a guest extends a running queue by
    // replacing that terminator with the address of a new qTD, and this must not cancel the
    // transfer.
    if (p->queue->async && !nlptr_terminates(cached[QTD_NEXT]) && cached[QTD_NEXT] != qtd[QTD_NEXT]) {
        return false;
    }
    if (!nlptr_terminates(cached[QTD_ALTNEXT]) && cached[QTD_ALTNEXT] != qtd[QTD_ALTNEXT]) {
        return false;
    }
    return cached[QTD_TOKEN] == qtd[QTD_TOKEN] && cached[QTD_BUFPTR] == qtd[QTD_BUFPTR];
}

// Writes nine words, from byte offset 12 to the end. The first three words, the horizontal link
// and the endpoint fields, belong to the guest, and writing them back could undo a relinking done
// in the meantime.
void ehci_flush_qh(EHCIHostQueue* q) {
    ehci_put_dwords(q->ehci, nlptr_addr(q->qh_addr) + 4 * QH_CURRENT_QTD, q->qh_image + QH_CURRENT_QTD,
                    QH_WORDS - QH_CURRENT_QTD);
}

// Declared ahead because ehci_release_packet runs these same steps outside the normal walk to
// finish a late completion.
int ehci_state_executing(EHCIHostQueue* q);
int ehci_state_writeback(EHCIHostQueue* q);
int ehci_state_advqueue(EHCIHostQueue* q);

// Removes a packet from its queue and frees it. A finished result is written back first where that
// is still possible; a transfer in flight is cancelled. The pointer must not be used after the
// call.
void ehci_release_packet(EHCIHostPacket* p) {
    EHCIHostQueue* q = p->queue;
    EHCICore* s = q->ehci;
    if (p->async == EHCI_ASYNC_FINISHED && !(q->qh_image[QH_TOKEN] & TOKEN_HALT)) {
        // A completion that the schedule has not taken in yet: write it back now if the guest's descriptors are
        // still those of the packet, so that no data is lost.
        uint32_t qh[QH_WORDS];
        uint32_t qtd[QTD_WORDS];
        const bool same = ehci_get_dwords(s, nlptr_addr(q->qh_addr), qh, QH_WORDS) &&
                          ehci_get_dwords(s, nlptr_addr(q->qtdaddr), qtd, QTD_WORDS) && ehci_verify_qh(q, qh) &&
                          ehci_verify_qtd(p, qtd);
        if (same) {
            // The three steps below set the schedule's state as they would during a walk. A
            // release can happen between passes or inside another step, so the state is saved here
            // and put back afterwards.
            const uint32_t state = ehci_get_state(s, q->async);
            ehci_state_executing(q);
            ehci_state_writeback(q);  // releases the packet
            if (!(q->qh_image[QH_TOKEN] & TOKEN_HALT)) {
                // Moves q->qtdaddr on to the following qTD. Without this the next packet in the
                // queue would fail the address check in ehci_verify_qtd, and its result would be
                // dropped when ehci_cancel_queue_packets comes to it.
                ehci_state_advqueue(q);
            }
            ehci_enter_state(s, q->async, state);
            return;
        }
        // The guest's descriptors have changed, so the result has nowhere to go. The new mark
        // keeps the second call out of the write-back branch, yet still has it unmap the buffers.
        p->async = EHCI_ASYNC_INITIALIZED;
        ehci_release_packet(p);
        return;
    }
    trace_usb_ehci_packet_action(static_cast<void*>(q), static_cast<void*>(p), "free");
    // The device must let go of the packet before its buffers are unmapped and the packet is
    // freed.
    if (p->async == EHCI_ASYNC_INFLIGHT) {
        usb_cancel_packet(&p->packet);
    }
    // A packet that is still finished at this point belongs to a halted queue, since the branch
    // above takes the others.
    if (p->async == EHCI_ASYNC_FINISHED && p->packet.status == USB_RET_SUCCESS) {
        error_print_fmt("EHCI: Dropping completed packet from halted %s ep %02X\n",
                        p->pid == USB_TOKEN_IN ? "in" : "out", unsigned(qh_endp(q->qh_image)));
    }
    // EHCI_ASYNC_NONE covers a packet that was not executed and one that ehci_execute_complete has
    // unmapped already, so the buffers are not released twice.
    if (p->async != EHCI_ASYNC_NONE) {
        usb_packet_unmap(&p->packet, &p->sglist);
        sglist_destroy(&p->sglist);
    }
    usb_packet_cleanup(&p->packet);
    q->packets.erase(p);
}

// Empties the queue from the front, in the order of the qTDs, so that finished results can be
// written back one after another. The count returned tells callers whether the queue was busy.
int ehci_cancel_queue_packets(EHCIHostQueue* q) {
    int packets = 0;
    if (!q->packets.empty()) {
        trace_usb_ehci_queue_action(static_cast<void*>(q), "cancel");
        while (EHCIHostPacket* p = q->packets.front()) {
            ehci_release_packet(p);
            packets++;
        }
    }
    ehci_stop_prev_endpoint(q);
    return packets;
}

// Empties the queue but keeps it in its list with its seen_count, so the running pass still
// recognises the queue head. Clearing the device makes ehci_state_fetchqh look it up again.
int ehci_reset_queue(EHCIHostQueue* q) {
    trace_usb_ehci_queue_action(static_cast<void*>(q), "reset");
    const int packets = ehci_cancel_queue_packets(q);
    q->device = nullptr;
    q->qtdaddr = 0;
    q->prev_pid = 0;
    return packets;
}

// Closes the books on the previous pass: a queue that was met gets a new time stamp and its
// counter back to 0, while one not met is released once it is old enough. Without the reset to 0,
// ehci_state_fetchqh would take every known queue head for a repeat and end the pass.
void ehci_drop_stale_queues(EHCICore* s, bool async) {
    const char* warn = async ? "guest unlinked busy QH" : nullptr;
    // Four milliseconds for each of maxframes: the default of 128 gives 512,000,000 ns, about half
    // a second. The ull constant keeps the product in 64 bits.
    const uint64_t maxage = 4000000ull * s->maxframes;
    for (EHCIHostQueue* q : ehci_queues(s, async)) {
        if (q->seen_count) {
            q->seen_count = 0;
            q->last_seen_ns = s->last_run_ns;
            continue;
        }
        if (s->last_run_ns >= q->last_seen_ns + maxage) {
            ehci_release_queue(q, warn);
        }
    }
}

// ---- Transfers ----

void ehci_qh_do_overlay(EHCIHostQueue* q) {
    // Copies the front packet's qTD into the overlay part of the queue head image and flushes it
    // to the guest. The data toggle and ping bits are saved first because the token word is about
    // to be replaced.
    EHCIHostPacket* p = q->packets.front();
    assert(p != nullptr && p->qtdaddr == q->qtdaddr);
    uint32_t* qh = q->qh_image;
    const uint32_t dtoggle = qh[QH_TOKEN] & TOKEN_DTOGGLE;
    const uint32_t ping = qh[QH_TOKEN] & TOKEN_PING;

    qh[QH_CURRENT_QTD] = p->qtdaddr;
    qh[QH_NEXT_QTD] = p->qtd_image[QTD_NEXT];
    qh[QH_ALTNEXT_QTD] = p->qtd_image[QTD_ALTNEXT];
    qh[QH_TOKEN] = p->qtd_image[QTD_TOKEN];
    // Ping state belongs to the endpoint and not to a single qTD, so on a high-speed endpoint it
    // is carried over from the old overlay.
    if (qh_eps(qh) == EPS_HIGH) {
        qh[QH_TOKEN] = (qh[QH_TOKEN] & ~TOKEN_PING) | ping;
    }
    qh[QH_ALTNEXT_QTD] = with_field(qh[QH_ALTNEXT_QTD], ALTNEXT_NAKCNT_SHIFT, ALTNEXT_NAKCNT_MASK, qh_rl(qh));
    for (int i = 0; i < 5; i++) {
        qh[QH_BUFPTR + i] = p->qtd_image[QTD_BUFPTR + i];
    }
    // With DTC clear the queue head owns the data toggle. An old token with bit 31 set and a qTD
    // token of 0x00080d80 give 0x80080d80. With DTC set the qTD's own toggle bit stands.
    if (!(qh[QH_EPCHAR] & EPCHAR_DTC)) {
        qh[QH_TOKEN] = (qh[QH_TOKEN] & ~TOKEN_DTOGGLE) | dtoggle;
    }
    // The low bits of these two pointers hold progress fields, not address bits; the page address
    // sits in the upper 20 bits, so clearing them does not move the buffer.
    qh[QH_BUFPTR + 1] &= ~BUFPTR_CPROGMASK;
    qh[QH_BUFPTR + 2] &= ~BUFPTR_FRAMETAG;
    ehci_flush_qh(q);
}

// Turns the qTD's page pointers into a scatter list. The offset applies to the first page used,
// and later pages start at 0: 5000 bytes from offset 3840 become 256, 4096 and 648 bytes. A length
// of 0 gives an empty list, which is valid.
bool ehci_init_transfer(EHCIHostPacket* p) {
    EHCICore* s = p->queue->ehci;
    const uint32_t* qtd = p->qtd_image;
    uint32_t cpage = token_cpage(qtd[QTD_TOKEN]);
    uint32_t bytes = token_tbytes(qtd[QTD_TOKEN]);
    uint32_t offset = qtd[QTD_BUFPTR] & 0xfff;
    sglist_init(&p->sglist, s->device, 5, s->dma_as);
    while (bytes > 0) {
        // A qTD has five page pointers, 0 to 4. A length that passes the size check in
        // ehci_execute can still run out of them: 20480 bytes at offset 1 leave one byte for a
        // sixth page.
        if (cpage > 4) {
            log_guest_error("cpage out of range (%u)\n", cpage);
            sglist_destroy(&p->sglist);
            return false;
        }
        const uint32_t page = qtd[QTD_BUFPTR + cpage] & ~0xfffu;
        const uint32_t plen = std::min(bytes, 4096 - offset);
        sglist_append(&p->sglist, uint64_t(page) + offset, plen);
        bytes -= plen;
        offset = 0;
        cpage++;
    }
    return true;
}

/// Whether the queue's endpoint can carry a packet of this id; one that cannot ends as a transaction error.
bool ehci_pid_fits(int pid, uint32_t endp) {
    if (endp == 0) {
        return pid != 0;
    }
    return pid == USB_TOKEN_IN || pid == USB_TOKEN_OUT;
}

// Sends one packet to the device. A return of -1 means a qTD that cannot be carried out, and it
// travels up to ehci_advance_state, which resets the controller. A return of 0 means that
// packet.status holds the outcome, which may be USB_RET_ASYNC.
int ehci_execute(EHCIHostPacket* p, const char* action) {
    EHCIHostQueue* q = p->queue;
    assert(p->async == EHCI_ASYNC_NONE || p->async == EHCI_ASYNC_INITIALIZED);
    if (!(p->qtd_image[QTD_TOKEN] & TOKEN_ACTIVE)) {
        log_guest_error("Attempting to execute inactive qtd\n");
        return -1;
    }
    // The length field has 15 bits and can say 32767, while five full pages hold 20480.
    if (token_tbytes(p->qtd_image[QTD_TOKEN]) > EHCI_BUFF_SIZE) {
        ehci_trace_guest_bug(q->ehci, "guest requested more bytes than allowed");
        return -1;
    }
    const uint32_t endp = qh_endp(q->qh_image);
    const int pid = ehci_pid_of(p->qtd_image[QTD_TOKEN]);
    // A change of direction ends the run on the earlier endpoint. Endpoint 0 is left out because
    // one control transfer switches between SETUP, IN and OUT as a matter of course.
    if (q->prev_pid && endp != 0 && uint32_t(pid) != q->prev_pid) {
        ehci_stop_prev_endpoint(q);
    }
    p->pid = pid;
    if (!ehci_pid_fits(pid, endp) || !q->device || q->device->state != USB_STATE_DEFAULT) {
        // Nothing that the device could take: the qTD ends with a transaction error.
        if (p->async == EHCI_ASYNC_NONE) {
            p->async = EHCI_ASYNC_INITIALIZED;
        }
        // Both codes lead to the same branch of ehci_execute_complete, which halts the queue.
        // Returning 0 sends the qTD down that ordinary path, so a missing device does not reset
        // the controller.
        p->packet.status = ehci_pid_fits(pid, endp) ? USB_RET_NODEV : USB_RET_IOERROR;
        p->packet.actual_length = 0;
        return 0;
    }
    q->prev_pid = uint32_t(pid);
    USBEndpoint* ep = usb_ep_get(q->device, pid, int(endp));

    // A packet that was answered with NAK comes back here as EHCI_ASYNC_INITIALIZED with its
    // buffers still mapped, so the set-up is skipped and the same packet is sent again.
    if (p->async == EHCI_ASYNC_NONE) {
        if (!ehci_init_transfer(p)) {
            return -1;
        }
        // A short IN transfer sends the queue to the alternate qTD, as ehci_state_advqueue shows,
        // so the qTDs queued behind this one may not be what follows. The flag tells the USB layer
        // about such packets.
        const bool spd = pid == USB_TOKEN_IN && !nlptr_terminates(p->qtd_image[QTD_ALTNEXT]);
        usb_packet_setup(&p->packet, pid, ep, 0, p->qtdaddr, spd, (p->qtd_image[QTD_TOKEN] & TOKEN_IOC) != 0);
        if (usb_packet_map(&p->packet, &p->sglist) != 0) {
            sglist_destroy(&p->sglist);
            return -1;
        }
        p->async = EHCI_ASYNC_INITIALIZED;
    }
    trace_usb_ehci_packet_action(static_cast<void*>(q), static_cast<void*>(p), action);
    usb_handle_packet(ep->dev, &p->packet);
    if (p->packet.actual_length > int(EHCI_BUFF_SIZE)) {
        error_print_fmt("ret from usb_handle_packet > BUFF_SIZE\n");
        return -1;
    }
    return 0;
}

// Turns the outcome of the front packet into the overlay's status bits, remaining length and
// buffer position. It changes the image alone; ehci_state_executing flushes it and
// ehci_state_writeback copies the result to the qTD.
void ehci_execute_complete(EHCIHostQueue* q) {
    EHCICore* s = q->ehci;
    EHCIHostPacket* p = q->packets.front();
    assert(p != nullptr && p->qtdaddr == q->qtdaddr);
    assert(p->async == EHCI_ASYNC_INITIALIZED || p->async == EHCI_ASYNC_FINISHED);
    uint32_t* qh = q->qh_image;
    switch (p->packet.status) {
    case USB_RET_SUCCESS: break;
    case USB_RET_NAK:
        // Retried unchanged on a later pass.
        qh[QH_ALTNEXT_QTD] = with_field(qh[QH_ALTNEXT_QTD], ALTNEXT_NAKCNT_SHIFT, ALTNEXT_NAKCNT_MASK, 0);
        // Leaving here skips the unmapping, the toggle change and the clearing of the active bit,
        // all of which the retry depends on.
        return;
    case USB_RET_STALL:
        // A halted queue is passed over by ehci_state_fetchqh until the guest clears the bit.
        qh[QH_TOKEN] |= TOKEN_HALT;
        ehci_post_status(s, USBSTS_ERRINT);
        break;
    case USB_RET_BABBLE:
        qh[QH_TOKEN] |= TOKEN_HALT | TOKEN_BABBLE;
        ehci_post_status(s, USBSTS_ERRINT);
        break;
    case USB_RET_IOERROR:
    case USB_RET_NODEV:
    default:
        qh[QH_TOKEN] |= TOKEN_HALT | TOKEN_XACTERR;
        qh[QH_TOKEN] = with_field(qh[QH_TOKEN], TOKEN_CERR_SHIFT, 3, 0);
        ehci_post_status(s, USBSTS_ERRINT);
        break;
    }

    uint32_t tbytes = token_tbytes(qh[QH_TOKEN]);
    const uint32_t actual = uint32_t(std::max(p->packet.actual_length, 0));
    // For IN the token keeps what did not arrive: 13 bytes received of 512 leave 499. That
    // remainder later makes ehci_state_advqueue choose the alternate qTD.
    if (p->pid == USB_TOKEN_IN && tbytes) {
        tbytes -= std::min(tbytes, actual);
        if (tbytes) {
            // A short packet interrupts even without IOC.
            ehci_post_status(s, USBSTS_INT);
            if (q->async) {
                s->async_irq_requested = true;
            }
        }
    } else {
        tbytes = 0;
    }
    qh[QH_TOKEN] = with_field(qh[QH_TOKEN], TOKEN_TBYTES_SHIFT, TOKEN_TBYTES_MASK, tbytes);
    if (actual > 0) {
        // Moves the page index and the offset past the data. Starting at page 0, offset 3840, a
        // transfer of 5000 bytes reaches 8840, which is page 2, offset 648.
        const uint32_t offset = (qh[QH_BUFPTR] & 0xfff) + actual;
        qh[QH_TOKEN] = with_field(qh[QH_TOKEN], TOKEN_CPAGE_SHIFT, 7, token_cpage(qh[QH_TOKEN]) + offset / 4096);
        qh[QH_BUFPTR] = (qh[QH_BUFPTR] & ~0xfffu) | (offset & 0xfff);
    }
    usb_packet_unmap(&p->packet, &p->sglist);
    sglist_destroy(&p->sglist);
    // The buffers are gone, and this mark keeps ehci_release_packet from unmapping them again or
    // taking the packet for an unprocessed completion.
    p->async = EHCI_ASYNC_NONE;

    qh[QH_TOKEN] ^= TOKEN_DTOGGLE;
    qh[QH_TOKEN] &= ~TOKEN_ACTIVE;
    if (qh[QH_TOKEN] & TOKEN_IOC) {
        ehci_post_status(s, USBSTS_INT);
        if (q->async) {
            s->async_irq_requested = true;
        }
    }
}

/// Hands the later active qTDs of a queue whose transfer is in flight to the device at once.
int ehci_fill_queue(EHCIHostPacket* p) {
    // The endpoint is kept because p moves along with each packet queued below. The caller must
    // pass the packet whose qTD is to be followed, as the run starts at its next pointer.
    USBEndpoint* ep = p->packet.ep;
    EHCIHostQueue* q = p->queue;
    EHCICore* s = q->ehci;
    // The count starts from the packets the queue already holds, so repeated calls top it up to 64
    // in total and do not add 64 each time.
    for (size_t queued = q->packets.size(); queued < MAX_PACKETS_PER_QUEUE; queued++) {
        const uint32_t qtdaddr = p->qtd_image[QTD_NEXT];
        if (nlptr_terminates(qtdaddr)) {
            break;
        }
        // A qTD that is queued already ends the run; so does a circular list.
        if (q->packets.find_if([qtdaddr](const EHCIHostPacket* other) { return other->qtdaddr == qtdaddr; })) {
            break;
        }
        uint32_t qtd[QTD_WORDS];
        if (!ehci_get_dwords(s, nlptr_addr(qtdaddr), qtd, QTD_WORDS)) {
            return -1;
        }
        ehci_trace_qtd(q, nlptr_addr(qtdaddr), qtd);
        if (!(qtd[QTD_TOKEN] & TOKEN_ACTIVE)) {
            break;
        }
        const int pid = ehci_pid_of(qtd[QTD_TOKEN]);
        // Packets queued ahead must go the same way as the one in flight. Endpoint 0 is exempt, as
        // the stages of a control transfer differ in direction.
        if (q->prev_pid && qh_endp(q->qh_image) != 0 && uint32_t(pid) != q->prev_pid) {
            ehci_trace_guest_bug(s, "guest queued token with wrong pid");
            break;
        }
        p = ehci_alloc_packet(q);
        p->qtdaddr = qtdaddr;
        std::copy_n(qtd, QTD_WORDS, p->qtd_image);
        if (ehci_execute(p, "queue") == -1) {
            return -1;
        }
        if (p->packet.status == USB_RET_ASYNC) {
            p->async = EHCI_ASYNC_INFLIGHT;
            continue;
        }
        // The device answered at once after all: the next pass takes the result in, or retries a NAK.
        if (p->packet.status != USB_RET_NAK) {
            p->async = EHCI_ASYNC_FINISHED;
        }
        break;
    }
    // Reached on every way out of the loop except an error, also when nothing was added.
    if (ep && ep->dev) {
        usb_dev_call_endpoint_flush(ep->dev, ep);
    }
    return 1;
}

// Runs the active transactions among the eight of one iTD, in order, and records each result in
// the caller's copy, which ehci_state_fetchitd then writes back. A return of -1 means that the
// descriptor points outside its pages or that its buffer could not be mapped, and leads to a
// controller reset.
int ehci_run_itd_transactions(EHCICore* s, uint32_t* itd, uint32_t addr) {
    s->periodic_active_countdown = PERIODIC_ACTIVE_FRAMES;
    // The page pointers use just their upper 20 bits as address. The low bits of the first three
    // carry the device and endpoint, the direction and packet size, and the number of packets per
    // micro-frame.
    const uint32_t dir = itd[ITD_BUFPTR + 1] & ITD_BUFPTR_DIRECTION;
    const uint32_t devaddr = field(itd[ITD_BUFPTR], 0, 0x7f);
    const uint32_t endp = field(itd[ITD_BUFPTR], 8, 0xf);
    const uint32_t max = field(itd[ITD_BUFPTR + 1], 0, 0x7ff);
    const uint32_t mult = field(itd[ITD_BUFPTR + 2], 0, 3);

    for (int i = 0; i < 8; i++) {
        uint32_t& xact = itd[ITD_TRANSACT + i];
        if (!(xact & ITD_XACT_ACTIVE)) {
            continue;
        }
        const uint32_t pg = field(xact, 12, 7);
        const uint32_t off = field(xact, 0, 0xfff);
        // The guest's length is cut to what one micro-frame may carry: 3072 bytes with a packet
        // size of 1024 and a multiplier of 2 become 2048. A multiplier of 0 leaves a length of 0.
        const uint32_t len = std::min(field(xact, 16, 0xfff), max * mult);
        // There are seven page pointers, 0 to 6, but the 3-bit field can also say 7.
        if (pg == 6 + 1) {
            return -1;
        }
        sglist_init(&s->iso_sglist, s->device, 2, s->dma_as);
        const uint32_t ptr1 = itd[ITD_BUFPTR + pg] & ~0xfffu;
        if (off + len > 4096) {
            // The transfer crosses into the next page, which must exist.
            if (pg == 6) {
                sglist_destroy(&s->iso_sglist);
                return -1;
            }
            const uint32_t ptr2 = itd[ITD_BUFPTR + pg + 1] & ~0xfffu;
            // With offset 3840 and length 1024 the end is at 4864, so 768 bytes go to the second
            // page and 256 stay in the first. Offset and length are at most 4095 each, so two
            // pages are enough.
            const uint32_t len2 = off + len - 4096;
            sglist_append(&s->iso_sglist, uint64_t(ptr1) + off, len - len2);
            sglist_append(&s->iso_sglist, ptr2, len2);
        } else {
            sglist_append(&s->iso_sglist, uint64_t(ptr1) + off, len);
        }

        USBDevice* dev = ehci_lookup_device(s, uint8_t(devaddr));
        const int pid = dir ? USB_TOKEN_IN : USB_TOKEN_OUT;
        if (!dev) {
            ehci_trace_guest_bug(s, "no device found");
            s->iso_packet.status = USB_RET_NODEV;
            s->iso_packet.actual_length = 0;
        } else {
            USBEndpoint* ep = usb_ep_get(dev, pid, int(endp));
            if (ep->type == USB_ENDPOINT_XFER_ISOC) {
                usb_packet_setup(&s->iso_packet, pid, ep, 0, addr, false, (xact & ITD_XACT_IOC) != 0);
                if (usb_packet_map(&s->iso_packet, &s->iso_sglist) != 0) {
                    sglist_destroy(&s->iso_sglist);
                    return -1;
                }
                usb_handle_packet(dev, &s->iso_packet);
                usb_packet_unmap(&s->iso_packet, &s->iso_sglist);
            } else {
                // An endpoint that is not isochronous gets no packet. NAK is used as the outcome
                // because it records no data and raises no error bit.
                s->iso_packet.status = USB_RET_NAK;
                s->iso_packet.actual_length = 0;
            }
        }
        sglist_destroy(&s->iso_sglist);

        switch (s->iso_packet.status) {
        case USB_RET_SUCCESS: break;
        case USB_RET_BABBLE:
            xact |= ITD_XACT_BABBLE;
            ehci_post_status(s, USBSTS_ERRINT);
            break;
        case USB_RET_NAK: s->iso_packet.actual_length = 0; break;
        default: error_print_fmt("Unexpected iso usb result: %d\n", s->iso_packet.status); [[fallthrough]];
        case USB_RET_IOERROR:
        case USB_RET_NODEV:
            // Only IN transactions report an error.
            if (dir) {
                xact |= ITD_XACT_XACTERR;
                ehci_post_status(s, USBSTS_ERRINT);
            }
            break;
        }
        const uint32_t actual = uint32_t(std::clamp(s->iso_packet.actual_length, 0, int(len)));
        // The length field means different things by direction: for IN the bytes received, for OUT
        // the bytes not sent. A full OUT of 1024 bytes therefore stores 0, and an IN that brought
        // 600 stores 600.
        xact = with_field(xact, 16, 0xfff, dir ? actual : len - actual);
        if (xact & ITD_XACT_IOC) {
            ehci_post_status(s, USBSTS_INT);
        }
        // Cleared whatever the outcome, as isochronous data is not retried; left set, the
        // transaction would run again when the frame list comes round.
        xact &= ~ITD_XACT_ACTIVE;
    }
    return 0;
}

// ---- The state machine ----

int ehci_state_waitlisthead(EHCICore* s, bool async) {
    // Starts an asynchronous pass. The reclamation bit must be set and the seen counters cleared
    // before the first queue head is fetched, because ehci_state_fetchqh uses both to decide when
    // the pass is over.
    uint32_t entry = s->asynclistaddr;
    ehci_set_status_bit(s, USBSTS_REC);
    ehci_drop_stale_queues(s, async);
    // Find the head of the reclamation list, looking at no more than a bounded number of queue heads.
    for (int i = 0; i < MAX_QH_FOR_LIST_HEAD; i++) {
        uint32_t qh[QH_WORDS];
        // The state is left as it is on a failed read. The raised dma_errors makes
        // ehci_advance_state put the schedule back to EST_ACTIVE; the other steps that return 0
        // after a failed read rely on the same check.
        if (!ehci_get_dwords(s, nlptr_addr(entry), qh, QH_WORDS)) {
            return 0;
        }
        ehci_trace_qh(nullptr, nlptr_addr(entry), qh);
        if (qh[QH_EPCHAR] & EPCHAR_H) {
            // The list register holds an address without type bits, so they are added: 0x1000
            // becomes 0x1002. A type of 0 would mean an iTD, which ehci_state_fetchentry refuses
            // in this schedule.
            ehci_set_fetch_addr(s, async, entry | (NLPTR_TYPE_QH << 1));
            ehci_enter_state(s, async, EST_FETCHENTRY);
            return 1;
        }
        entry = qh[QH_NEXT];
        if (entry == s->asynclistaddr) {
            break;
        }
    }
    ehci_enter_state(s, async, EST_ACTIVE);
    return 0;
}

// Chooses the next state from the type bits of the link word. A terminated link is the normal end
// of a pass, while a type that does not belong in the schedule counts as a processing error.
int ehci_state_fetchentry(EHCICore* s, bool async) {
    const uint32_t entry = ehci_fetch_addr(s, async);
    if (nlptr_terminates(entry)) {
        ehci_enter_state(s, async, EST_ACTIVE);
        return 0;
    }
    if (async && nlptr_type(entry) != NLPTR_TYPE_QH) {
        log_guest_error("non queue head request in async schedule\n");
        return -1;
    }
    switch (nlptr_type(entry)) {
    case NLPTR_TYPE_QH: ehci_enter_state(s, async, EST_FETCHQH); return 1;
    case NLPTR_TYPE_ITD: ehci_enter_state(s, async, EST_FETCHITD); return 1;
    case NLPTR_TYPE_STITD: ehci_enter_state(s, async, EST_FETCHSITD); return 1;
    default:
        log_unimp("FETCHENTRY: entry at %X is of type %u which is not supported yet\n", entry, nlptr_type(entry));
        return -1;
    }
}

// Loads one queue head and decides what to do with it. The host queue is found or created first,
// since its counter must show a repeat before guest memory is read again.
int ehci_state_fetchqh(EHCICore* s, bool async, EHCIHostQueue** queue) {
    const uint32_t entry = ehci_fetch_addr(s, async);
    EHCIHostQueue* q = ehci_find_queue_by_qh(s, entry, async);
    if (!q) {
        q = ehci_alloc_queue(s, entry, async);
    }
    *queue = q;
    if (q->seen_count++ > 0) {
        // The pass came round to a queue head it has handled.
        ehci_enter_state(s, async, EST_ACTIVE);
        return 0;
    }
    uint32_t qh[QH_WORDS];
    if (!ehci_get_dwords(s, nlptr_addr(q->qh_addr), qh, QH_WORDS)) {
        return 0;
    }
    ehci_trace_qh(q, nlptr_addr(q->qh_addr), qh);
    if (!ehci_verify_qh(q, qh)) {
        // A count above 0 means that packets were still queued under the old contents. A mismatch
        // on an idle queue is an ordinary change by the guest and is not reported.
        if (ehci_reset_queue(q) > 0) {
            ehci_trace_guest_bug(s, "guest updated active QH");
        }
    }
    // The image is renewed even after a match, because the check does not cover every word; the
    // horizontal link, for one, may have changed.
    std::copy_n(qh, QH_WORDS, q->qh_image);
    // The budget of transactions for a periodic queue in this pass. A multiplier of 0 counts as 4.
    q->transactions_left = qh_mult(qh) ? int(qh_mult(qh)) : 4;
    if (!q->device) {
        q->device = ehci_lookup_device(s, uint8_t(qh_devaddr(qh)));
    }
    if (async && (qh[QH_EPCHAR] & EPCHAR_H)) {
        // A whole round of the list that executed nothing ends the pass.
        if (s->usbsts & USBSTS_REC) {
            // ehci_state_waitlisthead has set the bit, so the first meeting with the head lands
            // here. It is set again when ehci_state_execute runs for an asynchronous queue.
            ehci_clear_status_bit(s, USBSTS_REC);
        } else {
            ehci_enter_state(s, async, EST_ACTIVE);
            return 0;
        }
    }
    const uint32_t token = qh[QH_TOKEN];
    if (token & TOKEN_HALT) {
        ehci_enter_state(s, async, EST_HORIZONTALQH);
    } else if ((token & TOKEN_ACTIVE) && !nlptr_terminates(qh[QH_CURRENT_QTD]) && qh[QH_CURRENT_QTD] != 0) {
        // The overlay is still active, so its own qTD is resumed; moving on to the next pointer
        // would skip an unfinished transfer.
        q->qtdaddr = qh[QH_CURRENT_QTD];
        ehci_enter_state(s, async, EST_FETCHQTD);
    } else {
        ehci_enter_state(s, async, EST_ADVANCEQUEUE);
    }
    return 1;
}

int ehci_state_fetchitd(EHCICore* s, bool async) {
    const uint32_t entry = ehci_fetch_addr(s, async);
    uint32_t itd[ITD_WORDS];
    if (!ehci_get_dwords(s, nlptr_addr(entry), itd, ITD_WORDS)) {
        return -1;
    }
    trace_usb_ehci_itd(nlptr_addr(entry), itd[ITD_NEXT], int(field(itd[ITD_BUFPTR + 1], 0, 0x7ff)),
                       int(field(itd[ITD_BUFPTR + 2], 0, 3)), int(field(itd[ITD_BUFPTR], 8, 0xf)),
                       int(field(itd[ITD_BUFPTR], 0, 0x7f)));
    if (ehci_run_itd_transactions(s, itd, entry) != 0) {
        return -1;
    }
    // Written before the walk moves on, so that the results and the cleared active bits reach the
    // guest together with the unchanged words.
    ehci_put_dwords(s, nlptr_addr(entry), itd, ITD_WORDS);
    ehci_set_fetch_addr(s, async, itd[ITD_NEXT]);
    ehci_enter_state(s, async, EST_FETCHENTRY);
    return 1;
}

int ehci_state_fetchsitd(EHCICore* s, bool async) {
    const uint32_t entry = ehci_fetch_addr(s, async);
    uint32_t sitd[SITD_WORDS];
    if (!ehci_get_dwords(s, nlptr_addr(entry), sitd, SITD_WORDS)) {
        return 0;
    }
    trace_usb_ehci_sitd(nlptr_addr(entry), sitd[SITD_NEXT], int(bool(sitd[SITD_RESULTS] & SITD_RESULTS_ACTIVE)));
    if (sitd[SITD_RESULTS] & SITD_RESULTS_ACTIVE) {
        // Split transactions are not carried out.
        warn_report_msg("Skipping active siTD");
    }
    ehci_set_fetch_addr(s, async, sitd[SITD_NEXT]);
    ehci_enter_state(s, async, EST_FETCHENTRY);
    return 1;
}

int ehci_state_advqueue(EHCIHostQueue* q) {
    EHCICore* s = q->ehci;
    const uint32_t* qh = q->qh_image;
    // Bytes left over in the token mean that the last transfer came up short. With a remainder of
    // 499 and a valid alternate pointer the queue goes there; with a remainder of 0 it takes the
    // normal next pointer.
    if (token_tbytes(qh[QH_TOKEN]) != 0 && !nlptr_terminates(qh[QH_ALTNEXT_QTD])) {
        // The NAK counter bits go with the word; reads mask them off.
        q->qtdaddr = qh[QH_ALTNEXT_QTD];
        ehci_enter_state(s, q->async, EST_FETCHQTD);
    } else if (!nlptr_terminates(qh[QH_NEXT_QTD])) {
        q->qtdaddr = qh[QH_NEXT_QTD];
        ehci_enter_state(s, q->async, EST_FETCHQTD);
    } else {
        ehci_enter_state(s, q->async, EST_HORIZONTALQH);
    }
    return 1;
}

int ehci_state_fetchqtd(EHCIHostQueue* q) {
    EHCICore* s = q->ehci;
    const uint32_t addr = nlptr_addr(q->qtdaddr);
    uint32_t qtd[QTD_WORDS];
    // The token first: the guest writes it last.
    if (!ehci_get_dwords(s, addr + 4 * QTD_TOKEN, qtd + QTD_TOKEN, 1) || !ehci_get_dwords(s, addr, qtd, 2) ||
        !ehci_get_dwords(s, addr + 4 * QTD_BUFPTR, qtd + QTD_BUFPTR, 5)) {
        return 0;
    }
    ehci_trace_qtd(q, addr, qtd);

    EHCIHostPacket* p = q->packets.front();
    if (p && !ehci_verify_qtd(p, qtd)) {
        // The packets were built from a qTD that has since changed, and those behind it followed
        // from it, so they all go.
        ehci_cancel_queue_packets(q);
        if (qtd[QTD_TOKEN] & TOKEN_ACTIVE) {
            ehci_trace_guest_bug(s, "guest updated active qTD");
        }
        p = nullptr;
    } else if (p) {
        // A verified qTD can still differ in a link that used to be terminated. Copying it again
        // lets the packet and the overlay pick up a qTD that the guest has appended.
        std::copy_n(qtd, QTD_WORDS, p->qtd_image);
        ehci_qh_do_overlay(q);
    }

    int again = 1;
    if (!(qtd[QTD_TOKEN] & TOKEN_ACTIVE)) {
        ehci_enter_state(s, q->async, EST_HORIZONTALQH);
    } else if (p) {
        switch (p->async) {
        case EHCI_ASYNC_NONE:
        case EHCI_ASYNC_INITIALIZED: ehci_enter_state(s, q->async, EST_EXECUTE); break;
        case EHCI_ASYNC_INFLIGHT:
            // The walk does not wait for the device: it goes on to the next queue head and uses
            // the visit to queue qTDs that the guest has added behind the last packet.
            ehci_enter_state(s, q->async, EST_HORIZONTALQH);
            again = ehci_fill_queue(q->packets.back());
            break;
        case EHCI_ASYNC_FINISHED: ehci_enter_state(s, q->async, EST_EXECUTING); break;
        }
    } else if (!q->device) {
        // The queue is skipped and the qTD stays active, so it can still run once
        // ehci_state_fetchqh finds a device at that address.
        ehci_trace_guest_bug(s, "no device attached to queue");
        ehci_enter_state(s, q->async, EST_HORIZONTALQH);
    } else {
        p = ehci_alloc_packet(q);
        p->qtdaddr = q->qtdaddr;
        std::copy_n(qtd, QTD_WORDS, p->qtd_image);
        ehci_enter_state(s, q->async, EST_EXECUTE);
    }
    return again;
}

int ehci_state_horizqh(EHCIHostQueue* q) {
    EHCICore* s = q->ehci;
    // A queue head that links to itself is the whole list, so there is nothing further to visit in
    // this pass.
    if (ehci_fetch_addr(s, q->async) != q->qh_image[QH_NEXT]) {
        ehci_set_fetch_addr(s, q->async, q->qh_image[QH_NEXT]);
        ehci_enter_state(s, q->async, EST_FETCHENTRY);
        return 1;
    }
    ehci_enter_state(s, q->async, EST_ACTIVE);
    return 0;
}

int ehci_state_execute(EHCIHostQueue* q) {
    EHCICore* s = q->ehci;
    EHCIHostPacket* p = q->packets.front();
    assert(p != nullptr && p->qtdaddr == q->qtdaddr);
    ehci_qh_do_overlay(q);
    // With a multiplier of 1, the first completed transaction uses up the budget, and the next qTD
    // waits for a later pass. Asynchronous queues are not limited here.
    if (!q->async && q->transactions_left == 0) {
        ehci_enter_state(s, q->async, EST_HORIZONTALQH);
        return 1;
    }
    if (q->async) {
        ehci_set_status_bit(s, USBSTS_REC);
    }
    if (ehci_execute(p, "process") == -1) {
        return -1;
    }
    // No result exists yet, so the write-back states are skipped. The packet stays at the front of
    // the queue until ehci_async_complete_packet marks it finished.
    if (p->packet.status == USB_RET_ASYNC) {
        ehci_flush_qh(q);
        trace_usb_ehci_packet_action(static_cast<void*>(q), static_cast<void*>(p), "async");
        p->async = EHCI_ASYNC_INFLIGHT;
        ehci_enter_state(s, q->async, EST_HORIZONTALQH);
        return q->async ? ehci_fill_queue(p) : 1;
    }
    ehci_enter_state(s, q->async, EST_EXECUTING);
    return 1;
}

// Takes in the result of the front packet, whether the device answered at once or a completion
// arrived since the last pass.
int ehci_state_executing(EHCIHostQueue* q) {
    EHCICore* s = q->ehci;
    EHCIHostPacket* p = q->packets.front();
    assert(p != nullptr && p->qtdaddr == q->qtdaddr);
    ehci_execute_complete(q);
    if (!q->async && q->transactions_left > 0) {
        q->transactions_left--;
    }
    // After a NAK the qTD is not written back and its packet is kept, so the guest goes on seeing
    // an active descriptor.
    ehci_enter_state(s, q->async, p->packet.status == USB_RET_NAK ? EST_HORIZONTALQH : EST_WRITEBACK);
    ehci_flush_qh(q);
    return 1;
}

int ehci_state_writeback(EHCIHostQueue* q) {
    EHCICore* s = q->ehci;
    EHCIHostPacket* p = q->packets.front();
    assert(p != nullptr && p->qtdaddr == q->qtdaddr);
    const uint32_t addr = nlptr_addr(q->qtdaddr);
    ehci_trace_qtd(q, addr, q->qh_image + QH_NEXT_QTD);
    // The offset first and the token last, as the guest reads them in the other order.
    ehci_put_dwords(s, addr + 4 * QTD_BUFPTR, q->qh_image + QH_BUFPTR, 1);
    ehci_put_dwords(s, addr + 4 * QTD_TOKEN, q->qh_image + QH_TOKEN, 1);
    // ehci_execute_complete has reset the packet to EHCI_ASYNC_NONE, so this just frees it. From
    // here on the outcome is read from q->qh_image, as p is gone.
    ehci_release_packet(p);
    ehci_enter_state(s, q->async, (q->qh_image[QH_TOKEN] & TOKEN_HALT) ? EST_HORIZONTALQH : EST_ADVANCEQUEUE);
    return 1;
}

void ehci_advance_state(EHCICore* s, bool async) {
    // Set by EST_FETCHQH and used by the queue states after it. A pass must therefore start at
    // EST_WAITLISTHEAD or EST_FETCHENTRY, since a start in a queue state would find a null
    // pointer.
    EHCIHostQueue* q = nullptr;
    int itd_count = 0;
    int qh_count = 0;
    int qtd_count = 0;
    int again;
    const uint32_t dma_errors = s->dma_errors;
    do {
        switch (ehci_get_state(s, async)) {
        case EST_WAITLISTHEAD: again = ehci_state_waitlisthead(s, async); break;
        case EST_FETCHENTRY: again = ehci_state_fetchentry(s, async); break;
        case EST_FETCHQH:
            if (++qh_count > MAX_QH_PER_PASS) {
                // Leaving the schedule in EST_ACTIVE is what the pass functions expect at their
                // next call; another running state would be reported there as bad.
                ehci_enter_state(s, async, EST_ACTIVE);
                return;
            }
            again = ehci_state_fetchqh(s, async, &q);
            break;
        case EST_FETCHITD:
            again = ehci_state_fetchitd(s, async);
            itd_count++;
            break;
        case EST_FETCHSITD:
            again = ehci_state_fetchsitd(s, async);
            itd_count++;
            break;
        case EST_ADVANCEQUEUE: again = ehci_state_advqueue(q); break;
        case EST_FETCHQTD:
            if (++qtd_count > MAX_QTD_PER_PASS) {
                ehci_enter_state(s, async, EST_ACTIVE);
                return;
            }
            again = ehci_state_fetchqtd(q);
            break;
        case EST_HORIZONTALQH: again = ehci_state_horizqh(q); break;
        case EST_EXECUTE:
            again = ehci_state_execute(q);
            if (async) {
                s->async_stepdown = 0;
            }
            break;
        case EST_EXECUTING:
            if (async) {
                s->async_stepdown = 0;
            }
            again = ehci_state_executing(q);
            break;
        case EST_WRITEBACK:
            again = ehci_state_writeback(q);
            if (!async) {
                s->periodic_active_countdown = PERIODIC_ACTIVE_FRAMES;
            }
            break;
        default: again = -1; break;
        }
        if (again < 0 || itd_count > MAX_ITD_PER_FRAME) {
            log_guest_error("processing error - resetting ehci HC\n");
            ehci_core_reset(s);
            return;
        }
        // Descriptors the controller cannot reach end the pass, even where a step went on after the error; once
        // started again, the controller begins a new one.
        if (s->dma_errors != dma_errors) {
            ehci_enter_state(s, async, EST_ACTIVE);
            return;
        }
    } while (again);
}

}  // namespace

// ---- Passes ----

void ehci_advance_async_state(EHCICore* s) {
    // Runs at most one pass over the asynchronous list. Between calls the state is EST_INACTIVE or
    // EST_ACTIVE, and the other states exist while ehci_advance_state is running.
    switch (s->astate) {
    case EST_INACTIVE:
        if (!ehci_async_enabled(s)) {
            return;
        }
        ehci_enter_state(s, true, EST_ACTIVE);
        [[fallthrough]];
    case EST_ACTIVE:
        if (!ehci_async_enabled(s)) {
            // Packets in flight are cancelled before the schedule is shown as inactive, because
            // the guest may then reuse its descriptors and buffers.
            ehci_drop_all_queues(s, true);
            ehci_enter_state(s, true, EST_INACTIVE);
            return;
        }
        // The guest has not yet acknowledged the last doorbell.
        if (s->usbsts & USBSTS_IAA) {
            return;
        }
        if (s->asynclistaddr == 0) {
            return;
        }
        ehci_enter_state(s, true, EST_WAITLISTHEAD);
        ehci_advance_state(s, true);
        // The doorbell: queue heads that the guest unlinked are released before it hears of the advance.
        if (s->usbcmd & USBCMD_IAAD) {
            // The pass has just cleared the counters and counted the queue heads it met, so a
            // counter of 0 marks one that is no longer linked. This cannot wait for the age limit
            // in ehci_drop_stale_queues, as the guest may reuse the memory once it sees the status
            // bit.
            ehci_drop_unseen_queues(s, true);
            trace_usb_ehci_doorbell_ack();
            s->usbcmd &= ~USBCMD_IAAD;
            ehci_post_status(s, USBSTS_IAA);
        }
        return;
    default:
        error_print_fmt("ehci: Bad asynchronous state %d. Resetting to active\n", int(s->astate));
        ehci_enter_state(s, true, EST_ACTIVE);
        return;
    }
}

void ehci_advance_periodic_state(EHCICore* s) {
    switch (s->pstate) {
    case EST_INACTIVE:
        if (!ehci_periodic_enabled(s)) {
            return;
        }
        ehci_enter_state(s, false, EST_ACTIVE);
        [[fallthrough]];
    case EST_ACTIVE: {
        if (!ehci_periodic_enabled(s)) {
            ehci_drop_all_queues(s, false);
            ehci_enter_state(s, false, EST_INACTIVE);
            return;
        }
        uint32_t list = s->periodiclistbase & 0xfffff000;
        if (list == 0) {
            return;
        }
        // Bits 3 to 12 of the index select one of 1024 frames, and the shift turns them into a
        // byte offset for 4-byte entries. An index of 0x123 is frame 36: 0x120 shifted right by
        // one is 0x90, or 36 times 4.
        list |= (s->frindex & 0x1ff8) >> 1;
        uint32_t entry;
        if (!ehci_get_dwords(s, list, &entry, 1)) {
            return;
        }
        s->p_fetch_addr = entry;
        ehci_enter_state(s, false, EST_FETCHENTRY);
        ehci_advance_state(s, false);
        // Done after the walk here, while the asynchronous schedule does it at the start of a
        // pass; either way the counters are 0 when the next walk begins.
        ehci_drop_stale_queues(s, false);
        return;
    }
    default:
        error_print_fmt("ehci: Bad periodic state %d. Resetting to active\n", int(s->pstate));
        ehci_enter_state(s, false, EST_ACTIVE);
        return;
    }
}

void ehci_async_complete_packet(USBPort* port, USBPacket* packet) {
    EHCICore* s = static_cast<EHCICore*>(port->opaque);
    // The companion has its own packet type around the USBPacket, so this test must come before
    // the pointer arithmetic below.
    if (ehci_port_owned_by_companion(s, port->index)) {
        USBPort* companion = s->companion_port[port->index];
        companion->ops->complete(companion, packet);
        return;
    }
    // Recovers the host packet from the USBPacket embedded in it, which holds for packets that
    // ehci_alloc_packet made.
    auto* p = reinterpret_cast<EHCIHostPacket*>(reinterpret_cast<char*>(packet) - offsetof(EHCIHostPacket, packet));
    assert(p->async == EHCI_ASYNC_INFLIGHT);
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        trace_usb_ehci_packet_action(static_cast<void*>(p->queue), static_cast<void*>(p), "remove");
        ehci_release_packet(p);
        return;
    }
    trace_usb_ehci_packet_action(static_cast<void*>(p->queue), static_cast<void*>(p), "wakeup");
    // Guest memory is left alone here, because the descriptors have to be checked against the
    // images first, and the next pass does that.
    p->async = EHCI_ASYNC_FINISHED;
    if (!p->queue->async) {
        s->periodic_active_countdown = PERIODIC_ACTIVE_FRAMES;
    }
    ehci_schedule_work(s);
}

void ehci_release_queue(EHCIHostQueue* q, const char* warn) {
    trace_usb_ehci_queue_action(static_cast<void*>(q), "free");
    // The packets must go before the queue does, since ehci_release_packet reaches the queue image
    // and the core through p->queue.
    const int cancelled = ehci_cancel_queue_packets(q);
    if (warn && cancelled > 0) {
        ehci_trace_guest_bug(q->ehci, warn);
    }
    ehci_queues(q->ehci, q->async).erase(q);
}

// Leaves no queue of the chosen schedule pointing at the device. Both schedules can hold such
// queues, so a caller that wants the device gone from both has to call this once for each.
void ehci_drop_device_queues(EHCICore* s, USBDevice* dev, bool async) {
    for (EHCIHostQueue* q : ehci_queues(s, async)) {
        if (q->device == dev) {
            ehci_release_queue(q, nullptr);
        }
    }
}

void ehci_drop_unseen_queues(EHCICore* s, bool async) {
    for (EHCIHostQueue* q : ehci_queues(s, async)) {
        if (q->seen_count == 0) {
            ehci_release_queue(q, nullptr);
        }
    }
}

void ehci_drop_all_queues(EHCICore* s, bool async) {
    const char* warn = async ? "guest stopped busy async schedule" : nullptr;
    // Takes the front queue until none is left, which ends because ehci_release_queue removes the
    // queue it is given.
    while (EHCIHostQueue* q = ehci_queues(s, async).front()) {
        ehci_release_queue(q, warn);
    }
}

}  // namespace zova
