/*
 * Loads firmware into the DSP unless a marker file says it is already running, then sends the
 * driver its defaults and a device record with tones and gain. setup_dsp runs the sequence:
 * CheckSipCoec decides the image, download_dsp hands it to the driver, write_boot_marker records
 * the boot, and init_dsp calls default_dsp and then setupDevice. Each driver step opens the device
 * through its own OneCallFd. The device record is read, changed in place and written back, so
 * words not set here keep the driver's values. A failed download or init makes setup_dsp return 1.
 */
#include "dsp/dsp_boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "dsp/diagnostics.h"
#include "dsp/one_call_fd.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/unique_file.h"

namespace voiced {

namespace {

using dsp::DeviceRecord;
using DeviceFields = dsp::FieldsView<dsp::kDeviceSize>;

constexpr int kBootKindNoG722 = 10;
constexpr int kBootKindG722 = 20;
constexpr uint64_t kBootSettleUs = 30;
constexpr uint64_t kLinpPollUs = 1'000'000;
constexpr int kLinpLineBytes = 128;  // lines of at most 127 characters
constexpr int32_t kAgcValue = 31;
constexpr int32_t kNumberOfChannels = 2;
constexpr int kMinRingFreq = 300;

// A sleep function installed in `dsp` takes the place of usleep for every wait in the boot
// sequence.
void wait_us(DspDevice& dsp, uint64_t us) {
  if (dsp.sleep_us) {
    dsp.sleep_us(us);
  } else {
    ::usleep(static_cast<useconds_t>(us));
  }
}

// Any directory entry counts, a symbolic link included: the marker is never followed.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// access() follows links, unlike entry_exists: a dangling link counts as absent here and as
// present there.
bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

ToneBlock tone_block(const tone_setting& t) { return ToneBlock{t.high_freq, t.low_freq, t.cad_on, t.cad_off}; }

// Reads the whole image into `image`: 0, -1 after a reported failure, kDspFatal for an empty file.
int load_image(const std::string& path, std::vector<uint8_t>& image) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    dsp::print_with_errno("can't open firmware file\r\n");
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    dsp::print_with_errno("can't get file status\r\n");
    return -1;
  }
  // An empty image is reported by the return value alone; no line is printed for it.
  if (st.st_size == 0) return kDspFatal;
  if (st.st_size < 0 || st.st_size > kMaxFirmwareBytes) {
    // No system call has failed at this point, so errno is set by hand for print_with_errno to
    // have a fitting text.
    errno = ENOMEM;
    dsp::print_with_errno("can't allocate file size \r\n");
    return -1;
  }
  const auto size = static_cast<size_t>(st.st_size);
  try {
    image.resize(size);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    dsp::print_with_errno("can't allocate file size \r\n");
    return -1;
  }
  size_t got = 0;
  while (got < size) {
    // A read may return less than was asked for, so each one continues at `got` until the size
    // from fstat is reached.
    const ssize_t n = ::read(fd.get(), image.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file shrank under us
      dsp::print_with_errno("error while read file\r\n");
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

// One call-progress entry of the device record.
class ToneEntry {
 public:
  // The entry's base offset is worked out once; offsets given to the other methods count from the
  // start of the entry, not of the record.
  ToneEntry(DeviceFields fields, size_t n) : fields_(fields), base_(dsp::tone_entry_offset(n)) {}
  void clear() {
    for (size_t off = 0; off < dsp::kToneEntrySize; off += 4) set(off, 0);
  }
  void set(size_t off, int32_t value) { fields_.set_i32_at(base_ + off, value); }
  // `to` is included: zero(48, 64) clears the five words at 48, 52, 56, 60 and 64.
  void zero(size_t from, size_t to) {
    for (size_t off = from; off <= to; off += 4) set(off, 0);
  }

 private:
  DeviceFields fields_;
  size_t base_;
};
// Proves at compile time that the last entry of the table ends inside the device record.
static_assert(dsp::tone_entry_offset(dsp::kToneEntries - 1) + dsp::kToneEntrySize <= dsp::kDeviceSize);

// The entry is not cleared first, so words not set here keep what the driver returned. `dial` is a
// copy, which lets the swap leave the caller's block alone.
void write_dial_entry(DeviceFields f, ToneBlock dial) {
  // Puts the lower frequency in high_freq whichever way round they came: 440 and 350 become 350 in
  // kToneFreq1 and 440 in kToneFreq2.
  if (dial.low_freq < dial.high_freq) std::swap(dial.high_freq, dial.low_freq);
  ToneEntry e(f, 1);
  e.set(dsp::kToneKind, 0);
  e.set(dsp::kToneFreq1, dial.high_freq);  // the lower one after the swap
  e.set(dsp::kToneFreq2, dial.low_freq);
  e.set(12, 0);
  e.set(20, 0);
  e.set(24, 0);
  e.set(28, 5);
  e.set(32, 0);
  e.set(36, 10);
  e.set(40, 15);
  e.zero(48, 64);
}

// Like the dial entry, this one is not cleared first. Frequencies are written in the order given,
// without the dial entry's sorting.
void write_busy_entry(DeviceFields f, const ToneBlock& busy) {
  ToneEntry e(f, 3);
  e.set(dsp::kToneKind, 1);
  e.set(dsp::kToneFreq1, busy.high_freq);
  e.set(dsp::kToneFreq2, busy.low_freq);
  e.set(12, 6);
  e.set(20, 0);
  e.set(24, 45);
  e.set(28, 15);
  e.set(32, 25);
  e.set(36, 2);
  e.set(40, 2);
  // The cadence is stored in tenths of the configured value by integer division: 500 becomes 50,
  // 505 also becomes 50, and anything from 0 to 9 becomes 0.
  e.set(48, busy.cad_on / 10);
  e.set(52, busy.cad_off / 10);
  e.zero(56, 76);
}

void write_ringback_entry(DeviceFields f, const ToneBlock& ringback) {
  ToneEntry e(f, 2);
  // Cleared first, so nothing from the driver's record survives in this entry.
  e.clear();
  e.set(dsp::kToneKind, 1);
  e.set(dsp::kToneFreq1, ringback.high_freq);
  e.set(dsp::kToneFreq2, ringback.low_freq);
  e.set(36, 0);
  e.set(40, 0);
  e.set(48, ringback.cad_on / 10);
  e.set(52, ringback.cad_off / 10);
  e.zero(56, 76);
}

// Ring n goes to entry 4 + n, so the ten rings fill entries 4 to 13, between the busy tone at 3
// and the beep at 14.
void write_ring_entries(DeviceFields f, const std::array<user_def_ring_t, 10>& rings) {
  for (size_t n = 0; n < rings.size(); ++n) {
    const user_def_ring_t& ring = rings[n];
    // A name may fill its array without a terminator, so its length is bounded here and passed to
    // printf as the precision.
    const int name_len = static_cast<int>(strnlen(ring.name.data(), ring.name.size()));
    std::printf("user_def_ring[%d].name = %.*s\n", static_cast<int>(n), name_len, ring.name.data());
    // A ring with either frequency below 300 is skipped before the clear, so its entry keeps what
    // the driver returned. Exactly 300 is accepted.
    if (ring.freq1 < kMinRingFreq || ring.freq2 < kMinRingFreq) continue;
    ToneEntry e(f, 4 + n);
    e.clear();
    e.set(dsp::kToneKind, 1);
    // The order is turned round: freq2 goes to the first frequency word and freq1 to the second.
    e.set(dsp::kToneFreq1, ring.freq2);
    e.set(dsp::kToneFreq2, ring.freq1);
    e.set(36, 2);
    e.set(40, 2);
    // Ring cadences are written as configured, without the division by 10 used for the busy and
    // ringback tones.
    for (size_t i = 0; i < ring.cadence.size(); ++i) e.set(dsp::kToneCadence + 4 * i, ring.cadence[i]);
  }
}

void write_beep_entry(DeviceFields f) {
  ToneEntry e(f, 14);
  e.clear();
  e.set(dsp::kToneKind, 2);
  e.set(dsp::kToneFreq1, 600);
  e.set(dsp::kToneFreq2, 600);
  e.set(36, 10);
  e.set(40, 10);
  // A single nonzero cadence word; the rest up to 76 are zeroed.
  e.set(48, 20);
  e.zero(52, 76);
}

// Fixed device attributes from byte 4440 on; their meaning belongs to the driver.
constexpr std::pair<size_t, int32_t> kOpenAttributes[] = {
    {4440, 3}, {4452, 0}, {4456, 1}, {4460, 0}, {4464, 0}, {4472, 1}, {4504, 2},
    {4508, 2}, {4516, 1}, {4520, 0}, {4528, 1}, {4548, 1}, {4552, 1},
};

}  // namespace

int write_boot_marker(const std::string& path, const char* text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    dsp::print_with_errno("can't write /tmp/bootdsp.cfg");
    return -1;
  }
  // The text is there for people: setup_dsp tests only whether the marker's name exists and does
  // not read it.
  const size_t len = std::strlen(text);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd.get(), text + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      dsp::print_with_errno("can't write /tmp/bootdsp.cfg");
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int CheckSipCoec(DspDevice& dsp, const std::string& linp_path) {
  while (!file_exists(linp_path)) wait_us(dsp, kLinpPollUs);

  UniqueFile file(std::fopen(linp_path.c_str(), "re"));
  // A file that exists but cannot be opened counts as G.722 off.
  if (!file) return 0;
  char line[kLinpLineBytes];
  // The first line with an explicit switch decides and later ones are not read. The text may stand
  // anywhere in the line.
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    if (std::strstr(line, "enable_g722=0") != nullptr) return 0;
    if (std::strstr(line, "enable_g722=1") != nullptr) return 1;
  }
  // No explicit switch: G.722 is on when the agent offers it at all.
  std::rewind(file.get());
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    // Compares only the start of the line, so "mime=G722/8000" matches while an indented entry
    // does not.
    if (std::strncmp(line, "mime=G722", 9) == 0) return 1;
  }
  return 0;
}

