#pragma once
// Byte layouts of the DSP driver's command records. Each record is a fixed block of bytes in
// host byte order; fields are reached through accessors whose offsets are checked against the
// record size at compile time, so no field can be written outside its record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace voiced::dsp {

// Command codes of the driver.
enum Code : uint32_t {
  DOWNLOAD_DSP_CMD_E = 0,
  SEND_PACKET_CMD_E = 2,
  GET_PACKET_CMD_E = 4,
  SETUP_DEVICE_CMD_E = 5,
  CODEC_CNFG_CMD_E = 6,
  ADVANCE_CHANNEL_CNFG_CMD_E = 7,
  OPEN_CHANNEL_CMD_E = 8,
  UPDATE_CHANNEL_CMD_E = 9,
  ACTIVE_REGULAR_CHANNEL_CMD_E = 10,
  UPDATE_REGULAR_CHANNEL_CMD_E = 11,
  DEFAULTS_DSP_CMD_E = 13,
  STOP_IBS_STRING_CMD_E = 15,
  SEND_EXTENDED_IBS_STRING_CMD_E = 16,
  GET_CHANNEL_CMD_E = 17,
  GET_DEVICE_CMD_E = 18,
  SET_CHANNEL_CMD_E = 19,
  SET_3WAYCONF_CMD_E = 21,
  CLOSE_CHANNEL_CMD_E = 23,
  ACOUSTIC_EC_CNFG_CMD_E = 27,
};

// The command's name as the driver documentation writes it; "" for an unknown code.
std::string_view code_name(uint32_t code);

// DSP channels of the driver, numbered from 0.
inline constexpr int kDspChannels = 4;

// How the driver takes each command: the record's exact length, whether it is passed by read (the
// driver fills it) or by write, and which header words it carries.
struct RecordShape {
  uint32_t code;
  size_t size;
  bool read;
  bool has_device;   // word 1 is the device number
  bool has_channel;  // word 2 is a DSP channel
};
// nullptr for a code the driver does not know.
const RecordShape* record_shape(uint32_t code);

// A fixed-size view over N bytes with offset-checked 32-bit, 16-bit and byte fields.
template <size_t N>
class FieldsView {
 public:
  static constexpr size_t size = N;
  explicit FieldsView(uint8_t* p) : p_(p) {}

  template <size_t Off> int32_t i32() const {
    static_assert(Off + 4 <= N, "field outside record");
    int32_t v;
    std::memcpy(&v, p_ + Off, 4);
    return v;
  }
  template <size_t Off> uint32_t u32() const { return static_cast<uint32_t>(i32<Off>()); }
  template <size_t Off> void set_i32(int32_t v) {
    static_assert(Off + 4 <= N, "field outside record");
    std::memcpy(p_ + Off, &v, 4);
  }
  template <size_t Off> void set_u32(uint32_t v) { set_i32<Off>(static_cast<int32_t>(v)); }
  template <size_t Off> uint16_t u16() const {
    static_assert(Off + 2 <= N, "field outside record");
    uint16_t v;
    std::memcpy(&v, p_ + Off, 2);
    return v;
  }
  template <size_t Off> void set_u16(uint16_t v) {
    static_assert(Off + 2 <= N, "field outside record");
    std::memcpy(p_ + Off, &v, 2);
  }
  template <size_t Off> uint8_t u8() const {
    static_assert(Off + 1 <= N, "field outside record");
    return p_[Off];
  }
  template <size_t Off> void set_u8(uint8_t v) {
    static_assert(Off + 1 <= N, "field outside record");
    p_[Off] = v;
  }
  // Run-time offset, for tables indexed by a loop variable; false when out of range.
  bool set_i32_at(size_t off, int32_t v) {
    if (off + 4 > N) return false;
    std::memcpy(p_ + off, &v, 4);
    return true;
  }
  int32_t i32_at(size_t off) const {
    int32_t v = 0;
    if (off + 4 <= N) std::memcpy(&v, p_ + off, 4);
    return v;
  }
  std::span<uint8_t, N> bytes() { return std::span<uint8_t, N>(p_, N); }
  void clear() { std::memset(p_, 0, N); }

 private:
  uint8_t* p_;
};

// A record that owns its bytes. Every record begins with the command code, the device
// number (always 0) and, for per-channel records, the DSP channel.
template <size_t N>
struct Record {
  static_assert(N >= 4);
  static constexpr size_t size = N;
  alignas(4) std::array<uint8_t, N> raw{};

