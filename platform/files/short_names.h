// NT name rules: case folding, the 8.3 form, and short (8.3) names made in
// the NTFS manner for long names.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// NT compares names without regard to case; folding is ASCII upper case
// (names are 8-bit strings; bytes 0x80 and above compare as they are).
inline char fold_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string fold_name(std::string_view name);
bool names_equal_nocase(std::string_view a, std::string_view b);

// True when `name` is a valid 8.3 name in any case: a base of 1 to 8 and an
// optional extension of 1 to 3 characters after a single dot, every
// character a letter, a digit or one of $%'-_@~`!(){}^#&. Such a name needs
// no separate short name.
bool is_valid_83_name(std::string_view name);

// Makes the short name of `long_name` as NTFS does: upper case, blanks and
// extra dots dropped, characters that 8.3 names forbid replaced by '_', up
// to six characters of the base, "~N" and up to three characters of the
// extension (LONGFI~1.TXT). After ~4 the base becomes two characters and a
// four-digit hash of the long name (LO1A2B~1.TXT). `taken` says whether a
// candidate (upper case) already names something in the directory; the
// first candidate not taken is returned. Empty only when every candidate up
// to ~999999 is taken.
std::string generate_short_name(std::string_view long_name, const std::function<bool(const std::string&)>& taken);

}  // namespace platform
