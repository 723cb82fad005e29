#include "config/voice_settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/unique_file.h"

namespace voiced {

namespace {

using File = UniqueFile;

// Lines are read into a 64-byte buffer: a longer line arrives as 63-character pieces.
constexpr int kLineBytes = 64;
constexpr size_t kNameChars = sizeof(user_def_ring_t::name) - 1;

struct Scanned {
  int32_t num[3] = {};
  std::array<char, 32> word{};  // scratch for the ring-tone name, cleared for every attempt
};

bool is_scan_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Formatted-scan matching of `line` against `form`, whose literal text must match exactly from
// the first character and whose "%d" / "%s" conversions skip leading white space. True when the
// whole form was matched, i.e. every conversion was read; what follows in the line is ignored.
// Digits accumulate modulo 2^32, so any length of number is safe and a 16-bit field later keeps
// the low 16 bits of the value as written.
bool scan_form(std::string_view line, std::string_view form, Scanned& out) {
  size_t in = 0;
  int nums = 0;
  for (size_t f = 0; f < form.size(); ++f) {
    if (form[f] != '%') {
      if (in >= line.size() || line[in] != form[f]) return false;
      ++in;
      continue;
    }
    if (++f == form.size()) return false;
    const char conv = form[f];
    while (in < line.size() && is_scan_space(line[in])) ++in;
    if (conv == 'd') {
      bool negative = false;
      if (in < line.size() && (line[in] == '+' || line[in] == '-')) negative = line[in++] == '-';
      if (in >= line.size() || !std::isdigit(static_cast<unsigned char>(line[in]))) return false;
      uint32_t value = 0;
      while (in < line.size() && std::isdigit(static_cast<unsigned char>(line[in]))) {
        value = value * 10u + static_cast<uint32_t>(line[in++] - '0');
      }
      out.num[nums++] = static_cast<int32_t>(negative ? 0u - value : value);
    } else {  // 's': one word. A name longer than the field holds is cut to its first 31 characters.
      size_t len = 0;
      while (in < line.size() && !is_scan_space(line[in])) {
        if (len < kNameChars) out.word[len++] = line[in];
        ++in;
      }
      if (len == 0) return false;
    }
  }
  return true;
}

uint16_t low16(int32_t v) { return static_cast<uint16_t>(v); }

using Apply = void (*)(voice_data_t&, const Scanned&);

template <int32_t voice_data_t::*Field>
void set_gain(voice_data_t& r, const Scanned& s) {
  r.*Field = s.num[0];
}

template <tone_setting voice_data_t::*Tone, uint16_t tone_setting::*Field>
void set_tone_field(voice_data_t& r, const Scanned& s) {
  (r.*Tone).*Field = low16(s.num[0]);
}

template <tone_setting voice_data_t::*Tone>
void set_tone_freqs(voice_data_t& r, const Scanned& s) {
  (r.*Tone).high_freq = low16(s.num[0]);
  (r.*Tone).low_freq = low16(s.num[1]);
}

template <tone_setting voice_data_t::*Tone>
void set_tone_cadence(voice_data_t& r, const Scanned& s) {
  (r.*Tone).cad_on = low16(s.num[0]);
  (r.*Tone).cad_off = low16(s.num[1]);
}

template <int32_t Value>
void set_sidetone(voice_data_t& r, const Scanned&) {
  r.sidetone_switch = Value;
}

// Ring-tone lines carry the entry index as their first number; only 0 to 9 exist.
user_def_ring_t* ring_entry(voice_data_t& r, int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(r.user_def_ring.size())) return nullptr;
  return &r.user_def_ring[index];
}

void set_ring_name(voice_data_t& r, const Scanned& s) {
  if (user_def_ring_t* e = ring_entry(r, s.num[0])) e->name = s.word;
}

void set_ring_freqs(voice_data_t& r, const Scanned& s) {
  if (user_def_ring_t* e = ring_entry(r, s.num[0])) {
    e->freq1 = low16(s.num[1]);
    e->freq2 = low16(s.num[2]);
  }
}

template <int Pair>
void set_ring_cadence(voice_data_t& r, const Scanned& s) {
  if (user_def_ring_t* e = ring_entry(r, s.num[0])) {
    e->cadence[2 * Pair] = low16(s.num[1]);
    e->cadence[2 * Pair + 1] = low16(s.num[2]);
  }
}

struct LineForm {
  std::string_view form;
  Apply apply;
};

using V = voice_data_t;
using T = tone_setting;

// Tried in this order; the first form that matches is applied. The "ANALOG_IN=" equals forms
// write the digital input gains: that is what those keys mean in the files phones carry.
constexpr LineForm kForms[] = {
    {"BUSYTONE_Frequency:%d~%d", set_tone_freqs<&V::busy_tone>},
    {"BUSYTONE_HIGHFREQ=%d", set_tone_field<&V::busy_tone, &T::high_freq>},
    {"BUSYTONE_LOWFREQ=%d", set_tone_field<&V::busy_tone, &T::low_freq>},
    {"BUSYTONE_Cadence:%d~%d", set_tone_cadence<&V::busy_tone>},
    {"BUSYTONE_CADON=%d", set_tone_field<&V::busy_tone, &T::cad_on>},
    {"BUSYTONE_CADOFF=%d", set_tone_field<&V::busy_tone, &T::cad_off>},
    {"RINGBACK_Frequency:%d~%d", set_tone_freqs<&V::ringback_tone>},
    {"RINGBACKTONE_HIGHFREQ=%d", set_tone_field<&V::ringback_tone, &T::high_freq>},
    {"RINGBACKTONE_LOWFREQ=%d", set_tone_field<&V::ringback_tone, &T::low_freq>},
    {"RINGBACK_Cadence:%d~%d", set_tone_cadence<&V::ringback_tone>},
    {"RINGBACKTONE_CADON=%d", set_tone_field<&V::ringback_tone, &T::cad_on>},
    {"RINGBACKTONE_CADOFF=%d", set_tone_field<&V::ringback_tone, &T::cad_off>},
    {"DIALTONE_Frequency:%d~%d", set_tone_freqs<&V::dial_tone>},
    {"DIALTONE_HIGHFREQ=%d", set_tone_field<&V::dial_tone, &T::high_freq>},
    {"DIALTONE_LOWFREQ=%d", set_tone_field<&V::dial_tone, &T::low_freq>},
    {"Handset_In_Gain:%d", set_gain<&V::handset_in_gain>},
    {"HANDSETDIGITAL_IN=%d", set_gain<&V::handset_in_gain>},
    {"Handset_Out_Gain:%d", set_gain<&V::handset_out_gain>},
    {"HANDSET_OUT=%d", set_gain<&V::handset_out_gain>},
    {"Speak_Out_Gain:%d", set_gain<&V::speak_out_gain>},
    {"SPEAK_OUT=%d", set_gain<&V::speak_out_gain>},
    {"Mic_In_Gain:%d", set_gain<&V::mic_in_gain>},
    {"MICDIGITAL_IN=%d", set_gain<&V::mic_in_gain>},
    {"Headset_In_Gain:%d", set_gain<&V::headset_in_gain>},
    {"HEADSETDIGITAL_IN=%d", set_gain<&V::headset_in_gain>},
    {"Headset_Out_Gain:%d", set_gain<&V::headset_out_gain>},
    {"HEADSET_OUT=%d", set_gain<&V::headset_out_gain>},
    {"Side_Tone_Switch:%d", set_gain<&V::sidetone_switch>},
    // No conversion: a prefix match, so "SIDETONE_SWITCH=enabled" counts as enable.
    {"SIDETONE_SWITCH=disable", set_sidetone<0>},
    {"SIDETONE_SWITCH=enable", set_sidetone<1>},
    {"Handset_Analog_In_Gain:%d", set_gain<&V::handset_analog_in_gain>},
    {"HANDSETANALOG_IN=%d", set_gain<&V::handset_in_gain>},
    {"Mic_Analog_In_Gain:%d", set_gain<&V::mic_analog_in_gain>},
    {"MICANALOG_IN=%d", set_gain<&V::mic_in_gain>},
    {"Headset_Analog_In_Gain:%d", set_gain<&V::headset_analog_in_gain>},
    {"HEADSETANALOG_IN=%d", set_gain<&V::headset_in_gain>},
    {"RINGTONE_%d_Name:%s", set_ring_name},
    {"RINGTONE_%d_Frequency:%d~%d", set_ring_freqs},
    {"RINGTONE_%d_Cadence0:%d~%d", set_ring_cadence<0>},
    {"RINGTONE_%d_Cadence1:%d~%d", set_ring_cadence<1>},
    {"RINGTONE_%d_Cadence2:%d~%d", set_ring_cadence<2>},
    {"RINGTONE_%d_Cadence3:%d~%d", set_ring_cadence<3>},
};

// Every form fits the scratch record: at most three numbers, and "%s" only as the second of two.
constexpr bool forms_fit_scratch() {
  for (const LineForm& f : kForms) {
    int conversions = 0;
    for (size_t i = 0; i < f.form.size(); ++i) {
      if (f.form[i] != '%') continue;
      if (++i == f.form.size()) return false;
      if (f.form[i] != 'd' && !(f.form[i] == 's' && conversions == 1)) return false;
      ++conversions;
    }
    if (conversions > 3) return false;
  }
  return true;
}
static_assert(forms_fit_scratch());

}  // namespace

