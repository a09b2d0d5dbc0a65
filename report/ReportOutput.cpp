/*
 * Moves gathered text to the sink, clearing it only after the sink returns.
 */
#include "report/ReportOutput.h"

void ReportOutput::Pass() {
    if (sink && text.size() >= kPiece) {
        sink(text);
        text.clear();
    }
}

void ReportOutput::Finish() {
    if (sink && !text.empty()) {
        sink(text);
        text.clear();
    }
}
