#pragma once

#include <string>

// Replaces the file at `path` with `text` in one step: written to a new file beside it,
// flushed to disk, renamed over it, and the rename made durable. False with `reason` when that
// could not be done; the old file then stays as it was and no temporary file is left.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& reason);
