// Small TPM commands that both back ends send: which TPM version answers, how large its buffer is, and the
// response a back end gives when it cannot execute a command.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/util/byte_order.h"
#include "host/tpm/tpm_backend.h"

namespace zova {

struct TPMReqHdr {
    be16 tag;
    be32 len;
    be32 ordinal;
};
static_assert(sizeof(TPMReqHdr) == TPM_HEADER_SIZE);

struct TPMRespHdr {
    be16 tag;
    be32 len;
    be32 errcode;
};
static_assert(sizeof(TPMRespHdr) == TPM_HEADER_SIZE);

/// The header length of a request or response that has at least TPM_HEADER_SIZE bytes.
inline uint32_t tpm_cmd_get_size(const void* b) { return load_be<uint32_t>(static_cast<const uint8_t*>(b) + 2); }
inline uint32_t tpm_cmd_get_ordinal(const void* b) { return load_be<uint32_t>(static_cast<const uint8_t*>(b) + 6); }
inline uint32_t tpm_cmd_get_errcode(const void* b) { return load_be<uint32_t>(static_cast<const uint8_t*>(b) + 6); }

/// Writes the 10-byte TPM failure response into a buffer that can hold it.
void tpm_util_write_fatal_error_response(uint8_t* out, uint32_t out_len);
/// A TPM 1.2 TPM_ContinueSelfTest.
bool tpm_util_is_selftest(const uint8_t* in, uint32_t in_len);
/// One request and its response on a TPM's descriptor: 0, or a negative errno (-EFAULT for a short write or
/// response, -EMSGSIZE for a response whose header length is not what was read, -ETIMEDOUT after a second
/// without an answer).
int tpm_util_request(int fd, std::span<const uint8_t> request, std::span<uint8_t> response);
/// 0 and the version that answers on `fd`, or 1 with TPMVersion::Unspec.
int tpm_util_test_tpmdev(int tpm_fd, TPMVersion* tpm_version);
/// 0 and the TPM's buffer size, or a negative errno.
int tpm_util_get_buffer_size(int tpm_fd, TPMVersion tpm_version, size_t* buffersize);
/// Traces the first bytes of a command or response, `string` being "To TPM" or "From TPM".
void tpm_util_show_buffer(const uint8_t* buffer, size_t buffer_size, const char* string);

}  // namespace zova
