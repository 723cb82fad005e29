/*
 * Splits the command line into global options and a command, then dispatches it. Some commands
 * have their own runner here, which parses the remaining words, fills an options struct and hands
 * it to a loop or a writer. Other commands go through parse_command and a VoiceClient. The runners
 * that wait install signal handlers shortly before waiting, and those handlers only set a flag
 * that is handed to the loops. Bad arguments end in usage_error and status 2, reported before the
 * daemon is contacted.
 */
#include "client/cli.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <span>
#include <string_view>
#include <vector>

#include "client/command_parser.h"
#include "client/demo_scenario.h"
#include "client/event_listener.h"
#include "client/provision.h"
#include "client/status_view.h"
#include "client/voice_client.h"

namespace voiced::client {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Set by SIGINT and SIGTERM; `listen` and `companion` leave their loop when they see it.
volatile std::sig_atomic_t g_stop_requested = 0;

// A handler may interrupt the program at any point, so it does no more than this store;
// sig_atomic_t makes the store indivisible.
void on_stop_signal(int) { g_stop_requested = 1; }

// Until this runs, SIGINT and SIGTERM keep the action the process started with, so Ctrl-C normally
// ends a command that is still parsing or connecting. From here on the signal no longer kills the
// process, and whatever runs next has to check the flag.
void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting poll() returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// `rest` keeps the command name at index 0, which is why the runners start reading at 1. `wait_ms`
// 0 means no waiting was asked for.
struct Globals {
  std::string root;
  Side side = Side::ui;
  int wait_ms = 0;
  bool help = false;
  std::vector<std::string> rest;  // the command and its fields
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "voicectl: %s (voicectl --help lists the commands)\n", message.c_str());
  return kExitUsage;
}

// --root, --as and --wait-ms may stand anywhere; everything else is the command's.
std::optional<std::string> split_globals(int argc, char** argv, Globals& g) {
  // Returns the message of the first bad option, or nothing on success. A global is taken even
  // after the command name, so `play --help` asks for the general help, and a repeated option
  // overrides the earlier one.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Three outcomes: nothing when `arg` is another option, false when the value is missing, true
    // with the value in `out`. `--root /x` moves i on to the next word, while `--root=/x` leaves
    // it. The check for `=` right after the name keeps `--rootdir` from matching.
    auto value_of = [&](std::string_view name, std::string& out) -> std::optional<bool> {
      if (arg == name) {
        if (i + 1 >= argc) return false;
        out = argv[++i];
        return true;
      }
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        out = std::string(arg.substr(name.size() + 1));
        return true;
      }
      return std::nullopt;
    };
    std::string value;
    if (arg == "--help" || arg == "-h") {
      g.help = true;
    } else if (auto r = value_of("--root", value)) {
      if (!*r) return "--root needs a directory";
      g.root = value;
    } else if (auto r = value_of("--as", value)) {
      if (!*r || (value != "ui" && value != "sip")) return "--as takes ui or sip";
      g.side = value == "ui" ? Side::ui : Side::sip;
    } else if (auto r = value_of("--wait-ms", value)) {
      auto ms = *r ? parse_i32(value) : std::nullopt;
      if (!ms || *ms < 0) return "--wait-ms takes a number of milliseconds";
      g.wait_ms = *ms;
    } else {
      g.rest.emplace_back(arg);
    }
  }
  return std::nullopt;
}

