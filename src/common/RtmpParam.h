// The parameters of one RTMP stream, filled from its URL by KIVUtility::parse_rtmp_url.
#pragma once

#include <string>

struct RtmpParam {
    std::string strUrl;       // the whole URL, unchanged
    std::string strProtocol;  // scheme before "://"
    std::string strHost;      // host name or dotted address, without the port
    std::string strApp = "live";
    std::string strStream;
    int iPort = 1935;
    int iUseApp = 1;  // 1: the connect command names strApp; 0: it names "vod"
};
