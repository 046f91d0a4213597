/*
 * Turns UTC timestamps into fixed-width text whose byte order is time order, and computes that
 * text for a moment a given span before a server's timestamp. ServerTimeBefore relies on
 * SortableTime to check the shape, then cuts the fields out at fixed positions and writes its
 * result in the same layout, so texts from both can be compared directly. SortableTime checks the
 * shape only; calendar and clock ranges are checked in ServerTimeBefore.
 */
#include "installer/deploy/cluster_time.h"

#include <algorithm>
#include <cstdio>

namespace installer {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, and at most nine of them, which always fit in an int.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

std::string SortableTime(std::string_view text) {
  // Seconds and microseconds fields mix in one event (lastTimestamp,
  // eventTime), so the texts compare only once the fraction has a fixed width.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return "";
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(text[i]) : text[i] != kShape[i]) return "";
  }
  std::string_view fraction = text.substr(kShape.size(), text.size() - kShape.size() - 1);
  if (!fraction.empty()) {
    // Ten characters are the dot and nine digits; a dot with no digit after it is refused.
    if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 10) return "";
    fraction.remove_prefix(1);
    if (!std::all_of(fraction.begin(), fraction.end(), isDigit)) return "";
  }
  std::string sortable(text.substr(0, kShape.size()));
  sortable += '.';
  sortable += fraction;
  // "22.5Z" ends as "22.500000000", and "22Z" as "22.000000000".
  sortable.append(9 - fraction.size(), '0');
  return sortable;
}

support::Result<std::string> ServerTimeBefore(std::string_view server_time, std::chrono::nanoseconds elapsed) {
  using namespace std::chrono;
  const std::string sortable = SortableTime(server_time);
  if (sortable.empty()) return support::Error("not a time in UTC: " + std::string(server_time));
  const std::string_view s = sortable;
  const year_month_day date{year(number(s.substr(0, 4))), month(static_cast<unsigned>(number(s.substr(5, 2)))),
                            day(static_cast<unsigned>(number(s.substr(8, 2))))};
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!date.ok() || number(s.substr(11, 2)) > 23 || number(s.substr(14, 2)) > 59 || number(s.substr(17, 2)) > 60) {
    return support::Error("not a time in UTC: " + std::string(server_time));
  }
  const sys_time<nanoseconds> stamped = sys_days(date) + hours(number(s.substr(11, 2))) +
                                        minutes(number(s.substr(14, 2))) + seconds(number(s.substr(17, 2))) +
                                        nanoseconds(number(s.substr(20, 9)));
  const sys_time<nanoseconds> before = stamped - elapsed;
  // Rounding down keeps the time of day non-negative: 00:00:10 less 30 seconds becomes 23:59:40 on
  // the previous day.
  const sys_days day_before = floor<days>(before);
  const year_month_day when{day_before};
  const hh_mm_ss<nanoseconds> clock{before - day_before};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09lld", static_cast<int>(when.year()),
                static_cast<unsigned>(when.month()), static_cast<unsigned>(when.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return std::string(text);
}

}  // namespace installer
