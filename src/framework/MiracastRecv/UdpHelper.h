// One UDP socket with a large receive buffer (CUdpObject), and the bound receiver that remembers
// the sender of the last datagram (CUdpServer).
#pragma once

#include <netinet/in.h>

#include <string>

class CUdpObject {
public:
    static constexpr int kReceiveBufferSize = 10485760;
    static constexpr int kNoSocket = -1;

    CUdpObject();
    // Does not close the socket: the owner calls Close first.
    virtual ~CUdpObject() = default;
    CUdpObject(const CUdpObject&) = delete;
    CUdpObject& operator=(const CUdpObject&) = delete;

    // Closes any socket and makes a new one with its options, for `port` on `address` (or every
    // local address when null or empty).
    virtual void SetParameter(unsigned port, const char* address = nullptr);
    virtual int SendTo(const void* data, int length);
    // One datagram into `buffer`: its size; 0 when none came within the wait (or it was refused:
    // a datagram longer than the buffer is dropped, not cut); -1 when waiting failed.
    virtual int ReceiveFrom(void* buffer, int size);
    virtual int Close();
    virtual std::string GetPeerName() = 0;
    virtual sockaddr_in& GetPeerAddress() { return m_addr; }

    int Socket() const { return m_sktUdpObject; }
    // The port the socket is bound to (0 when unbound).
    int BoundPort() const;

protected:
    int m_sktUdpObject = kNoSocket;
    sockaddr_in m_addr{};
    int m_iPort = 0;  // the port given to SetParameter: kept, nothing reads it
    char m_szAddress[32] = {};
};

class CUdpServer : public CUdpObject {
public:
    // Sets up a socket for `port` and binds it: 0, or -1 when the bind failed (the socket is
    // closed again).
    int Bind(unsigned port, const char* address = nullptr);
    std::string GetPeerName() override { return m_strPeerName; }
    sockaddr_in& GetPeerAddress() override { return m_peerAddr; }

private:
    sockaddr_in m_peerAddr{};
    std::string m_strPeerName;
};
