// The paging receiver of a real daemon with real senders on a loopback of its own: a network
// namespace made for the test (its lo up with multicast and a route for 224.0.0.0/4), so that the
// multicast traffic stays inside it. Skipped with a message where namespaces cannot be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "call_phone.h"
#include "platform/unique_fd.h"
#include "rtp/rtp_packet.h"

namespace voiced::test {
namespace {

constexpr uint16_t kPagingPort = 50000;  // as provisioned
constexpr uint32_t kPagingStart = 60, kPagingStop = 61;

// The test process (and the daemons it starts) in a new network namespace until destruction.
class OwnNetwork {
 public:
  OwnNetwork() {
    saved_.reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!saved_.valid() || ::unshare(CLONE_NEWNET) != 0) {
      why_ = "cannot make a network namespace here (needs root or user namespaces)";
      return;
    }
    entered_ = true;
    for (const char* cmd : {"ip link set lo up", "ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"}) {
      if (std::system((std::string(cmd) + " 2>/dev/null").c_str()) != 0) {
        why_ = std::string("'") + cmd + "' failed in the new namespace";
        return;
      }
    }
  }
  ~OwnNetwork() {
    if (entered_) (void)::setns(saved_.get(), CLONE_NEWNET);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  const std::string& why_not() const { return why_; }

 private:
  UniqueFd saved_;
  bool entered_ = false;
  std::string why_;
};

// A paging station: PCMU RTP from its own source address, 20 ms per packet, to a group or a host.
class Station {
 public:
  Station(const char* source_ip, uint32_t ssrc) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), ssrc_(ssrc) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source_ip, &a.sin_addr);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    in_addr ifc = a.sin_addr;
    ok_ = ok_ && ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifc, sizeof ifc) == 0;
  }
  bool ok() const { return ok_; }
  void send(const char* to_ip, std::span<const uint8_t> payload, uint8_t pt = 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPagingPort);
    inet_pton(AF_INET, to_ip, &to.sin_addr);
    const auto dg = rtp_datagram({seq_ == 0, pt, seq_, ts_, ssrc_}, payload);
    ++seq_;
    ts_ += static_cast<uint32_t>(payload.size());
    (void)::sendto(fd_.get(), dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  UniqueFd fd_;
  uint32_t ssrc_;
  uint16_t seq_ = 0;
  uint32_t ts_ = 1000;
  bool ok_ = false;
};

std::vector<uint8_t> mulaw(std::span<const int16_t> pcm) {
  std::vector<uint8_t> out;
  for (int16_t s : pcm) {
    int v = s;
    const int sign = v < 0 ? 0x80 : 0;
    if (v < 0) v = -v;
    v = std::min(v + 132, 32767);
    int exp = 7;
    for (int mask = 0x4000; (v & mask) == 0 && exp > 0; mask >>= 1) --exp;
    const int mant = (v >> (exp + 3)) & 0x0F;
    out.push_back(static_cast<uint8_t>(~(sign | (exp << 4) | mant)));
  }
  return out;
}

std::vector<int16_t> silence() { return std::vector<int16_t>(static_cast<size_t>(kMicSeconds * kSampleRate), 0); }

// Sends `pcm` from the station in 20 ms packets at the pace of real time; `other` (when given)
// sends its own signal in between during [from, to) seconds.
void page(Station& s, const char* to, std::span<const int16_t> pcm, Station* other = nullptr,
          std::span<const int16_t> other_pcm = {}, double from = 0, double until = 0) {
  const auto t0 = Clock::now();
  for (size_t k = 0; (k + 1) * 160 <= pcm.size(); ++k) {
    s.send(to, mulaw(pcm.subspan(k * 160, 160)));
    const double t = static_cast<double>(k) * 0.02;
    if (other && t >= from && t < until && (k + 1) * 160 <= other_pcm.size())
      other->send(to, mulaw(other_pcm.subspan(k * 160, 160)));
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(20000 * (k + 1)));
  }
}

struct PagingCase {
  const char* name;
  int mode;
  const char* to;
};

class Paging : public ::testing::TestWithParam<PagingCase> {};

