#include <windows.h>
#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <codecapi.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/mf.hpp"
#include "platform/wide.hpp"

namespace platform::mf {
namespace {

using platform::detail::hr_text;

qm::Result<void> check(HRESULT hr) {
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  return qm::ok();
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

const GUID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
const GUID kScenario = {STATIC_CODECAPI_AVScenarioInfo};
const GUID kLowLatencyMode = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID kCommonLowLatency = {STATIC_CODECAPI_AVEncCommonLowLatency};
const GUID kRealTime = {STATIC_CODECAPI_AVEncCommonRealTime};
const GUID kQualityVsSpeed = {STATIC_CODECAPI_AVEncCommonQualityVsSpeed};
const GUID kBufferSize = {STATIC_CODECAPI_AVEncCommonBufferSize};
const GUID kRateControl = {STATIC_CODECAPI_AVEncCommonRateControlMode};
const GUID kMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
const GUID kMaxBitRate = {STATIC_CODECAPI_AVEncCommonMaxBitRate};
const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kBPictures = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
const GUID kMaxRefFrames = {STATIC_CODECAPI_AVEncVideoMaxNumRefFrame};
const GUID kMaxQp = {STATIC_CODECAPI_AVEncVideoMaxQP};
const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};

const GUID& codec_guid(CodecValue v) {
  switch (v) {
    case CodecValue::scenario_info: return kScenario;
    case CodecValue::low_latency_mode: return kLowLatencyMode;
    case CodecValue::common_low_latency: return kCommonLowLatency;
    case CodecValue::common_real_time: return kRealTime;
    case CodecValue::quality_vs_speed: return kQualityVsSpeed;
    case CodecValue::buffer_size: return kBufferSize;
    case CodecValue::rate_control_mode: return kRateControl;
    case CodecValue::mean_bit_rate: return kMeanBitRate;
    case CodecValue::max_bit_rate: return kMaxBitRate;
    case CodecValue::gop_size: return kGopSize;
    case CodecValue::b_picture_count: return kBPictures;
    case CodecValue::max_num_ref_frame: return kMaxRefFrames;
    case CodecValue::max_qp: return kMaxQp;
    case CodecValue::force_key_frame: return kForceKeyFrame;
  }
  return kScenario;
}

// The result the work queue hands to our callback, shared with it.
struct ResultSlot {
  std::mutex mu;
  IMFAsyncResult* result = nullptr;
};

class AsyncCallback final : public IMFAsyncCallback {
 public:
  AsyncCallback(HANDLE ev, std::shared_ptr<ResultSlot> slot) : event_(ev), slot_(std::move(slot)) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFAsyncCallback)) {
      *ppv = static_cast<IMFAsyncCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      CloseHandle(event_);
      slot_.reset();
      delete this;
    }
    return n;
  }
  STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(IMFAsyncResult* r) override {
    if (r) {
      r->AddRef();
      std::lock_guard lk(slot_->mu);
      if (slot_->result) slot_->result->Release();
      slot_->result = r;
    }
    SetEvent(event_);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  HANDLE event_;
  std::shared_ptr<ResultSlot> slot_;
};

IMFSample* memory_sample(std::span<const std::uint8_t> bytes, std::uint32_t size, HRESULT& hr) {
  IMFSample* s = nullptr;
  IMFMediaBuffer* b = nullptr;
  hr = MFCreateSample(&s);
  if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(size, &b);
  if (SUCCEEDED(hr) && !bytes.empty()) {
    BYTE* p = nullptr;
    hr = b->Lock(&p, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
      std::memcpy(p, bytes.data(), bytes.size());
      hr = b->Unlock();
    }
    if (SUCCEEDED(hr)) hr = b->SetCurrentLength(static_cast<DWORD>(bytes.size()));
  }
  if (SUCCEEDED(hr)) hr = s->AddBuffer(b);
  release(b);
  if (FAILED(hr)) release(s);
  return s;
}

}  // namespace

class Candidate {
 public:
  explicit Candidate(IMFActivate* a) : act(a) {}
  ~Candidate() { release(act); }
  IMFActivate* act;
};

