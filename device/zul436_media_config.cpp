// ZUL436MediaConfig: the request companion of the streaming session class.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/cgi_url.h"
#include "device/dev_types.h"
#include "device/live_reader.h"
#include "device/login.h"
#include "device/media_config.h"
#include "device/zul436_live_reader.h"
#include "platform/kernel.h"
#include "support/str_utils.h"
#include "support/trace.h"

namespace {

// Login replies are read into this many bytes; a longer one is refused.
constexpr DWORD kLoginReplySize = 4096;
// The delivered login text: the reply, "0\nOK\n" in front and a
// Product-ID-Minor line as long as the reply at most, or the two count lines.
constexpr DWORD kLoginTextSize = 2 * kLoginReplySize + 64;
// Other replies for a caller with a smaller buffer are read here first.
constexpr DWORD kOwnReplySize = 1048576;
constexpr WORD kTimeoutSec = 15;

// The part of the url after "http://" and the host ("/" when nothing
// follows the host); any other url whole. Null when memory fails.
char* RequestPath(const char* url) {
  if (strncmp(url, "http://", 7) != 0) return strdup(url);
  const char* p = url + 7;
  p += strcspn(p, "/");
  return strdup(*p != '\0' ? p : "/");
}

// Appends to a text of fixed capacity; any append that does not fit fails
// and leaves the text as it was.
class TextBuilder {
 public:
  TextBuilder(char* buffer, DWORD capacity) : m_buffer(buffer), m_capacity(capacity) {}
  bool Append(const char* data, size_t n) {
    if (n > m_capacity - m_length) return false;
    memcpy(m_buffer + m_length, data, n);
    m_length += static_cast<DWORD>(n);
    return true;
  }
  bool Append(const char* text) { return Append(text, strlen(text)); }
  // A line added after the device's text starts on a line of its own.
  bool StartLine() { return m_length == 0 || m_buffer[m_length - 1] == '\n' || Append("\n", 1); }
  DWORD Length() const { return m_length; }

 private:
  char* m_buffer;
  DWORD m_capacity;
  DWORD m_length = 0;
};

// The text delivered for a login reply held in raw[0, n). 1 with *out
// built, 0 for a reply that is no login reply.
INT NormaliseLogin(MediaRecHolder* holder, const char* raw, DWORD n, char* out, DWORD* outLength) {
  MediaDataRec* rec = holder->m_pMediaDataRec.get();
  TextBuilder text(out, kLoginTextSize);
  if (FindText(raw, n, "0\nOK\n", false) != nullptr) {
    ParserReq1Data(raw, n, holder);
    ResolveDeviceType(rec);
    bool ok = text.Append(raw, n);
    char line[64];
    if (FindText(raw, n, "Video-NbrOfsources=", false) == nullptr &&
        FindText(raw, n, "Video-NbrOfSources=", false) == nullptr) {
      snprintf(line, sizeof line, "Video-NbrOfSources=%d\n",
               DevTypeVideoSourceCount(rec->wWebServer));
      ok = ok && text.StartLine() && text.Append(line);
    }
    if (FindText(raw, n, "Audio-NbrOfsources=", false) == nullptr &&
        FindText(raw, n, "Audio-NbrOfSources=", false) == nullptr) {
      snprintf(line, sizeof line, "Audio-NbrOfSources=%d\n",
               DevTypeAudioSourceCount(rec->wWebServer));
      ok = ok && text.StartLine() && text.Append(line);
    }
    if (!ok) return 0;
    *outLength = text.Length();
    return 1;
  }
  const char* id = FindText(raw, n, "Product-ID=", false);
  if (id == nullptr) return 0;
  // An older device: ';'-separated keys without the "0" and "OK" lines.
  const char* value = id + strlen("Product-ID=");
  const char* end = raw + n;
  size_t valueLength = 0;
  while (value + valueLength < end && value[valueLength] != ';' && value[valueLength] != '\n' &&
         value[valueLength] != '\0')
    ++valueLength;
  if (valueLength == 0) {
    TracePrintf("???#%d ZUL: ZUL436MediaConfig.Request, error. \n", __LINE__);
    return 0;
  }
  bool ok = text.Append("0\nOK\n");
  for (DWORD i = 0; ok && i < n; ++i) {
    const char c = raw[i] == ';' ? '\n' : raw[i];
    ok = text.Append(&c, 1);
  }
  ok = ok && text.StartLine() && text.Append("Product-ID-Minor=") &&
       text.Append(value, valueLength) && text.Append("\n");
  if (!ok) return 0;
  *outLength = text.Length();
  return 1;
}

}  // namespace