int download_dsp(DspDevice& dsp, const std::string& image_path) {
  dsp::OneCallFd device(*dsp.driver);
  if (!device.ok()) {
    dsp::print_with_errno("can't open dsp device\r\n");
    return -1;
  }
  std::printf("filename = %s\n", image_path.c_str());
  std::vector<uint8_t> image;
  // Passes on -1 or kDspFatal unchanged; nothing has been sent to the driver yet.
  if (const int loaded = load_image(image_path, image); loaded != 0) return loaded;

  dsp::DownloadRecord record;
  auto f = record.f();
  f.set_u32<0>(dsp::DOWNLOAD_DSP_CMD_E);
  f.set_u32<4>(0);
  f.set_u32<dsp::download::kLength>(static_cast<uint32_t>(image.size()));
  // The record carries the buffer's address and not its bytes, so `image` must stay alive and must
  // not be resized until the driver's write returns.
  f.set_u32<dsp::download::kAddress>(dsp::address_word(image.data()));
  const int answer = dsp.driver->write(device.get(), record.span(), image);
  // What is printed and what is returned differ: answers 1, 0 and 0x10000 all return 0 and let the
  // boot go on, while 2 and unknown answers return kDspFatal and end it.
  switch (answer) {
    case 1:
      std::fputs("success\r\n", stdout);
      return 0;
    case 0:
      std::fputs("error - dsp not ready\r\n", stdout);
      return 0;
    case 0x10000:
      std::fputs("error - null boot\r\n", stdout);
      return 0;
    case 2:
      std::fputs("error - checksum error\r\n", stdout);
      return kDspFatal;
    default:
      std::fputs("error - unknown\r\n", stdout);
      return kDspFatal;
  }
}

