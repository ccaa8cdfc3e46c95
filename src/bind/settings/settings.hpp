// Room bind/settings: the system's built-in settings, in one place. Keys,
// passwords, addresses, limits and the environment variables that may narrow
// them. It stands below every other room, so it builds no message and uses no
// other part of the kit: whoever refuses a setting says why.
//
// Values here are never printed, logged or put into a message unless they are
// meant for users (the support address).
#pragma once
#include "bind/pch.hpp"

namespace tovarin::settings {

// Where users are told to turn for help in failure messages.
inline constexpr const char* support_address = "support@tovarin.invalid";

// Scrambles the model texts of every model class. Fixed for good: texts
// written under one key do not load under another.
inline constexpr const char* model_text_key = "-ThD0pZ96y2N32/(x{i{EPIp0KM#&yI]_A?c";

// Scrambles the prompt example files that the encoder writes and the loaders
// read. Thirty code points (UTF-8 here), one of them above ASCII.
inline constexpr const char* example_file_key = "r7#Lm2@vQ9\u00fc(kT4pW!e6$Zc8^Nh3&u";

// The language model asked when the caller names none.
inline constexpr const char* MODEL_ID = "gemini-2.0-flash-exp";

// A `verbose` value that also prints internal sizes.
inline constexpr long debug_level = 61740385;

// Account requests: the password and initialisation vector handed to the
// utility module's field encryption, and how long one request may take
// before it counts as failed.
inline constexpr const char* request_password = "WobeL3LX3aY1";
inline constexpr unsigned char request_iv[16] = {0xf0, 0x3c, 0x9e, 0x5c, 0x84, 0x09, 0xdb, 0x98,
                                                 0x09, 0x6b, 0xa6, 0x70, 0xe0, 0x1f, 0xa7, 0xc9};
inline constexpr int request_timeout_seconds = 60;
// The environment may shorten that deadline (a number of seconds above 0 and
// up to the default), never lengthen it; anything else leaves the default.
inline constexpr const char* request_deadline_variable = "TOVARIN_REQUEST_DEADLINE_SECONDS";
double request_deadline_seconds();
// The most a server's reply may hold once decoded.
inline constexpr unsigned long reply_size_limit_bytes = 16UL * 1024 * 1024;

// The largest archive member the molecule reader reads: a few hundred bytes
// of bzip2 can expand to far more than any molecule file needs.
inline constexpr long long molecule_member_limit_bytes = 67108864;

// The process that runs report metrics: how long one solution may take
// (wall clock), the CPU seconds allowed on top of that per run, the address
// space and file size a run may use, how long the process may take to start,
// and the most one result or printed output may hold.
inline constexpr int metric_time_limit_seconds = 10;
inline constexpr int metric_cpu_allowance_seconds = 1;
inline constexpr unsigned long long metric_address_space_bytes = 4ULL << 30;
inline constexpr unsigned long long metric_file_size_bytes = 16ULL << 20;
inline constexpr int metric_startup_limit_seconds = 60;
inline constexpr unsigned long long metric_output_cap_bytes = 16ULL << 20;
// What a run may write in all, in bytes and in files, where the host can give
// its scratch a size of its own (elsewhere a run writes nothing).
inline constexpr unsigned long long metric_write_budget_bytes = 64ULL << 20;
inline constexpr unsigned long long metric_write_budget_files = 1024;
// Report metrics run only where the metric process has every layer it needs.
// This variable set to "1", read each time the process starts, lets them run
// with fewer (never without what keeps them from reading or signalling the
// caller); any other value leaves it off.
inline constexpr const char* metric_fewer_layers_variable = "TOVARIN_METRIC_FEWER_LAYERS";
bool metric_fewer_layers_accepted();

// The account key of the solver casebook's models comes from the developer's
// environment; unset, every model gets this placeholder, which no account
// accepts.
inline constexpr const char* casebook_key_variable = "TOVARIN_CASEBOOK_KEY";
inline constexpr const char* casebook_key_placeholder = "casebook-placeholder-not-a-key";
inline constexpr long casebook_key_length = 30;

}  // namespace tovarin::settings