  FieldsView<N> f() { return FieldsView<N>(raw.data()); }
  int32_t code() const { return get(0); }
  void set_header(uint32_t code, uint32_t channel) {
    f().template set_u32<0>(code);
    if constexpr (N >= 8) f().template set_u32<4>(0);
    if constexpr (N >= 12) f().template set_u32<8>(channel);
  }
  std::span<uint8_t> span() { return raw; }
  std::span<const uint8_t> span() const { return raw; }

 private:
  int32_t get(size_t off) const {
    int32_t v;
    std::memcpy(&v, raw.data() + off, 4);
    return v;
  }
};

// Sizes of the records, as the driver expects them.
inline constexpr size_t kDownloadSize = 16;
inline constexpr size_t kMediaPacketSize = 40;
inline constexpr size_t kDeviceSize = 9848;
inline constexpr size_t kCodecCnfgSize = 124;
inline constexpr size_t kAdvancedCnfgSize = 156;
inline constexpr size_t kOpenChannelSize = 300;
inline constexpr size_t kActivationSize = 268;
inline constexpr size_t kDefaultsSize = 4;
inline constexpr size_t kSignalSize = 132;
inline constexpr size_t kChannelSize = 3968;
inline constexpr size_t kConferenceSize = 36;
inline constexpr size_t kCloseChannelSize = 12;
inline constexpr size_t kAcousticEcSize = 80;
inline constexpr size_t kHeaderSize = 12;

// Blocks inside the channel record (byte offset from the record start, and length).
inline constexpr size_t kOpenBlockOffset = 12, kOpenBlockSize = 288;
inline constexpr size_t kAdvancedBlockOffset = 300, kAdvancedBlockSize = 144;
inline constexpr size_t kActivationBlockOffset = 812, kActivationBlockSize = 256;
inline constexpr size_t kCodecBlockOffset = 3656, kCodecBlockSize = 112;
inline constexpr size_t kAecBlockOffset = 3768, kAecBlockSize = 68;

static_assert(kOpenBlockOffset + kOpenBlockSize == kAdvancedBlockOffset);
static_assert(kAdvancedBlockOffset + kAdvancedBlockSize <= kActivationBlockOffset);
static_assert(kActivationBlockOffset + kActivationBlockSize <= kCodecBlockOffset);
static_assert(kCodecBlockOffset + kCodecBlockSize == kAecBlockOffset);
static_assert(kAecBlockOffset + kAecBlockSize <= kChannelSize);
// Each block is written back as a 12-byte header followed by the block.
static_assert(kHeaderSize + kOpenBlockSize == kOpenChannelSize);
static_assert(kHeaderSize + kAdvancedBlockSize == kAdvancedCnfgSize);
static_assert(kHeaderSize + kActivationBlockSize == kActivationSize);
static_assert(kHeaderSize + kCodecBlockSize == kCodecCnfgSize);
static_assert(kHeaderSize + kAecBlockSize == kAcousticEcSize);

using DownloadRecord = Record<kDownloadSize>;
using MediaPacketRecord = Record<kMediaPacketSize>;
using DeviceRecord = Record<kDeviceSize>;
using DefaultsRecord = Record<kDefaultsSize>;
using SignalRecord = Record<kSignalSize>;
using ConferenceRecord = Record<kConferenceSize>;
using CloseChannelRecord = Record<kCloseChannelSize>;
using AcousticEcRecord = Record<kAcousticEcSize>;
using CodecCnfgRecord = Record<kCodecCnfgSize>;
using AdvancedCnfgRecord = Record<kAdvancedCnfgSize>;
using OpenChannelRecord = Record<kOpenChannelSize>;
using ActivationRecord = Record<kActivationSize>;

// The whole configuration record of one DSP channel, with views on its blocks.
struct ChannelRecord : Record<kChannelSize> {
  FieldsView<kOpenBlockSize> open_block() { return FieldsView<kOpenBlockSize>(raw.data() + kOpenBlockOffset); }
  FieldsView<kAdvancedBlockSize> advanced_block() {
    return FieldsView<kAdvancedBlockSize>(raw.data() + kAdvancedBlockOffset);
  }
  FieldsView<kActivationBlockSize> activation_block() {
    return FieldsView<kActivationBlockSize>(raw.data() + kActivationBlockOffset);
  }
  FieldsView<kCodecBlockSize> codec_block() { return FieldsView<kCodecBlockSize>(raw.data() + kCodecBlockOffset); }
  FieldsView<kAecBlockSize> aec_block() { return FieldsView<kAecBlockSize>(raw.data() + kAecBlockOffset); }

