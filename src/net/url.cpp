/*
 * Splits web addresses with curl's URL parser and masks credentials in free text with a scanner of
 * its own. parse_address keeps a curl handle for the length of the call and reads scheme and host
 * from it through url_part. mask_userinfo does without curl, since its text may hold several
 * addresses among other words: follows_scheme and authority_end find where each one's authority
 * begins and ends.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/handles.hpp"

namespace vesk::net {
namespace {

using Url = std::unique_ptr<CURLU, Closer<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, Closer<curl_free>>;

Result<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    CURLUcode rc = curl_url_get(url, part, &raw, 0);
    // Takes ownership before `rc` is looked at, so every return below frees the string with
    // curl_free.
    CurlText text(raw);
    // A missing host or scheme is an empty string, not an error; callers that need one must test
    // for it.
    if (rc == CURLUE_NO_HOST || rc == CURLUE_NO_SCHEME) return std::string();
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    return std::string(text.get());
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the "://" at `separator` follows a scheme name (a letter, then scheme characters).
bool follows_scheme(std::string_view text, std::size_t separator) {
    std::size_t start = separator;
    while (start > 0 && is_scheme_char(text[start - 1])) --start;
    while (start < separator && !is_letter(text[start])) ++start;
    return start < separator;
}

// The authority ends where the path, query or fragment starts, or where the address ends
// inside a longer text.
std::size_t authority_end(std::string_view text, std::size_t start) {
    constexpr std::string_view kStops = "/?#\\ \t\r\n\"'<>";
    std::size_t end = text.find_first_of(kStops, start);
    return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

Result<WebAddress> parse_address(const std::string& text) {
    Url url(curl_url());
    if (!url) return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    // The flag admits schemes this libcurl cannot transfer. No default scheme is asked for, so
    // text without one fails here.
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!scheme) return std::unexpected(scheme.error());
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host) return std::unexpected(host.error());
    return WebAddress{std::move(*scheme), std::move(*host)};
}

std::string mask_userinfo(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
         sep = text.find("://", sep + 3)) {
        if (!follows_scheme(text, sep)) continue;
        std::size_t start = sep + 3;
        std::size_t end = authority_end(text, start);
        // The last "@" separates the user information: a password may hold an unencoded "@".
        std::size_t at = text.substr(start, end - start).rfind('@');
        // Nothing stands before an "@" at 0, so there is nothing to hide.
        if (at == std::string_view::npos || at == 0) continue;
        out.append(text.substr(copied, start - copied));
        out.append("***");
        copied = start + at;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace vesk::net
