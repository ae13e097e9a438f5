// UI Automation through its COM client.
#include <windows.h>
#include <oleauto.h>

#include "platform/detail/uia_client.hpp"
#include "platform/uia.hpp"

namespace platform::uia {

namespace {

using namespace platform::detail;

// A failed call may leave error information on the thread; it is of no use.
void drop_error_info() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) info->Release();
}

template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  Ref(const Ref& o) : p(o.p) {
    if (p) p->AddRef();
  }
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

class Live final : public Node {
 public:
  Live(Ref<IUIAutomation> automation, IUIAutomationElement* element) : automation_(automation), el_(element) {}

  std::optional<bool> offscreen() override {
    BOOL v = FALSE;
    if (FAILED(el_->get_CurrentIsOffscreen(&v))) return fail<bool>();
    return v != FALSE;
  }
  std::optional<std::int32_t> control_type() override {
    int v = 0;
    if (FAILED(el_->get_CurrentControlType(&v))) return fail<std::int32_t>();
    return v;
  }
  std::optional<std::u16string> name() override {
    BSTR b = nullptr;
    if (FAILED(el_->get_CurrentName(&b))) return fail<std::u16string>();
    std::u16string s;
    if (b) s.assign(reinterpret_cast<const char16_t*>(b), SysStringLen(b));
    SysFreeString(b);
    return s;
  }
  std::optional<Box> rect() override {
    RECT r{};
    if (FAILED(el_->get_CurrentBoundingRectangle(&r))) return fail<Box>();
    return Box{r.left, r.top, r.right, r.bottom};
  }
  std::optional<std::vector<std::unique_ptr<Node>>> children(std::size_t limit) override {
    Ref<IUIAutomationCondition> cond;
    if (FAILED(automation_->CreateTrueCondition(cond.out())) || !cond.p) return fail<std::vector<std::unique_ptr<Node>>>();
    Ref<IUIAutomationElementArray> found;
    if (FAILED(el_->FindAll(TREE_SCOPE_CHILDREN, cond.p, found.out())) || !found.p)
      return fail<std::vector<std::unique_ptr<Node>>>();
    int n = 0;
    if (FAILED(found->get_Length(&n))) {
      drop_error_info();
      n = 0;
    }
    if (n < 0) n = 0;
    std::vector<std::unique_ptr<Node>> out;
    for (int i = 0; i < n && std::size_t(i) < limit; ++i) {
      IUIAutomationElement* child = nullptr;
      if (FAILED(found->GetElement(i, &child)) || !child) {
        drop_error_info();
        out.push_back(nullptr);
        continue;
      }
      out.push_back(std::make_unique<Live>(automation_, child));
    }
    return out;
  }
  bool set_focus() override {
    if (SUCCEEDED(el_->SetFocus())) return true;
    drop_error_info();
    return false;
  }
  PatternAnswer set_value(std::u16string_view text) override {
    Ref<IUIAutomationValuePattern> pattern;
    HRESULT hr = el_->GetCurrentPatternAs(VALUE_PATTERN, IID_IUIAutomationValuePattern_,
                                          reinterpret_cast<void**>(pattern.out()));
    if (FAILED(hr) || !pattern.p) {
      drop_error_info();
      return PatternAnswer::no_pattern;
    }
    BSTR b = text.empty() ? nullptr
                          : SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
    hr = pattern->SetValue(b);
    SysFreeString(b);
    if (FAILED(hr)) {
      drop_error_info();
      return PatternAnswer::failed;
    }
    return PatternAnswer::done;
  }
  PatternAnswer invoke() override {
    Ref<IUIAutomationInvokePattern> pattern;
    HRESULT hr = el_->GetCurrentPatternAs(INVOKE_PATTERN, IID_IUIAutomationInvokePattern_,
                                          reinterpret_cast<void**>(pattern.out()));
    if (FAILED(hr) || !pattern.p) {
      drop_error_info();
      return PatternAnswer::no_pattern;
    }
    if (FAILED(pattern->Invoke())) {
      drop_error_info();
      return PatternAnswer::failed;
    }
    return PatternAnswer::done;
  }

 private:
  template <class T>
  std::optional<T> fail() {
    drop_error_info();
    return std::nullopt;
  }
  Ref<IUIAutomation> automation_;
  Ref<IUIAutomationElement> el_;
};

}  // namespace

std::uint64_t foreground_window() { return reinterpret_cast<std::uint64_t>(GetForegroundWindow()); }

std::expected<std::unique_ptr<Node>, RootError> open_root(bool desktop) {
  (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Ref<IUIAutomation> automation;
  HRESULT hr = CoCreateInstance(CLSID_CUIAutomation_, nullptr, CLSCTX_INPROC_SERVER, IID_IUIAutomation_,
                                reinterpret_cast<void**>(automation.out()));
  if (FAILED(hr) || !automation.p) {
    drop_error_info();
    return std::unexpected(RootError::unavailable);
  }
  IUIAutomationElement* root = nullptr;
  if (desktop) {
    if (FAILED(automation->GetRootElement(&root)) || !root) {
      drop_error_info();
      return std::unexpected(RootError::no_root);
    }
  } else {
    HWND front = GetForegroundWindow();
    if (!front) return std::unexpected(RootError::no_foreground);
    if (FAILED(automation->ElementFromHandle(front, &root)) || !root) {
      drop_error_info();
      return std::unexpected(RootError::window_unreadable);
    }
  }
  return std::make_unique<Live>(automation, root);
}

}  // namespace platform::uia
