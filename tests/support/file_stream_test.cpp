/*
 * Tests gzip file reading and writing against zlib itself: data compressed by zlib is read through
 * CGzFile, and files written by CGzFile are read back by zlib. The CGzFile tests work on files
 * from CreateUniqueTempFile, so they depend on the function that the last two tests check by
 * itself. Checks on file permissions run in a child process without root's rights, and leaks are
 * found by comparing counts of open descriptors.
 */
#include "support/file_stream.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gzip bytes made by zlib itself (gzip wrapper through windowBits 15 + 16).
std::string Gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound is asked after deflateInit2 so that it allows for the gzip wrapper. With that
  // much room a single Z_FINISH call must reach Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Text that compresses well but is not trivial.
std::string SampleText(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "Channel" + std::to_string(line % 32) + ".Name=camera " + std::to_string(line) + "\n";
  // Cuts the last line wherever the size falls, so the text has exactly the length asked for.
  text.resize(size);
  return text;
}

// Owns one temp file: the constructor creates it empty and the destructor removes it, so a path
// taken from Path() is of use only while the object lives.
class TempFile {
 public:
  TempFile() { EXPECT_TRUE(CreateUniqueTempFile(m_path, sizeof m_path)); }
  ~TempFile() { unlink(m_path); }
  const char* Path() const { return m_path; }
  // Replaces the whole content. A failed ASSERT here leaves only this method, and the calling test
  // goes on with the failure recorded.
  void Write(const std::string& bytes) const {
    FILE* f = fopen(m_path, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }

 private:
  char m_path[64] = {};
};

// The count includes the entries "." and ".." and the descriptor opendir itself uses. Only the
// difference between two calls means anything.
int OpenDescriptors() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

struct ReadResult {
  bool ok;
  std::string data;
  // Also true after a successful read, so a test can check it without looking at ok first.
  bool nullWhenFailed;
};

ReadResult ReadAllOf(const char* path, DWORD maxSize) {
  CGzFile gz;
  EXPECT_TRUE(gz.Open(path, CFileStream::kModeRead));
  BYTE* buffer = reinterpret_cast<BYTE*>(&gz);  // must be overwritten on every path
  // A value that is neither 0 nor a likely size, so a failed read that leaves it untouched is
  // noticed.
  DWORD size = 12345;
  ReadResult r;
  r.ok = gz.ReadAll(&buffer, &size, maxSize);
  r.nullWhenFailed = r.ok || (buffer == nullptr && size == 0);
  if (r.ok) r.data.assign(reinterpret_cast<char*>(buffer), size);
  // ReadAll hands its buffer over to the caller, who releases it with free().
  if (r.ok) free(buffer);
  // zlib's close repeats a read error, so only a clean read must close cleanly.
  const bool closed = gz.Close();
  if (r.ok) {
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(gz.IsOpen());
  return r;
}

TEST(CGzFile, ReadAllReturnsContentLargerThanTheFileWhole) {
  const std::string text = SampleText(100 * 1024);
  const std::string gz = Gzip(text);
  // Makes sure the content is over four times the file's length, so a buffer sized by the file
  // would be far too small.
  ASSERT_LT(gz.size(), text.size() / 4);
  TempFile file;
  file.Write(gz);
  ReadResult r = ReadAllOf(file.Path(), 1 << 20);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.data, text);
}

TEST(CGzFile, DamagedOrOversizedContentFailsAndHandsNothing) {
  const std::string text = SampleText(100 * 1024);
  const std::string good = Gzip(text);
  // The cap is inclusive: with 102400 bytes of text, a cap of 102400 succeeds and 102399 fails.
  const DWORD exact = static_cast<DWORD>(text.size());
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    DWORD maxSize;
    bool ok;
  };
  // Cutting 20 bytes removes the 8-byte trailer and the last 12 bytes before it. Empty content is
  // a valid gzip stream, yet ReadAll reports it as a failure like the damaged ones.
  const Case cases[] = {
      {"intact at the exact cap", [&] { return good; }, exact, true},
      {"one byte over the cap", [&] { return good; }, exact - 1, false},
      {"flipped deflate byte",
       [&] {
         std::string b = good;
         b[b.size() / 2] ^= 0x55;
         return b;
       },
       1 << 20, false},
      {"flipped CRC byte",
       [&] {
         std::string b = good;
         // The trailer is the last 8 bytes, four of CRC-32 and four of length, so size - 6 is the
         // third CRC byte. The compressed data stays intact and only the checksum can reveal the
         // change.
         b[b.size() - 6] ^= 0x01;  // trailer: CRC-32 then length
         return b;
       },
       1 << 20, false},
      {"cut by 20 bytes", [&] { return good.substr(0, good.size() - 20); }, 1 << 20, false},
      // 64 MiB of zeros in about 64 KiB: must stop at the cap, not inflate it all.
      {"bomb over the cap", [] { return Gzip(std::string(64u << 20, '\0')); }, 1 << 20, false},
      {"empty content", [] { return Gzip(""); }, 1 << 20, false},
  };
  for (const Case& c : cases) {
    TempFile file;
    file.Write(c.bytes());
    ReadResult r = ReadAllOf(file.Path(), c.maxSize);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_TRUE(r.nullWhenFailed) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.data, text) << c.name;
    }
  }
}

