/*
 * Turns one command message into calls on the channel, audio, RTP and media code. dial_client_cmd
 * compares the payload with the size command_payload_size gives and refuses a short one before a
 * handler runs, which is why the cases read fixed offsets without checks of their own. Text fields
 * need a second test, because enough bytes do not prove a closing NUL. Handlers work on the Daemon
 * passed in, where quit and reboot merely set a flag. Refusals are printed and the result stays 0,
 * so a caller cannot tell them from success.
 */
#include "control/dispatcher.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "audio/codec_change.h"
#include "audio/conference.h"
#include "audio/gain_commands.h"
#include "audio/routing.h"
#include "audio/tones.h"
#include "channel/channel_release.h"
#include "control/command_codes.h"
#include "control/fifo_transport.h"
#include "core/daemon.h"
#include "core/supervision.h"
#include "media/play_list.h"
#include "media/playback.h"
#include "media/recording.h"
#include "rtp/rtp_data.h"
#include "rtp/rtp_session.h"
#include "rtp/srtp_start.h"
#include "rtp/telephone_events.h"

namespace voiced {
namespace {

void print_banner(uint32_t cmd, int mode) {
  std::printf("[DSP] %s data->head.CMD = %u mode = %d\n", std::string(73, '>').c_str(), cmd, mode);
}

// Command 1 may come again after a companion restarts, so the old descriptor is closed before a
// new one replaces it. A failed attach leaves -1, which SendMessage treats as nobody listening.
// Mode 1 also reloads the gains from voice_data; the other branch waits one second before it
// attaches.
void announce(Daemon& d, int mode) {
  auto& ms = d.main_struct;
  if (mode == 1) {
    if (ms.d2u_fd != -1) ::close(ms.d2u_fd);
    ms.d2u_fd = attach_fifo(d.platform.paths(kD2UPath), 2);
    Init_global_gain(d.gain, d.voice_data);
  } else {
    d.platform.sleep_us(1'000'000);
    if (ms.d2s_fd != -1) ::close(ms.d2s_fd);
    ms.d2s_fd = attach_fifo(d.platform.paths(kD2SPath), 2);
  }
}

// The link runs both ways, from the channel to the paging record and back, so the two pointers
// have to change together.
void attach_paging(Daemon& d, uint32_t channel_num) {
  handle_channel* ch = InitControlChannel(d.channels, channel_num);
  ch->brocast_link = &d.brocast.brocast_chan;
  d.brocast.brocast_chan.brocast_link = ch;
}

// A negotiated codec (mode 1) is also the payload type the call's session sends voice under: a
// re-target by command 17 (the second half of a re-INVITE) ignores its payload type, and the
// uplink sends only frames of the session's payload type. A change the DSP refused leaves both.
void negotiated_codec(Daemon& d, uint32_t channel_num, int32_t payload_type) {
  if (DspCodecChange(d, channel_num, payload_type, 1) != 0) return;
  // The session is optional: a channel without one has changed its DSP codec and has no send
  // payload type to update.
  handle_channel* ch = d.channels.GetcontrolChannel(channel_num);
  if (ch && ch->audio_stream.session) ch->audio_stream.session->set_send_payload_type(payload_type);
}

void paging_codec(Daemon& d, uint32_t channel_num) {
  // An unknown channel is dropped silently, before the latch test, so the message below is printed
  // just for existing channels.
  if (d.channels.GetcontrolChannel(channel_num) == nullptr) return;
  if (!d.brocast.payload_latched) {
    // Nothing has been paged yet: there is no paging codec to switch to.
    std::printf("command 101 ignored: no paging stream has been received yet\n");
    return;
  }
  negotiated_codec(d, channel_num, static_cast<int32_t>(d.brocast.payload_type));
}

// Closing leaves d2s_fd at -1, so events for the SIP agent are dropped without a message until the
// FIFO is attached again, as command 1 in mode 2 does. The old process is killed before the new
// one starts.
void restart_sip_short(Daemon& d) {
  close_event_fifo(d.main_struct, 2);  // as every restart: nothing of the old agent's reaches the new one
  d.platform.processes->kill_all_9("linphonec");
  d.platform.sleep_us(10);
  start_linphonec(d);
}

void restart_sip(Daemon& d) { restart_linphonec(d); }

}  // namespace

// These are minimum sizes: dial_client_cmd accepts longer payloads and the extra bytes do no harm
// to fixed offsets. A new command that reads a payload needs its case here, or short messages
// reach its handler and missing fields read as 0.
uint32_t command_payload_size(uint32_t cmd) {
  switch (cmd) {
    case CMD_CREATE:
    case CMD_STOP:
    case CMD_FREE:
    case CMD_RTP_SEND_ON:
    case CMD_RTP_SEND_OFF:
    case CMD_PAGE_ATTACH:
    case CMD_PAGE_CODEC:
      return kChannelOnlySize;
    case CMD_ROUTE: return kRouteSize;
    case CMD_CODEC: return kCodecSize;
    case CMD_TONE: return kToneSize - 1;  // the digit byte is read only for tone type 10
    case CMD_GAIN: return kGainSize;
    case CMD_CONF:
    case CMD_CONF_STOP:
      return kConfSize;
    case CMD_RTP: return kRtpDataSize;
    case CMD_DTMF: return kDtmfSize;
    case CMD_NET_SEND: return kNetSendSize;
    case CMD_TONE_BYNAME: return kToneByNameSize;
    case CMD_SRTP: return kSrtpDataSize;
    case CMD_PLAY:
    case CMD_PLAY_URL:
      return kPlayRequestFixedBytes + 1;  // at least the NUL of the text
    case CMD_RECORD: return kRecordFixedBytes + 1;
    // Zero lets commands without a record, and unknown codes, pass the size test with an empty
    // payload.
    default: return 0;
  }
}

int dial_client_cmd(Daemon& d, const fifo_data& msg, int mode) {
  const uint32_t cmd = msg.head.CMD;
  if (cmd != CMD_HEARTBEAT) print_banner(cmd, mode);

  // Payload is a view of msg.data, not a copy, so it and the text views taken from it are valid
  // only while msg lives.
  Payload p(msg.data);
  uint32_t need = command_payload_size(cmd);
  // Tone type 10 raises the need from 16 to 17 bytes. A 16-byte record of type 3 passes, while the
  // same length with type 10 is refused.
  if (cmd == CMD_TONE && p.size() >= 8 && p.i32(4) == 10) need = kToneSize;
  if (p.size() < need) {
    std::printf("command %u refused: payload of %zu bytes, the record needs %u\n", cmd, p.size(), need);
    return 0;
  }

  switch (cmd) {
    case CMD_HELLO: announce(d, mode); break;
    case CMD_CREATE: InitControlChannel(d.channels, p.u32(0)); break;
    case CMD_ROUTE: Set_connect_direct(d, p.u32(0), p.i32(4), p.i32(8)); break;
    case CMD_STOP: StopChannel(d, p.u32(0)); break;
    case CMD_FREE: Free_Channel(d, p.u32(0)); break;
    case CMD_CODEC: negotiated_codec(d, p.u32(0), p.i32(4)); break;
    case CMD_TONE: {
      // In a 16-byte record offset 16 lies past the end, and u8 then returns 0 as the digit.
      ToneRequest req{p.u32(0), p.i32(4), p.i32(8), p.i32(12), static_cast<char>(p.u8(16))};
      DspPlay_Tone(d, req);
      break;
    }
    case CMD_GAIN: DspChange_Gain(d, p.u32(0), p.i32(4), p.i32(8)); break;
    case CMD_RTP_SEND_ON: MarkRtPSend(d, p.u32(0), 1); break;
    case CMD_RTP_SEND_OFF: MarkRtPSend(d, p.u32(0), 0); break;
    case CMD_CONF: Dsp_Star_CONF(d, p.u32(0), p.u32(4)); break;
    case CMD_RTP: {
      auto rtp = parse_RTP_DATA(p);
      if (!rtp) {
        std::printf("command 17 refused: remoteip does not end within its 16 bytes\n");
        break;
      }
      DSPStartRTPSession(d, *rtp);
      break;
    }
    case CMD_RESTART_SIP_SHORT: restart_sip_short(d); break;
    case CMD_QUIT: d.quit_fg = 1; break;
    case CMD_RESTART_SIP: restart_sip(d); break;
    case CMD_HEARTBEAT: d.Sip_alive_Fg = 1; break;
    case CMD_CONF_STOP: Dsp_Stop_CONF(d, p.u32(0), p.u32(4)); break;
    case CMD_NET_SEND: Switch_Net_Send_Flage(d.channels, p.u32(0), p.u32(4)); break;
    case CMD_TONE_BYNAME: {
      // The name occupies bytes 4 to 39, so with its NUL it holds at most 35 characters; the
      // duration follows at 40.
      auto name = p.text(4, 36);
      if (!name) {
        std::printf("command 40 refused: the tone name does not end within its 36 bytes\n");
        break;
      }
      DspPlay_Tone_byname(d, p.u32(0), *name, p.i32(40));
      break;
    }
    case CMD_PAGE_ATTACH: attach_paging(d, p.u32(0)); break;
    case CMD_PAGE_CODEC: paging_codec(d, p.u32(0)); break;
    case CMD_REBOOT: d.system_reboot = 1; break;
    case CMD_DTMF: DSP_SendRFC283ToNET(d, p.u32(0), static_cast<char>(p.u8(4))); break;
    case CMD_SRTP: {
      SRTP_DATA srtp;
      if (!parse_SRTP_DATA(p, srtp)) {
        std::printf("command 103 refused: remoteip does not end within its 16 bytes\n");
        break;
      }
      DspDaemonStartSRTP(d, srtp);
      break;
    }
    case CMD_PLAY:
    case CMD_PLAY_URL:
      // Both play commands share this check, so the parsers below receive a payload whose text is
      // known to end.
      if (!parse_play_request(p)) {
        std::printf("command %u refused: its text does not end within the payload\n", cmd);
        break;
      }
      if (cmd == CMD_PLAY) {
        ParsePlay_VOC(d, p);
      } else {
        ParsePlay_URL(d, p);
      }
      break;
    case CMD_RECORD:
      // The path runs to the end of the payload. The subtraction cannot wrap, since the size test
      // has already required at least one byte beyond the fixed part.
      if (!p.text(kRecordFixedBytes, p.size() - kRecordFixedBytes)) {
        std::printf("command 19 refused: the path does not end within the payload\n");
        break;
      }
      DSP_Rec_File(d, p, 1);
      break;
    default: break;
  }
  return 0;
}

}  // namespace voiced
