#include <windows.h>
#include <objidl.h>
#include <ocidl.h>
#include <propidl.h>
#include <wincodec.h>

#include <cstdio>
#include <cstring>

#include "base/text.hpp"
#include "platform/detail/win_error.hpp"
#include "platform/jpeg.hpp"
#include "platform/wide.hpp"

namespace platform::jpeg {

namespace {

using platform::detail::hr_text;

template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

constexpr std::size_t MAX_STREAM = 2'097'152;

}  // namespace

qm::Result<std::vector<std::uint8_t>> encode_bgr(std::span<const std::uint8_t> bgr, std::uint32_t width,
                                                 std::uint32_t height, std::uint8_t quality) {
  if (width == 0 || height == 0 || bgr.size() < std::size_t(width) * height * 3)
    return qm::fail("picture was not encoded");
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr) || !factory.p) return qm::fail(hr_text(FAILED(hr) ? hr : E_FAIL));
  Com<IStream> stream;
  hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.out());
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  Com<IWICBitmapEncoder> encoder;
  hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.out());
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> bag;
  hr = encoder->CreateNewFrame(frame.out(), bag.out());
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  if (bag.p) {
    PROPBAG2 option{};
    wchar_t name[] = L"ImageQuality";
    option.pstrName = name;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    v.fltVal = static_cast<float>(quality < 2 ? 1 : quality) / 100.0f;
    (void)bag->Write(1, &option, &v);
  }
  hr = frame->Initialize(bag.p);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  hr = frame->SetSize(width, height);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  hr = frame->SetPixelFormat(&format);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) return qm::fail("picture was not encoded");
  const UINT stride = width * 3;
  hr = frame->WritePixels(height, stride, stride * height, const_cast<BYTE*>(bgr.data()));
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  hr = frame->Commit();
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  hr = encoder->Commit();
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  LARGE_INTEGER zero{};
  hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  STATSTG st{};
  hr = stream->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return qm::fail(hr_text(hr));
  if (st.cbSize.QuadPart < 4 || st.cbSize.QuadPart > MAX_STREAM) return qm::fail("picture is too large");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.cbSize.QuadPart));
  ULONG got = 0;
  hr = stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
  if (FAILED(hr) || got < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return qm::fail("picture was not encoded");
  bytes.resize(got);
  return bytes;
}

}  // namespace platform::jpeg
