#pragma once
// The channel list: records in creation order, keyed by the companion's channel number.
#include <cstdint>
#include <memory>
#include <vector>

#include "channel/channel.h"

namespace voiced {

class ChannelTable {
 public:
  // The record with that number, or nullptr.
  handle_channel* GetcontrolChannel(uint32_t channel_num) const;
  // The record with that number, created and appended when there is none.
  handle_channel* checkFreeChannel(uint32_t channel_num);
  // Takes the record out of the list and hands it over (the caller frees it).
  std::unique_ptr<handle_channel> unlink(handle_channel* channel);

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  // i-th record in creation order (the main loop walks by index; records are only freed
  // from the dispatcher, before the walk).
  handle_channel* at(size_t i) const { return list_[i].get(); }

 private:
  std::vector<std::unique_ptr<handle_channel>> list_;
};

// Command 3: find or create the record.
handle_channel* InitControlChannel(ChannelTable& table, uint32_t channel_num);
// Command 31: a non-zero flag stops sending captured voice to the network. Always 0.
int Switch_Net_Send_Flage(ChannelTable& table, uint32_t channel_num, uint32_t flag);

}  // namespace voiced
