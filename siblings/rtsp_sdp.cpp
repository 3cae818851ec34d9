/*
 * Turns a session description into one video and one audio entry in two passes. ParseSdp first
 * walks the text line by line: each m= line opens a new MediaBlock, and the a= lines after it fill
 * in the block opened last, so line order decides which media an attribute belongs to. The second
 * pass copies the first block of each kind into the output and fills a missing codec name from the
 * static type table. Malformed lines are skipped, not treated as errors.
 */
#include "siblings/rtsp_sdp.h"

#include <strings.h>

#include <cstdlib>
#include <vector>

namespace rtsp {

namespace {

struct StaticType {
  int pt;
  const char* name;
};

// The static payload types of the audio/video profile that devices use.
const StaticType kStaticTypes[] = {
    {0, "PCMU"},  {3, "GSM"},   {4, "G723"}, {5, "DVI4"},  {6, "DVI4"},
    {8, "PCMA"},  {9, "G722"},  {14, "MPA"}, {15, "G728"}, {18, "G729"},
    {26, "JPEG"}, {31, "H261"}, {32, "MPV"}, {33, "MP2T"}, {34, "H263"},
};

// Encoding names are short; a longer one is cut here.
constexpr size_t kMaxCodecName = 31;

// Gives -1 for whatever is not a payload type from 0 to 127. The three-digit limit keeps atoi in
// range: "96" gives 96, "200" passes the text check but fails the range check, and "1000" is
// refused by its length.
int ToPayloadType(const std::string& s) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int v = std::atoi(s.c_str());
  return v <= 127 ? v : -1;
}

// One m= section as collected. pt stays -1 when the line has fewer than four words or its first
// format is not a payload number.
struct MediaBlock {
  std::string kind;
  int pt = -1;
  std::string control;
  std::string codec;
};

}  // namespace

const char* StaticPayloadName(int payloadType) {
  for (const StaticType& t : kStaticTypes) {
    if (t.pt == payloadType) return t.name;
  }
  return nullptr;
}

bool ParseSdp(const std::string& text, SdpInfo* out) {
  *out = SdpInfo();
  std::vector<MediaBlock> media;
  bool sawVersion = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    // When the last line has no newline, nl is the text size, so pos moves past the end and the
    // loop stops.
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    const std::string value = line.substr(2);
    if (type == 'v') sawVersion = true;
    if (type == 'm') {
      MediaBlock m;
      // "m=<media> <port> <proto> <fmt> ..."
      std::vector<std::string> words;
      size_t p = 0;
      // Stops at the fourth word because only the first format is used: "video 0 RTP/AVP 96 97"
      // gives 96. Doubled blanks produce empty words, which are dropped.
      while (p < value.size() && words.size() < 4) {
        const size_t sp = value.find(' ', p);
        const std::string w = value.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
        if (!w.empty()) words.push_back(w);
        if (sp == std::string::npos) break;
        p = sp + 1;
      }
      if (!words.empty()) m.kind = words[0];
      if (words.size() >= 4) m.pt = ToPayloadType(words[3]);
      // Incomplete blocks are stored too, so that a block's place in the vector stays its position
      // among the m= lines.
      media.push_back(m);
      continue;
    }
    if (type != 'a') continue;
    if (value.compare(0, 8, "control:") == 0) {
      const std::string control = value.substr(8);
      if (media.empty())
        out->sessionControl = control;
      else
        media.back().control = control;
    } else if (value.compare(0, 7, "rtpmap:") == 0 && !media.empty()) {
      // "rtpmap:<pt> <name>/<rate>[/<channels>]"
      const size_t sp = value.find(' ', 7);
      if (sp == std::string::npos) continue;
      // With "96 97" on the m= line, an rtpmap for 97 is passed over and cannot replace the name
      // of 96.
      if (ToPayloadType(value.substr(7, sp - 7)) != media.back().pt) continue;
      std::string name = value.substr(sp + 1);
      // "H264/90000" becomes "H264"; without a slash the whole text is kept.
      name = name.substr(0, name.find('/'));
      if (name.size() > kMaxCodecName) name.resize(kMaxCodecName);
      media.back().codec = name;
    }
  }
  for (size_t i = 0; i < media.size(); ++i) {
    SdpMedia* slot = nullptr;
    if (strcasecmp(media[i].kind.c_str(), "video") == 0) slot = &out->video;
    if (strcasecmp(media[i].kind.c_str(), "audio") == 0) slot = &out->audio;
    // An index of 0 or more marks the slot as taken, so a second video or audio block does not
    // overwrite the first.
    if (slot == nullptr || slot->index >= 0) continue;
    slot->index = static_cast<int>(i);
    slot->payloadType = media[i].pt;
    slot->control = media[i].control;
    slot->codec = media[i].codec;
    // A name from rtpmap wins over the table. Payload type 0 without an rtpmap becomes "PCMU",
    // while a dynamic type such as 96 keeps an empty codec.
    if (slot->codec.empty()) {
      const char* name = StaticPayloadName(media[i].pt);
      if (name != nullptr) slot->codec = name;
    }
  }
  // A single m= line is enough for success, even without a v= line.
  return sawVersion || !media.empty();
}

}  // namespace rtsp
