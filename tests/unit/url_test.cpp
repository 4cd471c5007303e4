#include "net/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "net/proxy.hpp"

namespace vesk::net {
namespace {

TEST(MaskUserinfo, HidesUserInformationOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:pw@mirror.example/core/index.json",
         "http://***@mirror.example/core/index.json"},
        {"https://token@mirror.example", "https://***@mirror.example"},
        {"HTTPS://u:p@mirror.example:8443/x", "HTTPS://***@mirror.example:8443/x"},
        // A password may hold an unencoded "@": everything up to the last one is hidden.
        {"http://u:p@ss@host:8080/x", "http://***@host:8080/x"},
        {"http://mirror.example/core/index.json", "http://mirror.example/core/index.json"},
        {"http://mirror.example/pkg@1.0.tar.zst", "http://mirror.example/pkg@1.0.tar.zst"},
        {"http://mirror.example?who=a@b", "http://mirror.example?who=a@b"},
        {"http://mirror.example#a@b", "http://mirror.example#a@b"},
        {"http://@mirror.example/", "http://@mirror.example/"},
        {"not a web address", "not a web address"},
        {"user@host:/path", "user@host:/path"},
        {"://user@host/", "://user@host/"},
        {"", ""},
        {"from http://a:b@h/x and https://c@d/y.", "from http://***@h/x and https://***@d/y."},
        {"(see ftp://me@files.example)", "(see ftp://***@files.example)"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(mask_userinfo(text), expected) << text;
}

TEST(ParseAddress, GivesSchemeAndHostOrTheParsersText) {
    auto address = parse_address("HTTPS://Mirror.Example:8443/core/index.json");
    ASSERT_TRUE(address) << address.error().message;
    EXPECT_EQ(address->scheme, "https");
    EXPECT_EQ(address->host, "Mirror.Example");
    EXPECT_EQ(parse_address("ftp://files.example/a")->scheme, "ftp");
    for (const char* bad : {"", "index.json", "http://", "http://exa mple/"}) {
        auto parsed = parse_address(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_FALSE(parsed.error().message.empty());
    }
}

struct ProxyCase {
    std::map<std::string, std::string> env;
    ProxySettings expected;
};

TEST(SelectProxy, TakesTheFirstUsableVariable) {
    const ProxyCase cases[] = {
        {{}, {"", ""}},
        {{{"http_proxy", "http://p:3128"}}, {"http://p:3128", ""}},
        {{{"HTTP_PROXY", "p:3128"}}, {"http://p:3128", ""}},
        {{{"HTTPS_PROXY", "https://user:pw@p:443"}}, {"https://user:pw@p:443", ""}},
        {{{"all_proxy", "socks5h://s:1080"}}, {"socks5h://s:1080", ""}},
        // Order: ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy.
        {{{"ALL_PROXY", "a:1"}, {"all_proxy", "b:2"}, {"HTTPS_PROXY", "c:3"}}, {"http://a:1", ""}},
        {{{"all_proxy", "b:2"}, {"HTTPS_PROXY", "c:3"}}, {"http://b:2", ""}},
        {{{"HTTPS_PROXY", "c:3"}, {"https_proxy", "d:4"}, {"HTTP_PROXY", "e:5"}},
         {"http://c:3", ""}},
        {{{"https_proxy", "d:4"}, {"HTTP_PROXY", "e:5"}}, {"http://d:4", ""}},
        {{{"HTTP_PROXY", "e:5"}, {"http_proxy", "f:6"}}, {"http://e:5", ""}},
        // Unusable values are passed over.
        {{{"ALL_PROXY", ""}, {"HTTP_PROXY", "e:5"}}, {"http://e:5", ""}},
        {{{"ALL_PROXY", "  "}, {"HTTP_PROXY", "e:5"}}, {"http://e:5", ""}},
        {{{"ALL_PROXY", "http://exa mple:1"}, {"HTTP_PROXY", "e:5"}}, {"http://e:5", ""}},
        {{{"ALL_PROXY", "http://:3128"}, {"HTTP_PROXY", "e:5"}}, {"http://e:5", ""}},
        {{{"ALL_PROXY", "ftp://f:21"}, {"HTTP_PROXY", "e:5"}}, {"http://e:5", ""}},
        {{{"ALL_PROXY", "::"}}, {"", ""}},
        // Bypass list: NO_PROXY when set, even empty; else no_proxy.
        {{{"NO_PROXY", "a.example,.b.example"}, {"no_proxy", "c"}}, {"", "a.example,.b.example"}},
        {{{"no_proxy", "c"}, {"HTTP_PROXY", "e:5"}}, {"http://e:5", "c"}},
        {{{"NO_PROXY", ""}, {"no_proxy", "c"}}, {"", ""}},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        ProxySettings got = select_proxy(lookup);
        std::string env_text;
        for (const auto& [name, value] : c.env) env_text += name + "=" + value + " ";
        EXPECT_EQ(got.proxy, c.expected.proxy) << env_text;
        EXPECT_EQ(got.no_proxy, c.expected.no_proxy) << env_text;
    }
}

}  // namespace
}  // namespace vesk::net
