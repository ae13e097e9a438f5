#include <deque>
#include <mutex>
#include <thread>

#include "platform/mf.hpp"

namespace platform::mf {

#if defined(QM_TEST_HOOKS)
namespace {
std::mutex g_mu;
std::vector<std::vector<Script>> g_passes;
int g_failing_pass = -1;
bool g_startup_fails = false;
std::shared_ptr<Record> g_last;
}  // namespace

class Candidate {
 public:
  Script script;
};

namespace {
class ScriptedTransform final : public Transform {
 public:
  ScriptedTransform(Script s, bool class_id) : s_(std::move(s)), class_id_(class_id), rec_(std::make_shared<Record>()) {
    std::lock_guard lk(g_mu);
    g_last = rec_;
  }
  std::optional<std::uint32_t> attr_u32_async() override { return s_.async ? 1u : 0u; }
  std::optional<std::uint32_t> attr_u32_d3d11_aware() override { return s_.d3d11_aware ? 1u : 0u; }
  qm::Result<void> set_async_unlock() override {
    rec_->calls.push_back("async_unlock");
    return qm::ok();
  }
  qm::Result<void> set_d3d_manager(void*) override {
    if (s_.refuse_d3d_manager) return qm::fail("The parameter is incorrect.");
    rec_->calls.push_back("d3d_manager");
    return qm::ok();
  }
  void set_low_latency() override { rec_->calls.push_back("low_latency"); }
  bool has_codec_api() override { return true; }
  bool set_codec_u32(CodecValue v, std::uint32_t value) override {
    rec_->codec.emplace_back(v, value);
    if (v == CodecValue::max_qp && s_.refuse_max_qp) return false;
    if (v == CodecValue::buffer_size && s_.refuse_buffer_size && started_) return false;
    return true;
  }
  bool set_codec_true(CodecValue v) override { return set_codec_u32(v, 1); }
  qm::Result<void> set_output_type(const MediaType& t) override {
    rec_->calls.push_back("output_type " + std::to_string(t.width) + "x" + std::to_string(t.height) + " " +
                          std::to_string(t.avg_bitrate));
    if (s_.refuse_output_type) return qm::fail("The data specified for the media type is invalid.");
    return qm::ok();
  }
  qm::Result<void> set_input_type(const MediaType& t) override {
    rec_->calls.push_back("input_type " + std::to_string(t.stride));
    return qm::ok();
  }
  qm::Result<void> message(Message m) override {
    rec_->calls.push_back(m == Message::begin_streaming ? "begin" : m == Message::start_of_stream ? "start" : "end");
    if (m == Message::start_of_stream) started_ = true;
    return qm::ok();
  }
  qm::Result<void> open_events() override {
    // The first events are there before any input, as a real asynchronous
    // transform asks for its first input.
    if (!s_.submits.empty()) events_.insert(events_.end(), s_.submits[0].events.begin(), s_.submits[0].events.end());
    return qm::ok();
  }
  std::optional<StreamInfo> output_stream_info() override { return StreamInfo{false, 4096}; }
  std::optional<std::int32_t> input_default_stride() override { return s_.default_stride; }
  qm::Bytes sequence_header() override { return s_.sequence_header; }
  qm::Result<void> make_waiter() override {
    rec_->calls.push_back("waiter");
    return qm::ok();
  }
  qm::Result<void> begin_get_event() override {
    outstanding_ = true;
    return qm::ok();
  }
  bool wait_event(std::uint32_t ms) override {
    if (outstanding_ && !events_.empty()) {
      outstanding_ = false;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  qm::Result<std::uint32_t> end_get_event() override {
    if (events_.empty()) return qm::fail("no event");
    auto t = events_.front();
    events_.pop_front();
    return t;
  }
  void drop_waiter(bool outstanding) override {
    rec_->calls.push_back(outstanding ? "drop_waiter outstanding" : "drop_waiter");
  }
  qm::Result<void> process_input(const Input& in, std::int64_t time, std::int64_t duration) override {
    rec_->times.push_back(time);
    rec_->durations.push_back(duration);
    rec_->inputs.emplace_back(in.bytes.begin(), in.bytes.end());
    if (in.texture) rec_->calls.push_back("texture");
    if (next_ < s_.submits.size()) {
      const auto& sub = s_.submits[next_];
      outputs_.insert(outputs_.end(), sub.outputs.begin(), sub.outputs.end());
    }
    if (s_.async && next_ + 1 < s_.submits.size()) {
      const auto& after = s_.submits[next_ + 1];
      events_.insert(events_.end(), after.events.begin(), after.events.end());
    }
    ++next_;
    return qm::ok();
  }
  Output process_output(std::uint32_t offer) override {
    rec_->offered_sizes.push_back(offer);
    Output o;
    if (s_.process_output_fails) {
      o.kind = Output::failed;
      o.error = "Unspecified error";
      return o;
    }
    o.sample_replaced = offer != 0 && s_.replace_output_sample;
    if (outputs_.empty()) {
      o.kind = Output::need_more_input;
      return o;
    }
    o.kind = Output::bytes;
    o.data = std::move(outputs_.front());
    outputs_.pop_front();
    return o;
  }
  void shutdown() override { rec_->calls.push_back(class_id_ ? "shutdown class" : "shutdown activate"); }

 private:
  Script s_;
  bool class_id_;
  std::shared_ptr<Record> rec_;
  bool started_ = false;
  bool outstanding_ = false;
  std::deque<std::uint32_t> events_;
  std::deque<qm::Bytes> outputs_;
  std::size_t next_ = 0;
};
}  // namespace

qm::Result<void> startup() {
  std::lock_guard lk(g_mu);
  if (g_startup_fails) return qm::fail("Media Foundation is not available");
  return qm::ok();
}

qm::Result<std::vector<CandidatePtr>> enum_encoders(std::uint32_t flags, bool nv12_input) {
  std::lock_guard lk(g_mu);
  const int pass = flags == 0x64 ? 0 : nv12_input ? 1 : 2;
  if (pass == g_failing_pass) return qm::fail("Unspecified error");
  std::vector<CandidatePtr> out;
  if (pass < static_cast<int>(g_passes.size()))
    for (const auto& s : g_passes[pass]) {
      auto c = std::make_shared<Candidate>();
      c->script = s;
      out.push_back(c);
    }
  return out;
}

std::optional<std::string> friendly_name(Candidate& c) { return c.script.name; }

qm::Result<std::unique_ptr<Transform>> make_transform(Candidate& c, bool from_class_id) {
  if (from_class_id && c.script.fail_class_id) return qm::fail("Class not registered");
  if (!from_class_id && c.script.fail_activation) return qm::fail("The object could not be activated");
  return std::unique_ptr<Transform>(new ScriptedTransform(c.script, from_class_id));
}

void steer_candidates(std::vector<std::vector<Script>> passes, int failing_pass) {
  std::lock_guard lk(g_mu);
  g_passes = std::move(passes);
  g_failing_pass = failing_pass;
}
void steer_startup_fails(bool fails) {
  std::lock_guard lk(g_mu);
  g_startup_fails = fails;
}
std::shared_ptr<Record> last_record() {
  std::lock_guard lk(g_mu);
  return g_last;
}

#else
// Without test doors there is no Media Foundation here: no encoder is found.
class Candidate {};
qm::Result<void> startup() { return qm::ok(); }
qm::Result<std::vector<CandidatePtr>> enum_encoders(std::uint32_t, bool) { return std::vector<CandidatePtr>{}; }
std::optional<std::string> friendly_name(Candidate&) { return std::nullopt; }
qm::Result<std::unique_ptr<Transform>> make_transform(Candidate&, bool) { return qm::fail("no Media Foundation"); }
#endif

}  // namespace platform::mf
