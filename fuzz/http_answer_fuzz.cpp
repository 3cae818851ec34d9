#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/device_session.h"
#include "fuzz/secret_watch.h"

// One device exchange whose answer is the fuzz input, read by
// RequestAndRespondCmd from the socket as it reads a device. The first byte
// chooses the device and the caller's buffer:
//   bits 0-1: a streaming device (HTTP), class 1, class 2 (whose body lengths
//             may be short) or class 3 (the raw command block and its answer)
//   bits 2-3: no reply buffer, 16 bytes, 4,096 bytes or 64 KiB
//   bit 4:    the device's own receive time-out
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const WORD kTypes[] = {18, 1, 2, 3};
  static const DWORD kCapacities[] = {0, 16, 4096, 65536};
  LoopbackPeer* peer = DevicePeer();
  static PeerSession* session = new PeerSession(new LiveReader());
  static SecretWatch* watch = new SecretWatch({kFuzzPassword, kFuzzToken, kFuzzSessionId});
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  MediaDataRec* rec = session->Reset(kTypes[flags & 3]);
  SetCredentials(rec, true);
  watch->Begin(data, size);
  rec->bRecvTimeout = (flags & 16) ? 1 : 0;
  const bool raw = (flags & 3) == 3;

  const DWORD capacity = kCapacities[(flags >> 2) & 3];
  // Exactly the capacity, so that a write past it is caught.
  std::unique_ptr<BYTE[]> reply(capacity > 0 ? new BYTE[capacity] : nullptr);
  if (capacity > 0) memset(reply.get(), 0xEE, capacity);
  DWORD replyLength = 0xDEADBEEF;
  DWORD* lengthOut = capacity > 0 ? &replyLength : nullptr;

  const std::string path =
      std::string("/cgi-bin/GetSysCfg.cgi?Option=IMG&Size=4096&SessionID=") + kFuzzSessionId;
  BYTE block[96] = {'Z', 'U', 'L'};
  memcpy(block + 16, kFuzzSessionId, sizeof kFuzzSessionId);
  const char* url = raw ? reinterpret_cast<const char*>(block) : path.c_str();
  const DWORD urlLength = raw ? sizeof block : static_cast<DWORD>(path.size());

  peer->Arm(data + 1, size - 1);
  const INT r = session->Reader().RequestAndRespondCmd(
      session->Holder(), url, urlLength, nullptr, 0, reply.get(), capacity, lengthOut, 2, 2, 2);
  peer->Finish();
  if (!IsExchangeResult(r)) abort();
  RequireClosed(rec);
  if (lengthOut == nullptr) return 0;
  if (r == 1 && replyLength > capacity) abort();
  // A command block delivers a whole answer or nothing.
  if (raw && r != 1 && replyLength != 0) abort();
  if (r != 1 || replyLength == 0) return 0;
  // What is delivered is the body as it came: the bytes after the header
  // (the first blank line, or the 14 bytes of a command answer), unless the
  // header announced gzip.
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t bodyAt = 14;
  if (!raw) {
    const size_t blank = answer.find("\r\n\r\n");
    if (blank == std::string::npos) abort();
    std::string head = answer.substr(0, blank);
    for (char& c : head) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (head.find("GZIP") != std::string::npos) return 0;
    bodyAt = blank + 4;
  }
  if (answer.size() < bodyAt + replyLength ||
      answer.compare(bodyAt, replyLength, reinterpret_cast<const char*>(reply.get()),
                     replyLength) != 0)
    abort();
  return 0;
}
