/* What the C host, the C worker and the C++ host of these tests exchange:
 * plain C, for both compilers. */
#ifndef CAPI_PROTOCOL_H
#define CAPI_PROTOCOL_H

#include <stdint.h>

#define CAPI_CHANNEL 2u
#define CAPI_GROUP 1u
#define CAPI_WORKER_EXE L"capi_c_worker.exe"
#define CAPI_APP_NAME L"CApi"

/* Host to worker, one-way: int32, double, wide string. The worker answers
 * with CAPI_NOTE_SEEN. */
#define CAPI_NOTE 6001u
/* Host to worker, synchronous: int32 n, double x, wide string s. The answer
 * holds n + 1, x * 2 and s reversed. */
#define CAPI_QUERY 6002u
/* Worker to host, one-way: bool (whether the note read back whole), then
 * the note's three values as the worker read them. */
#define CAPI_NOTE_SEEN 6101u

/* What the hosts send. */
#define CAPI_SAMPLE_INT ((int32_t)-123456789)
#define CAPI_SAMPLE_DOUBLE (-2.0 / 3.0)
#define CAPI_SAMPLE_TEXT L"w\u00e9rker \u20ac 0"
#define CAPI_SAMPLE_TEXT_REVERSED L"0 \u20ac rekr\u00e9w"

/* The picture, drawn by the worker for a Resize of this size. */
#define CAPI_PICTURE_WIDTH 64
#define CAPI_PICTURE_HEIGHT 48
/* The worker's pixel at (x, y), as 0xAARRGGBB. */
static inline uint32_t CapiPixel(int x, int y) {
    return 0xFF000000u | ((uint32_t)(x * 4) << 16) | ((uint32_t)(y * 5) << 8) |
           (uint32_t)((x ^ y) & 0xFF);
}

#endif
