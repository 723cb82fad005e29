#pragma once
// The firmware image format of the simulated DSP, and the answers a download gets.
//
// Layout (little-endian):
//   0  8 bytes  magic "VSIMDSP1"
//   8  u32      body length in bytes
//  12  u32      CRC-32 (IEEE 802.3, as zlib computes it) of the body
//  16  body     text: a line naming the image, then "coders:" and the DSP coder numbers the
//               image can run, e.g. "494002ce8.560.11\ncoders: 4 3 56\n"
// An image without the magic is not ours: the DSP answers "null boot". A wrong length or CRC is a
// checksum error. Anything else boots; a channel may then use only the coders its image names
// (an image without a coder line runs none).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace voiced::sim {

inline constexpr std::array<uint8_t, 8> kFirmwareMagic{'V', 'S', 'I', 'M', 'D', 'S', 'P', '1'};
inline constexpr size_t kFirmwareHeaderSize = 16;

// Download answers, as the driver returns them.
inline constexpr uint32_t kDownloadBooted = 1;
inline constexpr uint32_t kDownloadChecksumError = 2;
inline constexpr uint32_t kDownloadNullBoot = 0x10000;

std::vector<uint8_t> make_firmware_image(std::string_view label, std::span<const int> coders = {});
uint32_t check_firmware_image(std::span<const uint8_t> image);
// The coders a booted image names; numbers that are not coders of the DSP are left out.
std::vector<int> firmware_coders(std::span<const uint8_t> image);
uint32_t crc32_ieee(std::span<const uint8_t> bytes);

}  // namespace voiced::sim
