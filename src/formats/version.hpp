#pragma once
// How version texts are ordered: byte by byte (the default), or with runs of digits compared
// as numbers, as the VersionOrder setting chooses.

#include <string_view>

namespace vesk::formats {

enum class VersionOrder { text, natural };

/// Below zero, zero or above zero as `a` comes before, equals or comes after `b`. Under
/// `text` the bytes are compared; under `natural` a run of digits is compared with a run of
/// digits as a number (1.9 before 1.10, 007 equal to 7), other bytes as bytes, a text that
/// runs out first comes first, and texts equal so far are ordered by their bytes.
int compare_versions(std::string_view a, std::string_view b, VersionOrder order);

/// Whether `available` replaces `installed` on upgrade: under `text` any other version does,
/// under `natural` only a later one.
bool is_upgrade(std::string_view installed, std::string_view available, VersionOrder order);

}  // namespace vesk::formats
