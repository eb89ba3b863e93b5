// What the send-thread manager reports to, and asks of, the publish that started it.
#pragma once

class ISendThreadMgrOwner {
public:
    virtual ~ISendThreadMgrOwner() = default;

    // A URL has connected, or every URL failed: whoever waits for the publish's first result
    // may go on.
    virtual void NotifyPublishResult() = 0;
    // The publish status of a media (0 audio, 1 video); a broken URL is connected again only
    // while its media is publishing (2).
    virtual int GetCaptureStatus(int media) = 0;
};
