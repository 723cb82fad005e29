/*
 * Turns the command line into Options in one left-to-right pass that stops at the first bad
 * argument. Defaults are set first, so a repeated option simply overwrites the earlier value. The
 * simulator directory is settled after the loop, because its default depends on the final root
 * wherever --root stood.
 */
#include "core/options.h"

#include <charconv>

namespace voiced {

// The default platform shown here hangs on the same macro as the one parse_options starts from;
// change both together.
const char* usage_text() {
  return "usage: voiced [--root DIR] [--platform device|sim] [--sim-dir DIR] [--pass-us N] [--help] [--version]\n"
         "  --root DIR        directory put in front of every path of the system (default: none)\n"
         "  --platform KIND   device: the phone's drivers; sim: the simulated DSP and devices of a PC\n"
#ifdef VOICED_DEFAULT_DEVICE
         "                    (default: device)\n"
#else
         "                    (default: sim)\n"
#endif
         "  --sim-dir DIR     simulator files: microphone inputs, outputs, trace (default: ROOT/sim)\n"
         "  --pass-us N       length of one main-loop pass on the sim platform, microseconds (default 10000)\n"
         "  --help            this text\n"
         "  --version         the version\n"
         "environment: VOICED_SIM_FAIL makes simulated driver calls fail (see the README)\n";
}

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string* error) {
  Options o;
#ifdef VOICED_DEFAULT_DEVICE
  o.platform.kind = PlatformKind::device;
#else
  o.platform.kind = PlatformKind::sim;
#endif
  // The caller may pass a null error pointer and then learns only that parsing failed.
  auto fail = [&](std::string why) -> std::optional<Options> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the value, so the loop doesn't read it as an option. Whatever follows is
    // taken, dashes or not: "--root --help" sets the root to "--help".
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      // Parsing goes on, so a bad argument after --help still fails the whole line.
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--root") {
      const std::string* v = value();
      if (!v) return fail("--root needs a directory");
      o.platform.root = *v;
    } else if (a == "--sim-dir") {
      const std::string* v = value();
      if (!v) return fail("--sim-dir needs a directory");
      o.platform.sim_dir = *v;
    } else if (a == "--platform") {
      const std::string* v = value();
      if (!v) return fail("--platform needs device or sim");
      if (*v == "device") {
        o.platform.kind = PlatformKind::device;
      } else if (*v == "sim") {
        o.platform.kind = PlatformKind::sim;
      } else {
        return fail("unknown platform '" + *v + "' (device or sim)");
      }
    } else if (a == "--pass-us") {
      const std::string* v = value();
      uint32_t n = 0;
      if (!v) return fail("--pass-us needs a number");
      // from_chars reports overflow and non-digits through ec, and the end pointer catches
      // trailing text: "10ms" stops at the "m" and is refused, as are "0" and "1000001".
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc() || p != v->data() + v->size() || n == 0 || n > 1'000'000) {
        return fail("--pass-us needs a number of microseconds from 1 to 1000000");
      }
      o.platform.pass_us = n;
    } else {
      return fail("unknown argument '" + a + "'");
    }
  }
  if (o.platform.sim_dir.empty()) o.platform.sim_dir = Paths(o.platform.root)("/sim");
  return o;
}

}  // namespace voiced
