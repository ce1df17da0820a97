// The ALSA side of a device: opening the capture PCM, its format, line-in.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mixer.h"

namespace mci {

namespace {

std::string Reason(int err) {
  std::string r = snd_strerror(err);
  std::string lib = TakeAlsaMessage();
  if (!lib.empty()) r += " (" + lib + ")";
  return r;
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

// True when the device can be set up at all (a sound server's stream is
// made, and refused, only then).
bool CanSetUp(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  return snd_pcm_hw_params_any(pcm, hw) >= 0 &&
         snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
         snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
         snd_pcm_hw_params_set_channels(pcm, hw, 2) >= 0 && snd_pcm_hw_params_set_rate(pcm, hw, 22050, 0) >= 0 &&
         snd_pcm_hw_params(pcm, hw) >= 0;
}

// The sound server's name for the monitor of its default output, through
// ALSA's pulse plugin: PipeWire's pulse server takes "@DEFAULT_SINK@.monitor"
// (its "@DEFAULT_MONITOR@" is the default source); PulseAudio refuses that
// when the stream is made, and takes "@DEFAULT_MONITOR@".
const char* const MonitorNames[] = {"pulse:@DEFAULT_SINK@.monitor", "pulse:@DEFAULT_MONITOR@"};

}  // namespace

ULONG OpenPcm(MixerDevice& d, const char* name) {
  QuietAlsa();
  TakeAlsaMessage();
  if (strcmp(name, MonitorDevice) == 0) {
    for (const char* monitor : MonitorNames) {
      snd_pcm_t* pcm = nullptr;
      if (snd_pcm_open(&pcm, monitor, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) continue;
      bool works = CanSetUp(pcm);
      snd_pcm_close(pcm);
      TakeAlsaMessage();
      if (works) {
        name = monitor;
        break;
      }
    }
  }
  d.Name = name;
  // Non-blocking: the mixer thread waits in poll(), together with its wake-up.
  int err = snd_pcm_open(&d.Pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    d.Pcm = nullptr;
    return Fail(MCIERR_DEVICE_OPEN_FAILED, "cannot open the audio device " + Quoted(d.Name) + ": " + Reason(err));
  }
  return MCIERR_SUCCESS;
}

ULONG ConfigurePcm(MixerDevice& d, ULONG bits, ULONG rate, ULONG channels, unsigned periodUs) {
  TakeAlsaMessage();
  std::string dev = "the audio device " + Quoted(d.Name);
  if (d.Pcm == nullptr) return Fail(MCIERR_DEVICE_OPEN_FAILED, dev + " failed during the last recording and is closed");
  snd_pcm_format_t format;
  if (bits == 8) format = SND_PCM_FORMAT_U8;
  else if (bits == 16) format = SND_PCM_FORMAT_S16_LE;
  else
    return Fail(MCIERR_UNSUPPORTED_FORMAT,
                "the audio mixer records 8 or 16 bits per sample, not " + std::to_string(bits));
  if (channels < 1 || channels > 2)
    return Fail(MCIERR_UNSUPPORTED_FORMAT, "the audio mixer records 1 or 2 channels, not " + std::to_string(channels));
  if (rate == 0) return Fail(MCIERR_UNSUPPORTED_FORMAT, "the sample rate must not be 0");

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(d.Pcm, hw);
  if (err < 0) return Fail(MCIERR_UNSUPPORTED_FORMAT, dev + " gives no formats: " + Reason(err));
  if ((err = snd_pcm_hw_params_set_access(d.Pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return Fail(MCIERR_UNSUPPORTED_FORMAT, dev + " refuses interleaved reads: " + Reason(err));
  if ((err = snd_pcm_hw_params_set_format(d.Pcm, hw, format)) < 0)
    return Fail(MCIERR_UNSUPPORTED_FORMAT, dev + " refuses " + std::to_string(bits) + "-bit samples: " + Reason(err));
  if ((err = snd_pcm_hw_params_set_channels(d.Pcm, hw, channels)) < 0)
    return Fail(MCIERR_UNSUPPORTED_FORMAT, dev + " refuses " + std::to_string(channels) + " channels: " + Reason(err));
  if ((err = snd_pcm_hw_params_set_rate(d.Pcm, hw, rate, 0)) < 0)
    return Fail(MCIERR_UNSUPPORTED_FORMAT,
                dev + " refuses " + std::to_string(rate) + " samples per second: " + Reason(err));
  // Half a second of device buffer rides out a mixer thread that is briefly
  // not scheduled.
  unsigned bufferUs = 500000;
  int dir = 0;
  snd_pcm_hw_params_set_buffer_time_near(d.Pcm, hw, &bufferUs, &dir);
  dir = 0;
  snd_pcm_hw_params_set_period_time_near(d.Pcm, hw, &periodUs, &dir);
  if ((err = snd_pcm_hw_params(d.Pcm, hw)) < 0)
    return Fail(MCIERR_UNSUPPORTED_FORMAT, dev + " refuses the sound format: " + Reason(err));
  snd_pcm_hw_params_get_period_size(hw, &d.PeriodFrames, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &d.BufferFrames);
  if (d.PeriodFrames == 0) d.PeriodFrames = rate / 100 + 1;

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(d.Pcm, sw);
  snd_pcm_sw_params_set_avail_min(d.Pcm, sw, d.PeriodFrames);
  // The mixer thread starts the capture itself when the first buffers come.
  snd_pcm_sw_params_set_start_threshold(d.Pcm, sw, d.BufferFrames * 2);
  snd_pcm_sw_params_set_tstamp_mode(d.Pcm, sw, SND_PCM_TSTAMP_ENABLE);
  if ((err = snd_pcm_sw_params(d.Pcm, sw)) < 0)
    return Fail(MCIERR_UNSUPPORTED_FORMAT, dev + " refuses its software parameters: " + Reason(err));

  d.Bits = bits;
  d.Rate = rate;
  d.Channels = channels;
  d.FrameBytes = bits / 8 * channels;
  return MCIERR_SUCCESS;
}

ULONG FitPeriod(MixerDevice& d, ULONG bufferBytes) {
  if (d.FrameBytes == 0 || d.Rate == 0) return MCIERR_SUCCESS;
  uint64_t us = uint64_t{bufferBytes / d.FrameBytes} * 1'000'000u / d.Rate / 2;
  us = std::clamp<uint64_t>(us, MinPeriodUs, MaxPeriodUs);
  snd_pcm_uframes_t before = d.PeriodFrames;
  ULONG rc = ConfigurePcm(d, d.Bits, d.Rate, d.Channels, static_cast<unsigned>(us));
  // A device that takes its format but not this period keeps the one it was
  // set up with.
  if (rc != MCIERR_SUCCESS) rc = ConfigurePcm(d, d.Bits, d.Rate, d.Channels, SetUpPeriodUs);
  if (rc != MCIERR_SUCCESS) return rc;
  if (d.PeriodFrames != before || d.Scratch == nullptr) return AllocateScratch(d);
  return MCIERR_SUCCESS;
}

ULONG AllocateScratch(MixerDevice& d) {
  free(d.Scratch);
  d.Scratch = static_cast<BYTE*>(malloc(d.PeriodFrames * d.FrameBytes));
  if (d.Scratch == nullptr) return Fail(MCIERR_OUT_OF_MEMORY, "out of memory for the audio mixer's drain buffer");
  return MCIERR_SUCCESS;
}

ULONG AllocateReserve(MixerDevice& d) {
  free(d.Reserve);
  d.ReserveFrames = d.Rate * ReserveSeconds;
  d.Reserve = static_cast<BYTE*>(malloc(size_t{d.ReserveFrames} * d.FrameBytes));
  if (d.Reserve == nullptr) {
    d.ReserveFrames = 0;
    return Fail(MCIERR_OUT_OF_MEMORY,
                "out of memory for the audio mixer's reserve of " + std::to_string(ReserveSeconds) + " s of sound");
  }
  return MCIERR_SUCCESS;
}

ULONG EnableLineIn(MixerDevice& d) {
  TakeAlsaMessage();
  snd_pcm_info_t* info;
  snd_pcm_info_alloca(&info);
  // A sound server or plug-in has no card of its own: its input is the line-in.
  if (snd_pcm_info(d.Pcm, info) < 0 || snd_pcm_info_get_card(info) < 0) return MCIERR_SUCCESS;
  std::string card = "hw:" + std::to_string(snd_pcm_info_get_card(info));

  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) return MCIERR_SUCCESS;
  int err = snd_mixer_attach(mixer, card.c_str());
  if (err >= 0) err = snd_mixer_selem_register(mixer, nullptr, nullptr);
  if (err >= 0) err = snd_mixer_load(mixer);
  if (err < 0) {  // a card without a mixer: its input is all there is
    snd_mixer_close(mixer);
    TakeAlsaMessage();
    return MCIERR_SUCCESS;
  }
  ULONG rc = MCIERR_SUCCESS;
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_is_active(e)) continue;
    if (snd_mixer_selem_is_enum_capture(e)) {
      int items = snd_mixer_selem_get_enum_items(e);
      for (int i = 0; i < items; ++i) {
        char name[64] = "";
        if (snd_mixer_selem_get_enum_item_name(e, i, sizeof name, name) < 0) continue;
        if (strncasecmp(name, "Line", 4) != 0) continue;
        // Channel 0 always; the others where the control has them apart.
        for (int ch = 0; ch <= SND_MIXER_SCHN_LAST && rc == MCIERR_SUCCESS; ++ch) {
          auto c = static_cast<snd_mixer_selem_channel_id_t>(ch);
          if (ch > 0 && (snd_mixer_selem_is_capture_mono(e) || !snd_mixer_selem_has_capture_channel(e, c))) continue;
          if ((err = snd_mixer_selem_set_enum_item(e, c, static_cast<unsigned>(i))) < 0)
            rc = Fail(MCIERR_CONNECTOR_FAILED,
                      "cannot select line-in on " + card + " (" + snd_mixer_selem_get_name(e) + "): " + Reason(err));
        }
        break;
      }
    } else if (strncasecmp(snd_mixer_selem_get_name(e), "Line", 4) == 0 && snd_mixer_selem_has_capture_switch(e)) {
      if ((err = snd_mixer_selem_set_capture_switch_all(e, 1)) < 0)
        rc = Fail(MCIERR_CONNECTOR_FAILED, "cannot switch on line-in capture on " + card + ": " + Reason(err));
    }
    if (rc != MCIERR_SUCCESS) break;
  }
  snd_mixer_close(mixer);
  return rc;
}

}  // namespace mci