INT ZUL436MediaConfig::Request(MediaRecHolder* holder, DWORD, const char* url, BYTE* reply,
                               DWORD* replyLen) {
  MediaDataRec* rec = holder != nullptr ? holder->m_pMediaDataRec.get() : nullptr;
  if (rec == nullptr || url == nullptr || m_pOwner == nullptr) {
    if (reply != nullptr && replyLen != nullptr) *replyLen = 0;
    return 0;
  }
  const bool wants = reply != nullptr && replyLen != nullptr;
  const DWORD capacity = wants ? *replyLen : 0;
  const int channel = static_cast<int>(rec->dwChannel);

  std::unique_ptr<char, FreeDeleter> path(RequestPath(url));
  if (!path) {
    TracePrintf("???#%d ZUL CH%d: malloc faild, ::GetLastError()=%d. \n", __LINE__, channel,
                static_cast<int>(GetLastError()));
    if (wants) *replyLen = 0;
    return 0;
  }

  INT result = 0;
  DWORD n = 0;                      // what the request delivered; nothing until it says so
  const char* delivered = nullptr;  // text still to copy to the caller; null: in place
  std::unique_ptr<char, FreeDeleter> own;

  if (strstr(url, "Login.cgi") == nullptr && strstr(url, "Login2.cgi") == nullptr) {
    BYTE* target = wants ? reply : nullptr;
    DWORD targetCapacity = capacity;
    if (wants && capacity < kOwnReplySize) {
      // A reply longer than the caller's buffer keeps its result; only the
      // length tells the caller that no text came.
      own.reset(static_cast<char*>(malloc(kOwnReplySize)));
      if (!own) {
        TracePrintf("???#%d ZUL CH%d: malloc faild, ::GetLastError()=%d. \n", __LINE__, channel,
                    static_cast<int>(GetLastError()));
        *replyLen = 0;
        return 0;
      }
      target = reinterpret_cast<BYTE*>(own.get());
      targetCapacity = kOwnReplySize;
      delivered = own.get();
    }
    const char* p = path.get();
    result = m_pOwner->RequestAndRespondCmd(holder, p, static_cast<DWORD>(strlen(p)), nullptr, 0,
                                            target, targetCapacity, wants ? &n : nullptr,
                                            kTimeoutSec, kTimeoutSec, kTimeoutSec);
  } else {
    // Every login goes to "/Login.cgi" with the record's own credentials.
    char user[sizeof rec->chUsername + 1];
    char pass[sizeof rec->chPassword + 1];
    FieldText(rec->chUsername, user);
    FieldText(rec->chPassword, pass);
    CgiUrl login;
    const bool built = login.SetCommand(0) == 1 &&
                       (user[0] == '\0' || login.AddCredential("Username", user) == 1) &&
                       (pass[0] == '\0' || login.AddCredential("Password", pass) == 1);
    memset(pass, 0, sizeof pass);
    std::unique_ptr<char, FreeDeleter> raw(static_cast<char*>(calloc(kLoginReplySize + 1, 1)));
    own.reset(static_cast<char*>(calloc(kLoginTextSize + 1, 1)));
    if (!built || !raw || !own) {
      TracePrintf("???#%d ZUL: ZUL436MediaConfig.Request, error. \n", __LINE__);
      if (wants) *replyLen = 0;
      return 0;
    }
    DWORD rawLength = 0;
    const char* text = login.Url();
    result = m_pOwner->LiveReader::RequestAndRespondCmd(
        holder, text, static_cast<DWORD>(strlen(text)), nullptr, 0,
        reinterpret_cast<BYTE*>(raw.get()), kLoginReplySize, &rawLength, kTimeoutSec, kTimeoutSec,
        kTimeoutSec);
    // The client refuses a longer answer; a length past the buffer is never read.
    if (result == 1 && rawLength > kLoginReplySize) result = 0;
    if (result == 1) {
      DWORD builtLength = 0;
      result = NormaliseLogin(holder, raw.get(), rawLength, own.get(), &builtLength);
      n = result == 1 ? builtLength : 0;
    }
    memset(raw.get(), 0, kLoginReplySize + 1);
    delivered = own.get();
  }

  if (!wants) return result;
  if (result == 1 && n >= 1 && n <= capacity) {
    if (delivered != nullptr) memcpy(reply, delivered, n);
    *replyLen = n;
  } else {
    *replyLen = 0;
    // A request that succeeded with nothing delivers nothing; a failed one
    // keeps its own code.
    if (result == 1 && n == 0) result = 0;
  }
  return result;
}

INT ZUL436MediaConfig::RequestDownload(MediaRecHolder* holder, const char* url,
                                       const char* targetFile, DWORD* length) {
  if (length != nullptr) *length = 0;
  auto* session = dynamic_cast<ZUL436LiveReader*>(m_pOwner);
  if (session == nullptr || url == nullptr) return 0;
  std::unique_ptr<char, FreeDeleter> path(RequestPath(url));
  if (!path) return 0;
  return session->RequestAndDownload(holder, path.get(), targetFile, length, kTimeoutSec,
                                     kTimeoutSec, kTimeoutSec);
}

INT ZUL436MediaConfig::PasringConfigCgiToRec(const char*, const char*, DWORD, void*) {
  TracePrintf("??#%d ZUL: PasringConfigCgiToRec, untyped record refused. \n", __LINE__);
  return 0;
}