// Runs `check` without root's permission override (in a child under the
// "nobody" user when the tests run as root) and reports whether it held.
bool HoldsWithoutRoot(const std::function<bool()>& check) {
  if (geteuid() != 0) return check();
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because a process that has given up the root user may no longer change
    // its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);  // access() checks the real ids
    // _exit ends the child without running the exit handlers and test framework copied from the
    // parent. Only the exit code gets back, so the check has to return its result; an EXPECT
    // failing inside it would not fail the parent's test.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  // A child that crashed or could not change its user (code 2) counts as not held.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CGzFile, OpenForReadingNeedsAnExistingWritableFile) {
  CGzFile gz;
  EXPECT_FALSE(gz.Open("/nonexistent-dir/cgitxt.gz", CFileStream::kModeRead));
  EXPECT_FALSE(gz.IsOpen());
  EXPECT_EQ(gz.m_dwMode, CFileStream::kModeNone);
  EXPECT_FALSE(gz.OpenPlain("/nonexistent-dir/cgitxt.gz", CFileStream::kModeRead));
  EXPECT_FALSE(gz.Open("/tmp", 3));  // no such mode

  struct Case {
    mode_t permissions;
    bool opens;
  };
  // Mode 0444 could be read but must still be refused. Mode 0666 is needed for the case that
  // opens, since the child is not the file's owner when the tests run as root.
  for (const Case& c : {Case{0666, true}, Case{0444, false}}) {
    TempFile file;
    file.Write(Gzip("x"));
    ASSERT_EQ(chmod(file.Path(), c.permissions), 0);
    const std::string path = file.Path();
    EXPECT_TRUE(HoldsWithoutRoot([&] {
      CGzFile reader;
      return reader.Open(path.c_str(), CFileStream::kModeRead) == c.opens &&
             reader.OpenPlain(path.c_str(), CFileStream::kModeRead) == c.opens;
    })) << std::oct
        << c.permissions;
  }
}

TEST(CGzFile, OperationsOutsideTheirModeFail) {
  TempFile file;
  CGzFile writer;
  ASSERT_TRUE(writer.Open(file.Path(), CFileStream::kModeWrite));
  EXPECT_FALSE(writer.Open(file.Path(), CFileStream::kModeWrite));  // already open
  char buffer[16];
  EXPECT_EQ(writer.Read(buffer, sizeof buffer), 0);
  BYTE* all = nullptr;
  // Starts at 1 so that the reset to 0 by the failing ReadAll can be seen.
  DWORD size = 1;
  EXPECT_FALSE(writer.ReadAll(&all, &size, 1000));
  EXPECT_EQ(all, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(writer.WriteString("written"));
  EXPECT_TRUE(writer.Close());
  EXPECT_FALSE(writer.Close());
  EXPECT_FALSE(writer.Write("x", 1));  // closed

  CGzFile reader;
  ASSERT_TRUE(reader.Open(file.Path(), CFileStream::kModeRead));
  EXPECT_FALSE(reader.Write("x", 1));
  EXPECT_FALSE(reader.WriteString("x"));
  EXPECT_FALSE(reader.ApplyParams());
  // The buffer holds 16 bytes but the file only the 7 of "written", without a terminating zero.
  // The read returns what there is, and the next one returns 0 at the end.
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "written");
  EXPECT_EQ(reader.Read(buffer, sizeof buffer), 0);
}

