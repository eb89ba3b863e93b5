// Why an RTMP connection stopped, as its event callback reports it: the reader thread reports
// closed, network and protocol once as it ends; a writer reports closed and write-failed at
// once, on the thread that was writing.
#pragma once

enum RtmpExitReason : int {
    kRtmpExitNone = -1,        // nothing recorded
    kRtmpExitClosed = 0,       // the socket was closed (locally, or by the peer during a write)
    kRtmpExitNetwork = 1,      // a read failed, or the server closed the connection
    kRtmpExitProtocol = 4,     // the server's bytes broke the protocol
    kRtmpExitWriteFailed = 5,  // a write failed
};
