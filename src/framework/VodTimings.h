// The delays of VOD and local media playback, named once. Production uses these values; tests
// shorten them through SetForTest.
#pragma once

#include <functional>
#include <string>

#include "common/TestableSettings.h"

struct VodTimings : TestableSettings<VodTimings> {
    int downloadRetryMs = 500;    // downloader: pause before a failed segment is tried again
    int endOfListMs = 500;        // downloader: pause at the end of the list before the next round
    int clearPollMs = 50;         // downloader's Clear: poll for the download thread's end
    int clearWaitMs = 5000;       // ... and the longest it waits
    int segmentWaitMs = 200;      // TS decoder: the next segment is not on disk yet
    int seekingWaitMs = 100;      // TS decoder: the downloader has not taken the seek yet
    int sinkDrainMs = 20;         // decoders: the sinks still hold data, or decoding is paused
    int displayFullMs = 40;       // TS decoder: the display holds more than 50 frames
    int stopWaitMs = 5000;        // linkers: longest wait for an element's thread to end
    int openWaitMs = 1000;        // local media: longest a length query waits for the file's open
    int playlistTimeoutMs = 30000;  // downloader's Start: the whole playlist fetch (the API waits on it)
};

// Tests: calls into the VOD and local media elements at the points where races lie.
struct VodHooks : TestableSettings<VodHooks> {
    // The local media decoder, on its thread, right after it moved the file to a seek target.
    std::function<void()> afterLocalSeek;
};

// Where the downloader keeps its files: "" for "ts_files" under the current folder. Tests that
// run in parallel give each its own folder.
struct VodSettings : TestableSettings<VodSettings> {
    std::string tsFolder;
    // The largest playlist and segment fetched: far above any real playlist, and above any real
    // bit rate times segment duration; a larger body is a failed download, so a server cannot
    // fill the host's memory (the playlist is read whole) or its disk.
    long long playlistMaxBytes = 4LL << 20;
    long long segmentMaxBytes = 1LL << 30;
};
