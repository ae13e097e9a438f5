#include <windows.h>

#include "base/text.hpp"
#include "platform/message_box.hpp"
#include "platform/wide.hpp"

namespace platform {

BoxAnswer ask_box(const std::string& text, const std::string& caption, BoxButtons buttons) {
  std::wstring t = to_wide(qm::utf8_to_utf16(text));
  std::wstring c = to_wide(qm::utf8_to_utf16(caption));
  UINT type = MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST |
              (buttons == BoxButtons::yes_no_cancel ? MB_YESNOCANCEL : MB_OKCANCEL);
  switch (MessageBoxW(nullptr, t.c_str(), c.c_str(), type)) {
    case IDYES: return BoxAnswer::yes;
    case IDNO: return BoxAnswer::no;
    case IDOK: return BoxAnswer::ok;
    case IDCANCEL: return BoxAnswer::cancel;
    case 0: return BoxAnswer::failed;
    default: return BoxAnswer::other;
  }
}

}  // namespace platform
