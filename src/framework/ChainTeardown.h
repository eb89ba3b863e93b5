// The steps a manager takes to end the parts of a chain it holds, each a no-op for a part it
// does not hold: a processor stops encoding before its sinks go, a sink ends its thread, a
// capture stops its graph. The holder's pointer is dropped after the step.
#pragma once

#include <memory>

// UnInit, then drop.
template <class Processor>
void EndProcessor(std::shared_ptr<Processor>& processor) {
    if (!processor) return;
    processor->UnInit();
    processor.reset();
}

// UnInit, clear the sinks it feeds, then drop.
template <class Processor>
void EndProcessorAndSinks(std::shared_ptr<Processor>& processor) {
    if (!processor) return;
    processor->UnInit();
    processor->ClearSinks();
    processor.reset();
}

// StopSink, then drop.
template <class Sink>
void EndSink(std::shared_ptr<Sink>& sink) {
    if (!sink) return;
    sink->StopSink();
    sink.reset();
}

// StopCapture, then drop (a capture held by one owner only; shared ones go by ReleaseCapture).
template <class Capture>
void EndCapture(std::shared_ptr<Capture>& capture) {
    if (!capture) return;
    capture->StopCapture();
    capture.reset();
}
