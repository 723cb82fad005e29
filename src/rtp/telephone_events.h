#pragma once
// RFC 2833 telephone events on a call: the key-press command, which sends one event on the
// channel's session, and the hook that plays an event received from the far end.
#include <cstdint>

namespace voiced {

struct Daemon;
class RtpSession;
struct RtpPacketView;

// Command 18: sends `digit` as one event on the channel's session. Ignored for a channel without
// a record or without a session; a character outside the seventeen keys is refused with a
// diagnostic and sends nothing.
void DSP_SendRFC283ToNET(Daemon& d, uint32_t channel_num, char digit);
// The telephone-event hook of every session: plays the key of a new event on the session's
// channel. With SRTP the packet has been authenticated and decrypted already.
void on_telephone_event(Daemon& d, RtpSession& session, const RtpPacketView& packet);

}  // namespace voiced
