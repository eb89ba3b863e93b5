// Feeds arbitrary bytes to the mirroring command frame reader the way a connection delivers
// them (in pieces of a size the first byte picks), and every frame it yields to the command
// parsers, payload included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/KIVDataBuffer.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastFrame.h"

using namespace miracast;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    CMiracastFrameReader reader;
    for (size_t at = 1; at < size; at += piece) {
        reader.Append(data + at, std::min(piece, size - at));
        for (;;) {
            MiracastCommand cmd;
            FrameResult result = reader.Next(cmd);
            if (result == FrameResult::kNeedMore) break;
            if (IsFatal(result)) return 0;  // the connection would be dropped
            if (result != FrameResult::kFrame) continue;
            if (cmd.usrId.empty()) abort();
            PublishRequest request;
            ParsePublishRequest(cmd.json, request);
            int status = 0;
            ParsePauseStatus(cmd.json, status);
            RetransmitData retransmit;
            if (ParseRetransmitData(cmd.json, reinterpret_cast<const uint8_t*>(cmd.payload.data()), cmd.payload.size(),
                                    retransmit) == RetransmitResult::kOk) {
                size_t bytes = 0;
                for (const auto& packet : retransmit.packets) bytes += static_cast<size_t>(packet->m_iSize);
                if (bytes > cmd.payload.size()) abort();
            }
            // What the receiver would send back reads again. (A usrId that is not UTF-8 comes back
            // escaped by the writer, so only the command number is compared.)
            std::string frame = BuildMiracastFrame(MakeCommand(cmd.iCmdValue, cmd.usrId));
            CMiracastFrameReader back;
            back.Append(frame.data(), frame.size());
            MiracastCommand again;
            if (back.Next(again) != FrameResult::kFrame || again.iCmdValue != cmd.iCmdValue)
                abort();
        }
    }
    return 0;
}
