/*
 * Turns the recordings and packet counts of a demo call into figures, a printed table, a JSON
 * object and a list of failures. compare_speech slides a window along the receiver recording and
 * condenses the results into medians; tone_heard_ms counts short windows dominated by one
 * frequency. The three report functions only read a filled CallReport. A direction with zero
 * compared windows holds no measurement, so the table prints a dash for its delay and similarity,
 * and report_problems stops at that finding.
 */
#include "client/call_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analysis/mouth_to_ear.h"
#include "analysis/signal_analysis.h"
#include "client/json_text.h"

namespace voiced::client {
namespace {

constexpr double kWindowS = 1.5;
constexpr double kStepS = 0.5;
constexpr double kDelayLimitMs = 150;

std::string cell(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string row(const std::string& name, const std::string& ab, const std::string& ba) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "  %-34s %14s %14s\n", name.c_str(), ab.c_str(), ba.c_str());
  return buf;
}

std::string count(int64_t n) { return std::to_string(n); }

// Takes a copy, since sorting must not reorder the caller's values. An even count averages the
// middle pair: 10, 20, 30, 40 gives 25.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Rounds halves away from zero; also used for thousandths, so a similarity of 0.9876 becomes 988.
int64_t ms_of(double v) { return static_cast<int64_t>(std::lround(v)); }

}  // namespace

std::string format_report(const CallReport& r) {
  std::string out = "call report: " + r.codec + (r.srtp ? " with SRTP" : " over plain RTP") + ", " +
                    std::to_string(r.seconds) + " s of speech\n";
  out += row("", "a -> b", "b -> a");
  // Runs one getter on both directions, so the two columns of a line cannot show different fields.
  // The getters capture nothing, which lets them convert to the plain function pointer Get.
  auto direction_rows = [&](auto field) { return row(field.first, field.second(r.a_to_b), field.second(r.b_to_a)); };
  using Get = std::string (*)(const DirectionReport&);
  const std::pair<const char*, Get> rows[] = {
      {"voice frames the DSP sent", [](const DirectionReport& d) { return count(d.sender.to_net); }},
      {"RTP packets the far DSP got", [](const DirectionReport& d) { return count(d.receiver.from_net); }},
      {"lost (sequence gaps)", [](const DirectionReport& d) { return count(d.receiver.gaps); }},
      {"late (dropped)", [](const DirectionReport& d) { return count(d.receiver.late); }},
      {"concealed frames", [](const DirectionReport& d) { return count(d.receiver.concealed); }},
      {"mouth-to-ear delay",
       [](const DirectionReport& d) { return d.windows ? cell("%.0f ms", d.delay_ms) : std::string("-"); }},
      {"audio similarity (0..1)",
       [](const DirectionReport& d) { return d.windows ? cell("%.3f", d.similarity) : std::string("-"); }},
  };
  for (const auto& field : rows) out += direction_rows(field);
  const std::string key = r.key_sent ? std::string(1, r.key_sent) : "-";
  out += row("DTMF key sent / detected (RFC 2833)", key + " / " + (r.keys_detected.empty() ? "none" : r.keys_detected),
             "-");
  out += row("voice file played to far end", "-",
             std::to_string(r.file_heard_ms) + " of " + std::to_string(r.file_ms) + " ms");
  return out;
}

std::string report_json(const CallReport& r) {
  std::string out = "{\"codec\":" + json_string(r.codec) + ",\"srtp\":" + (r.srtp ? "1" : "0") +
                    ",\"seconds\":" + std::to_string(r.seconds);
  auto direction = [&](const char* name, const DirectionReport& d) {
    // Completes to keys such as "ab_sent": the opening quote is here and the closing one in each
    // piece below.
    const std::string p = std::string(",\"") + name + "_";
    out += p + "sent\":" + count(d.sender.to_net) + p + "received\":" + count(d.receiver.from_net) + p +
           "lost\":" + count(d.receiver.gaps) + p + "late\":" + count(d.receiver.late) + p +
           "concealed\":" + count(d.receiver.concealed) + p + "windows\":" + std::to_string(d.windows) + p +
           "delay_ms\":" + count(ms_of(d.delay_ms)) + p + "similarity_permille\":" + count(ms_of(d.similarity * 1000));
  };
  direction("ab", r.a_to_b);
  direction("ba", r.b_to_a);
  out += ",\"key_sent\":" + json_string(r.key_sent ? std::string(1, r.key_sent) : std::string());
  out += ",\"keys_detected\":" + json_string(r.keys_detected);
  out += ",\"file_ms\":" + std::to_string(r.file_ms) + ",\"file_heard_ms\":" + std::to_string(r.file_heard_ms);
  out += ",\"picture\":" + json_string(r.picture) + "}";
  return out;
}

