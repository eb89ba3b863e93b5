// An RTMP server of our own on a free loopback port, driven step by step by a test: it accepts
// one client, answers the plain handshake, reads the client's messages and sends whatever the
// test scripts, well-formed or not. It serves the malformed and edge cases real servers never
// produce. All calls are made from one thread (usually a std::thread beside the client).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace kivtest {

struct PeerMessage {
    int csid = 3;
    int type = 20;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    std::string body;
};

class ScriptedRtmpPeer {
public:
    using ms = std::chrono::milliseconds;

    ScriptedRtmpPeer();
    ~ScriptedRtmpPeer();
    ScriptedRtmpPeer(const ScriptedRtmpPeer&) = delete;
    ScriptedRtmpPeer& operator=(const ScriptedRtmpPeer&) = delete;

    // Listening starts in the constructor; port() is -1 when it failed.
    int port() const { return m_port; }
    std::string Url(const std::string& stream = "x", const std::string& app = "live") const;

    bool Accept(ms timeout = ms(10000));
    // Reads C0+C1, sends S0+S1+S2 (S2 echoes C1), reads C2.
    bool Handshake(ms timeout = ms(10000));
    bool AcceptAndHandshake() { return Accept() && Handshake(); }
    const std::string& c1() const { return m_c1; }
    const std::string& s1() const { return m_s1; }
    const std::string& c2() const { return m_c2; }

    // One whole message of the client (its chunk size is 128 unless SetClientChunkSize says).
    bool ReadMessage(PeerMessage& out, ms timeout = ms(10000));
    // Reads messages until an AMF0 command with this name comes; earlier ones are dropped.
    bool ExpectCommand(const std::string& name, PeerMessage* out = nullptr, ms timeout = ms(10000));
    void SetClientChunkSize(int size) { m_inChunkSize = size; }

    // Sends one message, cut into chunks of the current out chunk size, the first chunk with
    // header type `fmt` (0..3), continuation chunks with type-3 headers; the basic headers take
    // the one-, two- or three-byte form that the chunk stream id needs. A timestamp
    // of 0xFFFFFF or more goes into the extended field, repeated on every continuation chunk.
    bool Send(const PeerMessage& m, int fmt = 0);
    bool SendRaw(const std::string& bytes);
    // Exactly n bytes as the client sent them, headers and all.
    bool ReadRaw(std::string& out, size_t n, ms timeout = ms(10000)) { return ReadExact(out, n, timeout); }
    // Bytes written to the client since Accept, the handshake included.
    uint64_t BytesSent() const { return m_bytesSent; }
    // Sends Set Chunk Size and cuts later messages with it.
    bool SetChunkSize(uint32_t size);
    void SetOutChunkSize(int size) { m_outChunkSize = size; }

    // The usual answers.
    bool SendCommand(const std::string& body, uint32_t streamId = 0, int csid = 3);
    bool SendConnectResult();
    bool SendCreateStreamResult(double streamId, double transaction = 2);
    bool SendOnStatus(uint32_t streamId, const std::string& level, const std::string& code);
    // Reads connect and answers it, then reads createStream and answers it with `streamId`.
    bool ServeUntilStream(double streamId = 1);
    // A whole session as a server serves it, from the accept to the answer that starts the
    // stream ("NetStream.Play.Start", "NetStream.Publish.Start") on stream 1; the client's play or
    // publish command goes to `command` when given.
    bool ServePlay(PeerMessage* command = nullptr);
    bool ServePublish(PeerMessage* command = nullptr);

    // Closes the client connection; WaitClosed reads until the client closed its side.
    void CloseClient();
    bool WaitClosed(ms timeout = ms(10000));

    // AMF0 pieces for scripting bodies (those of support/TestAmf.h).
    static std::string AmfString(const std::string& s);
    static std::string AmfNumber(double v);
    static std::string AmfBool(bool v);
    static std::string AmfNull();
    // An object from name/value pairs whose values are already AMF0-encoded.
    static std::string AmfObject(const std::map<std::string, std::string>& props);
    // The command name of an AMF0 command body, "" when it has none.
    static std::string CommandName(const std::string& body);
    static std::string Be(uint64_t v, int bytes);
    static std::string BasicHeader(int fmt, int csid);

private:
    bool ReadExact(std::string& out, size_t n, ms timeout);
    bool WriteAll(const std::string& bytes);

    struct InChunkStream {
        int fmt = 0;
        uint32_t timestamp = 0;
        uint32_t length = 0;
        int type = 0;
        uint32_t streamId = 0;
        bool extended = false;
        std::string partial;
    };

    int m_listenFd = -1;
    int m_fd = -1;
    int m_port = -1;
    uint64_t m_bytesSent = 0;
    int m_inChunkSize = 128;
    int m_outChunkSize = 128;
    std::string m_c1, m_s1, m_c2;
    std::map<int, InChunkStream> m_in;
};

}  // namespace kivtest
