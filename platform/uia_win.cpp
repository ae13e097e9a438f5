// UI Automation through its COM client. mingw-w64's headers lack the client
// interfaces, so the few used here are declared below in their vtable order;
// the slots this code never calls are placeholders that keep the order.
#include <windows.h>
#include <oleauto.h>

#include "platform/uia.hpp"

namespace platform::uia {

namespace {

struct IUIAutomationElement;

struct IUIAutomationCondition : IUnknown {};

struct IUIAutomationElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;
};

#define QM_PAD(n) virtual HRESULT STDMETHODCALLTYPE pad_##n() = 0

struct IUIAutomationElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  QM_PAD(runtime_id);
  QM_PAD(find_first);
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                            IUIAutomationElementArray** found) = 0;
  QM_PAD(find_first_cache);
  QM_PAD(find_all_cache);
  QM_PAD(build_updated_cache);
  QM_PAD(current_property);
  QM_PAD(current_property_ex);
  QM_PAD(cached_property);
  QM_PAD(cached_property_ex);
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int pattern, REFIID riid, void** out) = 0;
  QM_PAD(cached_pattern_as);
  QM_PAD(current_pattern);
  QM_PAD(cached_pattern);
  QM_PAD(cached_parent);
  QM_PAD(cached_children);
  QM_PAD(process_id);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(int* type) = 0;
  QM_PAD(localized_control_type);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* name) = 0;
  QM_PAD(accelerator_key);
  QM_PAD(access_key);
  QM_PAD(has_keyboard_focus);
  QM_PAD(is_keyboard_focusable);
  QM_PAD(is_enabled);
  QM_PAD(automation_id);
  QM_PAD(class_name);
  QM_PAD(help_text);
  QM_PAD(culture);
  QM_PAD(is_control_element);
  QM_PAD(is_content_element);
  QM_PAD(is_password);
  QM_PAD(native_window_handle);
  QM_PAD(item_type);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsOffscreen(BOOL* offscreen) = 0;
  QM_PAD(orientation);
  QM_PAD(framework_id);
  QM_PAD(is_required_for_form);
  QM_PAD(item_status);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* rect) = 0;
};

struct IUIAutomation : IUnknown {
  QM_PAD(compare_elements);
  QM_PAD(compare_runtime_ids);
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND hwnd, IUIAutomationElement** element) = 0;
  QM_PAD(element_from_point);
  QM_PAD(focused_element);
  QM_PAD(root_cache);
  QM_PAD(handle_cache);
  QM_PAD(point_cache);
  QM_PAD(focused_cache);
  QM_PAD(tree_walker);
  QM_PAD(control_view_walker);
  QM_PAD(content_view_walker);
  QM_PAD(raw_view_walker);
  QM_PAD(raw_view_condition);
  QM_PAD(control_view_condition);
  QM_PAD(content_view_condition);
  QM_PAD(cache_request);
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition** condition) = 0;
};

struct IUIAutomationValuePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR value) = 0;
};

struct IUIAutomationInvokePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};

#undef QM_PAD

const CLSID CLSID_CUIAutomation_ = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
const IID IID_IUIAutomation_ = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
const IID IID_IUIAutomationValuePattern_ = {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
const IID IID_IUIAutomationInvokePattern_ = {0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};

constexpr int TREE_SCOPE_CHILDREN = 2;
constexpr int VALUE_PATTERN = 10002;
constexpr int INVOKE_PATTERN = 10000;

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
