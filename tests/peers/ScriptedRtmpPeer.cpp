/*
 * Plays the server side of RTMP over one TCP connection, cutting scripted messages into chunks and
 * joining the client's chunks back into messages. Accept resets the connection state, and
 * Handshake has to follow before messages are exchanged. Message and raw input passes through
 * ReadExact, which takes no byte beyond those asked for, and output goes through WriteAll, so raw
 * and message calls can be mixed. The Serve methods chain these steps with &&, so the first
 * failure ends the script and comes back as false.
 */
#include "peers/ScriptedRtmpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/TestAmf.h"

namespace kivtest {

using Clock = std::chrono::steady_clock;

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back. An early
// return leaves m_port at -1, and the destructor still closes the socket.
ScriptedRtmpPeer::ScriptedRtmpPeer() {
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return;
    int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listenFd, 4) != 0 ||
        getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    m_port = ntohs(addr.sin_port);
}

ScriptedRtmpPeer::~ScriptedRtmpPeer() {
    CloseClient();
    if (m_listenFd >= 0) close(m_listenFd);
}

std::string ScriptedRtmpPeer::Url(const std::string& stream, const std::string& app) const {
    return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/" + app + "/" + stream;
}

// The wait comes before CloseClient, so a timeout leaves an earlier client connected. Chunk sizes
// go back to 128 here, so set others only after Accept.
bool ScriptedRtmpPeer::Accept(ms timeout) {
    pollfd p{m_listenFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    CloseClient();
    m_fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    m_in.clear();
    m_bytesSent = 0;
    m_inChunkSize = 128;
    m_outChunkSize = 128;
    return m_fd >= 0;
}

// One deadline covers all the partial reads. For n = 0, as with the empty type-3 header, it
// succeeds without touching the socket. After a failure the bytes already taken are gone from the
// stream.
bool ScriptedRtmpPeer::ReadExact(std::string& out, size_t n, ms timeout) {
    out.clear();
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<ms>(deadline - Clock::now()).count();
        if (left <= 0 || m_fd < 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) return false;
        out.append(buf, static_cast<size_t>(got));
    }
    return true;
}

bool ScriptedRtmpPeer::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (m_fd < 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test process.
        ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
        m_bytesSent += static_cast<uint64_t>(n);
    }
    return true;
}

