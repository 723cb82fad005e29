/*
 * Turns the words of one command into a command code and payload bytes. parse_command looks the
 * first word up in a table and calls that entry's builder. Each builder sorts the words with
 * Fields, reads them through a Parser that remembers the first problem, and goes through finish(),
 * which yields a request only when nothing failed. Builders can therefore read on after an error
 * with placeholder values, and the order of their reads decides which message the user sees. The
 * same table feeds the help text.
 */
#include "client/command_parser.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>

#include "client/names.h"
#include "client/payloads.h"
#include "control/command_codes.h"
#include "rtp/srtp_key.h"

namespace voiced::client {
namespace {

// Also written as 2500 in the hello entry's help text below.
constexpr int kDefaultHelloHoldMs = 2500;  // covers the daemon's 1 s pause for the SIP side

// The words are shared with kToneRoutes but the numbers are not: "local" is 2 for playback and 0
// for a tone, so the tables cannot be merged.
constexpr std::array kPlayTargets{NamedValue{"local", 2}, NamedValue{"net", 1}};
constexpr std::array kToneRoutes{NamedValue{"local", 0}, NamedValue{"net", 1}};
constexpr std::array kRecordSources{NamedValue{"net", 1}, NamedValue{"mic", 2}};
constexpr std::array kGainSteps{NamedValue{"up", 1}, NamedValue{"down", -1}, NamedValue{"standby", 0}};
constexpr std::array kOnOff{NamedValue{"on", 1}, NamedValue{"off", 0}};

// The fields of one command: positional words and `--name value` options, checked against
// what the command accepts.
class Fields {
 public:
  // Sorts the words in one pass and stops at the first bad one. `value_options` take a value,
  // inline after `=` or as the next word; `flags` take none, so `--report=1` is refused as
  // unknown. The next word is taken as the value whatever it looks like, which lets `--step -1`
  // work. A repeated option keeps the last value.
  Fields(std::span<const std::string> args, std::initializer_list<std::string_view> value_options,
         std::initializer_list<std::string_view> flags = {}) {
    std::set<std::string_view> takes_value(value_options), is_flag(flags);
    for (size_t i = 0; i < args.size(); ++i) {
      std::string_view arg = args[i];
      // Anything without a leading `--` is positional, and so is a bare `--`.
      if (arg.size() < 3 || arg.substr(0, 2) != "--") {
        positional_.emplace_back(arg);
        continue;
      }
      std::string_view name = arg.substr(2), value;
      bool inline_value = false;
      // Splits at the first `=`, so a value may contain further ones: `--name=a=b` gives a=b.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inline_value = true;
      }
      if (is_flag.count(name) && !inline_value) {
        flags_.emplace(name);
      } else if (takes_value.count(name)) {
        if (!inline_value) {
          if (i + 1 >= args.size()) {
            fail("--" + std::string(name) + " needs a value");
            return;
          }
          value = args[++i];
        }
        options_[std::string(name)] = std::string(value);
      } else {
        fail("unknown option --" + std::string(name));
        return;
      }
    }
  }

  const std::string& error() const { return error_; }
  const std::vector<std::string>& positional() const { return positional_; }
  bool flag(std::string_view name) const { return flags_.count(std::string(name)) != 0; }
  const std::string* option(std::string_view name) const {
    auto it = options_.find(std::string(name));
    return it == options_.end() ? nullptr : &it->second;
  }

 private:
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
  std::set<std::string> flags_;
  std::string error_;
};

// Collects the first problem; every getter returns a harmless value after one.
class Parser {
 public:
  // Keeps a reference to `fields` and a view of `command`, so both must outlive the parser; in the
  // builders they are the local above and args[0]. An error from Fields becomes the first problem
  // here, ahead of anything the getters find.
  Parser(std::string_view command, const Fields& fields) : command_(command), fields_(fields) {
    if (!fields.error().empty()) fail(fields.error());
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Later problems are dropped, since they are often consequences of the first: `create` alone
  // reports "create: expected a channel number" and not the bad empty number that channel(0) meets
  // afterwards.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::string(command_) + ": " + message;
  }

