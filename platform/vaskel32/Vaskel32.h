/* Vaskel32.dll: memory bitmaps and canvases of 32-bit pixels.
 *
 * Pixels are BGRA, 4 bytes each, top row first. Handles are opaque 32-bit
 * values and 0 means none; every call takes a bad handle without crashing and
 * then fails (returns 0). All calls are cdecl. A bitmap or canvas is used by
 * one thread at a time; different ones may be used on different threads.
 * Where a rectangle pointer may be NULL it means the whole bitmap or canvas.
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

/* Filter values: nearest-neighbour or smooth (bilinear) scaling. Bitmaps and
 * canvases start with NEAREST; other values are refused. */
#define VASKEL_FILTER_NEAREST 0u
#define VASKEL_FILTER_SMOOTH  0x1000000u

/* DrawBitmap mode: copy the source pixels (no blending). The only mode. */
#define VASKEL_DRAW_COPY 3
/* GdiTransCanvas alpha: opaque. The only value accepted. */
#define VASKEL_ALPHA_OPAQUE 255

/* Largest pixel area in bytes (width x height x 4) that a bitmap or canvas
 * may have. */
#define VASKEL_MAX_PIXEL_BYTES (256u * 1024u * 1024u)

/* What LockBitmapBits fills: six 32-bit fields (in a 32-bit process). */
typedef struct VaskelBitmapLock {
    int32_t width;     /* the locked rectangle's width */
    int32_t height;    /* its height */
    int32_t format;    /* 32: bits per pixel */
    int32_t stride;    /* bytes from one row to the next: the bitmap's width x 4 */
    int32_t reserved;  /* 0 */
    void* bits;        /* the rectangle's top-left pixel */
} VaskelBitmapLock;

/* A bitmap of width x height pixels, all zero. 0 for a size below 1, or one
 * whose pixel bytes overflow 32 bits or exceed VASKEL_MAX_PIXEL_BYTES. */
VASKEL32_API VaskelBitmap VASKEL32_CALL CreateMemBitmap(int width, int height);
/* Non-zero with the size filled in. */
VASKEL32_API int VASKEL32_CALL GetBitmapSize(VaskelBitmap bitmap, SIZE* size);
/* Locks a rectangle (clipped to the bitmap; NULL: all of it) for direct access
 * to its pixels; fails for an empty rectangle or a bitmap that is already
 * locked. The address stays valid until UnlockBitmapBits or DeleteBitmap;
 * reading and drawing the bitmap meanwhile is allowed. */
VASKEL32_API int VASKEL32_CALL LockBitmapBits(VaskelBitmap bitmap, VaskelBitmapLock* lock,
                                              const RECT* rect);
/* Ends the lock; fails if the bitmap is not locked. `flags` is 0. */
VASKEL32_API int VASKEL32_CALL UnlockBitmapBits(VaskelBitmap bitmap, int flags);
/* The filter this bitmap asks for when it is scaled as a source: a draw is
 * smooth only when both the bitmap and the canvas are set to smooth. */
VASKEL32_API int VASKEL32_CALL SetBitmapFilter(VaskelBitmap bitmap, uint32_t filter);
/* Frees a bitmap; 0 is accepted (non-zero, nothing done). */
VASKEL32_API int VASKEL32_CALL DeleteBitmap(VaskelBitmap bitmap);

/* A drawing surface of width x height pixels, all zero; `flags` must be 0.
 * The same sizes as CreateMemBitmap are refused. */
VASKEL32_API VaskelCanvas VASKEL32_CALL CreateCanvas(int width, int height, uint32_t flags);
VASKEL32_API int VASKEL32_CALL DeleteCanvas(VaskelCanvas canvas);
/* Fills a rectangle (clipped to the canvas; NULL: all of it) with a BGRA
 * colour, 0xAARRGGBB as a 32-bit value; `flags` must be 0. Non-zero also when
 * nothing is left after clipping. */
VASKEL32_API int VASKEL32_CALL FillSolidRectEx(VaskelCanvas canvas, uint32_t color,
                                               const RECT* rect, uint32_t flags);
/* The filter the canvas allows when it scales what is drawn into it (see
 * SetBitmapFilter). */
VASKEL32_API int VASKEL32_CALL SetCanvasFilter(VaskelCanvas canvas, uint32_t filter);
/* Draws the whole bitmap into `dest` of the canvas (NULL: all of it), scaled to
 * fit and clipped to the canvas; with equal sizes the pixels are copied
 * exactly. `mode` must be VASKEL_DRAW_COPY. An empty `dest` draws nothing and
 * succeeds. */
VASKEL32_API int VASKEL32_CALL DrawBitmap(VaskelCanvas canvas, const RECT* dest,
                                          VaskelBitmap bitmap, int mode);
/* Puts `source` of the canvas (NULL: all of it) onto `dest` of a GDI device
 * context, stretched when the sizes differ (smoothly if the canvas filter is
 * smooth). A source reaching past the canvas is clipped and the destination
 * shrunk in proportion. The alpha byte is not blended: `alpha` must be
 * VASKEL_ALPHA_OPAQUE. Zero if GDI refuses the copy. */
VASKEL32_API int VASKEL32_CALL GdiTransCanvas(HDC target, const RECT* dest, VaskelCanvas canvas,
                                              const RECT* source, int alpha);

#ifdef __cplusplus
}  /* extern "C" */
static_assert(sizeof(void*) != 4 || sizeof(VaskelBitmapLock) == 24, "VaskelBitmapLock layout");
#endif

#endif /* VASKEL32_H */
