// The registry's key and value names: how a path splits into levels, how names
// fold for comparison, and the limits of their lengths and of the tree's depth.
// For the registry's own files only (registry*.cpp).
#pragma once

#include "platform/base/types.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Platform::RegistryDetail {

// The limits of names and paths, in UTF-16 code units as Windows counts them.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxKeyDepth = 512; // levels below a top key

// Names are found by their folded form and keep the case they were made with.
std::string Fold(std::string_view name);

// The levels of a key path; empty levels (doubled or trailing "\") are skipped.
std::vector<std::string_view> SplitPath(std::string_view path);

// 87 for a key path with a level longer than a key name may be.
DWORD CheckKeyNames(const std::vector<std::string_view>& parts);

// 1010 for a key that would lie deeper than the tree may grow.
DWORD CheckKeyDepth(std::size_t baseDepth, const std::vector<std::string_view>& parts);

// 87 for a value name longer than a value name may be.
DWORD CheckValueName(std::string_view name);

} // namespace Platform::RegistryDetail
