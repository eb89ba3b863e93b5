/*
 * The default behaviour of a media element. Calls that carry data or control go on to the
 * downstream elements through ForwardToAll, and parameter and property reads answer kNotSupported,
 * so a subclass overrides just what it handles itself.
 */
#include "framework/KIVElement.h"

void CKIVElement::GetInputTypes(std::vector<int>& types) { types.push_back(0); }

void CKIVElement::GetOutputTypes(std::vector<int>& types) { types.push_back(0); }

// Each downstream element gets a shared pointer to the same buffer object, not a copy of its own.
int CKIVElement::PushData(std::shared_ptr<CKIVDataBuffer> buffer) {
    return ForwardToAll([&](CKIVElement& e) { return e.PushData(buffer); });
}

int CKIVElement::SetParam(void*, int) { return kNotSupported; }

int CKIVElement::Start() {
    // Unlike the other operations, a failure stops the walk: later elements stay unstarted.
    std::lock_guard<std::mutex> lock(m_mutexElement);
    for (auto& element : m_listDownstream) {
        // Any non-zero result ends the walk and is returned; elements already started are not
        // stopped here.
        if (int result = element->Start()) return result;
    }
    return 0;
}

int CKIVElement::Stop() {
    return ForwardToAll([](CKIVElement& e) { return e.Stop(); });
}

int CKIVElement::Pause() {
    return ForwardToAll([](CKIVElement& e) { return e.Pause(); });
}

int CKIVElement::SetProperty(int id, float value, long long extra) {
    return ForwardToAll([&](CKIVElement& e) { return e.SetProperty(id, value, extra); });
}

int CKIVElement::GetParam(void*) { return kNotSupported; }

int CKIVElement::GetProperty(void*) { return kNotSupported; }

int CKIVElement::Flush() {
    return ForwardToAll([](CKIVElement& e) { return e.Flush(); });
}

int CKIVElement::Close() {
    return ForwardToAll([](CKIVElement& e) { return e.Close(); });
}
