// Where the spectrum plot puts its pixels, in the graph frame's client coordinates.
#pragma once

namespace tonvista {

struct PlotRect {
    int left, top, right, bottom;
};

// 256 x 256 pixels inside the 264 x 264 frame.
inline constexpr PlotRect kPlotRect{3, 3, 259, 259};
inline constexpr int kGridDivisions = 8;
inline constexpr int kFrameSize = 264;
inline constexpr int kFrameOffset = 10; // frame position in the dialog's client area

constexpr int GridStepX(const PlotRect& r)
{
    return (r.right - r.left) / kGridDivisions;
}
constexpr int GridStepY(const PlotRect& r)
{
    return (r.bottom - r.top) / kGridDivisions;
}

// Line k (1..8); there is no line on the top or left edge, the eighth lies on the far edge.
constexpr int HorizontalGridY(const PlotRect& r, int k)
{
    return r.top + k * GridStepY(r);
}
constexpr int VerticalGridX(const PlotRect& r, int k)
{
    return r.left + k * GridStepX(r);
}

// Bar i (0..63) stands on the bottom edge, 4 pixels apart starting 2 pixels in.
constexpr int BarX(const PlotRect& r, int i)
{
    return r.left + 2 + 4 * i;
}
constexpr int BarTopY(const PlotRect& r, int value)
{
    return r.bottom - value;
}

static_assert(HorizontalGridY(kPlotRect, 1) == 35 && HorizontalGridY(kPlotRect, 8) == 259);
static_assert(BarX(kPlotRect, 0) == 5 && BarX(kPlotRect, 63) == 257);
static_assert(BarTopY(kPlotRect, 128) == 131);

} // namespace tonvista
