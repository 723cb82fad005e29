// The companion-side library: payload records byte for byte, the name tables, event assembly,
// and the client against this process playing the daemon's side of real FIFOs.
#include "client/voice_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "captured_stdout.h"
#include "control/command_codes.h"
#include "control/events.h"
#include "control/fifo_transport.h"
#include "core/main_struct.h"
#include "daemon_process.h"
#include "platform/paths.h"

namespace voiced::client {
namespace {

using Bytes = std::vector<uint8_t>;

// "01000000 07" -> bytes; blanks are for the reader.
Bytes hex(std::string_view text) {
  // Blanks are removed before pairing, so groups may be split anywhere. A single digit left at the
  // end is ignored, because the loop needs two digits for a byte.
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The size is checked against the daemon's constant and the content against literal bytes, so a
// change of layout shows up even if builder and constant change together.
struct PayloadCase {
  const char* name;
  Bytes built;
  uint32_t record_size;
  Bytes expected;
};

TEST(ClientPayloads, RecordsAreLaidOutAsTheDaemonReadsThem) {
  // Integers are 32-bit little-endian, so 18 becomes 12000000 and -1 becomes ffffffff. Records are
  // packed: the tone record is four integers and one character, 17 bytes with no padding, and the
  // DTMF record is 5.
  const PayloadCase cases[] = {
      {"create 7", channel_payload(7), kChannelOnlySize, hex("07000000")},
      {"route 1 handset-in -> handset", route_payload(1, 7, 1), kRouteSize, hex("01000000 07000000 01000000")},
      {"route with negative direction", route_payload(2, -1, 8), kRouteSize, hex("02000000 ffffffff 08000000")},
      {"codec g729", codec_payload(3, 18), kCodecSize, hex("03000000 12000000")},
      {"tone dial 10 s", tone_payload(1, 1, 0, 100, '\0'), kToneSize, hex("01000000 01000000 00000000 64000000 00")},
      {"tone dtmf '#' to the network", tone_payload(1, 10, 1, 1, '#'), kToneSize,
       hex("01000000 0a000000 01000000 01000000 23")},
      {"gain down", gain_payload(4, 2, -1), kGainSize, hex("04000000 02000000 ffffffff")},
      {"dtmf 5", dtmf_payload(9, '5'), kDtmfSize, hex("09000000 35")},
      {"conf 1 2", conf_payload(1, 2), kConfSize, hex("01000000 02000000")},
      {"netsend stop", net_send_payload(1, 1), kNetSendSize, hex("01000000 01000000")},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built.size(), c.record_size);
    EXPECT_EQ(c.built, c.expected);
  }
}

TEST(ClientPayloads, RtpAndSrtpRecords) {
  RtpParams p;
  p.channel = 1;
  p.remote_port = 5006;
  p.local_port = 5004;
  p.payload_type = 8;
  p.remote_ip = "192.168.100.200";  // 15 characters, the longest that fits
  p.tos = 3;
  p.pack_num = 2;
  p.rfc2833_pt = 101;
  Bytes rtp = rtp_payload(p);
  ASSERT_EQ(rtp.size(), kRtpDataSize);
  // The remote port precedes the local one in the record: 5006 is 0x138e and is stored as 8e13,
  // 5004 is 0x138c and is stored as 8c13.
  Bytes expected = hex("01000000 8e130000 8c130000 08000000");
  for (char c : p.remote_ip) expected.push_back(static_cast<uint8_t>(c));
  // The address field is 16 bytes, so 15 characters and the NUL fill it without padding. The whole
  // record is 16 + 16 + 12 = 44 bytes.
  expected.push_back(0);
  Bytes tail = hex("03000000 02000000 65000000");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(rtp, expected);

  // The two keys use separate value ranges, 0x00 to 0x1d and 0x80 to 0x9d, so swapping local and
  // remote or shifting a key by a byte would be noticed.
  std::array<uint8_t, 30> local{}, remote{};
  for (size_t i = 0; i < 30; ++i) {
    local[i] = static_cast<uint8_t>(i);
    remote[i] = static_cast<uint8_t>(0x80 + i);
  }
  Bytes srtp = srtp_payload(p, local, remote);
  ASSERT_EQ(srtp.size(), kSrtpDataSize);
  // The SRTP record starts with the plain RTP record, followed by 4 zero bytes at 44, the local
  // key at 48 and the remote key at 78, for a total of 108 bytes.
  EXPECT_EQ(Bytes(srtp.begin(), srtp.begin() + 44), rtp);
  EXPECT_EQ(Bytes(srtp.begin() + 44, srtp.begin() + 48), Bytes(4, 0));
  EXPECT_EQ(Bytes(srtp.begin() + 48, srtp.begin() + 78), Bytes(local.begin(), local.end()));
  EXPECT_EQ(Bytes(srtp.begin() + 78, srtp.end()), Bytes(remote.begin(), remote.end()));

  p.remote_ip = "192.168.100.2000";  // 16 characters leave no room for the NUL
  // An address that does not fit is refused with an empty result, not cut short, so callers must
  // check for empty before sending.
  EXPECT_TRUE(rtp_payload(p).empty());
  EXPECT_TRUE(srtp_payload(p, local, remote).empty());
}

TEST(ClientPayloads, ToneByNameKeepsTheNameInsideItsField) {
  // The name field is 36 bytes including its NUL, so 35 characters is the limit. The record is 4 +
  // 36 + 4 = 44 bytes and the duration begins at offset 40 whatever the length of the name.
  const std::string longest(35, 'x');
  Bytes ok = tone_byname_payload(2, longest, 50);
  ASSERT_EQ(ok.size(), kToneByNameSize);
  EXPECT_EQ(std::string(ok.begin() + 4, ok.begin() + 39), longest);
  EXPECT_EQ(ok[39], 0) << "NUL inside the 36-byte field";
  EXPECT_EQ(Bytes(ok.begin() + 40, ok.end()), hex("32000000"));
  EXPECT_EQ(tone_byname_payload(2, "Classic", 5), [] {
    Bytes b = hex("02000000");
    std::string name = "Classic";
    b.insert(b.end(), name.begin(), name.end());
    // Pads the channel and the 7-character name from 11 to 40 bytes with zeros, which pins down
    // that the unused part of the field is cleared.
    b.resize(40, 0);
    Bytes d = hex("05000000");
    b.insert(b.end(), d.begin(), d.end());
    return b;
  }());
  EXPECT_TRUE(tone_byname_payload(2, std::string(36, 'x'), 50).empty());
}

TEST(ClientPayloads, PlayAndRecordRecordsEndWithTheirText) {
  const std::vector<std::string> two = {"/a.wav", "/b.wav"};
  // Parentheses appear only when there is more than one file; a single path is sent bare.
  EXPECT_EQ(play_list_text(two), "(/a.wav)(/b.wav)");
  EXPECT_EQ(play_list_text(std::vector<std::string>{"/one.wav"}), "/one.wav");

  // The record has no fixed size: four integers, then the text and its NUL. Here that is 16 + 16 +
  // 1 = 33 bytes.
  PlayParams play{1, kPlayToNetwork, 3, 1, "(/a.wav)(/b.wav)"};
  Bytes expected = hex("01000000 01000000 03000000 01000000");
  for (char c : play.source) expected.push_back(static_cast<uint8_t>(c));
  expected.push_back(0);
  EXPECT_EQ(play_payload(play), expected);
  EXPECT_EQ(play_url_payload(play), expected) << "command 26 has the same layout";

  Bytes rec = record_payload(4, kRecordFromMic, 5, "/tmp/r.raw");
  Bytes rec_expected = hex("04000000 02000000 05000000");
  for (char c : std::string("/tmp/r.raw")) rec_expected.push_back(static_cast<uint8_t>(c));
  rec_expected.push_back(0);
  EXPECT_EQ(rec, rec_expected);
}

TEST(ClientPayloads, FramesCarryTheHeaderOfTheProtocol) {
  // The header is three 32-bit words: the command, a zero word and the payload length. The
  // heartbeat has no payload and length 0, while create carries 4 bytes.
  EXPECT_EQ(encode_frame(CMD_HEARTBEAT), hex("18000000 00000000 00000000"));
  EXPECT_EQ(encode_frame(CMD_CREATE, channel_payload(7)), hex("03000000 00000000 04000000 07000000"));
}

// The lookup is a function pointer so that all three name tables share one list of cases; an empty
// expected value means the text must be refused.
struct NameCase {
  std::optional<int32_t> (*lookup)(std::string_view);
  const char* text;
  std::optional<int32_t> expected;
};

TEST(ClientNames, DirectionsCodecsAndToneTypes) {
  // Besides the names, the rows fix three rules: case is ignored, a plain number such as 97 or -1
  // is passed through even without a name, and text that is only partly a number, such as 12x, is
  // refused. user6 is the last user tone, so user7 finds nothing.
  const NameCase cases[] = {
      {direction_by_name, "none", 0},    {direction_by_name, "handset", 1},    {direction_by_name, "speaker", 2},
      {direction_by_name, "headset", 3}, {direction_by_name, "mic", 4},        {direction_by_name, "line", 5},
      {direction_by_name, "l-speak", 6}, {direction_by_name, "handset-in", 7}, {direction_by_name, "null", 8},
      {direction_by_name, "Handset", 1}, {direction_by_name, "-1", -1},        {direction_by_name, "sideways", {}},
      {codec_by_name, "pcmu", 0},        {codec_by_name, "g723", 4},           {codec_by_name, "pcma", 8},
      {codec_by_name, "g722", 9},        {codec_by_name, "G729", 18},          {codec_by_name, "97", 97},
      {codec_by_name, "opus", {}},       {tone_type_by_name, "dial", 1},       {tone_type_by_name, "ringback", 2},
      {tone_type_by_name, "busy", 3},    {tone_type_by_name, "beep", 4},       {tone_type_by_name, "ring1", 5},
      {tone_type_by_name, "ring2", 6},   {tone_type_by_name, "dtmf", 10},      {tone_type_by_name, "stop", 20},
      {tone_type_by_name, "user0", 40},  {tone_type_by_name, "user6", 46},     {tone_type_by_name, "user7", {}},
      {tone_type_by_name, "", {}},       {tone_type_by_name, "12x", {}},
  };
  for (const NameCase& c : cases) EXPECT_EQ(c.lookup(c.text), c.expected) << c.text;
}

Bytes event_frame(uint32_t channel, uint32_t code) {
  // The bytes come from the daemon's own Send_Event through a pipe, so the client's parser is
  // checked against the real encoder and not against a copy of the layout. The UniqueFd objects
  // own both ends; d2u_fd only borrows the write end.
  MainStruct ms;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  ms.d2u_fd = fds[1];
  Send_Event(ms, channel, code);
  Bytes out(64);
  out.resize(static_cast<size_t>(read(fds[0], out.data(), out.size())));
  return out;
}

TEST(ClientEvents, AssembledFromPiecesWhateverTheSplit) {
  const Bytes frame = event_frame(2, kEventToneEnd);
  ASSERT_EQ(frame.size(), 38u);
  // The cuts fall inside the 12-byte header, exactly at its end, one byte into the body and one
  // byte before the end of the 38-byte frame. Until the last byte arrives, next must return
  // nothing and keep what it has.
  for (size_t cut : {1u, 5u, 12u, 13u, 37u}) {
    EventAssembler a;
    a.feed(std::span(frame).first(cut));
    EXPECT_FALSE(a.next()) << cut;
    a.feed(std::span(frame).subspan(cut));
    auto e = a.next();
    ASSERT_TRUE(e) << cut;
    EXPECT_EQ(e->channel, 2u);
    EXPECT_EQ(e->code, kEventToneEnd);
    EXPECT_EQ(e->data_length, 0);
    EXPECT_EQ(a.buffered(), 0u);
  }
}

TEST(ClientEvents, NonEventFramesAreSkippedAndABadLengthDropsTheRest) {
  EventAssembler a;
  Bytes stream = encode_frame(CMD_HEARTBEAT);
  Bytes ev = event_frame(0, kEventPagingStart);
  stream.insert(stream.end(), ev.begin(), ev.end());
  a.feed(stream);
  auto e = a.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, kEventPagingStart);

