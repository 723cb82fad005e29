#pragma once
// The audio measurements the tests use: the same code as voicectl's call report.
#include "analysis/signal_analysis.h"

namespace voiced::test {

using analysis::Alignment;
using analysis::aligned_snr_db;
using analysis::cross_correlation;
using analysis::detect_dtmf;
using analysis::goertzel_power;
using analysis::kSampleRate;
using analysis::rms;

}  // namespace voiced::test
