// How status travels in framework/: an element reports to an owner interface (or callback) it
// was given when it was made, and never calls a manager's GetInstance or Peek; the owner, a
// manager, decides what happens next; only the event dispatcher (CCallbackEventMgr, through
// KIV_PUSH_EVENT) talks to the host. A call from an element into an owner that may go away
// goes through a SyncCallback, which the owner resets before it goes.
//
// Base of the media elements that an owner wires into a chain and drives without knowing their
// class. The defaults forward to the elements in m_listDownstream (normally empty: elements keep
// typed pointers to what they feed) or answer "not supported".
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "common/KIVDataBuffer.h"

class CKIVElement {
public:
    // The answer of a parameter operation the element does not support.
    static constexpr int kNotSupported = 257;

    CKIVElement() = default;
    virtual ~CKIVElement() = default;
    CKIVElement(const CKIVElement&) = delete;
    CKIVElement& operator=(const CKIVElement&) = delete;

    virtual void GetInputTypes(std::vector<int>& types);
    virtual void GetOutputTypes(std::vector<int>& types);
    virtual int PushData(std::shared_ptr<CKIVDataBuffer> buffer);
    virtual int SetParam(void* param, int size);
    virtual int Start();
    virtual int Stop();
    virtual int Pause();
    virtual int SetProperty(int id, float value, long long extra);
    virtual int GetParam(void* param);
    virtual int GetProperty(void* property);
    virtual int Flush();
    virtual int Close();

protected:
    // Calls `op` on every downstream element, front to back, under the element mutex; the result
    // of the last call, 0 when there is none.
    template <class Op>
    int ForwardToAll(Op op) {
        std::lock_guard<std::mutex> lock(m_mutexElement);
        int result = 0;
        for (auto& element : m_listDownstream) result = op(*element);
        return result;
    }

    std::list<std::shared_ptr<CKIVElement>> m_listDownstream;
    std::mutex m_mutexElement;
};