TEST_P(Paging, ReportedToTheSipAgentAndPlayedOnTheAttachedChannel) {
  const PagingCase& c = GetParam();
  OwnNetwork net;
  if (!net.why_not().empty()) GTEST_SKIP() << net.why_not();
  Station first("127.0.0.1", 0x1111), second("127.0.0.2", 0x2222);
  ASSERT_TRUE(first.ok() && second.ok());
  Phone phone(silence());
  ASSERT_TRUE(phone.start([&](const TempRoot& root) {
    write_file(root / "phone/etc/config/voice.cfg", "[BROCAST]\nBROCAST_MODE=" + std::to_string(c.mode) +
                                                        "\nBROCAST_PORT=50000\nBROCAST_ADDR=224.0.0.50\n");
  }));
  ASSERT_TRUE(phone.sip().hello());
  ASSERT_TRUE(phone.run(3, client::channel_payload(kCallChannel)));
  ASSERT_TRUE(phone.run(11, client::codec_payload(kCallChannel, 8)));
  ASSERT_TRUE(phone.run(4, client::route_payload(kCallChannel, kHandsetIn, kHandset)));
  ASSERT_TRUE(phone.run(101, client::channel_payload(kCallChannel)));
  EXPECT_NE(phone.daemon().output().find("command 101 ignored"), std::string::npos)
      << "no paging yet: the codec is left alone";
  ASSERT_TRUE(phone.run(100, client::channel_payload(kCallChannel)));

  // A payload type outside the paging table starts nothing.
  for (int i = 0; i < 10; ++i) first.send(c.to, std::vector<uint8_t>(33, 0x55), 3);
  EXPECT_FALSE(phone.sip().wait_event(kPagingStart, 500)) << "payload type 3 started a paging";

  const std::vector<int16_t> speech = sim::make_speech_like(3.0, 77);
  std::vector<int16_t> tone(static_cast<size_t>(kSampleRate), 0);
  for (size_t n = 0; n < tone.size(); ++n) tone[n] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * n / 8000.0));
  const int64_t paging_ns = monotonic_ns();
  std::thread sender([&] { page(first, c.to, speech, &second, tone, 1.0, 2.0); });
  const auto started = phone.sip().wait_event(kPagingStart, 2000);
  ASSERT_TRUE(started) << phone.daemon().output().substr(0, 4000);
  EXPECT_EQ(started->channel, 0u);
  ASSERT_TRUE(phone.run(101, client::channel_payload(kCallChannel)));  // the paging codec, PCMU
  sender.join();
  const auto stop_sent = Clock::now();
  const auto stopped = phone.sip().wait_event(kPagingStop, 3000);
  ASSERT_TRUE(stopped);
  const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_sent).count();
  std::cout << "[ paging   ] " << c.name << ": event 61 " << after_ms << " ms after the last packet\n";
  EXPECT_GE(after_ms, 250) << "about 31 passes of 10 ms";
  EXPECT_LE(after_ms, 1000);
  EXPECT_FALSE(phone.sip().wait_event(kPagingStart, 300)) << "one paging, one event 60";
  ASSERT_TRUE(phone.stop());

  const auto heard = phone.out_handset();
  ASSERT_TRUE(heard);
  const Heard h = compare(speech, paging_ns, *heard, phone.trace().start_ns(), 1.0, 0.2, 0.5);
  std::cout << "[ paging   ] " << c.name << ": correlation " << h.correlation << ", delay " << h.delay_ms << " ms\n";
  EXPECT_GE(h.correlation, 0.9);
  // The second station was never played: no 1 kHz where it sent it.
  const int64_t from = (paging_ns - phone.trace().start_ns()) / 125'000 + kSampleRate;  // 1 s into the paging
  ASSERT_GT(static_cast<int64_t>(heard->size()), from + kSampleRate);
  const auto during = std::span<const int16_t>(*heard).subspan(static_cast<size_t>(from), kSampleRate);
  EXPECT_LT(goertzel_power(during, 1000), 0.05 * rms(during) * rms(during) + 1000) << "the second station was heard";
}

// A second station paging at the same pace as the one locked onto, its packets arriving between
// and beside the locked station's, is ignored: the paging neither ends nor starts again while
// the locked station sends, and ends once that station falls silent. Offsets from 0 (the two
// packets arrive together) to half a packet.
class PagingBesideASecondStation : public ::testing::TestWithParam<int> {};

TEST_P(PagingBesideASecondStation, NeitherEndsNorRestartsThePaging) {
  const int offset_ms = GetParam();
  OwnNetwork net;
  if (!net.why_not().empty()) GTEST_SKIP() << net.why_not();
  Station first("127.0.0.1", 0x1111), second("127.0.0.2", 0x2222);
  ASSERT_TRUE(first.ok() && second.ok());
  Phone phone(silence());
  ASSERT_TRUE(phone.start([&](const TempRoot& root) {
    write_file(root / "phone/etc/config/voice.cfg", "[BROCAST]\nBROCAST_MODE=1\nBROCAST_PORT=50000\n");
  }));
  ASSERT_TRUE(phone.sip().hello());
  ASSERT_TRUE(phone.run(3, client::channel_payload(kCallChannel)));
  ASSERT_TRUE(phone.run(4, client::route_payload(kCallChannel, kHandsetIn, kHandset)));
  ASSERT_TRUE(phone.run(100, client::channel_payload(kCallChannel)));

  const std::vector<uint8_t> voice = mulaw(sim::make_speech_like(0.02, 5));
  const std::vector<uint8_t> other(voice.size(), 0x7A);
  std::thread sender([&] {
    const auto t0 = Clock::now();
    for (int k = 0; k < 200; ++k) {  // 4 s, the second station from 0.5 s to 3.5 s
      const auto at = t0 + std::chrono::milliseconds(20 * k);
      std::this_thread::sleep_until(at);
      first.send("127.0.0.1", voice);
      if (k < 25 || k >= 175) continue;
      std::this_thread::sleep_until(at + std::chrono::milliseconds(offset_ms));
      second.send("127.0.0.1", other);
    }
  });
  // The locked station's last packet leaves at 4 s; its paging ends about 0.3 s later.
  std::vector<uint32_t> codes;
  const auto until = Clock::now() + 6s;
  for (auto left = 6000L; left > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()) {
    const auto e = phone.sip().next_event(static_cast<int>(left));
    if (e && (e->code == kPagingStart || e->code == kPagingStop)) codes.push_back(e->code);
  }
  sender.join();
  const std::vector<uint32_t> one_paging = {kPagingStart, kPagingStop};
  EXPECT_EQ(codes, one_paging) << "events 60/61 seen: " << codes.size();
  ASSERT_TRUE(phone.stop());
}

INSTANTIATE_TEST_SUITE_P(Offsets, PagingBesideASecondStation, ::testing::Values(0, 5, 10),
                         [](const auto& info) { return "second_" + std::to_string(info.param) + "ms_later"; });

INSTANTIATE_TEST_SUITE_P(Modes, Paging,
                         ::testing::Values(PagingCase{"multicast", 0, "224.0.0.50"}, PagingCase{"unicast", 1, "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voiced::test
