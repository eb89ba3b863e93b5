// Feeds arbitrary bytes to the FLV reader as a file: header, then every tag with its body taken
// apart the way a decoder would (audio and video headers, AVC configuration, NAL units, the
// onMetaData values).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ByteReader.h"
#include "framework/AVProcessor/FlvTagReader.h"
#include "rtmp/AmfCodec.h"

namespace {

void TakeApart(const FlvTag& tag) {
    if (tag.type == 8) {
        FlvAudioBody audio;
        CFlvTagReader::ParseAudioBody(tag.body, tag.bodySize, audio);
    } else if (tag.type == 9) {
        FlvVideoBody video;
        if (!CFlvTagReader::ParseVideoBody(tag.body, tag.bodySize, video)) return;
        if (video.avcPacketType == 0) {
            FlvByteSpan sps, pps;
            CFlvTagReader::ParseAvcConfig(video.data, video.size, sps, pps);
        } else if (video.avcPacketType == 1) {
            CByteReader units(video.data, video.size);
            FlvByteSpan nal;
            while (CFlvTagReader::NextNalUnit(units, nal)) {
            }
        }
    } else if (tag.type == 18) {
        CByteReader values(tag.body, tag.bodySize);
        while (values.remaining() > 0 && AmfCodec::SkipValue(values)) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As a file...
    CFlvTagReader file(data, size);
    FlvFileHeader header;
    FlvTag tag;
    if (file.ReadFileHeader(header)) {
        while (file.ReadTag(tag) == CFlvTagReader::kTag) TakeApart(tag);
    }
    // ...and as one tag body of each kind, the way bodies arrive over RTMP.
    for (uint8_t type : {8, 9, 18}) {
        tag.type = type;
        tag.body = data;
        tag.bodySize = static_cast<uint32_t>(size);
        TakeApart(tag);
    }
    return 0;
}
