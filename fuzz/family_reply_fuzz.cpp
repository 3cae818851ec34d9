#include <cstring>
#include <memory>
#include <string>

#include "device/media_config.h"
#include "device/zul413_live_reader.h"
#include "fuzz/device_session.h"
#include "fuzz/secret_watch.h"

namespace {

struct Family {
  int deviceClass;
  WORD type;
};

// Class 2 converts the colour reply of type 2 and the disk reply of types
// 7 to 9, and type 16 has a category table of its own.
const Family kFamilies[] = {{1, 1}, {2, 2}, {2, 8}, {2, 16}, {2, 14}, {3, 3}, {3, 11}, {1, 5}};
const DWORD kCapacities[] = {3, 4, 33, 25000};

PeerSession* SessionOf(int deviceClass) {
  static PeerSession* sessions[] = {new PeerSession(new ZUL413LiveReader()),
                                    new PeerSession(new ZUL61xDWReader()),
                                    new PeerSession(new ZUL412SLiveReader())};
  return sessions[deviceClass - 1];
}

}  // namespace

// GetConfig (or SetConfig) of a command-only family whose device answers
// with the fuzz input. The first two bytes choose:
//   byte 0: the family and device type (bits 0-2), SetConfig (bit 3), the
//           caller's capacity (bits 4-5)
//   byte 1: the command (0 to 41)
// and the rest is the reply the device sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoopbackPeer* peer = DevicePeer();
  static SecretWatch* watch = new SecretWatch({kFuzzSessionId});
  if (size < 2) return 0;
  const Family& family = kFamilies[data[0] & 7];
  const bool set = (data[0] & 8) != 0;
  const DWORD capacity = kCapacities[(data[0] >> 4) & 3];
  const DWORD command = data[1] % 42;

  PeerSession* session = SessionOf(family.deviceClass);
  MediaDataRec* rec = session->Reset(family.type);
  snprintf(rec->chSessionID, sizeof rec->chSessionID, "%s", kFuzzSessionId);
  watch->Begin(data, size);

  // Exactly the capacity, so that a write past it is caught.
  std::unique_ptr<BYTE[]> buffer(new BYTE[capacity]);
  memset(buffer.get(), 0x31, capacity);
  DWORD length = capacity;

  const std::string answer = FrameReply(data + 2, size - 2, family.deviceClass == 3, false);
  peer->Arm(answer.data(), answer.size());
  MediaConfig* config = session->Reader().GetMediaConfig();
  const INT r = set ? config->SetConfig(session->Holder(), command, buffer.get(), &length)
                    : config->GetConfig(session->Holder(), command, buffer.get(), &length);
  peer->Finish();
  if (!IsExchangeResult(r)) abort();
  RequireClosed(rec);
  if (r == 1 && length > capacity) abort();
  if (r != 1 || set) return 0;
  // Replies that reach the caller as they came: all but the colour and
  // image values, which are converted, the scrambled class-3 answer, and
  // the disk reply, of which the first 33 bytes are kept.
  const std::string reply = FrameBody(data + 2, size - 2, family.deviceClass == 3);
  const bool colour = family.deviceClass == 2 && family.type == 2 && command == 10;
  const bool disk = family.deviceClass == 2 && family.type == 8 && command == 24;
  const bool image = family.deviceClass == 3 && command == 12;
  const bool scrambled = family.deviceClass == 3 && command == 6;
  if (colour || image || scrambled) return 0;
  const size_t expected = disk ? 33 : reply.size();
  if (length != expected ||
      reply.compare(0, expected, reinterpret_cast<const char*>(buffer.get()), length) != 0)
    abort();
  return 0;
}
