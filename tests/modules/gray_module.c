/* A tiny codec module built against vidloom/codec_module.h alone: it stores each
 * picture as 8-bit grey pels, top row first ("Y800"), with luma
 * (77 R + 150 G + 29 B) / 256. GRAY_TABLE_VERSION overrides the table's
 * version, to build a module that speaks another one.
 *
 * Faults, for the tests of what the program makes of a faulty module:
 * GRAY_ZERO_LENGTH gives the length 0 for every picture after the first;
 * GRAY_NO_KEY flags no picture a key picture; GRAY_CRASH_IN names a function
 * (1 max_output, 2 open, 3 compress from the 10th picture on, 4 close) that
 * crashes as GRAY_CRASH_BY says (1 an invalid address, 2 a division by
 * zero, 3 an illegal instruction, 4 abort, 5 a mapped page past the end of
 * its file). */
#if defined(GRAY_CRASH_IN) && GRAY_CRASH_BY == 5
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <sys/mman.h>
#endif
#include <stdlib.h>
#include <string.h>

#include "vidloom/codec_module.h"

#ifndef GRAY_TABLE_VERSION
#define GRAY_TABLE_VERSION CODEC_MODULE_VERSION
#endif

struct gray {
  struct codec_module_format format;
};

#ifdef GRAY_CRASH_IN
static volatile int gray_zero = 0, gray_seven = 7;
static void gray_crash(int where) {
  if (where != GRAY_CRASH_IN) return;
#if GRAY_CRASH_BY == 1
  *(volatile int*)(size_t)gray_zero = 1;
#elif GRAY_CRASH_BY == 2
  gray_zero = gray_seven / gray_zero;
#elif GRAY_CRASH_BY == 3
  __builtin_trap();
#elif GRAY_CRASH_BY == 4
  abort();
#elif GRAY_CRASH_BY == 5
  {
    FILE* empty = tmpfile();
    volatile const char* page = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
    gray_zero = page[0];
  }
#endif
}
#else
#define gray_crash(where) ((void)(where))
#endif

static size_t gray_max_output(uint32_t width, uint32_t height, uint32_t bits) {
  gray_crash(1);
  (void)bits;
  return (size_t)width * height;
}

static void* gray_open(const struct codec_module_format* format, char* why, size_t why_size) {
  struct gray* g;
  gray_crash(2);
  if (format->bits != 32 && format->bits != 24 && format->bits != 16) {
    strncpy(why, "only 32, 24 and 16 bits a pel", why_size);
    return NULL;
  }
  g = malloc(sizeof *g);
  if (!g) {
    strncpy(why, "out of memory", why_size);
    return NULL;
  }
  g->format = *format;
  return g;
}

static int gray_compress(void* state, const uint8_t* src, size_t src_len, uint64_t time, uint32_t periods, uint8_t* dst,
                         size_t* dst_len, uint32_t* flags, char* why, size_t why_size) {
  const struct gray* g = state;
  const uint32_t w = g->format.width, h = g->format.height, bytes = g->format.bits / 8;
  uint32_t x, y;
  (void)periods;
  if (time >= 10) gray_crash(3);
  if (src_len != (size_t)w * h * bytes || *dst_len < (size_t)w * h) {
    strncpy(why, "wrong picture or destination size", why_size);
    return -1;
  }
  for (y = 0; y < h; ++y) {
    const uint8_t* in = src + (size_t)(g->format.bottom_up ? h - 1 - y : y) * w * bytes;
    uint8_t* out = dst + (size_t)y * w;
    for (x = 0; x < w; ++x) {
      unsigned r, gr, b;
      if (bytes == 2) {
        unsigned v = in[2 * x] | (in[2 * x + 1] << 8);
        r = ((v >> 11) & 31) * 255 / 31;
        gr = ((v >> 5) & 63) * 255 / 63;
        b = (v & 31) * 255 / 31;
      } else {
        b = in[bytes * x];
        gr = in[bytes * x + 1];
        r = in[bytes * x + 2];
      }
      out[x] = (uint8_t)((77 * r + 150 * gr + 29 * b) >> 8);
    }
  }
  *dst_len = (size_t)w * h;
  *flags = CODEC_MODULE_KEY_PICTURE;
#ifdef GRAY_ZERO_LENGTH
  if (time > 0) *dst_len = 0;
#endif
#ifdef GRAY_NO_KEY
  *flags = 0;
#endif
  return 0;
}

static void gray_close(void* state) {
  gray_crash(4);
  free(state);
}

static const struct codec_module gray_table = {GRAY_TABLE_VERSION,
                                               sizeof(struct codec_module),
                                               CODEC_MODULE_FOURCC('Y', '8', '0', '0'),
                                               8,
                                               "Grey test codec",
                                               gray_max_output,
                                               gray_open,
                                               gray_compress,
                                               gray_close};

/* The one symbol without static, as the loader finds it by name with dlsym. */
const struct codec_module* CodecEntry(void) { return &gray_table; }
