/*
 * Connects each new linker to the manager's callback and leaves its start to AddPlay, while a
 * duration query opens the file directly and needs no play.
 */
#include "framework/LocalMediaMgr.h"

#include "common/KIVInstance.h"
#include "framework/LocalMediaDecoder.h"
#include "framework/LocalMediaLinker.h"

// Matches the extern template in the header; the linker's full definition is needed at this point,
// hence its include above.
template class CPlayMgr<CLocalMediaLinker>;

std::shared_ptr<CLocalMediaMgr> CLocalMediaMgr::GetInstance() { return KIVInstance<CLocalMediaMgr>::Get(); }
void CLocalMediaMgr::UnInstance() { KIVInstance<CLocalMediaMgr>::Release(); }
void CLocalMediaMgr::SetInstanceForTest(std::unique_ptr<CLocalMediaMgr> instance) {
    KIVInstance<CLocalMediaMgr>::Replace(std::move(instance));
}

CLocalMediaMgr::CLocalMediaMgr() : CPlayMgr(kMediaCbPtrType) {}

CLocalMediaMgr::~CLocalMediaMgr() = default;

int CLocalMediaMgr::PlayLocal(std::string path, long long window) {
    auto linker = std::make_shared<CLocalMediaLinker>(PlayCallback());
    return AddPlay(linker, [&](CLocalMediaLinker& play) { return play.StartPlay(path, window); });
}

long long CLocalMediaMgr::QueryMediaFileDuration(std::string path) {
    return CLocalMediaDecoder::GetMediaFileDuration(path);
}
