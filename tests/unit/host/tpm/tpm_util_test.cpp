// The TPM commands of the back ends, against a peer on the other end of a socket pair that answers each request
// with the next of a list of prepared responses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/hmp/monitor_fds.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/unique_fd.h"
#include "base/zom/object.h"
#include "base/zom/type.h"
#include "host/tpm/tpm_backend.h"
#include "host/tpm/tpm_util.h"
#include "schema/misc.h"
#include "tests/unit/support/running_fdsets.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes be(uint64_t value, int size) {
    Bytes out;
    for (int i = size - 1; i >= 0; i--) {
        out.push_back(uint8_t(value >> (8 * i)));
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes header(uint16_t tag, uint32_t length, uint32_t code) { return cat({be(tag, 2), be(length, 4), be(code, 4)}); }

/// Reads one request at a time and writes the next response; keeps what it read.
class TpmPeer {
public:
    explicit TpmPeer(std::vector<Bytes> responses) : responses_(std::move(responses)) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        ours_.reset(fds[0]);
        theirs_.reset(fds[1]);
        thread_ = std::thread([this] {
            for (const Bytes& response : responses_) {
                uint8_t buf[4096];
                const ssize_t n = read(theirs_.get(), buf, sizeof buf);
                if (n <= 0) {
                    return;
                }
                requests.emplace_back(buf, buf + n);
                if (write(theirs_.get(), response.data(), response.size()) != ssize_t(response.size())) {
                    return;
                }
            }
        });
    }
    ~TpmPeer() {
        shutdown(theirs_.get(), SHUT_RDWR);
        thread_.join();
    }
    int fd() const { return ours_.get(); }
    std::vector<Bytes> requests;

private:
    std::vector<Bytes> responses_;
    UniqueFd ours_, theirs_;
    std::thread thread_;
};

