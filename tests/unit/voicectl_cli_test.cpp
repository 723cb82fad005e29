// voicectl's command line: each command name and its fields to a code and payload, refusals
// with exit status 2, and the files `provision` lays out under a root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "client/cli.h"
#include "client/command_parser.h"
#include "client/payloads.h"
#include "client/provision.h"
#include "config/rtp_reorder_setting.h"
#include "config/voice_settings.h"
#include "control/command_codes.h"
#include "daemon_process.h"
#include "platform/sim/firmware_image.h"
#include "platform/sim/voice_codec.h"
#include "platform/sim/wav_file.h"

namespace voiced::client {
namespace {

using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

// Arguments as typed after the program name, with the request they must become. Most payloads are
// built with the same helper functions a caller would use, so these rows check the parser's choice
// of values and not the byte layout. The raw rows with code 50 and 104 spell out their bytes
// instead.
struct ParseCase {
  Args args;
  uint32_t code;
  Bytes payload;
};

// The values that rtp_fields below spells as options: pcma is payload type 8, --frames sets
// pack_num and --dtmf-pt sets rfc2833_pt. Change both together, or the rtp and srtp rows stop
// matching.
RtpParams rtp_example() {
  RtpParams p;
  p.channel = 1;
  p.local_port = 5004;
  p.remote_ip = "127.0.0.1";
  p.remote_port = 5006;
  p.payload_type = 8;
  p.tos = 3;
  p.pack_num = 2;
  p.rfc2833_pt = 101;
  return p;
}

// Thirty consecutive byte values, the length of one SRTP key argument here. Starting at 0 gives 00
// to 1d, and starting at 0x80 gives 80 to 9d, which match the hex strings in the tests.
Bytes key_bytes(uint8_t first) {
  Bytes k(30);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

TEST(VoicectlParse, EveryCommandByName) {
  // Everything after the command name, kept apart because rtp and srtp take the same fields and
  // srtp only adds its two keys.
  const Args rtp_fields = {"1",    "--local-port", "5004", "--remote", "127.0.0.1", "--remote-port", "5006", "--codec",
                           "pcma", "--tos",        "3",    "--frames", "2",         "--dtmf-pt",     "101"};
  Args rtp = {"rtp"};
  rtp.insert(rtp.end(), rtp_fields.begin(), rtp_fields.end());
  Args srtp_hex = {"srtp"};
  srtp_hex.insert(srtp_hex.end(), rtp_fields.begin(), rtp_fields.end());
  srtp_hex.insert(srtp_hex.end(), {"--local-key", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d",
                                   "--remote-key", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d"});
  // Both keys are named variables because the spans below only point at their bytes. The two
  // ranges do not overlap, so a swap of the local and remote key would change the payload.
  Bytes local = key_bytes(0), remote = key_bytes(0x80);
  const Bytes srtp_expected = srtp_payload(rtp_example(), std::span<const uint8_t, 30>(local.data(), 30),
                                           std::span<const uint8_t, 30>(remote.data(), 30));

  // The rows also fix the parser's defaults and translations. Directions may be names or numbers,
  // and options may be written "--in mic" or "--in=mic". A gain without --kind uses 2, and a play
  // without --times runs once. Several files are each wrapped in parentheses, while a single file
  // is passed bare. Note that netsend is inverted: "off" sends 1 and "on" sends 0.
  const ParseCase cases[] = {
      {{"hello"}, CMD_HELLO, {}},
      {{"create", "7"}, CMD_CREATE, channel_payload(7)},
      {{"route", "1", "--in", "handset-in", "--out", "handset"}, CMD_ROUTE, route_payload(1, 7, 1)},
      {{"route", "2", "--in=mic", "--out=speaker"}, CMD_ROUTE, route_payload(2, 4, 2)},
      {{"route", "2", "--in", "8", "--out", "null"}, CMD_ROUTE, route_payload(2, 8, 8)},
      {{"codec", "1", "--codec", "g729"}, CMD_CODEC, codec_payload(1, 18)},
      {{"tone", "1", "--type", "dial", "--duration", "100"}, CMD_TONE, tone_payload(1, 1, 0, 100, '\0')},
      {{"tone", "1", "--type", "stop"}, CMD_TONE, tone_payload(1, 20, 0, 0, '\0')},
      {{"tone", "1", "--type", "dtmf", "--duration", "1", "--digit", "#", "--route", "net"},
       CMD_TONE,
       tone_payload(1, 10, 1, 1, '#')},
      {{"gain", "1", "--step", "up"}, CMD_GAIN, gain_payload(1, 2, 1)},
      {{"gain", "1", "--step", "standby", "--kind", "3"}, CMD_GAIN, gain_payload(1, 3, 0)},
      {rtp, CMD_RTP, rtp_payload(rtp_example())},
      {{"rtp", "1", "--local-port", "5004", "--remote", "127.0.0.1", "--remote-port", "5006"},
       CMD_RTP,
       [] {
         // Only the codec and TOS differ from the example when the optional fields are left out.
         // The frame count 2 and DTMF payload type 101 stay, so this row also fixes those two as
         // defaults.
         RtpParams p = rtp_example();
         p.payload_type = 0;
         p.tos = 0;
         return rtp_payload(p);
       }()},
      {srtp_hex, CMD_SRTP, srtp_expected},
      {{"rtp-send", "1", "--send", "on"}, CMD_RTP_SEND_ON, channel_payload(1)},
      {{"rtp-send", "1", "--send", "off"}, CMD_RTP_SEND_OFF, channel_payload(1)},
      {{"dtmf", "3", "--key", "*"}, CMD_DTMF, dtmf_payload(3, '*')},
      {{"play", "1", "/a.wav", "/b.wav", "--to", "net", "--times", "3", "--report"},
       CMD_PLAY,
       play_payload({1, kPlayToNetwork, 3, 1, "(/a.wav)(/b.wav)"})},
      {{"play", "1", "/a.wav"}, CMD_PLAY, play_payload({1, kPlayLocal, 1, 0, "/a.wav"})},
      {{"play-url", "2", "http://h/x.mp3", "--report"},
       CMD_PLAY_URL,
       play_url_payload({2, kPlayLocal, 1, 1, "http://h/x.mp3"})},
      {{"record", "1", "/tmp/r.raw", "--source", "mic", "--seconds", "5"},
       CMD_RECORD,
       record_payload(1, kRecordFromMic, 5, "/tmp/r.raw")},
      {{"stop", "1"}, CMD_STOP, channel_payload(1)},
      {{"free", "1"}, CMD_FREE, channel_payload(1)},
      {{"conf", "1", "2"}, CMD_CONF, conf_payload(1, 2)},
      {{"conf-stop", "1", "2"}, CMD_CONF_STOP, conf_payload(1, 2)},
      {{"netsend", "1", "--send", "off"}, CMD_NET_SEND, net_send_payload(1, 1)},
      {{"netsend", "1", "--send", "on"}, CMD_NET_SEND, net_send_payload(1, 0)},
      {{"tone-name", "1", "--name", "Classic", "--duration", "50"},
       CMD_TONE_BYNAME,
       tone_byname_payload(1, "Classic", 50)},
      {{"page-attach", "4"}, CMD_PAGE_ATTACH, channel_payload(4)},
      {{"page-codec", "4"}, CMD_PAGE_CODEC, channel_payload(4)},
      {{"heartbeat"}, CMD_HEARTBEAT, {}},
      {{"restart-sip"}, CMD_RESTART_SIP, {}},
      {{"restart-sip", "--short"}, CMD_RESTART_SIP_SHORT, {}},
      {{"quit"}, CMD_QUIT, {}},
      {{"reboot"}, CMD_REBOOT, {}},
      {{"raw", "50", "07 00 00 00"}, 50, {7, 0, 0, 0}},
      {{"raw", "3", "07:00:00:00"}, CMD_CREATE, channel_payload(7)},
      {{"raw", "104"}, 104, {}},
  };
  for (const ParseCase& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // Names the failing row in every message below, since all rows share the same source lines.
    SCOPED_TRACE(line);
    ParseResult r = parse_command(c.args);
    // The request is dereferenced next, so this has to be an ASSERT. It leaves the whole test, and
    // the rows after a refused one are then not run.
    ASSERT_TRUE(r.request) << r.error;
    EXPECT_EQ(r.request->code, c.code);
    EXPECT_EQ(r.request->payload, c.payload);
  }
}

// A key is accepted as 60 hex digits or 40 base64 characters, both of which make 30 bytes. The
// refused ones are a string that is far too short, 60 letters that are not hex and would be 45
// bytes as base64, and a string of the right length with one character outside the alphabet.
TEST(VoicectlParse, SrtpKeysInHexOrBase64) {
  auto from_hex = parse_srtp_key("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d");
  ASSERT_TRUE(from_hex);
  EXPECT_EQ(*from_hex, key_bytes(0));
  // The same 30 bytes in base64, as SDP's inline keys carry them.
  auto from_base64 = parse_srtp_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd");
  ASSERT_TRUE(from_base64);
  EXPECT_EQ(*from_base64, key_bytes(0));
  EXPECT_FALSE(parse_srtp_key("0001"));
  EXPECT_FALSE(parse_srtp_key(std::string(60, 'g')));
  EXPECT_FALSE(parse_srtp_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw!"));
}

// Only a part of the message is compared, so the wording around it may change without touching the
// row.
struct RefusalCase {
  Args args;
  const char* message_part;
};

// Each refusal must leave the request empty and explain itself without a line break. The numeric
// rows sit just outside their ranges where there is one: TOS 6 for 0..5, frames 0 and 9 for 1..8,
// and payload type 128 for 0..127. A tone name of 36 characters is one too many, and a single hex
// digit is refused because it is only half a byte.
TEST(VoicectlParse, BadFieldsAreRefusedWithOneLine) {
  const RefusalCase cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"create"}, "create: expected a channel number"},
      {{"create", "x"}, "create: bad channel number 'x'"},
      {{"create", "-1"}, "bad channel number '-1'"},
      {{"create", "1", "2"}, "expected a channel number"},
      {{"route", "1", "--in", "sideways", "--out", "handset"}, "route: unknown direction 'sideways'"},
      {{"route", "1", "--in", "mic"}, "route: --out is required"},
      {{"route", "1", "--in"}, "--in needs a value"},
      {{"route", "1", "--colour", "red"}, "unknown option --colour"},
      {{"codec", "1", "--codec", "opus"}, "unknown codec 'opus'"},
      {{"tone", "1", "--type", "dial"}, "--duration is required"},
      {{"tone", "1", "--type", "dtmf", "--duration", "1"}, "--digit is required"},
      {{"tone", "1", "--type", "dtmf", "--duration", "1", "--digit", "12"}, "--digit must be one character"},
      {{"gain", "1", "--step", "louder"}, "unknown step 'louder'"},
      {{"rtp", "1", "--remote", "127.0.0.1", "--remote-port", "5006"}, "--local-port is required"},
      {{"rtp", "1", "--local-port", "70000", "--remote", "127.0.0.1", "--remote-port", "5006"}, "port number"},
      {{"rtp", "1", "--local-port", "5004", "--remote", "1234567890.123456", "--remote-port", "5006"},
       "at most 15 characters"},
      {{"rtp", "1", "--local-port", "5004", "--remote", "127.0.0.1", "--remote-port", "5006", "--tos", "6"},
       "--tos must be a TOS level 0..5"},
      {{"rtp", "1", "--local-port", "5004", "--remote", "127.0.0.1", "--remote-port", "5006", "--frames", "0"},
       "--frames must be a frame count 1..8"},
      {{"rtp", "1", "--local-port", "5004", "--remote", "127.0.0.1", "--remote-port", "5006", "--frames", "9"},
       "--frames must be a frame count 1..8"},
      {{"rtp", "1", "--local-port", "5004", "--remote", "127.0.0.1", "--remote-port", "5006", "--dtmf-pt", "128"},
       "--dtmf-pt must be a payload type 0..127"},
      {{"srtp", "1", "--local-port", "5004", "--remote", "127.0.0.1", "--remote-port", "5006", "--local-key", "00",
        "--remote-key", "00"},
       "--local-key must be 30 bytes"},
      {{"dtmf", "1"}, "--key is required"},
      {{"play", "1"}, "a channel number and one or more files"},
      {{"play-url", "1", "a", "b"}, "a channel number and a URL"},
      {{"record", "1", "/tmp/x", "--source", "mic"}, "--seconds is required"},
      {{"record", "1", "/tmp/x", "--source", "mic", "--seconds", "five"}, "--seconds must be a number"},
      {{"conf", "1"}, "two channel numbers"},
      {{"netsend", "1", "--send", "maybe"}, "unknown switch 'maybe'"},
      {{"tone-name", "1", "--name", std::string(36, 'n'), "--duration", "5"}, "shorter than 36 characters"},
      {{"heartbeat", "now"}, "expected no fields"},
      {{"raw", "x"}, "bad command code 'x'"},
      {{"raw", "3", "0"}, "bad payload hex '0'"},
      {{"hello", "--hold-ms", "-5"}, "--hold-ms must not be negative"},
  };
  for (const RefusalCase& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ParseResult r = parse_command(c.args);
    EXPECT_FALSE(r.request);
    // The error text is streamed on failure, so a changed message can be read straight from the
    // test output.
    EXPECT_NE(r.error.find(c.message_part), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

// Calls the command line entry point in-process, with an argv shaped like the one main receives.
// The arguments are taken by value because argv needs writable strings that live until the call
// returns.
int run(Args args) {
  std::vector<char*> argv;
  // The program name has to go in before any pointer is collected, since inserting into the vector
  // moves the strings and would leave earlier pointers dangling.
  args.insert(args.begin(), "voicectl");
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The count comes from args and not from argv, which is one longer because of its closing null
  // pointer.
  return run_voicectl(static_cast<int>(args.size()), argv.data());
}

// Status 2 means the command line itself was refused, 1 means a well-formed command could not be
// carried out, and 0 is success. Most rows fail before any daemon is needed; the "create" row is
// valid, and fails only because nothing runs under the fresh root.
TEST(VoicectlRun, ExitStatus) {
  test::TempRoot root("voicectl");
  // Capturing spans all the runs, so their output collects in two strings. The checks further down
  // therefore search for text instead of comparing whole outputs.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"--as", "phone", "create", "1"}), 2);
  EXPECT_EQ(run({"--root"}), 2);
  EXPECT_EQ(run({"--root", root.path(), "route", "1"}), 2);
  EXPECT_EQ(run({"provision"}), 2);
  EXPECT_EQ(run({"provision", root.path(), "--colour"}), 2);
  EXPECT_EQ(run({"listen", "--log", "x"}), 2);
  EXPECT_EQ(run({"demo", "--seconds", "1"}), 2);
  EXPECT_EQ(run({"demo", "--codec", "opus"}), 2);
  EXPECT_EQ(run({"--root", root.path(), "demo"}), 2) << "the demo makes its own phones";
  EXPECT_EQ(run({"--root", root.path(), "create", "1"}), 1) << "no daemon under this root";
  EXPECT_EQ(run({"--help"}), 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("voicectl: --as takes ui or sip"), std::string::npos);
  EXPECT_NE(err.find("voicectl: route: --in is required"), std::string::npos);
  EXPECT_NE(err.find("voicectl: demo: --seconds must be a number of seconds 2..600"), std::string::npos);
  // A new command has to be added here as well as to the help text, which must give each name an
  // indented usage line and an example.
  for (const char* name :
       {"hello",       "create",    "route",   "codec",     "tone",        "gain",       "rtp",
        "srtp",        "dtmf",      "play",    "play-url",  "record",      "stop",       "free",
        "conf",        "conf-stop", "netsend", "tone-name", "page-attach", "page-codec", "heartbeat",
        "restart-sip", "quit",      "reboot",  "raw",       "listen",      "companion",  "provision",
        "demo"}) {
    const std::string n = name;
    // The name must be followed by a space or a newline, otherwise "play" would be satisfied by
    // "play-url" and "conf" by "conf-stop".
    EXPECT_TRUE(std::regex_search(out, std::regex("\n  " + n + "( |\n)"))) << "usage of " << n;
    // Excluding newlines between "voicectl" and the name keeps the match within one example line,
    // while still allowing options such as --root before the command.
    EXPECT_TRUE(std::regex_search(out, std::regex("e\\.g\\. voicectl[^\n]* " + n + "( |\n)"))) << "example of " << n;
  }
}

// Every test gets an empty root of its own, and at() turns a path relative to it into a full one.
class Provisioned : public testing::Test {
 protected:
  std::string at(const std::string& rel) { return root_ / rel; }
  test::TempRoot root_{"provision"};
};

TEST_F(Provisioned, LaysOutEverythingTheSimPlatformReads) {
  // The two flags switch on G.722 and the companion scripts, in that order. The last field is the
  // program those scripts start.
  ProvisionOptions o{root_.path(), true, true, "/opt/voiced/bin/voicectl"};
  std::string error;
  ASSERT_TRUE(provision_root(o, &error)) << error;

  // The images without G.722 run G.723.1 and G.729 instead; all run G.711.
  const std::vector<int> without_g722{sim::kCoderPcmu, sim::kCoderPcma, sim::kCoderG7231, sim::kCoderG729};
  const std::vector<int> with_g722{sim::kCoderPcmu, sim::kCoderPcma, sim::kCoderG722};
  const std::pair<const char*, std::vector<int>> images[] = {{"phone/bin/494002ce3.580.08", without_g722},
                                                             {"phone/bin/494004ce3.560.11", without_g722},
                                                             {"phone/bin/494002ce8.560.11", with_g722}};
  for (const auto& [image, coders] : images) {
    std::string text = test::read_file(at(image));
    // The simulator's functions take bytes, while the file was read as a string. The span only
    // views that string, so text has to stay alive for both checks.
    const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(sim::check_firmware_image(bytes), sim::kDownloadBooted) << image;
    // Vector comparison includes the order, so the coders must be reported in the sequence listed
    // above.
    EXPECT_EQ(sim::firmware_coders(bytes), coders) << image;
  }
  EXPECT_EQ(test::read_file(at("tmp/linp.cfg")), "enable_g722=1\n");
  EXPECT_NE(test::read_file(at("proc/avalanche/env")).find("HANDSET_TYPE="), std::string::npos);
  std::string brocast = test::read_file(at("phone/etc/config/voice.cfg"));
  for (const char* line : {"[BROCAST]", "BROCAST_MODE=0", "BROCAST_PORT=50000", "BROCAST_ADDR=224.0.0.50", "RTP_REORDER=0"})
    EXPECT_NE(brocast.find(line), std::string::npos) << line;
  // Reads the same file through the configuration code, so RTP_REORDER=0 must also be understood
  // as off and not merely be present as text.
  EXPECT_FALSE(ReadRtpReorderSetting(at("phone/etc/config/voice.cfg"))) << "written off";

  for (const char* mic : {"sim/mic-handset.wav", "sim/mic-handsfree.wav", "sim/mic-headset.wav"}) {
    auto samples = sim::read_wav_8k(at(mic));
    ASSERT_TRUE(samples) << mic;
    // 80000 samples at 8 kHz are ten seconds of sound for each microphone.
    EXPECT_EQ(samples->size(), 80000u) << mic;
  }
  // The handset and headset recordings must differ, so that what is heard can tell which
  // microphone was open. Both files were already read successfully in the loop above, which is why
  // the results are dereferenced directly.
  EXPECT_NE(*sim::read_wav_8k(at("sim/mic-handset.wav")), *sim::read_wav_8k(at("sim/mic-headset.wav")));

  // Each script stands in the place of one companion program and differs only in the side it
  // passes to --as and in the name of its log.
  for (auto [name, side] : {std::pair{"phone/bin/kelvui", "ui"}, std::pair{"phone/bin/linphonec", "sip"}}) {
    struct stat st {};
    ASSERT_EQ(stat(at(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << name;
    std::string script = test::read_file(at(name));
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the script begins with the interpreter line.
    EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
    // The single quotes keep a path with spaces as one argument, and exec replaces the shell, so
    // the started process keeps the script's process id.
    EXPECT_NE(script.find("exec '/opt/voiced/bin/voicectl' --root '" + root_.path() + "' --as " + side +
                          " companion --log '" + root_.path() + "/tmp/" + side + "-events.log'"),
              std::string::npos)
        << script;
  }
}

// The written settings file must agree with the built-in defaults in the fields sampled here and
// add two ring tones in slots 0 and 1. It also shows that the error pointer may be null when
// provisioning succeeds.
TEST_F(Provisioned, DefaultVoiceSettingsGiveTwoPlayableRingTones) {
  ASSERT_TRUE(provision_root({root_.path(), false, false, ""}, nullptr));
  EXPECT_EQ(test::read_file(at("tmp/linp.cfg")), "enable_g722=0\n");
  EXPECT_FALSE(test::file_exists(at("phone/bin/linphonec"))) << "no companions unless asked";

  voice_data_t defaults, read;
  InitVOICE_Global_data(defaults);
  // Reading prints every piece of the file to standard output; capturing it keeps the test log
  // readable, and the text is dropped afterwards.
  testing::internal::CaptureStdout();
  ASSERT_EQ(ReadVOICE_Global_Data(read, at("phone/vset/Voice_global.cfg")), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read.busy_tone.high_freq, defaults.busy_tone.high_freq);
  EXPECT_EQ(read.ringback_tone.cad_on, defaults.ringback_tone.cad_on);
  EXPECT_EQ(read.dial_tone.low_freq, defaults.dial_tone.low_freq);
  EXPECT_EQ(read.handset_out_gain, defaults.handset_out_gain);
  EXPECT_EQ(read.mic_analog_in_gain, defaults.mic_analog_in_gain);
  const char* names[] = {"Classic", "Chirp"};
  for (int n = 0; n < 2; ++n) {
    const user_def_ring_t& ring = read.user_def_ring[n];
    EXPECT_STREQ(ring.name.data(), names[n]);
    EXPECT_GE(ring.freq1, 300) << "the DSP only gets ring tones of 300 Hz and above";
    EXPECT_GE(ring.freq2, 300);
    // The first on and off times must both be above 0, so that the ring tone has a sound and a
    // pause.
    EXPECT_GT(ring.cadence[0], 0);
    EXPECT_GT(ring.cadence[1], 0);
  }
  // The slot after the last provisioned ring tone must still be empty, as the defaults leave it.
  EXPECT_EQ(read.user_def_ring[2].name[0], '\0');
}

// Provisioning must not write through a link that leads out of the root. The link is tried first
// in place of a directory and then in place of a file.
TEST_F(Provisioned, RefusesSymbolicLinksAndAnEmptyRoot) {
  test::TempRoot elsewhere("provision-target");
  ASSERT_EQ(symlink(elsewhere.path().c_str(), at("tmp").c_str()), 0);
  std::string error;
  EXPECT_FALSE(provision_root({root_.path(), false, false, ""}, &error));
  EXPECT_NE(error.find("tmp is a symbolic link"), std::string::npos) << error;
  // The refusal has to come before anything is written through the link, so the target directory
  // must still be empty.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  ASSERT_EQ(unlink(at("tmp").c_str()), 0);
  ASSERT_EQ(mkdir(at("tmp").c_str(), 0755), 0);
  // The link points to a file that does not exist yet. Simply opening it for writing would create
  // that file in the other directory, which the check after the call would notice.
  ASSERT_EQ(symlink((elsewhere / "stolen").c_str(), at("tmp/linp.cfg").c_str()), 0);
  EXPECT_FALSE(provision_root({root_.path(), false, false, ""}, &error));
  EXPECT_FALSE(test::file_exists(elsewhere / "stolen"));

  EXPECT_FALSE(provision_root({"", false, false, ""}, &error));
  // With the link gone, the relative program path is the only reason left for the next call to
  // fail.
  ASSERT_EQ(unlink(at("tmp/linp.cfg").c_str()), 0);
  EXPECT_FALSE(provision_root({root_.path(), false, true, "relative/voicectl"}, &error))
      << "scripts need an absolute path";
}

}  // namespace
}  // namespace voiced::client
