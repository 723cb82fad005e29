#pragma once
// A DSP driver for unit tests. It records every call, and behaves like the real driver where the
// code under test depends on it: each DSP channel's configuration record and the device record
// are kept, so a read (GET_CHANNEL_CMD_E, GET_DEVICE_CMD_E) returns what earlier writes set.
// Tests can preset those records, make calls fail, choose the firmware download answer and
// queue packets for GET_PACKET_CMD_E.
//
// Every call is also checked the way the driver would: a descriptor that is not open, a record
// of the wrong length for its code, a read of a write-only code (or the reverse) or a DSP
// channel outside 0..3 fails with -1 and counts in malformed().
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "dsp/dsp_device.h"
#include "dsp/records.h"
#include "platform/dsp_driver.h"

namespace voiced::test {

enum class DriverOp { Read, Write };

struct DriverCall {
  DriverOp op = DriverOp::Write;
  int fd = -1;
  uint32_t code = 0;
  int32_t channel = -1;  // word 2 of per-channel records; -1 for codes without a channel
  int result = 0;
  std::vector<uint8_t> record;      // as the caller passed it (a read: the request)
  std::vector<uint8_t> attachment;  // a write: the bytes handed over; a read: what was returned
  uint32_t attachment_address = 0;  // low 32 bits of the attachment's address, as records carry it

  // Fields of `record`; an offset outside it fails the test and gives 0.
  int32_t i32(size_t off) const;
  uint32_t u32(size_t off) const { return static_cast<uint32_t>(i32(off)); }
  uint16_t u16(size_t off) const;
  uint8_t u8(size_t off) const;
};

// A packet the driver hands out on the next GET_PACKET_CMD_E.
struct QueuedPacket {
  uint32_t channel = 0;
  uint32_t protocol = dsp::media::kProtocolRtp;
  std::vector<uint8_t> bytes;               // the RTP or RTCP packet, without the 4-byte prefix
  std::optional<uint32_t> reported_length;  // length word to report instead of bytes.size()
};

// A packet written with SEND_PACKET_CMD_E.
struct SentPacket {
  uint32_t channel = 0;
  std::vector<uint8_t> bytes;  // the whole buffer, 4-byte prefix included
};

class RecordingDriver : public DspDriver {
 public:
  RecordingDriver();

  int open() override;
  void close(int fd) override;
  int read(int fd, std::span<uint8_t> record, std::span<uint8_t> attachment = {}) override;
  int write(int fd, std::span<const uint8_t> record, std::span<const uint8_t> attachment = {}) override;

  // What happened, in call order.
  const std::vector<DriverCall>& calls() const { return calls_; }
  std::vector<DriverCall> writes() const;
  std::vector<DriverCall> calls_of(uint32_t code) const;  // copies: keep the vector, not a reference
  std::vector<uint32_t> write_codes() const;
  size_t count(uint32_t code) const;
  const DriverCall& last_write() const;  // fails the test when there was none
  // The first / last call with `code`, kept in place (fails the test when there was none).
  const DriverCall& first_of(uint32_t code) const;
  const DriverCall& last_of(uint32_t code) const;
  void forget_calls();                   // keeps records, descriptors and faults
  size_t malformed() const { return malformed_; }
  const std::vector<SentPacket>& sent_packets() const { return sent_; }

  // Descriptors.
  const std::vector<int>& opened_fds() const { return opened_; }
  const std::vector<int>& closed_fds() const { return closed_; }
  bool is_open(int fd) const { return open_.count(fd) != 0; }
  size_t open_count() const { return open_.size(); }

  // The driver's memory of the DSP.
  dsp::ChannelRecord& channel_record(int ch);
  dsp::DeviceRecord& device_record() { return device_; }
  void fill_channel_records(uint8_t pattern);
  void fill_device_record(uint8_t pattern);

  // Faults and answers. A failed call returns `result` with errno = failure_errno.
  void fail_code(uint32_t code, int result = -1);           // every later call with this code
  void fail_next(uint32_t code, int n, int result = -1);    // the next n calls with this code
  void fail_next_calls(int n, int result = -1);             // the next n calls, any code
  void fail_opens(int n = INT_MAX);                         // the next n opens
  void clear_faults();
  void set_download_answer(int answer) { download_answer_ = answer; }
  void queue_packet(QueuedPacket packet) { packets_.push_back(std::move(packet)); }
  size_t queued_packets() const { return packets_.size(); }
  int failure_errno = EIO;
  int no_packet_result = -1;  // GET_PACKET_CMD_E with nothing queued (errno EAGAIN)

 private:
  struct Fault {
    int remaining = 0;  // INT_MAX: always
    int result = -1;
  };
  int finish(DriverCall call);
  int check(const DriverCall& call, size_t attachment_size) const;  // 0 or the errno of a malformed call
  std::optional<int> injected_failure(uint32_t code);
  int serve_read(DriverCall& call, std::span<uint8_t> record, std::span<uint8_t> attachment);
  int serve_write(const DriverCall& call, std::span<const uint8_t> record, std::span<const uint8_t> attachment);

  std::vector<DriverCall> calls_;
  std::vector<SentPacket> sent_;
  std::vector<int> opened_, closed_;
  std::set<int> open_;
  int next_fd_ = 3;
  int failing_opens_ = 0;
  size_t malformed_ = 0;
  std::map<uint32_t, Fault> code_faults_;
  Fault any_fault_{0, -1};
  int download_answer_ = 1;
  std::deque<QueuedPacket> packets_;
  std::array<dsp::ChannelRecord, dsp::kDspChannels> channels_{};
  dsp::DeviceRecord device_{};
};

// A DSP device wired to a recording driver, with no real sleeping.
struct FakeDsp {
  FakeDsp();
  FakeDsp(const FakeDsp&) = delete;
  FakeDsp& operator=(const FakeDsp&) = delete;

  // Opens a descriptor for DSP channel `ch` directly, the way open_ac494 leaves it.
  int open_channel(int ch);

  RecordingDriver driver;
  DspDevice dsp;
  std::vector<uint64_t> sleeps_us;  // every wait the code asked for, in order
  std::function<void(size_t)> on_sleep;  // runs after each wait with its 1-based number
};

}  // namespace voiced::test
