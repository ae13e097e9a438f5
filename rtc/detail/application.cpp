#include "rtc/detail/application.hpp"

#include "rtc/sctp.hpp"

namespace rtc {

namespace {

class SctpSession final : public ApplicationSession {
 public:
  explicit SctpSession(std::shared_ptr<SctpAssociation> a) : assoc_(std::move(a)) {}
  qm::Task<void> close() override {
    assoc_->close();
    co_return;
  }

 private:
  std::shared_ptr<SctpAssociation> assoc_;
};

}  // namespace

ApplicationHooks sctp_application() {
  ApplicationHooks h;
  h.answer = [](const sdp::Media& m) -> qm::Result<ApplicationAnswer> {
    if (m.proto != kSctpProtocol && m.proto != "TCP/DTLS/SCTP") return qm::fail("not an SCTP data section");
    if (m.sctp_port && *m.sctp_port == 0) return qm::fail("the offered SCTP port is 0");
    return ApplicationAnswer{kSctpPort, kMaxMessageSize};
  };
  h.start = [](ApplicationStart s) -> qm::Result<std::shared_ptr<ApplicationSession>> {
    SctpSettings st;
    st.local_port = s.local.sctp_port;
    st.remote_port = s.remote.sctp_port.value_or(kSctpPort);
    st.max_message_size = static_cast<std::size_t>(s.local.max_message_size);
    // No a=max-message-size: RFC 8841 says 64 KiB; 0 in it means no limit.
    st.peer_max_message_size =
        s.remote.max_message_size ? static_cast<std::size_t>(*s.remote.max_message_size) : kDefaultPeerMaxMessageSize;
    st.dtls_client = s.dtls_role == DtlsRole::client;
    QM_TRY(auto assoc, SctpAssociation::start(s.executor, s.transport, st));
    auto announce = s.announce;
    assoc->on_data_channel([announce](std::shared_ptr<DataChannel> ch) -> qm::Task<void> {
      announce(std::move(ch));
      co_return;
    });
    return std::shared_ptr<ApplicationSession>(std::make_shared<SctpSession>(assoc));
  };
  return h;
}

}  // namespace rtc
