// The worker's animation: a shaded ball bouncing over a gradient with a
// grid, whose background changes every few seconds. Pure pixel arithmetic on
// 32-bit BGRA rows; it knows nothing of windows or of the library.
#pragma once

#include <stdint.h>

#include <atomic>

namespace demo {

struct PixelRect {
    int left, top, right, bottom;  // right and bottom exclusive
    bool IsEmpty() const { return right <= left || bottom <= top; }
};

class Scene {
public:
    // Frames between two background changes (each one a full-frame update).
    static constexpr int kFramesPerBackground = 180;

    // A picture of width x height (both at least 1); the next step redraws
    // all of it.
    void Reset(int width, int height);
    // 0 blue, 1 orange (demo::Scheme); also redraws all of it.
    void SetScheme(int scheme);
    // Where the ball starts and which way it goes, so that panels differ.
    void SetSeed(int seed);

    // Moves on by one frame and returns the part of the picture that changed.
    PixelRect Step();
    // Paints `area` of the current frame; `bits` is the area's top-left
    // pixel, rows `stride` bytes apart.
    void Render(uint8_t* bits, int stride, const PixelRect& area) const;

    int Frame() const { return frame_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    struct Colour {
        float r, g, b;
    };
    PixelRect BallBounds() const;
    void ShadowGeometry(float* x, float* y, float* radius) const;
    Colour Background(int x, int y) const;

    int width_ = 0;
    int height_ = 0;
    int scheme_ = 0;
    int seed_ = 0;
    // Read by a frame query, which may come on the listener thread.
    std::atomic<int> frame_{0};
    int variant_ = 0;
    bool fullRedraw_ = true;
    float radius_ = 0;
    float x_ = 0, y_ = 0;    // ball centre
    float vx_ = 0, vy_ = 0;  // pixels per frame
};

}  // namespace demo
