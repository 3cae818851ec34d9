#include "tests/host/host_test_util.h"

#include <png.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProcessRun RunInShell(const std::string& command, const std::string& dir) {
  const std::string out = dir + "/out.txt", err = dir + "/err.txt";
  const std::string cmd = command + " > '" + out + "' 2> '" + err + "'";
  const int status = system(cmd.c_str());
  ProcessRun r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

CDecodedPng ReadPng(const std::string& path) {
  CDecodedPng out;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    out.error = image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
    out.error = image.message;
    png_image_free(&image);
    return out;
  }
  out.width = image.width;
  out.height = image.height;
  out.ok = true;
  return out;
}

RawImageRec PictureRecord(std::vector<uint8_t>& bytes, uint8_t colorSpace, uint32_t width,
                          uint32_t height) {
  RawImageRec rec;
  memset(&rec, 0, sizeof rec);
  rec.pImage = bytes.data();
  rec.dwWidth = width;
  rec.dwHeight = height;
  rec.bColorSpace = colorSpace;
  return rec;
}