std::string self_path() {
  std::vector<char> buf(4096);
  // readlink adds no terminating NUL, so the string is built from the returned length; a failure
  // returns -1 and gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

int run_provision(const Globals& g) {
  ProvisionOptions options;
  for (size_t i = 1; i < g.rest.size(); ++i) {
    const std::string& arg = g.rest[i];
    if (arg == "--g722") {
      options.g722 = true;
    } else if (arg == "--companions") {
      options.companions = true;
    } else if (arg.rfind("--", 0) == 0) {
      return usage_error("provision: unknown option " + arg);
    } else if (options.root.empty()) {
      // The first plain word becomes ROOT, a second one is refused. The global --root is not
      // consulted here.
      options.root = arg;
    } else {
      return usage_error("provision: expected one ROOT directory");
    }
  }
  if (options.root.empty()) return usage_error("provision: expected a ROOT directory");
  options.voicectl_path = self_path();
  std::string error;
  if (!provision_root(options, &error)) {
    std::fprintf(stderr, "voicectl: provision: %s\n", error.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int run_events(const Globals& g, bool companion) {
  ListenOptions options;
  options.root = g.root;
  options.side = g.side;
  options.heartbeat = companion && g.side == Side::sip;
  if (g.wait_ms > 0) options.hello_wait_ms = g.wait_ms;
  const std::string& name = g.rest[0];
  for (size_t i = 1; i < g.rest.size(); ++i) {
    std::string_view arg = g.rest[i];
    // For `listen`, --log falls through to the error below, as does a --log that is the last word.
    if (companion && arg == "--log" && i + 1 < g.rest.size()) {
      options.log_path = g.rest[++i];
    } else if (companion && arg.rfind("--log=", 0) == 0) {
      options.log_path = std::string(arg.substr(6));
    } else {
      return usage_error(name + ": unexpected '" + std::string(arg) + "'");
    }
  }
  if (companion && options.log_path.empty()) {
    options.log_path = Paths(g.root)(g.side == Side::ui ? "/tmp/ui-events.log" : "/tmp/sip-events.log");
  }
  install_stop_handlers();
  return run_listener(options, g_stop_requested);
}

int run_status_watch(const Globals& g) {
  WatchOptions options;
  options.root = g.root;
  for (size_t i = 1; i < g.rest.size(); ++i) {
    std::string_view arg = g.rest[i];
    std::string name(arg), value;
    // `--count=10` splits at the first `=`; otherwise the following word is the value. That word
    // is taken before the name is checked, so a lone unknown word is reported as needing a value.
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < g.rest.size()) {
      value = g.rest[++i];
    } else {
      return usage_error("watch: " + name + " needs a value");
    }
    const std::optional<int32_t> number = parse_i32(value);
    if (name == "--count") {
      if (!number || *number < 1) return usage_error("watch: --count takes a number of lines from 1");
      options.count = *number;
    } else if (name == "--interval-ms") {
      // The same bounds are written out in voicectl_usage; change them together.
      if (!number || *number < 100 || *number > 60000)
        return usage_error("watch: --interval-ms takes 100 to 60000 milliseconds");
      options.interval_ms = *number;
    } else {
      return usage_error("watch: unknown option " + name);
    }
  }
  install_stop_handlers();
  return run_watch(options, g_stop_requested);
}

// 2500 ms becomes 2 s and 500000000 ns. When a signal cuts the sleep short, nanosleep stores the
// time left in ts and the loop resumes it unless a stop was requested. ms must not be negative,
// because nanosleep would refuse it each time round; build_hello rejects such a value.
void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && !g_stop_requested) {
  }
}

int run_command(const Globals& g) {
  // Parsing comes first, so a bad field is reported before a client exists. parse_command leaves
  // either a request or an error.
  ParseResult parsed = parse_command(g.rest);
  if (!parsed.request) return usage_error(parsed.error);
  const CommandRequest& request = *parsed.request;
  VoiceClient client(g.root, g.side);
  // hello has its own client call in place of connect and send; of the parsed request only hold_ms
  // is used. The client object stays alive through the sleep and is destroyed on return.
  if (g.rest[0] == "hello") {
    if (!client.hello(g.wait_ms)) {
      std::fprintf(stderr, "voicectl: %s\n", client.error().c_str());
      return kExitFailed;
    }
    install_stop_handlers();
    sleep_ms(request.hold_ms);
    return kExitOk;
  }
  if (!client.connect(g.wait_ms) || !client.send(request.code, request.payload)) {
    std::fprintf(stderr, "voicectl: %s\n", client.error().c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int run_demo_command(const Globals& g) {
  std::string error;
  auto options = parse_demo_args(std::span(g.rest).subspan(1), &error);
  if (!options) return usage_error(error);
  if (!g.root.empty() || g.side != Side::ui) return usage_error("demo: makes its own phones; --root and --as do not apply");
  options->voicectl = self_path();
  install_stop_handlers();
  return run_demo(*options, g_stop_requested);
}

}  // namespace

std::string voicectl_usage() {
  return "usage: voicectl [--root DIR] [--as ui|sip] [--wait-ms MS] COMMAND [FIELDS...]\n"
         "\n"
         "Sends one command to voiced over its FIFOs, as the UI agent (--as ui, the default: ROOT/tmp/U2D.fifo)\n"
         "or as the SIP user agent (--as sip: ROOT/tmp/S2D.fifo). --root DIR is the daemon's root (default:\n"
         "none, the phone's own /tmp). --wait-ms MS waits that long for the daemon's FIFO (default 0).\n"
         "Channel numbers are positional, every other field is an option --NAME VALUE.\n"
         "\n"
         "Commands:\n" +
         command_help() +
         "\n"
         "Companion side:\n"
         "  listen\n"
         "      announce with command 1 and print each event as \"HH:MM:SS.mmm event channel=N code=C name=NAME\" until stopped\n"
         "      e.g. voicectl --root /tmp/phone1 --as ui listen\n"
         "  companion [--log FILE]\n"
         "      a stand-in agent: announce, append each event to FILE (default ROOT/tmp/ui-events.log or\n"
         "      sip-events.log), send the heartbeat every 2 s as the SIP side; ends on SIGTERM/SIGINT or\n"
         "      when the daemon's FIFOs are gone\n"
         "      e.g. voicectl --root /tmp/phone1 --as sip companion --log /tmp/phone1/tmp/sip-events.log\n"
         "  watch [--count N] [--interval-ms MS]\n"
         "      print what the daemon is doing once a second (or every MS ms, 100 to 60000) until stopped or\n"
         "      N looks: per channel its DSP channel, codec, route in>out, RTP state and ports, packets in and\n"
         "      out, SRTP on/off, and the paging state; \"idle (no channel)\" or \"daemon not running\" otherwise.\n"
         "      Reads ROOT/tmp/voiced.status, which the daemon rewrites every second while it has a channel\n"
         "      or a paging; exit status 1 when the daemon was not running at the last look\n"
         "      e.g. voicectl --root /tmp/phone1 watch --count 10\n"
         "  provision ROOT [--g722] [--companions]\n"
         "      write firmware images, settings, linp.cfg, the platform environment and the simulated\n"
         "      microphones under ROOT; --companions adds phone/bin/kelvui and phone/bin/linphonec\n"
         "      e.g. voicectl provision /tmp/phone1 --companions\n" +
         demo_help() +
         "\n"
         "Exit status: 0 done, 1 the daemon could not be reached (or a file not written), 2 bad arguments.\n";
}

int run_voicectl(int argc, char** argv) {
  Globals g;
  if (auto error = split_globals(argc, argv, g)) return usage_error(*error);
  // Option errors were already returned above, so --help does not hide a bad --wait-ms. Help is
  // tested before the empty-command check because `voicectl --help` has no command.
  if (g.help || (!g.rest.empty() && g.rest[0] == "help")) {
    std::fputs(voicectl_usage().c_str(), stdout);
    return kExitOk;
  }
  if (g.rest.empty()) return usage_error("no command given");
  const std::string& command = g.rest[0];
  if (command == "provision") return run_provision(g);
  if (command == "demo") return run_demo_command(g);
  if (command == "listen") return run_events(g, false);
  if (command == "companion") return run_events(g, true);
  if (command == "watch") return run_status_watch(g);
  // Names not listed above go to the command table, which also reports unknown ones.
  return run_command(g);
}

}  // namespace voiced::client
