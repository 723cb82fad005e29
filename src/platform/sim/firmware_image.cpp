/*
 * Builds and reads the simulated DSP's firmware images. make_firmware_image writes the header over
 * a text body, check_firmware_image verifies that header, and firmware_coders searches the body
 * for its coder line. firmware_coders tests neither magic nor checksum, so its result means
 * something only for an image the check has accepted.
 */
#include "platform/sim/firmware_image.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/sim/voice_codec.h"

namespace voiced::sim {
namespace {

constexpr std::string_view kCoderLine = "coders:";

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* p) {
  // Each byte is widened before its shift; left as a signed int, a byte of 0x80 or more shifted by
  // 24 would reach the sign bit.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint32_t crc32_ieee(std::span<const uint8_t> bytes) {
  // Bitwise: images are checked once per boot, a table would only cost memory.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The subtraction gives all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> make_firmware_image(std::string_view label, std::span<const int> coders) {
  std::string text(label);
  if (!coders.empty()) {
    text += "\n";
    text += kCoderLine;
    for (int coder : coders) text += " " + std::to_string(coder);
    text += "\n";
  }
  std::vector<uint8_t> image(kFirmwareHeaderSize + text.size());
  std::copy(kFirmwareMagic.begin(), kFirmwareMagic.end(), image.begin());
  std::memcpy(image.data() + kFirmwareHeaderSize, text.data(), text.size());
  const std::span<const uint8_t> body(image.data() + kFirmwareHeaderSize, text.size());
  // Label "A" with coders 4 and 3 gives a body of 14 bytes, so 14 is stored here and the image is
  // 30 bytes long.
  put_le32(image.data() + 8, static_cast<uint32_t>(text.size()));
  put_le32(image.data() + 12, crc32_ieee(body));
  return image;
}

uint32_t check_firmware_image(std::span<const uint8_t> image) {
  if (image.size() < kFirmwareMagic.size() ||
      !std::equal(kFirmwareMagic.begin(), kFirmwareMagic.end(), image.begin()))
    return kDownloadNullBoot;
  // The magic has matched by now, so an image cut off inside its header is a checksum error, not a
  // null boot.
  if (image.size() < kFirmwareHeaderSize) return kDownloadChecksumError;
  const uint32_t length = get_le32(image.data() + 8);
  if (length != image.size() - kFirmwareHeaderSize) return kDownloadChecksumError;
  if (crc32_ieee(image.subspan(kFirmwareHeaderSize)) != get_le32(image.data() + 12)) return kDownloadChecksumError;
  return kDownloadBooted;
}

std::vector<int> firmware_coders(std::span<const uint8_t> image) {
  std::vector<int> coders;
  if (image.size() < kFirmwareHeaderSize) return coders;
  const std::string_view body(reinterpret_cast<const char*>(image.data() + kFirmwareHeaderSize),
                              image.size() - kFirmwareHeaderSize);
  size_t at = 0;
  // Only line starts are compared, so "coders:" in the middle of the label line is not taken for
  // the list.
  while (at < body.size() && body.substr(at, kCoderLine.size()) != kCoderLine) {
    at = body.find('\n', at);
    if (at == std::string_view::npos) return coders;
    ++at;
  }
  if (at >= body.size()) return coders;
  // Without a closing newline the length becomes huge and substr cuts it to the end of the body.
  const std::string_view line = body.substr(at + kCoderLine.size(), body.find('\n', at) - at - kCoderLine.size());
  const char* p = line.data();
  const char* end = line.data() + line.size();
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    int coder = 0;
    const auto [next, error] = std::from_chars(p, end, coder);
    // The first text that is no number ends the list, and the coders before it are kept.
    if (error != std::errc{} || next == p) break;
    if (is_known_coder(coder) && std::find(coders.begin(), coders.end(), coder) == coders.end()) coders.push_back(coder);
    p = next;
  }
  return coders;
}

}  // namespace voiced::sim
