// What a shared cache may keep, for how long, and what a 304 refreshes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "web.h"

namespace {

const char *const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const DAYS[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, which puts the leap day
// last, and grouped in eras of 400 years, which always have 146097 days. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras. Day 0 gives era 4, yoe
// 369, doy 306 and mp 10, which is January; the year then goes from 1969 to 1970, since January
// and February belong to the March year before.
void CivilFromDays(int64_t z, int *y, int *m, int *d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The three corrections take out the leap days passed so far in the era, so that the division
    // by 365 gives whole years even on the last day of a leap year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

// A time in seconds since 1970 as the calendar has it in UTC; before 1970
// counts as 1970.
struct UtcTime {
    int y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
    int weekday = 0;  // index into DAYS
};

UtcTime UtcOf(int64_t seconds)
{
    // Negative seconds would leave negative remainders below, and a negative weekday would index
    // outside DAYS.
    if (seconds < 0) seconds = 0;
    UtcTime t;
    CivilFromDays(seconds / 86400, &t.y, &t.m, &t.d);
    const int64_t rest = seconds % 86400;
    t.hh = static_cast<int>(rest / 3600);
    t.mm = static_cast<int>(rest / 60 % 60);
    t.ss = static_cast<int>(rest % 60);
    t.weekday = static_cast<int>(seconds / 86400 % 7);
    return t;
}

// Counts from 1 and matches case-sensitively; 0 means no such month, which Valid then refuses.
int MonthIndex(const char *name)
{
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(name, MONTHS[i], 3) == 0) return i + 1;
    return 0;
}

// Second 60 is let through for leap seconds. The lower bound on the year keeps parsed times from
// being negative.
bool Valid(int y, int m, int d, int hh, int mm, int ss)
{
    return y >= 1970 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= 31 && hh >= 0 && hh <= 23 && mm >= 0 &&
           mm <= 59 && ss >= 0 && ss <= 60;
}

// The value of a directive such as "max-age=60" in Cache-Control; -1 when
// absent or not a number.
int64_t Directive(const std::string &value, const char *name)
{
    const size_t n = std::strlen(name);
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == ',' || value[i] == '\t')) ++i;
        size_t end = value.find(',', i);
        if (end == std::string::npos) end = value.size();
        const std::string item = value.substr(i, end - i);
        // The character after the name must be "=", so a longer directive that merely starts with
        // this name does not match. The first match decides, even when its value is malformed.
        if (item.size() > n && item[n] == '=' && PxSameName(item.substr(0, n), name)) {
            std::string digits = item.substr(n + 1);
            if (!digits.empty() && digits[0] == '"') digits = digits.substr(1, digits.find('"', 1) - 1);
            // Twelve digits at most keep v far from overflowing int64_t.
            if (digits.empty() || digits.size() > 12) return -1;
            int64_t v = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return -1;
                v = v * 10 + (c - '0');
            }
            return v;
        }
        i = end + 1;
    }
    return -1;
}

}  // namespace

namespace {

// The answer's Date; now when it has none that reads as a date.
int64_t DateOf(const std::vector<PxHeader> &fields, int64_t now)
{
    int64_t date = now;
    const PxHeader *dated = PxFindField(fields, "Date");
    if (dated && !PxParseHttpDate(dated->value, &date)) date = now;
    return date;
}

}  // namespace

// Takes the larger of two estimates: the time since Date, and the Age field plus the delay. With a
// Date 100 seconds back, an Age of 30 and a delay of 2, the result is 100. A Date in the future
// counts as 0 rather than making the answer younger.
int64_t PxAnswerAge(const std::vector<PxHeader> &fields, int64_t now, int64_t delay)
{
    const int64_t apparent = std::max<int64_t>(0, now - DateOf(fields, now));
    const int64_t said = PxAgeValue(PxAllValues(fields, "Age")) + std::max<int64_t>(0, delay);
    return std::min(PX_AGE_MOST, std::max(apparent, said));
}

// Tries the three HTTP date forms in turn: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". The weekday is read but not checked against the
// date. *seconds is written only on success.
bool PxParseHttpDate(const std::string &text, int64_t *seconds)
{
    char wkday[16] = {}, month[4] = {}, zone[4] = {};
    // %n stores the characters read so far in used and does not add to the count sscanf returns,
    // hence 8 and 7 for nine and eight arguments.
    int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = 0;
    const char *t = text.c_str();
    int m = 0;
    if (std::sscanf(t, "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wkday, &d, month, &y, &hh, &mm, &ss, zone, &used) == 8 &&
        std::strcmp(zone, "GMT") == 0) {
        m = MonthIndex(month);
    } else if (std::sscanf(t, "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wkday, &d, month, &y, &hh, &mm, &ss, zone,
                           &used) == 8 &&
               std::strcmp(zone, "GMT") == 0) {
        m = MonthIndex(month);
        // 70 to 99 become 1970 to 1999, and 0 to 69 become 2000 to 2069.
        y += y < 70 ? 2000 : 1900;  // RFC 850's two-digit year
    } else if (std::sscanf(t, "%3s %3s %2d %2d:%2d:%2d %4d%n", wkday, month, &d, &hh, &mm, &ss, &y, &used) == 7) {
        m = MonthIndex(month);
    } else {
        return false;
    }
    // Comparing used with the full length refuses trailing text, such as anything after "GMT".
    if (static_cast<size_t>(used) != text.size() || !Valid(y, m, d, hh, mm, ss)) return false;
    *seconds = DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
    return true;
}

std::string PxFormatIsoTime(int64_t seconds)
{
    const UtcTime t = UtcOf(seconds);
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.y, t.m, t.d, t.hh, t.mm, t.ss);
    return out;
}

