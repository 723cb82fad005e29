#pragma once
// The microphones and receivers of the simulated phone: WAV files in the sim directory on one
// timeline that starts with the simulator. Sample n of every file is the audio at n/8000 s.
//   mic-handset.wav, mic-handsfree.wav, mic-headset.wav   read at start, looped; missing = silence
//   out-handset.wav, out-speaker.wav, out-headset.wav     written as the audio is rendered
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/sim/channel_config.h"
#include "platform/sim/wav_file.h"

namespace voiced::sim {

// The simulator renders audio in ticks of 10 ms.
inline constexpr int64_t kTickNs = 10'000'000;
inline constexpr size_t kTickSamples = 80;

class MicSources {
 public:
  // Reads the three files; an unreadable one (present but not a usable WAV) is silence and its
  // reason goes to `problems`.
  void load(const std::string& sim_dir, std::vector<std::string>& problems);
  void set(CaptureSource source, std::vector<int16_t> samples);
  // The samples of the source from `first_sample` on, the file looped; zeros for no source.
  void read(CaptureSource source, int64_t first_sample, std::span<int16_t> out) const;

 private:
  std::array<std::vector<int16_t>, kCaptureSources> files_;
};

class OutputSinks {
 public:
  // Creates the three files, valid and empty.
  void open(const std::string& sim_dir);
  // Adds one tick of audio to what a receiver plays in the current tick.
  void mix(OutputDevice device, std::span<const int16_t, kTickSamples> samples);
  // Writes the current tick to every receiver in use (or mixed into): a receiver that was not in use
  // for a while first gets the silence of those ticks, so its sample index stays on the timeline.
  // A receiver nobody used since is left alone (no cost while the simulator is idle).
  void end_tick(int64_t tick, const std::array<bool, kOutputDevices>& in_use);
  void flush();
  // Ticks written to each file so far.
  int64_t written_ticks(OutputDevice device) const { return written_ticks_[static_cast<size_t>(device)]; }

 private:
  std::array<WavWriter, kOutputDevices> files_;
  std::array<std::array<int32_t, kTickSamples>, kOutputDevices> mix_{};
  std::array<bool, kOutputDevices> mixed_{};
  std::array<int64_t, kOutputDevices> written_ticks_{};
};

const char* mic_file_name(CaptureSource source);
const char* output_file_name(OutputDevice device);

}  // namespace voiced::sim
