// The subset of the HLS playlist format that VOD playback understands: one media playlist of
// ".ts" segments (a query after the name, as signed playlists write, is kept in the URL). Text in, segments out; no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One segment: its absolute URL and its duration in seconds.
struct ts_object {
    std::string ts_url;
    double duration = 0;
};

class HlsM3u8Parser {
public:
    // `playlistUrl` is the URL the playlist was fetched from; relative segment URIs resolve
    // against it.
    explicit HlsM3u8Parser(std::string playlistUrl) : m_strPlaylistUrl(std::move(playlistUrl)) {}

    // Appends the playlist's segments to `segments`. A master playlist stops at its first
    // "#EXT-X-STREAM-INF:" and hands out the variant's URI, which is not followed. 0, or -1 for
    // a text that is not a playlist.
    int ParseM3u8Data(const std::string& text, std::vector<ts_object>& segments, int& targetDuration,
                      std::string& variantUri) const;

    // `uri` made absolute against the playlist URL: a URI with its own http(s) scheme stays, one
    // beginning with "/" goes to the server's root, any other to the playlist's folder.
    std::string Resolve(const std::string& uri) const;

    // A URL without its query and fragment: what names the resource, so "seg0.ts?token=..." is a
    // ".ts" segment whose file is "seg0.ts".
    static std::string_view WithoutQuery(std::string_view url);

private:
    std::string m_strPlaylistUrl;
};
