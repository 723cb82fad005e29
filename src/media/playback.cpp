#include "media/playback.h"
#include "media/media_file_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "audio/codec_change.h"
#include "channel/channel.h"
#include "control/events.h"
#include "core/daemon.h"
#include "media/mp3_decoder.h"
#include "media/play_list.h"
#include "rtp/media_ring.h"

namespace voiced {
namespace {

constexpr int32_t kPcmuPayloadType = 0;  // what the MP3 decoder puts out

// Steps shared by both play commands: the record is set playing. Returns the channel when its
// list is to be built.
handle_channel* start_play(Daemon& d, const PlayRequest& req, bool print) {
  handle_channel* ch = d.channels.GetcontrolChannel(req.channel_num);
  if (!ch || ch->play_voc.PlayTimes != 0) return nullptr;
  PlayVoc& pv = ch->play_voc;
  pv.PlayTimes = play_times_of(req.play_times);
  if (print) std::printf("handle_channel->play_voc.PlayTimes = %d\n", pv.PlayTimes);
  pv.PlayCount = 0;
  pv.ReportEnd = req.report_end;
  pv.PlayMode = req.play_mode;
  // Nothing to play: no list, so the record stays idle, the far end stays audible and the call
  // keeps its coder.
  if (pv.PlayTimes == 0) return nullptr;
  // Local playback plays PCMU on the DSP. Without a DSP channel it never starts (the playback
  // step stops it), so the call keeps its coder for the next route.
  if (req.play_mode == kPlayModeLocal && ch->dsp_channel != -1 && ch->payload != 0) {
    // A change the DSP refuses leaves the call on the coder its DSP channel still runs, so the
    // frames read for it keep that coder's size and label.
    const uint32_t running = ch->payload;
    ch->payload = 0;
    if (DspCodecChange(d, ch->channel_num, 0, 0) < 0) {
      ch->payload = running;
    } else {
      pv.SwitchedFrom = static_cast<int32_t>(running);
    }
  }
  return ch;
}

// Local playback is over: the call's coder goes back on the DSP. The file frames still waiting
// for the DSP are PCMU, which the call's coder cannot decode, so they go.
void restore_call_coder(Daemon& d, handle_channel& ch, int32_t switched_from) {
  if (switched_from < 0 || static_cast<uint32_t>(switched_from) == ch.payload) return;
  ring_drop_all(ch.net2dsp_ring);
  DspCodecChange(d, ch.channel_num, switched_from, 0);
}

std::unique_ptr<PLAYDATA> new_item() {
  auto item = std::make_unique<PLAYDATA>();
  Init_PLAYDATA(item.get());
  return item;
}

// A failed allocation leaves the record idle rather than marked playing with half a list.
void abandon_list(Daemon& d, handle_channel& ch) {
  std::printf("ParsePlay : no memory for the play list\n");
  ch.play_voc.clear_list();
  ch.play_voc.PlayTimes = 0;
  const int32_t switched_from = ch.play_voc.SwitchedFrom;
  ch.play_voc.SwitchedFrom = -1;
  restore_call_coder(d, ch, switched_from);
}

void end_of_pass(Daemon& d, handle_channel& ch, uint32_t now) {
  PlayVoc& pv = ch.play_voc;
  ++pv.PlayCount;
  if (pv.PlayCount >= pv.PlayTimes) {
    PlayFileEnd(d, &ch);
    return;
  }
  pv.CurItem = pv.ItemList.get();
  ch.playout_started = now;
}

void end_of_item(Daemon& d, handle_channel& ch, uint32_t now) {
  PLAYDATA& item = *ch.play_voc.CurItem;
  item.File.reset();
  item.Opened = 0;
  ch.play_voc.CurItem = item.Next.get();
  if (ch.play_voc.CurItem) return;  // opened in a later pass
  end_of_pass(d, ch, now);
}

bool names_a_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Opens the current item; false when it is missing and was skipped.
bool open_item(Daemon& d, handle_channel& ch, PLAYDATA& item, uint32_t now) {
  const std::string path = item.FileName[0] == '/' ? std::string(item.FileName.data()) : std::string();
  if (!names_a_file(path) && item.Url.empty()) {
    // Named on the first repetition only: a repeated list would otherwise print it every pass.
    if (ch.play_voc.PlayCount == 0) {
      std::printf("CheckPlayMedia : %s skipped: %s\n", item.FileName.data(),
                  path.empty() ? "not an absolute path" : std::strerror(errno));
    }
    item.File.reset();
    if (item.Next) {
      ch.play_voc.CurItem = item.Next.get();
      ch.playout_started = now;
    } else {
      end_of_pass(d, ch, now);
    }
    return false;
  }
  item.Opened = 1;
  if (is_mp3_path(path)) {
    FreePlay_MP3(d, ch);
    ch.play_mp3 = Mp3_OpenFile(path.c_str(), d.mulaw_feedback);
  } else if (!item.Url.empty()) {
    FreePlay_MP3(d, ch);
    ch.play_mp3 = Mp3_OpenUrl(item.Url.c_str(), d.mulaw_feedback);
  } else {
    item.File = open_media_stream_for_read(path);
    const uint32_t header = voice_file_header_bytes(ch.payload);
    if (item.File && header > 0) {
      char skip[64];
      const size_t n = std::fread(skip, 1, header, item.File.get());
      (void)n;  // a file shorter than its header simply ends at the first frame
    }
  }
  return true;
}

enum class Fill { Frame, NotReady, Ended };

// One frame of the current item into `out`.
Fill read_frame(handle_channel& ch, const PLAYDATA& item, uint8_t* out, uint32_t frame_size) {
  if (item.File) {
    return std::fread(out, 1, frame_size, item.File.get()) == frame_size ? Fill::Frame : Fill::Ended;
  }
  const bool decoded = is_mp3_path(item.FileName.data()) || !item.Url.empty();
  if (!decoded) return Fill::Ended;  // a voice file that exists but could not be opened
  const int r = Mp3_Decode(ch.play_mp3.get(), out, frame_size);
  if (r == kMp3NotReady) return Fill::NotReady;
  return r > 0 ? Fill::Frame : Fill::Ended;
}

}  // namespace

void Init_PLAYDATA(PLAYDATA* item) {
  if (!item) return;
  item->FileName.fill('\0');
  item->File.reset();
  item->Opened = 0;
  item->Url.clear();
  item->Next.reset();
}

int ParsePlay_VOC(Daemon& d, const Payload& payload) {
  const std::optional<PlayRequest> req = parse_play_request(payload);
  if (!req) return -1;
  handle_channel* ch = start_play(d, *req, true);
  if (!ch) return 0;
  std::printf(">>>>>>>>>>>>>>> ParsePlay_VOC==>%.*s\n", static_cast<int>(req->text.size()), req->text.data());
  PlayVoc& pv = ch->play_voc;
  try {
    const std::vector<std::string> names = parse_play_items(req->text);
    std::unique_ptr<PLAYDATA>* tail = &pv.ItemList;
    for (const std::string& name : names) {
      *tail = new_item();
      std::memcpy((*tail)->FileName.data(), name.data(), std::min(name.size(), kPlayPathMax));
      tail = &(*tail)->Next;
    }
  } catch (const std::bad_alloc&) {
    abandon_list(d, *ch);
    return -1;
  }
  pv.CurItem = pv.ItemList.get();
  return 0;
}

int ParsePlay_URL(Daemon& d, const Payload& payload) {
  const std::optional<PlayRequest> req = parse_play_request(payload);
  if (!req) return -1;
  handle_channel* ch = start_play(d, *req, false);
  if (!ch) return 0;
  PlayVoc& pv = ch->play_voc;
  try {
    pv.ItemList = new_item();
    pv.ItemList->Url.assign(req->text);
  } catch (const std::bad_alloc&) {
    abandon_list(d, *ch);
    return -1;
  }
  pv.CurItem = pv.ItemList.get();
  return 0;
}

int CheckPlayMedia(Daemon& d, handle_channel* channel) {
  if (!channel) return -1;
  handle_channel& ch = *channel;
  PlayVoc& pv = ch.play_voc;
  if (pv.PlayTimes == 0 || !pv.CurItem) return 0;
  const uint32_t now = d.main_struct.cur_time;
  if (!pv.CurItem->Opened && !open_item(d, ch, *pv.CurItem, now)) return 0;

  int16_t due = Ac_CalcTranPackNum(static_cast<int16_t>(ch.payload), ch.playout_started, ch.play_remain, now);
  if (due == 0) return 0;

  MediaRing* ring = &ch.dsp2net_ring;
  if (pv.PlayMode == kPlayModeLocal) {
    if (ch.dsp_channel == -1) {
      const int32_t switched_from = pv.SwitchedFrom;
      FreePlay_VOC(d, ch);
      restore_call_coder(d, ch, switched_from);  // bound again later, it opens with the call's coder
      return 0;
    }
    ring = &ch.net2dsp_ring;
  }
  if (ring_pending(*ring) >= kPlayRingBacklog) return 0;
  const uint32_t frame_size = ch.frame_size;
  if (frame_size == 0) return 0;  // no codec layout yet

  while (due > 0) {
    if (CheckPackJump(ring->write) == ring->read) return 0;  // full
    --due;
    MediaPack& slot = ring->slots[ring->write % kRingSlots];
    if (slot.cap < static_cast<int32_t>(frame_size) || slot.data.size() < frame_size) {
      slot.data.assign(frame_size, 0);
      slot.cap = static_cast<int32_t>(frame_size);
    }
    switch (read_frame(ch, *pv.CurItem, slot.data.data(), frame_size)) {
      case Fill::NotReady: return 0;  // a stream filling its cache keeps its item
      case Fill::Ended: end_of_item(d, ch, now); return 0;
      case Fill::Frame: break;
    }
    slot.ts = static_cast<int32_t>(ch.ts_step);
    slot.len = static_cast<int32_t>(frame_size);
    slot.valid = 1;
    // What coded the frame: the uplink sends only frames of its session's payload type. A voice
    // file holds the call's codec; an MP3 (file or stream) is decoded to PCMU whatever the call's.
    slot.codec = pv.CurItem->File ? static_cast<int32_t>(ch.payload) : kPcmuPayloadType;
    slot.opens_stream = false;  // a file frame begins no received stream for in-order placement
    MediaPack_Jump(&ring->write);
  }
  return 0;
}

int FreePlay_VOC(Daemon&, handle_channel& channel) {
  PlayVoc& pv = channel.play_voc;
  if (!pv.ItemList) return -1;
  pv.clear_list();  // each item closes its file
  Mp3_CloseStream(channel.play_mp3);  // a stream's fetcher stops with its playback
  pv.PlayTimes = 0;
  // A stop that puts a coder back does so itself (PlayFileEnd); a codec change that stops the
  // playback sets the coder itself.
  pv.SwitchedFrom = -1;
  return 0;
}

int FreePlay_MP3(Daemon&, handle_channel& channel) {
  if (channel.play_mp3) Mp3_Close(channel.play_mp3);
  return 0;
}

bool plays_to_local_user(const handle_channel& channel) {
  const PlayVoc& pv = channel.play_voc;
  return pv.active() && pv.PlayMode == kPlayModeLocal;
}

int PlayFileEnd(Daemon& d, handle_channel* channel) {
  if (!channel) return -1;
  if (channel->play_voc.ReportEnd != 0) Send_Event(d.main_struct, channel->channel_num, kEventPlayEnd);
  const int32_t switched_from = channel->play_voc.SwitchedFrom;
  FreePlay_VOC(d, *channel);
  FreePlay_MP3(d, *channel);
  restore_call_coder(d, *channel, switched_from);
  return 0;
}

}  // namespace voiced