  void expect_positional(size_t min, size_t max, std::string_view what) {
    size_t n = fields_.positional().size();
    if (n < min || n > max) fail("expected " + std::string(what));
  }
  // Returns a reference, so an index past the end needs an object that lives on: the static empty
  // string.
  const std::string& positional(size_t i) const {
    static const std::string empty;
    return i < fields_.positional().size() ? fields_.positional()[i] : empty;
  }
  uint32_t channel(size_t i) {
    auto v = parse_u32(positional(i));
    if (!v) fail("bad channel number '" + positional(i) + "'");
    return v.value_or(0);
  }

  bool has(std::string_view name) const { return fields_.option(name) != nullptr; }
  bool flag(std::string_view name) const { return fields_.flag(name); }
  std::string text(std::string_view name, std::optional<std::string> fallback = std::nullopt) {
    if (const std::string* v = fields_.option(name)) return *v;
    if (!fallback) fail("--" + std::string(name) + " is required");
    return fallback.value_or("");
  }
  int32_t named(std::string_view name, std::span<const NamedValue> table, std::string_view what,
                std::optional<int32_t> fallback = std::nullopt) {
    const std::string* v = fields_.option(name);
    if (!v) {
      if (!fallback) fail("--" + std::string(name) + " is required");
      return fallback.value_or(0);
    }
    auto value = lookup_value(table, *v);
    if (!value) fail("unknown " + std::string(what) + " '" + *v + "' (" + table_choices(table) + " or a number)");
    return value.value_or(0);
  }
  int32_t integer(std::string_view name, std::optional<int32_t> fallback = std::nullopt) {
    const std::string* v = fields_.option(name);
    if (!v) {
      if (!fallback) fail("--" + std::string(name) + " is required");
      return fallback.value_or(0);
    }
    auto value = parse_i32(*v);
    if (!value) fail("--" + std::string(name) + " must be a number, not '" + *v + "'");
    return value.value_or(0);
  }
  int32_t ranged(std::string_view name, int32_t fallback, int32_t lo, int32_t hi, std::string_view what) {
    int32_t v = integer(name, fallback);
    // Both ends are allowed. After an earlier error v may be a placeholder 0, so the range is not
    // judged then. A value out of range is still returned, and finish() discards what is built
    // from it.
    if (ok() && (v < lo || v > hi))
      fail("--" + std::string(name) + " must be " + std::string(what) + " " + std::to_string(lo) + ".." +
           std::to_string(hi));
    return v;
  }
  uint32_t port(std::string_view name) {
    int32_t v = integer(name);
    if (ok() && (v < 0 || v > 65535)) fail("--" + std::string(name) + " must be a port number 0..65535");
    // -1 converts to 4294967295 here, but the error recorded above keeps it from being sent.
    return static_cast<uint32_t>(v);
  }

 private:
  std::string_view command_;
  const Fields& fields_;
  std::string error_;
};

using Builder = std::optional<CommandRequest> (*)(std::span<const std::string> args, std::string& error);

// One row of the command table. `usage`, `what` and `example` are printed by command_help; `build`
// gets the whole word list with the command name at args[0].
struct CommandEntry {
  std::string_view name;
  std::string_view usage;
  std::string_view example;
  std::string_view what;
  Builder build;
};

// An error wins over the payload. The payload argument is evaluated before this check, so a
// payload function written in the call runs even after a failed read; builders such as build_rtp
// guard it with p.ok().
std::optional<CommandRequest> finish(Parser& p, std::string& error, uint32_t code, std::vector<uint8_t> payload) {
  if (!p.ok()) {
    error = p.error();
    return std::nullopt;
  }
  return CommandRequest{code, std::move(payload), 0};
}

// The code is a template parameter so that each command gets its own function with the plain
// Builder signature. args must hold at least the command name, or subspan(1) would be invalid;
// parse_command returns early on an empty list.
template <uint32_t Code>
std::optional<CommandRequest> no_fields(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {});
  Parser p(args[0], f);
  p.expect_positional(0, 0, "no fields");
  return finish(p, error, Code, {});
}

template <uint32_t Code>
std::optional<CommandRequest> one_channel(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  return finish(p, error, Code, channel_payload(p.channel(0)));
}

template <uint32_t Code>
std::optional<CommandRequest> two_channels(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {});
  Parser p(args[0], f);
  p.expect_positional(2, 2, "two channel numbers");
  // The declaration fixes the order of the reads; as two function arguments they could run in
  // either order, and with them the choice of error message.
  uint32_t a = p.channel(0), b = p.channel(1);
  return finish(p, error, Code, conf_payload(a, b));
}