void InitVOICE_Global_data(voice_data_t& record) {
  record = voice_data_t{};
  record.busy_tone = {620, 480, 240, 240};
  record.ringback_tone = {480, 440, 1440, 920};
  record.dial_tone = {440, 350, 0, 0};
  record.handset_in_gain = 10;
  record.handset_out_gain = 10;
  record.handset_analog_in_gain = 10;
  record.speak_out_gain = 10;
  record.mic_in_gain = 10;
  record.headset_in_gain = 10;
  record.headset_analog_in_gain = 10;
  record.headset_out_gain = 10;
  record.sidetone_switch = 0;
  record.mic_analog_in_gain = 10;
}

void ApplyVoiceSettingsLine(voice_data_t& record, const char* line) {
  if (!line) return;
  for (const LineForm& form : kForms) {
    Scanned scanned;
    if (scan_form(line, form.form, scanned)) {
      form.apply(record, scanned);
      return;
    }
  }
}

int ReadVOICE_Global_Data(voice_data_t& record, const std::string& path) {
  InitVOICE_Global_data(record);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  File fp(std::fopen(path.c_str(), "rb"));
  if (!fp) return 0;
  char tempstr[kLineBytes] = {};
  while (std::fgets(tempstr, kLineBytes, fp.get())) {
    std::printf("tempstr >>>> %s\n", tempstr);
    ApplyVoiceSettingsLine(record, tempstr);
  }
  return 1;
}

}  // namespace voiced
