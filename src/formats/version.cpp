#include "formats/version.hpp"

namespace vesk::formats {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int sign(int n) { return (n > 0) - (n < 0); }

// The run of digits at the start of `text`, without its leading zeros; `text` moves past it.
std::string_view take_number(std::string_view& text) {
    std::size_t end = 0;
    while (end < text.size() && is_digit(text[end])) ++end;
    std::string_view number = text.substr(0, end);
    text.remove_prefix(end);
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    return number;
}

int compare_natural(std::string_view a, std::string_view b) {
    const std::string_view whole_a = a;
    const std::string_view whole_b = b;
    while (!a.empty() && !b.empty()) {
        if (is_digit(a.front()) && is_digit(b.front())) {
            const std::string_view x = take_number(a);
            const std::string_view y = take_number(b);
            // Without leading zeros the longer run is the greater number.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (const int c = x.compare(y); c != 0) return sign(c);
            continue;
        }
        const auto x = static_cast<unsigned char>(a.front());
        const auto y = static_cast<unsigned char>(b.front());
        if (x != y) return x < y ? -1 : 1;
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    if (a.size() != b.size()) return a.empty() ? -1 : 1;
    // "1.01" and "1.1" name the same numbers: the bytes keep the order total.
    return sign(whole_a.compare(whole_b));
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b, VersionOrder order) {
    if (order == VersionOrder::natural) return compare_natural(a, b);
    return sign(a.compare(b));
}

bool is_upgrade(std::string_view installed, std::string_view available, VersionOrder order) {
    if (order == VersionOrder::natural) return compare_natural(available, installed) > 0;
    return available != installed;
}

}  // namespace vesk::formats