std::optional<CommandRequest> build_hello(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"hold-ms"});
  Parser p(args[0], f);
  p.expect_positional(0, 0, "no positional fields");
  int32_t hold = p.integer("hold-ms", kDefaultHelloHoldMs);
  if (p.ok() && hold < 0) p.fail("--hold-ms must not be negative");
  // The hold time is no part of the payload: it travels beside it in the request for run_command
  // to sleep on. `request` is empty after an error, hence the test.
  auto request = finish(p, error, CMD_HELLO, {});
  if (request) request->hold_ms = hold;
  return request;
}

std::optional<CommandRequest> build_route(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"in", "out"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  int32_t in = p.named("in", direction_names(), "direction");
  int32_t out = p.named("out", direction_names(), "direction");
  return finish(p, error, CMD_ROUTE, route_payload(ch, in, out));
}

std::optional<CommandRequest> build_codec(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"codec"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  int32_t pt = p.named("codec", codec_names(), "codec");
  return finish(p, error, CMD_CODEC, codec_payload(ch, pt));
}

// Returns the fallback only when the option is absent; with no fallback the option is required.
// `--key 12` and `--key=` both fail, the empty one returning NUL.
char single_char(Parser& p, std::string_view option, std::optional<char> fallback = std::nullopt) {
  if (!p.has(option) && fallback) return *fallback;
  std::string v = p.text(option);
  if (p.ok() && v.size() != 1) p.fail("--" + std::string(option) + " must be one character");
  return v.empty() ? '\0' : v[0];
}

std::optional<CommandRequest> build_tone(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"type", "duration", "route", "digit"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  // Read first, because the type decides below whether --duration and --digit may be left out.
  int32_t type = p.named("type", tone_type_names(), "tone type");
  // Type "stop" needs no duration; any other type with duration 0 stops the tone as well.
  int32_t duration = p.integer("duration", type == 20 ? std::optional<int32_t>(0) : std::nullopt);
  int32_t route = p.named("route", kToneRoutes, "route", 0);
  // Type 10 is the one that needs a digit; for the others a missing digit is passed on as NUL.
  char digit = single_char(p, "digit", type == 10 ? std::nullopt : std::optional<char>('\0'));
  return finish(p, error, CMD_TONE, tone_payload(ch, type, route, duration, digit));
}

std::optional<CommandRequest> build_gain(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"step", "kind"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  int32_t step = p.named("step", kGainSteps, "step");
  int32_t kind = p.integer("kind", 2);
  return finish(p, error, CMD_GAIN, gain_payload(ch, kind, step));
}

// Reads the fields `rtp` and `srtp` have in common, so both commands apply the same limits and
// defaults. The defaults are repeated in the help text of the `rtp` entry. After an error the
// result holds placeholders and must not be encoded, which is why the callers test p.ok().
RtpParams rtp_fields(Parser& p) {
  RtpParams r;
  p.expect_positional(1, 1, "a channel number");
  r.channel = p.channel(0);
  r.local_port = p.port("local-port");
  r.remote_ip = p.text("remote");
  if (p.ok() && r.remote_ip.size() >= kRtpRemoteIpField)
    p.fail("--remote must be an IPv4 address of at most 15 characters");
  r.remote_port = p.port("remote-port");
  r.payload_type = static_cast<uint32_t>(p.named("codec", codec_names(), "codec", 0));
  // The daemon knows TOS levels 0..5, sends 1..8 frames a packet, and a payload type has 7 bits.
  r.tos = static_cast<uint32_t>(p.ranged("tos", 0, 0, 5, "a TOS level"));
  r.pack_num = static_cast<uint32_t>(p.ranged("frames", 2, 1, 8, "a frame count"));
  r.rfc2833_pt = static_cast<uint32_t>(p.ranged("dtmf-pt", 101, 0, 127, "a payload type"));
  return r;
}

std::optional<CommandRequest> build_rtp(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"local-port", "remote", "remote-port", "codec", "tos", "frames", "dtmf-pt"});
  Parser p(args[0], f);
  RtpParams r = rtp_fields(p);
  // rtp_payload runs only on checked fields: an over-long --remote must not reach its fixed-size
  // field.
  return finish(p, error, CMD_RTP, p.ok() ? rtp_payload(r) : std::vector<uint8_t>{});
}

