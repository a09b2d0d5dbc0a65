#pragma once

#include <string>
#include <string_view>

// What the small state files under ${XDG_STATE_HOME:-~/.local/state}/ratewick/ share: one
// record per line with tab-separated fields, '#' lines for people, the file replaced whole.
namespace StateFile {

// ${XDG_STATE_HOME:-~/.local/state}/ratewick/<name>; empty when neither XDG_STATE_HOME
// (absolute) nor HOME is set.
std::string PathOf(const std::string& name);

// Percent-escapes the bytes that would break a line or a field apart or make the line a
// comment, so that every name round-trips; Unescape is false for text Escape never makes.
std::string Escape(const std::string& text);
bool Unescape(std::string_view text, std::string& out);

// The file's text: a missing file is empty and true; false with `reason` when it cannot be
// read or is no regular file of at most a few MiB (then not `what`, as the reason says).
bool Read(const std::string& path, const char* what, std::string& text, std::string& reason);

// Replaces the file with `text` atomically (storage/FileReplace), making its missing folders
// 0700 first (the state is the user's own). False with `reason` on failure.
bool Write(const std::string& path, const std::string& text, std::string& reason);

} // namespace StateFile