  // The header claims a length of 0xffffffff. With an unusable length the start of the next frame
  // cannot be found, so the assembler reports itself broken and empties its buffer instead of
  // waiting for more data.
  Bytes bad = hex("03000000 00000000 ffffffff 01020304");
  a.feed(bad);
  EXPECT_FALSE(a.next());
  EXPECT_TRUE(a.broken());
  EXPECT_EQ(a.buffered(), 0u);
}

TEST(ClientEvents, PrintedAsOneLine) {
  // The data part is printed only when there are bytes, as two hex digits each. A code without a
  // known name, such as 9 below, loses the name part but still prints its number.
  EXPECT_EQ(format_event(Event{3, 8, 0, {}}), "event channel=3 code=8 name=play-end");
  EXPECT_EQ(format_event(Event{0, 60, 2, {0xab, 0x01}}), "event channel=0 code=60 name=paging-start data=ab01");
  const struct {
    uint32_t code;
    const char* line;
  } names[] = {
      {6, "event channel=1 code=6 name=tone-end"},   {7, "event channel=1 code=7 name=record-end"},
      {61, "event channel=1 code=61 name=paging-end"}, {9, "event channel=1 code=9"},
  };
  for (const auto& n : names) EXPECT_EQ(format_event(Event{1, n.code, 0, {}}), n.line);
}

// This process plays the daemon: it creates the FIFOs and reads commands as the daemon does.
class ClientAgainstFifos : public testing::Test {
 protected:
  void SetUp() override {
    // The FIFOs live in the tmp directory under the root, so it has to exist before
    // Init_connect_channel creates them.
    ASSERT_EQ(mkdir((root_ / "tmp").c_str(), 0755), 0);
    test::CapturedStdout quiet;
    Init_connect_channel(ms_, Paths(root_.path()));
    // The UniqueFd members take over closing the descriptors, which lets a test end the daemon's
    // reading with a reset; ms_ still holds the same numbers and must not be used to read after
    // that.
    u2d_.reset(ms_.u2d_fd);
    s2d_.reset(ms_.s2d_fd);
  }
  // Polls the way the main loop does until a message arrives (or a bounded number of tries).
  std::optional<fifo_data> daemon_reads(Side side) {
    fifo_data msg;
    // A result other than 1 means no complete message yet, so the read is repeated. The limit
    // turns a lost command into a failed assertion instead of a test that hangs.
    for (int i = 0; i < 1000; ++i) {
      int got =
          side == Side::ui ? DSPUARead_Fifo(u2d_.get(), readers_, msg) : DSPSIPRead_Fifo(s2d_.get(), readers_, msg);
      if (got == 1) return msg;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the descriptors are closed before root_ goes away.
  // readers_ has to outlive single reads, because it carries a partly received frame from one call
  // to the next.
  test::TempRoot root_{"client"};
  MainStruct ms_;
  FifoReaders readers_;
  UniqueFd u2d_, s2d_;
};

TEST_F(ClientAgainstFifos, CommandsArriveOnTheSidesOwnFifo) {
  VoiceClient ui(root_.path(), Side::ui), sip(root_.path(), Side::sip);
  EXPECT_EQ(ui.command_path(), root_ / "tmp/U2D.fifo");
  EXPECT_EQ(sip.event_path(), root_ / "tmp/D2S.fifo");
  ASSERT_TRUE(ui.send(CMD_ROUTE, route_payload(1, 7, 1)));
  ASSERT_TRUE(sip.send(CMD_HEARTBEAT));
  auto from_ui = daemon_reads(Side::ui);
  ASSERT_TRUE(from_ui);
  EXPECT_EQ(from_ui->head.CMD, uint32_t(CMD_ROUTE));
  EXPECT_EQ(from_ui->data, route_payload(1, 7, 1));
  auto from_sip = daemon_reads(Side::sip);
  ASSERT_TRUE(from_sip);
  EXPECT_EQ(from_sip->head.CMD, uint32_t(CMD_HEARTBEAT));
  EXPECT_TRUE(from_sip->data.empty());
}

TEST_F(ClientAgainstFifos, RawBytesMayHoldPartsOfFrames) {
  VoiceClient ui(root_.path(), Side::ui);
  Bytes frame = encode_frame(CMD_CREATE, channel_payload(9));
  // Five bytes do not even complete the 12-byte header, so the daemon's read returns 0 and must
  // keep them. The other 11 bytes then finish the 16-byte frame, and the payload arrives whole.
  ASSERT_TRUE(ui.send_raw(std::span(frame).first(5)));
  fifo_data msg;
  EXPECT_EQ(DSPUARead_Fifo(u2d_.get(), readers_, msg), 0);
  ASSERT_TRUE(ui.send_raw(std::span(frame).subspan(5)));
  auto got = daemon_reads(Side::ui);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, channel_payload(9));
}

TEST_F(ClientAgainstFifos, HelloLetsTheDaemonAttachAndEventsFlow) {
  VoiceClient ui(root_.path(), Side::ui);
  ASSERT_TRUE(ui.hello(1000)) << ui.error();
  EXPECT_GE(ui.event_fd(), 0);
  auto hello = daemon_reads(Side::ui);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->head.CMD, uint32_t(CMD_HELLO));
  test::CapturedStdout quiet;
  // The order matters: hello has already opened the client's read end, and the daemon attaches its
  // write end to that FIFO only afterwards. d2u then owns the descriptor that Send_Event writes to
  // through ms_.
  ms_.d2u_fd = attach_fifo(root_ / "tmp/D2U.fifo", 2, 100);
  UniqueFd d2u(ms_.d2u_fd);
  ASSERT_TRUE(d2u.valid()) << "the client's read end was already open";
  Send_Event(ms_, 4, kEventPlayEnd);
  Send_Event(ms_, 5, kEventToneEnd);
  auto first = ui.next_event(1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel, 4u);
  EXPECT_EQ(first->code, kEventPlayEnd);
  auto tone = ui.wait_event(kEventToneEnd, 1000);
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->channel, 5u);
  EXPECT_FALSE(ui.next_event(0));

