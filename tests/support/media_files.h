#pragma once
// Real media for the file-playback tests: MP3 files made by sox and lame, and a local HTTP
// server on 127.0.0.1 to fetch them from.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace voiced::test {

// Runs argv[0] (looked up in PATH) with its output discarded; its exit status, or -1.
int run_program(const std::vector<std::string>& argv);

struct ToneMp3 {
  int rate_hz = 44100;
  int channels = 1;
  int bitrate_kbps = 128;
  double seconds = 2.0;
  double freq_hz = 1000;
  double amplitude = 0.5;  // peak, as a fraction of full scale
};
// Writes a sine tone as an MP3 file at `path` (sox makes the PCM, lame encodes it).
bool make_tone_mp3(const std::string& path, const ToneMp3& tone);

std::vector<uint8_t> read_bytes(const std::string& path);
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// An HTTP server on 127.0.0.1 serving the files of a directory. Plain mode is
// `python3 -m http.server`; with `stall_after_bytes` above 0 a small server sends the full length
// in its header but only that many bytes of the body, prints "sent", and then holds the
// connection open without sending more. With EndlessNoise every path is an endless stream of
// random bytes at the given rate, as a radio station in a format no decoder here knows sends.
struct EndlessNoise {
  size_t bytes_per_second = 16000;
};
class LocalHttpServer {
 public:
  LocalHttpServer(const std::string& dir, size_t stall_after_bytes = 0);
  explicit LocalHttpServer(EndlessNoise noise);
  ~LocalHttpServer();  // kills the server
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::string url(const std::string& name) const;
  // Waits for the stalling server's "sent" line.
  bool wait_sent(std::chrono::milliseconds timeout);
  bool running();

 private:
  void start(std::vector<std::string> argv);
  std::string read_line(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
};

}  // namespace voiced::test
