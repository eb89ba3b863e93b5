// The media and system functions of KIVUtility: PCM resampling, JPEG snapshots, ADTS headers,
// FEC parity, amplitude, ticks and the JSON texts.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

// jpeglib.h expects size_t and FILE to be declared before it.
#include <jpeglib.h>

#include <json/writer.h>

#include "common/KIVDataBuffer.h"
#include "common/KIVLog.h"
#include "common/KIVUtility.h"

namespace KIVUtility {

// Walks the input with a 32.32 fixed-point position: index is the whole frame, frac the part
// towards the next one. Both are shared by all channels of a frame, so the channels stay aligned.
long long resample_pcm16(short* src, short* dst, int inRate, int outRate, long long frames, unsigned channels) {
    if (!src || channels == 0 || inRate <= 0 || outRate <= 0 || frames <= 0) return 0;
    long long n = static_cast<long long>(static_cast<double>(frames) * outRate / inRate);
    // n counts frames, not samples. 101 stereo frames from 44100 to 48000 give 109.9, cut to 109
    // and lowered to 108; dst then needs 108 * 2 samples.
    n -= n % channels;
    if (!dst) return n;

    // Input frames per output frame, scaled by 2^32 and rounded to nearest: 24000 to 48000 gives
    // 0.5, stored as 2147483648.
    const uint64_t step = static_cast<uint64_t>(static_cast<double>(inRate) / outRate * 4294967296.0 + 0.5);
    uint64_t frac = 0;
    long long index = 0;  // current input frame
    for (long long i = 0; i < n; ++i) {
        // Rounding of the step must never carry the position past the last input frame.
        long long cur = std::min(index, frames - 1);
        // On the last input frame next equals cur, so the final sample is held instead of reading
        // past src.
        long long next = std::min(cur + 1, frames - 1);
        const double t = static_cast<double>(frac) / 4294967296.0;
        for (unsigned c = 0; c < channels; ++c) {
            const int s0 = src[cur * channels + c];
            const int s1 = src[next * channels + c];
            // The result lies between s0 and s1, so it fits a short; the cast drops the fraction:
            // 100 and 201 at t 0.5 give 150.
            dst[i * channels + c] = static_cast<short>(s0 + (s1 - s0) * t);
        }
        frac += step;
        // The bits above 32 are whole frames: they move into index before the mask leaves only the
        // fraction.
        index += static_cast<long long>(frac >> 32);
        frac &= 0xFFFFFFFFu;
    }
    return n;
}

namespace {

// libjpeg reports a fatal error through error_exit, whose default ends the process; ours jumps
// back to the encoder, which answers -1.
struct JpegErrorMgr {
    // Must stay the first member: JpegErrorExit gets a pointer to pub and casts it to the whole
    // JpegErrorMgr.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg requires that error_exit never returns. The jump lands in Compress and skips destructors
// on the way, so Compress keeps no local object that owns memory.
void JpegErrorExit(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    KIV_LOG(0, "yuv420p_to_jpeg libjpeg error: %s", text);
    longjmp(reinterpret_cast<JpegErrorMgr*>(cinfo->err)->jump, 1);
}

// Sends warnings to the log; libjpeg's default prints them to stderr.
void JpegOutputMessage(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    KIV_LOG(1, "yuv420p_to_jpeg libjpeg: %s", text);
}

// Everything that libjpeg may change before a jump back lives here, on the heap, so that its
// values are defined after the jump.
struct JpegJob {
    jpeg_compress_struct cinfo{};
    JpegErrorMgr err{};
    // Null with size 0 makes jpeg_mem_dest allocate the output buffer itself; yuv420p_to_jpeg
    // frees it.
    unsigned char* mem = nullptr;
    unsigned long memSize = 0;
    std::vector<JSAMPLE> row;
};

// Compresses into job->mem; false on a libjpeg error.
bool Compress(JpegJob* job, const uint8_t* picture, int width, int height, int quality) {
    jpeg_compress_struct* cinfo = &job->cinfo;
    cinfo->err = jpeg_std_error(&job->err.pub);
    job->err.pub.error_exit = JpegErrorExit;
    job->err.pub.output_message = JpegOutputMessage;
    // Returns 0 when set and 1 when JpegErrorExit jumps here. It has to precede
    // jpeg_create_compress, the first call that can fail.
    if (setjmp(job->err.jump)) {
        jpeg_destroy_compress(cinfo);
        return false;
    }
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, &job->mem, &job->memSize);
    cinfo->image_width = static_cast<JDIMENSION>(width);
    cinfo->image_height = static_cast<JDIMENSION>(height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_YCbCr;
    // Reads in_color_space, so that is set before; it also resets the quality, so jpeg_set_quality
    // comes after. TRUE there limits the quantization tables to baseline values.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_set_colorspace(cinfo, JCS_YCbCr);
    // jpeg_set_colorspace resets the sampling factors, so these follow it. Luma 2x2 against chroma
    // 1x1 is 4:2:0.
    cinfo->comp_info[0].h_samp_factor = 2;
    cinfo->comp_info[0].v_samp_factor = 2;
    jpeg_start_compress(cinfo, TRUE);

    // I420 geometry: chroma planes of ceil(w/2) x ceil(h/2), so odd sizes stay inside them.
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    const std::size_t cw = (w + 1) / 2;
    const std::size_t ch = (h + 1) / 2;
    const uint8_t* yPlane = picture;
    // The planes lie back to back without row padding. For 5x3, Y takes 15 bytes and each chroma
    // plane 3 * 2, so U starts at 15 and V at 21.
    const uint8_t* uPlane = picture + w * h;
    const uint8_t* vPlane = uPlane + cw * ch;
    job->row.resize(3 * w);
    while (cinfo->next_scanline < cinfo->image_height) {
        const std::size_t y = cinfo->next_scanline;
        const uint8_t* yRow = yPlane + w * y;
        const uint8_t* uRow = uPlane + cw * (y / 2);
        const uint8_t* vRow = vPlane + cw * (y / 2);
        // libjpeg wants interleaved full-size rows, so each chroma sample is repeated over a 2x2
        // block; the encoder reduces it again.
        for (std::size_t x = 0; x < w; ++x) {
            job->row[3 * x] = yRow[x];
            job->row[3 * x + 1] = uRow[x / 2];
            job->row[3 * x + 2] = vRow[x / 2];
        }
        JSAMPROW rows[1] = {job->row.data()};
        jpeg_write_scanlines(cinfo, rows, 1);
    }
    // Writes out the remaining data and stores the final buffer and size in job->mem and
    // job->memSize.
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

}  // namespace

int yuv420p_to_jpeg(std::string path, uint8_t* picture, int width, int height, int quality) {
    if (path.empty()) {
        KIV_LOG(0, "strJpegPath is empty!");
        return -1;
    }
    if (width <= 0 || height <= 0) {
        KIV_LOG(0, "image_width == 0 || image_height == 0");
        return -1;
    }
    if (!picture) {
        KIV_LOG(0, "yuv420p_to_jpeg picture is null!");
        return -1;
    }
    auto job = std::make_unique<JpegJob>();
    // Encoding goes to memory first, so a picture that fails to encode never touches an existing
    // file at path.
    bool ok = Compress(job.get(), picture, width, height, quality);
    int result = -1;
    if (ok) {
        FILE* file = fopen(path.c_str(), "wb");
        if (!file) {
            KIV_LOG(0, "yuv420p_to_jpeg open %s failed, errno:%d", path.c_str(), errno);
        } else {
            bool written = fwrite(job->mem, 1, job->memSize, file) == job->memSize;
            // fclose flushes buffered bytes, so a full disk may show only here.
            if (fclose(file) != 0) written = false;
            if (written) {
                result = 0;
            } else {
                KIV_LOG(0, "yuv420p_to_jpeg write %s failed", path.c_str());
            }
        }
    }
    free(job->mem);
    return result;
}

int make_aac_header(uint8_t* out, int id, int layer, int profile, int sampleRate, int channels, int rawLength) {
    // The 13-bit frame length counts the header too: longer frames would be cut to a wrong one.
    if (!out || rawLength < 0 || rawLength > kMaxAdtsRawLength) {
        KIV_LOG(0, "make_aac_header paramenters error!");
        return -1;
    }
    int rateIndex = 1;
    for (int i = 0; i < static_cast<int>(std::size(kAdtsSampleRates)); ++i) {
        if (kAdtsSampleRates[i] == sampleRate) {
            rateIndex = i;
            break;
        }
    }
    // The check above caps the sum at 8191, so the mask cuts nothing. A raw length of 100 gives
    // 107: out[4] becomes 13 and out[5] 0x7F.
    const unsigned length = static_cast<unsigned>(rawLength + 7) & 0x1FFF;
    const unsigned ch = static_cast<unsigned>(channels) & 7;
    std::memset(out, 0, 7);
    out[0] = 0xFF;                                                                        // sync word 11..4
    out[1] = static_cast<uint8_t>(0xF0 | ((id & 1) << 3) | ((layer & 3) << 1) | 1);       // sync 3..0, id, layer, no CRC
    out[2] = static_cast<uint8_t>(((profile & 3) << 6) | ((rateIndex & 15) << 2) | (ch >> 2));  // profile, rate, ch 2
    out[3] = static_cast<uint8_t>(((ch & 3) << 6) | ((length >> 11) & 3));                // ch 1..0, flags 0, length 12..11
    out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);                                  // length 10..3
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);                            // length 2..0, fullness 10..6
    out[6] = 0xFC;                                                                        // fullness 5..0, one raw block
    return 0;
}

namespace {

bool HasData(const std::shared_ptr<CKIVDataBuffer>& b) { return b && b->m_pData && b->m_iSize > 0; }

// Bytes past the end of a shorter input stay unchanged, as if it were padded with zeros. `out`
// must hold at least len bytes.
void XorInto(CKIVDataBuffer& out, const CKIVDataBuffer& in, int len) {
    const int n = std::min(len, in.m_iSize);
    for (int i = 0; i < n; ++i) out.m_pData[i] ^= in.m_pData[i];
}

}  // namespace

std::shared_ptr<CKIVDataBuffer> XorBuffers2(std::shared_ptr<CKIVDataBuffer> a, std::shared_ptr<CKIVDataBuffer> b,
                                            int len) {
    if (!HasData(a) || !HasData(b) || len <= 0) return nullptr;
    // The copy below reads len bytes, so it must come from the longer input. With sizes 3 and 5
    // and len 5, b is copied and a changes the first 3 bytes.
    const CKIVDataBuffer& larger = b->m_iSize > a->m_iSize ? *b : *a;
    const CKIVDataBuffer& other = &larger == a.get() ? *b : *a;
    if (larger.m_iSize < len) return nullptr;
    auto out = std::make_shared<CKIVDataBuffer>(len);
    if (!out->m_pData) return nullptr;
    std::memcpy(out->m_pData, larger.m_pData, static_cast<std::size_t>(len));
    XorInto(*out, other, len);
    return out;
}

std::shared_ptr<CKIVDataBuffer> XorBuffers3(std::shared_ptr<CKIVDataBuffer> a, std::shared_ptr<CKIVDataBuffer> b,
                                            std::shared_ptr<CKIVDataBuffer> c, int len) {
    if (!HasData(a) || !HasData(b) || !HasData(c) || len <= 0) return nullptr;
    if (std::max({a->m_iSize, b->m_iSize, c->m_iSize}) < len) return nullptr;
    auto out = std::make_shared<CKIVDataBuffer>(len);
    if (!out->m_pData) return nullptr;
    // XOR with zero keeps a value, so all three inputs can be folded in alike, in any order and
    // length.
    std::memset(out->m_pData, 0, static_cast<std::size_t>(len));
    for (const auto* in : {a.get(), b.get(), c.get()}) XorInto(*out, *in, len);
    return out;
}

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The steady clock ignores wall-clock changes. Take elapsed time by unsigned subtraction, which
// survives the wrap: from 4294967290 to 5 is 11.
unsigned GetTickCountMs() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

int GetProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure; the result is at least 1.
    return n > 0 ? static_cast<int>(n) : 1;
}

int GetAverageAmplitude(short* samples, int count) {
    if (!samples || count <= 0) return -1;
    // |-32768| times a long block overflows 32 bits.
    long long sum = 0;
    // Widening to int first lets -32768 become 32768. The mean is thus never negative and cannot
    // be confused with the -1 for bad input.
    for (int i = 0; i < count; ++i) sum += std::abs(static_cast<int>(samples[i]));
    return static_cast<int>(sum / count);
}

unsigned ReadBE32(const char* p) {
    if (!p) return 0;
    // Unsigned bytes keep values from 0x80 up from being sign-extended into the higher bytes. The
    // caller must supply four readable bytes; 00 01 00 02 gives 65538.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
           (static_cast<unsigned>(b[2]) << 8) | b[3];
}

}  // namespace KIVUtility

std::string JsonToString(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

void PrintJsonTable(Json::Value value) {
    // The JSON text already ends in a newline, so a blank line follows it.
    printf("table = %s\n", JsonToString(value).c_str());
}
