// A pulling decoder of the live play road.
#pragma once

class CDecoder {
public:
    virtual ~CDecoder() = default;
    virtual int StartProcess() = 0;
    virtual int StopProcess() = 0;
};
