// One local media play: a display sink for the play's window (never given a frame), the
// DirectSound renderer and the decoder of the file's audio track; events go to the owner
// callback it was made with.
#pragma once

#include <string>

#include "framework/LocalMediaDecoder.h"
#include "framework/PlayLinker.h"

class CLocalMediaLinker : public CPlayLinker<CLocalMediaDecoder> {
public:
    explicit CLocalMediaLinker(EventCallback onEvent);
    ~CLocalMediaLinker() override;

    int StartPlay(const std::string& path, long long window);
    // Stops the elements and waits (bounded) for their threads; no event comes from this play
    // once it returned. The owner's callback may call it for its own play.
    int StopPlay();
    int Seek(long long ms);
    long long QueryPosition();
    long long QueryLength();

private:
    void SetOwnPlayId(int id, const Elements& e) override;
};
