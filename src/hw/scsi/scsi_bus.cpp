// The SCSI bus: addressing and lookup of its devices, the life of a request from its CDB to its status, unit
// attentions, and the restart of requests that an error policy held back while the machine was stopped.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aiocb.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/reentrancy_guard.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "hw/scsi/scsi.h"
#include "machine/device/fw_path.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/device/state_change.h"
#include "machine/dma/dma.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Carries a command from the CDB an adapter hands over to the status it gets back. scsi_req_new
// picks the kind of request, scsi_req_enqueue lists it on the device and starts it, scsi_req_data
// and scsi_req_continue take turns through the data phase, and completion, host failure or
// cancellation ends it and tells the adapter. The reference count holds this together: the creator
// owns one reference, the device's list another, and the ending functions take their own before
// unlisting. Pending unit attentions and the last sense sit in the device and the bus and steer
// the kind of later requests. Around this, devices get addresses at realize, requests in flight
// are saved and loaded, and those marked for retry restart when the machine runs.
ZOVA_TRACE_EVENT(scsi_req_alloc, "target %d lun %d tag %d");
ZOVA_TRACE_EVENT(scsi_req_cancel, "target %d lun %d tag %d");
ZOVA_TRACE_EVENT(scsi_req_data, "target %d lun %d tag %d len %d");
ZOVA_TRACE_EVENT(scsi_req_data_canceled, "target %d lun %d tag %d len %d");
ZOVA_TRACE_EVENT(scsi_req_dequeue, "target %d lun %d tag %d");
ZOVA_TRACE_EVENT(scsi_req_task_set_full, "target %d lun %d tag %d command %d");
ZOVA_TRACE_EVENT(scsi_req_continue, "target %d lun %d tag %d");
ZOVA_TRACE_EVENT(scsi_req_continue_canceled, "target %d lun %d tag %d");
ZOVA_TRACE_EVENT(scsi_req_parsed, "target %d lun %d tag %d command %d dir %d length %d");
ZOVA_TRACE_EVENT(scsi_req_parsed_lba, "target %d lun %d tag %d command %d lba %lu");
ZOVA_TRACE_EVENT(scsi_req_parse_bad, "target %d lun %d tag %d command %d");
ZOVA_TRACE_EVENT(scsi_req_build_sense, "target %d lun %d tag %d key 0x%02x asc 0x%02x ascq 0x%02x");
ZOVA_TRACE_EVENT(scsi_device_set_ua, "target %d lun %d key 0x%02x asc 0x%02x ascq 0x%02x");
ZOVA_TRACE_EVENT(scsi_inquiry, "target %d lun %d tag %d page 0x%02x/0x%02x");
ZOVA_TRACE_EVENT(scsi_test_unit_ready, "target %d lun %d tag %d");
ZOVA_TRACE_EVENT(scsi_report_luns, "target %d lun %d tag %d");
ZOVA_TRACE_EVENT(scsi_request_sense, "target %d lun %d tag %d");

/// Numbers the buses in the order they are created.
int next_scsi_bus = 0;

/// `scsi_req_new`; without `report_ua`, a pending unit attention does not decide the request's kind.
SCSIRequest* scsi_req_new_kind(SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t* buf, size_t buf_len,
                               void* hba_private, bool report_ua);

constexpr uint8_t INQUIRY = 0x12;
constexpr uint8_t REQUEST_SENSE = 0x03;
constexpr uint8_t TEST_UNIT_READY = 0x00;
constexpr uint8_t REPORT_LUNS = 0xa0;
constexpr uint8_t GET_CONFIGURATION = 0x46;
constexpr uint8_t GET_EVENT_STATUS_NOTIFICATION = 0x4a;

SCSIBus* bus_of(SCSIDevice* dev) { return SCSI_BUS(dev->parent_bus); }

/// Among the devices at (channel, id), the one with `lun`, else the first; unrealized devices too.
SCSIDevice* do_scsi_device_find(SCSIBus* bus, int channel, int id, int lun) {
    SCSIDevice* target = nullptr;
    // The children run newest first; bus order is the reverse, so the last match seen is the first in bus order.
    for (Device* child : bus->children) {
        auto* dev = SCSI_DEVICE(child);
        if (int(dev->channel) == channel && int(dev->id) == id) {
            // Only an exact LUN match ends the search early. Callers that need exactly this LUN
            // must compare it themselves, since the fallback may return a neighbour.
            if (int(dev->lun) == lun) {
                return dev;
            }
            target = dev;
        }
    }
    return target;
}

// A device found is not yet an address taken, because the lookup falls back to another LUN of the
// target. With only LUN 0 present at id 3, asking for LUN 1 returns the LUN 0 device, and the
// comparison still makes LUN 1 free.
bool address_free(SCSIBus* bus, uint32_t channel, uint32_t id, uint32_t lun) {
    SCSIDevice* d = do_scsi_device_find(bus, int(channel), int(id), int(lun));
    return !d || d->lun != lun;
}

// ---- Bus hooks ----

std::string scsibus_get_dev_path(Device* dev) {
    auto* d = SCSI_DEVICE(dev);
    const std::string path = zdev_get_dev_path(bus_of(d)->parent);
    // The adapter's own path, when it has one, goes in front, so that equal channel:id:lun triples
    // on two adapters give different paths.
    if (!path.empty()) {
        return string_printf("%s/%d:%d:%d", path.c_str(), int(d->channel), int(d->id), int(d->lun));
    }
    return string_printf("%d:%d:%d", int(d->channel), int(d->id), int(d->lun));
}

std::string scsibus_get_fw_dev_path(Device* dev) {
    auto* d = SCSI_DEVICE(dev);
    // The numbers are hexadecimal here, unlike in scsibus_get_dev_path: id 10 with LUN 1 ends in
    // "@a,1".
    return string_printf("channel@%x/%s@%x,%x", d->channel, zdev_fw_name(d), d->id, d->lun);
}

