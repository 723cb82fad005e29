/*
 * Keeps the channel records in one vector that owns them. Lookups hand out raw pointers, which
 * stay valid while the list grows because only the unique_ptrs move; they dangle once the owner
 * returned by unlink is destroyed.
 */
#include "channel/channel_table.h"

#include <algorithm>
#include <cstdio>

namespace voiced {

handle_channel* ChannelTable::GetcontrolChannel(uint32_t channel_num) const {
  for (const auto& c : list_) {
    if (c->channel_num == channel_num) return c.get();
  }
  return nullptr;
}

handle_channel* ChannelTable::checkFreeChannel(uint32_t channel_num) {
  if (handle_channel* found = GetcontrolChannel(channel_num)) return found;
  list_.push_back(std::make_unique<handle_channel>(channel_num));
  return list_.back().get();
}

std::unique_ptr<handle_channel> ChannelTable::unlink(handle_channel* channel) {
  auto it = std::find_if(list_.begin(), list_.end(), [&](const auto& c) { return c.get() == channel; });
  if (it == list_.end()) return nullptr;
  // Ownership has to leave the slot before the erase, which would otherwise destroy the record. A
  // pointer that is not in the list gives nullptr above.
  std::unique_ptr<handle_channel> out = std::move(*it);
  list_.erase(it);
  return out;
}

handle_channel* InitControlChannel(ChannelTable& table, uint32_t channel_num) {
  return table.checkFreeChannel(channel_num);
}

int Switch_Net_Send_Flage(ChannelTable& table, uint32_t channel_num, uint32_t flag) {
  handle_channel* ch = table.GetcontrolChannel(channel_num);
  if (ch == nullptr) return 0;
  ch->net_send_off_fg = flag != 0 ? 1 : 0;
  std::printf("handle_channel->net_send_off_fg = %u\n", ch->net_send_off_fg);
  return 0;
}

}  // namespace voiced
