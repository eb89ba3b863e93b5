/*
 * Plays the sending side of a mirroring session over loopback: one TCP socket carries framed JSON
 * commands and one UDP socket carries coded media datagrams. Connect opens both and starts a
 * reader thread, which answers command 108 itself and queues the other commands; the wait methods
 * take from that queue on the caller's thread and set aside what they pass over. The UDP ports
 * come from the reply to RequestPublish, so that has to come before media is sent. SendPackets
 * stores packets in a mutex-guarded history before sending them, and the reader thread looks them
 * up there. Both threads write to the TCP socket, which is why SendRaw holds a lock.
 */
#include "peers/MirrorPad.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ByteWriter.h"
#include "common/KIVUtility.h"

namespace mirrorpad {

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Relies on the rule that a new descriptor gets the lowest free number. One deadline covers both
// waits, for the number to become free and for the server to accept.
int ConnectOnto(int port, int serverFd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    while (isOpen(serverFd)) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int> holders;
    auto release = [&] {
        for (int fd : holders) close(fd);
    };
    for (;;) {
        // An eventfd serves only as a cheap way to occupy a number. With serverFd 9 and 5, 7 and 9
        // free, the loop holds 5 and 7, then gets 9, closes it and stops.
        int fd = eventfd(0, EFD_CLOEXEC);
        // A number above serverFd means something else in the process took serverFd in the
        // meantime, so the attempt is given up.
        if (fd < 0 || fd > serverFd) {
            if (fd >= 0) close(fd);
            release();
            return -1;
        }
        if (fd == serverFd) {
            close(fd);
            break;
        }
        holders.push_back(fd);
    }
    // The client's own socket must not take the number: it is made while the number is held.
    int held = eventfd(0, EFD_CLOEXEC);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Released just before connect: the lower numbers are still held and the client sits
    // elsewhere, so the server's accept gets this one.
    if (held >= 0) close(held);
    sockaddr_in addr = Loopback(port);
    bool ok = held == serverFd && client >= 0 &&
              connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // The client's local port identifies this connection when the descriptor on the server's side
    // is examined below.
    ok = ok && getsockname(client, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    // connect returns once the kernel has finished the handshake, which can be before the server
    // calls accept. The loop therefore waits until serverFd is a socket whose peer port is the
    // client's own.
    while (ok) {
        len = sizeof peer;
        if (isOpen(serverFd) && getpeername(serverFd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
            peer.sin_port == local.sin_port)
            break;
        if (std::chrono::steady_clock::now() >= deadline) ok = false;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The lower numbers stay occupied until the accept was seen or given up; freed earlier, one of
    // them could go to the accepted socket instead.
    release();
    if (!ok && client >= 0) close(client);
    return ok ? client : -1;
}

namespace {

bool JsonInt(const Json::Value& v, const char* key, int& out) { return miracast::JsonGetInt(v, key, out); }

}  // namespace

std::string XorPackets(const std::vector<const Packet*>& packets) {
    size_t longest = 0;
    for (const Packet* p : packets) longest = std::max(longest, p->bytes.size());
    std::string out(longest, '\0');
    // Bytes past a packet's end are left alone, which equals XOR with zero: {1,2,3} and {5} give
    // {4,2,3}.
    for (const Packet* p : packets)
        for (size_t i = 0; i < p->bytes.size(); ++i) out[i] = static_cast<char>(out[i] ^ p->bytes[i]);
    return out;
}

std::string EncodeDatagram(bool video, int startSeq, int datagramSeq, int mask, const std::vector<const Packet*>& infos,
                           const std::string& payload) {
    // Video: type 1, packet number 4, position 4, size 4 and timestamp 4 make 17 bytes. Audio has
    // only size and timestamp, 8 bytes.
    const size_t infoSize = video ? 17 : 8;
    // The fixed header is 4 + 4 + 1 + 4 + 4 + 1 + 1 = 19 bytes. The buffer is sized exactly, so a
    // field added below must be counted here too.
    std::string out(19 + infos.size() * infoSize + payload.size(), '\0');
    CByteWriter w(out.data(), out.size());
    // The length field leaves out the tag and itself. Three video infos and a 100-byte payload
    // make 19 + 51 + 100 = 170 bytes, and the field holds 162.
    w.put_bytes("vuza", 4)
        .put_uint32(static_cast<uint32_t>(out.size() - 8), true)
        .put_byte(video ? 0 : 1)
        .put_uint32(static_cast<uint32_t>(startSeq), true)
        .put_uint32(static_cast<uint32_t>(datagramSeq), true)
        .put_byte(static_cast<uint8_t>(mask))
        .put_byte(static_cast<uint8_t>(infos.size()));
    for (const Packet* p : infos) {
        if (video) {
            w.put_byte(static_cast<uint8_t>(p->frameType))
                .put_uint32(static_cast<uint32_t>(p->packetNum), true)
                .put_uint32(static_cast<uint32_t>(p->pos), true);
        }
        w.put_uint32(static_cast<uint32_t>(p->bytes.size()), true).put_uint32(static_cast<uint32_t>(p->ts), true);
    }
    w.put_bytes(payload.data(), payload.size());
    return out;
}

// Needs count of at least 1, since packets[0] supplies the group's start number. The numbers used
// run from datagramSeq up by one per mask, so the caller must advance its own counter by the size
// of the result.
std::vector<std::string> EncodeGroup(bool video, const Packet* packets, size_t count, int datagramSeq,
                                     const std::vector<int>& masks) {
    // The padding packets live on this stack frame; the pointers to them are used only before the
    // function returns.
    Packet pad[3];
    const Packet* p[3];
    for (size_t i = 0; i < 3; ++i) {
        if (i < count) {
            p[i] = &packets[i];
        } else {
            pad[i].seq = packets[0].seq + static_cast<int>(i);
            p[i] = &pad[i];
        }
    }
    std::vector<std::string> out;
    for (int mask : masks) {
        std::vector<const Packet*> in;
        // The mask's bits name the packets that are XORed: 3 is the first and second, 5 the first
        // and third, and any other value takes all three. Datagrams 3 and 7 together give the
        // third packet, 5 and 7 the second, and the whole group needs all three datagrams.
        if (mask == 3) in = {p[0], p[1]};
        else if (mask == 5) in = {p[0], p[2]};
        else in = {p[0], p[1], p[2]};
        out.push_back(EncodeDatagram(video, packets[0].seq, datagramSeq++, mask, in, XorPackets(in)));
    }
    return out;
}

std::string BuildFrameWithPayload(const Json::Value& json, const std::string& payload) {
    std::string frame = miracast::BuildMiracastFrame(json);
    // Too short to contain the length field that is rewritten below, so it goes back unchanged and
    // without the payload.
    if (frame.size() < 8) return frame;
    frame += payload;
    // The length at offset 4 has to cover the JSON and the payload, but not the first 8 bytes. A
    // 108-byte frame with 1000 bytes of payload gets 1100.
    const uint32_t length = static_cast<uint32_t>(frame.size() - 8);
    CByteWriter w(frame.data() + 4, 4);
    w.put_uint32(length);
    return frame;
}

CMirrorPad::CMirrorPad(std::string usrId) : m_usrId(std::move(usrId)) {}

CMirrorPad::~CMirrorPad() { Disconnect(); }

bool CMirrorPad::Connect(int tcpPort) {
    // Makes a second Connect valid: the old reader is joined and the old sockets are closed before
    // the members are overwritten.
    Disconnect();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(tcpPort);
    if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        return false;
    }
    int one = 1;
    // Small command frames leave at once instead of waiting to be merged with later data.
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system choose, and binding now makes UdpSourcePort meaningful before the
    // first datagram is sent.
    sockaddr_in local = Loopback(0);
    bind(m_udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
    // The flags and the queue are reset before the thread starts, because ReadLoop exits as soon
    // as it sees m_bStop set.
    m_bStop = false;
    m_bClosed = false;
    m_received.Clear();
    m_received.Restart();
    m_reader = std::thread([this] { ReadLoop(); });
    return true;
}

// The order matters: shutdown wakes the reader, join waits for it, and only then is the descriptor
// closed, so the reader cannot poll a number that was reused. Repeated calls do nothing, as both
// descriptors are -1 by then.
void CMirrorPad::Disconnect() {
    m_bStop = true;
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) close(m_fd);
    if (m_udp >= 0) close(m_udp);
    m_fd = m_udp = -1;
}

void CMirrorPad::Abort() {
    if (m_fd >= 0) {
        // Linger switched on with zero seconds makes close send a reset and discard unsent data.
        linger reset{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        m_bStop = true;
        // There is no shutdown here, since that would start an orderly close before the reset. The
        // reader instead notices m_bStop when its 50 ms poll runs out.
        if (m_reader.joinable()) m_reader.join();
        close(m_fd);
        m_fd = -1;
    }
    // m_fd is already -1 on this path, so what remains is closing the UDP socket.
    Disconnect();
}

bool CMirrorPad::SendRaw(const std::string& bytes) {
    // Held for the whole frame, because send may take only part of it and the reader thread's
    // answers must not land in the middle of a test's command.
    std::lock_guard<std::mutex> lock(m_writeMutex);
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that would end the test process.
        ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CMirrorPad::SendCommand(const Json::Value& json) { return SendRaw(miracast::BuildMiracastFrame(json)); }

Json::Value CMirrorPad::Command(int cmd) const {
    Json::Value v(Json::objectValue);
    v["usrId"] = m_usrId;
    v["iCmdValue"] = cmd;
    return v;
}

void CMirrorPad::ReadLoop() {
    miracast::CMiracastFrameReader reader;
    char chunk[65536];
    while (!m_bStop) {
        pollfd pfd{m_fd, POLLIN, 0};
        // The short timeout bounds how long a stop request goes unnoticed on a silent connection.
        if (poll(&pfd, 1, 50) <= 0) continue;
        ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        // Zero is the peer's close and a negative value an error; both end the thread and are
        // reported through m_bClosed.
        if (n <= 0) {
            m_bClosed = true;
            return;
        }
        reader.Append(chunk, static_cast<size_t>(n));
        // One read may hold several frames or only part of one, so frames are taken until the
        // reader asks for more. A fatal result ends this inner loop only: the socket is still
        // read, so a later close is noticed.
        for (;;) {
            miracast::MiracastCommand cmd;
            miracast::FrameResult r = reader.Next(cmd);
            if (r == miracast::FrameResult::kNeedMore || miracast::IsFatal(r)) break;
            if (r != miracast::FrameResult::kFrame) continue;
            // With answering switched off, a 108 is queued like any other command and the test can
            // examine it.
            if (cmd.iCmdValue == 108 && m_bAnswer) {
                Answer(cmd.json);  // answered here: not kept for the test
                continue;
            }
            m_received.Push(cmd.json);
        }
    }
}

std::optional<Json::Value> CMirrorPad::NextCommand(std::chrono::milliseconds timeout) {
    // Held commands arrived before anything still in the queue, so taking them first keeps the
    // order of arrival.
    if (!m_held.empty()) {
        Json::Value v = m_held.front();
        m_held.erase(m_held.begin());
        return v;
    }
    return m_received.Pop(timeout);
}

std::optional<Json::Value> CMirrorPad::WaitCommand(int cmd, std::chrono::milliseconds timeout) {
    return TakeCommand({cmd}, timeout);
}

// The first held command with one of these numbers, else the next such one to arrive; the
// commands passed over are held in the order they came.
std::optional<Json::Value> CMirrorPad::TakeCommand(std::initializer_list<int> cmds, std::chrono::milliseconds timeout) {
    auto wanted = [&](const Json::Value& v) {
        int value = 0;
        // A command whose iCmdValue cannot be read as an integer matches nothing and ends up held.
        return JsonInt(v, "iCmdValue", value) && std::find(cmds.begin(), cmds.end(), value) != cmds.end();
    };
    for (auto it = m_held.begin(); it != m_held.end(); ++it) {
        if (wanted(*it)) {
            Json::Value v = *it;
            m_held.erase(it);
            return v;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // With a zero timeout the loop is not entered, so only commands already held can be found.
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waiting in slices of at most 20 ms lets a close end the wait early. The lower bound
        // covers a remainder such as 0.4 ms, which the cast cuts to 0.
        auto v = m_received.Pop(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
        if (!v) {
            // A close counts only once the queue is empty, so commands that came before it are
            // still delivered.
            if (m_bClosed && m_received.Size() == 0) return std::nullopt;
            continue;
        }
        if (wanted(*v)) return v;
        m_held.push_back(*v);
    }
    return std::nullopt;
}

bool CMirrorPad::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_bClosed) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_bClosed;
}

std::optional<Json::Value> CMirrorPad::RequestPublish(int sampleRate, int channels, std::chrono::milliseconds timeout) {
    Json::Value request = Command(1);
    request["iSampleRate"] = sampleRate;
    request["iChannel"] = channels;
    request["iPadGeneration"] = 2;
    if (!SendCommand(request)) return std::nullopt;
    // Both numbers end the wait, so a 14 reaches the caller at once instead of as a timeout. Only
    // a 2 updates the ports.
    auto reply = TakeCommand({2, 14}, timeout);
    int cmd = 0;
    if (reply && JsonInt(*reply, "iCmdValue", cmd) && cmd == 2) {
        JsonInt(*reply, "videoUdpPort", m_videoPort);
        JsonInt(*reply, "audioUdpPort", m_audioPort);
    }
    return reply;
}

bool CMirrorPad::Register(int sampleRate, int channels) {
    auto reply = RequestPublish(sampleRate, channels);
    int cmd = 0;
    // A timeout, a failed send and a 14 all stop here, before command 17 is sent.
    if (!reply || !JsonInt(*reply, "iCmdValue", cmd) || cmd != 2) return false;
    Json::Value reg = Command(17);
    reg["userName"] = "Test Pad";
    return SendCommand(reg);
}

int CMirrorPad::UdpSourcePort() const {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (m_udp < 0 || getsockname(m_udp, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return ntohs(local.sin_port);
}

void CMirrorPad::SendDatagrams(bool video, const std::vector<std::string>& datagrams) {
    sockaddr_in to = Loopback(video ? m_videoPort : m_audioPort);
    for (const std::string& d : datagrams) {
        sendto(m_udp, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Counts what was handed to sendto, whatever it returned; datagrams dropped by the
        // impairment never get here.
        ++m_iDatagrams;
    }
}

void CMirrorPad::SendPackets(bool video, const std::vector<Packet>& packets, const Impairment& impairment, int burst) {
    {
        // Stored before anything is sent, because a 108 can reach the reader thread while this
        // call is still sending. Packets whose datagrams are dropped below are stored as well, so
        // they can be requested.
        std::lock_guard<std::mutex> lock(m_historyMutex);
        auto& history = video ? m_videoHistory : m_audioHistory;
        for (const Packet& p : packets) history[p.seq] = p;
        // A pad keeps a window of what it sent, not the whole stream.
        while (history.size() > kHistory) history.erase(history.begin());
    }
    // Seeded anew on each call, so equal input gives the same losses and swaps, and a repeated
    // call with the same seed repeats the pattern.
    std::mt19937 rng(impairment.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::string> datagrams;
    for (size_t i = 0; i < packets.size(); i += 3) {
        // The last group may be short: 7 packets form groups of 3, 3 and 1, which make 9
        // datagrams.
        auto group = EncodeGroup(video, &packets[i], std::min<size_t>(3, packets.size() - i), m_iDatagramSeq);
        // Numbers are used up by dropped datagrams too, so a loss shows as a gap in the sequence.
        m_iDatagramSeq += static_cast<int>(group.size());
        for (auto& d : group)
            if (unit(rng) >= impairment.loss) datagrams.push_back(std::move(d));
    }
    // A datagram moved back by one swap can be moved again by the next. With reorder at 1, a, b, c
    // becomes b, c, a.
    for (size_t i = 0; i + 1 < datagrams.size(); ++i)
        if (unit(rng) < impairment.reorder) std::swap(datagrams[i], datagrams[i + 1]);
    // burst must be positive, or the index would not advance. 150 datagrams with a burst of 64 go
    // out as 64, 64 and 22.
    for (size_t i = 0; i < datagrams.size(); i += static_cast<size_t>(burst)) {
        size_t end = std::min(datagrams.size(), i + static_cast<size_t>(burst));
        SendDatagrams(video, std::vector<std::string>(datagrams.begin() + static_cast<std::ptrdiff_t>(i),
                                                      datagrams.begin() + static_cast<std::ptrdiff_t>(end)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Answers a retransmission request (108) with command 10 from the history: one command per video
// packet, one command with all records for audio. A packet no longer held ends the answer with
// iRawlen 0 at its number.
void CMirrorPad::Answer(const Json::Value& request) {
    int mt = 0, first = 0, last = 0;
    if (!JsonInt(request, "iMT", mt) || !JsonInt(request, "iStartSeq", first) || !JsonInt(request, "iEndSeq", last))
        return;
    ++m_iRequests;
    // At most 64 packets are served per request: 100 to 500 is cut to 100 to 163. A range that
    // ends before it starts gets no answer.
    last = std::min(last, first + 63);
    std::vector<Packet> found;
    int missingAt = -1;
    {
        // Packets are copied out under the lock, so the TCP sends below do not hold up a
        // SendPackets call.
        std::lock_guard<std::mutex> lock(m_historyMutex);
        auto& history = mt == 9 ? m_videoHistory : m_audioHistory;
        for (int seq = first; seq <= last; ++seq) {
            auto it = history.find(seq);
            if (it == history.end()) {
                missingAt = seq;
                break;
            }
            found.push_back(it->second);
        }
    }
    auto failed = [&](int seq) {
        Json::Value v = Command(10);
        v["iMT"] = mt;
        v["iStartSeq"] = seq;
        v["iPacketNum"] = 0;
        v["iRawlen"] = 0;
        v["iFT"] = 0;
        v["iPos"] = 0;
        v["ts"] = 0;
        SendCommand(v);
    };
    if (mt == 9) {
        for (const Packet& p : found) {
            Json::Value v = Command(10);
            v["iMT"] = 9;
            v["iStartSeq"] = p.seq;
            v["iPacketNum"] = p.packetNum;
            v["iRawlen"] = static_cast<int>(p.bytes.size());
            v["iFT"] = p.frameType;
            v["iPos"] = p.pos;
            v["ts"] = p.ts;
            SendRaw(BuildFrameWithPayload(v, p.bytes));
            ++m_iRetransmitted;
        }
    } else if (!found.empty()) {
        std::string payload;
        for (const Packet& p : found) {
            // Each audio record is a 4-byte length followed by the bytes, so packets of 3 and 5
            // bytes make a 16-byte payload.
            char len[4];
            CByteWriter(len, 4).put_uint32(static_cast<uint32_t>(p.bytes.size()));
            payload.append(len, 4);
            payload += p.bytes;
        }
        Json::Value v = Command(10);
        v["iMT"] = 8;
        v["iStartSeq"] = found.front().seq;
        // For audio this is the number of records that follow iStartSeq, whereas for video it is
        // the packet's own packetNum.
        v["iPacketNum"] = static_cast<int>(found.size());
        v["iRawlen"] = static_cast<int>(payload.size());
        SendRaw(BuildFrameWithPayload(v, payload));
        m_iRetransmitted += static_cast<int>(found.size());
    }
    // Sent after the packets found before the gap. For 10 to 14 with 12 missing, 10 and 11 are
    // sent, then the failure at 12; 13 and 14 are not looked up.
    if (missingAt >= 0) failed(missingAt);
}

}  // namespace mirrorpad
