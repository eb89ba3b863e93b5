// Feeds arbitrary text to the HLS playlist parser, under several playlist URLs, and checks that
// every segment's local file name is a plain name inside the play's folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/HLSDownloader.h"
#include "framework/HlsM3u8Parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kBases[] = {"http://h/a/b.m3u8?x=1", "https://h", "http://h/"};
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* base : kBases) {
        std::vector<ts_object> segments;
        int target = 0;
        std::string variant;
        HlsM3u8Parser(base).ParseM3u8Data(text, segments, target, variant);
        long long total = 0;
        for (const ts_object& ts : segments) {
            total += static_cast<long long>(ts.duration * 1000);
            const std::string name = CHLSDownloader::LocalName(ts.ts_url);
            // No folder, no climb, no query (a token) in a name that reaches the disk.
            if (name.find_first_of("/\\:?#") != std::string::npos || name == "." || name == "..") std::abort();
        }
        (void)total;
    }
    return 0;
}
