// The H.264 codec module (h264.so, /D:H264): libx264, fed through libyuv.
//
// Entries:
//   CodecEntry  H.264 4:2:0 at a constant quality (/Q), for recordings.
//   Lossless    H.264 in RGB with quantiser 0: every decoded pel equals the
//               window's.
//
// Made for a recorder: no B-pictures and no look-ahead, so every picture
// comes out as one record the moment it goes in; threads slice each picture
// (none waits for another); the stream's headers go with every key picture,
// and a key picture comes at least every KeySeconds of recording time, so a
// movie cut or killed anywhere decodes from the next one.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
// x264.h needs the fixed-width integers first.
#include <x264.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "vidloom/codec_module.h"

namespace {

// Longest stretch of recording time between key pictures, seconds: what a
// seek or a killed movie may need of history, and what a mostly still window
// pays in bytes (a key picture of a typing terminal held 97 % of the bytes at
// one every 2 s). FFmpeg's libx264 makes one every 250 pictures (8.3 s at
// 30/s) by default. The recorder's real picture every 2 s of a still window
// stays: it falls on the multiples of this interval too.
constexpr double KeySeconds = 10.0;

// The x264 speed preset of each entry, chosen by measurement (README,
// "Codecs measured"): ultrafast is the one that keeps 1920 x 1080 full
// motion at 30/s on two cores; superfast wrote a third fewer bytes on full
// motion but kept 89 % of the pictures there.
constexpr const char* LossyPreset = "ultrafast";
constexpr const char* LosslessPreset = "ultrafast";

// Ultrafast's motion search (a diamond of 1 pel steps from the neighbours'
// vectors) does not find text scrolled by several lines (a line is 13 pels
// in a common terminal font, and a terminal scrolls several a picture), so
// scrolled text was coded again as new. The uneven multi-hexagon search
// over 48 pels finds it: on 1920 x 1078 pictures of a scrolling terminal
// the bytes fell from 147 to 20 MB a minute at a closer picture (46.9
// against 45.9 dB), lossless from 590 to 73, with no more CPU a picture
// there; on full motion it costs about a tenth more CPU and saves 3 % of
// the bytes. 64 pels saved only 6 % more on the scrolling text.
constexpr int MotionSearch = X264_ME_UMH;
constexpr int MotionRange = 48;  // pels

// The constant-quality factor for /Q:-1 (x264's scale, 0 to 51, lower is
// closer): x264's own default, as FFmpeg's libx264 uses it, so that the two
// compare at the same closeness; its pictures are closer than Motion JPEG's
// default on full-motion and scrolling-text pictures (24 was too, by less).
constexpr double DefaultCrf = 23.0;

// /Q 1 to 100 onto x264's 51 to 0.
double CrfOfQuality(int32_t quality) {
  if (quality == -1) return DefaultCrf;
  const int q = std::clamp(quality, 1, 100);
  return 51.0 * (100 - q) / 99.0;
}

void Say(char* why, size_t size, const char* format, ...) {
  if (!why || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, size, format, args);
  va_end(args);
}

int Threads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, 16);
}

// The calling thread's nice value (0 when it cannot be read).
int OwnNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return nice == -1 && errno != 0 ? 0 : nice;
}

// The ids of this process's threads.
std::vector<pid_t> Tasks() {
  std::vector<pid_t> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(d))
      if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    closedir(d);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct Encoder {
  codec_module_format Format{};
  bool Lossless = false;
  x264_t* Handle = nullptr;
  // The encoder's threads take the nice value of the thread that opens it;
  // where the compressing thread runs at another (the recorder raises its
  // thread after the codec is bound), they are given that one. Opening the
  // encoder again instead cost 10 ms and a cold start at the first picture.
  int OpenNice = 0;
  std::vector<pid_t> Workers;  // the encoder's threads, started by its open
  x264_picture_t Picture{};
  uint32_t Width2 = 0, Height2 = 0;  // the coded size: even for 4:2:0
  std::vector<uint8_t> Planes;       // I420, or B, G, R, X for 16-bit pictures in lossless
  int64_t KeyPeriods = 1;
  int64_t LastKey = -1;
  bool HaveKey = false;
};