// C0 is one version byte and C1 is 1536 bytes, hence 1537. C2 is only stored, for the test to
// compare with s1(). The timeout applies to each of the two reads separately.
bool ScriptedRtmpPeer::Handshake(ms timeout) {
    std::string c0c1;
    if (!ReadExact(c0c1, 1537, timeout) || c0c1[0] != 3) return false;
    m_c1 = c0c1.substr(1);
    m_s1.assign(1536, '\0');
    // A fixed pattern makes a wrong echo visible: byte 8 is (8 * 131 + 7) & 0xFF = 0x1F. Bytes 4
    // to 7 stay zero.
    for (size_t i = 8; i < m_s1.size(); ++i) m_s1[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    m_s1[0] = 0x01;  // a non-zero time, so the echo in C2 can be checked
    m_s1[3] = 0x2A;
    if (!WriteAll(std::string(1, '\3') + m_s1 + m_c1)) return false;
    return ReadExact(m_c2, 1536, timeout);
}

// Takes chunks until one completes a message; chunks of other chunk streams may come in between
// and stay in their own partial. A Set Chunk Size from the client is returned like any message and
// does not change m_inChunkSize.
bool ScriptedRtmpPeer::ReadMessage(PeerMessage& out, ms timeout) {
    auto deadline = Clock::now() + timeout;
    // At least 1 ms, because ReadExact refuses a timeout of zero even when the bytes have already
    // arrived.
    auto left = [&] { return std::max<ms>(ms(1), std::chrono::duration_cast<ms>(deadline - Clock::now())); };
    while (true) {
        std::string b;
        if (!ReadExact(b, 1, left())) return false;
        auto first = static_cast<uint8_t>(b[0]);
        int fmt = first >> 6;
        int csid = first & 0x3F;
        if (csid == 0) {
            if (!ReadExact(b, 1, left())) return false;
            csid = 64 + static_cast<uint8_t>(b[0]);
        } else if (csid == 1) {
            if (!ReadExact(b, 2, left())) return false;
            // The low byte comes first: 0x10, 0x02 gives 64 + 16 + 512 = 592.
            csid = 64 + static_cast<uint8_t>(b[0]) + 256 * static_cast<uint8_t>(b[1]);
        }
        // The entry outlives the message, because shorter headers leave out fields that then keep
        // their last values.
        InChunkStream& cs = m_in[csid];
        static const int kHeaderSize[4] = {11, 7, 3, 0};
        if (!ReadExact(b, static_cast<size_t>(kHeaderSize[fmt]), left())) return false;
        auto u = [&](size_t at, int n) {
            uint32_t v = 0;
            for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
            return v;
        };
        bool newMessage = cs.partial.empty();
        if (fmt <= 2) {
            uint32_t ts = u(0, 3);
            // 0xFFFFFF is a marker, not a time: the real value follows the header in four bytes.
            // Type-3 chunks have no such field and keep the flag of the last full header.
            cs.extended = ts == 0xFFFFFF;
            if (fmt <= 1) {
                cs.length = u(3, 3);
                cs.type = static_cast<uint8_t>(b[6]);
            }
            if (fmt == 0) {
                cs.streamId = 0;
                // The stream id is the one header field sent little end first.
                for (int i = 0; i < 4; ++i) cs.streamId |= static_cast<uint32_t>(static_cast<uint8_t>(b[7 + static_cast<size_t>(i)])) << (8 * i);
            }
            // Type 0 carries an absolute time, types 1 and 2 a difference: 1000 followed by a
            // delta of 40 gives 1040.
            if (!cs.extended) cs.timestamp = fmt == 0 ? ts : cs.timestamp + ts;
        }
        if (cs.extended) {
            // Continuation chunks repeat these four bytes, so they must be taken off here or they
            // would end up in the body.
            if (!ReadExact(b, 4, left())) return false;
            if (newMessage && fmt != 3) cs.timestamp = u(0, 4);
        }
        // A body of 300 bytes at chunk size 128 comes as 128, 128 and 44. An empty message wants 0
        // bytes and completes at once.
        size_t want = std::min<size_t>(static_cast<size_t>(m_inChunkSize), cs.length - cs.partial.size());
        if (!ReadExact(b, want, left())) return false;
        cs.partial += b;
        if (cs.partial.size() >= cs.length) {
            out.csid = csid;
            out.type = cs.type;
            out.streamId = cs.streamId;
            out.timestamp = cs.timestamp;
            out.body.swap(cs.partial);
            // Drops what the caller's body held before the swap; an empty partial is also what
            // marks the next chunk as the start of a message.
            cs.partial.clear();
            return true;
        }
    }
}

// The timeout spans all messages read, including the dropped ones.
bool ScriptedRtmpPeer::ExpectCommand(const std::string& name, PeerMessage* out, ms timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        PeerMessage m;
        if (!ReadMessage(m, std::chrono::duration_cast<ms>(deadline - Clock::now()))) return false;
        if (m.type == 20 && CommandName(m.body) == name) {
            if (out) *out = m;
            return true;
        }
    }
    return false;
}

std::string ScriptedRtmpPeer::Be(uint64_t v, int bytes) { return amf::Be(v, bytes); }

// Chunk streams 2..63 in one byte; 64..319 in two (0, id - 64); above in three (1, then
// id - 64 little end first).
std::string ScriptedRtmpPeer::BasicHeader(int fmt, int csid) {
    const char type = static_cast<char>(fmt << 6);
    if (csid < 64) return std::string(1, static_cast<char>(type | csid));
    const int rest = csid - 64;
    if (csid < 320) return std::string{type, static_cast<char>(rest)};
    // For 592 the rest is 528 = 0x210, so the bytes after the first are 0x10 and 0x02.
    return std::string{static_cast<char>(type | 1), static_cast<char>(rest & 0xFF), static_cast<char>(rest >> 8)};
}

// Fields that `fmt` leaves out are not sent, so the client falls back on the previous header of
// that chunk stream. With type 1 or 2 it reads the timestamp as a delta.
bool ScriptedRtmpPeer::Send(const PeerMessage& m, int fmt) {
    bool extended = m.timestamp >= 0xFFFFFF;
    uint32_t field = extended ? 0xFFFFFF : m.timestamp;
    std::string out = BasicHeader(fmt, m.csid);
    if (fmt <= 2) out += Be(field, 3);
    if (fmt <= 1) {
        out += Be(m.body.size(), 3);
        out += static_cast<char>(m.type);
    }
    if (fmt == 0) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((m.streamId >> (8 * i)) & 0xFF);
    }
    if (extended) out += Be(m.timestamp, 4);
    // The test for pos == 0 lets an empty body through once. A body of 300 bytes at chunk size 128
    // is cut at 0, 128 and 256, with type-3 headers before the last two pieces.
    for (size_t pos = 0; pos < m.body.size() || pos == 0; pos += static_cast<size_t>(m_outChunkSize)) {
        if (pos > 0) {
            out += BasicHeader(3, m.csid);
            if (extended) out += Be(m.timestamp, 4);
        }
        out += m.body.substr(pos, static_cast<size_t>(m_outChunkSize));
        if (m.body.empty()) break;
    }
    return WriteAll(out);
}

