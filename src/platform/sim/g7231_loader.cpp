// G.723.1 for the simulator, from its codec module (g7231_module.cpp), loaded on first use so a
// daemon that never meets G.723.1 never maps libavcodec. The module is looked for beside the
// executable, then where the build put it. Without it the codec keeps its frame sizes and is
// silent, and the simulator says so once.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "platform/sim/voice_codec.h"

#ifndef VOICED_G7231_MODULE
#define VOICED_G7231_MODULE ""
#endif

namespace voiced::sim {
namespace {

constexpr const char* kModuleName = "libvoiced_g7231.so";
constexpr int kFrameSamples = 240;
constexpr int kFrameBytes = 24;

using MakeCodec = VoiceCodec* (*)();

std::string beside_executable() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string exe(path, static_cast<size_t>(n));
  const auto slash = exe.find_last_of('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1) + kModuleName;
}

// Loaded once and kept for the life of the process: codecs made by it may live until exit.
MakeCodec module_entry() {
  static const MakeCodec entry = [] {
    std::string tried;
    for (const std::string& path : {beside_executable(), std::string(VOICED_G7231_MODULE)}) {
      if (path.empty()) continue;
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        tried += tried.empty() ? "" : "; ";
        tried += ::dlerror();
        continue;
      }
      if (auto* make = reinterpret_cast<MakeCodec>(::dlsym(handle, "voiced_make_g7231_codec"))) return make;
      ::dlclose(handle);
    }
    std::printf("sim: G.723.1 codec module not loaded, G.723.1 is silent (%s)\n", tried.c_str());
    return MakeCodec{nullptr};
  }();
  return entry;
}

// Stands in when the module is missing: right frame sizes, silence both ways.
class SilentG7231 final : public VoiceCodec {
 public:
  int coder() const override { return kCoderG7231; }
  int payload_type() const override { return 4; }
  int frame_samples() const override { return kFrameSamples; }
  int frame_bytes() const override { return kFrameBytes; }
  void encode(std::span<const int16_t>, std::vector<uint8_t>& out) override { out.resize(out.size() + kFrameBytes, 0); }
  void decode(std::span<const uint8_t>, std::vector<int16_t>& pcm8k) override { conceal(pcm8k); }
  void conceal(std::vector<int16_t>& pcm8k) override { pcm8k.resize(pcm8k.size() + kFrameSamples, 0); }
};

}  // namespace

std::unique_ptr<VoiceCodec> make_g7231_codec() {
  if (MakeCodec make = module_entry()) {
    if (VoiceCodec* codec = make()) return std::unique_ptr<VoiceCodec>(codec);
  }
  return std::make_unique<SilentG7231>();
}

}  // namespace voiced::sim
