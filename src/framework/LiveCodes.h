// The numbers of kiv::live that several components share: the events a publish reports and
// the ids that publish, preview and recording answer with. The host sees these values.
#pragma once

#include "rtmp/RtmpExitReason.h"

// Events of a publish id. 1, 4 and 5 are the connection's exit reasons as its sender reports
// them to its owner; 100 and 101 reach the host.
enum enumLiveEvent {
    kLiveEventServerClosed = 1,    // the connection broke
    kLiveEventProtocolError = 4,   // the server sent what the client cannot read
    kLiveEventSendFailed = 5,      // the send loop gave up after repeated write failures
    kLiveEventConnected = 100,     // a URL connected and is sending
    kLiveEventAllFailed = 101,     // every URL failed, or the last sending one broke
};

// Events of a play id, as its pipeline hears them: the connection's exit reasons and the pull
// source's own watchdog events. The pipelines turn some of them into what the host sees.
enum enumLivePlayEvent {
    kPlayEventClosed = kRtmpExitClosed,          // the connection was closed
    kPlayEventConnectionLost = kRtmpExitNetwork, // a read failed or the server closed
    kPlayEventNoDataLong = 2,                    // the source got nothing for a long time
    kPlayEventRecovered = 3,                     // data came back after empty pulls
    kPlayEventProtocolError = kRtmpExitProtocol,
    kPlayEventWriteFailed = kRtmpExitWriteFailed,
    kPlayEventNoData = 6,                        // one more pull brought nothing
};

// Ids of publish, preview and recording.
enum enumLiveId {
    kPublishAudioIdBase = 10000,   // + the URL's index
    kPublishVideoIdBase = 20000,
    kPublishDesktopIdBase = 30000,
    kPublishIdRange = 10000,       // each media's ids run up to its base + this - 1
    kPreviewAudioId = 104,
    kPreviewCameraId = 105,
    kRecordMp3Id = 106,            // microphone to MP3
    kRecordTypeOneId = 107,        // what record type 1 answers; nothing is recorded
    kRecordScreenId = 108,         // screen and microphone to FLV
};