std::vector<std::string> report_problems(const CallReport& r, double min_similarity) {
  std::vector<std::string> problems;
  auto check = [&](const char* name, const DirectionReport& d) {
    // Without windows both medians are 0, which would read as a similarity failure, so this case
    // is told apart first.
    if (d.windows == 0) {
      problems.push_back(std::string(name) + ": no speech could be compared");
      return;
    }
    if (d.similarity < min_similarity)
      problems.push_back(std::string(name) + ": similarity " + cell("%.3f", d.similarity) + " is below " +
                         cell("%.2f", min_similarity));
    if (d.delay_ms >= kDelayLimitMs || d.delay_ms < 0)
      problems.push_back(std::string(name) + ": mouth-to-ear delay " + cell("%.0f", d.delay_ms) + " ms");
  };
  check("a -> b", r.a_to_b);
  check("b -> a", r.b_to_a);
  // The whole string must match, so a key detected twice, such as "55" for 5, is a problem too.
  if (r.keys_detected != std::string(1, r.key_sent))
    problems.push_back("the key " + std::string(1, r.key_sent) + " was detected as \"" + r.keys_detected + "\"");
  // A quarter: the file's frames reach the far end between the microphone's, and a 10 ms window
  // that straddles one of each fails the tone test, so a file played whole counts 240-500 ms of
  // its 500; one not played counts none.
  if (r.file_heard_ms * 4 < r.file_ms) problems.push_back("the played file was not heard at the far end");
  return problems;
}

DirectionReport compare_speech(std::span<const int16_t> said, int64_t said_start_ns, std::span<const int16_t> heard,
                               int64_t heard_start_ns, int64_t from_ns, int64_t to_ns,
                               std::span<const TimeSpan> skip, double max_delay_s) {
  using analysis::kSampleRate;
  DirectionReport out;
  // An empty microphone would also keep the loop below from ever ending.
  if (said.empty() || heard.empty()) return out;
  // The simulator loops a microphone file; lay it out for as long as the receiver ran.
  const size_t needed = heard.size() + static_cast<size_t>(std::llabs(heard_start_ns - said_start_ns) / 125000) +
                        2 * kSampleRate;
  // One sample lasts 125000 ns at 8 kHz, so a start offset of 1 s adds 8000 samples; 2 *
  // kSampleRate is two seconds to spare. Whole copies are appended, so the result may run past
  // `needed`.
  std::vector<int16_t> looped;
  looped.reserve(needed);
  while (looped.size() < needed) looped.insert(looped.end(), said.begin(), said.end());

  // Receiver time one window uses: 1.5 s plus the search range, 1.85 s with the default delay
  // limit.
  const auto span_ns = static_cast<int64_t>((kWindowS + max_delay_s) * 1e9);
  const auto step_ns = static_cast<int64_t>(kStepS * 1e9);
  std::vector<double> delays, similarities;
  for (int64_t at = from_ns; at + span_ns <= to_ns; at += step_ns) {
    // Half-open overlap test: a window that ends exactly where a skipped span begins is kept.
    const bool clear = std::none_of(skip.begin(), skip.end(),
                                    [&](const TimeSpan& s) { return at < s.to_ns && at + span_ns > s.from_ns; });
    if (!clear) continue;
    // Receiver sample playing at `at`: 2 s after its start is sample 16000. The start is
    // subtracted first because multiplying a raw clock value by 8000 could overflow 64 bits.
    const int64_t h0 = (at - heard_start_ns) * kSampleRate / 1'000'000'000;
    const analysis::Heard h =
        analysis::compare_at(looped, said_start_ns, heard, heard_start_ns, h0, kWindowS, max_delay_s);
    if (h.correlation == 0) continue;  // outside the files
    delays.push_back(h.delay_ms);
    similarities.push_back(h.correlation);
  }
  // The two medians are taken separately, so they may come from different windows.
  out.windows = static_cast<int>(delays.size());
  out.delay_ms = median(delays);
  out.similarity = median(similarities);
  return out;
}

int tone_heard_ms(std::span<const int16_t> heard, int64_t start_ns, int64_t from_ns, int64_t to_ns, double freq_hz) {
  using analysis::kSampleRate;
  // 10 ms windows, a frame each: the file's frames reach the far end interleaved with the
  // microphone's, so longer windows would mostly straddle the two.
  constexpr size_t kWindow = kSampleRate / 100;
  // Clamped to the recording, so a span beginning before it counts from sample 0 and one wholly
  // outside gives 0.
  const int64_t first = std::max<int64_t>(0, (from_ns - start_ns) * kSampleRate / 1'000'000'000);
  const int64_t last = std::min<int64_t>(static_cast<int64_t>(heard.size()),
                                         (to_ns - start_ns) * kSampleRate / 1'000'000'000);
  int windows = 0;
  for (int64_t at = first; at + static_cast<int64_t>(kWindow) <= last; at += kWindow) {
    const auto w = heard.subspan(static_cast<size_t>(at), kWindow);
    const double level = analysis::rms(w);
    // goertzel_power equals the squared level for a pure tone over whole periods, so this asks for
    // more than 60 % of the window's energy at freq_hz. The level floor of 300 rules out quiet
    // windows, where the ratio alone would say little.
    if (level > 300 && analysis::goertzel_power(w, freq_hz) > 0.6 * level * level) ++windows;
  }
  return windows * 10;
}

}  // namespace voiced::client