int default_dsp(DspDevice& dsp) {
  dsp::OneCallFd device(*dsp.driver);
  if (!device.ok()) {
    dsp::print_with_errno("can't open dsp device\r\n");
    return -1;
  }
  dsp::DefaultsRecord record;
  record.f().set_u32<0>(dsp::DEFAULTS_DSP_CMD_E);
  // Here 0 is the driver's success answer, unlike the firmware write, where it is 1.
  if (dsp.driver->write(device.get(), record.span()) != 0) {
    std::fputs("error at write DEFAULTS_DSP_CMD_E \r\n", stdout);
    return -1;
  }
  return 0;
}

// Changes only the record in memory; the value reaches the DSP with the SETUP_DEVICE_CMD_E write
// that follows in setupDevice.
void setupDevice_init_agc(DeviceRecord& record) {
  record.f().set_i32<dsp::device::kAgc>(kAgcValue);
  std::fputs("setupDevice_init_agc >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> \n", stdout);
}

int setupDevice(DspDevice& dsp, int mode, const ToneBlock& busy, const ToneBlock& ringback, const ToneBlock& dial,
                const std::array<user_def_ring_t, 10>& rings) {
  dsp::OneCallFd device(*dsp.driver);
  if (!device.ok()) {
    dsp::print_with_errno("can't open dsp device\r\n");
    return -1;
  }
  DeviceRecord record;
  auto f = record.f();
  f.set_u32<0>(dsp::GET_DEVICE_CMD_E);
  f.set_u32<4>(0);
  if (dsp.driver->read(device.get(), record.span()) != 0) {
    dsp::print_with_errno("error at read GET_DEVICE_CMD_E\r\n");
    return -1;
  }

  f.set_i32<3104>(6);
  f.set_i32<3108>(44);
  // The entry count comes from the same constant that sizes the table check above, so the two stay
  // in step.
  f.set_i32<24>(static_cast<int32_t>(dsp::kToneEntries));
  f.set_i32<28>(44);
  ToneEntry tone0(f, 0);  // named only in stop requests
  tone0.set(dsp::kToneFreq1, 1024);
  tone0.set(dsp::kToneFreq2, 1024);
  write_busy_entry(f, busy);
  write_dial_entry(f, dial);
  write_ringback_entry(f, ringback);
  write_ring_entries(f, rings);
  write_beep_entry(f);
  // These offsets count from the start of the record, not of a tone entry.
  for (const auto& [off, value] : kOpenAttributes) f.set_i32_at(off, value);
  // Only mode 0, the one setup_dsp passes, forces the channel count to 2; with another mode the
  // driver's count is kept.
  if (mode == 0) {
    std::printf("setupDevice.SetupDeviceAttr.Open.NumberOfChannels = %d\n",
                f.i32<dsp::device::kNumberOfChannels>());
    f.set_i32<dsp::device::kNumberOfChannels>(kNumberOfChannels);
    std::printf("setupDevice.SetupDeviceAttr.Open.NumberOfChannels >>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> %d\n",
                f.i32<dsp::device::kNumberOfChannels>());
  }
  setupDevice_init_agc(record);

  // The same buffer goes back to the driver, so the request code from the read has to be replaced
  // first.
  f.set_u32<0>(dsp::SETUP_DEVICE_CMD_E);
  if (dsp.driver->write(device.get(), record.span()) != 0) {
    dsp::print_with_errno("error at write SETUP_DEVICE_CMD_E \r\n");
    return -1;
  }
  return 0;
}

