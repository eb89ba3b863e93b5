#include "framework/HlsM3u8Parser.h"

#include <algorithm>
#include <charconv>

#include "common/KIVLog.h"
#include "common/KIVUtility.h"

namespace {

// Newline, carriage return and blank off both ends (tabs stay).
std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlank = "\n\r ";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The number at the start of `text`, locale-independent; 0 when there is none.
template <class T>
T LeadingNumber(std::string_view text) {
    T value{};
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// A segment duration in seconds: what is not a number of 0 up to a million seconds ("inf", "-1",
// "1e300") counts as 0, so that the sums in milliseconds stay well defined.
double SegmentSeconds(std::string_view text) {
    const double seconds = LeadingNumber<double>(text);
    return seconds >= 0 && seconds <= 1e6 ? seconds : 0;
}

}  // namespace

std::string_view HlsM3u8Parser::WithoutQuery(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

std::string HlsM3u8Parser::Resolve(const std::string& uri) const {
    if (StartsWith(uri, "http://") || StartsWith(uri, "https://")) return uri;
    const std::string& base = m_strPlaylistUrl;
    const size_t schemeEnd = base.find("://");
    const size_t hostStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    // The query and fragment of the playlist's URL are no part of its folder.
    const size_t pathEnd = std::min(base.find('?', hostStart), base.find('#', hostStart));
    const std::string noQuery = base.substr(0, pathEnd);
    const size_t pathStart = noQuery.find('/', hostStart);
    if (!uri.empty() && uri[0] == '/') {
        return (pathStart == std::string::npos ? noQuery : noQuery.substr(0, pathStart)) + uri;
    }
    if (pathStart == std::string::npos) return noQuery + "/" + uri;
    return noQuery.substr(0, noQuery.rfind('/') + 1) + uri;
}

int HlsM3u8Parser::ParseM3u8Data(const std::string& text, std::vector<ts_object>& segments, int& targetDuration,
                                 std::string& variantUri) const {
    constexpr std::string_view kHeader = "#EXTM3U";
    constexpr std::string_view kTargetDuration = "#EXT-X-TARGETDURATION:";
    constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF:";
    constexpr std::string_view kExtInf = "#EXTINF:";
    std::string_view rest(text);
    if (!StartsWith(rest, kHeader)) return -1;
    rest = Trim(rest.substr(kHeader.size()));
    double duration = 0;
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, newline));
        rest = newline == std::string_view::npos ? std::string_view{} : Trim(rest.substr(newline + 1));
        if (StartsWith(line, kTargetDuration)) {
            targetDuration = LeadingNumber<int>(Trim(line.substr(kTargetDuration.size())));
            duration = std::clamp<double>(targetDuration, 0, 1e6);
        } else if (StartsWith(line, kStreamInf)) {
            variantUri = std::string(Trim(rest.substr(0, rest.find('\n'))));
            return 0;
        } else if (StartsWith(line, kExtInf)) {
            duration = SegmentSeconds(Trim(line.substr(kExtInf.size())));
        } else if (StartsWith(line, "#")) {
            // Every other tag (media sequence, end list, key, discontinuity, ...) has no effect.
        } else {
            std::string uri(line);
            if (StartsWith(uri, "./")) uri.erase(0, 2);
            const std::string url = Resolve(uri);
            // Signed playlists carry a query on every segment; the URL keeps it for the fetch.
            if (EndsWith(WithoutQuery(url), ".ts")) {
                segments.push_back({url, duration});
            } else {
                KIV_LOG(1, "HlsM3u8Parser::ParseM3u8Data ts_object.ts_url = %s!!!", KIVUtility::UrlForLog(url).c_str());
            }
        }
    }
    return 0;
}
