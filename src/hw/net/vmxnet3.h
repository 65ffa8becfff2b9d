// The state of the paravirtual Ethernet adapter, shared by its device file and its ring file. The driver
// describes everything in guest memory; the device keeps the rings' positions and the interrupt states.

#pragma once

#include <cstdint>
#include <vector>

#include "host/net/net.h"
#include "hw/net/net_rx_pkt.h"
#include "hw/pci/pci.h"

namespace zova {

struct NetTxPkt;

inline constexpr unsigned VMXNET3_MAX_TX_QUEUES = 8;
inline constexpr unsigned VMXNET3_MAX_RX_QUEUES = 8;
inline constexpr unsigned VMXNET3_MAX_INTRS = 25;
inline constexpr unsigned VMXNET3_RX_RINGS_PER_QUEUE = 2;
inline constexpr unsigned VMXNET3_VFT_WORDS = 128;

/// A ring in guest memory with its generation bit: an entry is the device's while its gen equals the ring's.
struct Vmxnet3Ring {
    uint64_t pa = 0;
    uint32_t size = 0;
    uint32_t cell_size = 0;
    uint32_t next = 0;
    uint8_t gen = 0;
};

struct Vmxnet3TxStats {
    uint64_t TSOPktsTxOK = 0;
    uint64_t TSOBytesTxOK = 0;
    uint64_t ucastPktsTxOK = 0;
    uint64_t ucastBytesTxOK = 0;
    uint64_t mcastPktsTxOK = 0;
    uint64_t mcastBytesTxOK = 0;
    uint64_t bcastPktsTxOK = 0;
    uint64_t bcastBytesTxOK = 0;
    uint64_t pktsTxError = 0;
    uint64_t pktsTxDiscard = 0;
};

struct Vmxnet3RxStats {
    uint64_t LROPktsRxOK = 0;
    uint64_t LROBytesRxOK = 0;
    uint64_t ucastPktsRxOK = 0;
    uint64_t ucastBytesRxOK = 0;
    uint64_t mcastPktsRxOK = 0;
    uint64_t mcastBytesRxOK = 0;
    uint64_t bcastPktsRxOK = 0;
    uint64_t bcastBytesRxOK = 0;
    uint64_t pktsRxOutOfBuf = 0;
    uint64_t pktsRxError = 0;
};

struct Vmxnet3TxqDescr {
    Vmxnet3Ring tx_ring;
    Vmxnet3Ring comp_ring;
    uint8_t intr_idx = 0;
    uint64_t tx_stats_pa = 0;
    Vmxnet3TxStats txq_stats;
};

struct Vmxnet3RxqDescr {
    Vmxnet3Ring rx_ring[VMXNET3_RX_RINGS_PER_QUEUE];
    Vmxnet3Ring comp_ring;
    uint8_t intr_idx = 0;
    uint64_t rx_stats_pa = 0;
    Vmxnet3RxStats rxq_stats;
};

struct Vmxnet3IntState {
    bool is_masked = false;
    bool is_pending = false;
    bool is_asserted = false;
};

struct Vmxnet3Nic : NICState {};

struct VMXNET3State : PCIDevice {
    MemoryRegion bar0;
    MemoryRegion bar1;
    MemoryRegion msix_bar;
    Vmxnet3Nic* nic = nullptr;
    NICConfig conf;

    uint64_t drv_shmem = 0;
    uint64_t temp_shared_guest_driver_memory = 0;
    uint32_t device_active = 0;
    uint32_t last_command = 0;
    uint32_t link_status_and_speed = 0;
    uint32_t temp_mac = 0;
    MACAddr perm_mac;

    uint8_t txq_num = 0;
    uint8_t rxq_num = 0;
    Vmxnet3TxqDescr txq_descr[VMXNET3_MAX_TX_QUEUES];
    Vmxnet3RxqDescr rxq_descr[VMXNET3_MAX_RX_QUEUES];
    Vmxnet3IntState interrupt_states[VMXNET3_MAX_INTRS];

    uint32_t mtu = 0;
    uint16_t max_rx_frags = 0;
    uint32_t max_tx_frags = 0;
    uint8_t event_int_idx = 0;
    bool auto_int_masking = false;

    uint32_t rx_mode = 0;
    uint32_t vlan_table[VMXNET3_VFT_WORDS]{};
    std::vector<uint8_t> mcast_list;  ///< 6-byte addresses.
    uint32_t mcast_list_len = 0;
    uint32_t mcast_list_buff_size = 0;

    bool rx_packets_compound = false;
    bool rx_vlan_stripping = false;
    bool lro_supported = false;
    bool msix_used = false;
    bool peer_has_vhdr = false;

    // The transmit packet in progress.
    bool tx_sop = true;
    bool skip_current_tx_pkt = false;
    uint32_t offload_mode = 0;
    uint32_t cso_or_gso_size = 0;
    uint16_t tci = 0;
    bool needs_vlan = false;

    NetTxPkt* tx_pkt = nullptr;
    NetRxPktPtr rx_pkt;

    uint32_t compat_flags = 0;
};

// Between the device and its rings.

void vmxnet3_trigger_interrupt(VMXNET3State* s, int lidx);
void vmxnet3_process_tx_queue(VMXNET3State* s, int qidx);
ssize_t vmxnet3_receive(NetClientState* nc, const uint8_t* buf, size_t size);
/// The shared-area address: the driver's area is read and written there.
uint64_t vmxnet3_shmem(const VMXNET3State* s);

}  // namespace zova