std::optional<CommandRequest> build_srtp(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1),
           {"local-port", "remote", "remote-port", "codec", "tos", "frames", "dtmf-pt", "local-key", "remote-key"});
  Parser p(args[0], f);
  RtpParams r = rtp_fields(p);
  // Index 0 is the local key and 1 the remote one, in the order srtp_payload is given them. Each
  // entry stays empty until its text has parsed.
  std::optional<std::vector<uint8_t>> keys[2];
  const char* names[2] = {"local-key", "remote-key"};
  for (int i = 0; i < 2; ++i) {
    std::string text = p.text(names[i]);
    // Leaves before the key is parsed once something failed, as `text` may then be empty. After
    // the loop p.ok() therefore means both keys are present.
    if (!p.ok()) break;
    keys[i] = parse_srtp_key(text);
    // The message names the option and the accepted forms but does not repeat the text, which
    // would print key material.
    if (!keys[i]) p.fail(std::string("--") + names[i] + " must be 30 bytes: 60 hex digits or 40 base64 characters");
  }
  std::vector<uint8_t> payload;
  if (p.ok()) {
    // Both dereferences rely on the p.ok() test. The spans have a fixed length, so a vector with
    // fewer than kSrtpKeyBytes bytes would be read past its end.
    payload = srtp_payload(r, std::span<const uint8_t, kSrtpKeyBytes>(keys[0]->data(), kSrtpKeyBytes),
                           std::span<const uint8_t, kSrtpKeyBytes>(keys[1]->data(), kSrtpKeyBytes));
  }
  return finish(p, error, CMD_SRTP, std::move(payload));
}

std::optional<CommandRequest> build_rtp_send(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"send"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  int32_t on = p.named("send", kOnOff, "switch");
  return finish(p, error, on ? CMD_RTP_SEND_ON : CMD_RTP_SEND_OFF, channel_payload(ch));
}

std::optional<CommandRequest> build_dtmf(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"key"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  char key = single_char(p, "key");
  return finish(p, error, CMD_DTMF, dtmf_payload(ch, key));
}

// Shared by `play` and `play-url`, whose Fields must list `to`, `times` and `report`. The source
// is left to the caller, since one sends a list of files and the other a URL.
PlayParams play_fields(Parser& p) {
  PlayParams play;
  play.channel = p.channel(0);
  play.mode = static_cast<uint32_t>(p.named("to", kPlayTargets, "target", kPlayLocal));
  play.times = p.integer("times", 1);
  play.report_end = p.flag("report") ? 1 : 0;
  return play;
}

std::optional<CommandRequest> build_play(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"to", "times"}, {"report"});
  Parser p(args[0], f);
  p.expect_positional(2, SIZE_MAX, "a channel number and one or more files");
  PlayParams play = play_fields(p);
  // The guard matters for begin() + 1: with no positional word at all the list is empty and that
  // iterator would be invalid. For `play 1 a.wav b.wav` the files are the last two words.
  if (p.ok()) {
    std::vector<std::string> files(f.positional().begin() + 1, f.positional().end());
    play.source = play_list_text(files);
  }
  return finish(p, error, CMD_PLAY, play_payload(play));
}

std::optional<CommandRequest> build_play_url(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"to", "times"}, {"report"});
  Parser p(args[0], f);
  p.expect_positional(2, 2, "a channel number and a URL");
  PlayParams play = play_fields(p);
  play.source = p.positional(1);
  return finish(p, error, CMD_PLAY_URL, play_url_payload(play));
}

std::optional<CommandRequest> build_record(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"source", "seconds"});
  Parser p(args[0], f);
  p.expect_positional(2, 2, "a channel number and a file");
  uint32_t ch = p.channel(0);
  int32_t source = p.named("source", kRecordSources, "source");
  int32_t seconds = p.integer("seconds");
  return finish(p, error, CMD_RECORD, record_payload(ch, static_cast<uint32_t>(source), seconds, p.positional(1)));
}

std::optional<CommandRequest> build_netsend(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"send"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  int32_t on = p.named("send", kOnOff, "switch");
  // The record's flag says "stop sending".
  return finish(p, error, CMD_NET_SEND, net_send_payload(ch, on ? 0 : 1));
}

std::optional<CommandRequest> build_tone_name(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {"name", "duration"});
  Parser p(args[0], f);
  p.expect_positional(1, 1, "a channel number");
  uint32_t ch = p.channel(0);
  std::string name = p.text("name");
  int32_t duration = p.integer("duration");
  if (p.ok() && name.size() >= kToneNameField) p.fail("--name must be shorter than 36 characters");
  // The name goes into a fixed field, so the payload is built only after the length check passed.
  return finish(p, error, CMD_TONE_BYNAME, p.ok() ? tone_byname_payload(ch, name, duration) : std::vector<uint8_t>{});
}

