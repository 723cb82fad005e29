#pragma once
// SRTP contexts over libsrtp 2 with the AES_CM_128_HMAC_SHA1_80 suite: one protects what a stream
// sends, one unprotects what it receives. Each context owns its library session and releases it
// when stopped or destroyed. A context keeps one copy of the master key it was made from, so that a
// start that brings the same key again goes on with the same context (its packet index) instead of
// starting the key's keystream over; the copy is compared in constant time, never leaves the
// context and is wiped when the context goes. The caller's key bytes are wiped as soon as a context
// has been made from them. The library is loaded at start-up (rtp/srtp_library.h); when it could
// not be, no context is made.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/srtp_key.h"

struct srtp_ctx_t_;  // the library's session

namespace voiced {

inline constexpr size_t kSrtpTagBytes = 10;           // HMAC-SHA1 80-bit tag
inline constexpr size_t kSrtpTrailerRoomBytes = 144;  // the most libsrtp may append when protecting
inline constexpr size_t kSrtpBufferAlign = 4;         // libsrtp reads the packet as 32-bit words

class SrtpLibrary;
SrtpLibrary& srtp_library();

// Loads the process's library and runs its one-time set-up; later calls return the first call's
// status (0 = ok, -1 = the library could not be loaded).
int srtp_library_init();

enum class SrtpDirection { outbound, inbound };

class SrtpContext {
 public:
  SrtpContext() = default;
  ~SrtpContext();
  SrtpContext(const SrtpContext&) = delete;
  SrtpContext& operator=(const SrtpContext&) = delete;
  SrtpContext(SrtpContext&& other) noexcept;
  SrtpContext& operator=(SrtpContext&& other) noexcept;

  // Makes the context for one direction (any SSRC of that direction) from 30 key bytes, which are
  // wiped afterwards whatever the outcome. Any earlier context is released first. Returns 0, or the
  // library's status (-1 when it could not be loaded) after printing a diagnostic (never the key).
  // `library` must outlive the context.
  int create(SrtpDirection direction, SrtpKeyBytes& key, SrtpLibrary& library = srtp_library());
  // Releases the library session and wipes the key copy. Safe on an empty context.
  void stop();
  bool active() const { return session_ != nullptr; }
  // True when the context exists and was made from exactly `key` (constant time).
  bool made_from(const SrtpKeyBytes& key) const;
  // Keeps the context when it was made from `key`, otherwise replaces it with one made from `key`;
  // a failed replacement leaves the earlier context as it was. `key` is wiped in every case.
  // Returns 0 or what create() returned.
  int keep_or_create(SrtpDirection direction, SrtpKeyBytes& key, SrtpLibrary& library = srtp_library());

  // Protects the `length`-byte RTP packet at the start of `buffer` in place and returns the new
  // length; -1 when there is no context, the buffer is not 32-bit aligned, it lacks
  // kSrtpTrailerRoomBytes after the packet, or the library refuses (a sequence number protected
  // twice).
  int protect(std::span<uint8_t> buffer, int length);
  // Checks and decrypts the `length`-byte SRTP packet at the start of `buffer` in place and returns
  // the new length; -1 when there is no context, the buffer is not 32-bit aligned, or the packet
  // fails authentication or the replay check.
  int unprotect(std::span<uint8_t> buffer, int length);

 private:
  srtp_ctx_t_* session_ = nullptr;
  const SrtpLibrary* library_ = nullptr;  // the one that made session_
  SrtpKeyBytes key_{};                    // the master key session_ was made from; zero without one
};

// A stream's pair: `srtp_out` for everything it sends, `srtp_in` for everything it receives.
struct SrtpContexts {
  SrtpContext srtp_out;
  SrtpContext srtp_in;
  bool on() const { return srtp_out.active() && srtp_in.active(); }
  void stop() {
    srtp_out.stop();
    srtp_in.stop();
  }
};

// Makes both contexts; a context already made from the same key is kept with its packet index (a
// new context under a key already used would protect new packets with keystream already sent).
// Both keys are wiped in every case. Returns 0 when both exist; -1 when either could not be made,
// and then neither exists: a stream must never fall back to unprotected media.
int Init_SRTP_configure(SrtpContexts& contexts, SrtpKeyBytes& local_key, SrtpKeyBytes& remote_key,
                        SrtpLibrary& library = srtp_library());

}  // namespace voiced
