#pragma once
// libsrtp 2, opened by name the first time a call is protected: a daemon that never carries SRTP
// never maps it, nor the NSS crypto libraries it links. The functions are resolved once into a
// table typed from the library's own header.
#include <srtp2/srtp.h>

#include <optional>
#include <string>

namespace voiced {

// One object per library in a process: the library's set-up may run only once.
class SrtpLibrary {
 public:
  // Nothing is loaded until init().
  explicit SrtpLibrary(std::string name) : name_(std::move(name)) {}
  // A loaded library stays mapped: sessions made by it and NSS's own state live until exit.
  ~SrtpLibrary() = default;
  SrtpLibrary(const SrtpLibrary&) = delete;
  SrtpLibrary& operator=(const SrtpLibrary&) = delete;

  // Opens the library, resolves every function and runs its one-time set-up, all on the first
  // call; later calls return the first call's result: 0, the set-up's status, or -1 when the
  // library or one of its functions could not be found (see error()).
  int init();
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

  std::string name_;
  std::string error_;
  std::optional<int> status_;
};

// The process's library, by the name the build found (its SONAME).
SrtpLibrary& srtp_library();

}  // namespace voiced
