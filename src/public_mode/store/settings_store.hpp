#pragma once
// The settings file "public.json": loaded (sealed, older plain, or fresh) at
// start, and written sealed through "public.json.saving" after every change.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "src/public_mode/store/settings.hpp"

namespace public_mode {

// Sealing failed during a save; never cleared. The local page warns.
inline std::atomic<bool> SEAL_FAILED{false};
// An older plain settings file could not be replaced by a sealed one.
inline std::atomic<bool> PLAIN_SETTINGS_LEFT{false};
// A settings file that could not be read could not be moved aside either, so
// nothing is written over it for the rest of this run.
inline std::atomic<bool> SETTINGS_KEPT{false};

// The record the process runs with; never fails.
Saved load_settings();
// The save gate for every change after start.
qm::Result<void> save_settings(const Saved& s);
// Whether sharing is on in the record this run's latest successful save
// wrote; none before the first.
std::optional<bool> sharing_saved();
// The write itself; an elevated copy writes nothing and returns ok.
qm::Result<void> write_settings(const std::filesystem::path& file, const Saved& s);

// The same three over a given file and elevation, for tests and the
// functions above.
Saved load_settings_at(const std::filesystem::path& file, bool elevated);
qm::Result<void> save_settings_as(const std::filesystem::path& file, const Saved& s, bool elevated);
qm::Result<void> write_settings_as(const std::filesystem::path& file, const Saved& s, bool elevated);

// A record made from nothing at first start (not normalised, not written).
Saved fresh_settings(const std::filesystem::path& file, bool elevated);

#ifdef QM_TEST_HOOKS
// Test builds only: save_settings goes to this function instead (empty puts
// the real gate back).
void test_set_save_gate(std::function<qm::Result<void>(const Saved&)> gate);
#endif

}  // namespace public_mode