// UINT32_MAX in the id or the LUN means not yet assigned. Such a value passes here, and
// scsi_zdev_realize later picks one within the same limits.
bool scsi_bus_check_address(Bus* base_bus, Device* base, Error** errp) {
    auto* dev = SCSI_DEVICE(base);
    auto* bus = SCSI_BUS(base_bus);
    if (dev->channel > uint32_t(bus->info->max_channel)) {
        error_set_msg(errp, "bad scsi channel id: %d", int(dev->channel));
        return false;
    }
    if (dev->id != UINT32_MAX && dev->id > uint32_t(bus->info->max_target)) {
        error_set_msg(errp, "bad scsi device id: %d", int(dev->id));
        return false;
    }
    if (dev->lun == UINT32_MAX) {
        return true;
    }
    if (dev->lun > uint32_t(bus->info->max_lun)) {
        error_set_msg(errp, "bad scsi device lun: %d", int(dev->lun));
        return false;
    }
    // A clash can only be judged once both id and LUN are known. The LUN comparison discards the
    // lookup's fallback, and the last test keeps the device from clashing with itself.
    if (dev->id != UINT32_MAX) {
        SCSIDevice* d = do_scsi_device_find(bus, int(dev->channel), int(dev->id), int(dev->lun));
        if (d && d->lun == dev->lun && d != dev) {
            // SCSIDevice::id, the numeric target id, hides the base class's textual id, so the
            // message has to name Device::id explicitly.
            error_set_msg(errp, "lun already used by '%s'", d->Device::id.c_str());
            return false;
        }
    }
    return true;
}

void scsi_bus_class_init(BusClass* k) {
    k->get_dev_path = hook<scsibus_get_dev_path>;
    k->get_fw_dev_path = hook<scsibus_get_fw_dev_path>;
    k->check_address = hook<scsi_bus_check_address>;
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(k);
    hc->unplug = zdev_simple_unplug_cb;
}

const TypeRegistration<SCSIBus> scsi_bus_type{{
    .name = TYPE_SCSI_BUS,
    .parent = TYPE_BUS,
    .class_init = hook<scsi_bus_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER},
}};

// ---- Request kinds of the bus ----

int32_t scsi_unit_attention(SCSIRequest* req, uint8_t*) {
    // The device's own attention goes before the bus's. scsi_clear_reported_ua chooses in the same
    // order, so the one cleared on completion is the one reported here; the two must stay in step.
    if (req->dev->unit_attention.key == UNIT_ATTENTION) {
        scsi_req_build_sense(req, req->dev->unit_attention);
    } else if (req->bus->unit_attention.key == UNIT_ATTENTION) {
        scsi_req_build_sense(req, req->bus->unit_attention);
    }
    scsi_req_complete(req, CHECK_CONDITION);
    // Zero tells the caller that there is no data phase, as the request has already completed.
    return 0;
}

