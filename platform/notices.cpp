#include "platform/notices.hpp"

namespace platform::tray_icon {

Step decide(unsigned message, std::uint64_t wparam, std::int64_t lparam, unsigned taskbar_created) {
  // The taskbar came back (Explorer restarted): the icon must be added again.
  if (taskbar_created != 0 && message == taskbar_created) return Step::re_add_icon;
  switch (message) {
    case MSG_DESTROY: return Step::stop;
    case MSG_COMMAND:
      switch (wparam & 0xffff) {
        case 1: return Step::send_open;
        case 2: return Step::send_toggle;
        case 3: return Step::send_quit;
        default: return Step::nothing;
      }
    // Asked whether the session may end, and told that it does: a GUI
    // program gets no console event for either.
    case MSG_QUERY_END_SESSION: return Step::session_ending;
    case MSG_END_SESSION: return wparam != 0 ? Step::session_ending : Step::session_goes_on;
    case CALLBACK_MESSAGE:
      if (lparam == LEFT_DOUBLE_CLICK) return Step::send_open;
      if (lparam == RIGHT_BUTTON_UP) return Step::show_menu;
      return Step::nothing;
    default: return Step::pass_on;
  }
}

std::u16string tooltip(bool sharing) { return sharing ? u"Quillmere \u2014 sharing on" : u"Quillmere \u2014 sharing off"; }

std::vector<MenuItem> menu_items(bool sharing) {
  return {{1, u"Open Quillmere"}, {2, sharing ? u"Sharing: on" : u"Sharing: off"}, {3, u"Quit"}};
}

}  // namespace platform::tray_icon
