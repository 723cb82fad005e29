/*
 * Times each pass between begin and end, and turns slow ones into a rate-limited text line. Work
 * notes are cleared at begin and filled during the pass; end copies them only when that pass is
 * the worst one waiting to be reported.
 */
#include "core/pass_watchdog.h"

#include <utility>

namespace voiced {
namespace {

// Rounds to the nearest millisecond: 30499 gives 30, 30500 gives 31.
std::string ms_text(int64_t us) { return std::to_string((us + 500) / 1000); }

}  // namespace

std::string describe(const PassWork& work) {
  std::string text;
  const auto add = [&text](const std::string& part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (work.sip_command >= 0) add("sip command " + std::to_string(work.sip_command));
  if (work.ui_command >= 0) add("ui command " + std::to_string(work.ui_command));
  if (work.channel_count > 0) {
    std::string part = work.channel_count == 1 ? "channel" : "channels";
    // The array holds only the first eight numbers, so ten channels print eight and "and 2 more".
    const size_t named = work.channel_count < PassWork::kNamedChannels ? work.channel_count : PassWork::kNamedChannels;
    for (size_t i = 0; i < named; ++i) part += " " + std::to_string(work.channels[i]);
    if (work.channel_count > named) part += " and " + std::to_string(work.channel_count - named) + " more";
    add(part);
  }
  if (work.heartbeat) add("heartbeat check");
  if (work.paging) add("paging");
  if (work.status_write) add("status write");
  return text.empty() ? "nothing noted" : text;
}

void PassWatchdog::begin(int64_t now_us) {
  start_us_ = now_us;
  work_ = PassWork{};
}

std::string PassWatchdog::end(int64_t now_us) {
  const int64_t length = now_us - start_us_;
  if (length > longest_us_) longest_us_ = length;
  if (length > kSlowPassUs) {
    ++slow_passes_;
    if (length > pending_us_) {
      pending_us_ = length;
      pending_work_ = work_;
    }
  }
  // any_line_ lets the first report out whatever the clock reads, since last_line_us_ starts at 0
  // without a line behind it.
  if (pending_us_ == 0 || (any_line_ && now_us - last_line_us_ < kSlowPassLineIntervalUs)) return {};
  any_line_ = true;
  last_line_us_ = now_us;
  // Zeroing the length empties the slot; the old notes can stay, being read only with a new
  // length.
  const int64_t reported = std::exchange(pending_us_, 0);
  return "slow pass: " + ms_text(reported) + " ms, ran: " + describe(pending_work_) + "; " +
         std::to_string(slow_passes_) + " over " + ms_text(kSlowPassUs) + " ms so far, longest " +
         ms_text(longest_us_) + " ms\n";
}

}  // namespace voiced
