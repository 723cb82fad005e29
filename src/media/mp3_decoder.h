#pragma once
// Pull decoder from an MP3 file or URL stream to 8 kHz mono mu-law, handed out in pieces of the
// size the caller asks for (one codec frame). MPEG audio is decoded by libmad; the PCM goes
// through the conversions of media/pcm_convert.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "media/pcm_convert.h"

namespace voiced {

class Mp3Handle;
struct Mp3HandleDeleter {
  void operator()(Mp3Handle* handle) const;  // releases everything, silently
};
using Mp3Ptr = std::unique_ptr<Mp3Handle, Mp3HandleDeleter>;

// Results of Mp3_Decode besides `len` (a whole piece delivered).
constexpr int kMp3End = 0;        // the data is used up, or no handle: the item has ended
constexpr int kMp3Fail = -1;      // input or output failure: the item has ended
constexpr int kMp3NotReady = -2;  // nothing yet (a URL stream is filling its cache, or input is
                                  // still being searched for a frame): keep the item, call again

constexpr uint32_t kMp3InputBytes = 131072;
constexpr uint32_t kMp3OutputBytes = 13824;
// Largest piece one call hands out: room must remain for one more frame's output.
constexpr uint32_t kMp3MaxPiece = kMp3OutputBytes - 1152;

struct Mp3UrlOptions {
  // A stream that delivers nothing for this long ends (its buffered data is still played), and
  // so does one that delivers data but no decodable frame for this long.
  std::chrono::milliseconds stall_limit{10000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  const char* program = "wget";
};

// Opens an MP3 file. None for a null path or a file that cannot be opened or examined.
// `feedback` is the process-wide mu-law error state; it must outlive the handle.
Mp3Ptr Mp3_OpenFile(const char* path, MulawFeedback& feedback);
// Starts fetching an MP3 stream. None for a null or refused URL or when the fetcher cannot be
// started (a diagnostic line says which).
Mp3Ptr Mp3_OpenUrl(const char* url, MulawFeedback& feedback, Mp3UrlOptions options = {});

// Fills `out` with `len` mu-law bytes: returns `len`, or one of the results above. With a null
// `out` or `len` 0 one frame is decoded into the output buffer and `len` returned. A `len` above
// kMp3MaxPiece is refused with kMp3Fail.
int Mp3_Decode(Mp3Handle* handle, uint8_t* out, uint32_t len);

// Closes and forgets the handle (which may be empty).
void Mp3_Close(Mp3Ptr& handle);
// Closes the handle when it reads a URL stream, so that a stopped stream's fetcher ends with it;
// an MP3 file's handle stays open.
void Mp3_CloseStream(Mp3Ptr& handle);

}  // namespace voiced
