#pragma once
// The few desktop calls the start-up makes: the system DPI, the console
// control handler, opening an address in the browser and naming a thread.
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

unsigned dpi_for_system();

// Installs `handler` as a console control handler (added to the list). It
// gets the event number and says whether it handled the event.
void install_console_ctrl_handler(bool (*handler)(unsigned event));

// Asks the system to open the address in the default browser; failures are
// ignored.
void open_url(std::string_view url);

void name_this_thread(std::u16string_view name);

#if defined(QM_TEST_HOOKS) && !defined(_WIN32)
// The stand-in opens nothing and keeps the addresses it was given.
std::vector<std::string> opened_urls();
#endif

}  // namespace platform::desktop