TEST(CGzFile, WrittenFileInflatesWithZlibAtEveryLevel) {
  const std::string text = SampleText(20000);
  // -1 is zlib's default level, 0 stores without compressing, 1 is fastest and 9 compresses best.
  for (INT level : {-1, 0, 1, 9}) {
    TempFile file;
    {
      CGzFile gz;
      gz.m_nLevel = level;
      ASSERT_TRUE(gz.Open(file.Path(), CFileStream::kModeWrite));
      EXPECT_TRUE(gz.Write(text.data(), static_cast<DWORD>(text.size())));
      EXPECT_TRUE(gz.Close());
    }
    gzFile in = gzopen(file.Path(), "rb");
    ASSERT_NE(in, nullptr);
    // One byte more than the text, so surplus output would raise the count gzread returns instead
    // of being cut off unseen.
    std::string back(text.size() + 1, '\0');
    EXPECT_EQ(gzread(in, &back[0], static_cast<unsigned>(back.size())),
              static_cast<int>(text.size()))
        << level;
    back.resize(text.size());
    EXPECT_EQ(back, text) << level;
    gzclose(in);
  }
}

TEST(CGzFile, PlainSideCarriesARawBodyIntoTheGzipSide) {
  const std::string text = SampleText(5000);
  const std::string body = Gzip(text);
  TempFile file;
  CGzFile gz;
  EXPECT_FALSE(gz.WritePlain("x", 1));
  EXPECT_FALSE(gz.ClosePlain());
  ASSERT_TRUE(gz.OpenPlain(file.Path(), CFileStream::kModeWrite));
  EXPECT_FALSE(gz.OpenPlain(file.Path(), CFileStream::kModeWrite));  // already open
  EXPECT_TRUE(gz.WritePlain(body.data(), static_cast<DWORD>(body.size())));
  // The plain side is closed before the gzip side opens the same path, so that the whole body is
  // in the file by then.
  EXPECT_TRUE(gz.ClosePlain());
  ASSERT_TRUE(gz.Open(file.Path(), CFileStream::kModeRead));
  // The length is that of the compressed file, not of the 5000 bytes it inflates to.
  EXPECT_EQ(gz.m_llFileLength, static_cast<LONGLONG>(body.size()));
  BYTE* buffer = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(gz.ReadAll(&buffer, &size, 1 << 20));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), text);
  free(buffer);
}

TEST(CGzFile, DestructorClosesBothFiles) {
  TempFile gzFile;
  TempFile plainFile;
  const int before = OpenDescriptors();
  {
    CGzFile gz;
    ASSERT_TRUE(gz.Open(gzFile.Path(), CFileStream::kModeWrite));
    ASSERT_TRUE(gz.OpenPlain(plainFile.Path(), CFileStream::kModeWrite));
    // Both sides can be open at once, each with a descriptor of its own. No Close follows, so the
    // drop back below is the destructor's work.
    EXPECT_EQ(OpenDescriptors(), before + 2);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(CreateUniqueTempFile, GivesEveryCallerItsOwnPrivateFile) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own inner list, and the outer one has its full size
    // beforehand, so no lock is needed. A failed creation adds nothing and shows in the final
    // count.
    threads.emplace_back([&paths, t] {
      for (int i = 0; i < kPerThread; ++i) {
        char path[64];
        if (CreateUniqueTempFile(path, sizeof path)) paths[t].emplace_back(path);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& list : paths) {
    for (const std::string& p : list) {
      distinct.insert(p);
      struct stat st;
      // lstat does not follow links, so a symbolic link would fail the regular file check.
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
      EXPECT_EQ(st.st_uid, geteuid()) << p;
      EXPECT_EQ(st.st_size, 0) << p;
      EXPECT_EQ(p.rfind("/tmp/", 0), 0u) << p;
      // Files are removed only after all threads have finished. Removing them earlier would free
      // their names for reuse and could spoil the count of 200 distinct paths.
      unlink(p.c_str());
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(CreateUniqueTempFile, RefusesAShortBuffer) {
  // Eight bytes leave room for only two characters after "/tmp/" and the terminating zero.
  char path[8] = "keep";
  EXPECT_FALSE(CreateUniqueTempFile(path, sizeof path));
  EXPECT_FALSE(CreateUniqueTempFile(nullptr, 64));
}

}  // namespace
