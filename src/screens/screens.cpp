#include "src/screens/screens.hpp"

namespace screens {

std::vector<Screen> list() { return {}; }

FirstScreen first_screen_and_cursor() { return {}; }

}  // namespace screens
