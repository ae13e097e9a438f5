#pragma once
// DTLS 1.2 (RFC 6347) for WebRTC: a self-signed ECDSA P-256 certificate whose
// fingerprint goes into SDP, the handshake over whatever carries our
// datagrams, the use_srtp extension and key export (RFC 5764), and the
// application-data pipe that SCTP runs over.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/datagram.hpp"
#include "rtc/sdp.hpp"
#include "rtc/srtp.hpp"
#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace rtc {

namespace asio = boost::asio;

struct CertificateFingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..."
};

// "AB:CD:..." digest of DER bytes; algorithm is one of sha-1, sha-224,
// sha-256, sha-384, sha-512 (case-insensitive).
qm::Result<std::string> fingerprint_of(std::span<const std::uint8_t> der, std::string_view algorithm);

class Certificate {
 public:
  // A fresh key and a self-signed certificate valid from yesterday for 30 days.
  static qm::Result<std::shared_ptr<Certificate>> generate();
  // The same with an RSA key of `bits`, as some peers present.
  static qm::Result<std::shared_ptr<Certificate>> generate_rsa(unsigned bits);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const qm::Bytes& der() const { return der_; }
  std::vector<CertificateFingerprint> fingerprints() const;
  const std::string& sha256() const { return sha256_; }

  void* x509() const { return x509_; }  // X509*
  void* key() const { return key_; }    // EVP_PKEY*

 private:
  Certificate() = default;
  static qm::Result<std::shared_ptr<Certificate>> self_signed(void* key);
  void* x509_ = nullptr;
  void* key_ = nullptr;
  qm::Bytes der_;
  std::string sha256_;
};

enum class DtlsRole : std::uint8_t { client, server };
enum class DtlsState : std::uint8_t { new_, connecting, connected, closed, failed };

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  qm::Bytes local;   // our master key and salt (what we protect with)
  qm::Bytes remote;  // the peer's
};

class DtlsTransport final : public DatagramTransport, public std::enable_shared_from_this<DtlsTransport> {
 public:
  using Outbound = std::function<void(qm::Bytes)>;  // must not wait
  using StateHandler = std::function<void(DtlsState, const std::string& why)>;

  struct Config {
    std::shared_ptr<Certificate> certificate;
    DtlsRole role = DtlsRole::client;
    // The peer's certificate must match one of these, or the handshake fails.
    std::vector<sdp::Fingerprint> remote_fingerprints;
    std::vector<SrtpProfile> srtp_profiles = {SrtpProfile::aead_aes_128_gcm, SrtpProfile::aes128_cm_sha1_80};
    qm::Clock* clock = nullptr;  // default: the real clock
    std::chrono::milliseconds handshake_timeout{30000};
    std::size_t mtu = 1200;
  };

  static qm::Result<std::shared_ptr<DtlsTransport>> create(asio::any_io_executor ex, Config cfg, Outbound out);
  ~DtlsTransport() override;
  struct Queues;

  // Starts the handshake (a client sends its hello now) and the timer task.
  void start();
  // One datagram from the peer whose first byte is 20..63; true when it
  // proved itself genuine (it carried data under the keys, or finished the
  // handshake).
  bool on_datagram(std::span<const std::uint8_t> d);
  // Sends close_notify once; later calls do nothing.
  void close();

  void set_state_handler(StateHandler h);
  DtlsState state() const { return state_.load(); }
  DtlsRole role() const { return cfg_.role; }
  std::optional<SrtpKeys> srtp_keys() const;
  qm::Bytes remote_certificate() const;
  const std::shared_ptr<Certificate>& certificate() const { return cfg_.certificate; }

  // DatagramTransport: application data once connected.
  qm::Result<void> send(std::span<const std::uint8_t> datagram) override;
  void set_receiver(Receiver r) override;
  void set_on_close(std::function<void()> f) override;

 private:
  DtlsTransport(asio::any_io_executor ex, Config cfg, Outbound out);
  qm::Result<void> init();
  // Both run with mu_ held and collect what must happen after unlocking.
  struct After {
    std::vector<qm::Bytes> out;
    std::vector<qm::Bytes> app;
    std::optional<std::pair<DtlsState, std::string>> state;
    bool closed = false;
  };
  void screen_locked(std::vector<std::uint8_t>& d, std::vector<qm::Bytes>& released);
  enum class Verdict : std::uint8_t { pass, hold, drop };
  Verdict plaintext_may_be_genuine_locked(std::uint8_t type, const std::uint8_t* body, std::size_t len,
                                          std::vector<qm::Bytes>& released);
  Verdict handshake_record_locked(const std::uint8_t* body, std::size_t len, std::vector<qm::Bytes>& released);
  bool message_well_formed_locked(std::uint8_t type, const std::uint8_t* b, std::size_t n);
  void accept_message_locked(std::size_t seq, std::uint8_t type, const std::uint8_t* b, std::size_t n);
  void note_own_hello_locked(const qm::Bytes& datagram);
  void release_held_locked(std::vector<qm::Bytes>& released);
  void read_gathered_locked(std::uint64_t current);
  void drive_locked(After& a);
  void flush_locked(After& a);
  void finish_handshake_locked(After& a);
  void fail_locked(After& a, std::string why);
  void run_after(After& a);
  static qm::Task<void> timer_loop(std::shared_ptr<DtlsTransport> self);
  friend int dtls_verify_cb(void* store, void* arg);

  asio::any_io_executor ex_;
  Config cfg_;
  Outbound out_;
  qm::Clock& clock_;
  mutable std::mutex mu_;
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  std::unique_ptr<Queues> q_;  // what the BIO hands in and out
  qm::Clock::Mono deadline_{};
  // The handshake's screen of plaintext records (see screen_locked).
  static constexpr std::chrono::milliseconds kCookieRequestHold{500};
  struct Screen;
  std::unique_ptr<Screen> screen_;
  std::optional<std::uint8_t> peer_alert_;  // named when the handshake times out
  bool hello_passed_ = false;   // the server's hello went in
  bool cookie_asked_ = false;   // a cookie request went in
  qm::Bytes held_cookie_request_;  // a whole record
  qm::Clock::Mono cookie_due_{};
  std::atomic<DtlsState> state_{DtlsState::new_};
  bool started_ = false;
  bool shut_ = false;
  std::optional<SrtpKeys> keys_;
  qm::Bytes remote_der_;
  std::string verify_error_;
  qm::Chan<int> kick_;  // wakes the timer task: a new timeout, or the end
  std::mutex cb_mu_;
  StateHandler on_state_;
  Receiver receiver_;
  std::function<void()> on_close_;
  bool close_reported_ = false;
};

}  // namespace rtc
