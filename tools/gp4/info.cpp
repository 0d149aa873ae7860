#include "tools/gp4/info.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <ibgp4/filter.h>

#include "tools/gp4/messages.h"
#include "tools/gp4/run.h"
#include "tools/gp4/source.h"
#include "tools/gp4/text.h"

namespace gp4tool {

namespace {

// The filter's answer for one file: 0 with the size in `record`, or its code.
int32_t queryFileInfo(const Filter &filter, const Options &options, Run &run, FileInfoRecord &record) {
  record = FileInfoRecord{};
  record.declaredSize = sizeof record;
  const std::string &input = run.input;
  if (run.streamed)
    return filter.getFileInfo("", &record, reinterpret_cast<intptr_t>(&run), streamProc);
  if (options.source == Source::Memory) {
    void *block = loadIntoMemory(filter, input);
    if (!block) return FILTER_ERR_OPEN;
    const int32_t result = filter.getFileInfo("", &record, reinterpret_cast<intptr_t>(block), nullptr);
    filter.globalFree(block);
    return result;
  }
  if (options.source == Source::Procedure)
    return filter.getFileInfo(filterPath(input).c_str(), &record, reinterpret_cast<intptr_t>(&run), streamProc);
  return filter.getFileInfo(filterPath(input).c_str(), &record, 0, nullptr);
}

std::string jsonString(const std::string &text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string orientationText(const HeaderFacts &facts, bool json) {
  if (!facts.orientationKnown) return json ? "null" : "unknown";
  const std::string pair = std::to_string(facts.pelPath) + (json ? ", " : ",") + std::to_string(facts.lineProgression);
  return json ? "[" + pair + "]" : pair;
}

void printInfo(const Options &options, const std::string &input, const FileInfoRecord &record,
               const HeaderFacts &facts) {
  const uint32_t dpi = options.dpi != 0 ? options.dpi : facts.dpi;
  const char *from = options.dpi != 0 ? "option" : facts.dpiFromHeader ? "header" : "default";
  const double inchesWide = static_cast<double>(record.item3) / dpi, inchesHigh = static_cast<double>(record.item4) / dpi;
  if (options.json) {
    std::printf("{\"file\": %s, \"width\": %d, \"height\": %d, \"dpi\": %u, \"dpi_from\": \"%s\", "
                "\"inches\": [%.3f, %.3f], \"orientation\": %s}\n",
                jsonString(input).c_str(), record.item3, record.item4, dpi, from, inchesWide, inchesHigh,
                orientationText(facts, true).c_str());
    return;
  }
  std::printf("%s: %dx%d, %u dpi%s, %.2fx%.2f in, orientation %s\n", input.c_str(), record.item3, record.item4,
              dpi, facts.dpiFromHeader || options.dpi != 0 ? "" : " (default)", inchesWide, inchesHigh,
              orientationText(facts, false).c_str());
}

}  // namespace

int runInfo(Session &session) {
  const Filter &filter = session.filter;
  const Options &options = session.options;
  int failed = 0;
  for (const std::string &input : options.inputs) {
    Run run;
    run.session = &session;
    run.input = input;
    StreamedInput streamed;
    std::string why;
    if (isStreamedInput(input)) {
      streamed.path = input;
      streamed.timeoutMs = options.timeoutMs;
      streamed.wakeFd = session.stop.wakeFd();
      streamed.standardInputClosed = session.standard.closed[STDIN_FILENO];
      run.streamed = &streamed;
    } else if (!unreadable(input).empty()) {
      why = "cannot open " + input + ": " + unreadable(input);
    }
    HeaderFacts facts;
    if (why.empty()) {
      facts = factsBeforeImport(input, run.streamed);
      if (streamed.stopped) break;
      // The filter's own verdict on the header, as convert's import reaches it.
      const std::string problem = streamed.failure.empty() ? headerProblem(filter, facts) : "";
      why = !streamed.failure.empty() ? streamed.failure : problem.empty() ? "" : displayName(input) + ": " + problem;
    }
    FileInfoRecord record{};
    if (why.empty()) {
      const int32_t result = queryFileInfo(filter, options, run, record);
      if (result != 0 && !streamed.failure.empty()) why = streamed.failure;
      else if (result != 0) why = displayName(input) + ": " + meaning(result) + " (error " + std::to_string(result) + ")";
    }
    if (why.empty()) {
      printInfo(options, input, record, facts);
      continue;
    }
    ++failed;
    session.terminal.say("%s", why.c_str());
    if (options.json) std::printf("{\"file\": %s, \"error\": %s}\n", jsonString(input).c_str(), jsonString(why).c_str());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    session.terminal.say("cannot write the output: %s", std::strerror(errno));
    return kFailed;
  }
  return failed ? kFailed : kOk;
}

}  // namespace gp4tool