std::optional<CommandRequest> build_restart_sip(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {}, {"short"});
  Parser p(args[0], f);
  p.expect_positional(0, 0, "no positional fields");
  return finish(p, error, p.flag("short") ? CMD_RESTART_SIP_SHORT : CMD_RESTART_SIP, {});
}

std::optional<CommandRequest> build_raw(std::span<const std::string> args, std::string& error) {
  Fields f(args.subspan(1), {});
  Parser p(args[0], f);
  // The hex is a single word, so bytes separated by spaces have to be quoted: `raw 3 "07 00 00
  // 00"`.
  p.expect_positional(1, 2, "a command code and optional payload hex");
  auto code = parse_u32(p.positional(0));
  if (p.ok() && !code) p.fail("bad command code '" + p.positional(0) + "'");
  // Starts as an empty payload, not as an empty optional, so that `raw 22` with no hex is valid.
  // An empty optional is left to mean that parse_hex refused the text.
  std::optional<std::vector<uint8_t>> payload = std::vector<uint8_t>{};
  if (p.ok() && f.positional().size() == 2) {
    payload = parse_hex(p.positional(1));
    if (!payload) p.fail("bad payload hex '" + p.positional(1) + "'");
  }
  return finish(p, error, code.value_or(0), payload.value_or(std::vector<uint8_t>{}));
}