bool ScriptedRtmpPeer::SendRaw(const std::string& bytes) { return WriteAll(bytes); }

bool ScriptedRtmpPeer::SetChunkSize(uint32_t size) {
    PeerMessage m;
    m.csid = 2;
    m.type = 1;
    m.body = Be(size, 4);
    if (!Send(m)) return false;
    // Changed only after sending, since the announcement itself still travels in the old chunk
    // size.
    m_outChunkSize = static_cast<int>(size);
    return true;
}

bool ScriptedRtmpPeer::SendCommand(const std::string& body, uint32_t streamId, int csid) {
    PeerMessage m;
    m.csid = csid;
    m.type = 20;
    m.streamId = streamId;
    m.body = body;
    return Send(m);
}

// The transaction number is fixed at 1, so it answers a client that numbers its connect so. An
// objectEncoding of 0 stands for AMF0.
bool ScriptedRtmpPeer::SendConnectResult() {
    return SendCommand(AmfString("_result") + AmfNumber(1) +
                       AmfObject({{"fmsVer", AmfString("FMS/3,0,1,123")}, {"capabilities", AmfNumber(31)}}) +
                       AmfObject({{"level", AmfString("status")},
                                  {"code", AmfString("NetConnection.Connect.Success")},
                                  {"objectEncoding", AmfNumber(0)}}));
}

bool ScriptedRtmpPeer::SendCreateStreamResult(double streamId, double transaction) {
    return SendCommand(AmfString("_result") + AmfNumber(transaction) + AmfNull() + AmfNumber(streamId));
}

bool ScriptedRtmpPeer::SendOnStatus(uint32_t streamId, const std::string& level, const std::string& code) {
    return SendCommand(AmfString("onStatus") + AmfNumber(0) + AmfNull() +
                           AmfObject({{"level", AmfString(level)}, {"code", AmfString(code)}}),
                       streamId, 5);
}

// createStream is answered with the default transaction 2, whatever number the client sent.
bool ScriptedRtmpPeer::ServeUntilStream(double streamId) {
    return ExpectCommand("connect") && SendConnectResult() && ExpectCommand("createStream") &&
           SendCreateStreamResult(streamId);
}

bool ScriptedRtmpPeer::ServePlay(PeerMessage* play) {
    return AcceptAndHandshake() && ServeUntilStream(1) && ExpectCommand("play", play) &&
           SendOnStatus(1, "status", "NetStream.Play.Start");
}

bool ScriptedRtmpPeer::ServePublish(PeerMessage* publish) {
    return AcceptAndHandshake() && ServeUntilStream(1) && ExpectCommand("publish", publish) &&
           SendOnStatus(1, "status", "NetStream.Publish.Start");
}

// Setting m_fd to -1 makes a second call harmless and lets later reads and writes fail instead of
// using a closed descriptor.
void ScriptedRtmpPeer::CloseClient() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

// Data still arriving is read and dropped, since the end of the stream shows only after it. A
// receive error also counts as closed, as does having no client; our own descriptor stays open.
bool ScriptedRtmpPeer::WaitClosed(ms timeout) {
    auto deadline = Clock::now() + timeout;
    char buf[4096];
    while (m_fd >= 0) {
        auto left = std::chrono::duration_cast<ms>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r <= 0) continue;
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return true;
}

std::string ScriptedRtmpPeer::AmfString(const std::string& s) { return amf::String(s); }
std::string ScriptedRtmpPeer::AmfNumber(double v) { return amf::Number(v); }
std::string ScriptedRtmpPeer::AmfBool(bool v) { return amf::Bool(v); }
std::string ScriptedRtmpPeer::AmfNull() { return amf::Null(); }

std::string ScriptedRtmpPeer::AmfObject(const std::map<std::string, std::string>& props) {
    return amf::Object({props.begin(), props.end()});
}

// An AMF0 string is the marker 2, a two-byte length with the high byte first, then the text: 02 00
// 07 and "connect". A text cut short gives "".
std::string ScriptedRtmpPeer::CommandName(const std::string& body) {
    if (body.size() < 3 || body[0] != 2) return "";
    size_t len = (static_cast<uint8_t>(body[1]) << 8) | static_cast<uint8_t>(body[2]);
    return body.size() < 3 + len ? "" : body.substr(3, len);
}

}  // namespace kivtest
