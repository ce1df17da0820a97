/* SPDX-License-Identifier: MIT
 * Copyright (C) 2026 the vidloom developers
 *
 * Permission is hereby granted, free of charge, to any person obtaining a
 * copy of this software and associated documentation files (the "Software"),
 * to deal in the Software without restriction, including without limitation
 * the rights to use, copy, modify, merge, publish, distribute, sublicense,
 * and/or sell copies of the Software, and to permit persons to whom the
 * Software is furnished to do so, subject to the following conditions:
 *
 * The above copyright notice and this permission notice shall be included in
 * all copies or substantial portions of the Software.
 *
 * THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
 * IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
 * FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
 * AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
 * LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING
 * FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER
 * DEALINGS IN THE SOFTWARE.
 */

/* vidloom codec modules.
 *
 * A codec module is a shared object named <module>.so that vidloom loads when
 * a recording asks for /D:<module> (the name compared without regard to ASCII
 * case). It exports, with C linkage, one function per entry, named as /E gives
 * it ("CodecEntry" when /E is not given), of the type codec_module_entry. The
 * function hands back a table that lives as long as the process. vidloom
 * checks its version and size before it uses anything else in it.
 *
 * vidloom calls a codec from one thread at a time: open, then compress for
 * every picture of one movie, then close. A recording opens it afresh for
 * every movie file.
 *
 * This header is the whole interface: a module needs nothing else of vidloom.
 */
#ifndef CODEC_MODULE_H
#define CODEC_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The table's version. A module speaking another version is refused.
 * 2: compress is told the frame periods the picture stands for. */
#define CODEC_MODULE_VERSION 2u

#define CODEC_MODULE_FOURCC(a, b, c, d)                                                      \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

/* Pel layouts of the pictures handed to compress, by bits a pel. */
#define CODEC_MODULE_PELS_BGRX32 32u /* 4 bytes: blue, green, red, unused */
#define CODEC_MODULE_PELS_BGR24 24u  /* 3 bytes: blue, green, red */
#define CODEC_MODULE_PELS_RGB565 16u /* 2 bytes, little-endian: red bits 15-11, green 10-5, blue 4-0 */

/* The pictures a codec is opened for. Rows are packed end to end
 * (width * bits / 8 bytes a row, no padding). */
struct codec_module_format {
  uint32_t width;     /* pels, at least 1 */
  uint32_t height;    /* pels, at least 1 */
  uint32_t bits;      /* CODEC_MODULE_PELS_... */
  uint32_t bottom_up; /* 1: the bottom row comes first; 0: the top row first */
  uint32_t rate;      /* frame periods a second = rate / scale */
  uint32_t scale;
  int32_t quality; /* 1 (smallest files) to 100 (closest pictures); -1: the codec's default */
};

/* compress's flags out. */
#define CODEC_MODULE_KEY_PICTURE 1u /* the picture decodes without any earlier one */

struct codec_module {
  uint32_t version; /* CODEC_MODULE_VERSION */
  uint32_t size;    /* sizeof(struct codec_module) */

  /* What the movie's stream says of the stored pictures: the FOURCC of the
   * stream's handler and picture format (e.g. CODEC_MODULE_FOURCC('H','2','6','4')),
   * and the bits a pel of a decoded picture (24 for colour pictures). */
  uint32_t fourcc;
  uint32_t bit_count;
  /* A short description shown to the user; at most 31 bytes are shown. */
  const char* description;

  /* The most bytes compress can write for one picture of this size and
   * layout; 0 when the codec cannot take such pictures. vidloom makes the
   * destination at least this large. */
  size_t (*max_output)(uint32_t width, uint32_t height, uint32_t bits);

  /* Opens a compressor for the format. Returns its state, handed to the
   * functions below, or NULL with the reason written into why (why_size
   * bytes, NUL-terminated). */
  void* (*open)(const struct codec_module_format* format, char* why, size_t why_size);

  /* Compresses one picture of src_len bytes in the opened format. time: the
   * picture's time in frame periods since the movie's first picture (0 for
   * the first). periods: the frame periods the picture stands for, at least
   * 1: it covers periods time to time + periods - 1, and the next picture's
   * time is time + periods (a recorder that falls behind repeats a picture
   * for the periods it missed). A codec that keeps key pictures a given
   * recording time apart counts every period the picture covers.
   * *dst_len: in, the room in dst; out, the bytes written. *flags:
   * set to CODEC_MODULE_KEY_PICTURE or 0. Returns 0, or -1 with the reason in why;
   * it never writes past the room it was given. */
  int (*compress)(void* state, const uint8_t* src, size_t src_len, uint64_t time, uint32_t periods, uint8_t* dst,
                  size_t* dst_len, uint32_t* flags, char* why, size_t why_size);

  /* Ends the compressor and frees its state. */
  void (*close)(void* state);
};

typedef const struct codec_module* (*codec_module_entry)(void);

#ifdef __cplusplus
}
#endif

#endif /* CODEC_MODULE_H */
