#pragma once

// `ratewick --report ...`, `--help` and `--version`: the command line that runs without a
// window. Called first thing in main(), before the capture program is started or the toolkit
// touched, so that it works without a display (over ssh, from a timer). Returns the exit
// status, or -1 when the arguments ask for the window.
int ReportMain(int argc, char* argv[]);
