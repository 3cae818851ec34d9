// The sample host's streaming mode: channels logged in through ZUL_Login
// (a device address and port, or an RTSP URL), streamed for a while with a
// status line per channel per second, and a contact sheet of their latest
// pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zul_com.h"

struct CChannelSpec {
  bool isUrl = false;
  std::string host;  // device address (no brackets)
  uint16_t port = 80;
  std::string url;      // without user-info
  std::string urlUser;  // the URL's user name, if it had one
  std::string display;  // as printed: bounded, no user-info
  BYTE codec = 0xFF;    // bStreamFormat
  BYTE mode = 1;        // bStreamMode
  BYTE transport = 0;   // bTransStrmType
  BYTE multicast = 0;   // bMulticast
  BYTE plainRtp = 0;
  BYTE colorFormat = 1;  // bColorFormat: 0 BGRA, 1 BGR, 2 I420
  bool tunnel = false;   // HTTP tunnel asked for
  bool decode = true;
};

struct CStreamOptions {
  std::vector<CChannelSpec> channels;
  std::string user;
  bool userGiven = false;
  int duration = 10;
  int snapshotEvery = 0;
  std::string sheet;
  std::string upgrade;
  bool requirePictures = false;
  int workers = 0;
};

// Parses the arguments after "stream". False with *error set on a misuse.
bool ParseStreamOptions(int argc, char** argv, CStreamOptions* options, std::string* error);
const char* StreamUsage();

// Runs the streaming mode on a created component: 0 success, 1 a failed
// call, 3 a decoding channel without a picture under --require-pictures.
int RunStream(IIZUL_COM* zul, const CStreamOptions& options);
