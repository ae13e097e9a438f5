#pragma once
// The UI Automation client interfaces the Windows facilities call. mingw-w64's
// headers lack them, so the few used are declared here in their vtable order;
// the slots no caller uses are placeholders that keep the order. Windows
// build only.
#include <windows.h>
#include <oleauto.h>

namespace platform::detail {

struct IUIAutomationElement;

struct IUIAutomationCondition : IUnknown {};

struct IUIAutomationElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;
};

struct IUIAutomationTextRangeArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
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
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int pattern, IUnknown** out) = 0;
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
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement(IUIAutomationElement** element) = 0;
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
  QM_PAD(current_value);
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* read_only) = 0;
};

struct IUIAutomationInvokePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};

struct IUIAutomationTextPattern : IUnknown {
  QM_PAD(range_from_point);
  QM_PAD(range_from_child);
  virtual HRESULT STDMETHODCALLTYPE GetSelection(IUIAutomationTextRangeArray** ranges) = 0;
};

#undef QM_PAD

// {ff48dba4-60ef-4201-aa87-54103eef594e}
inline constexpr CLSID CLSID_CUIAutomation_ =
    {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// {30cbe57d-d9d0-452a-ab13-7ac5ac4825ee}
inline constexpr IID IID_IUIAutomation_ =
    {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
// {a94cd8b1-0844-4cd6-9d2d-640537ab39e9}
inline constexpr IID IID_IUIAutomationValuePattern_ =
    {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
// {fb377fbe-8ea6-46d5-9c73-6499642d3059}
inline constexpr IID IID_IUIAutomationInvokePattern_ =
    {0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};
// {32eba289-3583-42c9-9c59-3b6d9a1e9b6a}
inline constexpr IID IID_IUIAutomationTextPattern_ =
    {0x32eba289, 0x3583, 0x42c9, {0x9c, 0x59, 0x3b, 0x6d, 0x9a, 0x1e, 0x9b, 0x6a}};

inline constexpr int TREE_SCOPE_CHILDREN = 2;
inline constexpr int INVOKE_PATTERN = 10000;
inline constexpr int VALUE_PATTERN = 10002;
inline constexpr int TEXT_PATTERN = 10014;

}  // namespace platform::detail
