#include "rtp/srtp_library.h"

#include <dlfcn.h>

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
  void* handle = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error_ = name_ + " (" + (why ? why : "not loaded") + ")";
    return false;
  }
  const bool all = resolve(handle, "srtp_init", srtp_init) && resolve(handle, "srtp_create", srtp_create) &&
                   resolve(handle, "srtp_protect", srtp_protect) && resolve(handle, "srtp_unprotect", srtp_unprotect) &&
                   resolve(handle, "srtp_dealloc", srtp_dealloc) &&
                   resolve(handle, "srtp_crypto_policy_set_rtp_default", srtp_crypto_policy_set_rtp_default);
  if (!all) {
    const char* why = ::dlerror();
    error_ = name_ + " (" + (why ? why : "a function is missing") + ")";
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

int SrtpLibrary::init() {
  if (!status_) status_ = load() ? static_cast<int>(srtp_init()) : -1;
  return *status_;
}

SrtpLibrary& srtp_library() {
  static SrtpLibrary library(VOICED_SRTP_LIBRARY);
  return library;
}

}  // namespace voiced