// Searched from the top, so names must be unique, and printed in this order by command_help. The
// command numbers and defaults in the prose are typed by hand: they do not follow a change of a
// CMD_ constant or of a fallback in a builder. The examples are shown after a ready-made
// `voicectl` prefix with --root and --as, so they begin with the command name.
constexpr CommandEntry kCommands[] = {
    {"hello", "hello [--hold-ms MS]", "hello",
     "announce (command 1): open the event FIFO, send 1, keep it open MS ms (2500) for the daemon", build_hello},
    {"create", "create CH", "create 1", "create channel CH (command 3)", one_channel<CMD_CREATE>},
    {"route", "route CH --in DIR --out DIR", "route 1 --in handset-in --out handset",
     "route the channel's audio (command 4)", build_route},
    {"codec", "codec CH --codec CODEC", "codec 1 --codec g729", "set the negotiated codec (command 11)", build_codec},
    {"tone", "tone CH --type TONE --duration TENTHS [--route local|net] [--digit KEY]",
     "tone 1 --type dial --duration 100",
     "play a call-progress tone for TENTHS tenths of a second, 0 stops (command 12)", build_tone},
    {"gain", "gain CH --step up|down|standby|N [--kind N]", "gain 1 --step up",
     "change the output volume one level (command 13; kind 2)", build_gain},
    {"rtp", "rtp CH --local-port P --remote IP --remote-port P [--codec C] [--tos L] [--frames N] [--dtmf-pt PT]",
     "rtp 1 --local-port 5004 --remote 127.0.0.1 --remote-port 5006 --codec pcmu --tos 3 --frames 2 --dtmf-pt 101",
     "start or re-target the RTP session (command 17; defaults pcmu, tos 0, 2 frames, dtmf-pt 101)", build_rtp},
    {"srtp", "srtp CH <rtp fields> --local-key KEY --remote-key KEY",
     "srtp 1 --local-port 5004 --remote 127.0.0.1 --remote-port 5006 --local-key "
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d --remote-key "
     "WV3x7T8ioS8EYwCvt0RkvDbiGB1fmnpdAd7JNGWG",
     "start SRTP (command 103); KEY = 16-byte key + 14-byte salt as 60 hex digits or 40 base64 characters", build_srtp},
    {"rtp-send", "rtp-send CH --send on|off", "rtp-send 1 --send off",
     "allow RTP sending (command 14), or stop it and end the session (command 15)", build_rtp_send},
    {"dtmf", "dtmf CH --key KEY", "dtmf 1 --key 5", "send a key as RFC 2833 events (command 18)", build_dtmf},
    {"play", "play CH FILE... [--to local|net] [--times N] [--report]",
     "play 1 /phone/voice/welcome.wav --to local --times 1 --report",
     "play voice files (command 10); several files make a list", build_play},
    {"play-url", "play-url CH URL [--to local|net] [--times N] [--report]",
     "play-url 1 http://192.168.1.10/music.mp3 --to local", "play an MP3 stream (command 26)", build_play_url},
    {"record", "record CH FILE --source net|mic|N --seconds S", "record 1 /tmp/call.raw --source mic --seconds 5",
     "record one direction to a file (command 19)", build_record},
    {"stop", "stop CH", "stop 1", "stop tones and playback, back to the negotiated codec (command 8)",
     one_channel<CMD_STOP>},
    {"free", "free CH", "free 1", "release the channel (command 9)", one_channel<CMD_FREE>},
    {"conf", "conf CH1 CH2", "conf 1 2", "join two calls (command 16)", two_channels<CMD_CONF>},
    {"conf-stop", "conf-stop CH1 CH2", "conf-stop 1 2", "end the conference (command 25)", two_channels<CMD_CONF_STOP>},
    {"netsend", "netsend CH --send on|off", "netsend 1 --send off", "stop or resume sending voice (command 31)",
     build_netsend},
    {"tone-name", "tone-name CH --name NAME --duration TENTHS", "tone-name 1 --name Classic --duration 50",
     "play a ring tone by name (command 40)", build_tone_name},
    {"page-attach", "page-attach CH", "page-attach 1", "attach the channel to the paging receiver (command 100)",
     one_channel<CMD_PAGE_ATTACH>},
    {"page-codec", "page-codec CH", "page-codec 1", "give the channel the paging stream's codec (command 101)",
     one_channel<CMD_PAGE_CODEC>},
    {"heartbeat", "heartbeat", "heartbeat", "the SIP agent's heartbeat (command 24)", no_fields<CMD_HEARTBEAT>},
    {"restart-sip", "restart-sip [--short]", "restart-sip",
     "drop the SIP event FIFO and restart the SIP agent (command 23; --short: command 21)", build_restart_sip},
    {"quit", "quit", "quit", "leave the daemon once no channel is left (command 22)", no_fields<CMD_QUIT>},
    {"reboot", "reboot", "reboot", "reboot once no channel is left (command 102)", no_fields<CMD_REBOOT>},
    {"raw", "raw CODE [HEX]", "raw 3 07000000", "any command code with any payload bytes", build_raw},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Collects two digits per byte, `high` holding the first one or -1 between bytes. "07:00" gives 7
// and 0, "a b" and "070" fail for an unfinished byte, and an empty text gives an empty payload
// rather than an error.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a separator inside a byte
      continue;
    }
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> parse_srtp_key(std::string_view text) {
  // The daemon's own reader, so voicectl takes exactly the keys the daemon would.
  voiced::SrtpKeyBytes bytes{};
  // The qualifier picks the reader in voiced over this function, which has the same name.
  if (voiced::parse_srtp_key(text, bytes) != voiced::SrtpKeyParse::ok) return std::nullopt;
  std::vector<uint8_t> key(bytes.begin(), bytes.end());
  // The vector has to be filled first, since the wipe clears the array it is copied from. The copy
  // handed back belongs to the caller.
  voiced::secure_wipe(bytes.data(), bytes.size());
  return key;
}

// Fills either `request` or `error`. An empty list is refused up front, since the builders read
// args[0]. The name must match in full; there are no abbreviations.
ParseResult parse_command(std::span<const std::string> args) {
  ParseResult result;
  if (args.empty()) {
    result.error = "no command given";
    return result;
  }
  for (const CommandEntry& entry : kCommands) {
    if (entry.name != args[0]) continue;
    result.request = entry.build(args, result.error);
    return result;
  }
  result.error = "unknown command '" + args[0] + "'";
  return result;
}

std::string command_help() {
  std::string out;
  for (const CommandEntry& entry : kCommands) {
    out += "  " + std::string(entry.usage) + "\n      " + std::string(entry.what) +
           "\n      e.g. voicectl --root /tmp/phone1 --as ui " + std::string(entry.example) + "\n";
  }
  // The choices come from the tables the builders look names up in, so this line follows any
  // change to them.
  out += "  Names: DIR " + table_choices(direction_names()) + "; CODEC " + table_choices(codec_names()) + "; TONE " +
         table_choices(tone_type_names()) + "; a number is accepted for any of them.\n";
  return out;
}

}  // namespace voiced::client
