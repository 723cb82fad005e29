/*
 * Opens, configures, updates and closes DSP channels by reading a channel's whole record from the
 * driver, changing a few words and writing back single blocks of it. open_ac494 must come first:
 * it stores the descriptor in dsp_fd that the reads and block writes use, and without it the
 * configuring calls return -2. set_channel does the first setup, update_channel changes a channel
 * already set up, and set_codec_io and the gain calls each rewrite one block. Every change starts
 * from a fresh read, so no copy of a channel's settings is kept here.
 */
#include "dsp/dsp_channel.h"

#include <cstdio>
#include <optional>

#include "dsp/echo_cancel.h"
#include "dsp/one_call_fd.h"

namespace voiced {

namespace {

using dsp::ChannelRecord;
using OpenBlock = dsp::FieldsView<dsp::kOpenBlockSize>;
using CodecBlock = dsp::FieldsView<dsp::kCodecBlockSize>;

constexpr int kCodecChannels = 2;  // codec block and digital gains exist on DSP channels 0 and 1
constexpr int kCoderG722 = 56;
constexpr int kMaxDigitalGain = 63;

// Open-block offsets.
constexpr size_t kOpenMode20 = 20;
constexpr size_t kOpen200 = 200, kOpen216 = 216, kOpen224 = 224, kOpen244 = 244, kOpen276 = 276;
// Activation-block offsets.
constexpr size_t kAct36 = 36, kAct104 = 104, kActByte124 = 124, kActByte125 = 125;
// Codec-block offsets.
constexpr size_t kCodec0 = 0, kAmpGain = 8, kNotG722 = 12, kG722 = 16, kUser1Flag = 36, kUser0Flag = 40;

bool valid_channel(int ch) { return ch >= 0 && ch < dsp::kDspChannels; }
// A dsp_fd entry has three states: 0 for not opened, -1 for a failed open and a positive
// descriptor. Only the last can be used.
bool fd_open(const DspDevice& dsp, int ch) { return dsp.dsp_fd[ch] > 0; }

// Per-channel open-block values; nullopt keeps the value read.
struct ChannelValues {
  std::optional<int32_t> open60, gain_mode76, words200_216, open224, open244, open276;
};
// One row per DSP channel, columns in the order of the fields above. Row 1, for instance, leaves
// words 200 to 216 and 244 as read and sets 276 to 1. Row 2 is the only one to set open60.
constexpr ChannelValues kOpenValues[dsp::kDspChannels] = {
    {std::nullopt, 0, 2, 0, 0, 0},
    {std::nullopt, 0, std::nullopt, 0, std::nullopt, 1},
    {0, 3, 2, 0, 0, 0},
    {std::nullopt, 1, 2, 0, 0, 0},
};
// Used by update_channel in place of kOpenValues. open60 is empty in every row, so an update
// leaves that word as read.
constexpr ChannelValues kUpdateValues[dsp::kDspChannels] = {
    {std::nullopt, 0, 0, 0, 0, 0},
    {std::nullopt, 0, 2, 1, 0, 0},
    {std::nullopt, 3, 2, 1, 0, 0},
    {std::nullopt, 3, 2, 1, 0, 0},
};

void apply(OpenBlock b, const ChannelValues& v) {
  // The tests ask whether a value is given, not whether it is nonzero, since 0 is a setting of its
  // own.
  if (v.open60) b.set_i32<dsp::field::kOpenEcMode>(*v.open60);
  if (v.gain_mode76) b.set_i32<dsp::field::kOpenEcEnable>(*v.gain_mode76);
  if (v.words200_216) {
    // One value fills the five words at 200, 204, 208, 212 and 216.
    for (size_t off = kOpen200; off <= kOpen216; off += 4) b.set_i32_at(off, *v.words200_216);
  }
  if (v.open224) b.set_i32<kOpen224>(*v.open224);
  if (v.open244) b.set_i32<kOpen244>(*v.open244);
  if (v.open276) b.set_i32<kOpen276>(*v.open276);
}

// Codec inputs: offsets 48, 52, 56, 60 per user; users 3 and above 5 are refused.
constexpr int32_t kInputSelect[6][4] = {
    {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}, {-1, -1, -1, -1}, {1, 0, 0, 0}, {0, 0, 0, 0},
};

// Codec outputs: offsets 64 .. 92 per user (nullopt keeps the value read); offset 8 apart.
struct OutputSelect {
  // Makes set_codec_io return -1 before it reads or writes anything.
  bool refused;
  bool loudspeaker;
  std::optional<int32_t> v64, v68, v72, v76, v80, v84, v88, v92;
};
// User 2 has an input but no output, the reverse of user 3, which is also the only loudspeaker
// row.
const OutputSelect kOutputSelect[6] = {
    {false, false, 6, 7, std::nullopt, 1, 0, 0, 0, 1},
    {false, false, 6, 7, 1, std::nullopt, 0, 0, 1, 0},
    {true, false, {}, {}, {}, {}, {}, {}, {}, {}},
    {false, true, 7, 7, 0, 0, 1, 0, 0, 0},
    {false, false, std::nullopt, 7, 0, 0, 0, 1, 0, 0},
    {false, false, std::nullopt, 7, 0, 0, 0, 0, 0, 0},
};

void apply_output(CodecBlock c, const OutputSelect& o, int32_t amp_gain) {
  // Written for every user, so moving the output from the loudspeaker to another user sets the
  // amplifier gain back to 0.
  c.set_i32<kAmpGain>(o.loudspeaker ? amp_gain : 0);
  // The position in this list gives the offset: the fifth pointer, v80, lands at 64 + 4 * 4 = 80.
  // Reordering it would send values to the wrong words.
  const std::optional<int32_t>* fields[] = {&o.v64, &o.v68, &o.v72, &o.v76, &o.v80, &o.v84, &o.v88, &o.v92};
  size_t off = 64;
  for (const auto* v : fields) {
    // An empty value still advances the offset, so the words after it stay aligned.
    if (*v) c.set_i32_at(off, **v);
    off += 4;
  }
}

// Builds a message from one block of the record, with its own command code and channel number, and
// sends only that. The record is not changed, so one read can serve several block writes.
template <size_t Off, size_t Size>
int write_block(DspDevice& dsp, int ch, const ChannelRecord& record, uint32_t code, const char* failure) {
  auto out = record.block_record<Off, Size>(code, static_cast<uint32_t>(ch));
  if (dsp.driver->write(dsp.dsp_fd[ch], out.span()) != 0) {
    std::fputs(failure, stdout);
    return -1;
  }
  return 0;
}

int write_open_block(DspDevice& dsp, int ch, const ChannelRecord& r, uint32_t code) {
  return write_block<dsp::kOpenBlockOffset, dsp::kOpenBlockSize>(dsp, ch, r, code,
                                                                  "error at write OPEN_CHANNEL_CMD_E \r\n");
}
int write_codec_block(DspDevice& dsp, int ch, const ChannelRecord& r) {
  return write_block<dsp::kCodecBlockOffset, dsp::kCodecBlockSize>(dsp, ch, r, dsp::CODEC_CNFG_CMD_E,
                                                                    "error at write CODEC_CNFG_CMD_E \r\n");
}
int write_activation_block(DspDevice& dsp, int ch, const ChannelRecord& r, uint32_t code) {
  return write_block<dsp::kActivationBlockOffset, dsp::kActivationBlockSize>(
      dsp, ch, r, code, "error at write ACTIVE_REGULAR_CHANNEL_CMD_E \r\n");
}

int read_or_report(DspDevice& dsp, int ch, ChannelRecord& record) {
  if (read_channel_record(dsp, ch, record) != 0) {
    std::fputs("error at read GET_CHANNEL_CMD_E\r\n", stdout);
    return -1;
  }
  return 0;
}

// coder_a is also the one that selects the G.722 switches of the codec block in set_channel and
// update_channel.
void set_coders(ChannelRecord& record, int coder_a, int coder_b) {
  auto act = record.activation_block();
  act.set_i32<dsp::field::kActivationCoderB>(coder_b);
  act.set_i32<dsp::field::kActivationCoder>(coder_a);
}

int set_digital_gain(DspDevice& dsp, int ch, int gain, bool input) {
  if (ch < 0 || ch >= kCodecChannels) {
    std::fputs("channel must be between 0 to 3\r\n", stdout);
    return -1;
  }
  if (gain < 0 || gain > kMaxDigitalGain) {
    std::fputs("wrong gain\r\n", stdout);
    return -1;
  }
  // Checked after the arguments, so -2 means they were in range but the channel is not open.
  if (!fd_open(dsp, ch)) return -2;
  ChannelRecord record;
  if (read_or_report(dsp, ch, record) != 0) return -1;
  auto open = record.open_block();
  if (input) {
    open.set_i32<dsp::field::kOpenInputGain>(gain);
    std::printf("in_gain  >>>>>>>>>>>>> dspFd = %d,InputGain=%d\n", dsp.dsp_fd[ch], gain);
  } else {
    open.set_i32<dsp::field::kOpenOutputGain>(gain);
  }
  // A gain change also writes this word, replacing the value that the tables of set_channel or
  // update_channel put there.
  open.set_i32<dsp::field::kOpenEcEnable>(3);
  return write_open_block(dsp, ch, record, dsp::UPDATE_CHANNEL_CMD_E);
}

}  // namespace

// Maps RTP payload types to the driver's coder numbers: 0 is PCMU, 4 is G.723, 8 is PCMA, 9 is
// G.722 and 18 is G.729. An unknown type gets the PCMU coder.
int coder_for_payload(int payload_type) {
  switch (payload_type) {
    case 0: return 4;
    case 4: return 26;
    case 8: return 3;
    case 9: return kCoderG722;
    case 18: return 27;
    default: return 4;
  }
}

int read_channel_record(DspDevice& dsp, int ch, ChannelRecord& record) {
  if (!valid_channel(ch)) return -1;
  // Cleared before the header is set, so a reused record sends nothing of its old content with the
  // request; the answer then arrives in the same buffer.
  record.f().clear();
  record.set_header(dsp::GET_CHANNEL_CMD_E, static_cast<uint32_t>(ch));
  return dsp.driver->read(dsp.dsp_fd[ch], record.span());
}

int open_ac494(DspDevice& dsp, int ch) {
  if (!valid_channel(ch)) {
    std::printf("Illegal ch %d\n", ch);
    return -1;
  }
  // A second open of an open channel succeeds without a new descriptor. After a failure the stored
  // -1 makes later calls fail at once, until close_ac494 sets the entry back to 0.
  if (dsp.dsp_fd[ch] != 0) return dsp.dsp_fd[ch] > 0 ? 0 : -1;
  dsp.dsp_fd[ch] = dsp.driver->open();
  if (dsp.dsp_fd[ch] < 0) {
    dsp.dsp_fd[ch] = -1;
    std::printf("open %s fail\r\n", "/dev/dsp/0");
    return -1;
  }
  return 0;
}

int close_ac494(DspDevice& dsp, int ch) {
  if (!valid_channel(ch)) {
    std::printf("Illegal ch %d\n", ch);
    return -1;
  }
  // Both calls need the descriptor, so they come before it is closed. User 5 clears all four input
  // selections. The results are ignored, as channels 2 and 3 have no codec block and the channel
  // may not be open.
  set_codec_io(dsp, ch, 5, 0, 0, 1);
  set_codec_io(dsp, ch, 5, 1, 0, 1);
  if (dsp.dsp_fd[ch] != 0) {
    if (dsp.dsp_fd[ch] > 0) dsp.driver->close(dsp.dsp_fd[ch]);
    // Also resets the -1 of a failed open, which lets open_ac494 try again.
    dsp.dsp_fd[ch] = 0;
  }
  return close_channel(dsp, ch);
}

int close_channel(DspDevice& dsp, int ch) {
  if (!valid_channel(ch)) {
    std::fputs("channel must be between 0 to 3\r\n", stdout);
    return -1;
  }
  // Uses a descriptor of its own because close_ac494 has already given up the channel's; the
  // record header names the channel to close.
  dsp::OneCallFd device(*dsp.driver);
  if (!device.ok()) {
    std::fputs("open /dev/dsp/0\r\n", stdout);
    return -1;
  }
  dsp::CloseChannelRecord record;
  record.set_header(dsp::CLOSE_CHANNEL_CMD_E, static_cast<uint32_t>(ch));
  if (dsp.driver->write(device.get(), record.span()) != 0) {
    std::fputs("error at write AC494_DSP_CloseChannel_STCT \r\n", stdout);
    return -1;
  }
  return 0;
}

// Runs after the kOpenValues table in set_channel, so its values win where both set a word. That
// is the case for kOpen224, which is 0 in both. update_channel does not call this.
void updateIphoneDspParameters(OpenBlock b) {
  b.set_i32<kOpenMode20>(3);
  b.set_i32<92>(7);
  b.set_i32<164>(15);
  b.set_i32<kOpen224>(0);
  b.set_i32<236>(0);
  b.set_i32<240>(0);
  b.set_i32<248>(30);
  b.set_i32<252>(220);
  b.set_i32<260>(1);
  b.set_i32<264>(0);
  b.set_i32<268>(0);
}

int set_channel(DspDevice& dsp, int ch, int coder_a, int coder_b) {
  if (!valid_channel(ch)) {
    std::printf("channel must be between 0 to %d\r\n", 1);
    return -1;
  }
  if (!fd_open(dsp, ch)) return -2;
  ChannelRecord record;
  if (read_or_report(dsp, ch, record) != 0) return -1;
  std::printf("*--------------------------------------------- set_channel -%d - %d\n", coder_a, coder_b);
  // The coders go into the activation block, which is only sent as the third write. All writes in
  // this call come from the one record read above.
  set_coders(record, coder_a, coder_b);

  // This block goes back exactly as read. The writes run in the order advanced, open, activation,
  // codec, and stop at the first failure; blocks already sent are not taken back.
  if (write_block<dsp::kAdvancedBlockOffset, dsp::kAdvancedBlockSize>(
          dsp, ch, record, dsp::ADVANCE_CHANNEL_CNFG_CMD_E, "error at write ADVANCE_CHANNEL_CNFG_CMD_E \r\n") != 0) {
    return -1;
  }

  apply(record.open_block(), kOpenValues[ch]);
  updateIphoneDspParameters(record.open_block());
  if (write_open_block(dsp, ch, record, dsp::OPEN_CHANNEL_CMD_E) != 0) return -1;

  auto act = record.activation_block();
  act.set_i32<kAct36>(102);
  act.set_u8<kActByte124>(96);
  act.set_u8<kActByte125>(96);
  act.set_i32<kAct104>(0);
  if (write_activation_block(dsp, ch, record, dsp::ACTIVE_REGULAR_CHANNEL_CMD_E) != 0) return -1;

  if (ch < kCodecChannels) {
    auto codec = record.codec_block();
    codec.set_i32<dsp::field::kCodecAnalogOut>(0);
    // The two switches are opposites: coder 56 gives kG722 1 and kNotG722 0, while coder 27 gives
    // 0 and 1.
    codec.set_i32<kG722>(coder_a == kCoderG722 ? 1 : 0);
    codec.set_i32<kNotG722>(coder_a == kCoderG722 ? 0 : 1);
    if (write_codec_block(dsp, ch, record) != 0) return -1;
  }
  return 0;
}

int update_channel(DspDevice& dsp, int ch, int coder_a, int coder_b) {
  if (!valid_channel(ch)) return -1;
  if (!fd_open(dsp, ch)) return -2;
  std::printf("#####################################################  update_channel %d %d %d\r\n", ch, coder_a,
              coder_b);
  ChannelRecord record;
  if (read_or_report(dsp, ch, record) != 0) return -1;
  std::fputs("*--------------------------------------------- update_channel\n", stdout);
  set_coders(record, coder_a, coder_b);

  apply(record.open_block(), kUpdateValues[ch]);
  if (write_open_block(dsp, ch, record, dsp::UPDATE_CHANNEL_CMD_E) != 0) return -1;

  if (ch < kCodecChannels) {
    auto codec = record.codec_block();
    codec.set_i32<dsp::field::kCodecAnalogOut>(8);
    // Only the G.722 switch follows the new coder; kNotG722 keeps the value read.
    codec.set_i32<kG722>(coder_a == kCoderG722 ? 1 : 0);
    if (write_codec_block(dsp, ch, record) != 0) return -1;
  }

  // Sent last here, whereas set_channel sends it before the codec block.
  if (write_activation_block(dsp, ch, record, dsp::UPDATE_REGULAR_CHANNEL_CMD_E) != 0) return -1;
  // Must follow the open-block write, which has just put the table's value into the echo
  // canceller's enable word.
  startEchoCancel(dsp, ch);
  return 0;
}

// Direction 0 selects a user's input, 1 its output, and 2 and 3 set and clear a flag that only
// users 0 and 1 have. Each accepted call reads the record and rewrites the whole codec block.
int set_codec_io(DspDevice& dsp, int ch, int user, int direction, int gain, int sidetone) {
  if (ch < 0 || ch >= kCodecChannels) {
    std::fputs("channel must be between 0 to 1\r\n", stdout);
    return -1;
  }
  if (!fd_open(dsp, ch)) return -2;
  if (direction < 0 || direction > 3) {
    std::fputs("wrong direction\r\n", stdout);
    return -1;
  }
  if (user < 0 || user > 5) {
    std::fputs("wrong user\r\n", stdout);
    return -1;
  }
  // Users a direction has no selection for are refused before anything is read or written.
  if (direction == 0 && kInputSelect[user][0] < 0) {
    std::fputs("wrong\r\n", stdout);
    return -1;
  }
  if (direction == 1 && kOutputSelect[user].refused) return -1;
  if (direction >= 2 && user > 1) return -1;

  ChannelRecord record;
  if (read_or_report(dsp, ch, record) != 0) return -1;
  auto codec = record.codec_block();
  codec.set_i32<kCodec0>(0);
  codec.set_i32<kNotG722>(0);
  switch (direction) {
    case 0:
      codec.set_i32<dsp::field::kCodecAnalogIn>(gain);
      // Writes the user's row to four consecutive words; user 0 gives 0, 0, 1, 0, so only the
      // third is on.
      for (size_t i = 0; i < 4; ++i) codec.set_i32_at(dsp::field::kCodecInput48 + 4 * i, kInputSelect[user][i]);
      break;
    case 1:
      codec.set_i32<dsp::field::kCodecAnalogOut>(gain);
      apply_output(codec, kOutputSelect[user], dsp.internal_amp_gain);
      break;
    default: {
      // Direction 2 gives 1 and direction 3 gives 0. Users above 1 were refused earlier, so the
      // else branch below is user 1.
      const int32_t flag = direction == 2 ? 1 : 0;
      if (user == 0) {
        codec.set_i32<kUser0Flag>(flag);
      } else {
        codec.set_i32<kUser1Flag>(flag);
      }
      break;
    }
  }
  return write_codec_block(dsp, ch, record);
}

int out_gain(DspDevice& dsp, int ch, int gain) { return set_digital_gain(dsp, ch, gain, false); }

int in_gain(DspDevice& dsp, int ch, int gain) { return set_digital_gain(dsp, ch, gain, true); }

// Only stores the value, 3 or 2. It reaches the DSP with the next set_codec_io call for direction
// 1 and user 3.
void set_internal_amp_gain(DspDevice& dsp, int on) { dsp.internal_amp_gain = on != 0 ? 3 : 2; }

}  // namespace voiced
