#pragma once
// libsrtp 2, opened by name and set up once at start-up, for the life of the process: loading it
// and its NSS crypto back end takes around 100 ms, which inside a pass would stall every call and
// paging. The functions are resolved once into a table typed from the library's own header.
#include <srtp2/srtp.h>

#include <optional>
#include <string>

namespace voiced {

// One object per library in a process: the library's set-up may run only once.
class SrtpLibrary {
 public:
  // Nothing is loaded until init().
  explicit SrtpLibrary(std::string name) : name_(std::move(name)) {}
  // A loaded library stays mapped: sessions made by it and NSS's own state live until exit. Only
  // the warm session is released.
  ~SrtpLibrary();
  SrtpLibrary(const SrtpLibrary&) = delete;
  SrtpLibrary& operator=(const SrtpLibrary&) = delete;

  // Opens the library, resolves every function, runs its one-time set-up and makes the warm
  // session, all on the first call; later calls return the first call's result: 0, the set-up's
  // status, or -1 when the library or one of its functions could not be found (see error()).
  int init();
  // Whether the warm session exists (see warm_).
  bool warm() const { return warm_ != nullptr; }
  const std::string& name() const { return name_; }
  // Why the library could not be used: its name and the loader's message; empty otherwise.
  const std::string& error() const { return error_; }

  // Valid once init() has returned 0.
  decltype(&::srtp_init) srtp_init = nullptr;
  decltype(&::srtp_create) srtp_create = nullptr;
  decltype(&::srtp_protect) srtp_protect = nullptr;
  decltype(&::srtp_unprotect) srtp_unprotect = nullptr;
  decltype(&::srtp_dealloc) srtp_dealloc = nullptr;
  decltype(&::srtp_crypto_policy_set_rtp_default) srtp_crypto_policy_set_rtp_default = nullptr;

 private:
  bool load();
  void make_warm_session();

  std::string name_;
  std::string error_;
  std::optional<int> status_;
  // A session with both directions' cipher and authentication allocated under a random key that
  // is wiped at once, never used. libsrtp's NSS back end opens an NSS context per cipher and
  // closes it with the cipher, so with no session alive NSS shuts down and the next call's first
  // session would start it again inside a pass. This one keeps it up.
  srtp_t warm_ = nullptr;
};

// The process's library, by the name the build found (its SONAME).
SrtpLibrary& srtp_library();

}  // namespace voiced