// libyuv's "ARGB" is B, G, R, A in memory, its "RGB24" B, G, R, its "RGB565"
// little-endian 5-6-5: the recorder's layouts. A negative height reads the
// rows from the last up, so bottom-up pictures come out the right way up.
bool ToI420(const Encoder& e, const uint8_t* src, uint8_t* y, uint8_t* u, uint8_t* v) {
  const int w = static_cast<int>(e.Format.width), h = static_cast<int>(e.Format.height);
  const int bytes = static_cast<int>(e.Format.bits / 8);
  const int stride = w * bytes;
  const uint8_t* first = e.Format.bottom_up ? src + static_cast<size_t>(h - 1) * stride : src;
  const int step = e.Format.bottom_up ? -stride : stride;
  const int ys = static_cast<int>(e.Width2), cs = static_cast<int>(e.Width2 / 2);
  int r;
  if (bytes == 4) r = libyuv::ARGBToI420(first, step, y, ys, u, cs, v, cs, w, h);
  else if (bytes == 3) r = libyuv::RGB24ToI420(first, step, y, ys, u, cs, v, cs, w, h);
  else r = libyuv::RGB565ToI420(first, step, y, ys, u, cs, v, cs, w, h);
  if (r != 0) return false;
  // The padding of an odd size repeats the last column and row.
  const size_t width = e.Format.width, height = e.Format.height, ystride = e.Width2;
  if (ystride != width)
    for (size_t row = 0; row < height; ++row) y[row * ystride + width] = y[row * ystride + width - 1];
  if (e.Height2 != height) std::memcpy(y + height * ystride, y + (height - 1) * ystride, ystride);
  return true;
}

// The encoder's first pictures took three times as long as later ones (at
// 1920 x 1080 on 4 cores, 22 to 26 ms against 7 to 8: its frames are made
// and its threads first run then), so at 60/s each covered more than one
// period. Pictures compressed at the open, on the binding thread, and thrown
// away leave the encoder as later pictures find it; the first real picture
// is a key picture all the same, as HaveKey is still false.
constexpr int WarmUpPictures = 3;

void WarmUp(Encoder& e) {
  std::vector<uint8_t> blank;
  x264_picture_t pic = e.Picture;
  if (e.Lossless && e.Format.bits != CODEC_MODULE_PELS_RGB565) {
    blank.assign(size_t{e.Format.width} * e.Format.height * (e.Format.bits / 8), 0);
    pic.img.plane[0] = blank.data();
    pic.img.i_stride[0] = static_cast<int>(e.Format.width * (e.Format.bits / 8));
  } else if (e.Lossless) {
    pic.img.plane[0] = e.Planes.data();
    pic.img.i_stride[0] = static_cast<int>(e.Format.width * 4);
  }
  for (int i = 0; i < WarmUpPictures; ++i) {
    pic.i_pts = i - WarmUpPictures;  // before the recording's first, at 0
    pic.i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    if (x264_encoder_encode(e.Handle, &nals, &count, &pic, &out) < 0) return;
  }
}

size_t MaxOutput(uint32_t width, uint32_t height, uint32_t) {
  // At worst every macroblock as raw 4:4:4 pels (768 bytes) and its coding,
  // plus the stream headers.
  const size_t mbs = size_t{(width + 15) / 16} * ((height + 15) / 16);
  return mbs * 1024 + 65536;
}

