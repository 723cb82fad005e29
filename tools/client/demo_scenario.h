#pragma once
// `voicectl demo`: two simulated phones, each a voiced daemon on a root of its own, hold a whole
// call driven only through their FIFOs, as the phones' UI and SIP agents would drive them: both
// agents announce themselves, dial tone and ringback on the caller (a) while the callee (b) rings,
// the call with two-way speech, a key sent from a to b as RFC 2833, a short voice file played
// from b to a, hang-up. Then the call report (client/call_report.h) and a picture of the four
// tracks (tools/plot_call.py).
#include <csignal>
#include <optional>
#include <span>
#include <string>

namespace voiced::client {

struct DemoOptions {
  std::string codec = "pcmu";
  bool srtp = false;
  int seconds = 10;  // of speech
  std::string out = "/tmp/voiced-demo";
  std::string daemon;       // voiced; default: beside voicectl
  std::string voicectl;     // this program, for the provisioned roots
  std::string plot_script;  // default: the source tree's or the installed tools/plot_call.py
};

// The fields after "demo": --codec NAME, --srtp, --seconds N (2..600), --out DIR, --daemon PATH.
// nullopt with *error set for anything else.
std::optional<DemoOptions> parse_demo_args(std::span<const std::string> args, std::string* error);

// Usage lines for voicectl --help.
std::string demo_help();

// Runs the scenario and prints what it does, the report and where the files are. Exit status:
// 0 the call crossed both ways as it should, 1 something failed (said on stderr).
int run_demo(const DemoOptions& options, const volatile std::sig_atomic_t& stop);

}  // namespace voiced::client
