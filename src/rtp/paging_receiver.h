#pragma once
// The paging receiver: one receive-only RTP session on the paging port, set up at start-up and
// kept for the life of the process. It locks onto the first station it hears and writes that
// station's frames into the ring of the channel attached to it; the main loop reports the start
// and end of a paging to the SIP agent.
#include <netinet/in.h>

#include <cstdint>

#include "channel/channel.h"
#include "rtp/paging_settings.h"

namespace voiced {

struct Daemon;

struct broad_case {
  uint32_t brocast_on = 0;
  sockaddr_in sender_addr{};  // the station locked onto; only its IPv4 address is compared
  handle_channel brocast_chan;  // never in the channel list; brocast_link names the playing channel
  brocast_cfg_t brocast_cfg;
  uint32_t miss_count = 0;
  // Packets of the locked station taken in the last receive call: only they keep a paging alive,
  // so another station's packets neither end it nor start it again.
  uint32_t locked_taken = 0;
  // Payload type latched from the first packet of the last paging; valid once `payload_latched`.
  uint32_t payload_type = 0;
  bool payload_latched = false;
};

// Passes without an accepted packet after which a paging is over.
inline constexpr uint32_t kPagingMissPasses = 31;
inline constexpr int kPagingTelephoneEventPt = 101;
inline constexpr int kPagingPackNum = 2;

// Reads the settings, creates the paging session and, in mode 0, joins the multicast group on its
// RTP socket (a failure is printed; unicast paging still works). Returns 0.
int Initbrocastrtp(Daemon& d);
// Takes the paging packets waiting for this pass. Returns the number taken, or 0 when it met a
// packet it refused (a payload type outside the paging table as the first packet, or a packet from
// another station during a paging).
int GetBroacPackFromNET(Daemon& d, handle_channel* chan);
// Once per main-loop pass: receives, and reports the start (event 60) and end (event 61, after
// kPagingMissPasses passes without a packet of the locked station) of a paging to the SIP agent.
void brocast_pass(Daemon& d);

}  // namespace voiced
