/*
 * Runs the client side of one RTMP connection: Connect resolves the host, opens the socket, shakes
 * hands, sends the connect command and reads until the server accepts. ReadPacket and HandlePacket
 * serve first the waiting methods on the caller's thread, then run on a pool thread; the receive
 * buffer and chunk reader have no lock, so the waits belong before StartReader. HandlePacket moves
 * m_iState, which the waits watch, and passes media to the streams. Sends are serialised by
 * m_mutexWrite. A failed write is reported to the owner at once, a failed read when run ends.
 */
#include "rtmp/NetConnection.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>

#include "common/ByteReader.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"
#include "rtmp/AmfCodec.h"
#include "rtmp/Command.h"
#include "rtmp/NetStream.h"
#include "rtmp/RtmpTimings.h"

namespace {

// Length of C1, S1, C2 and S2 alike; C0 and S0 put one more byte in front.
constexpr int kHandshakeSize = 1536;
// Largest slice given to one write: the 1537 bytes of C0 and C1 go out as 500, 500, 500 and 37.
constexpr int kHandshakeWritePiece = 500;
// One receive may bring several messages or only part of one. ReadN and ReadPacket both draw on
// what is left in this buffer.
constexpr size_t kReceiveBufferSize = 64 * 1024;

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

NetConnection::NetConnection(EventCallback callback)
    : m_callback(std::move(callback)), m_rxBuffer(kReceiveBufferSize) {
    // m_callback is kept beside m_onEvent because MuteEvents empties the latter, and ResetSession
    // needs the original to set it again.
    if (m_callback) m_onEvent.Set(m_callback);
}

NetConnection::~NetConnection() {
    // A pooled reader holds a shared pointer to this object, so none runs here any more.
    StopWait();
    m_socket.Close();
    m_mapStreams.clear();
    m_spPendingStream.reset();
}

bool NetConnection::IsSocketOpen() {
    // The lock covers only this look at the flag. The connection may close right after, so callers
    // must still cope with a failing socket call.
    std::lock_guard<std::mutex> lock(m_mutexSocketOpen);
    return m_bIsSocketOpen;
}

std::string NetConnection::LogName() const { return KIVUtility::UrlForLog(m_param.strStream); }

// Everything one connect attempt learns from its server; a new attempt starts from nothing.
void NetConnection::ResetSession() {
    m_reader.Reset();
    m_rxPacket = RtmpPacket{};
    m_iAckWindow = kDefaultAckWindow;
    m_uWindowReadedSeqNumber = 0;
    m_uBytesSinceAck = 0;
    m_iAckCount = 0;
    m_iExitReason = kRtmpExitNone;
    m_iState = kStateIdle;
    m_mapStreams.clear();
    m_spPendingStream.reset();
    // Bytes left over from the old connection would otherwise be taken for the new server's
    // handshake.
    m_rxPos = m_rxEnd = 0;
    std::lock_guard<std::mutex> lock(m_mutexEvents);
    // Takes back the muting done by an earlier Close. The callback is set again only while
    // m_bCallbackCleared is false, a flag run raises when it ends.
    m_bEventsMuted = false;
    if (m_callback && !m_bCallbackCleared) m_onEvent.Set(m_callback);
}

// One event at a time reaches the owner; none while events are muted.
void NetConnection::Notify(int reason) {
    std::unique_lock<std::mutex> lock(m_mutexEvents);
    // Without this test, a callback whose own send fails would wait below for m_bInCallback to
    // clear, which only its own return can bring about.
    if (m_bInCallback && m_callbackThread == std::this_thread::get_id()) return;  // raised inside the callback
    // Muting ends the wait as well, so an event queued behind a running callback does not hold its
    // thread while the connection closes. The flags are looked at again afterwards, since either
    // may have changed during the wait.
    m_cvEvents.wait(lock, [this] { return !m_bInCallback || m_bEventsMuted; });
    if (m_bEventsMuted || m_bCallbackCleared) return;
    m_bInCallback = true;
    m_callbackThread = std::this_thread::get_id();
    // The owner is called without the lock: it may close the connection from its callback, and
    // MuteEvents takes this same mutex.
    lock.unlock();
    m_onEvent(reason);
    lock.lock();
    m_bInCallback = false;
    m_callbackThread = std::thread::id();
    m_cvEvents.notify_all();
}

// After this no event reaches the owner until the next Connect; a callback running on another
// thread is waited for (one running on this thread is the caller itself).
void NetConnection::MuteEvents() {
    {
        // Set under the lock, so a Notify that gets the lock later returns without calling the
        // owner.
        std::lock_guard<std::mutex> lock(m_mutexEvents);
        m_bEventsMuted = true;
    }
    m_cvEvents.notify_all();  // an event waiting for its turn is dropped
    // Called with the lock released, because a Notify in progress on another thread has to take it
    // again to finish.
    m_onEvent.Reset();
}

// Works on the caller's thread and answers 0 once the server has accepted. The failures are -2 for
// a host that does not resolve, -3 for a refused TCP connection, -4 for the handshake and -1 for
// everything else, exceptions included. After a failure past the TCP connection the open flag
// stays set, so the next Connect goes through Close first.
int NetConnection::Connect(RtmpParam param) {
    try {
        if (IsSocketOpen()) Close();
        // The old reader works on the very buffer, packet and chunk state that ResetSession
        // clears, so it is waited for first.
        WaitReaderEnd();
        m_socket.Close();  // a socket a failed attempt left behind
        ResetSession();
        m_param = param;
        KIV_LOG(1, "[NetConnection rtmp://%s:%d/%s/%s] connection initing...#", m_param.strHost.c_str(),
                m_param.iPort, m_param.strApp.c_str(), LogName().c_str());
        if (!m_socket.Open()) {
            KIV_LOG(0, "[ERROR]Create a socket failed!");
            return -1;
        }
        KIV_LOG(1, "socket init ok(count = %d).", CRtmpSocket::OpenCount());

        addrinfo hints{};
        // Asking for IPv4 alone guarantees that the first result fits the sockaddr_in it is copied
        // into below.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // No service is passed, so the result has no port; it is filled in just before connecting.
        if (getaddrinfo(m_param.strHost.c_str(), nullptr, &hints, &found) != 0 || !found) {
            KIV_LOG(0, "[ERROR]gethostbyname failed!");
            return -2;
        }
        sockaddr_in address{};
        // Copied out because freeaddrinfo releases the whole result list.
        std::memcpy(&address, found->ai_addr, sizeof address);
        freeaddrinfo(found);
        if (address.sin_addr.s_addr == 0) {
            KIV_LOG(0, "[ERROR]gethostbyname failed, sin_addr.s_addr = 0");
            return -2;
        }
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
        KIV_LOG(1, "Socket connection ip:%s", ip);
        KIVUtility::SetRtmpIPofDNS(m_param.strUrl, ip);

        RtmpTimings timings = RtmpTimings::Get();
        m_socket.SetReuseAddr(true);
        m_socket.SetNoDelay(true);
        // Everything up to the accepted connect command is read on the caller's thread, so these
        // time-outs bound how long each read or write can hold it. The reader thread sets its own
        // receive time-out later.
        m_socket.SetTimeouts(timings.ioTimeoutMs, timings.ioTimeoutMs);
        address.sin_port = htons(static_cast<uint16_t>(m_param.iPort));
        if (m_socket.Connect(address) != 0) {
            KIV_LOG(0, "[ NetConnection ] host:%s, filePath %s: connect fail !", m_param.strHost.c_str(),
                    LogName().c_str());
            return -3;
        }
        KIV_LOG(1, "socket connect ok(count = %d), host:%s", CRtmpSocket::OpenCount(), m_param.strHost.c_str());
        {
            // Must come before the handshake: WriteBytes, ReadN and ReadPacket all refuse to work
            // while the flag is false.
            std::lock_guard<std::mutex> lock(m_mutexSocketOpen);
            m_bIsSocketOpen = true;
        }
        m_socket.CountConnected();  // the line above names the sockets open before this one

        KIV_LOG(1, "hand shake begin...#");
        if (!HandShake()) {
            KIV_LOG(0, "[ERROR]hand shake fail!");
            return -4;
        }
        // CreateStream asks for a state beyond this one, so no stream can be requested until the
        // server has answered.
        m_iState = kStateConnectSent;
        std::string tcUrl = "rtmp://" + m_param.strHost + ":" + std::to_string(m_param.iPort) + "/" + m_param.strApp;
        RtmpPacket packet;
        Command command;
        if (!command.get_connect(packet, m_param.strApp, tcUrl, m_param.iUseApp) || !SendPacket(packet)) return -1;
        KIV_LOG(1, "hand shake succeed!");
        if (!WaitOnConnected()) {
            KIV_LOG(0, "[ERROR]WaitOnConnected fail!");
            return -1;
        }
        return 0;
    } catch (const std::exception&) {
        KIV_LOG(0, "NetConnection::Connect catch exception!");
    } catch (...) {
        KIV_LOG(0, "NetConnection::Connect catch ...!");
    }
    return -1;
}

// Sends C0 and C1 together, reads S0, S1 and S2 in one go (1 + 1536 + 1536 = 3073 bytes) and then
// sends C2. The server therefore has to send S2 without waiting for C2. Bytes that arrive after S2
// stay in the receive buffer for ReadPacket.
bool NetConnection::HandShake() {
    std::vector<uint8_t> c0c1(1 + kHandshakeSize, 0);
    // C0 is the protocol version, 3 for plain RTMP.
    c0c1[0] = 3;
    std::mt19937 random(static_cast<std::mt19937::result_type>(time(nullptr)));
    std::uniform_int_distribution<int> byte(0, 256);
    // The fill starts at index 9: index 0 is C0, and the eight bytes after it, C1's time and its
    // zero field, stay 0.
    for (int i = 1 + 8; i < 1 + kHandshakeSize; ++i) c0c1[static_cast<size_t>(i)] = static_cast<uint8_t>(byte(random));

    auto writePieces = [this](const uint8_t* data, int length) {
        for (int done = 0; done < length; done += kHandshakeWritePiece) {
            if (WriteN(data + done, std::min(kHandshakeWritePiece, length - done)) != 0) return false;
        }
        return true;
    };
    if (!writePieces(c0c1.data(), static_cast<int>(c0c1.size()))) {
        KIV_LOG(0, "Send c0c1 failed!");
        return false;
    }
    std::vector<uint8_t> s0s1s2(1 + 2 * kHandshakeSize);
    if (ReadN(s0s1s2.data(), static_cast<int>(s0s1s2.size())) != 0) return false;

    // C2 echoes S1, which starts one byte into the answer, after S0. Bytes 4 to 7 of C2, the time
    // at which S1 was read, are left at 0.
    std::vector<uint8_t> c2(kHandshakeSize, 0);
    std::memcpy(c2.data(), s0s1s2.data() + 1, 4);                        // S1's time
    std::memcpy(c2.data() + 8, s0s1s2.data() + 1 + 8, kHandshakeSize - 8);  // S1's random bytes
    if (!writePieces(c2.data(), kHandshakeSize)) {
        KIV_LOG(0, "Send c2 failed!");
        return false;
    }
    return true;
}

// The state changes inside HandlePacket: a _result with transaction 1 or an onBWDone sets it to
// connected and so ends the loop.
bool NetConnection::WaitOnConnected() {
    try {
        if (!IsSocketOpen()) {
            KIV_LOG(0, "WaitOnConnected failed.");
            return false;
        }
        // The result must be among the first five messages (some servers send it fifth).
        for (int handled = 0; m_iState != kStateConnected; ++handled) {
            // Tested before the read, so the attempt ends after that many messages of whatever
            // type; control messages count too.
            if (handled >= kConnectResultMessages) return false;
            RtmpPacket* packet = ReadPacket();
            // A message without a body ends this wait, whereas WaitOnStreamStatus leaves it to
            // HandlePacket, which passes over it.
            if (!packet || !packet->buffer) {
                KIV_LOG(0, "WaitOnConnected failed.");
                return false;
            }
            if (!HandlePacket(*packet)) {
                KIV_LOG(0, " [ NetConnection ] WaitOnConnected failed.");
                return false;
            }
        }
        return true;
    } catch (...) {
        KIV_LOG(0, "NetConnection::WaitOnConnected() catch ...!");
    }
    return false;
}

bool NetConnection::WaitOnStreamCreated() {
    try {
        if (!IsSocketOpen()) {
            KIV_LOG(0, " [ NetConnection ] WaitOnStreamCreated failed.");
            return false;
        }
        // Ends when OnResult has taken the stream id. An onBWDone in between sets the state back
        // to connected without harm, because OnResult goes by the pending stream and not by the
        // state. There is no limit on the number of messages.
        while (m_iState != kStateStreamCreated) {
            RtmpPacket* packet = ReadPacket();
            if (!packet || !packet->buffer || !HandlePacket(*packet)) {
                KIV_LOG(0, " [ NetConnection ] WaitOnStreamCreated failed.");
                return false;
            }
        }
        return true;
    } catch (...) {
        KIV_LOG(0, "NetConnection::WaitOnStreamCreated() catch ...!");
    }
    return false;
}

bool NetConnection::WaitOnStreamStatus(NetStream& stream) {
    try {
        if (!IsSocketOpen()) return false;
        // Each read is bounded by the receive time-out; the whole wait by the same span, so a
        // server that streams without ever answering cannot hold the caller.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RtmpTimings::Get().ioTimeoutMs);
        while (stream.GetStatus() == NetStream::kStatusNone) {
            // Looked at between messages only, so a read begun just before the deadline may still
            // run past it.
            if (std::chrono::steady_clock::now() >= deadline) {
                KIV_LOG(0, "NetConnection::WaitOnStreamStatus no answer, filePath:%s", LogName().c_str());
                return false;
            }
            RtmpPacket* packet = ReadPacket();
            if (!packet || !HandlePacket(*packet)) return false;
        }
        // The loop also ends on a refusal, so leaving it is not yet success.
        return stream.GetStatus() == NetStream::kStatusAccepted;
    } catch (...) {
        KIV_LOG(0, "NetConnection::WaitOnStreamStatus() catch ...!");
    }
    return false;
}

std::shared_ptr<NetStream> NetConnection::CreateStream() {
    try {
        // While a request is unanswered, a further call returns the same pending stream instead of
        // asking twice. Before the connection is accepted there is none, and the result is null.
        if (m_iState > kStateConnectSent && !m_spPendingStream) {
            // The stream receives a plain pointer to this connection and no share in its
            // ownership.
            m_spPendingStream = std::make_shared<NetStream>(this);
            // The pending stream and the state are both in place before the request is made.
            // OnResult needs the former, and setting the state later could overwrite one reached
            // by handling the answer.
            m_iState = kStateCreateStreamSent;
            m_spPendingStream->CreateStream();
        }
        return m_spPendingStream;
    } catch (...) {
        KIV_LOG(0, "NetConnection::CreateStream() catch ...!");
    }
    return nullptr;
}

// Uses up the packet: its body is released whether or not the bytes went out, so a retry needs a
// newly built packet. True means the socket took every byte, not that the server has acted on it.
bool NetConnection::SendPacket(RtmpPacket& packet) {
    int reason = kRtmpExitNone;
    bool written = false;
    bool sent = false;
    try {
        if (!packet.buffer) {
            KIV_LOG(0, "NetConnection::SendPacket refPacket.buffer is NULL");
            return false;
        }
        {
            // Held over building and sending, since m_txBuffer is shared and the bytes of two
            // threads' messages must not mix on the wire.
            std::lock_guard<std::mutex> lock(m_mutexWrite);
            m_txBuffer.clear();
            // A type-0 packet on chunk stream 3 with a 300-byte body becomes 314 bytes: a 12-byte
            // header, 128 of body, a one-byte header, 128 more, another one-byte header and the
            // last 44.
            written = CChunkWriter::Write(packet, m_txBuffer);
            if (written) sent = WriteBytes(m_txBuffer.data(), static_cast<int>(m_txBuffer.size()), reason) == 0;
        }
        if (!written) {
            KIV_LOG(0, "NetConnection::SendPacket bad packet chunkId:%d fmt:%d len:%d", packet.chunkId, packet.fmt,
                    packet.msgLen);
        } else if (!sent) {
            KIV_LOG(0, "WriteN m_socket_fd:%d failed", m_socket.Fd());
        }
    } catch (...) {
        KIV_LOG(0, "NetConnection::SendPacket catch ...!");
    }
    packet.ReleaseBody();
    if (reason != kRtmpExitNone) Notify(reason);  // outside the write lock: the owner may send again
    return sent;
}

// Sends raw bytes without the write lock. The handshake uses it, before any message can be under
// way.
int NetConnection::WriteN(const uint8_t* data, int length) {
    int reason = kRtmpExitNone;
    int rc = WriteBytes(data, length, reason);
    if (reason != kRtmpExitNone) Notify(reason);
    return rc;
}

// Hands the failure back in `reason` instead of notifying, because SendPacket calls it with the
// write lock held. A connection that is already closed leaves `reason` alone, so that failure
// raises no event.
int NetConnection::WriteBytes(const uint8_t* data, int length, int& reason) {
    try {
        if (!IsSocketOpen()) return -1;  // nothing can reach a closed connection
        while (length > 0) {
            ssize_t n = m_socket.Send(data, static_cast<size_t>(length));
            if (n == 0) {
                KIV_LOG(0, "Filepath:%s write socket close !", LogName().c_str());
                reason = kRtmpExitClosed;
                return -1;
            }
            if (n < 0) {
                KIV_LOG(0, "---Error---Filepath:%s write socket failed, errno:%d!", LogName().c_str(), errno);
                reason = kRtmpExitWriteFailed;
                return -1;
            }
            // The socket may take fewer bytes than offered; the loop goes on with the rest.
            data += n;
            length -= static_cast<int>(n);
        }
        return 0;
    } catch (...) {
        KIV_LOG(0, "NetConnection::WriteN catch ...!");
    }
    return -1;
}

// Fills `buffer` completely or fails; there is no partial result. Buffered bytes are used up
// before the socket is asked again.
int NetConnection::ReadN(uint8_t* buffer, int length) {
    try {
        if (!IsSocketOpen()) {
            SetExitReason(kRtmpExitClosed);
            return -1;
        }
        int remain = length;
        while (remain > 0) {
            if (m_rxPos < m_rxEnd) {
                size_t take = std::min(m_rxEnd - m_rxPos, static_cast<size_t>(remain));
                std::memcpy(buffer, m_rxBuffer.data() + m_rxPos, take);
                m_rxPos += take;
                buffer += take;
                remain -= static_cast<int>(take);
                continue;
            }
            // Reached only with the buffer used up, which Receive relies on because it overwrites
            // the buffer from the start.
            if (Receive(length, remain) != 0) return -1;
        }
        // Handshake bytes count towards the acknowledged total as well, so it stands at 3073
        // before the first message is read.
        CountRead(static_cast<uint32_t>(length));
        return 0;
    } catch (...) {
        KIV_LOG(0, "NetConnection::ReadN catch ...!");
    }
    return -1;
}

// Refills the empty receive buffer with one call to the socket. `length` and `remain` serve the
// log alone and do not limit how much is read.
int NetConnection::Receive(int length, int remain) {
    ssize_t n = m_socket.Recv(m_rxBuffer.data(), m_rxBuffer.size());
    if (n == 0) {
        // The flag tells the server's close from our own. Close shuts the socket before it clears
        // the flag, so a reader woken in between still takes this branch, but by then the events
        // are muted.
        if (IsSocketOpen()) {
            KIV_LOG(0, "---Error---Filepath:%s read socket close exception, errno:%d", LogName().c_str(), errno);
            SetExitReason(kRtmpExitNetwork);
        } else {
            KIV_LOG(1, "Filepath:%s read socket close !", LogName().c_str());
            SetExitReason(kRtmpExitClosed);
        }
        return -1;
    }
    // There is no second try: a receive that failed, for whatever cause, ends the reading.
    if (n < 0) {
        KIV_LOG(0, "---Error---Filepath:%s read socket exception, errno:%d, Total length:%d, remain:%d!",
                LogName().c_str(), errno, length, remain);
        SetExitReason(kRtmpExitNetwork);
        return -1;
    }
    m_rxPos = 0;
    m_rxEnd = static_cast<size_t>(n);
    return 0;
}

void NetConnection::CountRead(uint32_t n) {
    // The first counter is the total an acknowledgement reports; the second measures the distance
    // to the next acknowledgement and goes back to 0 after each one.
    m_uWindowReadedSeqNumber += n;
    m_uBytesSinceAck += n;
}

// Reads until one message is whole and returns m_rxPacket, which stays the connection's own. The
// next call overwrites it and its body, so a caller must finish with the message first. Null means
// that reading cannot go on.
RtmpPacket* NetConnection::ReadPacket() {
    try {
        for (;;) {
            if (!IsSocketOpen()) {
                SetExitReason(kRtmpExitClosed);
                return nullptr;
            }
            // A failed reader answers kError without needing input. Asking the socket first would
            // only block before the same end.
            if (m_rxPos == m_rxEnd && !m_reader.Failed()) {
                // What the reader is still missing, for the log of a failed read.
                size_t field = 0;
                size_t missing = 0;
                m_reader.Wanted(field, missing);
                if (Receive(static_cast<int>(field), static_cast<int>(missing)) != 0) return nullptr;
                continue;
            }
            // The reader gets everything buffered but may stop early. If 1000 bytes arrived and
            // the first message took 300, m_rxPos moves to 300 and the next call starts there
            // without touching the socket.
            std::span<const uint8_t> input(m_rxBuffer.data() + m_rxPos, m_rxEnd - m_rxPos);
            const size_t before = input.size();
            CChunkReader::Result result = m_reader.Feed(input, m_rxPacket);
            const size_t used = before - input.size();
            m_rxPos += used;
            CountRead(static_cast<uint32_t>(used));
            if (result == CChunkReader::kMessage) {
                if (m_rxPacket.chunkId > 1000) KIV_LOG(1, "###chunkId = %d\n", m_rxPacket.chunkId);
                return &m_rxPacket;
            }
            if (result == CChunkReader::kError) {
                LogReaderFault();
                SetExitReason(kRtmpExitProtocol);
                return nullptr;
            }
        }
    } catch (...) {
        KIV_LOG(0, "NetConnection::ReadPacket() catch ...!");
    }
    return nullptr;
}

void NetConnection::LogReaderFault() {
    const CChunkReader::Fault& fault = m_reader.GetFault();
    if (fault.chunkId > 1000) KIV_LOG(1, "###chunkId = %d\n", fault.chunkId);
    switch (fault.error) {
        case CChunkReader::kErrorMessageLength:
            KIV_LOG(0, "filePath:%s ReadPacket():########## Exceptional ReadPacket nLen:%d, now restart play!",
                    LogName().c_str(), static_cast<int>(fault.value));
            break;
        case CChunkReader::kErrorContinuation:
            KIV_LOG(0, "filePath:%s ReadPacket():########## Exceptional ReadPacket head:%02x", LogName().c_str(),
                    static_cast<unsigned>(fault.head));
            break;
        // A bad chunk size lands here without a line of its own: the reader has already handed
        // that message out, and HandleCtlMessage logs it.
        default:
            break;
    }
}

// The pointer is borrowed from m_mapStreams and must not be kept beyond the entry. With no stream,
// or with several and no match, the answer is null and the callers drop the message.
NetStream* NetConnection::FindStream(int msgStreamId) {
    auto it = m_mapStreams.find(msgStreamId);
    if (it != m_mapStreams.end()) return it->second.get();
    // Some servers send the media of the one stream on message stream 0 or another id.
    if (m_mapStreams.size() == 1) return m_mapStreams.begin()->second.get();
    return nullptr;
}

// False means the connection has to end. Empty, unknown and malformed messages are passed over
// with true, so that one odd message does not stop the stream.
bool NetConnection::HandlePacket(RtmpPacket& packet) {
    if (!IsSocketOpen()) {
        KIV_LOG(0, "NetConnection::HandlePacket m_bIsSocketOpen is false");
        return false;
    }
    if (packet.msgLen <= 0) {
        KIV_LOG(1, "NetConnection::HandlePacket packet.msgLen:%d", packet.msgLen);
        return true;
    }
    if (!packet.buffer) {
        KIV_LOG(1, "NetConnection::HandlePacket packet.buffer = NULL");
        return true;
    }
    switch (packet.msgType) {
        case kRtmpSetChunkSize:
        case kRtmpAbort:
        case kRtmpAcknowledgement:
        case kRtmpUserControl:
        case kRtmpWindowAckSize:
        case kRtmpSetPeerBandwidth:
            return HandleCtlMessage(packet);
        case kRtmpAmf0Command:
        case kRtmpAmf3Command:
            // A malformed command is dropped; the connection goes on.
            if (HandleConnMessage(packet) != 0) KIV_LOG(0, "NetConnection::HandlePacket drop command message");
            // A command on a stream of ours is shown to that stream too, which logs and drops it.
            if (packet.msgStreamId != 0) {
                // Looked up by exact id, without the fallback of FindStream.
                auto it = m_mapStreams.find(packet.msgStreamId);
                if (it != m_mapStreams.end()) it->second->HandleMessage(packet);
            }
            return true;
        case kRtmpAudio:
        case kRtmpVideo:
        case kRtmpDataInfo:
        case kRtmpAggregate:
            if (NetStream* stream = FindStream(packet.msgStreamId)) stream->HandleMessage(packet);
            return true;
        default:
            return true;
    }
}

// Reads the command's name and leaves the reader at the transaction id, where OnResult and
// OnStatus take over. Unknown names count as handled; -1 is kept for a message without a readable
// name.
int NetConnection::HandleConnMessage(RtmpPacket& packet) {
    try {
        if (!IsSocketOpen()) {
            KIV_LOG(0, "NetConnection::HandleConnMessage m_bIsSocketOpen is false");
            return -1;
        }
        CByteReader r(packet.buffer, static_cast<size_t>(packet.msgLen));
        if (packet.msgType == kRtmpAmf3Command) r.skip(1);  // AMF3 commands start with a format byte
        std::string name;
        // The marker has to be checked and skipped first, since DecodeString starts at the
        // two-byte length. The && chain stops at the first step that fails.
        if (!AmfCodec::NextIs(r, kAmfString) || !r.skip(1) || !AmfCodec::DecodeString(r, name)) {
            KIV_LOG(0, "decoder.DecodeString error");
            return -1;
        }
        if (name == "onStatus") {
            OnStatus(packet, r);
        } else if (name == "onBWDone") {
            // Taken as acceptance too, so WaitOnConnected can end before the _result has come.
            m_iState = kStateConnected;
        } else if (name == "_result") {
            OnResult(r);
        } else if (name == "_error") {
            // The state does not change, so WaitOnConnected reads on until its message limit or a
            // failed read.
            KIV_LOG(0, "_error message form server !!! ");
        } else if (name == "onMetaData") {
            KIV_LOG(1, "onMetaData ");
        }
        return 0;
    } catch (...) {
        KIV_LOG(0, "NetConnection::HandleConnMessage catch ...!");
    }
    return -1;
}

void NetConnection::OnResult(CByteReader& r) {
    double transaction = 0;
    if (!AmfCodec::NextIs(r, kAmfNumber) || !r.skip(1) || !AmfCodec::DecodeNumber(r, transaction)) {
        KIV_LOG(0, "NetConnection::HandleConnMessage bad _result");
        return;
    }
    // These numbers are Command::kTransConnect and Command::kTransCreateStream. Small whole
    // numbers are exact in a double, so comparing with == is reliable.
    if (transaction == 1.0) {
        m_iState = kStateConnected;
        KIV_LOG(1, "Create m_connection result :  success !!!");
    } else if (transaction == 2.0) {
        if (!m_spPendingStream) {
            KIV_LOG(0, "NetConnection::HandleConnMessage createStream result without a pending stream");
            return;
        }
        // AMF0 has only doubles for numbers. The range test below is written as a negated
        // "inside", so NaN is refused too; converting it or too large a value to int would be
        // undefined.
        double streamId = 0;
        // The command object (null), then the stream id.
        if (!AmfCodec::SkipValue(r) || !AmfCodec::NextIs(r, kAmfNumber) || !r.skip(1) ||
            !AmfCodec::DecodeNumber(r, streamId) || !(streamId >= 0 && streamId <= 0x7FFFFFFF)) {
            KIV_LOG(0, "NetConnection::HandleConnMessage bad createStream result");
            return;
        }
        int id = static_cast<int>(streamId);
        // The stream learns its id before it enters the map, and the state comes last because
        // WaitOnStreamCreated watches it.
        m_spPendingStream->SetStreamId(id);
        m_mapStreams[id] = m_spPendingStream;
        m_spPendingStream.reset();
        m_iState = kStateStreamCreated;
    }
}

// onStatus: transaction id, null, then an information object with "level" and "code".
void NetConnection::OnStatus(const RtmpPacket& packet, CByteReader& r) {
    // Both stay empty if the information object is missing or unreadable; the stream is told even
    // then.
    std::string level;
    std::string code;
    const bool object = AmfCodec::SkipValue(r) && AmfCodec::SkipValue(r) &&
                        (AmfCodec::NextIs(r, kAmfObject) || AmfCodec::NextIs(r, kAmfEcmaArray));
    if (object) {
        uint8_t marker = 0;
        r.get_byte(marker);
        // An ECMA array has a four-byte count before its pairs; from there on it reads like an
        // object.
        if (marker == kAmfEcmaArray) r.skip(4);
        // The end of an object takes three bytes, an empty key (00 00) and the marker 09, so fewer
        // bytes cannot hold another pair.
        while (r.ok() && r.remaining() >= 3) {
            std::string key;
            if (!AmfCodec::DecodeString(r, key) || key.empty()) break;  // empty: the object end marker follows
            bool read;
            if (AmfCodec::NextIs(r, kAmfString)) {
                // Only string values are looked at. A level or code of another type is skipped and
                // leaves its string empty.
                std::string value;
                read = r.skip(1) && AmfCodec::DecodeString(r, value);
                if (key == "level") level = value;
                if (key == "code") code = value;
            } else {
                read = AmfCodec::SkipValue(r);
            }
            // What was found before the broken value is kept.
            if (!read) break;
        }
    }
    KIV_LOG(1, "onStatus filePath:%s level:%s code:%s", LogName().c_str(), level.c_str(), code.c_str());
    if (NetStream* stream = FindStream(packet.msgStreamId)) stream->OnStatus(level, code);
}

// The callers ignore the result: a failed write has already reached the owner through Notify.
bool NetConnection::SendAnswer(RtmpPacket& packet) { return SendPacket(packet); }

// Applies what a control message asks for and sends the reply some of them need. A body too short
// for its fields is passed over; only a refused chunk size answers false.
bool NetConnection::HandleCtlMessage(RtmpPacket& packet) {
    CByteReader r(packet.buffer, static_cast<size_t>(packet.msgLen));
    uint32_t value = 0;
    Command command;
    RtmpPacket answer;
    switch (packet.msgType) {
        case kRtmpSetChunkSize:
            // The reader applied it already; one it refused ends the connection.
            if (m_reader.GetFault().error == CChunkReader::kErrorChunkSize) {
                KIV_LOG(0, "filePath:%s bad chunk size:%u, len:%d", LogName().c_str(),
                        static_cast<uint32_t>(m_reader.GetFault().value), packet.msgLen);
                SetExitReason(kRtmpExitProtocol);
                return false;
            }
            return true;
        case kRtmpUserControl: {
            uint32_t event = 0;
            // Event 6 is the ping request. Its four-byte timestamp goes back unchanged in the
            // response, by which the server knows the client is alive.
            if (r.get_uint16(event) && event == 6 && r.get_uint32(value)) {
                if (command.get_ping_response(answer, value)) SendAnswer(answer);
            }
            return true;
        }
        case kRtmpWindowAckSize:
            // The upper bound keeps the conversion to int from turning negative, and 0 is passed
            // over so that the former window stays in force.
            if (r.get_uint32(value) && value > 0 && value <= 0x7FFFFFFF) m_iAckWindow = static_cast<int>(value);
            return true;
        case kRtmpSetPeerBandwidth:
            if (r.get_uint32(value) && value > 0 && value <= 0x7FFFFFFF) {
                // The bandwidth limit also becomes our own acknowledgement window, and the server
                // is told the same value.
                m_iAckWindow = static_cast<int>(value);
                if (command.get_window_ack_size(answer, value)) SendAnswer(answer);
            }
            return true;
        // Abort and Acknowledgement need no action here.
        default:
            return true;
    }
}

bool NetConnection::StartReader(const std::shared_ptr<NetConnection>& self) {
    // The pool keeps `self` while the reader runs, so the connection cannot be destroyed under it.
    return StartInPool(self) == 0;
}

// The reader thread: reads and handles one message after another until it is stopped, the
// connection closes or one of the two steps fails, then reports the reason once. An exception in
// one round is logged and the loop goes on.
void NetConnection::run() {
    RtmpTimings timings = RtmpTimings::Get();
    // Reading now uses the reader's own receive time-out instead of the one for connecting;
    // writing keeps the same limit.
    m_socket.SetTimeouts(timings.ioTimeoutMs, timings.readerRecvTimeoutMs);
    while (!IsStop() && IsSocketOpen()) {
        try {
            RtmpPacket* packet = ReadPacket();
            if (!packet) {
                KIV_LOG(0, " [ NetConnection ] run() ReadPacket NULL.");
                break;
            }
            if (!HandlePacket(*packet)) {
                KIV_LOG(0, " [ NetConnection ] run() HandlePacket failed.");
                // The stream cannot go on: the owner hears of it.
                if (m_iExitReason == kRtmpExitNone && IsSocketOpen()) SetExitReason(kRtmpExitProtocol);
                break;
            }
            // Checked after whole messages, so the window may be overrun a little. With a window
            // of 5000 and messages of 3000 bytes, the acknowledgement goes out after the second,
            // at 6000, and the count starts again from 0, not from 1000.
            if (m_iAckWindow > 0 && m_uBytesSinceAck >= static_cast<uint32_t>(m_iAckWindow)) {
                RtmpPacket ack;
                Command command;
                if (command.get_ack(ack, m_uWindowReadedSeqNumber)) SendAnswer(ack);
                m_uBytesSinceAck = 0;
                // Logs the first acknowledgement and then every fifth.
                if (m_iAckCount++ % 5 == 0) {
                    KIV_LOG(1, "Path:%s, windowReadedSeqNumber:%u", LogName().c_str(), m_uWindowReadedSeqNumber);
                }
            }
        } catch (...) {
            KIV_LOG(0, "NetConnection::run() catch ...!");
        }
    }
    Stop();
    int reason = m_iExitReason;
    // Only reasons from the reading side are reported here, as SendPacket reports failed writes
    // itself. This has to come before m_bCallbackCleared is set, or Notify would drop the event.
    if (reason == kRtmpExitClosed || reason == kRtmpExitNetwork || reason == kRtmpExitProtocol) Notify(reason);
    {
        std::lock_guard<std::mutex> lock(m_mutexEvents);
        m_bCallbackCleared = true;
    }
    KIV_LOG(1, "Leave NetConnection::run() thread!!!");
}

bool NetConnection::WaitReaderEnd() {
    // Waiting here for the current thread's own end could not succeed.
    if (InRunThread()) return true;  // closed from inside the reader: it ends when this returns
    return WaitRunEnd(std::chrono::milliseconds(RtmpTimings::Get().readerStopTimeoutMs));
}

void NetConnection::CloseRTMPSocket() {
    KIV_LOG(1, "CloseRTMPSocket begin...");
    // Only a call for which the socket answers true pauses and logs, so repeating it costs
    // nothing.
    if (m_socket.Close()) {
        SleepMs(RtmpTimings::Get().socketCloseSettleMs);
        KIV_LOG(1, "CloseRTMPSocket shutdown ok(count = %d)!", CRtmpSocket::OpenCount());
    }
}

// Silences the owner, closes the socket, clears the open flag, then stops the reader and waits for
// it a limited time. It may be called from inside the event callback, where the wait is skipped.
void NetConnection::Close() {
    try {
        KIV_LOG(1, "NetConnection::Close() begin...");
        MuteEvents();  // a close we were asked for is no event for the owner
        // Comes before the wait for the reader, which may be blocked in a receive and could
        // otherwise sit there until its time-out.
        CloseRTMPSocket();
        bool wasOpen;
        {
            // The flag is read and cleared under one lock, so of two calls at the same moment only
            // one goes on past the test below.
            std::lock_guard<std::mutex> lock(m_mutexSocketOpen);
            wasOpen = m_bIsSocketOpen;
            m_bIsSocketOpen = false;
        }
        if (!wasOpen) {
            KIV_LOG(0, "----Error----NetConnection::Close() has been called!");
            return;
        }
        KIV_LOG(1, "NetConnection::Close() begin CKIVThread::StopWait()");
        SleepMs(RtmpTimings::Get().closeSettleMs);
        StopWait();
        // A reader that has not ended may still be using the streams and counters, so they are
        // cleared only after a successful wait.
        if (!WaitReaderEnd()) {
            KIV_LOG(0, "NetConnection::Close() reader thread did not end, filePath:%s", LogName().c_str());
            return;  // its state stays with it
        }
        // The receive buffer and the chunk reader are left as they are; ResetSession clears them
        // at the next Connect.
        m_iState = kStateIdle;
        m_mapStreams.clear();
        m_spPendingStream.reset();
        m_uWindowReadedSeqNumber = 0;
        m_uBytesSinceAck = 0;
        KIV_LOG(1, "NetConnection::Close():%s success!", LogName().c_str());
    } catch (...) {
        KIV_LOG(0, "NetConnection::Close() catch ...!");
    }
}
