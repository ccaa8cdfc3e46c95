// The one place for the system's built-in settings. Values here are never
// printed, logged or put into a message unless they are meant for users
// (the support address).
#pragma once

namespace tovarin::settings {

// Where users are told to turn for help in failure messages.
inline constexpr const char* support_address = "support@tovarin.invalid";

// Scrambles the model texts of every model class. Fixed for good: texts
// written under one key do not load under another.
inline constexpr const char* model_text_key = "-ThD0pZ96y2N32/(x{i{EPIp0KM#&yI]_A?c";

// A `verbose` value that also prints internal sizes.
inline constexpr long debug_level = 61740385;

}  // namespace tovarin::settings
