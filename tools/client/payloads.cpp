/*
 * Serialises command parameters into byte vectors, and wraps such a payload in a frame. The
 * builders chain calls on a RecordWriter, which appends each field directly after the last, so the
 * order of the calls is the wire layout. Fixed-size text fields are checked with fits before
 * anything is written, and a text that is too long yields an empty vector. Start-RTP and its SRTP
 * form share one record builder, as do the two playback commands.
 */
#include "client/payloads.h"

#include <cstring>

namespace voiced::client {
namespace {

// Appends fields in record order; words in host byte order, as the daemon reads them.
class RecordWriter {
 public:
  // Copies the four bytes as they lie in memory, with no alignment padding: 258 becomes 02 01 00
  // 00 on a little-endian machine.
  RecordWriter& u32(uint32_t v) { return raw(&v, 4); }
  RecordWriter& i32(int32_t v) { return raw(&v, 4); }
  RecordWriter& byte(uint8_t v) { return raw(&v, 1); }
  RecordWriter& bytes(std::span<const uint8_t> v) { return raw(v.data(), v.size()); }
  RecordWriter& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // Text padded with NULs to a fixed field; the caller checked that it leaves room for one.
  RecordWriter& text_field(std::string_view text, size_t field) {
    raw(text.data(), text.size());
    // The subtraction is unsigned, so a text longer than the field would wrap to a huge count;
    // callers must test fits first.
    return zeros(field - text.size());
  }
  // Text to the end of the record, ended by a NUL.
  RecordWriter& text(std::string_view text) {
    raw(text.data(), text.size());
    return zeros(1);
  }
  // Moves the buffer out, so this has to be the last call on a writer.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  RecordWriter& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// Strictly less, to keep room for the closing NUL: a 16-byte field takes 15 characters and refuses
// 16.
bool fits(std::string_view text, size_t field) { return text.size() < field; }

// Four words, the 16-byte address field and three more words make 44 bytes. The writer itself is
// returned, not its bytes, so that srtp_payload can go on appending.
RecordWriter rtp_record(const RtpParams& p) {
  RecordWriter w;
  w.u32(p.channel).u32(p.remote_port).u32(p.local_port).u32(p.payload_type);
  w.text_field(p.remote_ip, kRtpRemoteIpField);
  w.u32(p.tos).u32(p.pack_num).u32(p.rfc2833_pt);
  return w;
}

// The source comes last because its length varies: 16 bytes of words, then the text and one NUL,
// so a 10-character path gives 27 bytes.
std::vector<uint8_t> play_record(const PlayParams& p) {
  RecordWriter w;
  w.u32(p.channel).u32(p.mode).i32(p.times).u32(p.report_end).text(p.source);
  return w.take();
}

}  // namespace

std::vector<uint8_t> encode_frame(uint32_t cmd, std::span<const uint8_t> payload) {
  RecordWriter w;
  // The length word counts the payload alone, not the 12 header bytes; an empty payload gives a
  // frame of exactly 12 bytes.
  w.u32(cmd).u32(0).i32(static_cast<int32_t>(payload.size())).bytes(payload);
  return w.take();
}

std::vector<uint8_t> channel_payload(uint32_t channel) { return RecordWriter().u32(channel).take(); }

std::vector<uint8_t> route_payload(uint32_t channel, int32_t input_dir, int32_t output_dir) {
  return RecordWriter().u32(channel).i32(input_dir).i32(output_dir).take();
}

std::vector<uint8_t> codec_payload(uint32_t channel, int32_t payload_type) {
  return RecordWriter().u32(channel).i32(payload_type).take();
}

// The digit is a single byte at offset 16, so the record is 17 bytes long and is not rounded up to
// a whole word.
std::vector<uint8_t> tone_payload(uint32_t channel, int32_t tone_type, int32_t route, int32_t duration_tenths,
                                  char digit) {
  return RecordWriter()
      .u32(channel)
      .i32(tone_type)
      .i32(route)
      .i32(duration_tenths)
      .byte(static_cast<uint8_t>(digit))
      .take();
}

std::vector<uint8_t> gain_payload(uint32_t channel, int32_t kind, int32_t step) {
  return RecordWriter().u32(channel).i32(kind).i32(step).take();
}

std::vector<uint8_t> rtp_payload(const RtpParams& params) {
  if (!fits(params.remote_ip, kRtpRemoteIpField)) return {};
  return rtp_record(params).take();
}

std::vector<uint8_t> srtp_payload(const RtpParams& params, std::span<const uint8_t, kSrtpKeyBytes> local_key,
                                  std::span<const uint8_t, kSrtpKeyBytes> remote_key) {
  if (!fits(params.remote_ip, kRtpRemoteIpField)) return {};
  // The 44 shared bytes, four zero bytes and two 30-byte keys give 108 bytes. The fixed-extent
  // spans settle the key sizes at compile time, so only the address needs a check.
  return rtp_record(params).zeros(4).bytes(local_key).bytes(remote_key).take();
}

std::vector<uint8_t> dtmf_payload(uint32_t channel, char key) {
  return RecordWriter().u32(channel).byte(static_cast<uint8_t>(key)).take();
}

std::vector<uint8_t> conf_payload(uint32_t a, uint32_t b) { return RecordWriter().u32(a).u32(b).take(); }

std::vector<uint8_t> net_send_payload(uint32_t channel, uint32_t flag) {
  return RecordWriter().u32(channel).u32(flag).take();
}

std::vector<uint8_t> tone_byname_payload(uint32_t channel, std::string_view name, int32_t duration_tenths) {
  if (!fits(name, kToneNameField)) return {};
  // The name always fills 36 bytes, which keeps the duration at offset 40 whatever the name's
  // length.
  return RecordWriter().u32(channel).text_field(name, kToneNameField).i32(duration_tenths).take();
}

std::vector<uint8_t> play_payload(const PlayParams& params) { return play_record(params); }
std::vector<uint8_t> play_url_payload(const PlayParams& params) { return play_record(params); }

std::vector<uint8_t> record_payload(uint32_t channel, uint32_t source, int32_t duration_s, std::string_view path) {
  return RecordWriter().u32(channel).u32(source).i32(duration_s).text(path).take();
}

// A single path stays without parentheses, two become "(a)(b)", and no files give an empty string.
std::string play_list_text(std::span<const std::string> files) {
  if (files.size() == 1) return files.front();
  std::string list;
  for (const std::string& f : files) list += "(" + f + ")";
  return list;
}

}  // namespace voiced::client
