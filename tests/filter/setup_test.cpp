// The setup block: its defaults, the escape codes that set its options, the
// local-copy path for foreign blocks, and the string resources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/fake_host.h"

namespace {

// The tests create a setup block, change it through escape codes and compare its bytes, then look
// up strings in the resource table. Many of the calls answer 0 whether or not they did anything,
// so the block's memory is what proves an effect. A block is recognised by its magic value;
// escapes on one without it must leave its bytes as they were.
TEST(Setup, NewBlockHoldsTheDefaults) {
  void *handle = xCreateSetup();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(GlobalSize(handle), 10728u);
  const FilterSetup *setup = static_cast<const FilterSetup *>(GlobalLock(handle));
  EXPECT_EQ(setup->magic, 0xFFEEDDCCu);
  EXPECT_STREQ(setup->filterName, "ibgp4.0");
  EXPECT_STREQ(setup->sourceType, "FILE");
  EXPECT_EQ(setup->defaultsWord, 0);
  EXPECT_EQ(setup->importWord, 0);
  EXPECT_EQ(setup->defaultsFlag, 0);
  EXPECT_EQ(setup->createFlag, 0);
  EXPECT_EQ(setup->driver, nullptr);
  const uint8_t *options = reinterpret_cast<const uint8_t *>(&setup->options);
  for (int i = 0; i < GetOptionsSize(); i++) EXPECT_EQ(options[i], 0) << i;
  // This also guards the loop above, which would pass without checking a byte if the size were 0.
  EXPECT_EQ(GetOptionsSize(), 24);
  EXPECT_EQ(xDestroySetup(handle), 0);
}

TEST(Setup, DestroyAndEditAnswers) {
  EXPECT_EQ(xDestroySetup(nullptr), -7);
  EXPECT_EQ(xEditSetup(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(SetOptions(), 1);
}

// Only the address matters here: it gives the tests a non-null procedure to store and compare.
intptr_t DummyProc(intptr_t, int32_t, intptr_t, intptr_t) { return 0; }

TEST(Setup, EscapeCodesSetTheOptions) {
  void *handle = xCreateSetup();
  FilterSetup *setup = static_cast<FilterSetup *>(GlobalLock(handle));
  void *proc = reinterpret_cast<void *>(&DummyProc);
  int32_t value = 0x12345678;

  // Wrong sizes and unknown codes change nothing.
  EXPECT_EQ(xEscapeSetup(handle, 81, 8, proc, 0, 0), 0);
  EXPECT_EQ(xEscapeSetup(handle, 82, 8, &value, 0, 0), 0);
  EXPECT_EQ(xEscapeSetup(handle, 99, 4, &value, 1, 2), 0);
  FilterOptions zero = {};
  // The refused calls also answer 0, so only the untouched options show that they were ignored.
  EXPECT_EQ(std::memcmp(&setup->options, &zero, sizeof zero), 0);

  // Code 81 takes the procedure pointer itself as its data, while 82 takes the address of a value.
  // Both expect size 4, even where a pointer is wider.
  EXPECT_EQ(xEscapeSetup(handle, 81, 4, proc, 0, 0), 0);
  EXPECT_EQ(reinterpret_cast<void *>(setup->options.ioProc), proc);
  EXPECT_EQ(xEscapeSetup(handle, 82, 4, &value, 0, 0), 0);
  EXPECT_EQ(setup->options.optionValue, 0x12345678);
  EXPECT_EQ(xEscapeSetup(handle, 81, 4, nullptr, 0, 0), 0);
  EXPECT_EQ(setup->options.ioProc, nullptr) << "0 removes the stream procedure";
  EXPECT_EQ(xEscapeSetup(nullptr, 81, 4, proc, 0, 0), 0);
  xDestroySetup(handle);
}

TEST(Setup, ForeignBlockWorksOnALocalCopy) {
  // A block without the magic value: its own bytes are never written.
  void *handle = GlobalAlloc(GMEM_ORX, sizeof(FilterSetup));
  FilterSetup *block = static_cast<FilterSetup *>(GlobalLock(handle));
  // The fill cannot match the magic value 0xFFEEDDCC, and it makes any write to the block visible.
  std::memset(block, 0x5A, sizeof *block);
  int32_t value = 7;
  EXPECT_EQ(xEscapeSetup(handle, 81, 4, reinterpret_cast<void *>(&DummyProc), 0, 0), 0);
  EXPECT_EQ(xEscapeSetup(handle, 82, 4, &value, 0, 0), 0);
  EXPECT_EQ(xEscapeSetup(handle, 99, 4, &value, 0, 0), 0);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block);
  for (size_t i = 0; i < sizeof *block; i++) ASSERT_EQ(bytes[i], 0x5A) << i;
  EXPECT_EQ(EscapeSetup(handle, 42, 24, &value, 0, 0), 0);
  GlobalFree(handle);
}

// A found string answers its full length even when the buffer cuts it: "FILE" with size 3 stores
// "FIL" and returns 4. An unknown number stores the fallback text but returns 0. Asking for 0xFFFF
// matches the table's last entry, so the same text then returns 11.
TEST(Setup, LoadStringFindsCutsAndFallsBack) {
  struct Case {
    int32_t number;
    int32_t size;
    // The explicit lengths count the terminator, as in 11 for the ten letters of "GP4 Import";
    // entries without a length expect none.
    std::string bytes;  // what lands in the buffer, terminator included
    int32_t result;
  };
  const Case cases[] = {
      {5114, 64, std::string("GP4 Import", 11), 10},
      {1234, 64, std::string("Not Defined", 12), 0},
      {9, 3, "FIL", 4},                              // no terminator
      {9, 4, "FILE", 4},                             // still no room for it
      {9, 5, std::string("FILE", 5), 4},
      {0x10009, 64, std::string("FILE", 5), 4},      // only the low 16 bits count
      {0, 64, std::string("~Defaults", 10), 9},
      {10, 64, std::string("PROFILE", 8), 7},
      {0xFFFF, 64, std::string("Not Defined", 12), 11},
      {-1, 64, std::string("Not Defined", 12), 11},  // low 16 bits 0xFFFF
      {11, 4, "Not ", 0},
      {5, 0, "", 16},
  };
  for (const Case &c : cases) {
    char buffer[80];
    // The filler shows where writing stopped. The byte after the expected text must still be '#',
    // so the rest of the buffer may not be padded with zeros, and with size 0 not even a
    // terminator may be written.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(LoadString(0, c.number, buffer, c.size), c.result) << c.number;
    EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes) << c.number;
    EXPECT_EQ(buffer[c.bytes.size()], '#') << "wrote past the size for " << c.number;
  }
}

TEST(Setup, StringTableAndTitle) {
  EXPECT_EQ(gStringTable[0].number, 0);
  EXPECT_EQ(gStringTable[11].number, 5114);
  EXPECT_STREQ(gStringTable[11].text, "GP4 Import");
  // The number 0xFFFF closes the table and holds the fallback text, so new strings have to go
  // before it.
  EXPECT_EQ(gStringTable[12].number, 0xFFFF);
  EXPECT_EQ(nTitle, 5114);
  char title[32];
  LoadString(hInst, nTitle, title, sizeof title);
  EXPECT_STREQ(title, "GP4 Import");
}

}  // namespace
