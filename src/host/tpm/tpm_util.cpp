// TPM commands shared by the back ends.

#include "host/tpm/tpm_util.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/format.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(tpm_util_get_buffer_size_hdr_len, "tpm_resp->hdr.len = %u, expected = %zu");
ZOVA_TRACE_EVENT(tpm_util_get_buffer_size_len, "tpm_resp->len = %u, expected = %zu");
ZOVA_TRACE_EVENT(tpm_util_get_buffer_size_hdr_len2, "tpm2_resp->hdr.len = %u, expected = %zu");
ZOVA_TRACE_EVENT(tpm_util_get_buffer_size_len2, "tpm2_resp->len = %u, expected = %zu");
ZOVA_TRACE_EVENT(tpm_util_get_buffer_size, "tpm buffer size : %zu");
ZOVA_TRACE_EVENT(tpm_util_show_buffer, "direction: %s size: %zu\n%s");

constexpr uint16_t TPM_TAG_RSP_COMMAND = 0x00C4;
constexpr uint16_t TPM2_ST_NO_SESSIONS = 0x8001;
constexpr uint32_t TPM_FAIL = 9;
constexpr uint32_t TPM_ORD_CONTINUE_SELFTEST = 0x53;

/// How long a TPM may take to answer the probes.
constexpr int TPM_UTIL_REQUEST_TIMEOUT_MS = 1000;

/// Sends a 10-byte probe and returns the result of the exchange and the response's tag.
int tpm_util_test(int fd, std::span<const uint8_t> request, uint16_t* return_tag) {
    uint8_t buf[1024];
    const int ret = tpm_util_request(fd, request, buf);
    if (ret < 0) {
        return ret;
    }
    *return_tag = load_be<uint16_t>(buf);
    return 0;
}

}  // namespace

void tpm_util_write_fatal_error_response(uint8_t* out, uint32_t out_len) {
    if (out_len >= TPM_HEADER_SIZE) {
        store_be<uint16_t>(out, TPM_TAG_RSP_COMMAND);
        store_be<uint32_t>(out + 2, TPM_HEADER_SIZE);
        store_be<uint32_t>(out + 6, TPM_FAIL);
    }
}

bool tpm_util_is_selftest(const uint8_t* in, uint32_t in_len) {
    return in_len >= TPM_HEADER_SIZE && tpm_cmd_get_ordinal(in) == TPM_ORD_CONTINUE_SELFTEST;
}

int tpm_util_request(int fd, std::span<const uint8_t> request, std::span<uint8_t> response) {
    ssize_t n = write(fd, request.data(), request.size());
    if (n < 0) {
        return -errno;
    }
    if (size_t(n) < request.size()) {
        return -EFAULT;
    }
    pollfd pfd{.fd = fd, .events = POLLIN};
    int ready;
    do {
        ready = poll(&pfd, 1, TPM_UTIL_REQUEST_TIMEOUT_MS);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return -errno;
    }
    if (ready == 0) {
        // No answer in time: the descriptor is no TPM, or not one that is working.
        return -ETIMEDOUT;
    }
    n = read(fd, response.data(), response.size());
    if (n < 0) {
        return -errno;
    }
    if (size_t(n) < TPM_HEADER_SIZE) {
        return -EFAULT;
    }
    if (tpm_cmd_get_size(response.data()) != size_t(n)) {
        return -EMSGSIZE;
    }
    return 0;
}

int tpm_util_test_tpmdev(int tpm_fd, TPMVersion* tpm_version) {
    // TPM2_ReadClock, without sessions.
    constexpr uint8_t test_req_tpm2[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x81};
    // TPM_GetTicks.
    constexpr uint8_t test_req[] = {0x00, 0xc1, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0xf1};
    uint16_t tag = 0;
    *tpm_version = TPMVersion::Unspec;
    if (tpm_util_test(tpm_fd, test_req_tpm2, &tag) == 0 && tag == TPM2_ST_NO_SESSIONS) {
        *tpm_version = TPMVersion::V2_0;
        return 0;
    }
    if (tpm_util_test(tpm_fd, test_req, &tag) == 0 && tag == TPM_TAG_RSP_COMMAND) {
        *tpm_version = TPMVersion::V1_2;
        return 0;
    }
    return 1;
}

int tpm_util_get_buffer_size(int tpm_fd, TPMVersion tpm_version, size_t* buffersize) {
    int ret;
    switch (tpm_version) {
    case TPMVersion::V1_2: {
        // TPM_GetCapability of TPM_CAP_PROPERTY, TPM_CAP_PROP_INPUT_BUFFER.
        constexpr uint8_t request[] = {0x00, 0xc1, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x65, 0x00,
                                       0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x24};
        constexpr size_t response_size = 18;
        uint8_t response[response_size] = {};
        ret = tpm_util_request(tpm_fd, request, response);
        if (ret < 0) {
            return ret;
        }
        const uint32_t hdr_len = tpm_cmd_get_size(response);
        const uint32_t len = load_be<uint32_t>(response + 10);
        if (hdr_len != response_size || len != 4) {
            trace_tpm_util_get_buffer_size_hdr_len(hdr_len, response_size);
            trace_tpm_util_get_buffer_size_len(len, size_t(4));
            error_report_msg("tpm_util: Got unexpected response to TPM_GetCapability; errcode: 0x%x",
                             tpm_cmd_get_errcode(response));
            return -EFAULT;
        }
        *buffersize = load_be<uint32_t>(response + 14);
        break;
    }
    case TPMVersion::V2_0: {
        // TPM2_GetCapability of TPM_CAP_TPM_PROPERTIES from TPM_PT_MAX_COMMAND_SIZE, two properties.
        constexpr uint8_t request[] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x01, 0x7a, 0x00,
                                       0x00, 0x00, 0x06, 0x00, 0x00, 0x01, 0x1e, 0x00, 0x00, 0x00, 0x02};
        constexpr size_t response_size = 35;
        uint8_t response[response_size] = {};
        ret = tpm_util_request(tpm_fd, request, response);
        if (ret < 0) {
            return ret;
        }
        const uint32_t hdr_len = tpm_cmd_get_size(response);
        const uint32_t count = load_be<uint32_t>(response + 15);
        if (hdr_len != response_size || count != 2) {
            trace_tpm_util_get_buffer_size_hdr_len2(hdr_len, response_size);
            trace_tpm_util_get_buffer_size_len2(count, size_t(2));
            error_report_msg("tpm_util: Got unexpected response to TPM2_GetCapability; errcode: 0x%x",
                             tpm_cmd_get_errcode(response));
            return -EFAULT;
        }
        // The larger of the most that a command and a response may take.
        *buffersize = std::max(load_be<uint32_t>(response + 23), load_be<uint32_t>(response + 31));
        break;
    }
    case TPMVersion::Unspec: return -EFAULT;
    }
    trace_tpm_util_get_buffer_size(*buffersize);
    return 0;
}

void tpm_util_show_buffer(const uint8_t* buffer, size_t buffer_size, const char* string) {
    if (!trace_tpm_util_show_buffer_enabled()) {
        return;
    }
    size_t len = buffer_size;
    if (buffer_size >= 6) {
        len = std::min<size_t>(tpm_cmd_get_size(buffer), buffer_size);
    }
    std::string line;
    for (size_t i = 0; i < len; i++) {
        if (i && !(i % 16)) {
            line += '\n';
        }
        line += string_printf("%.2X ", buffer[i]);
    }
    trace_tpm_util_show_buffer(string, len, line);
}

}  // namespace zova