int32_t scsi_invalid_command(SCSIRequest* req, uint8_t*) {
    scsi_req_build_sense(req, sense_code_INVALID_OPCODE);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

int32_t scsi_invalid_field(SCSIRequest* req, uint8_t*) {
    scsi_req_build_sense(req, sense_code_INVALID_FIELD);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

int32_t scsi_task_set_full(SCSIRequest* req, uint8_t*) {
    // No sense goes with this status, and scsi_req_complete leaves the device's saved sense alone
    // for this kind.
    scsi_req_complete(req, TASK_SET_FULL);
    return 0;
}

/// Whether the device already holds as many commands as its task set has room for.
bool scsi_task_set_is_full(const SCSIDevice* d) {
    // The new command is not on the list yet. With 255 listed the loop runs out and the command
    // becomes the 256th; with 256 listed it is turned away. The walk stops at the limit.
    size_t n = 0;
    for (const SCSIRequest* req : d->requests) {
        (void)req;
        if (++n >= SCSI_TASK_SET_SIZE) {
            return true;
        }
    }
    return false;
}

// ---- Restart after a stop ----

void scsi_dma_restart_bh(SCSIDevice* s) {
    // Cleared first, because scsi_dma_restart_cb schedules nothing while a bottom half is set. A
    // stop and start after this point can then schedule another.
    s->bh.reset();
    {
        AioContextGuard guard(blk_get_aio_context(s->conf.blk));
        for (SCSIRequest* req = s->requests.front(); req;) {
            // The successor is fetched before the request runs, since running it can take it off
            // the list or move it to the end.
            SCSIRequest* next = s->requests.next(req);
            // Completion or dequeueing drops the list's reference; this one keeps the request
            // valid until the end of the loop body.
            scsi_req_ref(req);
            if (req->retry) {
                req->retry = false;
                switch (req->cmd.mode) {
                case SCSI_XFER_FROM_DEV:
                // A command with data resumes at its data step through read_data or write_data; it
                // is not sent again from the beginning.
                case SCSI_XFER_TO_DEV: scsi_req_continue(req); break;
                case SCSI_XFER_NONE:
                    // Without a data phase there is nothing to resume, so the whole command is
                    // sent again. It must leave the list first, because scsi_req_enqueue asserts
                    // that it is neither listed nor marked for retry.
                    scsi_req_dequeue(req);
                    scsi_req_enqueue(req);
                    break;
                }
            }
            scsi_req_unref(req);
            req = next;
        }
    }
    // Gives back the reference that scsi_dma_restart_cb took when it scheduled this run.
    object_unref(s);
}

void scsi_dma_restart_cb(SCSIDevice* s, bool running, RunState) {
    // Only a change to running matters, and one pending bottom half is enough, as it walks the
    // whole list.
    if (!running || s->bh) {
        return;
    }
    // The device must outlive the scheduled bottom half, even if it is unplugged before that runs.
    object_ref(s);
    s->bh = aio_bh_create(blk_get_aio_context(s->conf.blk), {scsi_dma_restart_bh, s}, "scsi_dma_restart_bh");
    bh_schedule(s->bh.get());
}

// ---- The device base ----

void scsi_zdev_realize(Device* base, Error** errp) {
    auto* dev = SCSI_DEVICE(base);
    SCSIBus* bus = bus_of(dev);
    // Without an id the LUN defaults to 0 and the lowest id with that LUN free is taken. With LUN
    // 0 in use at ids 0 and 1, the device gets id 2. The limit is inclusive, so an id above
    // max_target after the loop means that none was free.
    if (dev->id == UINT32_MAX) {
        if (dev->lun == UINT32_MAX) {
            dev->lun = 0;
        }
        uint32_t id = 0;
        while (id <= uint32_t(bus->info->max_target) && !address_free(bus, dev->channel, id, dev->lun)) {
            id++;
        }
        if (id > uint32_t(bus->info->max_target)) {
            error_set_msg(errp, "no free target");
            return;
        }
        // The address is settled before the class's realize hook runs, so the hook can rely on
        // both id and LUN.
        dev->id = id;
    } else if (dev->lun == UINT32_MAX) {
        // With the id given, the lowest free LUN of that target is taken. Should the lookup return
        // this very device as its fallback, its LUN is still UINT32_MAX, differs from the
        // candidate and does not block it.
        uint32_t lun = 0;
        while (lun <= uint32_t(bus->info->max_lun) && !address_free(bus, dev->channel, dev->id, lun)) {
            lun++;
        }
        if (lun > uint32_t(bus->info->max_lun)) {
            error_set_msg(errp, "no free lun");
            return;
        }
        dev->lun = lun;
    }
    SCSIDeviceClass* sc = SCSI_DEVICE_GET_CLASS(dev);
    if (sc->realize) {
        LocalError err;
        sc->realize(dev, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    // Registered last, so a realize that failed leaves no handler behind and vmsentry stays null,
    // which scsi_zdev_unrealize checks.
    dev->vmsentry = zdev_add_vm_change_state_handler(dev, VMStateChangeHandler(scsi_dma_restart_cb, dev));
}

void scsi_zdev_unrealize(Device* base) {
    auto* dev = SCSI_DEVICE(base);
    // The handler goes first, so that no state change schedules a restart while the requests are
    // being torn down.
    if (dev->vmsentry) {
        vm_state_change_handler_remove(dev->vmsentry);
        dev->vmsentry = nullptr;
    }
    // Requests are cancelled before the class's unrealize hook takes its own state apart. NO SENSE
    // has the lowest rank in scsi_ua_precedence, so the purge raises no unit attention here.
    scsi_device_purge_requests(dev, sense_code_NO_SENSE);
    SCSIDeviceClass* sc = SCSI_DEVICE_GET_CLASS(dev);
    if (sc->unrealize) {
        sc->unrealize(dev);
    }
    if (dev->conf.blk) {
        blockdev_mark_auto_del(dev->conf.blk);
    }
}

// The UINT32_MAX defaults are the "unassigned" marks that scsi_bus_check_address lets through and
// scsi_zdev_realize replaces.
constexpr Property scsi_props[] = {
    PROPERTY(SCSIDevice, channel, "channel", 0),
    PROPERTY(SCSIDevice, id, "scsi-id", UINT32_MAX),
    PROPERTY(SCSIDevice, lun, "lun", UINT32_MAX),
};

void scsi_device_class_init(SCSIDeviceClass* k) {
    k->categories |= DEVICE_CATEGORY_STORAGE;
    k->bus_type = TYPE_SCSI_BUS;
    // SCSIDeviceClass has realize and unrealize hooks of its own that hide the base ones. The base
    // hooks are set here and call the SCSI ones in turn; a device model fills in only the latter.
    k->DeviceClass::realize = scsi_zdev_realize;
    k->DeviceClass::unrealize = scsi_zdev_unrealize;
    device_class_set_props(k, scsi_props);
}

const TypeRegistration<SCSIDevice, SCSIDeviceClass> scsi_device_type{{
    .name = TYPE_SCSI_DEVICE,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<scsi_device_class_init>,
}};

/// Lower wins.
int scsi_ua_precedence(SCSISense sense) {
    // Anything but a unit attention ranks last. An empty slot therefore gives way to any
    // attention, and NO SENSE never displaces a pending one.
    if (sense.key != UNIT_ATTENTION) {
        return INT32_MAX;
    }
    if (sense.asc == 0x29 && sense.ascq == 0x04) {
        return 1;  // Device internal reset.
    }
    if (sense.asc == 0x3f && sense.ascq == 0x01) {
        return 2;  // Microcode changed.
    }
    // This branch is empty on purpose: it keeps 29/05 and 29/06 out of the next test, so they fall
    // through to the general formula and rank 0x2905 = 10501 instead of 5 and 6.
    if (sense.asc == 0x29 && (sense.ascq == 0x05 || sense.ascq == 0x06)) {
        // Transceiver mode changes rank as the others.
    } else if (sense.asc == 0x29 && sense.ascq <= 0x07) {
        // Resets rank by their ASCQ: 29/00 gives 0, the strongest, 29/01 gives 1 and 29/07 gives
        // 7.
        return sense.ascq;
    } else if (sense.asc == 0x2f && sense.ascq == 0x01) {
        return 8;  // Commands cleared by power loss.
    }
    // The rest rank by code. MEDIUM_CHANGED, 28/00, gives 10240 and CAPACITY_CHANGED, 2a/09, gives
    // 10761, so a medium change wins over a capacity change.
    return (sense.asc << 8) | sense.ascq;
}

/// Clears the pending unit attention that the completed request reported. Any other command leaves it, so that one
/// raised while a command was in flight, or during REQUEST SENSE, still reaches the initiator.
void scsi_clear_reported_ua(SCSIRequest* req) {
    SCSIDevice* dev = req->dev;
    SCSIBus* bus = req->bus;
    const uint8_t op = req->cmd.buf[0];
    if (dev->unit_attention.key != UNIT_ATTENTION && bus->unit_attention.key != UNIT_ATTENTION) {
        return;
    }
    // At most one attention is cleared per command. With both pending, the first command reports
    // and clears the device's and the next one the bus's.
    SCSISense* ua = dev->unit_attention.key == UNIT_ATTENTION ? &dev->unit_attention : &bus->unit_attention;
    if (op == REPORT_LUNS) {
        // REPORT LUNS answers a change of the LUN inventory.
        if (*ua == sense_code_REPORTED_LUNS_CHANGED) {
            *ua = sense_code_NO_SENSE;
        }
        // Any other attention survives REPORT LUNS, because this command does not report it.
        return;
    }
    // The request's kind, not its opcode, tells that the attention was delivered as sense.
    if (req->ops == &reqops_unit_attention) {
        *ua = sense_code_NO_SENSE;
    }
}

/// Puts a loaded request on the device's list without running its command.
void scsi_req_enqueue_internal(SCSIRequest* req) {
    assert(!req->enqueued);
    scsi_req_ref(req);
    // The adapter is asked for its list only now, after get_scsi_requests has stored the loaded
    // record in hba_private, where the hook can find it.
    req->sg = req->bus->info->get_sg_list ? req->bus->info->get_sg_list(req) : nullptr;
    req->enqueued = true;
    req->dev->requests.push_back(req);
}

int put_scsi_requests(ZOVAFile* f, SCSIDevice* s) {
    for (SCSIRequest* req : s->requests) {
        // Completion and cancellation both unlist a request before they mark or report it, so a
        // listed one has neither ended nor been cancelled.
        assert(!req->io_canceled);
        assert(req->status == -1 && req->host_status == -1);
        assert(req->enqueued);
        // Each entry is a marker (1 to retry, 2 otherwise), 16 CDB bytes, tag and LUN, that is 25
        // bytes, followed by what the adapter and then the request kind write. get_scsi_requests
        // reads in exactly this order, so the two must change together.
        zova_file_put_byte(f, req->retry ? 1 : 2);
        zova_file_put_buffer(f, std::span<const uint8_t>(req->cmd.buf, sizeof(req->cmd.buf)));
        zova_file_put_be32(f, req->tag);
        zova_file_put_be32(f, req->lun);
        if (req->bus->info->save_request) {
            req->bus->info->save_request(f, req);
        }
        if (req->ops->save_request) {
            req->ops->save_request(f, req);
        }
    }
    // A zero marker ends the list; a device without requests writes just this byte.
    zova_file_put_byte(f, 0);
    return 0;
}

int get_scsi_requests(ZOVAFile* f, SCSIDevice* s) {
    SCSIBus* bus = bus_of(s);
    int8_t marker;
    while ((marker = int8_t(zova_file_get_byte(f))) > 0) {
        uint8_t buf[SCSI_CMD_BUF_SIZE];
        zova_file_get_buffer(f, std::span<uint8_t>(buf, sizeof(buf)));
        const uint32_t tag = zova_file_get_be32(f);
        const uint32_t lun = zova_file_get_be32(f);
        if (!bus->info->load_request) {
            // The adapter could not tie the request to its own record; its completion would find none.
            error_report_msg("%s: requests in flight cannot be migrated", object_get_typename(bus->parent));
            return -EINVAL;
        }
        // The request is the one that was saved: a unit attention pending now does not make it another kind.
        SCSIRequest* req = scsi_req_new_kind(s, tag, lun, buf, sizeof(buf), nullptr, false);
        // A request held back for retry stays so after loading, and scsi_dma_restart_bh picks it
        // up once the machine runs.
        req->retry = marker == 1;
        if (bus->info->load_request) {
            req->hba_private = bus->info->load_request(f, req);
            if (!req->hba_private) {
                // The adapter refused the request: it is not taken up, and the load fails.
                scsi_req_unref(req);
                // An error of the stream itself explains more than a refusal, so it takes
                // precedence over -EINVAL.
                const int error = zova_file_last_error(f);
                return error < 0 ? error : -EINVAL;
            }
        }
        if (req->ops->load_request) {
            req->ops->load_request(f, req);
        }
        // The adapter took a reference of its own if it keeps the request.
        scsi_req_enqueue_internal(req);
        // The count is 1 at creation and 2 once listed, plus whatever the adapter took; this drops
        // the creator's share and leaves the list as an owner.
        scsi_req_unref(req);
    }
    return 0;
}

constexpr auto vmstate_info_scsi_requests = vmstate_info<get_scsi_requests, put_scsi_requests>("scsi-requests");

// Sense of up to 96 bytes fits in the main section, so the usual 18 bytes send no subsection.
bool scsi_sense_state_needed(SCSIDevice* s) { return s->sense_len > SCSI_SENSE_BUF_SIZE_OLD; }

// Carries bytes 96 to 251, the 156 that the main section leaves out. The length itself travels in
// the main section.
constexpr VMStateField scsi_sense_state_fields[] = {
    VMSTATE(SCSIDevice, sense).slice(SCSI_SENSE_BUF_SIZE_OLD, SCSI_SENSE_BUF_SIZE - SCSI_SENSE_BUF_SIZE_OLD),
};
constexpr VMStateDescription vmstate_scsi_sense_state{
    .name = "SCSIDevice/sense",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<scsi_sense_state_needed>,
    .fields = scsi_sense_state_fields,
};
constexpr const VMStateDescription* scsi_device_subsections[] = {&vmstate_scsi_sense_state};

// The order of these entries is the stream format. The requests come after the unit attention, so
// an attention may already be pending when they are rebuilt; get_scsi_requests therefore asks for
// it to be ignored.
constexpr VMStateField scsi_device_fields[] = {
    VMSTATE(SCSIDevice, unit_attention.key),
    VMSTATE(SCSIDevice, unit_attention.asc),
    VMSTATE(SCSIDevice, unit_attention.ascq),
    VMSTATE(SCSIDevice, sense_is_ua),
    VMSTATE(SCSIDevice, sense).slice(0, SCSI_SENSE_BUF_SIZE_OLD),
    VMSTATE(SCSIDevice, sense_len),
    VMSTATE_WHOLE(SCSIDevice, "requests", vmstate_info_scsi_requests),
};

}  // namespace

const VMStateDescription vmstate_scsi_device{
    .name = "SCSIDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = scsi_device_fields,
    .subsections = scsi_device_subsections,
};

// These kinds finish inside send_command and never enter a data phase, so they need no data or
// buffer hooks. Without a create hook they use a plain SCSIRequest, which the size has to match.
const SCSIReqOps reqops_unit_attention{.size = sizeof(SCSIRequest), .send_command = scsi_unit_attention};
const SCSIReqOps reqops_invalid_opcode{.size = sizeof(SCSIRequest), .send_command = scsi_invalid_command};
const SCSIReqOps reqops_invalid_field{.size = sizeof(SCSIRequest), .send_command = scsi_invalid_field};
const SCSIReqOps reqops_task_set_full{.size = sizeof(SCSIRequest), .send_command = scsi_task_set_full};

void scsi_bus_init_named(SCSIBus* bus, size_t bus_size, Device* host, const SCSIBusInfo* info,
                         std::string_view bus_name) {
    object_renew(bus);
    zbus_init(bus, bus_size, TYPE_SCSI_BUS, host, bus_name);
    // The number is what scsi_bus_legacy_handle_cmdline looks drives up by, so the order in which
    // buses are created decides which command-line drives each one gets.
    bus->busnr = next_scsi_bus++;
    bus->info = info;
    zbus_set_bus_hotplug_handler(bus);
}

SCSIDevice* scsi_bus_legacy_add_drive(SCSIBus* bus, BlockBackend* blk, int unit, bool removable, int32_t bootindex,
                                      bool share_rw, BlockdevOnError rerror, BlockdevOnError werror, const char* serial,
                                      Error** errp) {
    const DriveInfo* dinfo = blk_legacy_dinfo(blk);
    // A backend without legacy drive information becomes a hard disk.
    const char* driver = dinfo && dinfo->media_cd ? "scsi-cd" : "scsi-hd";
    Device* dev = zdev_new(driver);
    object_property_add_child(bus->parent, string_printf("legacy[%d]", unit), dev);
    zdev_prop_set_uint32(dev, "scsi-id", uint32_t(unit));
    if (bootindex >= 0) {
        object_property_set_int(dev, "bootindex", bootindex, &error_abort);
    }
    // Not every device model has each of these properties, so the optional ones are set only where
    // they exist.
    if (object_property_find(dev, "removable")) {
        zdev_prop_set_bit(dev, "removable", removable);
    }
    if (serial && object_property_find(dev, "serial")) {
        zdev_prop_set_string(dev, "serial", serial);
    }
    LocalError err;
    if (!zdev_prop_set_drive_err(dev, "drive", blk, err.out())) {
        // Two references are dropped here: the one the parent holds through the child property and
        // the one from creation.
        object_unparent(dev);
        object_unref(dev);
        err.forward(errp);
        return nullptr;
    }
    if (object_property_find(dev, "share-rw")) {
        zdev_prop_set_bit(dev, "share-rw", share_rw);
    }
    zdev_prop_set_enum(dev, "rerror", rerror);
    zdev_prop_set_enum(dev, "werror", werror);
    // This call gives up the creation reference whether or not it succeeds, so after a failure
    // only the parent's link is left to undo.
    if (!zdev_realize_and_unref(dev, bus, errp)) {
        object_unparent(dev);
        return nullptr;
    }
    // The pointer comes without a reference; the adapter's child property keeps the device alive.
    return SCSI_DEVICE(dev);
}

void scsi_device_unit_attention_reported(SCSIDevice* dev) {
    auto* sc = SCSI_DEVICE_GET_CLASS(dev);
    if (sc->unit_attention_reported) {
        sc->unit_attention_reported(dev);
    }
}

void scsi_bus_legacy_handle_cmdline(SCSIBus* bus) {
    LocScope scope;
    for (int unit = 0; unit <= bus->info->max_target; unit++) {
        DriveInfo* dinfo = drive_get(IF_SCSI, bus->busnr, unit);
        if (!dinfo) {
            continue;
        }
        // Errors raised while adding the drive then point at the option that defined it.
        loc_restore(&dinfo->opts->loc);
        scsi_bus_legacy_add_drive(bus, blk_by_legacy_dinfo(dinfo), unit, false, -1, false,
                                  BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO, BlockdevOnError::BLOCKDEV_ON_ERROR_AUTO,
                                  nullptr, &error_fatal);
    }
}

SCSIDevice* scsi_device_find(SCSIBus* bus, int channel, int id, int lun) {
    SCSIDevice* d = do_scsi_device_find(bus, channel, id, lun);
    // Unrealized devices are already among the bus's children, so the flag is checked here. The
    // acquire load keeps reads of the device's fields from running ahead of it. If the exact LUN
    // is found but unrealized, the result is null, not another LUN of the target.
    if (!d || !std::atomic_ref(d->realized).load(std::memory_order_acquire)) {
        return nullptr;
    }
    return d;
}

SCSIDevice* scsi_device_get(SCSIBus* bus, int channel, int id, int lun) {
    SCSIDevice* d = scsi_device_find(bus, channel, id, lun);
    if (d) {
        object_ref(d);
    }
    return d;
}

void scsi_device_set_ua(SCSIDevice* sdev, SCSISense sense) {
    trace_scsi_device_set_ua(int(sdev->id), int(sdev->lun), sense.key, sense.asc, sense.ascq);
    // Only one attention is held, and the weaker of the two is lost. A reset (rank 0) replaces a
    // pending medium change (10240) but not the reverse; on equal rank the older one stays.
    if (scsi_ua_precedence(sense) < scsi_ua_precedence(sdev->unit_attention)) {
        sdev->unit_attention = sense;
    }
}

void scsi_bus_set_ua(SCSIBus* bus, SCSISense sense) {
    if (scsi_ua_precedence(sense) < scsi_ua_precedence(bus->unit_attention)) {
        bus->unit_attention = sense;
    }
}

void scsi_device_report_change(SCSIDevice* dev, SCSISense sense) {
    SCSIBus* bus = bus_of(dev);
    // Set before the adapter's hook runs, so that the hook finds the attention pending on the
    // device.
    scsi_device_set_ua(dev, sense);
    if (bus->info->change) {
        bus->info->change(bus, dev, sense);
    }
}

void scsi_device_purge_requests(SCSIDevice* sdev, SCSISense sense) {
    {
        AioContextGuard guard(blk_get_aio_context(sdev->conf.blk));
        // Each call unlists the front request, even when its I/O is still being cancelled, so the
        // loop ends.
        while (SCSIRequest* req = sdev->requests.front()) {
            scsi_req_cancel_async(req, {});
        }
        // Requests with I/O in flight finish their cancellation only as the backend completes
        // them; draining waits for that.
        if (sdev->conf.blk) {
            blk_drain(sdev->conf.blk);
        }
    }
    scsi_device_set_ua(sdev, sense);
}

int scsi_bus_parse_cdb(SCSIDevice* dev, SCSICommand* cmd, const uint8_t* buf, size_t buf_len, void* hba_private) {
    SCSIBus* bus = bus_of(dev);
    // The generic parse runs even when the adapter has a parser, so the hook starts from a filled
    // command. Its result replaces the generic one, which lets an adapter accept a CDB that the
    // generic parser refuses.
    int rc = scsi_req_parse_cdb(dev, cmd, buf, buf_len);
    if (bus->info->parse_cdb) {
        rc = bus->info->parse_cdb(dev, cmd, buf, buf_len, hba_private);
    }
    return rc;
}

// ---- Requests ----

SCSIRequest* scsi_req_alloc(const SCSIReqOps* reqops, SCSIDevice* d, uint32_t tag, uint32_t lun, void* hba_private) {
    SCSIBus* bus = bus_of(d);
    Device* hba = bus->parent;
    assert(reqops->size >= sizeof(SCSIRequest));
    SCSIRequest* req = reqops->create ? reqops->create() : scsi_req_create<SCSIRequest>();
    // This first reference belongs to the caller, who drops it with scsi_req_unref.
    req->refcount = 1;
    req->bus = bus;
    req->dev = d;
    req->tag = tag;
    req->lun = lun;
    req->hba_private = hba_private;
    // -1 in both fields means not finished; the completion functions assert it, so that a request
    // ends only once.
    req->status = -1;
    req->host_status = -1;
    req->ops = reqops;
    // The request keeps its device and adapter alive until scsi_req_unref frees it, even across an
    // unplug.
    object_ref(d);
    object_ref(hba);
    trace_scsi_req_alloc(int(d->id), int(req->lun), int(req->tag));
    return req;
}

namespace {

SCSIRequest* scsi_req_new_kind(SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t* buf, size_t buf_len,
                               void* hba_private, bool report_ua) {
    SCSIBus* bus = bus_of(d);
    SCSIDeviceClass* sc = SCSI_DEVICE_GET_CLASS(d);
    const SCSIReqOps* ops = nullptr;
    SCSICommand cmd{};
    SCSIRequest* req;
    // With no bytes there is no opcode to look at, so this case must come before any read of
    // buf[0].
    if (buf_len == 0) {
        trace_scsi_req_parse_bad(int(d->id), int(lun), int(tag), 0);
        req = scsi_req_alloc(&reqops_invalid_opcode, d, tag, lun, hba_private);
    } else if (report_ua && scsi_task_set_is_full(d)) {
        // The initiator has more commands outstanding than the target takes: this one is turned away whole, and
        // neither the pending unit attention nor the saved sense is touched by it.
        trace_scsi_req_task_set_full(int(d->id), int(lun), int(tag), buf[0]);
        req = scsi_req_alloc(&reqops_task_set_full, d, tag, lun, hba_private);
        // Parsed all the same, so that the adapter sees the direction and length the initiator meant.
        if (scsi_req_parse_cdb(d, &cmd, buf, buf_len) != 0) {
            cmd = SCSICommand{};
        }
    } else {
        const uint8_t op = buf[0];
        // A pending attention turns the command into one that only reports it, except for the
        // opcodes listed here. REQUEST SENSE is let through while the saved sense itself came from
        // an attention, since it is then fetching that one.
        if (report_ua && (d->unit_attention.key == UNIT_ATTENTION || bus->unit_attention.key == UNIT_ATTENTION) &&
            op != INQUIRY && op != REPORT_LUNS && op != GET_CONFIGURATION && op != GET_EVENT_STATUS_NOTIFICATION &&
            !(op == REQUEST_SENSE && d->sense_is_ua)) {
            ops = &reqops_unit_attention;
        } else if (lun != d->lun || op == REPORT_LUNS || (op == REQUEST_SENSE && d->sense_len)) {
            // The bus answers for a LUN other than the device's, for REPORT LUNS, and for REQUEST
            // SENSE when there is saved sense to return. With no saved sense, REQUEST SENSE goes
            // to the device.
            ops = &reqops_target_command;
        }
        int ret;
        // The device's parser is used only for commands that the device will handle itself.
        if (ops || !sc->parse_cdb) {
            ret = scsi_req_parse_cdb(d, &cmd, buf, buf_len);
        } else {
            ret = sc->parse_cdb(d, &cmd, buf, buf_len, hba_private);
        }
        if (ret != 0) {
            trace_scsi_req_parse_bad(int(d->id), int(lun), int(tag), op);
            // This replaces even a request meant to report a unit attention; the attention then
            // stays pending for the next command.
            req = scsi_req_alloc(&reqops_invalid_opcode, d, tag, lun, hba_private);
        } else {
            assert(cmd.len != 0);
            trace_scsi_req_parsed(int(d->id), int(lun), int(tag), op, int(cmd.mode), int(cmd.xfer));
            if (cmd.lba != ~uint64_t(0)) {
                trace_scsi_req_parsed_lba(int(d->id), int(lun), int(tag), op, (unsigned long)cmd.lba);
            }
            // send_command returns the length as a signed 32-bit number whose sign gives the
            // direction, so longer transfers cannot be expressed: 2147483647 bytes pass,
            // 2147483648 end in INVALID FIELD.
            if (cmd.xfer > size_t(INT32_MAX)) {
                req = scsi_req_alloc(&reqops_invalid_field, d, tag, lun, hba_private);
            } else if (ops) {
                req = scsi_req_alloc(ops, d, tag, lun, hba_private);
            } else {
                req = sc->alloc_req(d, tag, lun, buf, hba_private);
            }
        }
    }
    // The parsed command is filled in only after allocation, so an alloc_req hook must go by the
    // raw CDB bytes it is given.
    req->cmd = cmd;
    // Everything counts as not yet transferred until scsi_req_data lowers it.
    req->residual = req->cmd.xfer;
    // 0xff matches no case, so an empty CDB is not read.
    switch (buf_len ? buf[0] : 0xff) {
    case INQUIRY: trace_scsi_inquiry(int(d->id), int(lun), int(tag), cmd.buf[1], cmd.buf[2]); break;
    case TEST_UNIT_READY: trace_scsi_test_unit_ready(int(d->id), int(lun), int(tag)); break;
    case REPORT_LUNS: trace_scsi_report_luns(int(d->id), int(lun), int(tag)); break;
    case REQUEST_SENSE: trace_scsi_request_sense(int(d->id), int(lun), int(tag)); break;
    default: break;
    }
    return req;
}

}  // namespace

SCSIRequest* scsi_req_new(SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t* buf, size_t buf_len,
                          void* hba_private) {
    return scsi_req_new_kind(d, tag, lun, buf, buf_len, hba_private, true);
}

// Only for kinds with a get_buf hook; unlike the size query below, this does not check for one.
uint8_t* scsi_req_get_buf(SCSIRequest* req) { return req->ops->get_buf(req); }

size_t scsi_req_get_buf_size(SCSIRequest* req) { return req->ops->get_buf_size ? req->ops->get_buf_size(req) : 0; }

int scsi_req_get_sense(SCSIRequest* req, uint8_t* buf, int len) {
    // Fixed-format sense keeps ASC and ASCQ in bytes 12 and 13, so 14 bytes are the least that
    // hold a full code.
    assert(len >= 14);
    if (!req->sense_len) {
        return 0;
    }
    const int ret = scsi_convert_sense(req->sense, int(req->sense_len), buf, len, true);
    // Handing over the sense counts as reporting the attention: the device is told and its saved
    // copy dropped, so a later REQUEST SENSE does not report it again.
    if (req->dev->sense_is_ua) {
        SCSIDeviceClass* sc = SCSI_DEVICE_GET_CLASS(req->dev);
        if (sc->unit_attention_reported) {
            sc->unit_attention_reported(req->dev);
        }
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
    }
    return ret;
}

int scsi_device_get_sense(SCSIDevice* dev, uint8_t* buf, int len, bool fixed) {
    // Only reads: the saved sense stays until a later command completes or scsi_req_get_sense
    // drops it.
    return scsi_convert_sense(dev->sense, int(dev->sense_len), buf, len, fixed);
}

void scsi_req_set_sense(SCSIRequest* req, const uint8_t* buf, uint32_t len) {
    // Longer sense is cut to the 252 bytes that the record holds.
    len = std::min<uint32_t>(len, SCSI_SENSE_BUF_SIZE);
    std::memcpy(req->sense, buf, len);
    req->sense_len = len;
}

void scsi_req_build_sense(SCSIRequest* req, SCSISense sense) {
    trace_scsi_req_build_sense(int(req->dev->id), int(req->lun), int(req->tag), sense.key, sense.asc, sense.ascq);
    // This only prepares the sense. The caller still has to complete the request, and with a
    // status other than GOOD, which would discard it.
    req->sense_len = uint32_t(scsi_build_sense_buf(req->sense, sizeof(req->sense), sense, true));
}

void scsi_req_dequeue(SCSIRequest* req) {
    trace_scsi_req_dequeue(int(req->dev->id), int(req->lun), int(req->tag));
    // Cleared even for a request that is not listed, because scsi_req_enqueue refuses one still
    // marked for retry.
    req->retry = false;
    if (req->enqueued) {
        req->dev->requests.remove(req);
        req->enqueued = false;
        // This may be the last reference. Callers that go on using the request take one of their
        // own before dequeueing.
        scsi_req_unref(req);
    }
}

int32_t scsi_req_enqueue(SCSIRequest* req) {
    assert(!req->enqueued);
    assert(!req->retry);
    // The list is fetched on every enqueue, so a command sent again after a stop gets a fresh one.
    if (req->bus->info->get_sg_list) {
        req->sg = req->bus->info->get_sg_list(req);
    } else {
        req->sg = nullptr;
    }
    // The list holds a reference until the request leaves it.
    scsi_req_ref(req);
    req->enqueued = true;
    req->dev->requests.push_back(req);
    // send_command can complete the request at once, which drops the list's reference and may lead
    // the adapter to drop its own. A new request has a count of 1, 2 when listed and 3 here, so it
    // survives until the call returns.
    scsi_req_ref(req);
    const int32_t rc = req->ops->send_command(req, req->cmd.buf);
    scsi_req_unref(req);
    return rc;
}

SCSIRequest* scsi_req_ref(SCSIRequest* req) {
    assert(req->refcount > 0);
    req->refcount++;
    return req;
}

void scsi_req_unref(SCSIRequest* req) {
    assert(req->refcount > 0);
    if (--req->refcount == 0) {
        SCSIBus* bus = req->bus;
        SCSIDevice* dev = req->dev;
        if (bus->info->free_request && req->hba_private) {
            // The adapter's record goes first, then the kind's resources, while the request and
            // its device are still whole.
            bus->info->free_request(bus, req->hba_private);
        }
        if (req->ops->free_req) {
            req->ops->free_req(req);
        }
        object_unref(dev);
        // The bus is part of the adapter, so this reference must be dropped after the last use of
        // the bus.
        object_unref(bus->parent);
        // The destructor is virtual, so the larger record of a derived kind is destroyed in full.
        delete req;
    }
}

namespace {

/// The adapter's hooks run from the disk's completions, outside the adapter's register handlers: what they move
/// (a bounced buffer, a status, a reply or a completion entry) may not reach the adapter's own registers, as it
/// may not from those handlers.
MemReentrancyGuard* hba_guard(const SCSIRequest* req) {
    Device* hba = req->bus->parent;
    return hba ? &hba->mem_reentrancy_guard : nullptr;
}

}  // namespace

void scsi_req_continue(SCSIRequest* req) {
    // A late call from the adapter may arrive after a cancellation; it must not start new I/O.
    if (req->io_canceled) {
        trace_scsi_req_continue_canceled(int(req->dev->id), int(req->lun), int(req->tag));
        return;
    }
    trace_scsi_req_continue(int(req->dev->id), int(req->lun), int(req->tag));
    // Whatever does not send data to the device, a command without data included, goes through
    // read_data.
    if (req->cmd.mode == SCSI_XFER_TO_DEV) {
        req->ops->write_data(req);
    } else {
        req->ops->read_data(req);
    }
}

void scsi_req_data(SCSIRequest* req, int len) {
    if (req->io_canceled) {
        trace_scsi_req_data_canceled(int(req->dev->id), int(req->lun), int(req->tag), len);
        return;
    }
    trace_scsi_req_data(int(req->dev->id), int(req->lun), int(req->tag), len);
    assert(req->cmd.mode != SCSI_XFER_NONE);
    const ReentrancyScope dma(hba_guard(req));
    if (!req->sg) {
        // Without a list the adapter moves this chunk and calls scsi_req_continue for the next. A
        // 4096-byte transfer in chunks of 2048 leaves a residual of 2048, then 0.
        req->residual -= size_t(len);
        req->bus->info->transfer_data(req, uint32_t(len));
        return;
    }
    // With a list the whole transfer moves at once.
    assert(!req->dma_started);
    // Marks the single pass over the list; the assertion catches a kind that offers data a second
    // time.
    req->dma_started = true;
    uint8_t* buf = scsi_req_get_buf(req);
    uint64_t residual = 0;
    if (req->cmd.mode == SCSI_XFER_FROM_DEV) {
        sglist_fill_from_buffer(buf, uint64_t(len), &residual, req->sg, MEMTXATTRS_UNSPECIFIED);
    } else {
        sglist_copy_to_buffer(buf, uint64_t(len), &residual, req->sg, MEMTXATTRS_UNSPECIFIED);
    }
    // The residual counts list bytes without data: 512 bytes against a 4096-byte list leave 3584,
    // and moved becomes 512.
    req->residual = size_t(residual);
    req->moved = size_t(req->sg->size - residual);
    // No adapter call follows a transfer through a list, so the request is moved on from here,
    // normally to its completion.
    scsi_req_continue(req);
}

void scsi_req_complete(SCSIRequest* req, int status) {
    assert(req->status == -1 && req->host_status == -1);
    // Completion clears the attention, so it must have gone out with a status that carries sense.
    assert(req->ops != &reqops_unit_attention || status == CHECK_CONDITION);
    req->status = int16_t(status);
    req->host_status = SCSI_HOST_OK;
    assert(req->sense_len <= sizeof(req->sense));
    if (status == GOOD) {
        // GOOD carries no sense, so anything a handler left in the record is dropped before the
        // device's copy is updated.
        req->sense_len = 0;
    }
    if (req->ops == &reqops_task_set_full) {
        // A command the task set had no room for never ran: the state of the logical unit stays as it was.
    } else if (req->sense_len) {
        // The copy in the device outlives the request and lets a later REQUEST SENSE return it.
        std::memcpy(req->dev->sense, req->sense, req->sense_len);
        req->dev->sense_len = req->sense_len;
        // scsi_req_new_kind and scsi_req_get_sense rely on this flag to tell an attention's sense
        // from ordinary sense.
        req->dev->sense_is_ua = req->ops == &reqops_unit_attention;
        scsi_clear_reported_ua(req);
    } else {
        // Saved sense describes only the latest command, so one that ends without sense wipes the
        // earlier data.
        req->dev->sense_len = 0;
        req->dev->sense_is_ua = false;
        scsi_clear_reported_ua(req);
    }
    scsi_req_ref(req);
    // Unlisted before the adapter hears of it, so that a new command issued from the hook finds
    // this place in the task set free. The reference above keeps the request alive through the
    // hook and the notifiers.
    scsi_req_dequeue(req);
    {
        const ReentrancyScope dma(hba_guard(req));
        req->bus->info->complete(req, req->residual);
    }
    // Moved out first, so that the loop does not walk a vector that a notifier could change
    // through the request.
    std::vector<Callback<void()>> notifiers = std::move(req->cancel_notifiers);
    for (auto& n : notifiers) {
        n();
    }
    scsi_req_unref(req);
}

void scsi_req_complete_failed(SCSIRequest* req, int host_status) {
    assert(req->status == -1 && req->host_status == -1);
    assert(req->ops != &reqops_unit_attention);
    // An adapter that cannot report host errors gets the nearest SCSI status instead, with sense
    // when that is CHECK CONDITION.
    if (!req->bus->info->fail) {
        SCSISense sense;
        const int status = scsi_sense_from_host_status(uint8_t(host_status), &sense);
        if (status == CHECK_CONDITION) {
            scsi_req_build_sense(req, sense);
        }
        scsi_req_complete(req, status);
        return;
    }
    // The status stays -1: only the host status is valid on this path, and the device's saved
    // sense is not touched.
    req->host_status = int16_t(host_status);
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    {
        const ReentrancyScope dma(hba_guard(req));
        req->bus->info->fail(req);
    }
    std::vector<Callback<void()>> notifiers = std::move(req->cancel_notifiers);
    for (auto& n : notifiers) {
        n();
    }
    scsi_req_unref(req);
}

void scsi_req_cancel_complete(SCSIRequest* req) {
    assert(req->io_canceled);
    if (req->bus->info->cancel) {
        const ReentrancyScope dma(hba_guard(req));
        req->bus->info->cancel(req);
    }
    std::vector<Callback<void()>> notifiers = std::move(req->cancel_notifiers);
    for (auto& n : notifiers) {
        n();
    }
    // Drops the reference taken when the cancellation began, so each cancellation must reach this
    // function exactly once.
    scsi_req_unref(req);
}

void scsi_req_cancel_async(SCSIRequest* req, Callback<void()> notifier) {
    trace_scsi_req_cancel(int(req->dev->id), int(req->lun), int(req->tag));
    // Registered before the check below, so that a second caller is told when the cancellation
    // already under way ends.
    if (notifier) {
        req->cancel_notifiers.push_back(notifier);
    }
    if (req->io_canceled) {
        // Already under way: the notifier runs when it ends.
        return;
    }
    scsi_req_ref(req);
    // Unlisted and then flagged: from here on scsi_req_data and scsi_req_continue return early,
    // while the new reference lasts until scsi_req_cancel_complete.
    scsi_req_dequeue(req);
    req->io_canceled = true;
    // With I/O in flight the cancellation ends later, from that I/O's completion; otherwise it
    // ends before this returns.
    if (req->aiocb) {
        blk_aio_cancel_async(req->aiocb);
    } else {
        scsi_req_cancel_complete(req);
    }
}

void scsi_req_cancel(SCSIRequest* req) {
    trace_scsi_req_cancel(int(req->dev->id), int(req->lun), int(req->tag));
    // A request that is off the list has already ended or is being cancelled, so nothing is left
    // to do.
    if (!req->enqueued) {
        return;
    }
    assert(!req->io_canceled);
    scsi_req_ref(req);
    scsi_req_dequeue(req);
    req->io_canceled = true;
    if (req->aiocb) {
        blk_aio_cancel_async(req->aiocb);
        // The completion, and with it the cancellation, has run once the backend is drained.
        blk_drain(req->dev->conf.blk);
    } else {
        scsi_req_cancel_complete(req);
    }
}

// Only marks the request. It stays listed until scsi_dma_restart_bh runs it again, and dequeueing
// clears the mark.
void scsi_req_retry(SCSIRequest* req) { req->retry = true; }

void scsi_req_print(SCSIRequest* req) {
    error_print_fmt("[%s id=%d] %s", req->dev->parent_bus->name.c_str(), int(req->dev->id),
                    scsi_command_name(req->cmd.buf[0]));
    // Starts at 1 because the opcode was already printed by name.
    for (int i = 1; i < req->cmd.len; i++) {
        error_print_fmt(" 0x%02x", req->cmd.buf[i]);
    }
    switch (req->cmd.mode) {
    case SCSI_XFER_NONE: error_print_fmt(" - none\n"); break;
    case SCSI_XFER_FROM_DEV: error_print_fmt(" - from-dev len=%zd\n", ssize_t(req->cmd.xfer)); break;
    case SCSI_XFER_TO_DEV: error_print_fmt(" - to-dev len=%zd\n", ssize_t(req->cmd.xfer)); break;
    default: error_print_fmt(" - Oops\n"); break;
    }
}

}  // namespace zova
