#pragma once
// Video encoding: the process-wide software-video switch.
namespace encode {

// Records the switch; when it turns on, the software encoder's library is
// provisioned. Takes no settings lock.
void set_software_video(bool on);
bool software_video();

}  // namespace encode
