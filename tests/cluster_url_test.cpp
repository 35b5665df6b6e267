// Redis URLs: every form read, what is not a URL refused, and the password never shown.
#include <gtest/gtest.h>

#include <string>

#include "cluster/redis_link.h"
#include "support/error_matchers.h"
#include "tolvern/cluster/redis_options.h"

using tolvern::cluster::MaskRedisUrl;
using tolvern::cluster::RedisLink;
using tolvern::cluster::RedisUrl;

namespace {

// The one error number that every refusal here must carry, whether it comes from RedisUrl::Parse
// or from the RedisLink constructor.
constexpr int32_t kInvalid = tolvern::errc::kInvalidCall;

TEST(RedisUrlTest, ReadsEveryForm) {
  struct Case {
    std::string url, host, user, password;
    int port, db;
  };
  // A port left out reads as 6379 and a database left out as 0, also after a bare "/". Brackets
  // around an IPv6 host are dropped, and percent escapes in the password are decoded, so "p%40ss"
  // gives "p@ss".
  const Case cases[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", "", "", 6379, 0},
      {"redis://localhost", "localhost", "", "", 6379, 0},
      {"REDIS://h:1/", "h", "", "", 1, 0},
      {"redis://:secret@h:7000/3", "h", "", "secret", 7000, 3},
      {"redis://hubs:secret@h:7000/15", "h", "hubs", "secret", 7000, 15},
      {"redis://:p%40ss%3Aw%2Frd@h", "h", "", "p@ss:w/rd", 6379, 0},
      {"redis://:a@b@h:1", "h", "", "a@b", 1, 0},  // the last "@" ends the user information
      {"redis://[::1]:6380/2", "::1", "", "", 6380, 2},
      {"redis://[::1]", "::1", "", "", 6379, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const RedisUrl url = RedisUrl::Parse(c.url);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.db, c.db);
  }
}

TEST(RedisUrlTest, RefusesWhatIsNotAUrlWithoutShowingThePassword) {
  // Ports 0 and 65536 sit just outside the accepted range. User information needs a colon and a
  // password that is not empty, so both "topsecret@h" and ":@h" are refused.
  const char* cases[] = {
      "",
      "http://h",
      "rediss://:topsecret@h",
      "redis://",
      "redis://:topsecret@",
      "redis://h:0",
      "redis://h:65536",
      "redis://h:x",
      "redis://h:",
      "redis://h/x",
      "redis://topsecret@h",
      "redis://:@h",
      "redis://:top%zzsecret@h",
      "redis://[::1:6379",
      "redis://h?db=1",
      "redis://h h:1",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    try {
      RedisUrl::Parse(url);
      // Records a failure without throwing, so the loop goes on to the remaining URLs.
      ADD_FAILURE() << "accepted";
    } catch (const tolvern::Error& e) {
      EXPECT_EQ(e.Number(), kInvalid);
      EXPECT_EQ(e.Description().find("topsecret"), std::string::npos) << e.Description();
      EXPECT_NE(e.Description().find("Invalid Redis URL"), std::string::npos);
    }
  }
  EXPECT_TOLVERN_ERROR(RedisLink("redis://:topsecret@"), kInvalid);
}

TEST(RedisUrlTest, MasksThePassword) {
  EXPECT_EQ(RedisUrl::Parse("redis://:secret@h:1/2").Masked(), "redis://:****@h:1/2");
  // Masked() writes the port even where the URL left it out, here 6379, whereas MaskRedisUrl below
  // adds none to the same form.
  EXPECT_EQ(RedisUrl::Parse("redis://u:secret@h").Masked(), "redis://u:****@h:6379");
  EXPECT_EQ(RedisUrl::Parse("redis://[::1]:5").Masked(), "redis://[::1]:5");
  EXPECT_EQ(MaskRedisUrl("redis://:secret@h:1/2"), "redis://:****@h:1/2");
  // The user name ends at the first colon, so a password holding another colon is hidden whole.
  EXPECT_EQ(MaskRedisUrl("redis://u:se:cret@h"), "redis://u:****@h");
  // Parse refuses this form, yet masking still hides all of the user information, since without a
  // colon it may be a password.
  EXPECT_EQ(MaskRedisUrl("redis://secret@h"), "redis://****@h");
  EXPECT_EQ(MaskRedisUrl("redis://h:1/x@y"), "redis://h:1/x@y");  // "@" after the host
  EXPECT_EQ(MaskRedisUrl("no url"), "no url");
}

}  // namespace
