#pragma once
// The companion side of the control protocol: sends commands into U2D.fifo (as the UI agent)
// or S2D.fifo (as the SIP user agent) and reads events from D2U.fifo or D2S.fifo. Used by
// voicectl and by the integration tests.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/event_stream.h"
#include "client/names.h"
#include "client/payloads.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace voiced::client {

enum class Side { ui, sip };

class VoiceClient {
 public:
  VoiceClient(std::string root, Side side);  // root "" = the phone's real /tmp

  // Opens the command FIFO for writing, retrying for up to wait_ms while the daemon has not
  // created it or is not reading it yet. send() does this itself with no wait.
  bool connect(int wait_ms = 0);
  // One frame on the command FIFO. False (see error()) when no daemon reads it, or when the
  // frame could not be written within a few seconds.
  bool send(uint32_t cmd, std::span<const uint8_t> payload = {});
  // Arbitrary bytes on the command FIFO: split frames, bad headers.
  bool send_raw(std::span<const uint8_t> bytes);

  // Announces this companion: opens the event FIFO for reading first, then sends command 1, so
  // the daemon's open of the write end finds a reader. The daemon attaches inside command 1,
  // before it reads the next command, so events caused by anything sent afterwards reach us.
  // Waits up to wait_ms for the daemon's FIFOs.
  bool hello(int wait_ms = 5000);

  // The next event, waiting up to timeout_ms (0: only what has arrived). nullopt on timeout or
  // when a signal interrupted the wait.
  std::optional<Event> next_event(int timeout_ms);
  // The next event with this code; others that arrive before it are dropped.
  std::optional<Event> wait_event(uint32_t code, int timeout_ms);

  int event_fd() const { return event_fd_.get(); }
  // The daemon's write end of our event FIFO was closed (command 23, daemon gone) and not
  // re-opened since.
  bool events_closed() const { return events_closed_; }
  // The command FIFO exists and a process holds its read end.
  bool daemon_present();
  // The FIFOs were created anew since hello() (a restarted daemon): announce again.
  bool fifos_replaced() const;

  const std::string& command_path() const { return command_path_; }
  const std::string& event_path() const { return event_path_; }
  Side side() const { return side_; }
  const std::string& error() const { return error_; }

 private:
  bool open_command_once();
  bool write_frame(std::span<const uint8_t> bytes);

  Side side_;
  std::string command_path_;
  std::string event_path_;
  UniqueFd command_fd_;
  UniqueFd event_fd_;
  EventAssembler assembler_;
  bool events_closed_ = false;
  std::string error_;
};

}  // namespace voiced::client
