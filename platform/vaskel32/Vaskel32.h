/* Vaskel32.dll: memory bitmaps and canvases of 32-bit pixels.
 *
 * Pixels are BGRA, 4 bytes each, top row first. Handles are opaque 32-bit
 * values and 0 means none; every call takes a bad handle without crashing and
 * then fails (returns 0). All calls are cdecl. A bitmap or canvas is used by
 * one thread at a time.
 */
#ifndef VASKEL32_H
#define VASKEL32_H

#include <stdint.h>
#include <windows.h>

#if defined(VASKEL32_BUILDING)
#  define VASKEL32_API __declspec(dllexport)
#else
#  define VASKEL32_API __declspec(dllimport)
#endif
#define VASKEL32_CALL __cdecl

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t VaskelBitmap;  /* 0 = none */
typedef uint32_t VaskelCanvas;  /* 0 = none */

/* Filter values: nearest-neighbour or smooth (bilinear) scaling. */
#define VASKEL_FILTER_NEAREST 0u
#define VASKEL_FILTER_SMOOTH  0x1000000u

/* DrawBitmap mode: copy the source pixels (no blending). */
#define VASKEL_DRAW_COPY 3
/* GdiTransCanvas alpha: opaque. */
#define VASKEL_ALPHA_OPAQUE 255

/* Largest pixel area in bytes that a bitmap or canvas may have. */
#define VASKEL_MAX_PIXEL_BYTES (256u * 1024u * 1024u)

/* What LockBitmapBits fills: six 32-bit fields. */
typedef struct VaskelBitmapLock {
    int32_t width;     /* the locked rectangle's width */
    int32_t height;    /* its height */
    int32_t format;    /* 32: bits per pixel */
    int32_t stride;    /* bytes from one row to the next */
    int32_t reserved;
    void* bits;        /* the rectangle's top-left pixel */
} VaskelBitmapLock;

/* A bitmap of width x height pixels, all zero. 0 for a size below 1, or one
 * whose pixel bytes overflow 32 bits or exceed VASKEL_MAX_PIXEL_BYTES. */
VASKEL32_API VaskelBitmap VASKEL32_CALL CreateMemBitmap(int width, int height);
/* Non-zero with the size filled in. */
VASKEL32_API int VASKEL32_CALL GetBitmapSize(VaskelBitmap bitmap, SIZE* size);
/* Locks a rectangle (clipped to the bitmap) for direct access to its pixels;
 * fails for an empty rectangle or a bitmap that is already locked. */
VASKEL32_API int VASKEL32_CALL LockBitmapBits(VaskelBitmap bitmap, VaskelBitmapLock* lock,
                                              const RECT* rect);
VASKEL32_API int VASKEL32_CALL UnlockBitmapBits(VaskelBitmap bitmap, int flags);
/* The filter used when this bitmap is scaled as a source. */
VASKEL32_API int VASKEL32_CALL SetBitmapFilter(VaskelBitmap bitmap, uint32_t filter);
/* Frees a bitmap; 0 is accepted. */
VASKEL32_API int VASKEL32_CALL DeleteBitmap(VaskelBitmap bitmap);

/* A drawing surface of width x height pixels; `flags` must be 0. */
VASKEL32_API VaskelCanvas VASKEL32_CALL CreateCanvas(int width, int height, uint32_t flags);
VASKEL32_API int VASKEL32_CALL DeleteCanvas(VaskelCanvas canvas);
/* Fills a rectangle (clipped to the canvas) with a BGRA colour; `flags` must be 0. */
VASKEL32_API int VASKEL32_CALL FillSolidRectEx(VaskelCanvas canvas, uint32_t color,
                                               const RECT* rect, uint32_t flags);
/* The filter used when the canvas scales what is drawn into it. */
VASKEL32_API int VASKEL32_CALL SetCanvasFilter(VaskelCanvas canvas, uint32_t filter);
/* Draws the whole bitmap into `dest` of the canvas, scaled to fit; with equal
 * sizes the pixels are copied exactly. */
VASKEL32_API int VASKEL32_CALL DrawBitmap(VaskelCanvas canvas, const RECT* dest,
                                          VaskelBitmap bitmap, int mode);
/* Puts `source` of the canvas onto `dest` of a GDI device context. */
VASKEL32_API int VASKEL32_CALL GdiTransCanvas(HDC target, const RECT* dest, VaskelCanvas canvas,
                                              const RECT* source, int alpha);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VASKEL32_H */
