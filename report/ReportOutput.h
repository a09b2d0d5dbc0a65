#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// Where a report's text goes. A report appends to `text`; with a sink, what has gathered is
// handed over in pieces of about kPiece bytes, so that a report of any size holds only a piece
// in memory (a JSON report of years of history runs to tens of MB). Without a sink the whole
// report stays in `text`.
class ReportOutput final {
  public:
    using Sink = std::function<void(std::string_view)>;
    static constexpr std::size_t kPiece = 64 * 1024;

    ReportOutput() = default;
    explicit ReportOutput(Sink sink) : sink(std::move(sink)) {}

    // Hands over what has gathered once it is a piece long. Reports call it between rows.
    void Pass();
    // Hands over the rest; called once the report is complete.
    void Finish();

    std::string text;

  private:
    Sink sink;
};
