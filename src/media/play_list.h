#pragma once
// The pure parts of file playback: the play command's record, its list of voice files, the
// play-times rule, which files are MP3 and how much header a voice file carries, and the pacing
// that says how many frames are due.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/fifo_frame.h"

namespace voiced {

// Longest path a play item holds (its name field has 64 characters with the NUL).
constexpr size_t kPlayPathMax = 63;
// Bytes of the play command's record before its text: channel, mode, times, report.
constexpr size_t kPlayRequestFixedBytes = 16;
constexpr uint32_t kPlayModeLocal = 2;

// The record of commands 10 (the files to play) and 26 (URL).
struct PlayRequest {
  uint32_t channel_num = 0;
  uint32_t play_mode = 0;
  int32_t play_times = 0;
  uint32_t report_end = 0;
  std::string_view text;  // points into the payload
};

// nullopt when the payload is shorter than the fixed fields or its text has no NUL inside the
// payload.
std::optional<PlayRequest> parse_play_request(const Payload& payload);

// The passes through the list that a request for `requested` plays: below 2 as given, otherwise
// ten times as many (limited to the largest 32-bit value).
int32_t play_times_of(int32_t requested);

// The items of the files text: a list "(a)(b)..." when it begins with "(", else one path.
// An item whose path is longer than kPlayPathMax comes back empty, which playback skips as a
// missing file, rather than cut to a path that names some other file.
std::vector<std::string> parse_play_items(std::string_view files);

// True for a path ending in ".mp3", in any case.
bool is_mp3_path(std::string_view path);

// Bytes of header before a voice file's first frame: none for G.723.1 (4) and G.729 (18), else
// the 46 bytes of a RIFF/WAVE header.
uint32_t voice_file_header_bytes(uint32_t payload);

// The ring index after `index` in the 200-slot packet rings.
uint32_t CheckPackJump(uint32_t index);

// Frames due for playback since `last` (0 = not started) on the daemon clock, for the codec's
// payload number; updates `last` and `remain` (clock units carried over) in place.
int16_t Ac_CalcTranPackNum(int16_t codec, uint32_t& last, uint32_t& remain, uint32_t now);

}  // namespace voiced
