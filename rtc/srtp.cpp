#include "rtc/srtp.hpp"

#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <string>

namespace rtc {

namespace {


bool set_policy(srtp_policy_t& pol, SrtpProfile p) {
  switch (p) {
    case SrtpProfile::aes128_cm_sha1_80:
      srtp_crypto_policy_set_rtp_default(&pol.rtp);
      srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
      return true;
    case SrtpProfile::aead_aes_128_gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
      return true;
  }
  return false;
}

qm::Result<void> check(srtp_err_status_t st, const char* what) {
  if (st == srtp_err_status_ok) return qm::ok();
  return qm::fail(qm::ErrorKind::invalid_data, std::string(what) + " failed (libsrtp status " + std::to_string(static_cast<int>(st)) + ")");
}

}  // namespace

namespace {
std::atomic<bool> started{false};
}

bool srtp_started() { return started.load(); }

qm::Result<void> srtp_startup() {
  static const srtp_err_status_t st = [] {
    auto s = srtp_init();
    started.store(s == srtp_err_status_ok);
    return s;
  }();
  if (st != srtp_err_status_ok) return qm::fail("libsrtp did not start (" + std::to_string(static_cast<int>(st)) + ")");
  return qm::ok();
}

std::size_t srtp_key_len(SrtpProfile) { return 16; }
std::size_t srtp_salt_len(SrtpProfile p) { return p == SrtpProfile::aead_aes_128_gcm ? 12 : 14; }
std::size_t srtp_max_trailer() { return SRTP_MAX_TRAILER_LEN + 4; }

bool srtp_profile_available(SrtpProfile p) {
  static const bool gcm = [] {
    std::vector<std::uint8_t> k(28, 7);
    return SrtpSession::create(SrtpProfile::aead_aes_128_gcm, k, SrtpSession::Direction::outbound).has_value();
  }();
  return p == SrtpProfile::aes128_cm_sha1_80 || gcm;
}

qm::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, std::span<const std::uint8_t> key_salt,
                                                             Direction dir) {
  QM_TRY_VOID(srtp_startup());
  if (key_salt.size() != srtp_key_len(profile) + srtp_salt_len(profile)) return qm::fail("SRTP key has the wrong length");
  srtp_policy_t pol;
  std::memset(&pol, 0, sizeof pol);
  if (!set_policy(pol, profile)) return qm::fail("unknown SRTP profile");
  pol.ssrc.type = dir == Direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
  std::vector<std::uint8_t> key(key_salt.begin(), key_salt.end());
  pol.key = key.data();
  pol.window_size = 1024;
  pol.allow_repeat_tx = 0;
  pol.next = nullptr;
  srtp_t ctx = nullptr;
  auto st = srtp_create(&ctx, &pol);
  std::memset(key.data(), 0, key.size());
  QM_TRY_VOID(check(st, "SRTP session set-up"));
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->ctx_ = ctx;
  return s;
}

SrtpSession::~SrtpSession() {
  if (ctx_) srtp_dealloc(static_cast<srtp_t>(ctx_));
}

qm::Result<void> SrtpSession::protect_rtp(qm::Bytes& pkt) {
  std::size_t n = pkt.size();
  pkt.resize(n + srtp_max_trailer());
  int len = static_cast<int>(n);
  srtp_err_status_t st;
  {
    std::lock_guard lk(mu_);
    st = srtp_protect(static_cast<srtp_t>(ctx_), pkt.data(), &len);
  }
  pkt.resize(st == srtp_err_status_ok ? static_cast<std::size_t>(len) : n);
  return check(st, "SRTP protect");
}

qm::Result<void> SrtpSession::protect_rtcp(qm::Bytes& pkt) {
  std::size_t n = pkt.size();
  pkt.resize(n + srtp_max_trailer());
  int len = static_cast<int>(n);
  srtp_err_status_t st;
  {
    std::lock_guard lk(mu_);
    st = srtp_protect_rtcp(static_cast<srtp_t>(ctx_), pkt.data(), &len);
  }
  pkt.resize(st == srtp_err_status_ok ? static_cast<std::size_t>(len) : n);
  return check(st, "SRTCP protect");
}

qm::Result<void> SrtpSession::unprotect_rtp(qm::Bytes& pkt) {
  int len = static_cast<int>(pkt.size());
  srtp_err_status_t st;
  {
    std::lock_guard lk(mu_);
    st = srtp_unprotect(static_cast<srtp_t>(ctx_), pkt.data(), &len);
  }
  QM_TRY_VOID(check(st, "SRTP unprotect"));
  pkt.resize(static_cast<std::size_t>(len));
  return qm::ok();
}

qm::Result<void> SrtpSession::unprotect_rtcp(qm::Bytes& pkt) {
  int len = static_cast<int>(pkt.size());
  srtp_err_status_t st;
  {
    std::lock_guard lk(mu_);
    st = srtp_unprotect_rtcp(static_cast<srtp_t>(ctx_), pkt.data(), &len);
  }
  QM_TRY_VOID(check(st, "SRTCP unprotect"));
  pkt.resize(static_cast<std::size_t>(len));
  return qm::ok();
}

}  // namespace rtc
