// ParseMailDate gives a finite value for any text, and for a well-formed date the same local time as
// Qt's own conversion of that moment.
#include "FuzzCheck.h"
#include "gateway/HeaderUtils.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

namespace {

constexpr double SecondsPerDay = 86400;
// Half a second, in days: the value is exact to far less than that.
constexpr double Tolerance = 0.5 / SecondsPerDay;
const char *const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Converts the moment to local time and counts days of local wall-clock time from the zero day, so
// noon on the day after the zero day gives 1.5.
double ExpectedValue(const QDateTime &utc)
{
    const QDateTime local = utc.toLocalTime();
    // Tagging the local date and time as UTC drops the offset, so secsTo counts wall-clock
    // seconds.
    const QDateTime wallClock(local.date(), local.time(), Qt::UTC);
    const QDateTime zero(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
    return double(zero.secsTo(wallClock)) / SecondsPerDay;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<double> any = HeaderUtils::ParseMailDate(text);
    FUZZ_CHECK(!any || std::isfinite(*any));

    // A second provider reads the same bytes from the start, so the arbitrary text also seeds a
    // well-formed date.
    FuzzedDataProvider provider(data, size);
    // Days stop at 28, so every month gives a valid date.
    const QDate day(provider.ConsumeIntegralInRange(1970, 2100), provider.ConsumeIntegralInRange(1, 12),
                    provider.ConsumeIntegralInRange(1, 28));
    const QTime time(provider.ConsumeIntegralInRange(0, 23), provider.ConsumeIntegralInRange(0, 59),
                     provider.ConsumeIntegralInRange(0, 59));
    // The range matches the parser's limits of 23 zone hours and 59 zone minutes.
    const int zoneMinutes = provider.ConsumeIntegralInRange(-(23 * 60 + 59), 23 * 60 + 59);
    // The weekday is always "Tue": the parser skips everything before the first blank, so it need
    // not match; the zone is a sign and two-digit hours and minutes, e.g. -90 minutes gives
    // "-0130".
    const QByteArray date = QStringLiteral("Tue, %1 %2 %3 %4 %5%6%7")
                                .arg(day.day())
                                .arg(QLatin1String(MonthNames[day.month() - 1]))
                                .arg(day.year())
                                .arg(time.toString(QStringLiteral("hh:mm:ss")))
                                .arg(zoneMinutes < 0 ? '-' : '+')
                                .arg(std::abs(zoneMinutes) / 60, 2, 10, QLatin1Char('0'))
                                .arg(std::abs(zoneMinutes) % 60, 2, 10, QLatin1Char('0'))
                                .toLatin1();
    // Subtracting the offset turns the written wall clock into UTC: 10:00 at +0130 is 08:30 UTC.
    const QDateTime utc = QDateTime(day, time, Qt::UTC).addSecs(-qint64(zoneMinutes) * 60);
    const std::optional<double> value = HeaderUtils::ParseMailDate(date);
    FUZZ_CHECK(value && std::abs(*value - ExpectedValue(utc)) < Tolerance);
    return 0;
}
