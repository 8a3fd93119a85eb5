// Day numbers: the in-memory form of dates and date-times. A day number is a
// double counting days since 30 December 1899, its fraction being the time of
// day. For negative day numbers the fraction still counts forward from the
// date's midnight in absolute value (-1.25 is 29 December 1899, 06:00).
//
// Timestamps split a day number into whole days since 1 January 0001 (day 1)
// and milliseconds since midnight; that is what FoxPro date-times and dBase VII
// timestamps are built from.
#pragma once

#include <cstdint>

namespace rtl {

using TDateTime = double;

constexpr int32_t kDateDelta = 693594; // days from 0001-01-01 (day 1) to 1899-12-30
constexpr int64_t kMSecsPerDay = 86400000;

struct TTimeStamp {
    int32_t Time; // milliseconds since midnight
    int32_t Date; // days since 1 January 0001, counted from 1
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
// False when the date is outside 0001-01-01 .. 9999-12-31 or not a calendar date.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
// Decodes the date part; the date of day numbers beyond the calendar's range is 0-0-0.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);

TTimeStamp DateTimeToTimeStamp(TDateTime value);
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// Date and time parts put together, with the sign rule above.
TDateTime ComposeDateTime(double date, double time);

// Local clock.
TDateTime Now();
TDateTime Date();
void LocalDate(int& year, int& month, int& day);

} // namespace rtl
