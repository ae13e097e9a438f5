#pragma once
// Media Foundation calls of the hardware H.264 encoder: start-up, the
// encoder enumeration and one transform with what the encoder logic uses of
// it. The stand-in is a scripted transform that tests set up.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace platform::mf {

// CoInitializeEx (multithreaded) and MFStartup (lite) for this thread.
qm::Result<void> startup();

class Candidate;  // one IMFActivate of the enumeration
using CandidatePtr = std::shared_ptr<Candidate>;

// MFTEnumEx for H.264 video encoders with the given flags, with or without
// the NV12 input type. Empty slots are skipped.
qm::Result<std::vector<CandidatePtr>> enum_encoders(std::uint32_t flags, bool nv12_input);
// The friendly name; none when missing or unreadable.
std::optional<std::string> friendly_name(Candidate& c);

enum class Message { begin_streaming, start_of_stream, end_streaming };
enum class CodecValue {
  scenario_info,
  low_latency_mode,
  common_low_latency,
  common_real_time,
  quality_vs_speed,
  buffer_size,
  rate_control_mode,
  mean_bit_rate,
  max_bit_rate,
  gop_size,
  b_picture_count,
  max_num_ref_frame,
  max_qp,
  force_key_frame,
};
struct MediaType {
  bool h264 = false;  // else NV12
  std::uint32_t width = 0, height = 0, fps = 1;
  std::uint32_t avg_bitrate = 0;  // output only
  std::uint32_t stride = 0;       // input only
};
struct StreamInfo {
  bool provides_samples = false;
  std::uint32_t size = 0;
};
struct Output {
  enum Kind { bytes, need_more_input, failed } kind = failed;
  qm::Bytes data;
  std::string error;
  bool sample_replaced = false;  // we offered a sample and got another one (or none) back
};
// An input picture: NV12 bytes, or an NV12 ID3D11Texture2D*.
struct Input {
  std::span<const std::uint8_t> bytes;
  void* texture = nullptr;
};

class Transform {
 public:
  virtual ~Transform() = default;
  virtual std::optional<std::uint32_t> attr_u32_async() = 0;
  virtual std::optional<std::uint32_t> attr_u32_d3d11_aware() = 0;
  virtual qm::Result<void> set_async_unlock() = 0;
  // Device manager for the ID3D11Device*, reset to it and handed over.
  virtual qm::Result<void> set_d3d_manager(void* device) = 0;
  virtual void set_low_latency() = 0;
  virtual bool has_codec_api() = 0;
  virtual bool set_codec_u32(CodecValue v, std::uint32_t value) = 0;
  virtual bool set_codec_true(CodecValue v) = 0;
  virtual qm::Result<void> set_output_type(const MediaType& t) = 0;
  virtual qm::Result<void> set_input_type(const MediaType& t) = 0;
  virtual qm::Result<void> message(Message m) = 0;
  virtual qm::Result<void> open_events() = 0;
  virtual std::optional<StreamInfo> output_stream_info() = 0;
  virtual std::optional<std::int32_t> input_default_stride() = 0;
  // MF_MT_MPEG_SEQUENCE_HEADER of the output type when 1 to 4,096 bytes.
  virtual qm::Bytes sequence_header() = 0;
  // Events of an asynchronous transform: a request, a wait for the callback
  // (true when it fired and left a result), the event type.
  virtual qm::Result<void> make_waiter() = 0;
  virtual qm::Result<void> begin_get_event() = 0;
  virtual bool wait_event(std::uint32_t ms) = 0;
  virtual qm::Result<std::uint32_t> end_get_event() = 0;
  // Waits up to 100 ms when a request is outstanding, drops what is left.
  virtual void drop_waiter(bool outstanding) = 0;
  virtual qm::Result<void> process_input(const Input& in, std::int64_t time, std::int64_t duration) = 0;
  virtual Output process_output(std::uint32_t offer_size) = 0;
  // IMFShutdown::Shutdown or IMFActivate::ShutdownObject, as it was made.
  virtual void shutdown() = 0;
};

// Makes the transform from the candidate's class id or its activation object.
qm::Result<std::unique_ptr<Transform>> make_transform(Candidate& c, bool from_class_id);

inline constexpr std::uint32_t kNeedInput = 601;
inline constexpr std::uint32_t kHaveOutput = 602;

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The scripted stand-in. A candidate's script says how configuration goes
// and what each submission brings.
struct ScriptedSubmit {
  // Asynchronous: the events of this picture, in order (601 NeedInput, 602
  // HaveOutput): the first picture's are there from the start, a later
  // picture's come with the previous input. HaveOutput takes the next output.
  std::vector<std::uint32_t> events;
  // Outputs for HaveOutput events or for synchronous ProcessOutput calls.
  std::vector<qm::Bytes> outputs;
};
struct Script {
  std::optional<std::string> name;
  bool fail_class_id = false;      // making from the class id fails
  bool fail_activation = false;    // making through the activation object fails
  bool async = false;
  bool d3d11_aware = false;
  bool refuse_d3d_manager = false;
  bool refuse_output_type = false;
  bool refuse_max_qp = false;
  bool refuse_buffer_size = false;
  bool replace_output_sample = false;
  bool process_output_fails = false;
  std::int32_t default_stride = 0;
  qm::Bytes sequence_header;
  std::vector<ScriptedSubmit> submits;  // one per input picture, in order
};
// What a scripted transform saw.
struct Record {
  std::vector<std::pair<CodecValue, std::uint32_t>> codec;
  std::vector<std::string> calls;  // "output_type", "input_type", "begin", "start", "end", "shutdown:class", ...
  std::vector<std::int64_t> times, durations;
  std::vector<qm::Bytes> inputs;
  std::vector<std::uint32_t> offered_sizes;
};
// Candidates for the three passes (pass index 0, 1, 2); a failing pass.
void steer_candidates(std::vector<std::vector<Script>> passes, int failing_pass = -1);
void steer_startup_fails(bool fails);
std::shared_ptr<Record> last_record();
#endif

}  // namespace platform::mf
