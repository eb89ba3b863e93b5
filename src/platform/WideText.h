// UTF-16 texts of the platform calls to and from the "ANSI code page" (UTF-8 here).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/WinTypes.h"

// An unpaired surrogate becomes U+FFFD.
std::string WideToAnsi(std::u16string_view text);
std::u16string AnsiToWide(std::string_view text);
// Copies into a buffer of `capacity` characters, cut to fit, always NUL-terminated (never
// splitting a surrogate pair); nothing for a zero capacity.
void CopyWide(WCHAR* buffer, std::size_t capacity, std::u16string_view text);
// Length of a NUL-terminated text; 0 for null.
std::size_t WideLength(const WCHAR* text);
