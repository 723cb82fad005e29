/*
 * Stages a complete call between two simulated phones, each a real daemon process driven through
 * VoiceClient, and judges what each side heard. The options parser feeds run_demo, which builds
 * one Scenario; its run() goes through directories, daemons, agents, call, hang-up, measurement
 * and picture in that order and stops at the first step that fails. Steps share the two phones,
 * the marks, the events and a set of timestamps: call() records the timestamps and measure() and
 * draw() depend on them, so they cannot run earlier. The recordings are read only after both
 * daemons have exited. Without VOICED_WITH_SIM just the option parser, the help text and a
 * refusing run_demo remain.
 */
#include "client/demo_scenario.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "client/command_parser.h"
#include "client/json_text.h"
#include "client/names.h"
#include "client/payloads.h"
#include "client/voice_client.h"
#include "control/command_codes.h"
#include "platform/unique_fd.h"
#include "rtp/srtp_key.h"
#ifdef VOICED_WITH_SIM
#include "analysis/signal_analysis.h"
#include "client/call_report.h"
#include "client/provision.h"
#include "client/trace_summary.h"
#include "platform/sim/voice_codec.h"
#include "platform/sim/wav_file.h"
#endif

namespace voiced::client {

// Stops at the first bad word and puts one line in *error, which may be null. A repeated option
// simply overwrites the earlier value.
std::optional<DemoOptions> parse_demo_args(std::span<const std::string> args, std::string* error) {
  DemoOptions o;
  auto fail = [&](std::string message) -> std::optional<DemoOptions> {
    if (error) *error = "demo: " + std::move(message);
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool has_value = false;
    // Only words starting with "--" are split, and at the first '=', so "--out=/tmp/a=b" gives the
    // name "--out" and the value "/tmp/a=b".
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // A flag takes no value: "--srtp=1" falls through to the name check below and is refused as
    // unexpected.
    if (name == "--srtp" && !has_value) {
      o.srtp = true;
      continue;
    }
    // Names are checked before a value is fetched, so an unknown last word is reported as
    // unexpected, not as lacking a value.
    if (name != "--codec" && name != "--seconds" && name != "--out" && name != "--daemon")
      return fail("unexpected '" + args[i] + "'");
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      // Advancing i here keeps the loop from reading the value as an option of its own.
      value = args[++i];
    }
    if (name == "--codec") {
      // The codec may be given by name or number, but only the five payload types that coder_of()
      // maps to a simulator coder are let through.
      const auto pt = codec_by_name(value);
      if (!pt || (*pt != 0 && *pt != 4 && *pt != 8 && *pt != 9 && *pt != 18))
        return fail("unknown codec '" + value + "' (" + table_choices(codec_names()) + ")");
      // The name the tables know, whatever letter case or number was given.
      for (const NamedValue& n : codec_names())
        if (n.value == *pt) o.codec = std::string(n.name);
    } else if (name == "--seconds") {
      const auto s = parse_i32(value);
      // Both ends are allowed: 2 and 600 pass, 1 and 601 do not.
      if (!s || *s < 2 || *s > 600) return fail("--seconds must be a number of seconds 2..600, not '" + value + "'");
      o.seconds = *s;
    } else if (value.empty()) {
      // Reached by "--out=" or an empty argument; an empty path never gets as far as prepare().
      return fail(name + " needs a path");
    } else if (name == "--out") {
      o.out = value;
    } else {
      o.daemon = value;
    }
  }
  return o;
}

std::string demo_help() {
  return "  demo [--codec CODEC] [--srtp] [--seconds N] [--out DIR] [--daemon PATH]\n"
         "      two simulated phones hold a whole call, driven through their FIFOs: both agents announce\n"
         "      themselves, dial tone and ringback on phone a while phone b rings, N s (default 10) of two-way\n"
         "      speech with the codec (default pcmu), the key 5 from a to b as RFC 2833, a short voice file\n"
         "      played from b to a, hang-up; then a call report (packets, loss, delay, similarity, key, file)\n"
         "      and DIR/call.png (default DIR /tmp/voiced-demo, emptied first; needs python3-matplotlib).\n"
         "      --daemon is the voiced to run (default: the one beside voicectl). Exit status 1 when the\n"
         "      report shows a fault.\n"
         "      e.g. voicectl demo --codec g722 --srtp --seconds 6 --out /tmp/demo2\n";
}

#ifndef VOICED_WITH_SIM
// Keeps run_demo callable in every build; the status 1 is the same as for a failed demo.
int run_demo(const DemoOptions&, const volatile std::sig_atomic_t&) {
  std::fprintf(stderr, "voicectl: demo: this build has no simulated platform\n");
  return 1;
}
#else

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The channel number used on both phones; each daemon has its own channels, so the two do not
// clash.
constexpr uint32_t kCall = 1;
constexpr char kKey = '5';
constexpr double kFileToneHz = 1000;  // no call-progress tone or DTMF row/column uses it
// At 8 samples per millisecond this makes 4000 samples of tone.
constexpr int kFileMs = 500;
constexpr size_t kMaxPlayPath = 63;   // the play command's limit

