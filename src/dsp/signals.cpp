/*
 * Builds command records for tones, DTMF digits and the three-way conference and writes them to
 * the driver on the channel's descriptor. The two tone functions share one helper that fills the
 * common fields and another that writes the record, adding their own fields in between. The
 * conference function fills its own record and keeps the requested state in the device, so a
 * request that matches it writes nothing.
 */
#include "dsp/signals.h"

#include <cstdio>

#include "dsp/records.h"

namespace voiced {

namespace {

constexpr uint32_t kDtmfNetRoute = 2;
constexpr uint32_t kDtmfRecordDuration = 100;

// Start (code 16) when a duration is given, stop (code 15) otherwise.
dsp::SignalRecord signal_record(int ch, int duration) {
  dsp::SignalRecord record;  // zero-filled
  record.set_header(duration != 0 ? dsp::SEND_EXTENDED_IBS_STRING_CMD_E : dsp::STOP_IBS_STRING_CMD_E,
                    static_cast<uint32_t>(ch));
  auto f = record.f();
  f.set_u32<dsp::signal::kOne16>(1);
  f.set_u32<dsp::signal::kOne20>(1);
  f.set_i32<dsp::signal::kDuration>(duration);
  return record;
}

int write_signal(DspDevice& dsp, int ch, dsp::SignalRecord& record) {
  if (dsp.driver->write(dsp.dsp_fd[ch], record.span()) != 0) {
    std::fputs("error at write SEND_EXTENDED_IBS_STRING_CMD_E \r\n", stdout);
    return -1;
  }
  return 0;
}

}  // namespace

// Returns -2 for a channel without an open descriptor, where 0 counts as not open, and -1 for a
// bad channel or failed write. The range test comes first because ch indexes dsp_fd.
int set_tone(DspDevice& dsp, int ch, int tone, int duration, int flag) {
  if (ch < 0 || ch >= dsp::kDspChannels) return -1;
  if (dsp.dsp_fd[ch] <= 0) return -2;
  auto record = signal_record(ch, duration);
  auto f = record.f();
  f.set_u32<dsp::signal::kRoute>(flag != 0 ? 1 : 0);
  f.set_i32<dsp::signal::kDuration24>(duration);
  f.set_i32<dsp::signal::kNumber>(tone);
  f.set_u32<dsp::signal::kMode48>(6);
  return write_signal(dsp, ch, record);
}

int set_dtmf_tone(DspDevice& dsp, int ch, int kind, int digit, int duration, int net) {
  if (ch < 0 || ch >= dsp::kDspChannels) return -1;
  if (dsp.dsp_fd[ch] <= 0) {
    std::fputs("open /dev/dsp/0\r\n", stdout);
    return -1;
  }
  const bool starting = duration != 0;
  auto record = signal_record(ch, duration);
  auto f = record.f();
  f.set_u32<dsp::signal::kRoute>(net != 0 ? kDtmfNetRoute : 0);
  // Fixed at 100 even for a stop; the caller's duration travels only in kDuration, set by
  // signal_record.
  f.set_u32<dsp::signal::kDuration24>(kDtmfRecordDuration);
  // With kMode48 below, a start of kind 0 sends 6 and 1, a start of any other kind 0 and 6, and a
  // stop 0 and 0.
  f.set_u32<dsp::signal::kKind36>(starting && kind == 0 ? 6 : 0);
  f.set_i32<dsp::signal::kNumber>(digit);
  f.set_u32<dsp::signal::kMode48>(starting ? (kind == 0 ? 1 : 6) : 0);
  return write_signal(dsp, ch, record);
}

int conf3way(DspDevice& dsp, int conf_ch, int other_ch, int mode, int pt_conf, int pt_other) {
  std::printf("---------------------------confChannel = %d - %d\n", conf_ch, other_ch);
  std::printf("---------------------------payloadtype1 = %d - %d\n", pt_conf, pt_other);
  std::printf("mode = %d\n", mode);
  const uint32_t join = mode != 0 ? 1 : 0;
  // Any nonzero mode counts as 1, so mode 2 after mode 1 returns 0 here, before the channel is
  // even checked.
  if (dsp.conf_state == join) return 0;
  if (conf_ch < 0 || conf_ch >= dsp::kDspChannels || dsp.dsp_fd[conf_ch] <= 0) {
    std::fputs("open /dev/dsp/0\r\n", stdout);
    return -1;
  }
  // The state follows the request even if the driver refuses it, so a repeat is not retried.
  dsp.conf_state = join;
  dsp::ConferenceRecord record;  // zero-filled
  record.set_header(dsp::SET_3WAYCONF_CMD_E, static_cast<uint32_t>(conf_ch));
  auto f = record.f();
  f.set_i32<dsp::conference::kOther>(other_ch);
  f.set_u32<dsp::conference::kMode>(join);
  f.set_u8<dsp::conference::kPtConf>(static_cast<uint8_t>(pt_conf));
  f.set_u8<dsp::conference::kPtOther>(static_cast<uint8_t>(pt_other));
  f.set_u16<22>(0);
  f.set_u16<24>(0);
  f.set_u16<26>(0);
  f.set_u32<dsp::conference::kOne28>(1);
  f.set_u32<dsp::conference::kOne32>(1);
  if (dsp.driver->write(dsp.dsp_fd[conf_ch], record.span()) != 0) {
    std::fputs("error at write SET_3WAYCONF_CMD_E \r\n", stdout);
    return -1;
  }
  return 0;
}

// Reflects the last request conf3way stored, not an answer from the driver.
uint32_t Get_Conf_Stat(const DspDevice& dsp) { return dsp.conf_state; }

}  // namespace voiced
