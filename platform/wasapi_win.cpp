#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <ksmedia.h>

#include <cstdio>

#include "base/text.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/wasapi.hpp"
#include "platform/wide.hpp"

namespace platform::wasapi {
namespace {
using platform::detail::hr_text;

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
const GUID kFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

class WinLoopback final : public Loopback {
 public:
  WinLoopback(IAudioClient* c, IAudioCaptureClient* cap) : client_(c), capture_(cap) {}
  ~WinLoopback() override {
    release(capture_);
    release(client_);
  }
  qm::Result<Buffer> get_buffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return Buffer{};
    if (FAILED(hr)) return qm::fail(hr_text(hr));
    return Buffer{data, frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0};
  }
  qm::Result<void> release_buffer(std::uint32_t frames) override {
    HRESULT hr = capture_->ReleaseBuffer(frames);
    if (FAILED(hr)) return qm::fail(hr_text(hr));
    return qm::ok();
  }
  void stop() override { client_->Stop(); }

 private:
  IAudioClient* client_;
  IAudioCaptureClient* capture_;
};
}  // namespace

void com_init() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

qm::Result<std::unique_ptr<Loopback>> open_loopback() {
  IMMDeviceEnumerator* en = nullptr;
  IMMDevice* dev = nullptr;
  IAudioClient* client = nullptr;
  IAudioCaptureClient* cap = nullptr;
  auto fail = [&](HRESULT hr) -> qm::Result<std::unique_ptr<Loopback>> {
    release(cap);
    release(client);
    release(dev);
    release(en);
    return qm::fail(hr_text(hr));
  };
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&en));
  if (FAILED(hr)) return fail(hr);
  hr = en->GetDefaultAudioEndpoint(eRender, eConsole, &dev);
  if (FAILED(hr)) return fail(hr);
  hr = dev->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr)) return fail(hr);
  WAVEFORMATEXTENSIBLE wf{};
  wf.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wf.Format.nChannels = 2;
  wf.Format.nSamplesPerSec = 48000;
  wf.Format.nAvgBytesPerSec = 384000;
  wf.Format.nBlockAlign = 8;
  wf.Format.wBitsPerSample = 32;
  wf.Format.cbSize = 22;
  wf.Samples.wValidBitsPerSample = 32;
  wf.dwChannelMask = 3;
  wf.SubFormat = kFloat;
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                          AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                              AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                          200000, 0, reinterpret_cast<WAVEFORMATEX*>(&wf), nullptr);
  if (FAILED(hr)) return fail(hr);
  hr = client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&cap));
  if (FAILED(hr)) return fail(hr);
  hr = client->Start();
  if (FAILED(hr)) return fail(hr);
  release(dev);
  release(en);
  return std::unique_ptr<Loopback>(new WinLoopback(client, cap));
}

}  // namespace platform::wasapi