  d2u.reset();  // command 23 or the daemon's end
  // An empty result alone does not tell a quiet daemon from one that has closed the FIFO, as the
  // call just above also returned nothing. Once the last write end is closed the read reports end
  // of file, and events_closed makes the difference visible.
  EXPECT_FALSE(ui.next_event(20));
  EXPECT_TRUE(ui.events_closed());
}

TEST_F(ClientAgainstFifos, NoDaemonReadingMeansNoSend) {
  VoiceClient ui(root_.path(), Side::ui);
  EXPECT_TRUE(ui.daemon_present());
  u2d_.reset();  // the daemon is gone; its FIFO stays on disk
  // Presence is judged by whether somebody has the FIFO open for reading, not by whether the file
  // exists.
  EXPECT_FALSE(ui.daemon_present());
  EXPECT_FALSE(ui.send(CMD_HEARTBEAT));
  EXPECT_NE(ui.error().find("no daemon reads"), std::string::npos);
  EXPECT_FALSE(ui.hello(50));

  // Here even the directory is absent, and the client must report failure from its calls in the
  // same way as for a FIFO without a reader.
  VoiceClient nowhere(root_ / "missing", Side::sip);
  EXPECT_FALSE(nowhere.send(CMD_HEARTBEAT));
  EXPECT_FALSE(nowhere.daemon_present());
}