namespace {
class WinTransform final : public Transform {
 public:
  WinTransform(IMFTransform* t, IMFActivate* act, bool class_id) : t_(t), act_(act), class_id_(class_id) {
    act_->AddRef();
    t_->GetAttributes(&attrs_);
  }
  ~WinTransform() override {
    release(codec_);
    release(gen_);
    release(manager_);
    release(attrs_);
    release(t_);
    release(act_);
  }
  std::optional<std::uint32_t> attr_u32_async() override { return read_attr(MF_TRANSFORM_ASYNC); }
  std::optional<std::uint32_t> attr_u32_d3d11_aware() override { return read_attr(MF_SA_D3D11_AWARE); }
  qm::Result<void> set_async_unlock() override {
    if (!attrs_) return qm::fail("the transform has no attributes");
    return check(attrs_->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE));
  }
  qm::Result<void> set_d3d_manager(void* device) override {
    UINT token = 0;
    IMFDXGIDeviceManager* m = nullptr;
    HRESULT hr = MFCreateDXGIDeviceManager(&token, &m);
    if (SUCCEEDED(hr)) hr = m->ResetDevice(static_cast<IUnknown*>(device), token);
    if (SUCCEEDED(hr)) hr = t_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(m));
    if (FAILED(hr)) {
      release(m);
      return qm::fail(hr_text(hr));
    }
    manager_ = m;
    return qm::ok();
  }
  void set_low_latency() override {
    if (attrs_) attrs_->SetUINT32(MF_LOW_LATENCY, TRUE);
  }
  bool has_codec_api() override {
    if (!codec_) t_->QueryInterface(kIidCodecApi, reinterpret_cast<void**>(&codec_));
    return codec_ != nullptr;
  }
  bool set_codec_u32(CodecValue v, std::uint32_t value) override {
    if (!codec_) return false;
    VARIANT var;
    VariantInit(&var);
    var.vt = VT_UI4;
    var.ulVal = value;
    return SUCCEEDED(codec_->SetValue(&codec_guid(v), &var));
  }
  bool set_codec_true(CodecValue v) override {
    if (!codec_) return false;
    VARIANT var;
    VariantInit(&var);
    var.vt = VT_BOOL;
    var.boolVal = VARIANT_TRUE;
    return SUCCEEDED(codec_->SetValue(&codec_guid(v), &var));
  }
  qm::Result<void> set_output_type(const MediaType& t) override { return set_type(t, true); }
  qm::Result<void> set_input_type(const MediaType& t) override { return set_type(t, false); }
  qm::Result<void> message(Message m) override {
    MFT_MESSAGE_TYPE type = m == Message::begin_streaming   ? MFT_MESSAGE_NOTIFY_BEGIN_STREAMING
                            : m == Message::start_of_stream ? MFT_MESSAGE_NOTIFY_START_OF_STREAM
                                                            : MFT_MESSAGE_NOTIFY_END_STREAMING;
    return check(t_->ProcessMessage(type, 0));
  }
  qm::Result<void> open_events() override {
    return check(t_->QueryInterface(__uuidof(IMFMediaEventGenerator), reinterpret_cast<void**>(&gen_)));
  }
  std::optional<StreamInfo> output_stream_info() override {
    MFT_OUTPUT_STREAM_INFO info{};
    if (FAILED(t_->GetOutputStreamInfo(0, &info))) return std::nullopt;
    StreamInfo s;
    s.provides_samples =
        (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    s.size = info.cbSize;
    return s;
  }
  std::optional<std::int32_t> input_default_stride() override {
    IMFMediaType* type = nullptr;
    if (FAILED(t_->GetInputCurrentType(0, &type))) return std::nullopt;
    UINT32 v = 0;
    HRESULT hr = type->GetUINT32(MF_MT_DEFAULT_STRIDE, &v);
    release(type);
    if (FAILED(hr)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  qm::Bytes sequence_header() override {
    IMFMediaType* type = nullptr;
    qm::Bytes out;
    if (FAILED(t_->GetOutputCurrentType(0, &type))) return out;
    UINT32 n = 0;
    if (SUCCEEDED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &n)) && n >= 1 && n <= 4096) {
      out.resize(n);
      if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, out.data(), n, &n))) out.clear();
      else out.resize(n);
    }
    release(type);
    return out;
  }
  qm::Result<void> make_waiter() override {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ev) return qm::fail(hr_text(HRESULT_FROM_WIN32(GetLastError())));
    slot_ = std::make_shared<ResultSlot>();
    callback_ = new AsyncCallback(ev, slot_);
    event_ = ev;
    return qm::ok();
  }
  qm::Result<void> begin_get_event() override {
    if (!ResetEvent(event_)) return qm::fail(hr_text(HRESULT_FROM_WIN32(GetLastError())));
    return check(gen_->BeginGetEvent(callback_, nullptr));
  }
  bool wait_event(std::uint32_t ms) override {
    if (WaitForSingleObject(event_, ms) != WAIT_OBJECT_0) return false;
    std::lock_guard lk(slot_->mu);
    held_ = slot_->result;
    slot_->result = nullptr;
    return held_ != nullptr;
  }
  qm::Result<std::uint32_t> end_get_event() override {
    IMFMediaEvent* ev = nullptr;
    HRESULT hr = gen_->EndGetEvent(held_, &ev);
    release(held_);
    if (FAILED(hr)) return qm::fail(hr_text(hr));
    MediaEventType type = 0;
    hr = ev->GetType(&type);
    release(ev);
    if (FAILED(hr)) return qm::fail(hr_text(hr));
    return static_cast<std::uint32_t>(type);
  }
  void drop_waiter(bool outstanding) override {
    if (!callback_) return;
    if (outstanding) WaitForSingleObject(event_, 100);
    {
      std::lock_guard lk(slot_->mu);
      release(slot_->result);
    }
    release(held_);
    callback_->Release();
    callback_ = nullptr;
    slot_.reset();
  }
  qm::Result<void> process_input(const Input& in, std::int64_t time, std::int64_t duration) override {
    HRESULT hr = S_OK;
    IMFSample* s = nullptr;
    if (in.texture) {
      IMFMediaBuffer* b = nullptr;
      hr = MFCreateSample(&s);
      if (SUCCEEDED(hr))
        hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), static_cast<IUnknown*>(in.texture), 0, FALSE, &b);
      if (SUCCEEDED(hr)) hr = s->AddBuffer(b);
      release(b);
    } else {
      s = memory_sample(in.bytes, static_cast<std::uint32_t>(in.bytes.size()), hr);
    }
    if (SUCCEEDED(hr)) hr = s->SetSampleTime(time);
    if (SUCCEEDED(hr)) hr = s->SetSampleDuration(duration);
    if (SUCCEEDED(hr)) hr = t_->ProcessInput(0, s, 0);
    release(s);
    return check(hr);
  }
  Output process_output(std::uint32_t offer) override {
    Output o;
    HRESULT hr = S_OK;
    IMFSample* offered = nullptr;
    if (offer) {
      offered = memory_sample({}, offer, hr);
      if (FAILED(hr)) {
        o.error = hr_text(hr);
        return o;
      }
    }
    MFT_OUTPUT_DATA_BUFFER ob{};
    ob.dwStreamID = 0;
    ob.pSample = offered;
    DWORD status = 0;
    hr = t_->ProcessOutput(0, 1, &ob, &status);
    if (ob.pEvents) ob.pEvents->Release();
    IMFSample* got = ob.pSample;
    if (offered && got != offered) {
      o.sample_replaced = true;
      release(offered);
    } else {
      offered = nullptr;  // the same object as got
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      release(got);
      o.kind = Output::need_more_input;
      return o;
    }
    if (FAILED(hr)) {
      release(got);
      o.error = hr_text(hr);
      return o;
    }
    if (!got) {
      o.kind = Output::need_more_input;
      return o;
    }
    IMFMediaBuffer* b = nullptr;
    hr = got->ConvertToContiguousBuffer(&b);
    if (SUCCEEDED(hr)) {
      BYTE* p = nullptr;
      DWORD cur = 0;
      hr = b->Lock(&p, nullptr, &cur);
      if (SUCCEEDED(hr)) {
        o.data.assign(p, p + cur);
        hr = b->Unlock();
      }
    }
    release(b);
    release(got);
    if (FAILED(hr)) {
      o.error = hr_text(hr);
      return o;
    }
    o.kind = o.data.empty() ? Output::need_more_input : Output::bytes;
    return o;
  }
  void shutdown() override {
    if (class_id_) {
      IMFShutdown* s = nullptr;
      if (SUCCEEDED(t_->QueryInterface(__uuidof(IMFShutdown), reinterpret_cast<void**>(&s)))) {
        s->Shutdown();
        s->Release();
      }
    } else {
      act_->ShutdownObject();
    }
  }

 private:
  std::optional<std::uint32_t> read_attr(const GUID& key) {
    if (!attrs_) return std::nullopt;
    UINT32 v = 0;
    if (FAILED(attrs_->GetUINT32(key, &v))) return std::nullopt;
    return v;
  }
  qm::Result<void> set_type(const MediaType& m, bool output) {
    HRESULT hr = try_type(m, output, true);
    // An encoder that refuses the colour description still encodes; the
    // stream then only lacks it.
    if (FAILED(hr)) hr = try_type(m, output, false);
    return check(hr);
  }
  HRESULT try_type(const MediaType& m, bool output, bool colour) {
    IMFMediaType* t = nullptr;
    HRESULT hr = MFCreateMediaType(&t);
    if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_SUBTYPE, m.h264 ? MFVideoFormat_H264 : MFVideoFormat_NV12);
    if (SUCCEEDED(hr) && output) hr = t->SetUINT32(MF_MT_AVG_BITRATE, m.avg_bitrate);
    if (SUCCEEDED(hr) && !output) hr = t->SetUINT32(MF_MT_DEFAULT_STRIDE, m.stride);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_INTERLACE_MODE, 2);
    if (SUCCEEDED(hr) && output) hr = t->SetUINT32(MF_MT_MPEG2_PROFILE, 66);
    if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(m.width) << 32) | m.height);
    if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_FRAME_RATE, (static_cast<UINT64>(m.fps) << 32) | 1);
    if (SUCCEEDED(hr)) hr = t->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, (UINT64{1} << 32) | 1);
    // The NV12 pictures are BT.601 in the limited range, on sRGB's (BT.709's)
    // primaries; said on both types so that the encoder writes it into the
    // stream, else a browser decodes with BT.709 and shifts every colour.
    if (colour) {
      if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
      if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
      if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
      if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
    }
    if (SUCCEEDED(hr)) hr = output ? t_->SetOutputType(0, t, 0) : t_->SetInputType(0, t, 0);
    release(t);
    return hr;
  }

  IMFTransform* t_ = nullptr;
  IMFActivate* act_ = nullptr;
  IMFAttributes* attrs_ = nullptr;
  IMFDXGIDeviceManager* manager_ = nullptr;
  IMFMediaEventGenerator* gen_ = nullptr;
  ICodecAPI* codec_ = nullptr;
  bool class_id_;
  HANDLE event_ = nullptr;
  AsyncCallback* callback_ = nullptr;
  std::shared_ptr<ResultSlot> slot_;
  IMFAsyncResult* held_ = nullptr;
};
}  // namespace