int init_dsp(DspDevice& dsp, int mode, const ToneBlock& busy, const ToneBlock& ringback, const ToneBlock& dial,
             const std::array<user_def_ring_t, 10>& rings) {
  std::fputs("init of dsp...", stdout);
  // Runs first because setupDevice builds on the record it reads, which should be the one the
  // defaults command leaves.
  if (default_dsp(dsp) != 0) return -1;
  if (setupDevice(dsp, mode, busy, ringback, dial, rings) != 0) {
    std::fputs("failed\r\n", stdout);
    return -1;
  }
  std::fputs("passed\r\n", stdout);
  return 0;
}

int setup_dsp(DspDevice& dsp, const Paths& paths, const voice_data_t& voice) {
  const ToneBlock busy = tone_block(voice.busy_tone);
  const ToneBlock ringback = tone_block(voice.ringback_tone);
  // Only the two frequencies come from the settings; the cadence is fixed.
  const ToneBlock dial{voice.dial_tone.high_freq, voice.dial_tone.low_freq, 300, 0};

  const std::string marker = paths(kBootMarkerPath);
  // Controls both the download and the marker write. With a marker present linp.cfg is not
  // consulted, so a restart does not wait for the agent to create it.
  const bool already_booted = entry_exists(marker);
  int boot_kind = 0;
  if (!already_booted) {
    const bool g722 = CheckSipCoec(dsp, paths(kLinpCfgPath)) == 1;
    std::string image;
    if (g722) {
      image = paths(kFirmwareG722);
    } else {
      image = paths(kFirmwareNoG722Preferred);
      // The fallback's existence is not tested here; if it is missing too, load_image reports it
      // and the boot fails.
      if (!file_exists(image)) image = paths(kFirmwareNoG722);
    }
    // Leaves before the marker is written, so after a failed download the next start tries again.
    if (download_dsp(dsp, image) != 0) return 1;
    boot_kind = g722 ? kBootKindG722 : kBootKindNoG722;
  }
  wait_us(dsp, kBootSettleUs);
  // A marker left by an earlier run stays as it is: the firmware it describes is still running.
  if (!already_booted) {
    // The result is not checked: a marker that cannot be written does not stop the boot.
    write_boot_marker(marker, boot_kind == kBootKindNoG722 ? kBootMarkerNoG722 : kBootMarkerG722);
  }
  if (init_dsp(dsp, 0, busy, ringback, dial, voice.user_def_ring) != 0) return 1;
  return 0;
}

}  // namespace voiced
