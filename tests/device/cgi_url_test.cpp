/*
 * Pins the command table and the CgiUrl builder that turns a table row into a request path with a
 * query. SetCommand must come first: it copies in the row's path and sets the parameter count to
 * zero. Each added parameter then goes on the end, after '?' if it is the first and '&' if not.
 * Calls give 1 on success and 0 on refusal, and a refusal leaves both text and count as they were,
 * so a caller can go on with the same object.
 */
#include "device/cgi_url.h"

#include <gtest/gtest.h>

#include <string>

TEST(CgiCommandTable, IdsMatchRowsAndPathsAreCgi) {
  for (DWORD i = 0; i < kCgiCommandCount; ++i) {
    EXPECT_EQ(CgiCommandTable[i].dwId, i);
    const std::string path = CgiCommandTable[i].pszPath;
    EXPECT_EQ(path.front(), '/') << i;
    EXPECT_EQ(path.substr(path.size() - 4), ".cgi") << i;
  }
  // Two ids share one path, so a path can't be mapped back to a single command id.
  EXPECT_STREQ(CgiCommandTable[30].pszPath, CgiCommandTable[32].pszPath);
}

TEST(CgiCommandTable, RowsTheRequestsUse) {
  struct Row {
    DWORD id;
    const char* path;
  } rows[] = {
      {0, "/Login.cgi"},         {2, "/GetSysCfg.cgi"},       {3, "/SetSysCfg.cgi"},
      {4, "/GetOnlineUser.cgi"}, {7, "/RebootServer.cgi"},    {8, "/Reboot.cgi"},
      {24, "/GetDvrHDD.cgi"},    {25, "/NetworkBk.cgi"},      {27, "/GetColor.cgi"},
      {28, "/SetColor.cgi"},     {34, "/getDefaultLang.cgi"}, {36, "/GetCameraCfg.cgi"},
      {37, "/SetCameraCfg.cgi"}, {41, "/SearchPlayBack.cgi"}, {45, "/SetRecordSetting.cgi"}};
  // Ids index the table directly, which holds only while each row's dwId equals its position, as
  // the test above checks.
  for (const Row& r : rows) EXPECT_STREQ(CgiCommandTable[r.id].pszPath, r.path) << r.id;
}

TEST(CgiUrl, BuildsPathAndQueryInOrder) {
  CgiUrl url;
  ASSERT_EQ(url.SetCommand(2), 1);
  EXPECT_STREQ(url.Url(), "/GetSysCfg.cgi");
  EXPECT_EQ(url.AddParam("Option", "A"), 1);
  EXPECT_EQ(url.AddParamInt("Size", 512), 1);
  EXPECT_STREQ(url.Url(), "/GetSysCfg.cgi?Option=A&Size=512");
  EXPECT_EQ(url.ParamCount(), 2);
  EXPECT_EQ(url.Command(), 2);
}

TEST(CgiUrl, IntegerFirstTakesTheQuerySeparator) {
  CgiUrl url;
  ASSERT_EQ(url.SetCommand(4), 1);
  EXPECT_EQ(url.AddParamInt("Size", -7), 1);
  // The separator depends on what is already in the URL, not on which method adds the parameter.
  EXPECT_EQ(url.AddParam("Option", "B"), 1);
  EXPECT_STREQ(url.Url(), "/GetOnlineUser.cgi?Size=-7&Option=B");
}

TEST(CgiUrl, SetCommandStartsAnew) {
  CgiUrl url;
  url.SetCommand(0);
  url.AddParam("Username", "admin");
  ASSERT_EQ(url.SetCommand(24), 1);
  EXPECT_STREQ(url.Url(), "/GetDvrHDD.cgi");
  EXPECT_EQ(url.ParamCount(), 0);
  url.AddParam("a", "1");
  EXPECT_STREQ(url.Url(), "/GetDvrHDD.cgi?a=1");
}

TEST(CgiUrl, IndexOutsideTheTableIsRefused) {
  CgiUrl url;
  url.SetCommand(3);
  EXPECT_EQ(url.SetCommand(46), 0);
  EXPECT_STREQ(url.Url(), "/SetSysCfg.cgi");
}

