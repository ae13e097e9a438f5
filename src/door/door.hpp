#pragma once
// The program door: the local HTTP JSON API for agent programs on
// 127.0.0.1, first free port of 18742 to 18749.
//
//   co_await door::start(agent, agent_token);   // start, stop or restart
//   door::running_port();                       // what the page shows
//
// Only programs of this computer's same user get in, with the door token.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/result.hpp"
#include "platform/capture.hpp"
#include "src/capture/screens.hpp"
#include "src/input/agent.hpp"

namespace door {

inline constexpr std::uint16_t FIRST_PORT = 18742;
inline constexpr std::uint16_t LAST_PORT = 18749;

class Server;

// The running door; dropping it (or its `stop`) stops the door.
struct DoorHandle {
  std::shared_ptr<void> stop;
  std::shared_ptr<Server> server;
  std::string token;
  std::uint16_t port = 0;
};

// Brings the door in line with the settings: starts it when programs are on
// (`agent` and a token), stops it when they are off, restarts it when the
// token changed. Reports only through log lines.
qm::Task<void> start(bool agent, std::string token);

// Stops and drops the running door, for a program that ends: the door's
// server, its sockets and its owner checks belong to the runtime's
// executors, so none may be left for the process's end to destroy after the
// runtime has gone.
qm::Task<void> end();

// Serves on an already bound listener (which must be on a loopback address).
qm::Result<DoorHandle> serve(qm::asio::ip::tcp::acceptor listener, std::string token);

// A stopped door's server has closed its listener and its last connection.
bool server_finished(Server& s);

// The port of the running door, if one runs.
std::optional<std::uint16_t> running_port();

// What the read and element routes take from the rest of the host. Each
// unset entry has its working default: the window control's program
// windows, the screens and cursor of capture, the agent actions' screen
// grab, JPEG encoder and stored element tree. Tests replace them.
struct WindowEntry {
  std::int64_t id = 0;
  std::string title;
};
struct Readers {
  std::function<std::vector<WindowEntry>()> list_windows;
  std::function<std::vector<screens::Screen>()> list_screens;
  std::function<qm::Result<platform::capture::Pixels>()> grab_first_screen;
  std::function<screens::FirstScreen()> first_screen_and_cursor;
  std::function<qm::Result<std::vector<std::uint8_t>>(const platform::capture::Pixels&, int quality)> encode_jpeg;
  input_lock::ElementSteps element_steps;
};
void set_readers(Readers r);

// The screenshot's size rule: at most 1280 x 4320, even, at least 2.
std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t w, std::uint32_t h);
// The pointer arrow with its tip at (px, py), clipped to the picture.
void paint_pointer(platform::capture::Pixels& p, std::int64_t px, std::int64_t py);

// Element texts that send agents to reads the door lacks, worded for it.
std::string door_wording(std::string text);

}  // namespace door
