// Helpers of the FLV tests: buffers from bytes, media that ffmpeg made, and an FLV file written
// through the muxer the way the recorder drives it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CharBuffer.h"
#include "kiv/kiv.h"
#include "support/HexBytes.h"

namespace kivtest {

// Default parameters with AAC audio and the given streams.
AVParam AacParam(bool audio, bool video);
Bytes ReadBytes(const std::string& path);

std::shared_ptr<CCharBuffer> MakeBuffer(const Bytes& bytes, int msgType, int timestamp);
Bytes BufferBytes(const std::shared_ptr<CCharBuffer>& buffer);

// One encoded unit on its way into the muxer: an H.264 NAL unit after a 4-byte start code
// (msgType 9) or an AAC payload with its packet type byte (msgType 8). Named apart from the
// publish tests' MediaUnit, which holds its bytes differently, so one test program may use both.
struct FlvUnit {
    int msgType = 0;
    int nalType = 0;
    int timestamp = 0;
    Bytes bytes;
};

// The NAL units of an Annex B stream, each with a 4-byte start code; pictures (types 1 and 5)
// are stamped `frameMs` apart, parameter sets and SEI carry the next picture's time.
std::vector<FlvUnit> SplitAnnexB(const Bytes& stream, int frameMs);
// The AAC sequence header (AudioSpecificConfig from the first ADTS header) and one raw frame per
// ADTS frame, 1024 samples apart at the stream's rate; empty when the bytes are no ADTS stream.
std::vector<FlvUnit> SplitAdts(const Bytes& stream);

// Writes an FLV file from the units in time order: header, onMetaData, then each unit as its
// tag body (the sequence header from the first SPS and PPS). Returns the muxer's close result,
// -1 when the file could not be opened.
int WriteFlv(const std::string& path, const AVParam& param, const std::vector<FlvUnit>& video,
             const std::vector<FlvUnit>& audio, int* lastTimestamp = nullptr);

// The number and boolean properties of a file's onMetaData tag (booleans as 0 or 1).
std::map<std::string, double> ReadMetaData(const Bytes& file);

// Runs ffmpeg with the arguments and reads the file it wrote; fails the test when it did not.
Bytes MakeWithFfmpeg(const std::vector<std::string>& args, const std::string& outPath);

}  // namespace kivtest
