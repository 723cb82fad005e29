/*
 * Binds libsrtp at run time and keeps one session open on it. Control enters through init():
 * load() fills the function table, srtp_init runs through that table, and only on success does
 * make_warm_session() use the rest of it. The outcome stays in status_, so a failed first attempt
 * is final and is not retried.
 */
#include "rtp/srtp_library.h"

#include <dlfcn.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "rtp/srtp_key.h"

#ifndef VOICED_SRTP_LIBRARY
#define VOICED_SRTP_LIBRARY "libsrtp2.so.1"
#endif

namespace voiced {

namespace {

// dlsym into a typed pointer; false when the symbol is missing.
template <typename Function>
bool resolve(void* handle, const char* symbol, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(handle, symbol));
  return out != nullptr;
}

}  // namespace

bool SrtpLibrary::load() {
  ::dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of at a later call.
  void* handle = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error_ = name_ + " (" + (why ? why : "not loaded") + ")";
    return false;
  }
  // The chain stops at the first missing symbol, so the dlerror() text below describes that one.
  const bool all = resolve(handle, "srtp_init", srtp_init) && resolve(handle, "srtp_create", srtp_create) &&
                   resolve(handle, "srtp_protect", srtp_protect) && resolve(handle, "srtp_unprotect", srtp_unprotect) &&
                   resolve(handle, "srtp_dealloc", srtp_dealloc) &&
                   resolve(handle, "srtp_crypto_policy_set_rtp_default", srtp_crypto_policy_set_rtp_default);
  if (!all) {
    const char* why = ::dlerror();
    error_ = name_ + " (" + (why ? why : "a function is missing") + ")";
    // Some pointers may already be filled, and dlclose() can unmap the code they point to.
    srtp_init = nullptr;
    srtp_create = nullptr;
    srtp_protect = nullptr;
    srtp_unprotect = nullptr;
    srtp_dealloc = nullptr;
    srtp_crypto_policy_set_rtp_default = nullptr;
    ::dlclose(handle);  // nothing of it was called
    return false;
  }
  return true;
}

SrtpLibrary::~SrtpLibrary() {
  // A non-null warm_ implies that load() succeeded, so srtp_dealloc is resolved.
  if (warm_) srtp_dealloc(warm_);
}

int SrtpLibrary::init() {
  if (!status_) {
    // A failed load gives -1 with error_ set; a failed srtp_init gives its own non-zero status and
    // leaves error_ empty.
    status_ = load() ? static_cast<int>(srtp_init()) : -1;
    if (*status_ == srtp_err_status_ok) make_warm_session();
  }
  return *status_;
}

void SrtpLibrary::make_warm_session() {
  std::array<uint8_t, SRTP_AES_ICM_128_KEY_LEN_WSALT> key{};
  size_t filled = 0;
  while (filled < key.size()) {
    const ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the session protects nothing: a short fill is harmless
    filled += static_cast<size_t>(n);
  }
  srtp_policy_t policy{};
  policy.ssrc.type = ssrc_any_outbound;
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtp_default(&policy.rtcp);
  policy.key = key.data();
  policy.window_size = 128;
  srtp_t made = nullptr;
  const srtp_err_status_t status = srtp_create(&made, &policy);
  // Wiped before the status check so that both outcomes clear it; srtp_create has already derived
  // its session keys.
  secure_wipe(key.data(), key.size());
  if (status != srtp_err_status_ok) {
    if (made) srtp_dealloc(made);
    // Calls still work; each one's first session then starts NSS.
    std::printf("SRTP library: warm session not created (status %d)\n", static_cast<int>(status));
    return;
  }
  warm_ = made;
}

SrtpLibrary& srtp_library() {
  // Constructed on the first call and destroyed at normal process exit, which releases the warm
  // session.
  static SrtpLibrary library(VOICED_SRTP_LIBRARY);
  return library;
}

}  // namespace voiced
