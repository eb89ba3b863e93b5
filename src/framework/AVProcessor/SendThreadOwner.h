// What a send thread reports to, and asks of, the manager that made it.
#pragma once

class CSendThread;

class ISendThreadOwner {
public:
    virtual ~ISendThreadOwner() = default;

    // An event of the sender of `id` (its connection's or its send loop's). 0 when handled.
    virtual int Callback(int id, int event) = 0;
    // Whether a publish is running; a sender still connecting gives up once it is not.
    virtual bool IsStarted() = 0;
    // Marks a connecting thread's URL sending, unless the publish was stopped meanwhile.
    virtual bool SetSendingIfStarted(CSendThread& thread) = 0;
    // The bit mask of sending URLs, for the log.
    virtual int GetMultiPublishStatus() = 0;
    // A URL has connected: the manager tells whoever waits for the publish's result.
    virtual void NotifyPublishResult() = 0;
};
