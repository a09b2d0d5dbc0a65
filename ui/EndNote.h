#pragma once

#include <QString>

// A message of the end of a run that could not be shown then (no box may hold the process while
// it ends: at logout the session would wait for it), kept for the next start, which shows it
// once. It lives in Ratewick's state directory, ${XDG_STATE_HOME:-~/.local/state}/ratewick/
// (a relative XDG_STATE_HOME is ignored, as the XDG rules say), written atomically.
class EndNote final {
  public:
    // Keeps `text` (replacing an earlier note). False, said on stderr, when it cannot.
    static bool Remember(const QString& text);
    // The kept note, removed as it is taken; empty when there is none.
    static QString Take();
    // Where the note is kept; empty when there is no home directory either.
    static QString Path();
};
