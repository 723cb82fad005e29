#pragma once
// DSP boot and device setup: firmware choice and download, defaults, the device record with the
// call-progress table, ring tones and gain control.
#include <cstdint>
#include <string>

#include "config/voice_settings.h"
#include "dsp/dsp_device.h"
#include "dsp/records.h"

namespace voiced {

class Paths;

struct ToneBlock {
  int32_t high_freq = 0, low_freq = 0, cad_on = 0, cad_off = 0;
};

inline constexpr const char* kLinpCfgPath = "/tmp/linp.cfg";
inline constexpr const char* kBootMarkerPath = "/tmp/bootdsp.cfg";
inline constexpr const char* kFirmwareNoG722Preferred = "/phone/bin/494002ce3.580.08";
inline constexpr const char* kFirmwareNoG722 = "/phone/bin/494004ce3.560.11";
inline constexpr const char* kFirmwareG722 = "/phone/bin/494002ce8.560.11";

inline constexpr const char* kBootMarkerNoG722 = "dsp already boot with G723/G729";
inline constexpr const char* kBootMarkerG722 = "dsp already boot with G722";

// Largest firmware image accepted; anything bigger is refused like a failed allocation.
inline constexpr int64_t kMaxFirmwareBytes = int64_t{64} << 20;

// Result of a DSP step that must end the process (exit status 1).
inline constexpr int kDspFatal = -100;

// The whole boot sequence. 0 when the daemon may go on, 1 when it must exit with status 1.
int setup_dsp(DspDevice& dsp, const Paths& paths, const voice_data_t& voice);
// 1 when G.722 is enabled in linp.cfg (waits, a second at a time, until the file exists).
int CheckSipCoec(DspDevice& dsp, const std::string& linp_path);
// 0 handed to the driver, -1 local error, kDspFatal when the process must end.
int download_dsp(DspDevice& dsp, const std::string& image_path);
int init_dsp(DspDevice& dsp, int mode, const ToneBlock& busy, const ToneBlock& ringback, const ToneBlock& dial,
             const std::array<user_def_ring_t, 10>& rings);
int default_dsp(DspDevice& dsp);
int setupDevice(DspDevice& dsp, int mode, const ToneBlock& busy, const ToneBlock& ringback, const ToneBlock& dial,
                const std::array<user_def_ring_t, 10>& rings);
void setupDevice_init_agc(dsp::DeviceRecord& record);
// Creates or truncates the boot marker with `text` (no line end), never through a symbolic link.
// 0 when written, -1 otherwise (with a line naming the marker and the system error).
int write_boot_marker(const std::string& path, const char* text);

}  // namespace voiced
