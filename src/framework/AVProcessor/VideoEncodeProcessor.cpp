/*
 * Turns pushed I420 pictures into H.264 with x264 and passes the result to one sink. Init opens
 * the encoder for a fixed size, PushData copies a picture into x264's own planes, encodes it and
 * sorts the returned units into buffers, and UnInit or the next Init closes it. Encoder state is
 * guarded by m_mutexEncoder and the sink pointer by m_mutexSink. PushData takes them one after the
 * other, not nested, so a slow sink does not hold up Init or UnInit.
 */
#include "framework/AVProcessor/VideoEncodeProcessor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "common/BytePool.h"
#include "common/CharBuffer.h"
#include "common/KIVLog.h"
#include "framework/AVProcessor/FlvMuxer.h"
#include "framework/AVProcessor/MediaConstants.h"

namespace {

constexpr const char* kPreset = "superfast";
// zerolatency turns off lookahead and B-frames, so a picture comes out of the call that took it
// in; PushData relies on this when it treats a call without units as an error.
constexpr const char* kTune = "stillimage,fastdecode,zerolatency";
constexpr const char* kProfile = "main";
constexpr int kStartCodeSize = 4;

// x264's own messages go to the log file instead of the host's standard error.
void X264Log(void*, int level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    KIV_LOG(level <= X264_LOG_ERROR ? 0 : 1, "x264: %s", line);
}

// x264 puts a four-byte code before some units and a three-byte one before others; PushData strips
// whichever this finds, and 0 means the bytes begin with neither.
int StartCodeSize(const uint8_t* p, int size) {
    if (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// One x264 unit as delivered: its bytes after the start code.
struct Unit {
    const uint8_t* data;
    int size;
    int type;
};

// Copies units into one buffer, each after a 4-byte start code.
std::shared_ptr<CCharBuffer> AnnexBBuffer(const std::vector<Unit>& units, int nalKind) {
    int total = 0;
    for (const Unit& u : units) total += kStartCodeSize + u.size;
    auto buffer = std::make_shared<CCharBuffer>(total);
    if (!buffer->m_pData) return nullptr;
    char* out = buffer->m_pData;
    for (const Unit& u : units) {
        static const char kStartCode[kStartCodeSize] = {0, 0, 0, 1};
        std::memcpy(out, kStartCode, kStartCodeSize);
        std::memcpy(out + kStartCodeSize, u.data, static_cast<size_t>(u.size));
        out += kStartCodeSize + u.size;
    }
    buffer->m_nSize = total;
    buffer->m_nMsgType = kFlvTagVideo;
    buffer->m_nParam = nalKind;
    buffer->m_nTimestamp = 0;  // the sink stamps it
    return buffer;
}

}  // namespace

// Without a bit rate the target is two bits per pixel of one picture for each second: 1280x720
// gives 1843200, so 1843 kbit/s on average and a VBV maximum of 2211. The product is taken in 64
// bits, so a large size does not overflow.
CVideoEncodeProcessor::RateSettings CVideoEncodeProcessor::RateFor(const VideoParam& video) {
    const long long b = video.iBitRate != 0 ? video.iBitRate : static_cast<long long>(video.iWidth) * video.iHeight * 2;
    return RateSettings{static_cast<int>(b / 1000), static_cast<int>(b * 1.2 / 1000)};
}

CVideoEncodeProcessor::CVideoEncodeProcessor()
    : m_pParam(std::make_unique<x264_param_t>()),
      m_pPicIn(std::make_unique<x264_picture_t>()),
      m_pPicOut(std::make_unique<x264_picture_t>()) {}

CVideoEncodeProcessor::~CVideoEncodeProcessor() {
    std::lock_guard<std::mutex> lock(m_mutexEncoder);
    CloseLocked();
}

int CVideoEncodeProcessor::Init(AVParam* param) {
    if (!param) return -1;
    const int width = param->video.iWidth;
    const int height = param->video.iHeight;
    // x264 encodes 4:2:0 pictures of even sizes only, and a picture must fit one buffer.
    if (width <= 0 || height <= 0 || width % 2 || height % 2 ||
        static_cast<long long>(width) * height * 3 / 2 >= CBytePool::kMaxSize) {
        KIV_LOG(0, "CVideoEncodeProcessor::initProcessor refused size %dx%d", width, height);
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutexEncoder);
    // From here until x264_encoder_open succeeds there is no encoder, so a step that fails leaves
    // PushData answering 0.
    CloseLocked();

    x264_param_t& p = *m_pParam;
    x264_param_default(&p);
    // Fills in the whole group of preset and tune values, so it must come before the fields set by
    // hand below, which it could overwrite.
    if (x264_param_default_preset(&p, kPreset, kTune) < 0) return -1;
    p.pf_log = X264Log;
    p.i_log_level = X264_LOG_WARNING;  // no statistics lines at every open and close
    p.i_threads = 1;
    p.i_width = width;
    p.i_height = height;
    // A record without a rate keeps x264's own; opened at 1 per second, the rate control would
    // give every picture of a capture a whole second's bits.
    if (param->video.iFps > 0) {
        p.i_fps_num = static_cast<uint32_t>(param->video.iFps);
        p.i_fps_den = 1;
    }
    p.i_csp = X264_CSP_I420;
    const RateSettings rate = RateFor(param->video);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = rate.bitrateKbps;
    p.rc.i_vbv_max_bitrate = rate.vbvMaxKbps;
    p.rc.f_rf_constant = 25.0f;
    p.rc.f_rf_constant_max = 45.0f;
    // Applied last, so that the profile's limits hold for the final settings.
    if (x264_param_apply_profile(&p, kProfile) < 0) return -1;

    if (x264_picture_alloc(m_pPicIn.get(), X264_CSP_I420, width, height) < 0) return -1;
    // Noted before the encoder is opened, so that CloseLocked frees the planes even when opening
    // fails.
    m_bPicAllocated = true;
    x264_picture_init(m_pPicOut.get());
    m_pEncoder = x264_encoder_open(&p);
    if (!m_pEncoder) {
        KIV_LOG(0, "CVideoEncodeProcessor::initProcessor x264_encoder_open failed");
        CloseLocked();
        return -1;
    }
    m_iWidth = width;
    m_iHeight = height;
    m_iFrameCount = 0;
    return 0;
}

bool CVideoEncodeProcessor::GetOpenSettings(OpenSettings* settings) {
    std::lock_guard<std::mutex> lock(m_mutexEncoder);
    if (!m_pEncoder || !settings) return false;
    x264_param_t used;
    // Reads the values back from the encoder, which may have adjusted what Init asked for.
    x264_encoder_parameters(m_pEncoder, &used);
    settings->averageBitRate = used.rc.i_rc_method == X264_RC_ABR;
    settings->bitrateKbps = used.rc.i_bitrate;
    settings->fpsNum = used.i_fps_num;
    settings->fpsDen = used.i_fps_den;
    return true;
}

// The caller holds m_mutexEncoder. Releases only what exists and marks it gone, so it can follow a
// half-finished Init and can be repeated.
void CVideoEncodeProcessor::CloseLocked() {
    if (m_pEncoder) x264_encoder_close(m_pEncoder);
    m_pEncoder = nullptr;
    if (m_bPicAllocated) x264_picture_clean(m_pPicIn.get());
    m_bPicAllocated = false;
    m_iFrameCount = 0;
}

int CVideoEncodeProcessor::UnInit() {
    std::lock_guard<std::mutex> lock(m_mutexEncoder);
    CloseLocked();
    return 0;
}

void CVideoEncodeProcessor::AddSink(std::shared_ptr<CSink> sink) {
    std::lock_guard<std::mutex> lock(m_mutexSink);
    m_pSink = std::move(sink);
}

void CVideoEncodeProcessor::RemoveSink(int) {}

void CVideoEncodeProcessor::ClearSinks() {
    // Declared before the lock, so it is destroyed after the unlock: if this was the last
    // reference, the sink's destructor runs outside the mutex.
    std::shared_ptr<CSink> gone;
    std::lock_guard<std::mutex> lock(m_mutexSink);
    gone.swap(m_pSink);
}

std::shared_ptr<CSink> CVideoEncodeProcessor::Sink() {
    std::lock_guard<std::mutex> lock(m_mutexSink);
    // The returned copy keeps the sink alive for PushData even if ClearSinks runs meanwhile.
    return m_pSink;
}

int CVideoEncodeProcessor::PushData(std::shared_ptr<CKIVDataBuffer> data) {
    // What goes to the sink, in order; made under the encoder mutex (the units live in the
    // encoder until its next call), pushed outside it.
    std::vector<std::shared_ptr<CCharBuffer>> out;
    {
        std::lock_guard<std::mutex> lock(m_mutexEncoder);
        if (!m_pEncoder) return 0;
        // A 640x360 picture needs 230400 + 2 * 57600 = 345600 bytes; a longer buffer is accepted
        // and its tail ignored.
        const size_t plane = static_cast<size_t>(m_iWidth) * m_iHeight;
        const size_t chroma = plane / 4;
        if (!data || !data->m_pData || data->m_iSize < 0 || static_cast<size_t>(data->m_iSize) < plane + 2 * chroma)
            return -1;
        // x264's planes may be padded: copy row by row at its strides.
        const uint8_t* src = data->m_pData;
        const int rows[3] = {m_iHeight, m_iHeight / 2, m_iHeight / 2};
        const int cols[3] = {m_iWidth, m_iWidth / 2, m_iWidth / 2};
        for (int i = 0; i < 3; ++i) {
            uint8_t* dst = m_pPicIn->img.plane[i];
            for (int r = 0; r < rows[i]; ++r) {
                std::memcpy(dst + static_cast<size_t>(r) * m_pPicIn->img.i_stride[i], src, static_cast<size_t>(cols[i]));
                src += cols[i];
            }
        }
        // Numbers pictures rather than milliseconds, from 0 after each Init, so the values rise by
        // one.
        m_pPicIn->i_pts = m_iFrameCount++;

        x264_nal_t* nals = nullptr;
        int nalCount = 0;
        if (x264_encoder_encode(m_pEncoder, &nals, &nalCount, m_pPicIn.get(), m_pPicOut.get()) < 0) {
            KIV_LOG(0, "x264_encoder_encode err\n");
            return -1;
        }
        if (nalCount <= 0) {
            KIV_LOG(0, "iNal is zero err\n");
            return -1;
        }
        std::vector<Unit> picture;
        for (int i = 0; i < nalCount; ++i) {
            const uint8_t* payload = nals[i].p_payload;
            const int code = StartCodeSize(payload, nals[i].i_payload);
            if (!payload || code == 0 || nals[i].i_payload <= code) continue;
            // The low five bits of the first byte after the start code are the unit type: 0x67
            // gives 7, an SPS, and 0x65 gives 5, an IDR slice.
            const Unit unit{payload + code, nals[i].i_payload - code, payload[code] & 0x1F};
            if (unit.type == kNalSps || unit.type == kNalPps) {
                // Parameter sets travel alone, ahead of their picture.
                auto set = AnnexBBuffer({unit}, unit.type);
                // Nothing has been pushed yet, so a failure here does not leave the sink with part
                // of a picture.
                if (!set) return -1;
                out.push_back(std::move(set));
            } else if (unit.type != kNalSei) {
                picture.push_back(unit);
            }
        }
        if (!picture.empty()) {
            // Every unit of the picture gets a 4-byte start code, so a sink can find them all.
            auto pic = AnnexBBuffer(picture, picture.front().type == kNalIdr ? kNalIdr : kNalSlice);
            if (!pic) {
                KIV_LOG(0, "std::shared_ptr<CCharBuffer> spData(make_shared<CCharBuffer>(nLen)) err\n");
                return -1;
            }
            out.push_back(std::move(pic));
        }
    }
    std::shared_ptr<CSink> sink = Sink();
    if (sink) {
        for (auto& buffer : out) sink->PushData(std::move(buffer));
    }
    return 0;
}
