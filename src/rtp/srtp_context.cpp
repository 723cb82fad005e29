/*
 * Turns a pair of master keys into two libsrtp sessions, one per direction, and runs packets
 * through them in place. Init_SRTP_configure has each context keep its session or replace it, and
 * stops both if either direction fails. Session pointer, owning library and key copy are set,
 * moved and cleared together, so a live session can always reach the library that must free it.
 * Packets can be processed only after a session has been made; until then protect and unprotect
 * return -1.
 */
#include "rtp/srtp_context.h"

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "rtp/rtp_packet.h"
#include "rtp/srtp_library.h"

namespace voiced {

// The library gets bare pointers, so protect's room check and the key array hold only if these
// sizes match its own; a mismatch stops the build.
static_assert(kSrtpTrailerRoomBytes == SRTP_MAX_TRAILER_LEN);
static_assert(kSrtpKeyBytes == SRTP_AES_ICM_128_KEY_LEN_WSALT);

namespace {

// In packets: an inbound packet 128 or more behind the newest accepted one is refused, even if it
// was never seen.
constexpr unsigned long kReplayWindow = 128;

bool aligned(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) % kSrtpBufferAlign == 0; }

const char* direction_name(SrtpDirection direction) {
  return direction == SrtpDirection::outbound ? "outbound" : "inbound";
}

}  // namespace

int srtp_library_init() { return srtp_library().init(); }

SrtpContext::~SrtpContext() { stop(); }

// The source is left without a session, so its destructor does not free the one taken over here.
SrtpContext::SrtpContext(SrtpContext&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), library_(std::exchange(other.library_, nullptr)),
      key_(other.key_) {
  secure_wipe(other.key_.data(), other.key_.size());
}

SrtpContext& SrtpContext::operator=(SrtpContext&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, since it frees the old session through the old
    // library_.
    stop();
    session_ = std::exchange(other.session_, nullptr);
    library_ = std::exchange(other.library_, nullptr);
    key_ = other.key_;
    secure_wipe(other.key_.data(), other.key_.size());
  }
  return *this;
}

bool SrtpContext::made_from(const SrtpKeyBytes& key) const {
  // Every byte is looked at whatever the first difference: the time taken says nothing of the key.
  uint8_t differ = 0;
  for (size_t i = 0; i < key.size(); ++i) differ = static_cast<uint8_t>(differ | (key_[i] ^ key[i]));
  return session_ != nullptr && differ == 0;
}

int SrtpContext::keep_or_create(SrtpDirection direction, SrtpKeyBytes& key, SrtpLibrary& library) {
  if (made_from(key)) {
    secure_wipe(key.data(), key.size());
    return 0;
  }
  // Built aside, so a failure leaves the running session untouched; on success the move assignment
  // releases the old one.
  SrtpContext fresh;
  const int made = fresh.create(direction, key, library);
  if (made == 0) *this = std::move(fresh);
  return made;
}

int SrtpContext::create(SrtpDirection direction, SrtpKeyBytes& key, SrtpLibrary& library) {
  stop();
  const int init = library.init();
  if (init != srtp_err_status_ok) {
    secure_wipe(key.data(), key.size());
    if (!library.error().empty()) {
      std::printf("SRTP library not loaded: %s: %s context not created\n", library.error().c_str(),
                  direction_name(direction));
    } else {
      std::printf("SRTP library not initialised (status %d): %s context not created\n", init,
                  direction_name(direction));
    }
    return init;
  }
  srtp_policy_t policy{};
  policy.ssrc.type = direction == SrtpDirection::outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // Not used with a wildcard type: the library sets up a stream for each SSRC as it appears.
  policy.ssrc.value = 0;
  library.srtp_crypto_policy_set_rtp_default(&policy.rtp);  // AES_CM_128_HMAC_SHA1_80
  library.srtp_crypto_policy_set_rtp_default(&policy.rtcp);
  policy.key = key.data();
  policy.window_size = kReplayWindow;
  policy.allow_repeat_tx = 0;
  policy.next = nullptr;
  srtp_t made = nullptr;
  const srtp_err_status_t status = library.srtp_create(&made, &policy);
  policy.key = nullptr;
  if (status != srtp_err_status_ok) {
    secure_wipe(key.data(), key.size());
    if (made) library.srtp_dealloc(made);
    std::printf("srtp_create failed (status %d): %s context not created\n", static_cast<int>(status),
                direction_name(direction));
    return static_cast<int>(status);
  }
  session_ = made;
  library_ = &library;
  key_ = key;  // the one copy kept: it tells a repeated key from a new one
  secure_wipe(key.data(), key.size());
  return 0;
}

void SrtpContext::stop() {
  if (session_) library_->srtp_dealloc(session_);  // the library clears its key schedule as it frees it
  session_ = nullptr;
  library_ = nullptr;
  secure_wipe(key_.data(), key_.size());
}

int SrtpContext::protect(std::span<uint8_t> buffer, int length) {
  if (!session_ || !aligned(buffer.data()) || length < static_cast<int>(kRtpHeaderBytes)) return -1;
  // The library is not told the buffer size, so the room is checked here: a 1024-byte buffer takes
  // packets up to 880 bytes. Negative lengths are already ruled out, which the cast would make
  // huge.
  if (static_cast<size_t>(length) + kSrtpTrailerRoomBytes > buffer.size()) return -1;
  int len = length;
  if (library_->srtp_protect(session_, buffer.data(), &len) != srtp_err_status_ok || len <= 0) return -1;
  return len;
}

int SrtpContext::unprotect(std::span<uint8_t> buffer, int length) {
  if (!session_ || !aligned(buffer.data()) || length < static_cast<int>(kRtpHeaderBytes)) return -1;
  // No spare room is needed, as the result is shorter: 182 bytes with a 10-byte tag become 172.
  if (static_cast<size_t>(length) > buffer.size()) return -1;
  int len = length;
  if (library_->srtp_unprotect(session_, buffer.data(), &len) != srtp_err_status_ok || len <= 0) return -1;
  return len;
}

int Init_SRTP_configure(SrtpContexts& contexts, SrtpKeyBytes& local_key, SrtpKeyBytes& remote_key,
                        SrtpLibrary& library) {
  // Both calls run before either result is looked at, so both keys get wiped even when the first
  // fails.
  const int out = contexts.srtp_out.keep_or_create(SrtpDirection::outbound, local_key, library);
  const int in = contexts.srtp_in.keep_or_create(SrtpDirection::inbound, remote_key, library);
  if (out != 0 || in != 0) {
    // A failed replacement keeps its earlier session, so without this the stream would go on under
    // an old key.
    contexts.stop();
    return -1;
  }
  return 0;
}

}  // namespace voiced
