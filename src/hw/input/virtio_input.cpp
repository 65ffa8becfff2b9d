// The virtio input device's common part: the configuration window, the event and status queues, and the rule
// that events reach the guest in whole reports.

#include "hw/input/virtio_input.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr uint16_t VIRTIO_ID_INPUT = 18;
constexpr int VIRTIO_INPUT_QUEUE_SIZE = 64;
constexpr size_t CONFIG_HEADER = offsetof(virtio_input_config, u);
constexpr size_t CONFIG_STRING_MAX = sizeof(virtio_input_config::u.string) - 1;

ZOVA_TRACE_EVENT(virtio_input_queue_full, "queue full");

bool is_syn_report(const virtio_input_event& event) { return event.type == 0 && event.code == 0; }

void virtio_input_handle_evt(VirtIODevice*, VirtQueue*) {
    // The driver only hands over empty buffers here; they are filled as events come.
}

void virtio_input_handle_sts(VirtIODevice* vdev, VirtQueue* vq) {
    VirtIOInput* vinput = VIRTIO_INPUT(vdev);
    VirtIOInputClass* vic = VIRTIO_INPUT_GET_CLASS(vinput);
    VirtQueueRun run(vdev, vq);
    while (VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement))) {
        virtio_input_event event{};
        iov_to_buf_full(std::span(elem->out_segments, elem->out_num), 0, &event, sizeof(event));
        if (vic->handle_status) {
            vic->handle_status(vinput, &event);
        }
        // The driver's buffers are only read: nothing was written to tell of.
        virtqueue_push(vq, elem, 0);
        virtqueue_element_free(elem);
    }
    virtio_notify(vdev, vq);
}

void virtio_input_get_config(VirtIOInput* vinput, uint8_t* config_data) {
    const virtio_input_config* config = virtio_input_find_config(vinput, vinput->cfg_select, vinput->cfg_subsel);
    if (config) {
        memcpy(config_data, config, vinput->cfg_size);
    } else {
        memset(config_data, 0, vinput->cfg_size);
    }
}

void virtio_input_set_config(VirtIOInput* vinput, const uint8_t* config_data) {
    vinput->cfg_select = config_data[0];
    vinput->cfg_subsel = config_data[1];
    virtio_notify_config(vinput);
}

uint64_t virtio_input_get_features(VirtIOInput*, uint64_t features, Error**) { return features; }

// Events of a report that was cut short by the reset are dropped with their elements.
void virtio_input_drop_report(VirtIOInput* vinput) {
    for (uint32_t i = 0; i < vinput->qindex; i++) {
        if (vinput->queue[i].elem) {
            virtqueue_element_free(vinput->queue[i].elem);
            vinput->queue[i].elem = nullptr;
        }
    }
    vinput->qindex = 0;
}

void virtio_input_set_active(VirtIOInput* vinput, bool active) {
    vinput->active = active;
    if (!active) {
        // A report cut short by the reset is not finished by the events that come after it.
        virtio_input_drop_report(vinput);
        vinput->report_overlong = false;
    }
    if (VirtIOInputClass* vic = VIRTIO_INPUT_GET_CLASS(vinput); vic->change_active) {
        vic->change_active(vinput);
    }
}

void virtio_input_set_status(VirtIOInput* vinput, uint8_t status) {
    if ((status & VIRTIO_CONFIG_S_DRIVER_OK) && !vinput->active) {
        virtio_input_set_active(vinput, true);
    }
}

void virtio_input_reset(VirtIOInput* vinput) {
    if (vinput->active) {
        virtio_input_set_active(vinput, false);
    }
}

int virtio_input_post_load(VirtIOInput* vinput) {
    virtio_input_set_active(vinput, (vinput->status & VIRTIO_CONFIG_S_DRIVER_OK) != 0);
    return 0;
}

void virtio_input_device_realize(VirtIOInput* vinput, Error** errp) {
    VirtIOInputClass* vic = VIRTIO_INPUT_GET_CLASS(vinput);
    // A record holds at most 127 characters and the terminating zero.
    if (vinput->serial && vinput->serial->size() > CONFIG_STRING_MAX) {
        error_set_msg(errp, "serial is longer than %zu characters", CONFIG_STRING_MAX);
        return;
    }
    if (vic->realize) {
        LocalError err;
        vic->realize(vinput, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    if (vinput->serial) {
        virtio_input_idstr_config(vinput, VIRTIO_INPUT_CFG_ID_SERIAL, vinput->serial->c_str());
    }
    for (const virtio_input_config& config : vinput->cfg_list) {
        vinput->cfg_size = std::max<uint32_t>(vinput->cfg_size, config.size);
    }
    vinput->cfg_size += CONFIG_HEADER;
    assert(vinput->cfg_size <= sizeof(virtio_input_config) && "vinput->cfg_size <= sizeof(virtio_input_config)");
    virtio_init(vinput, VIRTIO_ID_INPUT, vinput->cfg_size);
    vinput->evt = virtio_add_queue(vinput, VIRTIO_INPUT_QUEUE_SIZE, virtio_input_handle_evt);
    vinput->sts = virtio_add_queue(vinput, VIRTIO_INPUT_QUEUE_SIZE, virtio_input_handle_sts);
}

void virtio_input_device_unrealize(VirtIOInput* vinput) {
    if (VirtIOInputClass* vic = VIRTIO_INPUT_GET_CLASS(vinput); vic->unrealize) {
        vic->unrealize(vinput);
    }
    virtio_input_drop_report(vinput);
    virtio_del_queue(vinput, 0);
    virtio_del_queue(vinput, 1);
    virtio_cleanup(vinput);
}

void virtio_input_finalize(VirtIOInput* vinput) { virtio_input_drop_report(vinput); }

constexpr VMStateField virtio_input_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtIOInput)};
constexpr VMStateDescription virtio_input_vmstate{
    .name = "virtio-input", .version_id = 1, .minimum_version_id = 1, .fields = virtio_input_fields};

