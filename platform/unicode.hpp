#pragma once
// Unicode properties the account rules ask for, from the platform's own
// tables (ICU natively, the system's character-type and case-mapping calls
// on Windows) rather than tables of ours.
#include <string>
#include <string_view>

namespace platform {

// The general category is a letter (L*) or a number (N*).
bool is_letter_or_number(char32_t c);
// The Alphabetic property, or the categories Nd, Nl or No.
bool is_alphabetic_or_number(char32_t c);
// The full lower-case mapping of a whole UTF-8 text, special casing included
// (a final capital sigma becomes the final form, a capital dotted I becomes
// "i" and a combining dot above). Invalid UTF-8 bytes pass through as they
// are.
std::string full_lower(std::string_view utf8);

}  // namespace platform
