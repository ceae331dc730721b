// The plot area of the two time-domain views, as the painters frame it, the
// capture cycle fills it, the panel driver composes it and the tests check
// it: columns 0 .. PLOT_COLUMNS - 1 of pages 0 .. PLOT_PAGES - 1 (rows 0-55).
// A trace point is a row 0 .. PLOT_ROWS - 1; row PLOT_ROWS is the frame's
// bottom line, and a value from PLOT_ROWS up shows no point.
#pragma once

inline constexpr int PLOT_COLUMNS = 111;
inline constexpr int PLOT_PAGES = 7;
inline constexpr int PLOT_ROWS = 50;

static_assert(PLOT_ROWS < 8 * PLOT_PAGES, "the frame's bottom line lies inside the plot area");
