#pragma once
// A companion that announces itself and reports every event it gets as a line: voicectl's
// `listen` (lines on standard output) and `companion` (lines appended to a log file, plus the
// SIP agent's heartbeat), the stand-in UI and SIP agents of a provisioned root.
#include <csignal>
#include <string>

#include "client/voice_client.h"

namespace voiced::client {

struct ListenOptions {
  std::string root;
  Side side = Side::ui;
  std::string log_path;    // empty: standard output
  bool heartbeat = false;  // send command 24 every heartbeat_ms
  int heartbeat_ms = 2000;
  int hello_wait_ms = 5000;
};

// Runs until `stop` becomes non-zero or the daemon's FIFOs are gone (or nobody reads them any
// more); announces itself again when a restarted daemon replaced them. Returns the exit status:
// 0 after a stop or the daemon's end, 1 when it could not announce itself or open its log.
int run_listener(const ListenOptions& options, const volatile std::sig_atomic_t& stop);

}  // namespace voiced::client
