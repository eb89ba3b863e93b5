/*
 * Checks how playlist text becomes a list of segments and how a segment URL becomes a local file
 * name. The parameterized test hands each text to HlsM3u8Parser together with the playlist's own
 * URL, then compares the return value, resolved URLs, durations, target duration and variant.
 * Separate tests cover parsing under another locale and CHLSDownloader::LocalName, which answers
 * an empty string for a URL that gives no acceptable name.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "framework/HLSDownloader.h"
#include "framework/HlsM3u8Parser.h"

namespace {

// Input and expected output of one parse: segments pairs each resolved URL with its duration in
// seconds, and variant stays empty unless the text is a master playlist.
struct ParseCase {
    const char* name;
    const char* base;
    const char* text;
    int result;
    std::vector<std::pair<std::string, double>> segments;
    int targetDuration;
    const char* variant;
};

// GoogleTest finds this function by its name and parameter type and uses it to show a failing case
// by name instead of dumping the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class PlaylistParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PlaylistParse, GivesSegments) {
    const ParseCase& c = GetParam();
    std::vector<ts_object> segments;
    int target = 0;
    std::string variant;
    EXPECT_EQ(HlsM3u8Parser(c.base).ParseM3u8Data(c.text, segments, target, variant), c.result);
    // Stops on a wrong count, because the loop reads both lists by the same index.
    ASSERT_EQ(segments.size(), c.segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].ts_url, c.segments[i].first) << i;
        EXPECT_DOUBLE_EQ(segments[i].duration, c.segments[i].second) << i;
    }
    EXPECT_EQ(target, c.targetDuration);
    EXPECT_EQ(variant, c.variant);
}

// Relative names resolve against the folder, /vod/, and names with a leading slash against the
// host, so a.ts and /top/x.ts end up in different places.
const char* const kBase = "http://127.0.0.1:8000/vod/index.m3u8";

// A duration stays in force until the next one: with a target of 6, q.ts gets 6, r.ts its own 2.5,
// and s.ts, which has none, 2.5 again. The extension is judged without the query, so
// b.aac?name=x.ts is skipped while seg0.ts?token=a/b&e=1 is kept whole. A variant is returned as
// written, not resolved. The names of the cases become test names, which may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaylistParse,
    ::testing::Values(
        ParseCase{"ffmpeg_output", kBase,
                  "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                  "#EXTINF:1.000000,\nindex0.ts\n#EXTINF:0.960000,\nindex1.ts\n#EXT-X-ENDLIST\n",
                  0,
                  {{"http://127.0.0.1:8000/vod/index0.ts", 1.0}, {"http://127.0.0.1:8000/vod/index1.ts", 0.96}},
                  2, ""},
        ParseCase{"crlf_blanks_and_dot_slash", kBase,
                  "#EXTM3U\r\n\r\n  #EXTINF:9.6,title\r\n./a.ts\r\n#EXTINF:9.6\r\n  b.ts  \r\n", 0,
                  {{"http://127.0.0.1:8000/vod/a.ts", 9.6}, {"http://127.0.0.1:8000/vod/b.ts", 9.6}}, 0, ""},
        ParseCase{"root_and_absolute_uris", kBase,
                  "#EXTM3U\n#EXTINF:3,\n/top/x.ts\n#EXTINF:4,\nhttps://cdn.example/y.ts\n", 0,
                  {{"http://127.0.0.1:8000/top/x.ts", 3}, {"https://cdn.example/y.ts", 4}}, 0, ""},
        ParseCase{"query_of_the_playlist_is_no_folder", "http://h/p/list.m3u8?token=1/2", "#EXTM3U\n#EXTINF:1,\ns.ts\n",
                  0, {{"http://h/p/s.ts", 1}}, 0, ""},
        ParseCase{"host_without_path", "http://h", "#EXTM3U\n#EXTINF:1,\ns.ts\n", 0, {{"http://h/s.ts", 1}}, 0, ""},
        ParseCase{"duration_carries_over_and_target_seeds_it", kBase,
                  "#EXTM3U\n#EXT-X-TARGETDURATION:6\nq.ts\n#EXTINF:2.5,\nr.ts\ns.ts\n", 0,
                  {{"http://127.0.0.1:8000/vod/q.ts", 6}, {"http://127.0.0.1:8000/vod/r.ts", 2.5},
                   {"http://127.0.0.1:8000/vod/s.ts", 2.5}},
                  6, ""},
        ParseCase{"other_extensions_skipped", kBase,
                  "#EXTM3U\n#EXTINF:1,\na.aac\n#EXTINF:1,\nb.aac?name=x.ts\n#EXTINF:1,\nc.ts\n", 0,
                  {{"http://127.0.0.1:8000/vod/c.ts", 1}}, 0, ""},
        ParseCase{"signed_segments_keep_their_query", kBase,
                  "#EXTM3U\n#EXTINF:2,\nseg0.ts?token=a/b&e=1\n#EXTINF:2,\nhttps://cdn.example/s/seg1.ts?sig=x\n"
                  "#EXTINF:2,\nseg2.ts#part\n",
                  0,
                  {{"http://127.0.0.1:8000/vod/seg0.ts?token=a/b&e=1", 2},
                   {"https://cdn.example/s/seg1.ts?sig=x", 2},
                   {"http://127.0.0.1:8000/vod/seg2.ts#part", 2}},
                  0, ""},
        ParseCase{"master_playlist_stops_at_variant", kBase,
                  "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1280000\nlow/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2\nhi.m3u8\n",
                  0, {}, 0, "low/index.m3u8"},
        ParseCase{"not_a_playlist", kBase, "<html>404</html>\n#EXTM3U\n", -1, {}, 0, ""},
        ParseCase{"header_only", kBase, "#EXTM3U", 0, {}, 0, ""},
        ParseCase{"numbers_that_are_not_durations_count_as_zero", kBase,
                  "#EXTM3U\n#EXTINF:inf,\na.ts\n#EXTINF:-4,\nb.ts\n#EXTINF:1e300,\nc.ts\n#EXTINF:,\nd.ts\n", 0,
                  {{"http://127.0.0.1:8000/vod/a.ts", 0}, {"http://127.0.0.1:8000/vod/b.ts", 0},
                   {"http://127.0.0.1:8000/vod/c.ts", 0}, {"http://127.0.0.1:8000/vod/d.ts", 0}},
                  0, ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(PlaylistParse, DurationsDoNotDependOnTheLocale) {
    // A locale with a decimal comma must not turn 9.6 into 9.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    std::vector<ts_object> segments;
    int target = 0;
    std::string variant;
    HlsM3u8Parser(kBase).ParseM3u8Data("#EXTM3U\n#EXTINF:9.6,\na.ts\n", segments, target, variant);
    // The locale applies to the whole process, so it is put back before the checks; a failing
    // ASSERT would return and leave it set for later tests.
    std::setlocale(LC_NUMERIC, "C");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].duration, 9.6);
}

TEST(SegmentLocalName, OnlyPlainFileNamesInsideTheFolder) {
    // Backslashes, a colon and the names . and .. are refused, as they could lead out of the
    // folder on Windows. The sequence %2F is not decoded, so it remains ordinary text within one
    // name.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a/seg0.ts", "seg0.ts"},    {"http://h/..\\..\\evil.ts", ""}, {"http://h/c:evil.ts", ""},
        {"http://h/x/..", ""},                {"http://h/x/.", ""},             {"http://h/x/", ""},
        {"http://h/a%2F..%2Fb.ts", "a%2F..%2Fb.ts"},
        // The query is no part of the name, even when it holds a "/" or a climb.
        {"http://h/a/seg0.ts?token=x/y.ts", "seg0.ts"}, {"http://h/a/seg1.ts?p=..\\..\\x", "seg1.ts"},
        {"http://h/a/?x=seg.ts", ""},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(CHLSDownloader::LocalName(url), name) << url;
}

}  // namespace
