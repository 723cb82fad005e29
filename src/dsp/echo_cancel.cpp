#include "dsp/echo_cancel.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "dsp/diagnostics.h"
#include "dsp/dsp_channel.h"

namespace voiced {

namespace {

using dsp::ChannelRecord;

constexpr int kEchoCancelChannels = 3;  // startEchoCancel serves DSP channels 0..2
constexpr int kAecChannels = 2;         // the acoustic canceller exists on DSP channels 0 and 1

// Open-block fields of the echo canceller.
constexpr size_t kEc264 = 264;

// Acoustic echo canceller block, field by field (SupportedMode .. IntensiveMode).
constexpr int32_t kAecFields[17] = {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 49, 0, 15, 1, 1, 1};
static_assert(sizeof(kAecFields) == dsp::kAecBlockSize);

// Advanced-block fields the acoustic canceller sets.
constexpr std::pair<size_t, int32_t> kAecAdvanced[] = {
    {72, 1}, {76, 1}, {84, 1}, {88, 1}, {92, 0}, {96, 1}, {100, 0}, {104, 0}, {108, 1}, {112, 0}, {124, 1},
};

void set_open_fields(ChannelRecord& record, int32_t mode60, int32_t gain76) {
  auto open = record.open_block();
  open.set_i32<dsp::field::kOpenEcMode>(mode60);
  open.set_i32<dsp::field::kOpenEcEnable>(gain76);
  open.set_i32<kEc264>(0);
}

// Writes the whole channel record back under SET_CHANNEL_CMD_E.
int write_whole_record(DspDevice& dsp, int ch, ChannelRecord& record) {
  record.set_header(dsp::SET_CHANNEL_CMD_E, static_cast<uint32_t>(ch));
  return dsp.driver->write(dsp.dsp_fd[ch], record.span());
}

}  // namespace

int stopEC(DspDevice& dsp, int ch) {
  std::fputs(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> STOP EC <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n", stdout);
  if (ch < 0 || ch >= dsp::kDspChannels) return -1;
  dsp.aec_on[ch] = 0;
  if (dsp.dsp_fd[ch] <= 0) return -1;
  ChannelRecord record;
  if (read_channel_record(dsp, ch, record) != 0) {
    dsp::print_with_errno("error at read GET_CHANNEL_CMD_E\r\n");
    return -1;
  }
  set_open_fields(record, 0, 0);
  record.advanced_block().set_i32<dsp::field::kAdvancedAec>(0);
  if (write_whole_record(dsp, ch, record) != 0) {
    std::fputs("error at write OPEN_CHANNEL_CMD_E \r\n", stdout);
    return -1;
  }
  return 0;
}

int startEC(DspDevice& dsp, int ch, ChannelRecord& record) {
  if (ch < 0 || ch >= dsp::kDspChannels || dsp.dsp_fd[ch] <= 0) return -1;
  set_open_fields(record, 0, 1);
  if (write_whole_record(dsp, ch, record) != 0) {
    std::fputs("error at write OPEN_CHANNEL_CMD_E \r\n", stdout);
    return -1;
  }
  return 0;
}

int startAec(DspDevice& dsp, int ch, ChannelRecord& record) {
  stopEC(dsp, ch);
  if (ch < 0 || ch >= kAecChannels) return -2;
  if (dsp.dsp_fd[ch] <= 0) return -1;

  // The caller's record predates stopEC, so what stopEC cleared is set again below.
  auto aec = record.aec_block();
  for (size_t i = 0; i < std::size(kAecFields); ++i) aec.set_i32_at(4 * i, kAecFields[i]);
  auto advanced = record.advanced_block();
  for (const auto& [off, value] : kAecAdvanced) advanced.set_i32_at(off, value);
  set_open_fields(record, 3, 1);

  auto aec_record = record.block_record<dsp::kAecBlockOffset, dsp::kAecBlockSize>(dsp::ACOUSTIC_EC_CNFG_CMD_E,
                                                                                   static_cast<uint32_t>(ch));
  if (dsp.driver->write(dsp.dsp_fd[ch], aec_record.span()) != 0) {
    dsp::print_with_errno("error at write ADVANCE_CHANNEL_CNFG_CMD_E \r\n");
    return -1;
  }
  if (write_whole_record(dsp, ch, record) != 0) {
    dsp::print_with_errno("error at write SET_CHANNEL_CMD_E \r\n");
    return -1;
  }
  return 0;
}

int startEchoCancel(DspDevice& dsp, int ch) {
  if (ch < 0 || ch >= kEchoCancelChannels) return -2;
  if (dsp.dsp_fd[ch] <= 0) return -1;
  std::fputs(" ########################################## startEchoCancel >>>>>>>>>>>>>>>>>>>>>>>>>\n", stdout);
  ChannelRecord record;
  if (read_channel_record(dsp, ch, record) != 0) {
    dsp::print_with_errno("error at read GET_CHANNEL_CMD_E\r\n");
    return -1;
  }
  const int32_t speaker = record.codec_block().i32<dsp::field::kCodecSpeakerSelect>();
  std::printf("setupChannel.SetupChannelAttr.CodecConfiguration.SpeakerSelect = %d\n", speaker);
  if (speaker == 1) {
    // While the loudspeaker stays selected the acoustic canceller is left alone, even after a
    // failed set-up: it is tried once per stay on the loudspeaker.
    if (dsp.aec_on[ch] == 0) {
      startAec(dsp, ch, record);
      dsp.aec_on[ch] = 1;
    }
  } else {
    startEC(dsp, ch, record);
    dsp.aec_on[ch] = 0;
  }
  return 0;
}

}  // namespace voiced
