#include "platform/rtl/rtl_dateutils.h"

#include <cmath>
#include <ctime>
#include <sys/time.h>

namespace rtl {

namespace {
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
// Days of the year before the first of each month: every date field read
// goes through TryEncodeDate, so the sum is not taken month by month.
constexpr int kDaysBefore[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
// Day numbers of 0001-01-01 and 9999-12-31: outside this range nothing decodes.
// Times of day count away from zero below 0, so 0001-01-01 18:00 is -693593.75.
constexpr double kMinDateTime = -693593.0;
constexpr double kMaxDateTime = 2958466.0;
} // namespace

bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
    return kMonthDays[IsLeapYear(year)][month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    const int leap = IsLeapYear(year);
    if (day > kMonthDays[leap][month - 1]) return false;
    int d = day + kDaysBefore[leap][month - 1];
    int y = year - 1;
    int64_t days = int64_t(y) * 365 + y / 4 - y / 100 + y / 400 + d - kDateDelta;
    result = static_cast<double>(days);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
    if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
        msec < 0 || msec >= 1000)
        return false;
    result = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / kMSecsPerDay;
    return true;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    year = month = day = 0;
    if (!std::isfinite(value) || value <= kMinDateTime - 1.0 || value >= kMaxDateTime) return;
    TTimeStamp ts = DateTimeToTimeStamp(value);
    int64_t t = ts.Date;
    if (t <= 0) return;
    // Gregorian decomposition of a day count from 0001-01-01 (day 1).
    constexpr int d1 = 365, d4 = d1 * 4 + 1, d100 = d4 * 25 - 1, d400 = d100 * 4 + 1;
    --t;
    int y = 1;
    y += static_cast<int>(t / d400) * 400;
    t %= d400;
    int64_t i = t / d100, dd = t % d100;
    if (i == 4) {
        --i;
        dd += d100;
    }
    y += static_cast<int>(i) * 100;
    i = dd / d4;
    dd %= d4;
    y += static_cast<int>(i) * 4;
    i = dd / d1;
    dd %= d1;
    if (i == 4) {
        --i;
        dd += d1;
    }
    y += static_cast<int>(i);
    const int* table = kMonthDays[IsLeapYear(y)];
    int m = 0;
    while (dd >= table[m]) {
        dd -= table[m];
        ++m;
    }
    year = y;
    month = m + 1;
    day = static_cast<int>(dd) + 1;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
    hour = minute = second = msec = 0;
    if (!std::isfinite(value) || std::fabs(value) > 1e10) return;
    int32_t t = DateTimeToTimeStamp(value).Time;
    hour = t / 3600000;
    t %= 3600000;
    minute = t / 60000;
    t %= 60000;
    second = t / 1000;
    msec = t % 1000;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
    // Round to whole milliseconds first, so that 23:59:59.9996 becomes the next
    // day rather than a time of 86 400 000 ms.
    TTimeStamp ts{0, 0};
    if (!std::isfinite(value) || std::fabs(value) > 1e10) return ts;
    int64_t total = static_cast<int64_t>(std::llround(std::fabs(value) * kMSecsPerDay));
    int64_t days = total / kMSecsPerDay;
    if (value < 0) days = -days;
    ts.Date = static_cast<int32_t>(kDateDelta + days);
    ts.Time = static_cast<int32_t>(total % kMSecsPerDay);
    return ts;
}

TDateTime ComposeDateTime(double date, double time) {
    double t = std::fabs(time - std::trunc(time));
    return date < 0 ? date - t : date + t;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
    return ComposeDateTime(static_cast<double>(ts.Date) - kDateDelta,
                           static_cast<double>(ts.Time) / kMSecsPerDay);
}

TDateTime Now() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    std::time_t secs = tv.tv_sec;
    std::tm lt{};
    localtime_r(&secs, &lt);
    TDateTime d = 0, t = 0;
    TryEncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, d);
    TryEncodeTime(lt.tm_hour, lt.tm_min, lt.tm_sec > 59 ? 59 : lt.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000), t);
    return d + t;
}

TDateTime Date() {
    return std::trunc(Now());
}

void LocalDate(int& year, int& month, int& day) {
    // Every header store asks for the date: the local-time conversion is done
    // once a second, not once per appended record.
    thread_local std::time_t lastSecond = -1;
    thread_local int y = 0, m = 0, d = 0;
    std::time_t secs = std::time(nullptr);
    if (secs != lastSecond) {
        std::tm lt{};
        localtime_r(&secs, &lt);
        y = lt.tm_year + 1900;
        m = lt.tm_mon + 1;
        d = lt.tm_mday;
        lastSecond = secs;
    }
    year = y;
    month = m;
    day = d;
}

} // namespace rtl
