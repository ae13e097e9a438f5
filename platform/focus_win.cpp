// GetGUIThreadInfo for the caret window, UI Automation for the focused
// element. mingw-w64's UI Automation header declares no client interfaces,
// so the few used here are declared below in their vtable order.
#include <windows.h>
#include <objbase.h>

#include "platform/focus.hpp"

namespace platform::focus {

namespace {

// {ff48dba4-60ef-4201-aa87-54103eef594e}
const CLSID kClsidCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// {30cbe57d-d9d0-452a-ab13-7ac5ac4825ee}
const IID kIidAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
// {a94cd8b1-0844-4cd6-9d2d-640537ab39e9}
const IID kIidValuePattern = {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
// {32eba289-3583-42c9-9c59-3b6d9a1e9b6a}
const IID kIidTextPattern = {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};

constexpr int kValuePatternId = 10002;
constexpr int kTextPatternId = 10014;

struct UiaElement;

struct UiaTextRangeArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
};

struct UiaTextPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RangeFromPoint(POINT pt, void** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE RangeFromChild(UiaElement* child, void** range) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSelection(UiaTextRangeArray** ranges) = 0;
};

struct UiaValuePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* v) = 0;
};

struct UiaElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(void** id) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, void* condition, UiaElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, void* condition, void** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache(int scope, void* condition, void* cache, UiaElement** f) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, void* condition, void* cache, void** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(void* cache, UiaElement** updated) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int id, VARIANT* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx(int id, BOOL ignore_default, VARIANT* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(int id, VARIANT* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx(int id, BOOL ignore_default, VARIANT* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int id, REFIID riid, void** p) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs(int id, REFIID riid, void** p) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int id, IUnknown** p) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPattern(int id, IUnknown** p) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedParent(UiaElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren(void** children) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(int* type) = 0;
};

struct UiaAutomation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements(UiaElement* a, UiaElement* b, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds(void* a, void* b, BOOL* same) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(UiaElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND w, UiaElement** e) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT pt, UiaElement** e) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(UiaElement** e) = 0;
};

// Releases what a pass obtained, whatever way the pass ends.
template <class T>
struct Held {
  T* p = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) p->Release();
  }
};

std::optional<bool> field_read_only(UiaElement& e) {
  Held<IUnknown> pattern;
  if (FAILED(e.GetCurrentPattern(kValuePatternId, &pattern.p)) || !pattern.p) return std::nullopt;
  Held<UiaValuePattern> value;
  if (FAILED(pattern.p->QueryInterface(kIidValuePattern, reinterpret_cast<void**>(&value.p))) || !value.p)
    return std::nullopt;
  BOOL ro = FALSE;
  if (FAILED(value.p->get_CurrentIsReadOnly(&ro))) return std::nullopt;
  return ro != FALSE;
}

std::optional<std::int32_t> document_selections(UiaElement& e) {
  Held<IUnknown> pattern;
  if (FAILED(e.GetCurrentPattern(kTextPatternId, &pattern.p)) || !pattern.p) return std::nullopt;
  Held<UiaTextPattern> text;
  if (FAILED(pattern.p->QueryInterface(kIidTextPattern, reinterpret_cast<void**>(&text.p))) || !text.p)
    return std::nullopt;
  Held<UiaTextRangeArray> ranges;
  if (FAILED(text.p->GetSelection(&ranges.p)) || !ranges.p) return std::nullopt;
  int n = 0;
  if (FAILED(ranges.p->get_Length(&n))) return std::nullopt;
  return n;
}

class WinProbe final : public FocusProbe {
 public:
  WinProbe() {
    com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    void* p = nullptr;
    if (SUCCEEDED(CoCreateInstance(kClsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, kIidAutomation, &p)))
      uia_ = static_cast<UiaAutomation*>(p);
  }
  ~WinProbe() override {
    if (uia_) uia_->Release();
    if (com_) CoUninitialize();
  }

  FocusFacts look() override {
    FocusFacts f;
    f.automation = uia_ != nullptr;
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (GetGUIThreadInfo(0, &info)) {
      if (info.hwndCaret) {
        f.caret = true;
        return f;
      }
    } else {
      (void)GetLastError();
    }
    if (!uia_) return f;
    Held<UiaElement> element;
    if (FAILED(uia_->GetFocusedElement(&element.p)) || !element.p) return f;
    int type = 0;
    if (FAILED(element.p->get_CurrentControlType(&type))) return f;
    f.control_type = type;
    if (is_field_type(type)) f.read_only = field_read_only(*element.p);
    else if (is_document_type(type)) f.selections = document_selections(*element.p);
    return f;
  }

 private:
  UiaAutomation* uia_ = nullptr;
  bool com_ = false;
};

}  // namespace

std::unique_ptr<FocusProbe> open_focus_probe() { return std::make_unique<WinProbe>(); }

}  // namespace platform::focus
