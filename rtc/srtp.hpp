#pragma once
// SRTP and SRTCP through libsrtp2, keyed from the DTLS handshake (RFC 5764).
// One session protects what we send, another unprotects what we receive.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace rtc {

// libsrtp's one-time start (its self-tests take tens of milliseconds). The
// host calls it at start-up so that no viewer's DTLS set-up pays for it;
// later calls return the first call's result at once.
qm::Result<void> srtp_startup();
// Whether that start has run and succeeded.
bool srtp_started();

// Values of the DTLS use_srtp protection profiles.
enum class SrtpProfile : std::uint16_t { aes128_cm_sha1_80 = 0x0001, aead_aes_128_gcm = 0x0007 };

std::size_t srtp_key_len(SrtpProfile p);
std::size_t srtp_salt_len(SrtpProfile p);
// AES-GCM needs libsrtp2 built with OpenSSL; the plain build lacks it.
bool srtp_profile_available(SrtpProfile p);
// Room a protect call may add at the end of a packet.
std::size_t srtp_max_trailer();

class SrtpSession {
 public:
  enum class Direction { outbound, inbound };
  // `key_salt` is the master key followed by the master salt.
  static qm::Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, std::span<const std::uint8_t> key_salt,
                                                         Direction dir);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place: the packet grows by the authentication tag (and SRTCP index).
  qm::Result<void> protect_rtp(qm::Bytes& packet);
  qm::Result<void> protect_rtcp(qm::Bytes& packet);
  // In place: the packet shrinks to the plain form.
  qm::Result<void> unprotect_rtp(qm::Bytes& packet);
  qm::Result<void> unprotect_rtcp(qm::Bytes& packet);

 private:
  SrtpSession() = default;
  std::mutex mu_;
  void* ctx_ = nullptr;  // srtp_t
};

}  // namespace rtc