TEST(TpmUtil, FatalErrorResponseAndSelfTest) {
    uint8_t out[12] = {};
    tpm_util_write_fatal_error_response(out, sizeof out);
    EXPECT_EQ(Bytes(out, out + 12), cat({header(0x00C4, 10, 9), {0, 0}}));
    uint8_t small[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    tpm_util_write_fatal_error_response(small, sizeof small);
    EXPECT_EQ(Bytes(small, small + 9), Bytes(9, 1));

    const Bytes selftest = header(0x00C1, 10, 0x53);
    EXPECT_TRUE(tpm_util_is_selftest(selftest.data(), 10));
    EXPECT_FALSE(tpm_util_is_selftest(selftest.data(), 9));
    EXPECT_FALSE(tpm_util_is_selftest(header(0x00C1, 10, 0x54).data(), 10));
}

TEST(TpmUtil, ProbesTpm2ThenTpm12) {
    {
        TpmPeer peer({header(0x8001, 10, 0)});
        TPMVersion version{};
        EXPECT_EQ(tpm_util_test_tpmdev(peer.fd(), &version), 0);
        EXPECT_EQ(version, TPMVersion::V2_0);
        EXPECT_EQ(peer.requests.at(0), header(0x8001, 10, 0x181));
    }
    {
        // A TPM 1.2 answers the TPM 2.0 probe with its own tag, as an error.
        TpmPeer peer({header(0x00C4, 10, 0x1E), header(0x00C4, 10, 0)});
        TPMVersion version{};
        EXPECT_EQ(tpm_util_test_tpmdev(peer.fd(), &version), 0);
        EXPECT_EQ(version, TPMVersion::V1_2);
        EXPECT_EQ(peer.requests.at(1), header(0x00C1, 10, 0xF1));
    }
    {
        // Answers of the wrong length are no answers.
        TpmPeer peer({header(0x8001, 12, 0), cat({header(0x00C4, 10, 0), {0}})});
        TPMVersion version = TPMVersion::V2_0;
        EXPECT_EQ(tpm_util_test_tpmdev(peer.fd(), &version), 1);
        EXPECT_EQ(version, TPMVersion::Unspec);
    }
}

TEST(TpmUtil, PassthroughFilesFromDescriptorSetsGoBackToTheirSets) {
    // A client without access to the host's files passes the device and its cancel file; once the back end has gone,
    // nothing holds a copy and the sets go too.
    RunningFdsets fdsets;
    TpmPeer peer({header(0x8001, 10, 0)});
    const int64_t device_set =
        monitor_fdset_add_fd(fcntl(peer.fd(), F_DUPFD_CLOEXEC, 0), std::nullopt, std::nullopt, &error_abort)->fdset_id;
    const int64_t cancel_set =
        monitor_fdset_add_fd(open("/dev/null", O_WRONLY | O_CLOEXEC), std::nullopt, std::nullopt, &error_abort)
            ->fdset_id;
    auto* klass = object_class_dynamic_cast<TPMBackendClass>(object_class_by_name("tpm-passthrough"), TYPE_TPM_BACKEND);
    ASSERT_TRUE(klass);
    ZovaOptsGroup group{.name = "passthrough-test", .implied_opt_name = "type"};
    const std::string text = "passthrough,id=tpm0,path=/dev/fdset/" + std::to_string(device_set) +
                             ",cancel-path=/dev/fdset/" + std::to_string(cancel_set);
    const UniqueOpts opts(zova_opts_parse_text(&group, text, false, &error_abort));
    TPMBackend* backend = klass->create(opts.get());
    ASSERT_TRUE(backend);
    EXPECT_EQ(peer.requests.size(), 1U);
    object_unref(backend);
    for (const FdsetInfo& info : zmp_query_fdsets(&error_abort)) {
        EXPECT_NE(info.fdset_id, device_set);
        EXPECT_NE(info.fdset_id, cancel_set);
    }
}

TEST(TpmUtil, RequestErrors) {
    uint8_t response[64];
    const Bytes request = header(0x8001, 10, 0x181);
    {
        TpmPeer peer({Bytes(9, 0)});
        EXPECT_EQ(tpm_util_request(peer.fd(), request, response), -EFAULT);
    }
    {
        TpmPeer peer({header(0x8001, 11, 0)});
        EXPECT_EQ(tpm_util_request(peer.fd(), request, response), -EMSGSIZE);
    }
}

TEST(TpmUtil, BufferSize) {
    size_t size = 0;
    {
        TpmPeer peer({cat({header(0x00C4, 18, 0), be(4, 4), be(2048, 4)})});
        EXPECT_EQ(tpm_util_get_buffer_size(peer.fd(), TPMVersion::V1_2, &size), 0);
        EXPECT_EQ(size, 2048u);
        EXPECT_EQ(peer.requests.at(0), cat({header(0x00C1, 22, 0x65), be(5, 4), be(4, 4), be(0x124, 4)}));
    }
    {
        // The larger of the command and response limits.
        TpmPeer peer({cat(
            {header(0x8001, 35, 0), {0}, be(6, 4), be(2, 4), be(0x11E, 4), be(3072, 4), be(0x11F, 4), be(4096, 4)})});
        EXPECT_EQ(tpm_util_get_buffer_size(peer.fd(), TPMVersion::V2_0, &size), 0);
        EXPECT_EQ(size, 4096u);
        EXPECT_EQ(peer.requests.at(0), cat({header(0x8001, 22, 0x17A), be(6, 4), be(0x11E, 4), be(2, 4)}));
    }
    {
        // An error response is 10 bytes long: the request itself succeeds, the answer is refused.
        TpmPeer peer({header(0x8001, 10, 0x101)});
        testing::internal::CaptureStderr();
        EXPECT_EQ(tpm_util_get_buffer_size(peer.fd(), TPMVersion::V2_0, &size), -EFAULT);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "tpm_util: Got unexpected response to TPM2_GetCapability; errcode: 0x101"),
                  std::string::npos);
    }
    EXPECT_EQ(tpm_util_get_buffer_size(-1, TPMVersion::Unspec, &size), -EFAULT);
}

}  // namespace
}  // namespace zova
