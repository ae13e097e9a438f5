// Stand-in: a terminal has neither a title the host owns nor DPI modes.
#include "platform/console.hpp"

namespace platform {
void set_console_title(std::u16string_view) {}
void set_dpi_awareness_v2() {}
}  // namespace platform
