// What the fault and soak runs check after a host's session: nothing left
// running or open, and no secret in what the component traced.
#pragma once

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/win_types.h"

class HostRig;

// Threads, descriptors and platform handles of this process.
struct HostFootprint {
  int threads = 0;
  int descriptors = 0;
  DWORD handles = 0;
  static HostFootprint Now();
  bool operator==(const HostFootprint& o) const {
    return threads == o.threads && descriptors == o.descriptors && handles == o.handles;
  }
};
std::ostream& operator<<(std::ostream& os, const HostFootprint& f);

// Waits up to the time for the footprint to come back to `start`; the last one.
HostFootprint WaitFootprint(const HostFootprint& start, int timeoutMs);

// The secrets of the rig's session: the password, the Basic credential
// (user:password in Base64), the device's session id and every RTSP session
// id the server handed out.
std::vector<std::string> HostSecrets(HostRig& rig);
// The first secret found in the text, or "".
std::string SecretIn(const std::string& text, const std::vector<std::string>& secrets);

// A child process of ours whose command line holds the text; -1 when none.
pid_t ChildWith(const std::string& text);
