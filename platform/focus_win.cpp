// GetGUIThreadInfo for the caret window, UI Automation for the focused
// element.
#include <windows.h>
#include <objbase.h>

#include "platform/detail/uia_client.hpp"
#include "platform/focus.hpp"

namespace platform::focus {

namespace {

using namespace platform::detail;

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

std::optional<bool> field_read_only(IUIAutomationElement& e) {
  Held<IUnknown> pattern;
  if (FAILED(e.GetCurrentPattern(VALUE_PATTERN, &pattern.p)) || !pattern.p) return std::nullopt;
  Held<IUIAutomationValuePattern> value;
  if (FAILED(pattern.p->QueryInterface(IID_IUIAutomationValuePattern_, reinterpret_cast<void**>(&value.p))) ||
      !value.p)
    return std::nullopt;
  BOOL ro = FALSE;
  if (FAILED(value.p->get_CurrentIsReadOnly(&ro))) return std::nullopt;
  return ro != FALSE;
}

std::optional<std::int32_t> document_selections(IUIAutomationElement& e) {
  Held<IUnknown> pattern;
  if (FAILED(e.GetCurrentPattern(TEXT_PATTERN, &pattern.p)) || !pattern.p) return std::nullopt;
  Held<IUIAutomationTextPattern> text;
  if (FAILED(pattern.p->QueryInterface(IID_IUIAutomationTextPattern_, reinterpret_cast<void**>(&text.p))) ||
      !text.p)
    return std::nullopt;
  Held<IUIAutomationTextRangeArray> ranges;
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
    if (SUCCEEDED(CoCreateInstance(CLSID_CUIAutomation_, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation_, &p)))
      uia_ = static_cast<IUIAutomation*>(p);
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
    Held<IUIAutomationElement> element;
    if (FAILED(uia_->GetFocusedElement(&element.p)) || !element.p) return f;
    int type = 0;
    if (FAILED(element.p->get_CurrentControlType(&type))) return f;
    f.control_type = type;
    if (is_field_type(type)) f.read_only = field_read_only(*element.p);
    else if (is_document_type(type)) f.selections = document_selections(*element.p);
    return f;
  }

 private:
  IUIAutomation* uia_ = nullptr;
  bool com_ = false;
};

}  // namespace

std::unique_ptr<FocusProbe> open_focus_probe() { return std::make_unique<WinProbe>(); }

}  // namespace platform::focus
