// Host requests of the context. The request paths over a connection of their
// own and over a running streaming session are not built in yet: both report
// failure, unless a test has put a stand-in in their place.
#include "com/zul.h"
#include "com/zul_seams.h"

INT CZUL::ZUL_Request(BYTE channel, const char* credentials, RequestProps* request, BYTE* reply,
                      DWORD* replyLength) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.request) return seams.request(this, channel, credentials, request, reply, replyLength);
  return 0;
}

INT CZUL::ZUL_RequestEX1(MediaRecHolder* holder, const char* credentials, RequestProps* request,
                         BYTE* reply, DWORD* replyLength) {
  const ZulSeams& seams = ZulApiSeams();
  if (seams.requestEX1) {
    return seams.requestEX1(this, holder, credentials, request, reply, replyLength);
  }
  return 0;
}