  // Builds the write record of one block: a fresh header (code, 0, channel) and the block.
  template <size_t BlockOffset, size_t BlockSize>
  Record<kHeaderSize + BlockSize> block_record(uint32_t code, uint32_t channel) const {
    static_assert(BlockOffset + BlockSize <= kChannelSize);
    Record<kHeaderSize + BlockSize> out;
    out.set_header(code, channel);
    std::memcpy(out.raw.data() + kHeaderSize, raw.data() + BlockOffset, BlockSize);
    return out;
  }
};
static_assert(sizeof(ChannelRecord) == kChannelSize);

// Fields of the channel record's blocks that both the channel operations and the simulated DSP
// know (byte offsets inside the block); fields only one side uses stay with it.
namespace field {
inline constexpr size_t kOpenEcMode = 60;        // 3 with the acoustic canceller
inline constexpr size_t kOpenOutputGain = 72;    // OutputGain, digital
inline constexpr size_t kOpenEcEnable = 76;      // 1 with an echo canceller; 3 after a gain write
inline constexpr size_t kOpenInputGain = 80;     // InputGain, digital
inline constexpr size_t kAdvancedAec = 84;       // 1 with the acoustic canceller
inline constexpr size_t kActivationCoderB = 60;  // the coder, second argument
inline constexpr size_t kActivationCoder = 64;   // the coder, first argument: the one that runs
inline constexpr size_t kCodecInput48 = 48, kCodecInput52 = 52, kCodecInput56 = 56, kCodecInput60 = 60;
inline constexpr size_t kCodecSpeakerSelect = 80, kCodecOutput84 = 84, kCodecOutput88 = 88, kCodecOutput92 = 92;
inline constexpr size_t kCodecAnalogOut = 96, kCodecAnalogIn = 100;
}  // namespace field

// Records that point at a second buffer (firmware image, media packet) carry the low 32 bits of
// its address; on the 32-bit phone that is the whole address.
inline uint32_t address_word(const void* buffer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
}

// Call-progress table of the device record: 15 entries of 24 words from byte 32.
inline constexpr size_t kToneTableOffset = 32;
inline constexpr size_t kToneEntrySize = 96;
inline constexpr size_t kToneEntries = 15;
static_assert(kToneTableOffset + kToneEntries * kToneEntrySize <= 3104);
inline constexpr size_t tone_entry_offset(size_t n) { return kToneTableOffset + n * kToneEntrySize; }

// Offsets inside one call-progress entry.
inline constexpr size_t kToneKind = 0, kToneFreq1 = 4, kToneFreq2 = 8, kToneCadence = 48;

// Firmware download record: code, device, image length, image address.
namespace download {
inline constexpr size_t kLength = 8, kAddress = 12;
}

// Media packet records (send and receive share the size, not the layout).
namespace media {
inline constexpr size_t kSendChannel = 8, kSendOne = 12, kSendProtocol = 16, kSendAddress = 20, kSendLength = 24;
inline constexpr size_t kRecvOne = 8, kRecvChannel = 12, kRecvProtocol = 16, kRecvAddress = 24, kRecvLength = 32;
inline constexpr uint32_t kProtocolRtp = 1, kProtocolRtcp = 2;
inline constexpr size_t kPacketBufferSize = 256;  // receive buffer handed to the driver
inline constexpr size_t kPrefixSize = 4;          // bytes before the RTP header in a packet buffer
}  // namespace media

// Signal record (tones and digits).
namespace signal {
inline constexpr size_t kRoute = 12, kOne16 = 16, kOne20 = 20, kDuration24 = 24, kKind36 = 36, kNumber = 40,
                        kDuration = 44, kMode48 = 48;
}

// Conference record.
namespace conference {
inline constexpr size_t kOther = 12, kMode = 16, kPtConf = 20, kPtOther = 21, kOne28 = 28, kOne32 = 32;
}

// Device record fields set by device setup.
namespace device {
inline constexpr size_t kAgc = 4264;
inline constexpr size_t kNumberOfChannels = 4432;
}

}  // namespace voiced::dsp
