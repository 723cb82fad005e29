/*
 * Makes MP3 files with external programs and runs small Python HTTP servers for tests to fetch
 * from. Each program is started by spawn(), which waits for nothing: run_program() reaps its child
 * at once, while a server lives until its LocalHttpServer is destroyed. A server's standard output
 * comes back through a pipe, first with the port the system chose and, for the stalling server,
 * with a line per stalled request. read_line() splits that stream and keeps unread bytes in
 * pending_ between calls.
 */
#include "media_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace voiced::test {
namespace {

// The result points into the strings of args, which must stay alive and unchanged until exec.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// fork + exec with stdin from /dev/null, stderr discarded, stdout to `out_fd` (or discarded).
pid_t spawn(std::vector<std::string> args, int out_fd) {
  // Built before the fork, so the child has only system calls to make before exec.
  auto argv = c_argv(args);
  const pid_t pid = ::fork();
  // The parent leaves here, with the child's pid or with -1 when fork failed.
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  ::dup2(null_fd, 2);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Port 0 lets the system pick a free port, which is printed for start() to read. With a stall of
// 4000, a 10000-byte file is announced as 10000 bytes but only 4000 follow. The flush comes before
// "sent", so the line means those bytes have been handed to the socket. The long sleep then keeps
// the connection open, and the client sees neither more data nor an end.
const char* kStallServer = R"(
import http.server, os, sys, time
root, stall = sys.argv[1], int(sys.argv[2])
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        try:
            with open(os.path.join(root, self.path.lstrip('/')), 'rb') as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Type', 'audio/mpeg')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data[:stall])
        self.wfile.flush()
        print('sent', flush=True)
        time.sleep(3600)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

// A radio station whose stream is in no format a decoder knows: any path gets an endless body of
// random bytes at a fixed rate, without a length, in 100 ms pieces.
const char* kNoiseServer = R"(
import http.server, os, sys, time
rate = int(sys.argv[1])
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'audio/aac')
        self.end_headers()
        piece = max(1, rate // 10)
        next_at = time.monotonic()
        try:
            while True:
                self.wfile.write(os.urandom(piece))
                self.wfile.flush()
                next_at += 0.1
                time.sleep(max(0, next_at - time.monotonic()))
        except OSError:
            pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

}  // namespace

int run_program(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv, -1);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_tone_mp3(const std::string& path, const ToneMp3& tone) {
  const std::string wav = path + ".wav";
  const int made = run_program({"sox", "-n", "-r", std::to_string(tone.rate_hz), "-c", std::to_string(tone.channels),
                                "-b", "16", wav, "synth", std::to_string(tone.seconds), "sine",
                                std::to_string(tone.freq_hz), "vol", std::to_string(tone.amplitude)});
  if (made != 0) return false;
  // sox's full-scale sine has been scaled by "vol" to the wanted peak. The WAV is only an
  // intermediate and is deleted whether or not lame succeeds.
  const int encoded = run_program({"lame", "--quiet", "-b", std::to_string(tone.bitrate_kbps), wav, path});
  ::unlink(wav.c_str());
  return encoded == 0;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

LocalHttpServer::LocalHttpServer(const std::string& dir, size_t stall_after_bytes) {
  if (stall_after_bytes == 0) {
    // Python holds back output written to a pipe; -u makes the line with the port arrive at once.
    start({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
  } else {
    start({"python3", "-u", "-c", kStallServer, dir, std::to_string(stall_after_bytes)});
  }
}

LocalHttpServer::LocalHttpServer(EndlessNoise noise) {
  start({"python3", "-u", "-c", kNoiseServer, std::to_string(noise.bytes_per_second)});
}

// On any failure port_ stays 0, which is what ok() tests.
void LocalHttpServer::start(std::vector<std::string> argv) {
  int fds[2];
  // Close-on-exec drops the original pipe ends in the child, while the copy dup2 makes on
  // descriptor 1 stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The parent closes its own write end next. Otherwise read_line() would never see end-of-file
  // when the server dies and would wait out its timeout.
  pid_ = spawn(std::move(argv), fds[1]);
  ::close(fds[1]);
  out_fd_ = fds[0];
  if (pid_ < 0) return;
  // "Serving HTTP on 127.0.0.1 port N (...)" or "port N".
  const std::string line = read_line(std::chrono::seconds(15));
  const auto at = line.find("port ");
  // The number starts 5 characters after the match, the length of "port ", and atoi stops at the
  // first non-digit: "port 40123 (" gives 40123.
  if (at != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(line.c_str() + at + 5));
}

LocalHttpServer::~LocalHttpServer() {
  // The check matters because kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string LocalHttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

bool LocalHttpServer::wait_sent(std::chrono::milliseconds timeout) {
  // Takes one line per call, so each stalled request can be waited for in turn. A timeout gives an
  // empty line and so false.
  return read_line(timeout).rfind("sent", 0) == 0;
}

bool LocalHttpServer::running() {
  return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Returns the next line without its newline, or an empty string on timeout, end-of-file or read
// error. The buffer is searched before the clock is checked, so a line already received is
// returned even with no time left.
std::string LocalHttpServer::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace voiced::test
