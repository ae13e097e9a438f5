#pragma once
// The main routine's start-up: settings, the administrator clamp, the shared
// state, every local service in its order, and the console report.
#include <memory>
#include <string>
#include <vector>

#include "src/elevation/admin_start/approval.hpp"
#include "src/public_mode/admin/admin.hpp"
#include "base/asio.hpp"
#include "base/result.hpp"
#include "src/public_mode/store/private_files.hpp"
#include "src/public_mode/store/settings.hpp"

namespace public_mode {

struct AppState;

// The limits an elevated copy applies to the four guarded settings, and the
// notice line when the clamp changed something (empty otherwise).
struct ClampResult {
  Saved settings;
  std::string notice;
};
ClampResult admin_clamp(Saved s, admin_start::AdminLimits limits);
// The limits from the approval file, or the strict ones when the account or
// the program's location gives no grounds for more.
admin_start::AdminLimits elevated_limits();

// The viewers' status pushes show the program door's agents and their
// cursors, read from the door's registry.
void join_door_to_viewers();

// The console report, line by line with the stream each goes to.
struct ReportLine {
  bool error_stream = false;
  std::string text;
};
std::vector<ReportLine> startup_report(const Saved& s, const std::vector<std::string>& monitors, unsigned dpi);

}  // namespace public_mode
