// The CTU CAN FD controller core: four transmit buffers sent in priority order, and an 8 KiB receive buffer of
// word records that the guest pops one word at a time. Bit timing, error counting, filters and time stamps are
// not modelled. A card owns the cores, gives them their line and bus, and maps their register windows.

#pragma once

#include <cstdint>

#include "host/net/can/can_bus.h"

namespace zova {

struct IRQ;
struct VMStateDescription;

inline constexpr unsigned CTUCAN_CORE_MEM_SIZE = 0x500;
inline constexpr unsigned CTUCAN_CORE_TXBUF_NUM = 4;
inline constexpr unsigned CTUCAN_CORE_MSG_MAX_LEN = 80;
inline constexpr unsigned CTUCAN_RCV_BUF_LEN = 1024 * 8;

struct CtuCanCoreMsgBuffer {
    uint8_t data[CTUCAN_CORE_MSG_MAX_LEN] = {};
};

struct CtuCanState {
    uint32_t mode_settings = 0;
    uint32_t status = 0;
    uint32_t int_stat = 0;
    uint32_t int_ena = 0;
    uint32_t int_mask = 0;
    uint32_t brt = 0;
    uint32_t brt_fd = 0;
    uint32_t ewl_erp_fault_state = 0;
    uint32_t rec_tec = 0;
    uint32_t err_norm_err_fd = 0;
    uint32_t ctr_pres = 0;
    uint32_t filter_a_mask = 0;
    uint32_t filter_a_val = 0;
    uint32_t filter_b_mask = 0;
    uint32_t filter_b_val = 0;
    uint32_t filter_c_mask = 0;
    uint32_t filter_c_val = 0;
    uint32_t filter_ran_low = 0;
    uint32_t filter_ran_high = 0;
    uint32_t filter_control_filter_status = 0;
    uint32_t rx_mem_info = 0;
    uint32_t rx_pointers = 0;
    uint32_t rx_status_rx_settings = 0;
    uint32_t tx_status = 0;
    uint32_t tx_priority = 0;
    uint32_t err_capt_alc = 0;
    uint32_t trv_delay_ssp_cfg = 0;
    uint32_t rx_fr_ctr = 0;
    uint32_t tx_fr_ctr = 0;
    uint32_t debug_register = 0;
    uint32_t yolo_reg = 0;
    uint32_t timestamp_low = 0;
    uint32_t timestamp_high = 0;

    CtuCanCoreMsgBuffer tx_buffer[CTUCAN_CORE_TXBUF_NUM];

    uint8_t rx_buff[CTUCAN_RCV_BUF_LEN] = {};
    uint32_t rx_tail_pos = 0;
    uint32_t rx_cnt = 0;
    uint32_t rx_frame_rem = 0;

    IRQ* irq = nullptr;
    CanBusClient bus_client;
};

void ctucan_core_reset(CtuCanState* s);
/// Remembers and lowers the line, then resets the core.
void ctucan_setup(CtuCanState* s, IRQ* irq);
/// -EINVAL without a bus.
int ctucan_connect_to_bus(CtuCanState* s, CanBus* bus);
void ctucan_leave_bus(CtuCanState* s);
uint64_t ctucan_reg_read(CtuCanState* s, uint64_t addr, unsigned size);
void ctucan_reg_write(CtuCanState* s, uint64_t addr, uint64_t val, unsigned size);

extern const VMStateDescription vmstate_ctucan;

}  // namespace zova
