// The daemon's status file: the lines it writes for each channel state and paging state, the
// packet counters of a real session, when it is (re)written and when it is left alone, and the
// atomic write that never follows a link planted at its temporary name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "captured_stdout.h"
#include "channel/channel_release.h"
#include "core/status_report.h"
#include "daemon_process.h"
#include "platform/unique_fd.h"
#include "rtp/rtp_session.h"
#include "rtp/uplink.h"
#include "rtp_call_fixture.h"

namespace voiced {
namespace {

// Checks the text of the status file and the moments at which it is written. The first tests hand
// filled-in ChannelStatus, PagingStatus and PassTimes values to the line formatters and compare
// the text. The StatusOfACall tests start from a routed call instead: channel_status takes the
// snapshot, and status_pass decides on a made-up clock whether to write below a temporary root.
// That decision depends on earlier passes through d.status, so the order and times of the passes
// within a test matter. The last test calls write_status_file directly, with links planted at its
// two names.
struct LineCase {
  const char* what;
  ChannelStatus status;
  const char* line;
};

// The base for the cases below, which copy it and change only what they are about. Values that
// could be confused differ on purpose: 120 packets in against 123 out, channel 1 against DSP
// channel 0.
ChannelStatus in_call() {
  ChannelStatus s;
  s.channel = 1;
  s.dsp_channel = 0;
  s.codec = 18;
  s.in_dir = 7;
  s.out_dir = 1;
  s.rtp = true;
  s.sending = true;
  s.local_port = 5004;
  s.remote = "192.168.1.20:5006";
  s.packets_in = 120;
  s.packets_out = 123;
  return s;
}

TEST(StatusReport, EachChannelStateHasItsLine) {
  // Only the number is set, so this line shows how the defaults print: dsp=-1, rtp=none and a dash
  // for the remote address.
  ChannelStatus created;
  created.channel = 7;
  ChannelStatus send_off = in_call();
  send_off.sending = false;
  ChannelStatus secure = in_call();
  secure.srtp = true;
  ChannelStatus unbound = in_call();
  // sending stays true here, yet the line must read rtp=unbound: a port that is not bound outranks
  // the direction.
  unbound.bound = false;
  ChannelStatus conference_member = in_call();
  conference_member.conference = 2;
  // DSP channel 1 and conference 2 also prove that these fields are not copied from the channel
  // number, which stays 1.
  conference_member.dsp_channel = 1;
  conference_member.playing = true;
  conference_member.recording = true;
  const LineCase cases[] = {
      {"created, nothing else", created,
       "channel=7 dsp=-1 codec=0 in=0 out=0 rtp=none local_port=0 remote=- packets_in=0 packets_out=0 srtp=off "
       "conference=0 playing=off recording=off"},
      {"in a call", in_call(),
       "channel=1 dsp=0 codec=18 in=7 out=1 rtp=sendrecv local_port=5004 remote=192.168.1.20:5006 packets_in=120 "
       "packets_out=123 srtp=off conference=0 playing=off recording=off"},
      {"sending switched off", send_off,
       "channel=1 dsp=0 codec=18 in=7 out=1 rtp=recvonly local_port=5004 remote=192.168.1.20:5006 packets_in=120 "
       "packets_out=123 srtp=off conference=0 playing=off recording=off"},
      {"its port could not be bound", unbound,
       "channel=1 dsp=0 codec=18 in=7 out=1 rtp=unbound local_port=5004 remote=192.168.1.20:5006 packets_in=120 "
       "packets_out=123 srtp=off conference=0 playing=off recording=off"},
      {"SRTP", secure,
       "channel=1 dsp=0 codec=18 in=7 out=1 rtp=sendrecv local_port=5004 remote=192.168.1.20:5006 packets_in=120 "
       "packets_out=123 srtp=on conference=0 playing=off recording=off"},
      {"second conference member, playing and recording", conference_member,
       "channel=1 dsp=1 codec=18 in=7 out=1 rtp=sendrecv local_port=5004 remote=192.168.1.20:5006 packets_in=120 "
       "packets_out=123 srtp=off conference=2 playing=on recording=on"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(status_channel_line(c.status), c.line) << c.what;
}

TEST(StatusReport, TheHeaderSaysWhetherAPagingPlays) {
  const std::time_t epoch = 1'800'000'000;
  PagingStatus off;
  off.group = "224.0.0.50:50000";
  // Copied while still off, so the two headers share the group and differ only in what a playing
  // page adds.
  PagingStatus on = off;
  on.on = true;
  on.sender = "10.0.0.9";
  on.channel = 2;
  on.packets_in = 55;
  const std::string quiet = status_header(epoch, 42, 0, off, PassTimes{});
  EXPECT_NE(quiet.find(" epoch=1800000000 pid=42 channels=0 paging=off paging_group=224.0.0.50:50000"),
            std::string::npos)
      << quiet;
  EXPECT_EQ(quiet.find("paging_from"), std::string::npos) << "no sender while off";
  const std::string paging = status_header(epoch, 42, 1, on, PassTimes{});
  // The closing space belongs to the search: it makes sure the count ends at 55 and that another
  // field follows.
  EXPECT_NE(paging.find(" channels=1 paging=on paging_group=224.0.0.50:50000 paging_from=10.0.0.9 paging_channel=2 "
                        "paging_packets=55 "),
            std::string::npos)
      << paging;
  // rfind with position 0 can only match at the very start, so this is a starts-with test.
  EXPECT_EQ(quiet.rfind("voiced-status time=", 0), 0u) << quiet;
  // The main loop's slow passes close the line, whatever the paging says.
  for (const std::string& line : {quiet, paging}) {
    EXPECT_TRUE(line.ends_with(" longest_pass_ms=0 passes_over_30ms=0")) << line;
  }
  // The longest pass is given in microseconds and printed in whole milliseconds: 87'400 becomes
  // 87, the rest being dropped. The count of slow passes is printed as it is.
  const std::string stalled = status_header(epoch, 42, 0, off, PassTimes{87'400, 3});
  EXPECT_TRUE(stalled.ends_with(" paging_group=224.0.0.50:50000 longest_pass_ms=87 passes_over_30ms=3")) << stalled;
}

class StatusOfACall : public test::RtpCallTest {
 protected:
  // Points the daemon's paths at the temporary root, so the passes write below it and not in the
  // machine's own /tmp. The .keep file is there so that the tmp directory exists before the first
  // write. Members are initialised before this body runs, so root_ is ready for use.
  StatusOfACall() {
    test::write_file(root_ / "tmp/.keep", "");
    platform_.paths = Paths(root_.path());
  }

  std::string status() const { return test::read_file(root_ / "tmp/voiced.status"); }
  bool status_exists() const { return test::file_exists(root_ / "tmp/voiced.status"); }
  // Runs one status pass at a chosen time and returns whether it wrote the file. Because the time
  // is an argument, a test can step over whole seconds without waiting.
  bool pass(int64_t now_ms, const PassTimes& passes = {}) {
    return status_pass(d.status, d.channels, d.brocast, d.platform.paths, now_ms, passes);
  }

  test::TempRoot root_{"voiced-status"};
  test::UdpPeer peer_;
};

TEST_F(StatusOfACall, TheCountersFollowTheSessionsPackets) {
  test::CapturedStdout out;
  handle_channel& ch = routed_call(1, 8);
  ch.DSP2NET_req = 7;
  ch.NET2DSP_req = 1;
  const uint16_t local = start_rtp(ch, peer_);
  ASSERT_TRUE(ch.audio_stream.session);
  // Three packets of 160 bytes each, numbered 100 to 102, with timestamps 0, 160 and 320. Three in
  // and two out keep the counters apart, so a swap would show.
  for (uint16_t i = 0; i < 3; ++i) {
    RtpHeaderFields h;
    h.payload_type = 8;
    h.seq = static_cast<uint16_t>(100 + i);
    h.ts = 160u * i;
    h.ssrc = 0x1234;
    peer_.send_rtp(local, h, std::array<uint8_t, 160>{});
  }
  // The packets must be taken off the socket before the snapshot: the counter follows what the
  // session has received, not what the peer has sent.
  EXPECT_EQ(receive_packets(ch, 3), 3);
  const std::array<uint8_t, 160> voice{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(audio_rtp_session_send_with_ts(ch.audio_stream, voice.data(), 160, 160u * i, 7, 0x55), 0);
  }
  const ChannelStatus s = channel_status(ch);
  EXPECT_EQ(s.packets_in, 3u);
  EXPECT_EQ(s.packets_out, 2u);
  EXPECT_EQ(s.local_port, local);
  EXPECT_EQ(s.remote, "127.0.0.1:" + std::to_string(peer_.rtp_port()));
  EXPECT_EQ(s.codec, 8u);
  EXPECT_EQ(s.in_dir, 7u);
  EXPECT_EQ(s.out_dir, 1u);
  EXPECT_TRUE(s.rtp && s.sending);
  EXPECT_FALSE(s.srtp);
  // The peer reads both packets, so packets_out stands for datagrams that really arrived and not
  // just for a number that went up.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(peer_.receive(2000)) << "sent packet " << i << " arrived";
}

TEST_F(StatusOfACall, ASessionWhosePortIsTakenSaysSo) {
  test::CapturedStdout out;
  const uint16_t taken = test::free_port_pair();
  // Takes the port before the session can. The zeroed address means every local interface, so the
  // session's own bind to this port fails.
  UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(taken);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  handle_channel& ch = routed_call(1, 0);
  DSPStartRTPSession(d, rtp_command(1, taken, peer_.rtp_port(), 0));
  ASSERT_TRUE(ch.audio_stream.session) << "the session exists, without its port";
  // The line still names the port that was asked for, although the session does not hold it.
  const std::string line = status_channel_line(channel_status(ch));
  EXPECT_NE(line.find(" rtp=unbound local_port=" + std::to_string(taken) + " "), std::string::npos) << line;
  // Bound once the port is free again: the same port re-targeted binds it.
  holder.reset();
  DSPStartRTPSession(d, rtp_command(1, taken, peer_.rtp_port(), 0));
  const std::string again = status_channel_line(channel_status(ch));
  EXPECT_NE(again.find(" rtp=sendrecv "), std::string::npos) << again;
}

TEST_F(StatusOfACall, WrittenOnceASecondWhileBusyAndOnceMoreWhenIdle) {
  test::CapturedStdout out;
  EXPECT_FALSE(pass(0)) << "an idle daemon writes nothing";
  EXPECT_FALSE(status_exists());
  // One routed call is enough to make the daemon busy.
  start_rtp(routed_call(1, 0), peer_);
  EXPECT_TRUE(pass(10)) << "the first busy pass writes at once";
  EXPECT_NE(status().find("channels=1"), std::string::npos);
  EXPECT_NE(status().find("\nchannel=1 dsp=0 codec=0 "), std::string::npos) << status();
  EXPECT_FALSE(pass(500));
  // The last write was at 10, so 1009 is 999 ms later and still too early; 1010 makes the full
  // second.
  EXPECT_FALSE(pass(1009));
  EXPECT_TRUE(pass(1010, PassTimes{41'000, 2})) << "a second after the last write";
  EXPECT_NE(status().find(" longest_pass_ms=41 passes_over_30ms=2\n"), std::string::npos) << status();
  EXPECT_FALSE(pass(1500));
  Free_Channel(d, 1);
  // Only 500 ms after the write at 1010. The change to idle does not wait for the second to pass,
  // or the file would go on showing a call that has ended.
  EXPECT_TRUE(pass(1510)) << "the pass that leaves the daemon idle says so at once";
  EXPECT_NE(status().find("channels=0 paging=off"), std::string::npos) << status();
  EXPECT_EQ(status().find("\nchannel="), std::string::npos) << status();
  // These passes lie 1000 ms apart, from 2600 to 19600, the first already more than a second after
  // the last write. The silence therefore comes from being idle and not from the once-a-second
  // limit.
  for (int64_t t = 2600; t < 20000; t += 1000) EXPECT_FALSE(pass(t)) << "idle again: never rewritten, at " << t;
  // A paging makes the daemon busy without any channel.
  d.brocast.brocast_on = 1;
  EXPECT_TRUE(pass(20000));
  EXPECT_NE(status().find("channels=0 paging=on"), std::string::npos) << status();
  d.brocast.brocast_on = 0;
  // Again the end is reported at once, 10 ms after the previous write.
  EXPECT_TRUE(pass(20010));
  EXPECT_NE(status().find("paging=off"), std::string::npos) << status();
  // After all these writes nothing may remain under the temporary name.
  EXPECT_FALSE(test::file_exists(root_ / "tmp/voiced.status.tmp"));
}

TEST_F(StatusOfACall, AFailedWriteIsReportedOnceAndNeverStopsTheCall) {
  start_rtp(routed_call(1, 0), peer_);
  // A directory where the temporary file would go: it cannot be created or removed.
  ASSERT_EQ(::mkdir((root_ / "tmp/voiced.status.tmp").c_str(), 0755), 0);
  // Declared outside the block so that the text outlives the capture, and a failed check can then
  // print normally.
  std::string printed;
  {
    test::CapturedStdout out;
    EXPECT_FALSE(pass(0));
    // A second failure, a full second later, must also return false but print nothing more.
    EXPECT_FALSE(pass(1000));
    printed = out.text();
  }
  EXPECT_NE(printed.find("status file " + (root_ / "tmp/voiced.status") + " not written"), std::string::npos)
      << printed;
  // Searches again from one character past the first hit; finding nothing means the message was
  // printed a single time.
  EXPECT_EQ(printed.find("not written", printed.find("not written") + 1), std::string::npos) << "reported once";
  ASSERT_EQ(::rmdir((root_ / "tmp/voiced.status.tmp").c_str()), 0);
  // The earlier failures must not switch the writing off: with the directory gone, the next due
  // pass succeeds.
  EXPECT_TRUE(pass(2000)) << "written again once it can be";
}

TEST_F(StatusOfACall, TheTemporaryNameIsNeverFollowed) {
  const std::string victim = root_ / "victim";
  test::write_file(victim, "keep me\n");
  // Writing through this link would overwrite the victim, whose text is therefore checked after
  // the call.
  ASSERT_EQ(::symlink(victim.c_str(), (root_ / "tmp/voiced.status.tmp").c_str()), 0);
  ASSERT_TRUE(write_status_file(root_ / "tmp/voiced.status", root_ / "tmp/voiced.status.tmp", "voiced-status x\n"));
  EXPECT_EQ(test::read_file(victim), "keep me\n");
  EXPECT_EQ(status(), "voiced-status x\n");
  struct stat st {};
  // lstat looks at the name itself. stat would follow a link and report the victim, a regular file
  // too, so the check below would prove nothing.
  ASSERT_EQ(::lstat((root_ / "tmp/voiced.status").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 0022 picks the write bits of group and others; both must be clear.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "writable by its owner only";
  EXPECT_FALSE(test::file_exists(root_ / "tmp/voiced.status.tmp"));
  // A link at the status name itself is replaced, not written through.
  ASSERT_EQ(::unlink((root_ / "tmp/voiced.status").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (root_ / "tmp/voiced.status").c_str()), 0);
  ASSERT_TRUE(write_status_file(root_ / "tmp/voiced.status", root_ / "tmp/voiced.status.tmp", "voiced-status y\n"));
  // The new text must have landed in a fresh file at the status name, leaving the link's target as
  // it was.
  EXPECT_EQ(test::read_file(victim), "keep me\n");
  ASSERT_EQ(::lstat((root_ / "tmp/voiced.status").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace voiced
