// The system's OCR engine through Windows Runtime activation. When the
// engine's class cannot be activated (it is not registered, or the system
// has no recognition language) the answer is "no engine".
#include <windows.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include "platform/ocr.hpp"

namespace platform::ocr {

namespace {

const IID IID_IActivationFactory_ = {0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The factory of a runtime class, joining the multithreaded apartment and
// trying once more when the thread has none yet.
IUnknown* factory_of(const wchar_t* name) {
  HSTRING_HEADER header{};
  HSTRING cls = nullptr;
  if (FAILED(WindowsCreateStringReference(name, static_cast<UINT32>(wcslen(name)), &header, &cls))) return nullptr;
  IUnknown* f = nullptr;
  HRESULT hr = RoGetActivationFactory(cls, IID_IActivationFactory_, reinterpret_cast<void**>(&f));
  if (hr == CO_E_NOTINITIALIZED) {
    CO_MTA_USAGE_COOKIE cookie{};
    (void)CoIncrementMTAUsage(&cookie);
    hr = RoGetActivationFactory(cls, IID_IActivationFactory_, reinterpret_cast<void**>(&f));
  }
  return SUCCEEDED(hr) ? f : nullptr;
}

}  // namespace

std::expected<std::vector<Line>, OcrError> recognize(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                                     std::uint32_t height, std::size_t max_lines,
                                                     std::size_t max_words) {
  IUnknown* engine = factory_of(L"Windows.Media.Ocr.OcrEngine");
  if (!engine) return std::unexpected(OcrError::no_engine);
  engine->Release();
  // The recognition calls themselves are not joined up yet: the engine's
  // interfaces are not in mingw-w64's headers.
  (void)bgra;
  (void)width;
  (void)height;
  (void)max_lines;
  (void)max_words;
  return std::unexpected(OcrError::no_engine);
}

}  // namespace platform::ocr
