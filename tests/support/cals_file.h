// Builds CALS Type 1 files for tests: sixteen blank-padded 128-byte text
// records laid out as ImageMagick's CALS writer lays them out, any of which a
// test may replace, followed by the image data.
#pragma once

#include <map>
#include <string>

namespace ibgp4_test {

inline std::string CalsFile(const std::map<int, std::string> &records = {},
                            const std::string &data = std::string("\x00\x10\x01", 3)) {
  std::map<int, std::string> text = {
      {0, "srcdocid: NONE"}, {1, "dstdocid: NONE"},  {2, "txtfilid: NONE"},
      {3, "figid: NONE"},    {4, "srcgph: NONE"},    {5, "doccls: NONE"},
      {6, "rtype: 1"},       {7, "rorient: 000,270"}, {8, "rpelcnt: 000040,000020"},
      {9, "rdensty: 0200"},  {10, "notes: NONE"},
  };
  for (const auto &record : records) text[record.first] = record.second;
  std::string file;
  for (int n = 0; n < 16; n++) {
    std::string record = text.count(n) ? text[n] : "";
    record.resize(128, ' ');
    file += record;
  }
  return file + data;
}

// The header text of a CALS file whose image is pels by lines.
inline std::string CalsFileOfSize(const std::string &pels, const std::string &lines) {
  return CalsFile({{8, "rpelcnt: " + pels + "," + lines}});
}

}  // namespace ibgp4_test
