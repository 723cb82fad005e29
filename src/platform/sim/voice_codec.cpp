/*
 * Turns a coder number into a codec the caller owns; both G.711 variants share one constructor,
 * told apart by its flag.
 */
#include "platform/sim/voice_codec.h"

namespace voiced::sim {

std::unique_ptr<VoiceCodec> make_codec(int coder) {
  switch (coder) {
    case kCoderPcma: return make_g711_codec(true);
    case kCoderG722: return make_g722_codec();
    case kCoderG729: return make_g729_codec();
    case kCoderG7231: return make_g7231_codec();
    default: return make_g711_codec(false);
  }
}

}  // namespace voiced::sim
