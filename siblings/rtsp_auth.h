// Authorisation of the RTSP client: the server's challenges, the Basic and
// Digest (MD5, with or without qop=auth) answers, and Base64 of bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rtsp {

// RFC 4648 Base64 with "=" padding of any bytes (NULs included).
std::string Base64Bytes(const void* data, size_t len);

struct Challenge {
  bool basic = false;          // a Basic challenge was offered
  bool digest = false;         // a Digest challenge this client can answer was offered
  bool digestOffered = false;  // any Digest challenge, answerable or not
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  // as written; empty means MD5
  bool qopAuth = false;   // "auth" among the qop options
  bool stale = false;
};

// Reads every WWW-Authenticate value of a 401 reply. A Digest challenge with
// an algorithm other than MD5 or MD5-sess counts as offered but not answerable.
Challenge ParseChallenges(const std::vector<std::string>& values);

// Hex MD5 of a text (lower case).
std::string Md5Hex(const std::string& text);

// The credentials of one session and the challenge they answer.
class Authenticator {
 public:
  void SetCredentials(const std::string& user, const std::string& password) {
    m_user = user;
    m_password = password;
  }
  bool HasCredentials() const { return !m_user.empty() || !m_password.empty(); }

  // Takes a challenge. False when it cannot be answered: no credentials, a
  // Digest challenge that cannot be answered (Basic is then never sent), or
  // the same challenge refused the credentials already.
  bool Accept(const Challenge& c);

  // True once a challenge was accepted: every later request carries an answer.
  bool Active() const { return m_scheme != kNone; }

  // The Authorization value for a request ("Basic ..." or "Digest ...").
  std::string Answer(const char* method, const std::string& uri);

  // Fixes the client nonce (tests); otherwise it is random.
  void SetClientNonce(const std::string& cnonce) { m_cnonce = cnonce; }

 private:
  enum Scheme { kNone, kBasic, kDigest };
  Scheme m_scheme = kNone;
  std::string m_user;
  std::string m_password;
  Challenge m_challenge;
  unsigned m_nonceCount = 0;
  std::string m_cnonce;
  bool m_answered = false;  // a request carried an answer to m_challenge
};

}  // namespace rtsp
