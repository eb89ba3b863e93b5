/*
 * Checks how the mirroring receiver turns a TCP-style byte stream into commands, and how command
 * JSON and the payload behind it become typed requests and packets. Small builders make the raw
 * frames and length-prefixed records, and tables pair each input with the exact result code
 * expected for it. The frame tests feed bytes to a reader through Append and take results out with
 * Next; the command tests call the parse functions directly on parsed JSON. Most tables look
 * mainly at the result code, so separate checks after them read back the fields of an accepted
 * input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ByteWriter.h"
#include "common/KIVDataBuffer.h"
#include "common/KIVUtility.h"
#include "framework/MiracastRecv/MiracastCommands.h"
#include "framework/MiracastRecv/MiracastFrame.h"
#include "peers/MirrorPad.h"

namespace {

using namespace miracast;

// Both lengths are written as given and not derived from the body, so a case can build a head that
// lies about what follows it.
std::string Frame(uint32_t frameLen, uint32_t jsonLen, const std::string& body) {
    std::string f(12, '\0');
    // The writer fills the string's own storage, so the 12 bytes for magic and two lengths have to
    // exist before it is created.
    CByteWriter w(f.data(), f.size());
    w.put_bytes("vuza", 4).put_uint32(frameLen).put_uint32(jsonLen);
    return f + body;
}

// The frame length counts the 4-byte JSON length field, the JSON and the payload, but not the
// magic or itself. For 27 bytes of JSON and the payload "PAYLOAD" it is 27 + 4 + 7 = 38, the JSON
// length is 27, and the whole frame takes 8 + 38 = 46 bytes.
std::string JsonFrame(const std::string& json, const std::string& payload = "") {
    return Frame(static_cast<uint32_t>(json.size() + 4 + payload.size()), static_cast<uint32_t>(json.size()),
                 json + payload);
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On bad text the test
// is marked failed but still runs on with whatever value the parser left.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(ParseJsonObject(text.data(), text.size(), v)) << text;
    return v;
}

TEST(MiracastFrame, TableOfFrames) {
    const std::string ok = R"({"usrId":"a","iCmdValue":9})";
    // Only the first result counts here, so "not the magic" ends at the skip although a good frame
    // follows. The oversized lengths come with no body, yet expect a length error and not
    // kNeedMore: the head must be judged before waiting for the rest. "J = L - 3" is one past the
    // limit, since L = 10 leaves 10 - 4 = 6 bytes for JSON and J claims 7.
    struct Case {
        const char* name;
        std::string bytes;
        FrameResult first;
    } cases[] = {
        {"well formed", JsonFrame(ok), FrameResult::kFrame},
        {"with payload", JsonFrame(ok, "PAYLOAD"), FrameResult::kFrame},
        {"not the magic", "xxxx" + JsonFrame(ok), FrameResult::kSkippedMagic},
        {"L = 3", Frame(3, 0, ""), FrameResult::kBadLength},
        {"L above 1 MiB", Frame(1048577, 10, ""), FrameResult::kBadLength},
        {"L = 0xFFFFFFFF", Frame(0xFFFFFFFFu, 10, ""), FrameResult::kBadLength},
        {"J = 0", Frame(4, 0, ""), FrameResult::kBadJsonLength},
        {"J past L", Frame(10, 100, "abcdef"), FrameResult::kBadJsonLength},
        {"J = L - 3", Frame(10, 7, "abcdef"), FrameResult::kBadJsonLength},
        {"no JSON", JsonFrame("hello"), FrameResult::kNoUsrId},
        {"JSON array", JsonFrame(R"(["usrId"])"), FrameResult::kNoUsrId},
        {"JSON string", JsonFrame(R"("usrId")"), FrameResult::kNoUsrId},
        {"deep nesting", JsonFrame(std::string(5000, '[') + std::string(5000, ']')), FrameResult::kNoUsrId},
        {"no usrId", JsonFrame(R"({"iCmdValue":9})"), FrameResult::kNoUsrId},
        {"empty usrId", JsonFrame(R"({"usrId":"","iCmdValue":9})"), FrameResult::kBadUsrId},
        {"usrId number", JsonFrame(R"({"usrId":5,"iCmdValue":9})"), FrameResult::kBadUsrId},
        {"usrId object", JsonFrame(R"({"usrId":{},"iCmdValue":9})"), FrameResult::kBadUsrId},
        {"no iCmdValue", JsonFrame(R"({"usrId":"a"})"), FrameResult::kNoCmdValue},
        {"iCmdValue string", JsonFrame(R"({"usrId":"a","iCmdValue":"9"})"), FrameResult::kNoCmdValue},
        {"iCmdValue too big", JsonFrame(R"({"usrId":"a","iCmdValue":99999999999})"), FrameResult::kNoCmdValue},
        {"iCmdValue fraction", JsonFrame(R"({"usrId":"a","iCmdValue":1.5})"), FrameResult::kNoCmdValue},
        {"iCmdValue bool", JsonFrame(R"({"usrId":"a","iCmdValue":true})"), FrameResult::kNoCmdValue},
        {"half a head", std::string("vuza\0\0", 6), FrameResult::kNeedMore},
        {"half a body", JsonFrame(ok).substr(0, 20), FrameResult::kNeedMore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case keeps bytes left over from one input out of the next.
        CMiracastFrameReader reader;
        reader.Append(c.bytes.data(), c.bytes.size());
        MiracastCommand cmd;
        EXPECT_EQ(reader.Next(cmd), c.first);
    }
}

TEST(MiracastFrame, BytesArrivingInPiecesMakeTheSameFrames) {
    std::string stream = JsonFrame(R"({"usrId":"a","iCmdValue":1})") + "junk" +
                         JsonFrame(R"({"usrId":"b","iCmdValue":10})", std::string(3000, 'p')) +
                         JsonFrame(R"({"usrId":"c","iCmdValue":9})");
    // The piece sizes run from one byte at a time, which splits heads and magic, to one larger
    // than the whole stream, which delivers three frames in a single Append.
    for (size_t piece : {1u, 3u, 7u, 100u, 100000u}) {
        SCOPED_TRACE(piece);
        CMiracastFrameReader reader;
        std::vector<MiracastCommand> got;
        int skipped = 0;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.Append(stream.data() + at, std::min(piece, stream.size() - at));
            // One Append can complete several frames or none, so Next is called until it asks for
            // more bytes. Stopping after one result would leave finished frames in the reader at
            // the end of the stream.
            for (;;) {
                MiracastCommand cmd;
                FrameResult r = reader.Next(cmd);
                if (r == FrameResult::kNeedMore) break;
                ASSERT_FALSE(IsFatal(r));
                if (r == FrameResult::kSkippedMagic) ++skipped;
                else got.push_back(cmd);
            }
        }
        ASSERT_EQ(got.size(), 3u);
        // The four junk bytes must be reported as one skip for each piece size, even when they
        // arrive in four separate calls.
        EXPECT_EQ(skipped, 1);
        EXPECT_EQ(got[0].usrId, "a");
        EXPECT_EQ(got[1].iCmdValue, 10);
        EXPECT_EQ(got[1].payload, std::string(3000, 'p'));
        EXPECT_EQ(got[2].usrId, "c");
        // Nothing may stay buffered after the last frame, which shows that the skip and the three
        // frames consumed exactly the bytes sent.
        EXPECT_FALSE(reader.HasPartial());
    }
}

TEST(MiracastFrame, BuiltFramesCarryStyledJsonAndReadBack) {
    Json::Value v = MakeCommand(2, "pad");
    v["videoUdpPort"] = 12920;
    std::string frame = BuildMiracastFrame(v);
    EXPECT_EQ(frame.substr(0, 4), "vuza");
    const std::string text = JsonToString(v);
    // The JSON starts right after the 12-byte head and runs to the end, so a built frame carries
    // no payload.
    EXPECT_EQ(frame.substr(12), text);
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("iCmdValue"), text.find("usrId"));  // keys in alphabetical order
    CMiracastFrameReader reader;
    reader.Append(frame.data(), frame.size());
    MiracastCommand cmd;
    ASSERT_EQ(reader.Next(cmd), FrameResult::kFrame);
    EXPECT_EQ(cmd.iCmdValue, 2);
    EXPECT_TRUE(cmd.payload.empty());
    // A null JSON value yields an empty string, not a head with an empty body.
    EXPECT_TRUE(BuildMiracastFrame(Json::Value()).empty());
}

TEST(MiracastCommands, PublishRequestTable) {
    // A key that is absent, a string or a fraction counts as missing, while an integer outside the
    // accepted values counts as bad. 44101 is refused although 44100 and 48000 lie around it in
    // size, so a plain range check would not pass. The presence of serverIp gives kOldPad even
    // with good audio values.
    struct Case {
        const char* json;
        PublishRequestResult result;
    } cases[] = {
        {R"({"iSampleRate":44100,"iChannel":2})", PublishRequestResult::kOk},
        {R"({"iSampleRate":8000,"iChannel":1,"iPadGeneration":3})", PublishRequestResult::kOk},
        {R"({"iSampleRate":44100,"iChannel":2,"serverIp":"1.2.3.4"})", PublishRequestResult::kOldPad},
        {R"({"iSampleRate":44100})", PublishRequestResult::kMissingAudio},
        {R"({"iSampleRate":"44100","iChannel":2})", PublishRequestResult::kMissingAudio},
        {R"({"iSampleRate":44100,"iChannel":2.5})", PublishRequestResult::kMissingAudio},
        {R"({"iSampleRate":0,"iChannel":2})", PublishRequestResult::kBadAudio},
        {R"({"iSampleRate":44101,"iChannel":2})", PublishRequestResult::kBadAudio},
        {R"({"iSampleRate":2000000000,"iChannel":2})", PublishRequestResult::kBadAudio},
        {R"({"iSampleRate":48000,"iChannel":3})", PublishRequestResult::kBadAudio},
        {R"({"iSampleRate":48000,"iChannel":-1})", PublishRequestResult::kBadAudio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        PublishRequest r;
        EXPECT_EQ(ParsePublishRequest(Parse(c.json), r), c.result);
    }
    // The generation is optional, as the first table row shows by passing without it, so the flag
    // tells a sent value from an absent one.
    PublishRequest r;
    ASSERT_EQ(ParsePublishRequest(Parse(R"({"iSampleRate":8000,"iChannel":1,"iPadGeneration":3})"), r),
              PublishRequestResult::kOk);
    EXPECT_EQ(r.iSampleRate, 8000);
    EXPECT_TRUE(r.bHasPadGeneration);
    EXPECT_EQ(r.iPadGeneration, 3);
}

// The status sits in JSON that is itself a string inside the outer JSON, so it takes two parses.
// Text that is not an object, or a status that is not a number, ends in kNoStatus, while an empty
// string has its own result.
TEST(MiracastCommands, PauseParaTable) {
    struct Case {
        const char* json;
        PauseResult result;
        int status;
    } cases[] = {
        {R"({"para":"{\"status\":0}"})", PauseResult::kOk, 0},
        {R"({"para":"{\"status\":1}"})", PauseResult::kOk, 1},
        {R"({})", PauseResult::kNoPara, 0},
        {R"({"para":5})", PauseResult::kNoPara, 0},
        {R"({"para":""})", PauseResult::kEmptyPara, 0},
        {R"({"para":"{}"})", PauseResult::kNoStatus, 0},
        {R"({"para":"[1]"})", PauseResult::kNoStatus, 0},
        {R"({"para":"{\"status\":\"0\"}"})", PauseResult::kNoStatus, 0},
        {R"({"para":"not json"})", PauseResult::kNoStatus, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Starting at -1 makes the row that expects 0 fail if the parser reports success without
        // writing the status.
        int status = -1;
        EXPECT_EQ(ParsePauseStatus(Parse(c.json), status), c.result);
        // The status in the refused rows is only a filler, so it is compared for accepted input
        // alone.
        if (c.result == PauseResult::kOk) {
            EXPECT_EQ(status, c.status);
        }
    }
}

// Each record is a 4-byte length followed by its bytes. An empty record therefore still takes 4
// bytes, which is the raw length the zero-length case gives.
std::string Records(const std::vector<std::string>& records) {
    std::string out;
    for (const auto& r : records) {
        char len[4];
        CByteWriter(len, 4).put_uint32(static_cast<uint32_t>(r.size()));
        out.append(len, 4);
        out += r;
    }
    return out;
}

TEST(MiracastCommands, RetransmitDataTable) {
    // The two records take 4 + 100 + 4 + 200 = 308 bytes, the raw length that the audio cases must
    // state to be accepted.
    const std::string two = Records({std::string(100, 'a'), std::string(200, 'b')});
    std::string lying = two;
    lying[3] = static_cast<char>(250);  // first record claims more than is there
    std::string zero = Records({""});
    // For media type 8, iPacketNum is the number of records, which must use up the payload
    // exactly: a count of 1 covers 104 of the 308 bytes and is refused for the 204 left over. For
    // type 9 the payload is a single packet and iPacketNum is stored as its packet count. The
    // "failure" row, with count and raw length 0, is accepted without the video keys and yields no
    // packets. Starting at 2147483647 with two records is refused because the second number would
    // overflow an int.
    struct Case {
        const char* name;
        std::string json;
        std::string payload;
        RetransmitResult result;
        size_t packets;
    } cases[] = {
        {"audio two records", R"({"iMT":8,"iStartSeq":50,"iPacketNum":2,"iRawlen":308})", two, RetransmitResult::kOk, 2},
        {"audio raw length not the payload", R"({"iMT":8,"iStartSeq":50,"iPacketNum":2,"iRawlen":300})", two,
         RetransmitResult::kBadPayload, 0},
        {"audio record past the end", R"({"iMT":8,"iStartSeq":50,"iPacketNum":2,"iRawlen":308})", lying,
         RetransmitResult::kBadPayload, 0},
        {"audio too many records", R"({"iMT":8,"iStartSeq":50,"iPacketNum":3,"iRawlen":308})", two,
         RetransmitResult::kBadPayload, 0},
        {"audio huge count", R"({"iMT":8,"iStartSeq":50,"iPacketNum":2000000000,"iRawlen":308})", two,
         RetransmitResult::kBadPayload, 0},
        {"audio negative count", R"({"iMT":8,"iStartSeq":50,"iPacketNum":-1,"iRawlen":308})", two,
         RetransmitResult::kBadPayload, 0},
        {"audio bytes left over", R"({"iMT":8,"iStartSeq":50,"iPacketNum":1,"iRawlen":308})", two,
         RetransmitResult::kBadPayload, 0},
        {"audio zero-length record", R"({"iMT":8,"iStartSeq":50,"iPacketNum":1,"iRawlen":4})", zero,
         RetransmitResult::kBadPayload, 0},
        {"audio seq past INT_MAX", R"({"iMT":8,"iStartSeq":2147483647,"iPacketNum":2,"iRawlen":308})", two,
         RetransmitResult::kBadPayload, 0},
        {"video packet",
         R"({"iMT":9,"iStartSeq":7,"iPacketNum":4,"iRawlen":5,"iFT":5,"iPos":2,"ts":99})", "hello",
         RetransmitResult::kOk, 1},
        {"video raw length too big",
         R"({"iMT":9,"iStartSeq":7,"iPacketNum":4,"iRawlen":50,"iFT":5,"iPos":2,"ts":99})", "hello",
         RetransmitResult::kBadPayload, 0},
        {"video negative raw length",
         R"({"iMT":9,"iStartSeq":7,"iPacketNum":4,"iRawlen":-5,"iFT":5,"iPos":2,"ts":99})", "hello",
         RetransmitResult::kBadPayload, 0},
        {"video missing keys", R"({"iMT":9,"iStartSeq":7,"iPacketNum":4,"iRawlen":5})", "hello",
         RetransmitResult::kMissingVideoKeys, 0},
        {"failure", R"({"iMT":9,"iStartSeq":7,"iPacketNum":0,"iRawlen":0})", "", RetransmitResult::kOk, 0},
        {"missing keys", R"({"iMT":9,"iStartSeq":7})", "", RetransmitResult::kMissingKeys, 0},
        {"string seq", R"({"iMT":9,"iStartSeq":"7","iPacketNum":1,"iRawlen":0})", "", RetransmitResult::kMissingKeys, 0},
        {"media type 3", R"({"iMT":3,"iStartSeq":7,"iPacketNum":1,"iRawlen":0})", "", RetransmitResult::kBadMediaType, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetransmitData data;
        EXPECT_EQ(ParseRetransmitData(Parse(c.json), reinterpret_cast<const uint8_t*>(c.payload.data()),
                                      c.payload.size(), data),
                  c.result);
        // Refused input must leave no packets behind, including records read before the fault was
        // found.
        EXPECT_EQ(data.packets.size(), c.packets);
    }
    RetransmitData data;
    ParseRetransmitData(Parse(R"({"iMT":8,"iStartSeq":50,"iPacketNum":2,"iRawlen":308})"),
                        reinterpret_cast<const uint8_t*>(two.data()), two.size(), data);
    ASSERT_EQ(data.packets.size(), 2u);
    // Audio records carry no number of their own; they are counted up from iStartSeq, so 50 gives
    // 50 and 51.
    EXPECT_EQ(data.packets[0]->m_iSeq, 50);
    EXPECT_EQ(data.packets[0]->m_iSize, 100);
    EXPECT_EQ(data.packets[1]->m_iSeq, 51);
    EXPECT_EQ(data.packets[1]->m_iSize, 200);
    // The same output object is used again on purpose of the next check: one packet, not three,
    // shows that a parse replaces the earlier list.
    ParseRetransmitData(Parse(R"({"iMT":9,"iStartSeq":7,"iPacketNum":4,"iRawlen":5,"iFT":5,"iPos":2,"ts":99})"),
                        reinterpret_cast<const uint8_t*>("hello"), 5, data);
    ASSERT_EQ(data.packets.size(), 1u);
    EXPECT_EQ(data.packets[0]->m_iFrameType, 5);
    EXPECT_EQ(data.packets[0]->m_iPacketCount, 4);
    EXPECT_EQ(data.packets[0]->m_iPacketPos, 2);
    EXPECT_EQ(data.packets[0]->m_llTimestamp, 99);
}

}  // namespace
