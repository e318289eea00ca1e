/*
 * Animates a ball and its shadow over a gradient, and keeps repainting small by tracking what
 * changed. Reset sizes the picture and places the ball; Step then advances the state and returns
 * the changed rectangle, which Render paints from that same state without altering it. Changes
 * that touch the whole picture set a shared flag, which the next Step turns into a full-size
 * rectangle. Since Step clears that flag, a caller that skips rendering the returned area leaves
 * stale pixels.
 */
#include "Scene.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace demo {
namespace {

struct Palette {
    float top[3], bottom[3];  // background gradient, RGB
    float ball[3];            // the ball's lit colour
};

// Three backgrounds per scheme. Every colour of a scheme, the ball's dark
// side and its shadow included, keeps the scheme's dominant channel well
// ahead (DemoScheme.h: MatchesScheme), so a snapshot shows whose panel it is.
const Palette kPalettes[2][3] = {
    {
        {{40, 90, 200}, {10, 22, 84}, {90, 170, 255}},
        {{20, 110, 210}, {6, 34, 96}, {110, 200, 255}},
        {{70, 60, 200}, {20, 14, 90}, {140, 150, 255}},
    },
    {
        {{250, 140, 40}, {150, 55, 10}, {240, 60, 40}},
        {{255, 170, 50}, {170, 80, 12}, {230, 40, 60}},
        {{240, 110, 60}, {140, 40, 20}, {255, 225, 110}},
    },
};

constexpr int kGridStep = 40;
constexpr float kShadowDarkening = 0.35f;
constexpr float kShadowSoftness = 6.0f;  // half the width of the shadow's edge
constexpr float kSpecular = 0.55f;

inline float Clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

inline uint8_t ToByte(float v) {
    int i = static_cast<int>(v + 0.5f);
    return static_cast<uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

// An empty rectangle is skipped, since its coordinates would otherwise stretch the result.
PixelRect Union(const PixelRect& a, const PixelRect& b) {
    if (a.IsEmpty()) return b;
    if (b.IsEmpty()) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

}  // namespace

void Scene::Reset(int width, int height) {
    width_ = std::max(1, width);
    height_ = std::max(1, height);
    // One ninth of the shorter side, held within 10 to 60: a 640x360 picture gives a radius of 40.
    radius_ = std::min(60.0f, std::max(10.0f, std::min(width_, height_) / 9.0f));
    const bool odd = (seed_ & 1) != 0;
    x_ = std::max(radius_, std::min((odd ? 0.7f : 0.3f) * width_, width_ - radius_));
    y_ = std::max(radius_, std::min((odd ? 0.6f : 0.3f) * height_, height_ - radius_));
    // At least 2 pixels per frame, so small pictures still move; odd seeds start leftwards. A
    // width of 640 with an even seed gives about 5.3.
    vx_ = std::max(2.0f, width_ / (odd ? 100.0f : 120.0f)) * (odd ? -1 : 1);
    vy_ = std::max(2.0f, height_ / (odd ? 110.0f : 95.0f));
    fullRedraw_ = true;
}

void Scene::SetScheme(int scheme) {
    int s = (scheme == 1) ? 1 : 0;
    if (s != scheme_) fullRedraw_ = true;
    scheme_ = s;
}

// Takes effect at the next Reset, which is where the seed is read.
void Scene::SetSeed(int seed) { seed_ = seed; }

// Must enclose everything Render draws for the ball, or moving it leaves trails. With radius 40
// the shadow is offset by (12, 16) and reaches 48, so the box extends 60 right and 64 down from
// the centre, but 40 left and up, where the ball reaches further.
PixelRect Scene::BallBounds() const {
    // The ball and its soft shadow (ShadowGeometry), with a pixel to spare.
    float sx, sy, sr;
    ShadowGeometry(&sx, &sy, &sr);
    float reach = sr + kShadowSoftness;
    PixelRect r = {static_cast<int>(std::floor(std::min(x_ - radius_, sx - reach))) - 2,
                   static_cast<int>(std::floor(std::min(y_ - radius_, sy - reach))) - 2,
                   static_cast<int>(std::ceil(std::max(x_ + radius_, sx + reach))) + 2,
                   static_cast<int>(std::ceil(std::max(y_ + radius_, sy + reach))) + 2};
    r.left = std::max(0, r.left);
    r.top = std::max(0, r.top);
    r.right = std::min(width_, r.right);
    r.bottom = std::min(height_, r.bottom);
    return r;
}

void Scene::ShadowGeometry(float* x, float* y, float* radius) const {
    *x = x_ + radius_ * 0.30f;
    *y = y_ + radius_ * 0.40f;
    *radius = radius_ * 1.05f;
}

PixelRect Scene::Step() {
    // Taken before the move, so that the area the ball leaves is repainted as well.
    PixelRect before = BallBounds();
    ++frame_;
    // Frame 180 switches to background 1, frame 360 to 2, and frame 540 back to 0.
    int variant = (frame_ / kFramesPerBackground) % 3;
    if (variant != variant_) {
        variant_ = variant;
        fullRedraw_ = true;
    }

    x_ += vx_;
    y_ += vy_;
    // Putting the ball back on the edge as well as reversing it keeps it from being caught beyond
    // the border and flipping again on the next frame.
    if (x_ - radius_ < 0) { x_ = radius_; vx_ = -vx_; }
    if (x_ + radius_ > width_) { x_ = width_ - radius_; vx_ = -vx_; }
    if (y_ - radius_ < 0) { y_ = radius_; vy_ = -vy_; }
    if (y_ + radius_ > height_) { y_ = height_ - radius_; vy_ = -vy_; }

    if (fullRedraw_) {
        fullRedraw_ = false;
        return {0, 0, width_, height_};
    }
    return Union(before, BallBounds());
}

Scene::Colour Scene::Background(int x, int y) const {
    const Palette& p = kPalettes[scheme_][variant_];
    // Runs from 0 on the top row to 1 on the bottom row; a height of 1 would divide by zero.
    float t = height_ > 1 ? static_cast<float>(y) / (height_ - 1) : 0.0f;
    Colour c = {p.top[0] + (p.bottom[0] - p.top[0]) * t, p.top[1] + (p.bottom[1] - p.top[1]) * t,
                p.top[2] + (p.bottom[2] - p.top[2]) * t};
    // Uses picture coordinates, not area ones, so grid lines meet up between partial repaints.
    if (x % kGridStep == 0 || y % kGridStep == 0) {
        c.r += (255 - c.r) * 0.10f;
        c.g += (255 - c.g) * 0.10f;
        c.b += (255 - c.b) * 0.10f;
    }
    return c;
}

void Scene::Render(uint8_t* bits, int stride, const PixelRect& area) const {
    const Palette& p = kPalettes[scheme_][variant_];
    float shadowX, shadowY, shadowRadius;
    ShadowGeometry(&shadowX, &shadowY, &shadowRadius);
    // Light from the upper left, towards the viewer.
    const float lx = -0.45f, ly = -0.55f, lz = 0.70f;
    const float invLen = 1.0f / std::sqrt(lx * lx + ly * ly + lz * lz);

    for (int y = area.top; y < area.bottom; ++y) {
        // The buffer holds just the area, so its first row is area.top rather than picture row 0.
        uint8_t* row = bits + static_cast<ptrdiff_t>(y - area.top) * stride;
        for (int x = area.left; x < area.right; ++x) {
            Colour c = Background(x, y);
            float px = x + 0.5f, py = y + 0.5f;

            float sd = std::hypot(px - shadowX, py - shadowY);
            // Full strength 6 pixels inside the shadow's radius, half on it, and none 6 pixels
            // outside.
            float shadow = Clamp01((shadowRadius + kShadowSoftness - sd) / (2 * kShadowSoftness)) *
                           kShadowDarkening;
            c.r *= 1 - shadow;
            c.g *= 1 - shadow;
            c.b *= 1 - shadow;

            float dx = px - x_, dy = py - y_;
            float d = std::hypot(dx, dy);
            // Smooths the rim over one pixel: full cover up to radius - 0.5, none from radius +
            // 0.5.
            float cover = Clamp01(radius_ + 0.5f - d);
            if (cover > 0) {
                float nx = dx / radius_, ny = dy / radius_;
                // Rim pixels can lie just beyond the radius, where the square root's argument
                // would be negative.
                float nz = std::sqrt(std::max(0.0f, 1 - nx * nx - ny * ny));
                float lit = Clamp01((nx * lx + ny * ly + nz * lz) * invLen);
                // The unlit side keeps half of the ball's colour instead of going black.
                float shade = 0.5f + 0.5f * lit;
                float spec = std::pow(lit, 24.0f) * kSpecular;
                Colour b = {p.ball[0] * shade, p.ball[1] * shade, p.ball[2] * shade};
                b.r += (255 - b.r) * spec;
                b.g += (255 - b.g) * spec;
                b.b += (255 - b.b) * spec;
                c.r += (b.r - c.r) * cover;
                c.g += (b.g - c.g) * cover;
                c.b += (b.b - c.b) * cover;
            }

            uint8_t* px4 = row + static_cast<ptrdiff_t>(x - area.left) * 4;
            px4[0] = ToByte(c.b);
            px4[1] = ToByte(c.g);
            px4[2] = ToByte(c.r);
            px4[3] = 255;
        }
    }
}

}  // namespace demo
