/*
 * Draws the plot through the caller's device context: DrawGraph fills the background, draws the
 * grid, then strokes one vertical line per entry of m_nValues. The full fill removes the previous
 * frame's bars. No lock is taken here, so callers must keep two threads from using the graph or
 * the context at once.
 */
#include "Graph.h"

using tonvista::kGridDivisions;

CGraph::CGraph()
    : m_nUnused0(0), m_nUnused1(100),
      m_crGrid(RGB(0, 255, 0)), m_rcPlot{tonvista::kPlotRect.left, tonvista::kPlotRect.top,
                                         tonvista::kPlotRect.right, tonvista::kPlotRect.bottom},
      m_crBackground(RGB(0, 0, 0)), m_crBar(RGB(255, 0, 255)), m_nValues{}
{
}

void CGraph::DrawBackground(CDC* dc)
{
    dc->FillSolidRect(&m_rcPlot, m_crBackground);
    // Width 0 gives a one-pixel pen in any mapping mode.
    CPen gridPen(PS_SOLID, 0, m_crGrid);
    HGDIOBJ previous = dc->SelectObject(gridPen);
    DrawHorizontalGridLines(dc);
    DrawVerticalGridLines(dc);
    // The old pen goes back before gridPen's destructor runs, because a pen still selected into a
    // context must not be deleted.
    dc->SelectObject(previous);
}

void CGraph::DrawHorizontalGridLines(CDC* dc)
{
    const tonvista::PlotRect plot = Plot();
    for (int k = 1; k <= kGridDivisions; ++k) {
        const int y = tonvista::HorizontalGridY(plot, k);
        dc->MoveTo(plot.left, y);
        dc->LineTo(plot.right, y);
    }
}

void CGraph::DrawVerticalGridLines(CDC* dc)
{
    const tonvista::PlotRect plot = Plot();
    for (int k = 1; k <= kGridDivisions; ++k) {
        const int x = tonvista::VerticalGridX(plot, k);
        dc->MoveTo(x, plot.top);
        dc->LineTo(x, plot.bottom);
    }
}

void CGraph::DrawGraph(CDC* dc)
{
    const tonvista::PlotRect plot = Plot();
    DrawBackground(dc);
    CPen barPen(PS_SOLID, 2, m_crBar);
    HGDIOBJ previous = dc->SelectObject(barPen);
    for (int i = 0; i < tonvista::kFrameValues; ++i) {
        const int x = tonvista::BarX(plot, i);
        dc->MoveTo(x, plot.bottom);
        dc->LineTo(x, tonvista::BarTopY(plot, m_nValues[i]));
    }
    dc->SelectObject(previous);
}
