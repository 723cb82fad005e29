#pragma once
// The per-call channel record: identity, DSP binding, audio directions, codec, timers, DTMF
// queues, the RTP stream, the two packet rings, playback and recording.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "media/mp3_decoder.h"
#include "platform/unique_file.h"
#include "rtp/audio_stream.h"
#include "rtp/media_ring.h"

namespace voiced {

using FileHandle = UniqueFile;

// One item of a play list: a voice or MP3 file, or a URL stream.
struct PLAYDATA {
  std::array<char, 64> FileName{};  // NUL-terminated path; empty for a URL item
  FileHandle File;                  // the voice file being read
  uint8_t Opened = 0;               // opened in the current pass through the list
  std::string Url;                  // the stream's URL; empty for a file item
  std::unique_ptr<PLAYDATA> Next;
};

// Voice-file playback state; idle while PlayTimes is 0. The record owns its list.
struct PlayVoc {
  int32_t PlayTimes = 0;  // passes through the list to play
  int32_t PlayCount = 0;  // passes completed
  uint32_t ReportEnd = 0;
  uint32_t PlayMode = 0;  // 2 local user, other values the far end
  PLAYDATA* CurItem = nullptr;
  std::unique_ptr<PLAYDATA> ItemList;
  // The payload type the call's DSP channel ran before local playback switched it to PCMU, -1
  // when the playback switched nothing: the end of the playback puts that coder back.
  int32_t SwitchedFrom = -1;

  PlayVoc() = default;
  PlayVoc(const PlayVoc&) = delete;
  PlayVoc& operator=(const PlayVoc&) = delete;
  // One item at a time, so that a long list never recurses deeply.
  ~PlayVoc() { clear_list(); }
  void clear_list() {
    CurItem = nullptr;
    while (ItemList) ItemList = std::move(ItemList->Next);
  }
  bool playing() const { return CurItem != nullptr; }
  // Marked playing or holding an item: what a stop has to end.
  bool active() const { return PlayTimes != 0 || playing(); }
};

// The tone a tone command last started, as the DSP was asked to play it, so that a re-open of
// the DSP channel can start exactly that tone again. It stands for the tone in `tone_type` only
// while `tone_type` still holds the value stored with it.
struct ToneReplay {
  uint32_t tone_type = 0;  // what the command stored in tone_type
  int32_t number = 0;      // call-progress table entry played
  int32_t play_ms = 0;     // duration the DSP plays it for
};

struct handle_channel {
  uint32_t channel_num = 0;
  int32_t dsp_channel = -1;
  PlayVoc play_voc;
  AudioStream audio_stream;
  uint32_t net_send_off_fg = 0;
  int32_t DSP2NET_direct = -1;
  uint32_t rtp_send_fg = 0;
  int32_t NET2DSP_direct = -1;
  uint32_t NET2DSP_req = 0;
  uint32_t DSP2NET_req = 0;
  uint32_t payload = 0;
  uint32_t payload_init = 0;
  uint32_t tone_type = 0;
  uint32_t dtmf_net_fg = 0;
  uint32_t tone_time = 0;
  ToneReplay tone_replay;
  uint16_t rtp_local_port = 0;
  // Each timer also keeps the clock value it was armed at: it fires on the time elapsed since
  // then, which stays right across the wrap of the 32-bit clock.
  uint8_t tone_timer = 0;
  uint32_t tone_deadline = 0;
  uint32_t tone_armed_at = 0;
  uint8_t dtmf_timer = 0;
  uint32_t dtmf_deadline = 0;
  uint32_t dtmf_armed_at = 0;
  uint8_t dtmf_net_timer = 0;
  uint32_t dtmf_net_deadline = 0;
  uint32_t dtmf_net_armed_at = 0;
  uint8_t rec_timer = 0;
  uint32_t rec_deadline = 0;
  uint32_t rec_armed_at = 0;
  uint8_t rec_source = 0;
  uint8_t rec_report_fg = 0;
  FileHandle rec_file;
  uint32_t rtp_recv_state = 0;
  uint32_t ts_step = 0;
  uint32_t last_rx_ts = 0;
  uint32_t frame_size = 0;
  uint16_t dsp_pack_frames = 0;
  std::array<char, 40> dtmf_queue{};
  std::array<char, 40> dtmf_net_queue{};
  MediaRing net2dsp_ring;
  MediaRing dsp2net_ring;
  uint32_t playout_started = 0;
  uint32_t play_remain = 0;
  Mp3Ptr play_mp3;  // the MP3 decoder of the playing (or last played) MP3 item
  uint32_t conf_fg = 0;
  uint32_t dsp_frames_in = 0;
  uint32_t playout_budget = 0;
  uint32_t jitter_depth = 0;
  uint32_t underrun_count = 0;
  uint32_t steady_count = 0;
  uint32_t ring_reset_fg = 0;
  uint32_t pack_loss = 0;
  uint32_t send_ts = 0;
  uint16_t send_seq = 0;
  uint32_t send_ssrc = 0;
  handle_channel* brocast_link = nullptr;
  handle_channel* conf_peer = nullptr;
  // The last network receive stopped early; the library may hold more (see the main loop).
  bool net_rx_pending = false;

  // A new record as the channel table creates it.
  explicit handle_channel(uint32_t num = 0) : channel_num(num) {}
  handle_channel(const handle_channel&) = delete;
  handle_channel& operator=(const handle_channel&) = delete;
};

// Record sources: what a recording takes from the media pump.
inline constexpr uint8_t kRecordFromNetwork = 1;  // received frames
inline constexpr uint8_t kRecordFromMic = 2;      // captured frames

// True while the channel's frames of `source` go into its recording file instead of their way.
// A recording whose file could not be created leaves them on their way.
inline bool records_frames(const handle_channel& channel, uint8_t source) {
  return channel.rec_timer != 0 && channel.rec_source == source && channel.rec_file != nullptr;
}

}  // namespace voiced
