#pragma once
// The SCTP association of a peer connection, run by usrsctp over the secure
// datagram pipe (DTLS application data), and the data channels on it.
//
// usrsctp is process-wide: it is started once, on first use, without threads
// of its own, and a single timer thread drives its clock while associations
// exist. It is never finished; ending one association never touches another.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "rtc/datachannel.hpp"
#include "rtc/datagram.hpp"
#include "base/asio.hpp"
#include "base/result.hpp"

namespace rtc {

// What the m=application section of a description carries.
inline constexpr std::uint16_t kSctpPort = 5000;
inline constexpr std::string_view kSctpProtocol = "UDP/DTLS/SCTP";
inline constexpr std::string_view kSctpFormat = "webrtc-datachannel";
// The a=max-message-size this side advertises and the largest message it
// reassembles; a larger one is refused and the association goes on.
inline constexpr std::size_t kMaxMessageSize = 262144;
// What to assume the peer accepts when its description names no size.
inline constexpr std::size_t kDefaultPeerMaxMessageSize = 65536;

struct SctpSettings {
  std::uint16_t local_port = kSctpPort;
  std::uint16_t remote_port = kSctpPort;  // the peer's a=sctp-port
  std::size_t max_message_size = kMaxMessageSize;
  // The peer's a=max-message-size; 0 means it named no limit.
  std::size_t peer_max_message_size = kDefaultPeerMaxMessageSize;
  // The DTLS client opens channels on even stream ids, the server on odd.
  bool dtls_client = true;
  // How long opening a channel waits for the association and the ACK.
  std::chrono::milliseconds open_timeout{15000};
  // How long a send waits for room in SCTP's send buffer.
  std::chrono::milliseconds send_timeout{30000};
};

struct SctpStats {
  std::size_t queued_bytes = 0;  // received, waiting for or in a handler
  bool reading_paused = false;
  std::uint64_t refused_messages = 0;  // larger than max_message_size
  std::size_t channels = 0;
};

namespace detail {
class SctpCore;
}

class SctpAssociation {
 public:
  using ChannelHandler = std::function<qm::Task<void>(std::shared_ptr<DataChannel>)>;

  // Starts the association over `transport` (both sides connect; SCTP sorts
  // out the crossing INITs). Handlers run on `ex`.
  static qm::Result<std::shared_ptr<SctpAssociation>> start(qm::asio::any_io_executor ex,
                                                            std::shared_ptr<DatagramTransport> transport,
                                                            SctpSettings settings = {});
  // Aborts the association if it is still up; its channels end.
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Called once per channel the peer opens, after the ACK went out, one
  // channel at a time. Channels opened before a handler is set wait for it.
  void on_data_channel(ChannelHandler h);
  // Called once when the association ends (abort, shutdown, transport gone).
  void on_close(std::function<void()> f);

  qm::Task<qm::Result<void>> wait_connected();
  // Opens a channel towards the peer and waits for its ACK.
  qm::Task<qm::Result<std::shared_ptr<DataChannel>>> open_channel(DataChannelInit init);

  bool is_connected() const;
  bool is_closed() const;
  SctpStats stats() const;
  // Ends the association at once (ABORT); every channel ends.
  void close();

 private:
  explicit SctpAssociation(std::shared_ptr<detail::SctpCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SctpCore> core_;
};

}  // namespace rtc
