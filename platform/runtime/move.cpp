#include <algorithm>
#include <cstdint>
#include <cstring>

#include "rtl.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

void MoveUncached(void* dst, const void* src, size_t n) {
  if (n == 0) return;
#if defined(__SSE2__)
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  // Streaming stores take a 16-byte aligned address; the source may lie
  // anywhere.
  const size_t head = std::min(n, static_cast<size_t>((16 - reinterpret_cast<uintptr_t>(d) % 16) % 16));
  std::memcpy(d, s, head);
  size_t i = head;
  // A whole 64-byte line of stores at a time, so that the processor writes
  // each line out once rather than in parts.
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
  }
  std::memcpy(d + i, s + i, n - i);
  // Streaming stores are not ordered with the thread's later stores: without
  // the fence, a thread told through a lock that the copy is done could
  // still read what the buffer held before.
  _mm_sfence();
#else
  std::memcpy(dst, src, n);
#endif
}
