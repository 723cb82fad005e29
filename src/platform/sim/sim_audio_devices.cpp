/*
 * Feeds looped microphone samples to the simulator and collects what each receiver plays into WAV
 * files. Reading keeps no position: the caller passes the sample index, so several readers of one
 * source hear the same audio. Output goes in two steps per tick: mix adds any number of signals,
 * then end_tick clips the sum, appends it and clears it for the next tick.
 */
#include "platform/sim/sim_audio_devices.h"

#include <sys/stat.h>

#include <algorithm>

namespace voiced::sim {

const char* mic_file_name(CaptureSource source) {
  switch (source) {
    case CaptureSource::handset_mic: return "mic-handset.wav";
    case CaptureSource::handsfree_mic: return "mic-handsfree.wav";
    case CaptureSource::headset_mic: return "mic-headset.wav";
    case CaptureSource::none: break;
  }
  return "";
}

const char* output_file_name(OutputDevice device) {
  switch (device) {
    case OutputDevice::handset: return "out-handset.wav";
    case OutputDevice::speaker: return "out-speaker.wav";
    case OutputDevice::headset: return "out-headset.wav";
    case OutputDevice::none: break;
  }
  return "";
}

void MicSources::load(const std::string& sim_dir, std::vector<std::string>& problems) {
  for (size_t i = 0; i < kCaptureSources; ++i) {
    const std::string path = sim_dir + "/" + mic_file_name(static_cast<CaptureSource>(i));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing file is normal and not reported; clearing also drops samples from an earlier
      // load.
      files_[i].clear();
      continue;
    }
    std::string error;
    auto samples = read_wav_8k(path, &error);
    if (!samples) {
      problems.push_back(error);
      files_[i].clear();
      continue;
    }
    files_[i] = std::move(*samples);
  }
}

void MicSources::set(CaptureSource source, std::vector<int16_t> samples) {
  if (source != CaptureSource::none) files_[static_cast<size_t>(source)] = std::move(samples);
}

void MicSources::read(CaptureSource source, int64_t first_sample, std::span<int16_t> out) const {
  // The empty test also keeps the modulo below from dividing by zero.
  if (source == CaptureSource::none || files_[static_cast<size_t>(source)].empty()) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  const std::vector<int16_t>& file = files_[static_cast<size_t>(source)];
  const auto length = static_cast<int64_t>(file.size());
  // Adding the length brings a negative index into range: with 100 samples, -30 becomes 70.
  int64_t pos = ((first_sample % length) + length) % length;
  size_t done = 0;
  // Copies up to the end of the file, then again from its start. With 50 samples, a read of 80
  // from position 40 takes 10, 50 and 20.
  while (done < out.size()) {
    const size_t n = std::min(out.size() - done, static_cast<size_t>(length - pos));
    std::copy_n(file.begin() + pos, n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
    pos = 0;
  }
}

void OutputSinks::open(const std::string& sim_dir) {
  for (size_t i = 0; i < kOutputDevices; ++i) {
    files_[i].open(sim_dir + "/" + output_file_name(static_cast<OutputDevice>(i)));
    written_ticks_[i] = 0;
    mixed_[i] = false;
    mix_[i].fill(0);
  }
}

void OutputSinks::mix(OutputDevice device, std::span<const int16_t, kTickSamples> samples) {
  if (device == OutputDevice::none) return;
  const auto d = static_cast<size_t>(device);
  // Sums are kept in 32 bits and clipped only in end_tick, so the order of mixing does not change
  // the result.
  for (size_t i = 0; i < kTickSamples; ++i) mix_[d][i] += samples[i];
  mixed_[d] = true;
}

void OutputSinks::end_tick(int64_t tick, const std::array<bool, kOutputDevices>& in_use) {
  std::array<int16_t, kTickSamples> out;
  for (size_t d = 0; d < kOutputDevices; ++d) {
    if (!in_use[d] && !mixed_[d]) continue;
    // If 5 ticks are written and this is tick 8, ticks 5 to 7 are filled with 240 zeros first.
    if (written_ticks_[d] < tick)
      files_[d].append_silence(static_cast<size_t>(tick - written_ticks_[d]) * kTickSamples);
    for (size_t i = 0; i < kTickSamples; ++i)
      out[i] = static_cast<int16_t>(std::clamp<int32_t>(mix_[d][i], INT16_MIN, INT16_MAX));
    files_[d].append(out);
    // This is a count of ticks, hence one more than the index just written.
    written_ticks_[d] = tick + 1;
    mix_[d].fill(0);
    mixed_[d] = false;
  }
}

void OutputSinks::flush() {
  for (WavWriter& file : files_) file.flush();
}

}  // namespace voiced::sim
