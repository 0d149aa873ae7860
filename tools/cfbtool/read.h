// cfbtool list and cat: the entries of documents, and the bytes of streams.
#pragma once

#include <string>
#include <vector>

namespace cfbtool {

// Lists each document; one that cannot be opened is reported and the others
// are still listed. 1 when any failed.
int ListAll(const std::vector<std::string> &files);

// Writes the bytes of each stream of `paths` to standard output; a failure
// ends the tool with its cause.
int CatAll(const std::string &file, const std::vector<std::string> &paths);

// Says `message` on standard error and ends the tool with status 1.
[[noreturn]] void Fail(const std::string &message);

}  // namespace cfbtool