void* Open(const codec_module_format* format, bool lossless, char* why, size_t whySize) {
  if (format->bits != CODEC_MODULE_PELS_BGRX32 && format->bits != CODEC_MODULE_PELS_BGR24 &&
      format->bits != CODEC_MODULE_PELS_RGB565) {
    Say(why, whySize, "H.264 takes 32, 24 or 16 bits a pel, not %u", format->bits);
    return nullptr;
  }
  if (format->rate == 0 || format->scale == 0) {
    Say(why, whySize, "no frame rate");
    return nullptr;
  }
  auto* e = new (std::nothrow) Encoder;
  if (!e) {
    Say(why, whySize, "out of memory");
    return nullptr;
  }
  e->Format = *format;
  e->Lossless = lossless;
  e->Width2 = lossless ? format->width : (format->width + 1) & ~1u;
  e->Height2 = lossless ? format->height : (format->height + 1) & ~1u;
  e->KeyPeriods = std::max<int64_t>(1, static_cast<int64_t>(std::floor(KeySeconds * format->rate / format->scale)));

  x264_param_t p;
  if (x264_param_default_preset(&p, lossless ? LosslessPreset : LossyPreset, "zerolatency") < 0) {
    Say(why, whySize, "libx264 does not know its preset");
    delete e;
    return nullptr;
  }
  p.i_width = static_cast<int>(e->Width2);
  p.i_height = static_cast<int>(e->Height2);
  p.i_fps_num = format->rate;
  p.i_fps_den = format->scale;
  p.i_timebase_num = format->scale;
  p.i_timebase_den = format->rate;
  p.b_vfr_input = 0;
  p.i_threads = Threads();
  p.b_sliced_threads = 1;
  p.analyse.i_me_method = MotionSearch;
  p.analyse.i_me_range = MotionRange;
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  // Key pictures are forced by recording time in Compress; the encoder
  // never asks for one by picture count.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_log_level = X264_LOG_NONE;
  // An odd width or height is padded with a copy of the last column or row:
  // 4:2:0 pictures can only be cropped by 2 pels, so the stored picture is
  // one pel larger there.
  // The profile is only a bound: ultrafast codes without CABAC, the 8 x 8
  // transform and B-pictures, so the stream says Constrained Baseline
  // (lossless: High 4:4:4 Predictive).
  const char* profile = "high";
  if (lossless) {
    // Planes G, B, R coded as 4:4:4 with no colour transform.
    p.i_csp = format->bits == CODEC_MODULE_PELS_BGR24 ? X264_CSP_BGR : X264_CSP_BGRA;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 0;
    profile = "high444";
  } else {
    p.i_csp = X264_CSP_I420;
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = static_cast<float>(CrfOfQuality(format->quality));
    // The pels are BT.601 studio range, as libyuv makes them.
    p.vui.i_colmatrix = 6;
    p.vui.i_transfer = 6;
    p.vui.i_colorprim = 6;
    p.vui.b_fullrange = 0;
  }
  if (x264_param_apply_profile(&p, profile) < 0) {
    Say(why, whySize, "libx264 refuses the %s profile", profile);
    delete e;
    return nullptr;
  }
  e->OpenNice = OwnNice();
  const std::vector<pid_t> before = Tasks();
  e->Handle = x264_encoder_open(&p);
  if (!e->Handle) {
    Say(why, whySize, "libx264 cannot open an encoder for %u x %u pels", format->width, format->height);
    delete e;
    return nullptr;
  }
  const std::vector<pid_t> after = Tasks();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(e->Workers));
  x264_picture_init(&e->Picture);
  if (lossless) {
    if (format->bits == CODEC_MODULE_PELS_RGB565) {
      e->Planes.resize(size_t{format->width} * format->height * 4);
      e->Picture.img.i_csp = X264_CSP_BGRA;
    } else {
      e->Picture.img.i_csp = format->bits == CODEC_MODULE_PELS_BGR24 ? X264_CSP_BGR : X264_CSP_BGRA;
      if (format->bottom_up) e->Picture.img.i_csp |= X264_CSP_VFLIP;
    }
    e->Picture.img.i_plane = 1;
  } else {
    const size_t luma = size_t{e->Width2} * e->Height2;
    e->Planes.resize(luma * 3 / 2);
    e->Picture.img.i_csp = X264_CSP_I420;
    e->Picture.img.i_plane = 3;
    e->Picture.img.plane[0] = e->Planes.data();
    e->Picture.img.plane[1] = e->Planes.data() + luma;
    e->Picture.img.plane[2] = e->Planes.data() + luma + luma / 4;
    e->Picture.img.i_stride[0] = static_cast<int>(e->Width2);
    e->Picture.img.i_stride[1] = e->Picture.img.i_stride[2] = static_cast<int>(e->Width2 / 2);
  }
  WarmUp(*e);
  return e;
}

void* OpenLossy(const codec_module_format* format, char* why, size_t whySize) {
  return Open(format, false, why, whySize);
}

void* OpenLossless(const codec_module_format* format, char* why, size_t whySize) {
  return Open(format, true, why, whySize);
}

