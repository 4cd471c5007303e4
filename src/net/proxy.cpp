#include "net/proxy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "net/url.hpp"

namespace vesk::net {
namespace {

constexpr std::array<const char*, 6> kProxyVariables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                        "https_proxy", "HTTP_PROXY", "http_proxy"};

// The schemes curl can talk to as a proxy; any other would fail every request.
constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

// The proxy address `value` names, with "http://" supplied when it has no scheme, or nothing
// when it is not an address with a host of a proxy scheme.
std::optional<std::string> usable_proxy(std::string_view value) {
    std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    std::string address(value);
    if (address.find("://") == std::string::npos) address.insert(0, "http://");
    auto parsed = parse_address(address);
    if (!parsed || parsed->host.empty()) return std::nullopt;
    if (std::ranges::find(kProxySchemes, parsed->scheme) == kProxySchemes.end()) {
        return std::nullopt;
    }
    return address;
}

}  // namespace

ProxySettings select_proxy(const EnvLookup& lookup) {
    ProxySettings settings;
    for (const char* name : kProxyVariables) {
        const char* value = lookup(name);
        if (value == nullptr) continue;
        if (auto proxy = usable_proxy(value)) {
            settings.proxy = std::move(*proxy);
            break;
        }
    }
    const char* no_proxy = lookup("NO_PROXY");
    if (no_proxy == nullptr) no_proxy = lookup("no_proxy");
    if (no_proxy != nullptr) settings.no_proxy = no_proxy;
    return settings;
}

}  // namespace vesk::net
