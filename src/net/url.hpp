#pragma once
// Web addresses: checking them with curl's parser and printing them without secrets.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::net {

struct WebAddress {
    std::string scheme;  // lower case
    std::string host;
};

/// The scheme and host of the absolute address `text`, any scheme; fails with the parser's text.
Result<WebAddress> parse_address(const std::string& text);

/// `text` with the user information of every web address in it shown as "***"; the rest unchanged.
std::string mask_userinfo(std::string_view text);

}  // namespace vesk::net