std::string PxFormatLogTime(int64_t seconds)
{
    const UtcTime t = UtcOf(seconds);
    char out[40];
    std::snprintf(out, sizeof out, "%02d/%s/%04d:%02d:%02d:%02d +0000", t.d, MONTHS[t.m - 1], t.y, t.hh, t.mm, t.ss);
    return out;
}

std::string PxFormatHttpDate(int64_t seconds)
{
    const UtcTime t = UtcOf(seconds);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[t.weekday], t.d, MONTHS[t.m - 1], t.y,
                  t.hh, t.mm, t.ss);
    return out;
}

// Refusals come first, then the Vary names are collected, then the lifetime is worked out and
// reduced by the age the answer already has. With max-age=600 and an age of 100, freshSeconds is
// 500.
PxStoreDecision PxDecideStore(const std::vector<PxHeader> &request, const PxAnswerHead &answer, int64_t now,
                              int64_t delay)
{
    PxStoreDecision no;
    const std::string askedControl = PxAllValues(request, "Cache-Control");
    const std::string control = PxAllValues(answer.fields, "Cache-Control");
    if (answer.status != 200 || PxFindField(request, "Authorization") || PxHasToken(askedControl, "no-store") ||
        PxFindField(answer.fields, "Set-Cookie") || PxFindField(answer.fields, "Set-Cookie2") ||
        PxHasToken(control, "no-store") || PxHasToken(control, "private"))
        return no;
    // A partial or encoded-on-the-fly answer would need more than one copy.
    if (PxFindField(answer.fields, "Content-Range")) return no;

    PxStoreDecision keep;
    const std::string vary = PxAllValues(answer.fields, "Vary");
    for (size_t i = 0; i < vary.size();) {
        size_t end = vary.find(',', i);
        if (end == std::string::npos) end = vary.size();
        std::string item = vary.substr(i, end - i);
        while (!item.empty() && (item[0] == ' ' || item[0] == '\t')) item.erase(0, 1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
        // "*" means the answer may depend on things no request field shows, so no later request
        // could be matched to it.
        if (item == "*") return no;
        if (!item.empty()) keep.vary.push_back(item);
        i = end + 1;
    }

    keep.age = PxAnswerAge(answer.fields, now, delay);
    // -1 stands for no lifetime given; the clamp further down turns it into 0. The order of the
    // branches is the precedence: no-cache beats every lifetime, s-maxage beats max-age as this is
    // a shared cache, and Expires counts only without either. A malformed s-maxage reads as -1 and
    // falls through to max-age.
    int64_t fresh = -1;
    if (PxHasToken(control, "no-cache")) {
        fresh = 0;
    } else if (Directive(control, "s-maxage") >= 0) {
        fresh = Directive(control, "s-maxage");
    } else if (Directive(control, "max-age") >= 0) {
        fresh = Directive(control, "max-age");
    } else if (const PxHeader *expires = PxFindField(answer.fields, "Expires")) {
        int64_t at = 0;
        // Expires is measured from the answer's own Date, so a server clock that is off does not
        // change the lifetime: a Date of 12:00:00 and an Expires of 12:10:00 give 600 seconds.
        const int64_t date = DateOf(answer.fields, now);
        // An Expires that is no date is in the past.
        fresh = PxParseHttpDate(expires->value, &at) && at > date ? at - date : 0;
    }
    const bool validator = PxFindField(answer.fields, "ETag") || PxFindField(answer.fields, "Last-Modified");
    // No lifetime given, or none left: kept only to revalidate.
    fresh = std::max<int64_t>(0, fresh - keep.age);
    // A stale answer is useful only if the server can be asked whether it changed, which takes an
    // ETag or a Last-Modified.
    if (fresh == 0 && !validator) return no;
    keep.store = true;
    keep.freshSeconds = fresh;
    return keep;
}

// Reads the first member of a list, so "30, 50" gives 30; an empty or non-numeric one counts as 0.
int64_t PxAgeValue(const std::string &value)
{
    const std::string first = PxTrim(value.substr(0, value.find(',')));
    if (first.empty()) return 0;
    int64_t seconds = 0;
    for (char c : first) {
        if (c < '0' || c > '9') return 0;
        // Capping at each digit makes a very long number settle at PX_AGE_MOST instead of growing
        // with its length.
        seconds = std::min(PX_AGE_MOST, seconds * 10 + (c - '0'));
    }
    return seconds;
}

void PxRefreshFields(PxAnswerHead *stored, const PxAnswerHead &notModified)
{
    // The stored Age described the earlier response. Left in place when the 304 brings none, it
    // would be counted again by PxAnswerAge.
    PxRemoveField(&stored->fields, "Age");
    for (const PxHeader &f : notModified.fields) {
        // These describe the 304's own framing and connection, or the coding of a body it does not
        // carry; the stored body stays, so its length and coding must stay with it.
        if (PxSameName(f.name, "Content-Length") || PxSameName(f.name, "Transfer-Encoding") ||
            PxSameName(f.name, "Content-Encoding") || PxSameName(f.name, "Connection") ||
            PxSameName(f.name, "Keep-Alive"))
            continue;
        PxSetField(&stored->fields, f.name.c_str(), f.value);
    }
}
