#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "support/error.h"

namespace installer {

// The sortable form of an RFC 3339 time in UTC as the cluster writes it
// ("2026-12-16T11:54:22Z", or with up to nine digits of fraction):
// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnn", which compares as the times do; "" for
// anything else.
std::string SortableTime(std::string_view text);

// The sortable time `elapsed` before `server_time`, a time the API server
// stamped; an error when `server_time` is not one.
support::Result<std::string> ServerTimeBefore(std::string_view server_time, std::chrono::nanoseconds elapsed);

}  // namespace installer
