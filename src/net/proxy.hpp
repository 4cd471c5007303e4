#pragma once
// Which proxy a request goes through, from the environment.

#include <functional>
#include <string>

namespace vesk::net {

struct ProxySettings {
    std::string proxy;     // address of the proxy; empty: connect directly
    std::string no_proxy;  // comma-separated host patterns that bypass the proxy
};

/// Looks up one environment variable; null when it is not set (as ::getenv does).
using EnvLookup = std::function<const char*(const char*)>;

/// The first usable proxy of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
/// http_proxy and the bypass list of NO_PROXY, else no_proxy, as `lookup` sees them; never fails.
ProxySettings select_proxy(const EnvLookup& lookup);

}  // namespace vesk::net
