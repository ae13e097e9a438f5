#pragma once
// Where the keyboard focus of the foreground window is: whether its thread
// shows a text caret, and, through UI Automation, what the focused element
// is. The probe lives on one thread (its COM apartment is that thread's);
// the rules that turn the answers into "a text field has the focus" live
// above this layer.
#include <cstdint>
#include <memory>
#include <optional>

namespace platform::focus {

inline constexpr std::int32_t kComboBox = 50003, kEdit = 50004, kSpinner = 50016, kCustom = 50025,
                              kDocument = 50030;

inline bool is_field_type(std::int32_t t) { return t == kComboBox || t == kEdit || t == kSpinner; }
inline bool is_document_type(std::int32_t t) { return t == kCustom || t == kDocument; }

// One look at the focus. The probe asks only what the answer needs: nothing
// after a caret was found, the Value pattern only for field types, the Text
// pattern only for document types.
struct FocusFacts {
  bool caret = false;                       // the foreground thread has a caret window
  bool automation = false;                  // UI Automation is available
  std::optional<std::int32_t> control_type;  // none: no focused element, or its type did not read
  std::optional<bool> read_only;            // field types: none when the pattern is missing or a call failed
  std::optional<std::int32_t> selections;   // document types: none when the pattern is missing or a call failed
};

class FocusProbe {
 public:
  virtual ~FocusProbe() = default;
  virtual FocusFacts look() = 0;
};

// Made on the thread that will use it: joins a single-threaded apartment
// and creates the UI Automation object (without it, only the caret counts).
std::unique_ptr<FocusProbe> open_focus_probe();

#if !defined(_WIN32)
namespace standin {
// What the stand-in probe answers from now on (the default: nothing has
// the focus, no automation).
void set_facts(FocusFacts f);
std::uint64_t looks();
}  // namespace standin
#endif

}  // namespace platform::focus
