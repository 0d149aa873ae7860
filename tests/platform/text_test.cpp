#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <ibgp4/platform.h>

namespace {

// Letters compare as upper case and bytes as signed values. For "ab" and "abc" the terminator
// meets 'C', giving 67 - 0; for "a" and "\x80" it is -128 - 65 = -193.
TEST(Stricmp, ResultIsSecondMinusFirstAtTheDifference) {
  struct Case { const char *a, *b; int32_t expected; };
  const Case cases[] = {
      {"abc", "ABC", 0},  {"ab", "abc", 'C'}, {"abc", "ab", -'C'},
      {"abc", "ABD", 1},  {"", "", 0},        {"a", "\x80", -0x80 - 'A'},
  };
  for (const Case &c : cases) EXPECT_EQ(stricmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(Strnicmp, StopsAtCountOrAtTheEndOfBoth) {
  EXPECT_EQ(strnicmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(strnicmp("abcX", "ABCy", 4), 'Y' - 'X');
  EXPECT_EQ(strnicmp("x", "y", 0), 0);
  // Equal 2-character strings with a larger count: nothing past the terminators is read.
  char a[3] = {'h', 'i', 0}, b[3] = {'H', 'I', 0};
  EXPECT_EQ(strnicmp(a, b, 10), 0);
  EXPECT_EQ(strnicmp("ab", "abc", 10), 'C');
}

TEST(CaseConversion, OnlyAsciiLettersChange) {
  std::string s = "aZ09_-\x80\xE9z";
  EXPECT_EQ(std::string(strupr(s.data())), "AZ09_-\x80\xE9Z");
  EXPECT_EQ(std::string(strlower(s.data())), "az09_-\x80\xE9z");
  std::string t = "MiXeD";
  EXPECT_EQ(std::string(strlwr(t.data())), "mixed");
}

TEST(TextHelpers, NullStringsAreEmpty) {
  EXPECT_EQ(strupr(nullptr), nullptr);
  EXPECT_EQ(strlower(nullptr), nullptr);
  EXPECT_EQ(strlwr(nullptr), nullptr);
  EXPECT_EQ(stricmp(nullptr, nullptr), 0);
  EXPECT_EQ(stricmp(nullptr, "a"), 'A');
  EXPECT_EQ(stricmp("a", nullptr), -'A');
  EXPECT_EQ(strnicmp(nullptr, "", 5), 0);
  EXPECT_EQ(strnicmp("b", nullptr, 5), -'B');
}

// Zero and NaN both fail a greater-than-zero test and are negated, so -0.0 becomes +0.0 and a
// positive NaN gains a sign bit.
TEST(Dabs, FlipsEverythingThatIsNotPositive) {
  EXPECT_EQ(dabs(2.5), 2.5);
  EXPECT_EQ(dabs(-2.5), 2.5);
  EXPECT_FALSE(std::signbit(dabs(-0.0)));
  EXPECT_TRUE(std::signbit(dabs(std::nan(""))));
}

}  // namespace
