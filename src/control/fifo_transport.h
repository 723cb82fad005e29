#pragma once
// The four FIFOs: creation, the non-blocking assembling reader of the two command FIFOs, and
// the writer used for events.
#include <cstdint>
#include <string>
#include <vector>

#include "control/fifo_frame.h"

namespace voiced {

class Paths;
struct MainStruct;

inline constexpr const char* kU2DPath = "/tmp/U2D.fifo";
inline constexpr const char* kD2UPath = "/tmp/D2U.fifo";
inline constexpr const char* kS2DPath = "/tmp/S2D.fifo";
inline constexpr const char* kD2SPath = "/tmp/D2S.fifo";

// Assembles messages from one command FIFO across non-blocking reads.
struct fifo_reader {
  uint32_t state = 0;  // 0 idle, 1 header partly read, 2 header complete, 3 payload partly read
  uint32_t count = 0;
  int32_t size = 0;    // allocated payload bytes
  fifo_header head;
  std::vector<uint8_t> buffer;  // the reader's own payload buffer, kept between messages
};

struct FifoReaders {
  fifo_reader dsp_ua_read;   // /tmp/U2D.fifo
  fifo_reader dsp_sip_read;  // /tmp/S2D.fifo
};

// Deletes `path` and creates a FIFO readable and writable by the owner only.
int create_fifo(const std::string& path);
// Mode 1: read-only non-blocking. Mode 2: write-only, waiting at most `wait_ms` for the companion
// to open its end (then -1 and a diagnostic). Other modes: diagnostic, -1.
int attach_fifo(const std::string& path, int mode, int wait_ms = 3000);
int Init_connect_channel(MainStruct& main_struct, const Paths& paths);
void init_dsp_control(FifoReaders& readers);
// 0 when the reader holds a complete message, 1 when not yet, -1 for a descriptor <= 0.
int read_fifo(int fd, fifo_reader& reader);
// 0 on success, 1 when the copy failed.
int Clone_fifo_struct(const fifo_reader& src, fifo_data& dst);
// 1 when a complete message was delivered into msg.
int DSPUARead_Fifo(int fd, FifoReaders& readers, fifo_data& msg);
int DSPSIPRead_Fifo(int fd, FifoReaders& readers, fifo_data& msg);
// 0 ok, -1 fd <= 0, -2 header write failed, -3 payload write failed.
int SendDataToFiFo(int fd, const fifo_data& msg);
// dest 1: the UI agent, dest 2: the SIP user agent. Always 0.
int SendMessage(const MainStruct& main_struct, int dest, const fifo_data& msg);
// Closes the event FIFO of dest 1 (UI agent) or 2 (SIP user agent); events to it are dropped
// until it announces itself again (command 1). Done before the agent is killed for a restart:
// with no writer and, once the old agent is gone, no reader, the FIFO keeps none of the events
// the old agent never read, and the new agent starts on an empty one.
void close_event_fifo(MainStruct& main_struct, int dest);

}  // namespace voiced