int Compress(void* state, const uint8_t* src, size_t srcLength, uint64_t time, uint32_t periods, uint8_t* dst,
             size_t* dstLength, uint32_t* flags, char* why, size_t whySize) {
  auto& e = *static_cast<Encoder*>(state);
  const size_t expected = size_t{e.Format.width} * e.Format.height * (e.Format.bits / 8);
  if (srcLength != expected) {
    Say(why, whySize, "the picture holds %zu bytes, not %zu", srcLength, expected);
    return -1;
  }
  if (const int nice = OwnNice(); nice != e.OpenNice) {
    for (const pid_t worker : e.Workers) setpriority(PRIO_PROCESS, static_cast<id_t>(worker), nice);
    e.OpenNice = nice;
  }
  x264_picture_t& pic = e.Picture;
  if (!e.Lossless) {
    uint8_t* y = e.Planes.data();
    if (!ToI420(e, src, y, pic.img.plane[1], pic.img.plane[2])) {
      Say(why, whySize, "libyuv could not convert the picture");
      return -1;
    }
  } else if (e.Format.bits == CODEC_MODULE_PELS_RGB565) {
    const int w = static_cast<int>(e.Format.width), h = static_cast<int>(e.Format.height);
    const int stride = w * 2;
    const uint8_t* first = e.Format.bottom_up ? src + static_cast<size_t>(h - 1) * stride : src;
    // The low bits repeat the high ones (31 -> 255), as uncompressed
    // recordings store them.
    libyuv::RGB565ToARGB(first, e.Format.bottom_up ? -stride : stride, e.Planes.data(), w * 4, w, h);
    pic.img.plane[0] = e.Planes.data();
    pic.img.i_stride[0] = w * 4;
  } else {
    pic.img.plane[0] = const_cast<uint8_t*>(src);
    pic.img.i_stride[0] = static_cast<int>(e.Format.width * (e.Format.bits / 8));
  }
  const int64_t t = static_cast<int64_t>(time);
  // The key picture is due at the period KeyPeriods after the last one; a
  // picture that covers that period (it stands for periods t to
  // t + periods - 1) is the last one before it, so it is the key picture.
  const int64_t lastPeriod = t + std::max<int64_t>(1, periods) - 1;
  pic.i_pts = t;
  // Asked for (the first picture after a pause: where an editor cuts).
  const bool wanted = (*flags & CODEC_MODULE_KEY_WANTED) != 0;
  pic.i_type = (wanted || !e.HaveKey || lastPeriod - e.LastKey >= e.KeyPeriods) ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(e.Handle, &nals, &count, &pic, &out);
  if (size < 0) {
    Say(why, whySize, "libx264 could not encode the picture");
    return -1;
  }
  if (size == 0) {
    // Nothing is held back with no look-ahead and no B-pictures.
    Say(why, whySize, "libx264 held the picture back");
    return -1;
  }
  if (static_cast<size_t>(size) > *dstLength) {
    Say(why, whySize, "the picture needs %d bytes, the destination holds %zu", size, *dstLength);
    return -1;
  }
  // The NAL units of one picture lie end to end from the first payload.
  std::memcpy(dst, nals[0].p_payload, static_cast<size_t>(size));
  *dstLength = static_cast<size_t>(size);
  *flags = out.b_keyframe ? CODEC_MODULE_KEY_PICTURE : 0;
  if (out.b_keyframe) {
    e.HaveKey = true;
    e.LastKey = t;
  }
  return 0;
}

void Close(void* state) {
  auto* e = static_cast<Encoder*>(state);
  if (e->Handle) x264_encoder_close(e->Handle);
  delete e;
}

const codec_module LossyTable = {CODEC_MODULE_VERSION,
                                 sizeof(codec_module),
                                 CODEC_MODULE_FOURCC('H', '2', '6', '4'),
                                 24,
                                 "H.264",
                                 MaxOutput,
                                 OpenLossy,
                                 Compress,
                                 Close};
const codec_module LosslessTable = {CODEC_MODULE_VERSION,
                                    sizeof(codec_module),
                                    CODEC_MODULE_FOURCC('H', '2', '6', '4'),
                                    24,
                                    "H.264 lossless RGB",
                                    MaxOutput,
                                    OpenLossless,
                                    Compress,
                                    Close};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const codec_module* CodecEntry(void) { return &LossyTable; }
__attribute__((visibility("default"))) const codec_module* Lossless(void) { return &LosslessTable; }
}
