#pragma once
// Driver failures on demand, so every failure path of the daemon can be shown on a PC.
//
// The list comes from the environment variable VOICED_SIM_FAIL, comma-separated:
//   CODE        every call with that command code fails (-1, errno EIO)
//   CODE:N      the next N calls with that code fail, later ones succeed
//   0=ANSWER    the firmware download answers ANSWER (decimal or 0x-hex) instead of checking the image
// Example: "5,17:3" fails every SETUP_DEVICE_CMD_E and the next three GET_CHANNEL_CMD_E.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voiced::sim {

class FaultInjector {
 public:
  static constexpr uint32_t kMaxCode = 63;

  FaultInjector() = default;
  // Items that do not parse are ignored and listed in rejected().
  explicit FaultInjector(std::string_view list);

  // True when this call of `code` must fail; counts one of the CODE:N failures.
  bool fail_now(uint32_t code);
  std::optional<uint32_t> download_answer() const { return download_answer_; }
  const std::vector<std::string>& rejected() const { return rejected_; }

 private:
  bool parse_item(std::string_view item);

  std::array<bool, kMaxCode + 1> always_{};
  std::array<uint32_t, kMaxCode + 1> remaining_{};
  std::optional<uint32_t> download_answer_;
  std::vector<std::string> rejected_;
};

}  // namespace voiced::sim
