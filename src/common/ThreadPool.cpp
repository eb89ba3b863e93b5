#include "common/ThreadPool.h"

#include <system_error>

#include "common/KIVInstance.h"
#include "common/KIVLog.h"
#include "common/ThreadController.h"

std::shared_ptr<CThreadPool> CThreadPool::GetInstance() { return KIVInstance<CThreadPool>::Get(); }

void CThreadPool::UnInstance() {
    // Shut down outside the holder's lock: a run that ends during the shutdown may still reach
    // GetInstance. A caller still holding the pool keeps a closed one.
    if (std::shared_ptr<CThreadPool> pool = KIVInstance<CThreadPool>::Take()) pool->Shutdown();
}

CThreadPool::~CThreadPool() { Shutdown(); }

void CThreadPool::Shutdown() {
    std::vector<std::shared_ptr<CThreadController>> controllers;
    {
        std::lock_guard<std::mutex> lock(m_mutexPool);
        m_bClosed = true;
        controllers.swap(m_vecControllers);
    }
    // Idle workers notice the stop within their idle sleep: all of them are told first, so that
    // the joins below do not each wait for one sleep in turn.
    for (const auto& controller : controllers) controller->RequestStop();
    for (const auto& controller : controllers) controller->StopWait();
}

int CThreadPool::AddTask(const std::shared_ptr<CKIVThread>& task) {
    if (!task) return -1;
    std::lock_guard<std::mutex> lock(m_mutexPool);
    if (m_bClosed) return -1;
    for (const auto& controller : m_vecControllers) {
        if (controller->IsIdle()) return controller->SetTask(task);
    }
    auto controller = std::make_shared<CThreadController>();
    m_vecControllers.push_back(controller);
    int result = controller->SetTask(task);
    if (result == 0) {
        try {
            controller->Start();
        } catch (const std::system_error& e) {
            KIV_LOG(0, "---Error--- no worker thread could be created: %s", e.what());
            m_vecControllers.pop_back();
            return -1;
        }
    }
    return result;
}

std::size_t CThreadPool::ControllerCount() {
    std::lock_guard<std::mutex> lock(m_mutexPool);
    return m_vecControllers.size();
}
