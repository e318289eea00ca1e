// Where the demo host puts things in its window (and in a headless
// snapshot), and what colours the workers paint with. Shared by the host and
// by the check that reads a snapshot back.
#pragma once

#include <windows.h>

#include "DemoScheme.h"

namespace demo {

constexpr int kPanelCount = 2;

// Behind the panels and their status lines.
const COLORREF kWindowBackground = RGB(18, 20, 26);

// Default size of the window's client area and of a headless snapshot.
constexpr int kDefaultWidth = 1000;
constexpr int kDefaultHeight = 580;

struct Layout {
    RECT header;               // title and key hints
    RECT image[kPanelCount];   // what a worker renders, drawn by ClientStubFuncs::Draw
    RECT status[kPanelCount];  // the host's statistics for that panel
};

constexpr int kMargin = 14;
constexpr int kGap = 14;
constexpr int kHeaderHeight = 34;
constexpr int kStatusHeight = 42;

inline Layout ComputeLayout(int width, int height) {
    Layout l = {};
    l.header = {kMargin, 0, width - kMargin, kHeaderHeight};
    int panelWidth = (width - 2 * kMargin - (kPanelCount - 1) * kGap) / kPanelCount;
    int top = kHeaderHeight + 4;
    int imageBottom = height - kMargin - kStatusHeight;
    if (panelWidth < 0) panelWidth = 0;
    if (imageBottom < top) imageBottom = top;
    for (int i = 0; i < kPanelCount; ++i) {
        int left = kMargin + i * (panelWidth + kGap);
        l.image[i] = {left, top, left + panelWidth, imageBottom};
        l.status[i] = {left, imageBottom, left + panelWidth, imageBottom + kStatusHeight};
    }
    return l;
}

// The panel that shows a scheme: panel 0 is blue, panel 1 orange.
inline Scheme SchemeOfPanel(int panel) { return panel == 0 ? kSchemeBlue : kSchemeOrange; }

}  // namespace demo
