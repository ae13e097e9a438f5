#include "src/session/channel_slot.hpp"

#include "rtc/datachannel.hpp"

namespace peer {

namespace {
class RtcChannel final : public ViewerChannel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> ch) : ch_(std::move(ch)) {}
  qm::Task<qm::Result<void>> send_text(std::string text) override { return ch_->send_text(std::move(text)); }

 private:
  std::shared_ptr<rtc::DataChannel> ch_;
};
}  // namespace

std::shared_ptr<ViewerChannel> viewer_channel(std::shared_ptr<rtc::DataChannel> ch) {
  if (!ch) return nullptr;
  return std::make_shared<RtcChannel>(std::move(ch));
}

}  // namespace peer