constexpr Property virtio_input_properties[] = {PROPERTY(VirtIOInput, serial, "serial")};

void virtio_input_class_init(ObjectClass* klass) {
    VirtioDeviceClass* vdc = static_cast<VirtioDeviceClass*>(DEVICE_CLASS(klass));
    device_class_set_props(vdc, virtio_input_properties);
    vdc->DeviceClass::vmsd = &virtio_input_vmstate;
    vdc->categories |= DEVICE_CATEGORY_INPUT;
    vdc->realize = hook<virtio_input_device_realize>;
    vdc->unrealize = hook<virtio_input_device_unrealize>;
    vdc->get_config = hook<virtio_input_get_config>;
    vdc->set_config = hook<virtio_input_set_config>;
    vdc->get_features = hook<virtio_input_get_features>;
    vdc->set_status = hook<virtio_input_set_status>;
    vdc->reset = hook<virtio_input_reset>;
    vdc->post_load = hook<virtio_input_post_load>;
}

const TypeRegistration<VirtIOInput, VirtIOInputClass> virtio_input_type{{
    .name = TYPE_VIRTIO_INPUT,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_finalize = hook<virtio_input_finalize>,
    .abstract = true,
    .class_init = hook<virtio_input_class_init>,
}};

}  // namespace

void virtio_input_send(VirtIOInput* vinput, const virtio_input_event& event) {
    if (!vinput->active) {
        return;
    }
    if (vinput->report_overlong) {
        // The rest of a report that could not have gone whole.
        vinput->report_overlong = !is_syn_report(event);
        return;
    }
    // Each event of a report takes a buffer of its own, so one with more events than the event queue holds could
    // never be delivered. It is dropped as soon as it grows past that, not held until its end: a host device that
    // never ends its report would otherwise have its events held without limit.
    if (vinput->qindex >= unsigned(virtio_queue_get_num(vinput, 0))) {
        vinput->qindex = 0;
        vinput->report_overlong = !is_syn_report(event);
        trace_virtio_input_queue_full();
        return;
    }
    if (vinput->qindex == vinput->qsize) {
        vinput->qsize++;
        vinput->queue.resize(vinput->qsize);
    }
    vinput->queue[vinput->qindex++].event = event;
    if (!is_syn_report(event)) {
        return;  // The report is still being built.
    }

    for (uint32_t i = 0; i < vinput->qindex; i++) {
        VirtQueueElement* elem = virtqueue_pop(vinput->evt, sizeof(VirtQueueElement));
        if (!elem) {
            // A report goes whole or not at all: give back what was taken for it.
            while (i-- > 0) {
                virtqueue_unpop(vinput->evt, vinput->queue[i].elem, 0);
                virtqueue_element_free(vinput->queue[i].elem);
                vinput->queue[i].elem = nullptr;
            }
            vinput->qindex = 0;
            trace_virtio_input_queue_full();
            return;
        }
        vinput->queue[i].elem = elem;
    }
    for (uint32_t i = 0; i < vinput->qindex; i++) {
        VirtQueueElement* elem = vinput->queue[i].elem;
        const size_t len = iov_from_buf_full(std::span(elem->in_segments, elem->in_num), 0, &vinput->queue[i].event,
                                             sizeof(virtio_input_event));
        virtqueue_push(vinput->evt, elem, unsigned(len));
        virtqueue_element_free(elem);
        vinput->queue[i].elem = nullptr;
    }
    virtio_notify(vinput, vinput->evt);
    vinput->qindex = 0;
}

void virtio_input_init_config(VirtIOInput* vinput, const virtio_input_config* table) {
    for (int i = 0; table[i].select; i++) {
        virtio_input_add_config(vinput, table[i]);
    }
}

void virtio_input_add_config(VirtIOInput* vinput, const virtio_input_config& config) {
    if (virtio_input_find_config(vinput, config.select, config.subsel)) {
        error_print_fmt("%s: duplicate config: %d/%d\n", "virtio_input_add_config", config.select, config.subsel);
        abort();
    }
    vinput->cfg_list.push_back(config);
}

void virtio_input_idstr_config(VirtIOInput* vinput, uint8_t select, const char* string) {
    if (!string) {
        return;
    }
    virtio_input_config id{};
    id.select = select;
    const size_t len = std::min(strlen(string), CONFIG_STRING_MAX);
    memcpy(id.u.string, string, len);
    id.size = uint8_t(len);
    virtio_input_add_config(vinput, id);
}

virtio_input_config* virtio_input_find_config(VirtIOInput* vinput, uint8_t select, uint8_t subsel) {
    for (virtio_input_config& config : vinput->cfg_list) {
        if (config.select == select && config.subsel == subsel) {
            return &config;
        }
    }
    return nullptr;
}

}  // namespace zova
