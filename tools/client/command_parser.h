#pragma once
// voicectl's commands: each name with its fields turned into a command code and payload record.
// Style: channel numbers (and the files or URL of play, play-url, record) are positional; every
// other field is a named option `--name VALUE` (or `--name=VALUE`); names are accepted wherever
// a number is, and numbers wherever a name is.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voiced::client {

struct CommandRequest {
  uint32_t code = 0;
  std::vector<uint8_t> payload;
  int hold_ms = 0;  // hello: how long the event FIFO stays open for the daemon to attach
};

struct ParseResult {
  std::optional<CommandRequest> request;
  std::string error;  // one line, set when there is no request
};

// args[0] is the command name, the rest its fields.
ParseResult parse_command(std::span<const std::string> args);

// Usage and an example for every command, one block each.
std::string command_help();

// 30 bytes of SRTP key and salt from 60 hex digits or 40 base64 characters.
std::optional<std::vector<uint8_t>> parse_srtp_key(std::string_view text);
// Bytes from hex digits; blanks and ':' between bytes are allowed.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);

}  // namespace voiced::client