// All event times are taken from this clock. The traces' start_ns is subtracted from them to find
// positions in the recordings, so the two must share a time base.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The daemon of one simulated phone, started on its root; stopped (SIGINT, then SIGKILL) when it
// goes away.
class DaemonChild {
 public:
  DaemonChild(const std::string& binary, const std::string& root, std::string log) : log_(std::move(log)) {
    // On a failed fork pid_ is -1 and the parent returns too; running() then says false, and
    // wait_ready() reports the phone as not started.
    pid_ = ::fork();
    if (pid_ != 0) return;
    // Truncating matters because wait_ready() searches this log, and a "passed" line from an
    // earlier run would count as this boot's. The descriptor closes on exec, while its copies on 1
    // and 2 stay open for the daemon.
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(binary.c_str(), binary.c_str(), "--root", root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Can block for up to 5 s while the daemon reacts to SIGINT. The last waitpid after SIGKILL
  // reaps the child so that no zombie is left.
  ~DaemonChild() {
    if (!running()) return;
    ::kill(pid_, SIGINT);
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int st = 0;
    // This call also reaps the child. exited_ records that, since the pid may belong to another
    // process afterwards and must not be waited for or signalled again.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Polls every 10 ms; true means the child is gone, which includes one that was never started.
  bool wait_exit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (running() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return !running();
  }
  // The boot's "passed" line: the DSP is up and the loop is about to run.
  bool wait_ready(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // Rereads the whole log every 50 ms until the line appears. A daemon that dies during boot
    // ends the wait early instead of using up the limit.
    while (Clock::now() < until && running()) {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("passed", 0) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// One port pair (RTP, RTCP) that nobody on this machine has bound, from a spread-out start so two
// demos at once do not meet.
uint16_t free_port_pair(uint16_t avoid) {
  auto bindable = [](uint16_t port) {
    // The probe socket closes when the lambda returns, which leaves the port free for the daemon
    // to bind.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Binding to every address makes the probe fail if another socket holds the port on just one
    // of them.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  };
  // The process id separates demos started at the same moment, and the microseconds separate later
  // ones.
  const uint32_t spread = static_cast<uint32_t>(::getpid() * 7919u + static_cast<uint32_t>(now_ns() / 1000));
  for (uint32_t i = 0; i < 2000; ++i) {
    // Yields even ports from 20000 to 39998, RTP on the even one and RTCP on the next. With spread
    // 12345, i = 0 gives 20000 + 12344 = 32344 and i = 1 gives 32346.
    const auto port = static_cast<uint16_t>(20000 + ((spread + i * 2) % 20000) / 2 * 2);
    // The first phone's pair was only probed and not held, so it would still look free; it has to
    // be excluded by number. An avoid of 0 excludes nothing in this range.
    if (port == avoid || port == avoid + 1 || port + 1 == avoid) continue;
    if (bindable(port) && bindable(static_cast<uint16_t>(port + 1))) return port;
  }
  // 0 stands for "none found" after 2000 candidates; start_phones() checks for it.
  return 0;
}

// Payload type 0 takes the default branch. Any other unlisted type would also be coded as PCMU, so
// a codec added to the option parser needs a case here.
int coder_of(int32_t payload_type) {
  switch (payload_type) {
    case 8: return sim::kCoderPcma;
    case 9: return sim::kCoderG722;
    case 18: return sim::kCoderG729;
    case 4: return sim::kCoderG7231;
    default: return sim::kCoderPcmu;
  }
}

// Lowest byte first, as RIFF files require: 0x028F in two bytes is written as 8F 02.
void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A voice file as the play command takes it: a tone coded in the call's codec, behind the 46-byte
// WAVE header for the G.711 and G.722 codecs, raw frames for G.729 and G.723.1.
std::vector<uint8_t> voice_file(int32_t payload_type) {
  const auto codec = sim::make_codec(coder_of(payload_type));
  // 500 ms at 8 kHz is 4000 samples; the same PCM is the input for every codec.
  std::vector<int16_t> pcm(static_cast<size_t>(kFileMs * 8));
  for (size_t n = 0; n < pcm.size(); ++n)
    pcm[n] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kFileToneHz * static_cast<double>(n) / 8000));
  std::vector<uint8_t> frames;
  const auto step = static_cast<size_t>(codec->frame_samples());
  // Only whole frames are coded and a shorter tail is dropped. With a frame of 240 samples, 4000
  // samples give 16 frames and the last 160 samples are left out.
  for (size_t at = 0; at + step <= pcm.size(); at += step) codec->encode(std::span(pcm).subspan(at, step), frames);
  if (payload_type == 18 || payload_type == 4) return frames;
  std::vector<uint8_t> file;
  // WAVE format tags: 6 for A-law, 7 for mu-law, and 0x028F for the G.722 file.
  const uint16_t format = payload_type == 8 ? 6 : payload_type == 9 ? 0x028F : 7;
  for (char c : std::string("RIFF")) file.push_back(static_cast<uint8_t>(c));
  // The RIFF size counts everything after this field: 4 for "WAVE", 8 + 18 for the format chunk, 8
  // for the data chunk's header, then the frames. 4000 bytes of frames give 4038.
  put_le(file, static_cast<uint32_t>(38 + frames.size()), 4);
  for (char c : std::string("WAVEfmt ")) file.push_back(static_cast<uint8_t>(c));
  // 18 is the 16-byte basic format plus the two-byte extension size written as 0 below. This is
  // what makes the header 46 bytes long: 12 + 26 + 8.
  put_le(file, 18, 4);
  put_le(file, format, 2);
  put_le(file, 1, 2);
  // Sample rate, then bytes per second: with one channel and 8 bits per sample both are 8000, and
  // a block is 1 byte.
  put_le(file, 8000, 4);
  put_le(file, 8000, 4);
  put_le(file, 1, 2);
  put_le(file, 8, 2);
  put_le(file, 0, 2);
  for (char c : std::string("data")) file.push_back(static_cast<uint8_t>(c));
  put_le(file, static_cast<uint32_t>(frames.size()), 4);
  file.insert(file.end(), frames.begin(), frames.end());
  return file;
}

bool write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here as well, because writing to an unopened stream sets its error
  // state.
  return static_cast<bool>(out);
}

std::string exe_dir(const std::string& exe) { return fs::path(exe).parent_path().string(); }

// Something that happened during the call, for the picture: on one track (0 a's microphone,
// 1 a's receiver, 2 b's microphone, 3 b's receiver; -1 all four), from..to on the monotonic clock.
struct Mark {
  int track;
  int64_t from_ns;
  // Equal to from_ns for a moment rather than a stretch, as for the key press.
  int64_t to_ns;
  std::string label;
};

// Members are destroyed in reverse order, so both clients go before the daemon they talk to is
// stopped.
struct Phone {
  explicit Phone(std::string n) : name(std::move(n)) {}
  std::string name;
  std::string root;
  // The RTP port; start_phones() has also probed the one above it.
  uint16_t port = 0;
  std::unique_ptr<DaemonChild> daemon;
  std::unique_ptr<VoiceClient> ui, sip;
};

// One object serves one demo. It keeps references to the options and the stop flag, so both must
// outlive it, and its phones stop their daemons when it is destroyed, whichever step failed.
class Scenario {
 public:
  Scenario(const DemoOptions& o, const volatile std::sig_atomic_t& stop) : o_(o), stop_(stop) {}

  int run();

 private:
  // Always returns false, so a step can print its reason and give up in one return statement.
  bool fail(const std::string& message) {
    std::fprintf(stderr, "voicectl: demo: %s\n", message.c_str());
    return false;
  }
  double since_start_s() const { return static_cast<double>(now_ns() - started_ns_) / 1e9; }

  bool prepare();
  bool start_phones();
  bool announce();
  bool call();
  bool hang_up();
  std::optional<CallReport> measure();
  void draw(CallReport& report);

  // One command as voicectl would send it, printed as its voicectl line.
  bool send(Phone& p, Side side, std::vector<std::string> args) {
    // Goes through the same parser as a typed command, so the printed line is one voicectl
    // accepts, and a bad field ends the demo with the parser's message.
    ParseResult parsed = parse_command(args);
    if (!parsed.request) return fail(parsed.error);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    return send_request(p, side, parsed.request->code, parsed.request->payload, line);
  }
  // Takes the printed text apart from the payload, which lets the SRTP command show placeholders
  // while the real keys go out.
  bool send_request(Phone& p, Side side, uint32_t code, std::span<const uint8_t> payload, const std::string& line) {
    std::printf("  %6.2f s  %s %-3s%s\n", since_start_s(), p.name.c_str(), side == Side::ui ? "ui" : "sip",
                line.c_str());
    // Flushed at once so that the lines appear while the call runs, even when the output is a
    // pipe.
    std::fflush(stdout);
    VoiceClient& c = side == Side::ui ? *p.ui : *p.sip;
    if (!c.send(code, payload)) return fail(p.name + ": " + c.error());
    return true;
  }
  // Waits, as the agents would: reading events, the SIP agents sending their heartbeat.
  bool pause(std::chrono::milliseconds how_long) {
    // Nothing runs in the background: heartbeats, event reading, the stop flag and the check for a
    // dead daemon are handled in this loop. Longer waits should therefore use it and not a plain
    // sleep. A zero or negative time returns true at once.
    const auto until = Clock::now() + how_long;
    while (Clock::now() < until) {
      if (stop_) return fail("stopped");
      // Events are drained without waiting, so neither phone holds up the other.
      for (Phone* p : {&a_, &b_}) {
        if (!p->daemon->running()) return fail("phone " + p->name + "'s daemon ended; see " + p->root + "/voiced.log");
        if (Clock::now() >= p_next_heartbeat_) p->sip->send(CMD_HEARTBEAT);
        while (auto e = p->ui->next_event(0)) events_.push_back(p->name + " ui: " + format_event(*e));
        while (auto e = p->sip->next_event(0)) events_.push_back(p->name + " sip: " + format_event(*e));
      }
      // The due time moves on only after both phones were visited; moving it inside the loop would
      // give a its heartbeat and leave b without one.
      if (Clock::now() >= p_next_heartbeat_) p_next_heartbeat_ = Clock::now() + 2s;
      // The last sleep is cut to the time left, so the pause does not overrun by a full 20 ms
      // step.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(20ms, until - Clock::now()));
    }
    return true;
  }
  // Waits (up to 4 s) until the phone's handset microphone, as the simulator loops it from its
  // start, is quiet from 20 ms ago until `quiet` from now.
  bool pause_until_quiet(Phone& p, std::chrono::milliseconds quiet) {
    const auto mic = sim::read_wav_8k(p.root + "/sim/mic-handset.wav");
    const auto trace = summarize_trace_file(p.root + "/sim/dsp-trace.jsonl");
    if (!mic || mic->empty() || !trace || trace->start_ns == 0) return true;  // no pause to find: go on
    constexpr int64_t kBlock = 80;  // 10 ms
    // Compares the mean square with 200 squared, 40000, which is the same as an RMS level below
    // 200 without the square root. block must not be negative.
    auto quiet_block = [&](int64_t block) {
      double sum = 0;
      for (int64_t n = 0; n < kBlock; ++n) {
        // The remainder follows the looped file: with 80000 samples, block 1005 starts at sample
        // 80400, which is sample 400 of the second pass.
        const double x = (*mic)[static_cast<size_t>((block * kBlock + n) % static_cast<int64_t>(mic->size()))];
        sum += x * x;
      }
      return sum / kBlock < 200.0 * 200.0;
    };
    // Blocks of 10 ms since the simulator started, which is also the position in its looped
    // microphone.
    const int64_t now_block = (now_ns() - trace->start_ns) / 10'000'000;
    const int64_t need = quiet.count() / 10;
    // Tries each start in the next 400 blocks, 4 s. For a quiet time of 200 ms, need is 20 and 22
    // blocks are tested, from start - 2 to start + 19. If the first match is 37 blocks ahead, the
    // pause is 370 ms.
    for (int64_t start = now_block; start < now_block + 400; ++start) {
      bool ok = true;
      for (int64_t b = start - 2; b < start + need && ok; ++b) ok = quiet_block(b);
      if (ok) return pause(std::chrono::milliseconds((start - now_block) * 10));
    }
    // A talker without a long enough gap is no failure: the call goes on at once, and the report
    // decides whether the key or the file was still heard.
    return true;
  }
  void mark(int track, int64_t from_ns, int64_t to_ns, std::string label) {
    marks_.push_back({track, from_ns, to_ns, std::move(label)});
  }

  const DemoOptions& o_;
  // Polled in pause(), so a stop request takes effect there and the step fails with "stopped".
  const volatile std::sig_atomic_t& stop_;
  int32_t payload_type_ = 0;
  std::string file_path_;
  Phone a_{"a"}, b_{"b"};
  int64_t started_ns_ = now_ns();
  // Due from the start, so the first pause() after the agents' hello sends a heartbeat to both
  // phones.
  Clock::time_point p_next_heartbeat_ = Clock::now();
  std::vector<Mark> marks_;
  std::vector<std::string> events_;
  // The first half is a's sending key and the second half is b's.
  std::array<uint8_t, 2 * kSrtpKeyBytes> keys_{};
  bool keys_ready_ = false;
  // Filled in by measure() from the traces; draw() needs them to place every track and mark.
  int64_t a_start_ns_ = 0, b_start_ns_ = 0;  // the simulators' timelines
  // On the monotonic clock: speech from..to, the key, the file.
  int64_t speech_from_ns_ = 0, speech_to_ns_ = 0, key_ns_ = 0, file_from_ns_ = 0, file_to_ns_ = 0;
};

bool Scenario::prepare() {
  payload_type_ = codec_by_name(o_.codec).value_or(0);
  std::error_code ec;
  // Made absolute and normalised before the checks, so that a path such as "/tmp/.." is recognised
  // as "/" and refused before anything is removed.
  const fs::path out = fs::absolute(o_.out, ec).lexically_normal();
  if (ec || out == "/" || out.empty()) return fail("refusing to use '" + o_.out + "' as the demo directory");
  // Emptied first, but only when it looks like an earlier demo's directory (or is empty).
  if (fs::exists(out)) {
    if (!fs::is_directory(out) || fs::is_symlink(out)) return fail(out.string() + " is not a directory");
    // This test guards the remove_all below: a directory with other contents is left untouched and
    // the demo ends.
    const bool earlier = fs::exists(out / "a/phone") || fs::is_empty(out);
    if (!earlier) return fail(out.string() + " is not empty and not an earlier demo's directory; pick another --out");
    fs::remove_all(out, ec);
    if (ec) return fail(out.string() + ": " + ec.message());
  }
  fs::create_directories(out, ec);
  if (ec) return fail(out.string() + ": " + ec.message());
  a_.root = (out / "a").string();
  b_.root = (out / "b").string();
  file_path_ = (out / "notice.wav").string();
  // Tested on the absolute path, since that is what the play command carries. "/notice.wav" takes
  // 11 characters, so the directory may have up to 52; the default one gives a path of 27.
  if (file_path_.size() > kMaxPlayPath)
    return fail("the voice file's path " + file_path_ + " is longer than the play command's 63 characters; pick a "
                "shorter --out");
  for (Phone* p : {&a_, &b_}) {
    ProvisionOptions po;
    po.root = p->root;
    po.g722 = payload_type_ == 9;  // the G.722 image
    po.voicectl_path = o_.voicectl;
    std::string error;
    if (!provision_root(po, &error)) return fail("provision " + p->root + ": " + error);
  }
  // Both phones are provisioned alike; phone b's user speaks into its hands-free microphone's
  // talker, so the two directions carry different voices and cannot be mistaken for each other.
  const auto other = sim::read_wav_8k(b_.root + "/sim/mic-handsfree.wav");
  // Done before start_phones(), so b's simulator starts with the new talker. measure() later reads
  // the same file as the reference for what b said.
  if (!other || !sim::write_wav_8k(b_.root + "/sim/mic-handset.wav", *other))
    return fail("cannot give phone b its talker");
  // The name keeps its .wav ending even for G.729 and G.723.1, where the contents are raw frames
  // without a header.
  if (!write_bytes(file_path_, voice_file(payload_type_))) return fail("cannot write " + file_path_);
  return true;
}

bool Scenario::start_phones() {
  std::string daemon = o_.daemon.empty() ? exe_dir(o_.voicectl) + "/voiced" : o_.daemon;
  // Checked before forking, because a failed exec in the child would only show up as a phone that
  // did not start.
  if (::access(daemon.c_str(), X_OK) != 0) return fail(daemon + " is not an executable voiced (use --daemon PATH)");
  a_.port = free_port_pair(0);
  b_.port = free_port_pair(a_.port);
  if (a_.port == 0 || b_.port == 0) return fail("no free RTP ports");
  // Both daemons are launched before either is waited for, so their boots overlap.
  for (Phone* p : {&a_, &b_}) {
    p->daemon = std::make_unique<DaemonChild>(daemon, p->root, p->root + "/voiced.log");
    p->ui = std::make_unique<VoiceClient>(p->root, Side::ui);
    p->sip = std::make_unique<VoiceClient>(p->root, Side::sip);
  }
  for (Phone* p : {&a_, &b_})
    if (!p->daemon->wait_ready(15s)) return fail("phone " + p->name + " did not start; see " + p->root + "/voiced.log");
  std::printf("phones: a %s (RTP port %u), b %s (RTP port %u)\n", a_.root.c_str(), a_.port, b_.root.c_str(), b_.port);
  return true;
}

bool Scenario::announce() {
  std::printf("the agents announce themselves:\n");
  for (Phone* p : {&a_, &b_}) {
    for (Side side : {Side::ui, Side::sip}) {
      std::printf("  %6.2f s  %s %-3s hello\n", since_start_s(), p->name.c_str(), side == Side::ui ? "ui" : "sip");
      VoiceClient& c = side == Side::ui ? *p->ui : *p->sip;
      if (!c.hello(5000)) return fail(p->name + ": " + c.error());
    }
  }
  // The daemons attach the SIP agents' event FIFOs after a pause of a second.
  return pause(1500ms);
}

// Plays the call in real time and notes when each thing happened. The timestamps are taken next to
// the commands they describe; measure() cuts the recordings by them and draw() places its marks
// with them.
bool Scenario::call() {
  const std::string codec = o_.codec;
  std::printf("a dials b:\n");
  const std::string ch = std::to_string(kCall);
  if (!send(a_, Side::ui, {"create", ch}) || !send(a_, Side::ui, {"route", ch, "--in", "handset-in", "--out", "handset"}))
    return false;
  // Taken before the command is sent, so the mark covers the whole tone, whatever the sending
  // takes.
  const int64_t dial_ns = now_ns();
  if (!send(a_, Side::ui, {"tone", ch, "--type", "dial", "--duration", "300"}) || !pause(1500ms)) return false;
  if (!send(a_, Side::ui, {"tone", ch, "--type", "stop"})) return false;  // the first key of the number
  mark(1, dial_ns, now_ns(), "dial tone");
  if (!pause(500ms)) return false;

  std::printf("b rings, a hears ringback:\n");
  // While ringing, b has no microphone in the channel and plays to the loudspeaker; the route is
  // switched to the handset once b answers.
  if (!send(b_, Side::sip, {"create", ch}) || !send(b_, Side::ui, {"route", ch, "--in", "null", "--out", "speaker"}))
    return false;
  // Starts both b's ring and a's ringback in the picture; each ends with its own stop command.
  const int64_t ring_ns = now_ns();
  if (!send(b_, Side::ui, {"tone-name", ch, "--name", "Classic", "--duration", "300"}) ||
      !send(a_, Side::ui, {"tone", ch, "--type", "ringback", "--duration", "600"}) || !pause(3000ms))
    return false;

  std::printf("b answers:\n");
  if (!send(b_, Side::ui, {"tone", ch, "--type", "stop"})) return false;
  mark(3, ring_ns, now_ns(), "ring (loudspeaker)");
  if (!send(a_, Side::ui, {"tone", ch, "--type", "stop"})) return false;
  mark(1, ring_ns, now_ns(), "ringback");
  for (Phone* p : {&a_, &b_}) {
    // Both phones get the codec before either gets its RTP or SRTP command.
    if (!send(*p, Side::sip, {"codec", ch, "--codec", codec})) return false;
  }
  if (!send(b_, Side::ui, {"route", ch, "--in", "handset-in", "--out", "handset"})) return false;
  for (Phone* p : {&a_, &b_}) {
    // The two sets of ports mirror each other: with a on 20000 and b on 20002, a sends to 20002
    // and b sends to 20000.
    const Phone& far = p == &a_ ? b_ : a_;
    RtpParams r;
    r.channel = kCall;
    r.local_port = p->port;
    r.remote_port = far.port;
    r.remote_ip = "127.0.0.1";
    r.payload_type = static_cast<uint32_t>(payload_type_);
    const std::string fields = " " + ch + " --local-port " + std::to_string(p->port) + " --remote 127.0.0.1" +
                               " --remote-port " + std::to_string(far.port) + " --codec " + codec;
    if (o_.srtp) {
      // Fresh keys for the call, each phone's sending key being the other's receiving key; never
      // printed.
      if (!keys_ready_) {
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(reinterpret_cast<char*>(keys_.data()), static_cast<std::streamsize>(keys_.size()));
        if (!random) return fail("cannot read /dev/urandom for the SRTP keys");
        keys_ready_ = true;
      }
      const auto key_a = std::span<const uint8_t, kSrtpKeyBytes>(keys_.data(), kSrtpKeyBytes);
      const auto key_b = std::span<const uint8_t, kSrtpKeyBytes>(keys_.data() + kSrtpKeyBytes, kSrtpKeyBytes);
      // The first key is the phone's own sending key and the second its receiving key, hence the
      // swap for b.
      const auto payload = p == &a_ ? srtp_payload(r, key_a, key_b) : srtp_payload(r, key_b, key_a);
      if (!send_request(*p, Side::sip, CMD_SRTP, payload, " srtp" + fields + " --local-key … --remote-key …"))
        return false;
    } else {
      if (!send_request(*p, Side::sip, CMD_RTP, rtp_payload(r), " rtp" + fields)) return false;
    }
  }
  // Both phones have their payloads by now and nothing later reads the array.
  if (keys_ready_) voiced::secure_wipe(keys_.data(), keys_.size());
  // Speech time counts from here, when both directions have been set up.
  speech_from_ns_ = now_ns();
  const auto speech = std::chrono::milliseconds(o_.seconds * 1000);
  // At least 2.5 s of speech come before the key: 10 s gives 5 s, while 2 s gives 2.5 s and so
  // makes the call longer than asked.
  const auto before_key = std::max<std::chrono::milliseconds>(speech / 2, 2500ms);
  std::printf("talking (%d s):\n", o_.seconds);
  // The user presses the key, and b starts the file, in a pause of their own talker: a DTMF
  // digit is played into the far end's receiver over the voice it gets, and a digit buried in loud
  // speech is one no detector (or listener) can be sure of.
  if (!pause(before_key) || !pause_until_quiet(a_, std::chrono::milliseconds(200))) return false;
  // Taken after the wait for a gap, as measure() cuts from 100 ms before this moment to 500 ms
  // after it.
  key_ns_ = now_ns();
  if (!send(a_, Side::ui, {"dtmf", ch, "--key", std::string(1, kKey)})) return false;
  mark(0, key_ns_, key_ns_, std::string("key ") + kKey + " pressed");
  // The 150 ms is only the width drawn in the picture; detection does not use it.
  mark(3, key_ns_, key_ns_ + 150'000'000, std::string("DTMF ") + kKey);
  // The 600 ms keeps the file clear of the span that measure() cuts out around the key.
  if (!pause(600ms) || !pause_until_quiet(b_, std::chrono::milliseconds(300))) return false;
  file_from_ns_ = now_ns();
  if (!send(b_, Side::ui, {"play", ch, file_path_, "--to", "net", "--report"})) return false;
  // A missing event does not fail the call; whether the file arrived is judged from the tone in
  // a's recording.
  const auto ended = b_.ui->wait_event(8, 3000);
  // Never earlier than the file's own length after its start: an event after 200 ms still gives an
  // end at 500 ms.
  file_to_ns_ = std::max(now_ns(), file_from_ns_ + int64_t{kFileMs} * 1'000'000);
  if (ended) events_.push_back("b ui: " + format_event(*ended));
  mark(2, file_from_ns_, file_from_ns_, "file played to a");
  mark(1, file_from_ns_, file_from_ns_ + int64_t{kFileMs} * 1'000'000, "voice file from b");
  // The call lasts for the requested seconds or until 1.2 s after the file, whichever is later.
  // measure() listens for the tone until 1 s after the file, so that window stays inside the call.
  const int64_t end_ns = std::max(speech_from_ns_ + o_.seconds * int64_t{1'000'000'000}, file_to_ns_ + 1'200'000'000);
  // If the end has already passed, the time is negative and pause() returns at once.
  if (!pause(std::chrono::milliseconds((end_ns - now_ns()) / 1'000'000))) return false;
  speech_to_ns_ = now_ns();
  mark(-1, speech_from_ns_, speech_to_ns_, "call");
  return true;
}

// Both channels are freed before either daemon is told to quit. Waiting for both exits matters,
// because measure() then reads recordings and traces that nobody is still writing.
bool Scenario::hang_up() {
  std::printf("hang-up:\n");
  const std::string ch = std::to_string(kCall);
  for (Phone* p : {&a_, &b_})
    if (!send(*p, Side::ui, {"free", ch})) return false;
  for (Phone* p : {&a_, &b_})
    if (!send(*p, Side::sip, {"quit"})) return false;
  for (Phone* p : {&a_, &b_})
    if (!p->daemon->wait_exit(5s)) return fail("phone " + p->name + " did not quit; see " + p->root + "/voiced.log");
  return true;
}

// Turns the recordings and traces into the report. Each recording starts with its own simulator,
// so every comparison needs that phone's start time to line the two up on the common clock.
std::optional<CallReport> Scenario::measure() {
  CallReport r;
  r.codec = o_.codec;
  r.srtp = o_.srtp;
  r.seconds = o_.seconds;
  r.key_sent = kKey;
  r.file_ms = kFileMs;
  // The call's time only: the caller's DSP channel also runs during dial tone and ringback.
  const TraceWindow call{speech_from_ns_, speech_to_ns_};
  const auto ta = summarize_trace_file(a_.root + "/sim/dsp-trace.jsonl", call);
  const auto tb = summarize_trace_file(b_.root + "/sim/dsp-trace.jsonl", call);
  // Without a start time a file's samples cannot be placed on the clock, so the measurement ends
  // here instead of giving wrong delays.
  if (!ta || !tb || ta->start_ns == 0 || tb->start_ns == 0) {
    fail("the simulators' traces are missing or have no start line");
    return std::nullopt;
  }
  a_start_ns_ = ta->start_ns;
  b_start_ns_ = tb->start_ns;
  auto totals = [](const TraceSummary& t) {
    const auto it = t.channels.find(0);
    // A trace without this channel gives zero packets, which leaves the judgement to the report.
    return it == t.channels.end() ? PacketTotals{} : it->second;
  };
  // One phone's totals cover both what it sent and what it received, so they serve as sender of
  // one direction and receiver of the other.
  r.a_to_b.sender = r.b_to_a.receiver = totals(*ta);
  r.b_to_a.sender = r.a_to_b.receiver = totals(*tb);

  const auto mic_a = sim::read_wav_8k(a_.root + "/sim/mic-handset.wav");
  const auto mic_b = sim::read_wav_8k(b_.root + "/sim/mic-handset.wav");
  const auto heard_a = sim::read_wav_8k(a_.root + "/sim/out-handset.wav");
  const auto heard_b = sim::read_wav_8k(b_.root + "/sim/out-handset.wav");
  if (!mic_a || !mic_b || !heard_a || !heard_b) {
    fail("a microphone or receiver file is missing under " + a_.root + "/sim or " + b_.root + "/sim");
    return std::nullopt;
  }
  // Leave the key, the file and the silence around them out of the speech comparison.
  const std::array<TimeSpan, 2> skip = {TimeSpan{key_ns_ - 100'000'000, key_ns_ + 500'000'000},
                                         TimeSpan{file_from_ns_ - 100'000'000, file_to_ns_ + 1'000'000'000}};
  // Trims the edges of the call: 10 s of speech is compared from 0.3 s to 9.9 s, less the spans in
  // skip.
  const int64_t from = speech_from_ns_ + 300'000'000, to = speech_to_ns_ - 100'000'000;
  // The result replaces the whole direction, so the packet totals set above are copied into it
  // first. The talker's microphone is the reference and the far receiver is what is compared with
  // it.
  r.a_to_b = [&] {
    DirectionReport d = compare_speech(*mic_a, a_start_ns_, *heard_b, b_start_ns_, from, to, skip);
    d.sender = r.a_to_b.sender;
    d.receiver = r.a_to_b.receiver;
    return d;
  }();
  r.b_to_a = [&] {
    DirectionReport d = compare_speech(*mic_b, b_start_ns_, *heard_a, a_start_ns_, from, to, skip);
    d.sender = r.b_to_a.sender;
    d.receiver = r.b_to_a.receiver;
    return d;
  }();
  // Searches b's whole recording and not just the moment of the key, so a digit repeated or
  // falsely detected elsewhere shows up too.
  r.keys_detected = analysis::detect_dtmf(*heard_b);
  // Interleaved with b's speech, the file's frames take longer to play than the file lasts.
  r.file_heard_ms = tone_heard_ms(*heard_a, a_start_ns_, file_from_ns_, file_to_ns_ + 1'000'000'000, kFileToneHz);
  return r;
}

// Runs argv with its output in `log`; the exit status, or -1 when it could not run.
int run_program(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Appends, so that the output of the matplotlib checks and of the plot script all ends up in
    // one log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    // execvp wants non-const pointers; they point into argv's strings, which stay alive until the
    // exec.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  // A signal such as Ctrl-C can interrupt the wait; trying again keeps the child from being left
  // unreaped.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal gives -1, and one that could not be executed gives 127, so both
  // differ from success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A missing picture does not fail the demo: every early return leaves a note in the report
// instead. Must follow measure(), which sets the start times used for the time axis.
void Scenario::draw(CallReport& report) {
  const fs::path out = fs::path(a_.root).parent_path();
  // The script named in the options wins, then the path built into the program, then the one
  // installed relative to voicectl.
  std::string script = o_.plot_script;
  if (script.empty()) {
#ifdef VOICED_PLOT_SCRIPT
    if (::access(VOICED_PLOT_SCRIPT, R_OK) == 0) script = VOICED_PLOT_SCRIPT;
#endif
    const std::string installed = exe_dir(o_.voicectl) + "/../share/voiced/plot_call.py";
    if (script.empty() && ::access(installed.c_str(), R_OK) == 0) script = installed;
  }
  if (script.empty()) {
    report.picture_note = "no picture: tools/plot_call.py was not found";
    return;
  }
  // Debian's python3 first: that is where python3-matplotlib installs.
  const std::string log = (out / "plot.log").string();
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    // Importing the module tests the interpreter and matplotlib together; an interpreter that is
    // missing fails the same way and the next one is tried.
    if (run_program({candidate, "-c", "import matplotlib"}, log) == 0) {
      python = candidate;
      break;
    }
  }
  if (python.empty()) {
    report.picture_note = "no picture: python3-matplotlib is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  // Everything the picture needs, on the time axis of phone a's files (0 = its daemon's start).
  auto at = [&](int64_t ns) { return static_cast<double>(ns - a_start_ns_) / 1e9; };
  std::ostringstream j;
  j << "{\"title\":" << json_string("voicectl demo: " + o_.codec + (o_.srtp ? " with SRTP" : "") + ", " +
                                    std::to_string(o_.seconds) + " s")
    << ",\"tracks\":[";
  const struct {
    std::string label, path;
    int64_t start_ns;
  } tracks[] = {{"a microphone", a_.root + "/sim/mic-handset.wav", a_start_ns_},
                {"a receiver", a_.root + "/sim/out-handset.wav", a_start_ns_},
                {"b microphone", b_.root + "/sim/mic-handset.wav", b_start_ns_},
                {"b receiver", b_.root + "/sim/out-handset.wav", b_start_ns_}};
  for (size_t i = 0; i < std::size(tracks); ++i) {
    // Even entries are microphones, whose short files the simulator loops; the receivers are
    // recordings that run once.
    j << (i ? "," : "") << "{\"label\":" << json_string(tracks[i].label) << ",\"wav\":" << json_string(tracks[i].path)
      << ",\"start_s\":" << at(tracks[i].start_ns) << ",\"loop\":" << (i % 2 == 0 ? "true" : "false") << "}";
  }
  // b's ring goes to the loudspeaker and not the handset, so that recording is laid over b's
  // receiver track.
  j << "],\"overlays\":[{\"track\":3,\"label\":\"b loudspeaker\",\"wav\":" << json_string(b_.root + "/sim/out-speaker.wav")
    << ",\"start_s\":" << at(b_start_ns_) << "}],\"end_s\":" << at(speech_to_ns_) + 0.5 << ",\"marks\":[";
  for (size_t i = 0; i < marks_.size(); ++i) {
    j << (i ? "," : "") << "{\"track\":" << marks_[i].track << ",\"from_s\":" << at(marks_[i].from_ns)
      << ",\"to_s\":" << at(marks_[i].to_ns) << ",\"label\":" << json_string(marks_[i].label) << "}";
  }
  j << "]}\n";
  const std::string marks = (out / "picture.json").string();
  const std::string png = (out / "call.png").string();
  {
    // The stream closes at the end of this block, so the file is complete before the script opens
    // it.
    std::ofstream f(marks);
    f << j.str();
  }
  // Success needs both a zero exit status and a readable picture.
  if (run_program({python, script, marks, png}, log) != 0 || ::access(png.c_str(), R_OK) != 0) {
    report.picture_note = "no picture: the plot script failed; see " + log;
    return;
  }
  report.picture = png;
}

// Returns the exit status: 1 when a step fails or the report lists a problem, otherwise 0.
int Scenario::run() {
  std::printf("voicectl demo: %s%s, %d s of speech, in %s\n", o_.codec.c_str(), o_.srtp ? " with SRTP" : "",
              o_.seconds, o_.out.c_str());
  // The chain stops at the first false; that step has already printed its reason.
  if (!prepare() || !start_phones() || !announce() || !call() || !hang_up()) return 1;
  auto report = measure();
  if (!report) return 1;
  // Comes before the report is formatted, because it fills in the picture's path or the note.
  draw(*report);
  const std::string out = fs::path(a_.root).parent_path().string();
  // G.711 keeps the waveform closely, so 0.9 is asked of it; the other codecs alter it more and
  // need only 0.6.
  const double min_similarity = payload_type_ == 0 || payload_type_ == 8 ? 0.9 : 0.6;
  const auto problems = report_problems(*report, min_similarity);
  std::string text = format_report(*report);
  std::printf("\nevents the agents received:\n");
  for (const std::string& e : events_) std::printf("  %s\n", e.c_str());
  std::printf("\n%s\n", text.c_str());
  {
    // Both files are written before the verdict, so they are there to look at when the demo fails.
    // Each temporary stream closes at the end of its statement.
    std::ofstream(out + "/report.txt") << text;
    std::ofstream(out + "/report.json") << report_json(*report) << "\n";
  }
  if (!report->picture.empty())
    std::printf("picture:   %s\n", report->picture.c_str());
  else
    std::printf("%s\n", report->picture_note.c_str());
  std::printf("report:    %s/report.txt (and report.json)\n", out.c_str());
  std::printf("listen:    %s/sim/out-handset.wav (what a heard), %s/sim/out-handset.wav (what b heard)\n",
              a_.root.c_str(), b_.root.c_str());
  std::printf("logs:      %s/voiced.log, %s/voiced.log; traces: %s/*/sim/dsp-trace.jsonl\n", a_.root.c_str(),
              b_.root.c_str(), out.c_str());
  // Problems go to stderr, apart from the report on stdout, and turn the exit status into 1.
  if (!problems.empty()) {
    for (const std::string& p : problems) std::fprintf(stderr, "voicectl: demo: %s\n", p.c_str());
    return 1;
  }
  std::printf("verdict:   audio crossed both ways, the key was heard once, the file was heard\n");
  return 0;
}

}  // namespace

// Leaving this function destroys the scenario, which stops any daemon still running after a failed
// step or a stop request.
int run_demo(const DemoOptions& options, const volatile std::sig_atomic_t& stop) {
  Scenario scenario(options, stop);
  return scenario.run();
}
#endif

}  // namespace voiced::client
