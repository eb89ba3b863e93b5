#include "common/ThreadPool.h"

#include <system_error>

#include "common/KIVLog.h"
#include "common/ThreadController.h"

namespace {

std::mutex& PoolMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CThreadPool>& PoolSlot() {
    static std::shared_ptr<CThreadPool> slot;
    return slot;
}

}  // namespace

std::shared_ptr<CThreadPool> CThreadPool::GetInstance() {
    std::lock_guard<std::mutex> lock(PoolMutex());
    if (!PoolSlot()) PoolSlot() = std::make_shared<CThreadPool>();
    return PoolSlot();
}

void CThreadPool::UnInstance() {
    std::shared_ptr<CThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(PoolMutex());
        pool = std::move(PoolSlot());
    }
    // Outside the lock: a run that ends during the shutdown may still reach GetInstance.
    if (pool) pool->Shutdown();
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
