#pragma once

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, leaving those that are
// open as they are. A process started with one of them closed would otherwise give that number
// to the next descriptor it opens, and whatever then writes "standard error" (a log line, a
// library's warning) would write into a socket or a file instead: the windows' process's
// request socket to the capture launcher, the capture program's packet socket.
//
// Call first thing in main(), while the process has one thread. Opens nothing that stays
// beyond 0..2. False when a closed one could not be opened (no /dev/null, no descriptor left);
// the process must not go on then.
bool EnsureStandardDescriptors();
