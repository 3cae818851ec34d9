/*
 * Turns the challenges of a 401 reply into the Authorization value of later requests.
 * ParseChallenges folds the header values into one Challenge, Accept decides whether it can be
 * answered and stores it, and Answer builds the Basic or Digest text from it. Accept has to
 * succeed first, because without a chosen scheme Answer returns an empty string. The two share
 * m_answered: Answer sets it and Accept reads it, which is how a second refusal of the same
 * credentials is told from a first challenge.
 */
#include "siblings/rtsp_auth.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>

#include "siblings/rtsp_text.h"

namespace rtsp {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Splits one challenge's parameters, key="value" or key=token, separated by
// commas; quoted values may hold commas and backslash escapes.
void ParseParams(const std::string& text, Challenge* c, bool digest) {
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',')) ++pos;
    const size_t eq = text.find('=', pos);
    // Text without a further '=' holds no parameter, so parsing ends and what was read so far
    // stands.
    if (eq == std::string::npos) break;
    const std::string key = Trim(text.substr(pos, eq - pos));
    pos = eq + 1;
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      ++pos;
      while (pos < text.size() && text[pos] != '"') {
        if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
        value.push_back(text[pos++]);
      }
      // With the closing quote missing, pos ends one past the text, which still stops the outer
      // loop.
      ++pos;  // closing quote
    } else {
      const size_t comma = text.find(',', pos);
      value = Trim(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      pos = comma == std::string::npos ? text.size() : comma;
    }
    if (!digest) continue;
    if (strcasecmp(key.c_str(), "realm") == 0) c->realm = value;
    if (strcasecmp(key.c_str(), "nonce") == 0) c->nonce = value;
    if (strcasecmp(key.c_str(), "opaque") == 0) c->opaque = value;
    if (strcasecmp(key.c_str(), "algorithm") == 0) c->algorithm = value;
    if (strcasecmp(key.c_str(), "stale") == 0) c->stale = strcasecmp(value.c_str(), "true") == 0;
    if (strcasecmp(key.c_str(), "qop") == 0) {
      size_t p = 0;
      // Whole options are compared: "auth-int,auth" first yields "auth-int", which does not match,
      // then "auth" from position 9, which does.
      while (p <= value.size()) {
        const size_t comma = value.find(',', p);
        const std::string opt =
            Trim(value.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
        if (strcasecmp(opt.c_str(), "auth") == 0) c->qopAuth = true;
        if (comma == std::string::npos) break;
        p = comma + 1;
      }
    }
  }
}

// A quoted-string of a Digest answer: quotes and backslashes escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    // ParseParams removed the escapes, so they are put back here; the hashes in Answer use the
    // unescaped text.
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

bool HasControl(const std::string& s) {
  // The unsigned type keeps bytes from 0x80 up from looking negative and being taken for controls.
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string Base64Bytes(const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes become 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over, and '=' stands for the missing ones: "M" alone gives "TQ==".
  if (i < len) {
    const unsigned v = (p[i] << 16) | (i + 1 < len ? p[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Challenge ParseChallenges(const std::vector<std::string>& values) {
  Challenge c;
  for (const std::string& v : values) {
    const std::string t = Trim(v);
    const size_t sp = t.find(' ');
    const std::string scheme = t.substr(0, sp);
    const std::string params = sp == std::string::npos ? "" : t.substr(sp + 1);
    if (strcasecmp(scheme.c_str(), "Basic") == 0) {
      c.basic = true;
    } else if (strcasecmp(scheme.c_str(), "Digest") == 0 && !c.digestOffered) {
      c.digestOffered = true;
      Challenge d;
      ParseParams(params, &d, true);
      c.realm = d.realm;
      c.nonce = d.nonce;
      c.opaque = d.opaque;
      c.algorithm = d.algorithm;
      c.qopAuth = d.qopAuth;
      c.stale = d.stale;
      // Values echoed into a request header must keep it one line.
      const bool clean = !HasControl(d.realm) && !HasControl(d.nonce) && !HasControl(d.opaque);
      // The algorithm needs no control check of its own, since it must be absent or equal one of
      // the two names.
      c.digest = clean && !d.nonce.empty() &&
                 (d.algorithm.empty() || strcasecmp(d.algorithm.c_str(), "MD5") == 0 ||
                  strcasecmp(d.algorithm.c_str(), "MD5-sess") == 0);
    }
  }
  return c;
}

// Gives 32 digits for the 16 digest bytes, or an empty string when the digest call fails.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  return HexText(digest, len);
}

bool Authenticator::Accept(const Challenge& c) {
  if (!HasCredentials()) return false;
  if (c.digestOffered) {
    // Digest sends the user name as readable text, so a control character would break the header
    // line; Basic encodes it.
    if (!c.digest || HasControl(m_user)) return false;
    // The same nonce refused once: the credentials are wrong (unless stale).
    if (m_scheme == kDigest && m_answered && c.nonce == m_challenge.nonce && !c.stale) return false;
    m_scheme = kDigest;
    m_challenge = c;
    // The count belongs to the accepted challenge, so its first qop answer carries nc=00000001.
    m_nonceCount = 0;
    m_answered = false;
    return true;
  }
  if (!c.basic) return false;
  // Basic has no nonce to tell challenges apart, so one that arrives after an answer counts as a
  // refusal.
  if (m_scheme == kBasic && m_answered) return false;
  m_scheme = kBasic;
  m_challenge = c;
  m_answered = false;
  return true;
}

std::string Authenticator::Answer(const char* method, const std::string& uri) {
  m_answered = true;
  if (m_scheme == kBasic) {
    const std::string pair = m_user + ":" + m_password;
    return "Basic " + Base64Bytes(pair.data(), pair.size());
  }
  if (m_scheme != kDigest) return "";
  const Challenge& c = m_challenge;
  std::string ha1 = Md5Hex(m_user + ":" + c.realm + ":" + m_password);
  const bool sess = strcasecmp(c.algorithm.c_str(), "MD5-sess") == 0;
  // The client nonce is made once and then kept, so MD5-sess yields the same ha1 for each answer
  // to one challenge.
  if ((c.qopAuth || sess) && m_cnonce.empty()) m_cnonce = RandomHex(8);
  if (sess) ha1 = Md5Hex(ha1 + ":" + c.nonce + ":" + m_cnonce);
  const std::string ha2 = Md5Hex(std::string(method) + ":" + uri);
  std::string out = "Digest username=" + Quote(m_user) + ", realm=" + Quote(c.realm) +
                    ", nonce=" + Quote(c.nonce) + ", uri=" + Quote(uri);
  if (c.qopAuth) {
    char nc[9];
    // Eight hex digits and the NUL fill nc; the tenth answer gives "0000000a". The same text goes
    // into the hash and the header.
    snprintf(nc, sizeof nc, "%08x", ++m_nonceCount);
    const std::string response =
        Md5Hex(ha1 + ":" + c.nonce + ":" + nc + ":" + m_cnonce + ":auth:" + ha2);
    out += ", response=" + Quote(response) + ", qop=auth, nc=" + nc + ", cnonce=" + Quote(m_cnonce);
  } else {
    out += ", response=" + Quote(Md5Hex(ha1 + ":" + c.nonce + ":" + ha2));
    // The server needs the client nonce to rebuild the MD5-sess ha1, even without qop.
    if (sess) out += ", cnonce=" + Quote(m_cnonce);
  }
  if (!c.opaque.empty()) out += ", opaque=" + Quote(c.opaque);
  if (!c.algorithm.empty()) out += ", algorithm=" + c.algorithm;
  return out;
}

}  // namespace rtsp
