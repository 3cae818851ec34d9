/*
 * Decides per frame whether a session's device clock is due for setting, and sets it with two HTTP
 * requests. ClockSyncDue counts the attempt and restarts the stopwatch before SyncDvrClock runs,
 * so a failed attempt uses up one of the three as well. SyncDvrClock reads the device's GMT
 * offset, shifts the PC's UTC time by it and sends the result. Both find their state in the
 * session's media record and do nothing when there is none.
 */
#include "device/clock_sync.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "device/config_parse.h"
#include "device/dev_types.h"
#include "device/live_reader.h"
#include "device/media_config.h"
#include "platform/kernel.h"
#include "support/trace.h"

namespace {

constexpr DWORD kUrlSize = 512;
constexpr DWORD kReplySize = 1024;
constexpr LONGLONG kSecondsPerDay = 86400;

MediaDataRec* RecordOf(LiveReader* session) {
  MediaRecHolder* holder = session != nullptr ? session->GetHolder() : nullptr;
  return holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
}

// Device types 22 and 23 with firmware below "1042" put their own time in
// the stream. The comparison covers five bytes, the NUL of "1042" included.
bool BringsOwnTime(const MediaDataRec* rec) {
  if (rec->wWebServer != 22 && rec->wWebServer != 23) return false;
  // Bytes are compared, not numbers: "0999" sorts below "1042", while "1042" itself compares equal
  // and does not count as older.
  return memcmp(rec->chFirmwareVersion, "1042", 5) < 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2 ? 1 : 0;
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG* y, unsigned* m, unsigned* d) {
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing, so that the last day of a leap year does not
  // spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March: doy 306 gives mp 10, which is January, day 1. January and
  // February then add the year that counting from March took off.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<LONGLONG>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

struct CalendarTime {
  LONGLONG year;
  unsigned month, day, hour, minute, second;
};

// The UTC time shifted by offsetMinutes, in 64 bits so that no offset a
// device reports can overflow.
CalendarTime ShiftUtc(const SYSTEMTIME& utc, LONGLONG offsetMinutes) {
  LONGLONG t = DaysFromCivil(utc.wYear, utc.wMonth, utc.wDay) * kSecondsPerDay +
               utc.wHour * 3600LL + utc.wMinute * 60LL + utc.wSecond + offsetMinutes * 60;
  LONGLONG days = t / kSecondsPerDay;
  LONGLONG rest = t % kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest. For t = -3600,
  // days 0 and rest -3600 become day -1 and 82800, which is 23:00 on 1969-12-31.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  CalendarTime c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

}  // namespace

bool ClockSyncDue(LiveReader* session) {
  MediaDataRec* rec = RecordOf(session);
  if (rec == nullptr) return false;
  // Tested ahead of the other conditions, so the flag is set even for a session they would turn
  // down.
  if (BringsOwnTime(rec)) {
    rec->bServerTimeFlag = 1;
    return false;
  }
  if (rec->bServerTimeFlag != 0 || rec->nExConnectLevel != 0) return false;
  const BYTE deviceClass = GetDeviceClass(rec->wWebServer);
  if (deviceClass >= 1 && deviceClass <= 3) return false;
  if (rec->bUserLevel != 0 || rec->bPlainRtp != 0) return false;
  // The first attempt finds the stopwatch not started and need not wait.
  if (rec->swClockSync.Started() && rec->swClockSync.ElapsedMs(0) < kClockSyncSpacingMs)
    return false;
  // Once the attempts are used up the count stays where it is: raising it
  // further would wrap and start the syncing over.
  if (rec->bClockSyncCount >= kClockSyncMaxCount) return false;
  ++rec->bClockSyncCount;
  rec->swClockSync.ElapsedMs(1);
  return true;
}

void SyncDvrClock(LiveReader* session) {
  MediaDataRec* rec = RecordOf(session);
  auto* config =
      session != nullptr ? dynamic_cast<ZUL436MediaConfig*>(session->GetMediaConfig()) : nullptr;
  if (rec == nullptr || config == nullptr) return;
  MediaRecHolder* holder = session->GetHolder();
  const DWORD channel = rec->dwChannel;

  std::unique_ptr<char[]> url(new (std::nothrow) char[kUrlSize]());
  std::unique_ptr<char[]> reply(new (std::nothrow) char[kReplySize]);
  if (!url || !reply) {
    TracePrintf("???#%d ZUL CH%u: malloc faild, ::GetLastError()=%u. \n", __LINE__, channel,
                GetLastError());
    return;
  }
  // chHost may fill its whole field without a NUL, so it is copied with room for one before it is
  // used as a string.
  char host[sizeof rec->chHost + 1];
  const size_t hostLength = strnlen(rec->chHost, sizeof rec->chHost);
  memcpy(host, rec->chHost, hostLength);
  host[hostLength] = '\0';
  const int port = static_cast<int>(rec->dwWebPort);

  snprintf(url.get(), kUrlSize,
           "http://%s:%d/cgi-bin/user/Config.cgi?action=get&category=Network.SNTP.*", host, port);
  // Holds the buffer's capacity for the request and is checked afterwards as the reply's length.
  DWORD length = kReplySize;
  if (config->Request(holder, 1, url.get(), reinterpret_cast<BYTE*>(reply.get()), &length) != 1) {
    TracePrintf("?#%d ZUL CH%u: device clock left alone, SNTP settings not read. \n", __LINE__,
                channel);
    return;
  }
  ConfigNetworkRec network{};
  if (length == 0 || length > kReplySize ||
      config->PasringConfigCgiToRec(url.get(), reply.get(), length, &network) != 1) {
    TracePrintf("?#%d ZUL CH%u: device clock left alone, SNTP reply unreadable. \n", __LINE__,
                channel);
    return;
  }
  // Exactly -1440 and 1440 still pass; a refused offset ends the attempt before the set request is
  // built.
  const LONGLONG offset = network.nGMTOffset;
  if (offset < -kClockSyncMaxOffsetMin || offset > kClockSyncMaxOffsetMin) {
    TracePrintf("?#%d ZUL CH%u: device clock left alone, GMT offset %d is no zone. \n", __LINE__,
                channel, network.nGMTOffset);
    return;
  }

  SYSTEMTIME utc{};
  // Read after the first request has finished, so that its duration does not make the time sent
  // stale.
  GetSystemTime(&utc);
  const CalendarTime t = ShiftUtc(utc, offset);
  // The URL buffer is used again here, which is possible only because the parser above has
  // finished with the first URL. With an offset of 480, 20:00 UTC is sent as 04:00 of the next
  // day.
  snprintf(url.get(), kUrlSize,
           "http://%s:%d/cgi-bin/supervisor/Time.cgi?action=set&year=%d&month=%u&day=%u"
           "&hour=%u&minute=%u&second=%u",
           host, port, static_cast<int>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  // Nobody reads the answer of the set request.
  config->Request(holder, 1, url.get(), nullptr, nullptr);
}
