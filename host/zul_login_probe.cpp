// Logs in to one device with the component's CGI login and prints what the
// device told about itself. Never prints the password or the session
// identifier.
//
//   zul_login_probe --host HOST --port PORT [--user NAME] [--nat]
//
// The password comes from the environment variable ZUL_PROBE_PASSWORD, so
// that it appears on no command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/live_reader.h"
#include "host/host_text.h"
#include "platform/winsock.h"

namespace {

// The level is an unsigned byte, so the single upper check keeps the index inside the table: 3
// gives "GUEST", while 4 and above give "unknown".
const char* UserLevelName(BYTE level) {
  static const char* const kNames[] = {"SUPERVISOR", "POWER USER", "USER", "GUEST"};
  return level < 4 ? kNames[level] : "unknown";
}

// Returns 2 for main to pass on as the exit status, which keeps a misuse apart from a failed start
// or login, both of which exit with 1.
int Usage(const char* self) {
  fprintf(stderr, "usage: %s --host HOST --port PORT [--user NAME] [--nat]\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  std::string user;
  long port = 0;
  bool nat = false;
  // An option that takes a value matches only if another argument follows, so a trailing "--host"
  // ends in the usage message. The inner ++i consumes the value, so it is not examined as an
  // option itself. A repeated option overwrites the earlier value.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
      host = argv[++i];
    } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      // Text without digits gives 0, which the range check after the loop rejects.
      port = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc) {
      user = argv[++i];
    } else if (strcmp(argv[i], "--nat") == 0) {
      nat = true;
    } else {
      return Usage(argv[0]);
    }
  }
  // The port is still a long here, so 65536 is refused instead of wrapping to a small number.
  if (host.empty() || port <= 0 || port > 65535) return Usage(argv[0]);
  const char* password = getenv("ZUL_PROBE_PASSWORD");

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    fprintf(stderr, "zul_login_probe: no sockets\n");
    return 1;
  }
  LiveReader session;
  if (session.Init() != 1) {
    fprintf(stderr, "zul_login_probe: no session\n");
    return 1;
  }
  // Borrowed pointer: the record belongs to the session's holder and must not be deleted here. The
  // request is written into it before Login, and the results printed afterwards are read from it.
  MediaDataRec* rec = session.GetHolder()->m_pMediaDataRec.get();
  // snprintf cuts text that is too long for the array and still terminates it.
  snprintf(rec->chHost, sizeof rec->chHost, "%s", host.c_str());
  snprintf(rec->chUsername, sizeof rec->chUsername, "%s", user.c_str());
  // getenv gives null when the variable is not set, and null must not reach %s, so an empty
  // password is stored instead.
  snprintf(rec->chPassword, sizeof rec->chPassword, "%s", password != nullptr ? password : "");
  rec->dwWebPort = static_cast<DWORD>(port);
  rec->dwChannel = 1;
  rec->nIsNATConn = nat ? 1 : 0;
  rec->bStreamMode = 1;       // video and audio, as a host asks by default
  rec->bStreamFormat = 0xFF;  // no codec chosen: the device's default fills it

  // Only 1 counts as success; any other result is printed as a number and ends the program before
  // the device fields are read.
  const INT result = session.Login(session.GetHolder());
  printf("login to %s port %ld: %s (%d)\n", HostPrintable(host).c_str(), port,
         result == 1 ? "logged in" : "failed", result);
  if (result != 1) {
    WSACleanup();
    return 1;
  }
  printf("  device type:        %u\n", static_cast<unsigned>(rec->wWebServer));
  printf("  product name:       %s\n",
         HostField(rec->chProductName, sizeof rec->chProductName).c_str());
  printf("  product id:         %s / %s\n",
         HostField(rec->chProductID, sizeof rec->chProductID).c_str(),
         HostField(rec->chProductIDMinor, sizeof rec->chProductIDMinor).c_str());
  printf("  device title:       %s\n",
         HostField(rec->chDeviceTitle, sizeof rec->chDeviceTitle).c_str());
  printf("  OEM name:           %s\n", HostField(rec->chOEMName, sizeof rec->chOEMName).c_str());
  printf("  firmware:           %s\n",
         HostField(rec->chFirmwareVersion, sizeof rec->chFirmwareVersion).c_str());
  printf("  server language:    %s\n",
         HostField(rec->chServerLanguage, sizeof rec->chServerLanguage).c_str());
  const BYTE* m = rec->baMACAddress;
  printf("  MAC address:        %02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3], m[4],
         m[5]);
  printf("  user level:         %u (%s)\n", rec->bUserLevel, UserLevelName(rec->bUserLevel));
  // Any value other than 1, including 0, prints as NTSC.
  printf("  video system:       %s\n", rec->bVideoSystem == 1 ? "PAL" : "NTSC");
  // Zero stands for no limit here, not for a time of 0 ms.
  if (rec->dwLifeTime == 0) {
    printf("  life time:          unlimited\n");
  } else {
    printf("  life time:          %u ms\n", rec->dwLifeTime);
  }
  printf("  video sources:      %d\n", rec->nImageSupportCH);
  printf("  audio sources:      %d (local %d)\n", rec->nAudioSupportCH, rec->nAudioLocalSupportCH);
  printf("  stream mode:        %u\n", rec->bStreamMode);
  printf("  capability:         0x%08X (\"%s\")\n", rec->dwCapability,
         HostField(rec->chCapability, sizeof rec->chCapability).c_str());
  printf("  short name flags:   0x%02X\n", rec->bShortNameFlags);
  printf("  record streams:     %s\n", rec->bRecordStreamSupport ? "yes" : "no");
  printf("  codec:              %u (%s)\n", rec->bStreamFormat, HostCodecName(rec->bStreamFormat));
  // The doubled backslashes print a literal \n, which keeps the output on one line.
  printf("  reply dialect:      %s\n", rec->bOkReplyDialect ? "\"0\\nOK\\n\" head" : "plain");
  // Only the first character is tested, to tell an empty identifier from a received one without
  // printing it.
  printf("  session identifier: %s\n",
         rec->chSessionID[0] != '\0' ? "received (not shown)" : "none");
  WSACleanup();
  return 0;
}
