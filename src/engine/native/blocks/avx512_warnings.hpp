// GCC 12's AVX-512 headers start some results from a self-initialised "undefined" register
// (__Y = __Y), which -Wmaybe-uninitialized reports wherever they are inlined (GCC bug 105593,
// fixed in 13). Our AVX-512 steps sit between these two; clang has no such warning group.
#pragma once

#if defined(__clang__)
#define BF_AVX512_WARNINGS_OFF
#define BF_AVX512_WARNINGS_ON
#else
#define BF_AVX512_WARNINGS_OFF                                 \
  _Pragma("GCC diagnostic push")                               \
  _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
  _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define BF_AVX512_WARNINGS_ON _Pragma("GCC diagnostic pop")
#endif