qm::Result<void> startup() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  return check(MFStartup(0x20070, MFSTARTUP_LITE));
}

qm::Result<std::vector<CandidatePtr>> enum_encoders(std::uint32_t flags, bool nv12_input) {
  MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, MFVideoFormat_NV12};
  MFT_REGISTER_TYPE_INFO out{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** list = nullptr;
  UINT32 n = 0;
  HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nv12_input ? &in : nullptr, &out, &list, &n);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  std::vector<CandidatePtr> v;
  for (UINT32 i = 0; i < n; ++i)
    if (list[i]) v.push_back(std::make_shared<Candidate>(list[i]));
  CoTaskMemFree(list);
  return v;
}

std::optional<std::string> friendly_name(Candidate& c) {
  wchar_t* w = nullptr;
  UINT32 len = 0;
  if (FAILED(c.act->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &w, &len)) || !w) return std::nullopt;
  std::string s = qm::utf16_to_utf8(from_wide(w));
  CoTaskMemFree(w);
  return s;
}

qm::Result<std::unique_ptr<Transform>> make_transform(Candidate& c, bool from_class_id) {
  IMFTransform* t = nullptr;
  HRESULT hr;
  if (from_class_id) {
    GUID clsid{};
    hr = c.act->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMFTransform), reinterpret_cast<void**>(&t));
  } else {
    hr = c.act->ActivateObject(__uuidof(IMFTransform), reinterpret_cast<void**>(&t));
  }
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  if (!t) return qm::fail("no transform");
  return std::unique_ptr<Transform>(new WinTransform(t, c.act, from_class_id));
}

}  // namespace platform::mf
