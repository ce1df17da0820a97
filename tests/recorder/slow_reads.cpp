// Preloaded into the program for the slow-recording test: every read of the
// capture device (snd_pcm_readi) of N frames takes N * VL_SLOW_READ_NS
// nanoseconds longer, as on a machine too slow for the rate asked. Set
// above the time a frame lasts, the sound is read slower than it comes,
// however the mixer divides its reads.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

extern "C" snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
  using Fn = snd_pcm_sframes_t (*)(snd_pcm_t*, void*, snd_pcm_uframes_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "snd_pcm_readi"));
  static const long long perFrame = [] {
    const char* v = std::getenv("VL_SLOW_READ_NS");
    return v != nullptr ? std::atoll(v) : 0LL;
  }();
  const snd_pcm_sframes_t n = real(pcm, buffer, size);
  if (n > 0 && perFrame > 0) {
    const long long ns = n * perFrame;
    timespec slow{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    nanosleep(&slow, nullptr);
  }
  return n;
}
