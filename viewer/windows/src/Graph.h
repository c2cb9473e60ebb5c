// The spectrum plot: black background, green 8 x 8 grid and 64 bars.
#pragma once

#include <windows.h>

#include "framework.h"
#include "frame_sync.h"
#include "graph_geometry.h"

class CGraph {
public:
    CGraph();
    virtual ~CGraph() = default;
    CGraph(const CGraph&) = delete;
    CGraph& operator=(const CGraph&) = delete;

    // Fills the plot area and draws the grid.
    void DrawBackground(CDC* dc);
    // The background, then one bar per value.
    void DrawGraph(CDC* dc);

    int m_nUnused0;
    int m_nUnused1;
    COLORREF m_crGrid;
    RECT m_rcPlot;
    COLORREF m_crBackground;
    COLORREF m_crBar;
    int m_nValues[tonvista::kFrameValues];

private:
    void DrawHorizontalGridLines(CDC* dc);
    void DrawVerticalGridLines(CDC* dc);
    tonvista::PlotRect Plot() const
    {
        return {m_rcPlot.left, m_rcPlot.top, m_rcPlot.right, m_rcPlot.bottom};
    }
};