TEST(CgiUrl, ValuesPassAsTheyStand) {
  // Hosts may hand values already encoded; nothing is escaped or decoded.
  CgiUrl url;
  url.SetCommand(0);
  // The '&' and '=' inside the value go out raw, so a caller of AddParam must encode them itself
  // if they belong to the value.
  EXPECT_EQ(url.AddParam("Password", "p%20w&x=y ~"), 1);
  EXPECT_EQ(url.AddParam("Empty", ""), 1);
  EXPECT_STREQ(url.Url(), "/Login.cgi?Password=p%20w&x=y ~&Empty=");
}

TEST(CgiUrl, CredentialsEncodeOnlyBlankAndAmpersand) {
  struct Case {
    const char* value;
    const char* url;
  } cases[] = {
      {"pw", "/Login.cgi?Password=pw"},
      {"p w&x=y", "/Login.cgi?Password=p%20w%26x=y"},
      {"p%20w~=#?", "/Login.cgi?Password=p%20w~=#?"},  // a host's own encoding stands
      {"", "/Login.cgi?Password="},
  };
  for (const Case& c : cases) {
    CgiUrl url;
    url.SetCommand(0);
    EXPECT_EQ(url.AddCredential("Password", c.value), 1) << c.value;
    EXPECT_STREQ(url.Url(), c.url);
  }
  CgiUrl url;
  url.SetCommand(0);
  // The refusal leaves no partial "?Password=" behind, although the leading 'a' alone would be
  // acceptable.
  EXPECT_EQ(url.AddCredential("Password", "a\r\nX: 1"), 0) << "control characters stay refused";
  EXPECT_STREQ(url.Url(), "/Login.cgi");
}

TEST(CgiUrl, ControlCharactersInValuesAreRefused) {
  // A CR or LF in a host credential or a device session id would add header
  // lines to the request.
  const char* values[] = {
      "a\r\nX-Injected: 1", "a\n", "\r", "tab\there", "del\x7f", "\x01", "bell\a"};
  for (const char* v : values) {
    CgiUrl url;
    url.SetCommand(0);
    // An accepted parameter goes in first, so the check also shows that no stray '&' is left and
    // the count stays 1.
    url.AddParam("Username", "admin");
    EXPECT_EQ(url.AddParam("Password", v), 0) << v;
    EXPECT_STREQ(url.Url(), "/Login.cgi?Username=admin");
    EXPECT_EQ(url.ParamCount(), 1);
  }
  CgiUrl url;
  url.SetCommand(0);
  EXPECT_EQ(url.AddParam("Password", nullptr), 0);
  EXPECT_STREQ(url.Url(), "/Login.cgi");
  // Bytes above 0x7F (UTF-8 names) are not control characters.
  EXPECT_EQ(url.AddParam("Username", "\xc3\xa9t\xc3\xa9"), 1);
}

TEST(CgiUrl, OverflowIsRefusedWithTheUrlUnchanged) {
  CgiUrl url;
  url.SetCommand(2);  // "/GetSysCfg.cgi", 14 characters
  // "?Option=" is 8 characters: the value that fills the buffer to 1023
  // characters still fits, one more does not.
  const std::string fits(CgiUrl::kUrlSize - 1 - 14 - 8, 'x');
  {
    CgiUrl u;
    u.SetCommand(2);
    EXPECT_EQ(u.AddParam("Option", fits.c_str()), 1);
    EXPECT_EQ(std::string(u.Url()).size(), CgiUrl::kUrlSize - 1);
    // The URL is full at 1023 characters (14 + 8 + 1001), so "&S=1" has no room, and neither has
    // "&S=" with its empty value.
    EXPECT_EQ(u.AddParamInt("S", 1), 0);
    EXPECT_EQ(u.AddParam("S", ""), 0);
    EXPECT_EQ(u.ParamCount(), 1);
  }
  const std::string tooLong = fits + "x";
  // With 1002 characters the value misses by one; "?Option=" must not stay behind without it.
  EXPECT_EQ(url.AddParam("Option", tooLong.c_str()), 0);
  EXPECT_STREQ(url.Url(), "/GetSysCfg.cgi");
  EXPECT_EQ(url.ParamCount(), 0);
  // The next parameter still takes the query separator.
  EXPECT_EQ(url.AddParamInt("Size", 512), 1);
  EXPECT_STREQ(url.Url(), "/GetSysCfg.cgi?Size=512");
}
