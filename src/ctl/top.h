// The live full-screen view ("rarorere-ctl top") on ncurses.
//
// The terminal is always given back: on q, on SIGINT/SIGTERM/SIGHUP, and on
// every error path (the screen is ended before anything is printed). When
// the engine goes away the view says so and connects again every 2 s.
//
// Thread safety: RunTop owns the terminal; call it from the main thread,
// once at a time. Paint may draw into any window the caller owns.
#pragma once

#include <curses.h>

#include <ostream>

#include "client/client.h"
#include "ctl/top_view.h"

namespace rr::ctl {

// Runs the view until the user quits or a stop signal comes; returns the
// exit status (0, or 1 when the terminal could not be set up).
int RunTop(const client::OpenOptions& opts, client::Session session, std::ostream& err);

// Colour pairs for the styles; call once after start_color().
void InitColors();
// Draws `frame` into `win` from its top left corner; `color` picks colour
// pairs (else only bold, reverse and dim).
void Paint(WINDOW* win, const Frame& frame, bool color);

}  // namespace rr::ctl
