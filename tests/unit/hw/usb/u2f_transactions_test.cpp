// The pass-through's record of open U2F transactions: which answers of the host key reach the guest.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "hw/usb/u2f.h"

namespace zova {
namespace {

using Packet = std::array<uint8_t, U2FHID_PACKET_SIZE>;

Packet init_packet(uint32_t cid, uint8_t command, uint16_t length, uint64_t nonce = 0) {
    Packet p{};
    memcpy(p.data(), &cid, 4);
    p[4] = 0x80 | command;
    p[5] = uint8_t(length >> 8);
    p[6] = uint8_t(length);
    memcpy(p.data() + 7, &nonce, 8);
    return p;
}

Packet continuation(uint32_t cid, uint8_t sequence) {
    Packet p{};
    memcpy(p.data(), &cid, 4);
    p[4] = sequence;
    return p;
}

TEST(U2FTransactions, AnAnswerClosesItsTransactionOnceComplete) {
    U2FTransactions t;
    EXPECT_TRUE(u2f_transaction_start(&t, init_packet(7, 3, 10).data()));
    EXPECT_FALSE(u2f_transaction_start(&t, continuation(7, 0).data()));  // continuations open nothing
    EXPECT_EQ(t.current_transactions_num, 1);
    // 100 payload bytes: the initialisation packet carries 57, one continuation 59 more.
    EXPECT_TRUE(u2f_transaction_answer(&t, init_packet(7, 3, 100).data()));
    EXPECT_EQ(t.current_transactions_num, 1);
    EXPECT_TRUE(u2f_transaction_answer(&t, continuation(7, 0).data()));
    EXPECT_EQ(t.current_transactions_num, 0);
    // Afterwards, and on other channels, nothing is passed on.
    EXPECT_FALSE(u2f_transaction_answer(&t, continuation(7, 1).data()));
    EXPECT_FALSE(u2f_transaction_answer(&t, init_packet(8, 3, 1).data()));
}

TEST(U2FTransactions, BroadcastAnswersMatchByNonce) {
    U2FTransactions t;
    u2f_transaction_start(&t, init_packet(0xffffffff, 6, 8, 0x1122334455667788).data());
    EXPECT_FALSE(u2f_transaction_answer(&t, init_packet(0xffffffff, 6, 17, 0x99).data()));
    EXPECT_FALSE(u2f_transaction_answer(&t, continuation(0xffffffff, 0).data()));
    EXPECT_TRUE(u2f_transaction_answer(&t, init_packet(0xffffffff, 6, 17, 0x1122334455667788).data()));
    EXPECT_EQ(t.current_transactions_num, 0);
}

TEST(U2FTransactions, AFifthTransactionClosesTheOldest) {
    U2FTransactions t;
    for (uint32_t cid = 1; cid <= 5; cid++) {
        u2f_transaction_start(&t, init_packet(cid, 3, 1).data());
    }
    EXPECT_EQ(t.current_transactions_num, 4);
    EXPECT_FALSE(u2f_transaction_answer(&t, init_packet(1, 3, 1).data()));
    // Closing one in the middle keeps the others in order.
    EXPECT_TRUE(u2f_transaction_answer(&t, init_packet(3, 3, 1).data()));
    for (uint32_t cid : {2u, 4u, 5u}) {
        EXPECT_TRUE(u2f_transaction_answer(&t, init_packet(cid, 3, 1).data())) << cid;
    }
    EXPECT_EQ(t.current_transactions_num, 0);
}

}  // namespace
}  // namespace zova