TEST_F(ClientAgainstFifos, ADaemonThatStoppedReadingFailsTheSendWithoutKillingUs) {
  VoiceClient sip(root_.path(), Side::sip);
  // This send has to succeed first, so that the reader disappears between two sends. The error
  // then says that the daemon stopped reading, unlike the message for a daemon that was not there
  // from the beginning.
  ASSERT_TRUE(sip.send(CMD_HEARTBEAT));
  s2d_.reset();
  EXPECT_FALSE(sip.send(CMD_HEARTBEAT)) << "SIGPIPE was held off and the write failed";
  EXPECT_NE(sip.error().find("stopped reading"), std::string::npos);
}

TEST_F(ClientAgainstFifos, ARestartedDaemonsFifosAreNoticed) {
  VoiceClient ui(root_.path(), Side::ui);
  ASSERT_TRUE(ui.hello(1000));
  EXPECT_FALSE(ui.fifos_replaced());
  test::CapturedStdout quiet;
  // Puts a new FIFO at the same path while the client still holds the one opened by hello. Its
  // open descriptor keeps referring to the old FIFO, so a client that sees fifos_replaced has to
  // connect again to receive events.
  create_fifo(root_ / "tmp/D2U.fifo");
  EXPECT_TRUE(ui.fifos_replaced());
}

}  // namespace
}  // namespace voiced::client
