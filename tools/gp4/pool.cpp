#include "tools/gp4/pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tools/gp4/convert.h"
#include "tools/gp4/text.h"

namespace gp4tool {

namespace {

// One job on worker `worker`: refused, skipped (--no-clobber), or converted.
Outcome runJob(Session &session, const Job &job, const std::string &format, size_t worker, InFlight &slot) {
  const Options &options = session.options;
  Terminal &terminal = session.terminal;
  if (!job.refusal.empty()) {
    terminal.say("%s: not converted: %s", displayName(job.input).c_str(), job.refusal.c_str());
    return Outcome::Failed;
  }
  struct stat info;
  if (options.noClobber && !job.output.empty() && job.output != "-" && lstat(job.output.c_str(), &info) == 0)
    return Outcome::Skipped;
  std::string why;
  if (options.parents && !job.output.empty() && !makeFolders(folderOf(job.output), why)) {
    terminal.say("cannot create the folder %s: %s", folderOf(job.output).c_str(), why.c_str());
    return Outcome::Failed;
  }
  return convertOne(session, job.input, job.output, format, worker, slot);
}

}  // namespace

int runJobs(Session &session, const std::vector<Job> &jobs, const std::string &format) {
  Options &options = session.options;
  Terminal &terminal = session.terminal;
  const size_t workers = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(options.jobs), jobs.size()));
  // Each image's PNG compression gets its share of the cores, at most 4.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  options.threads = static_cast<int>(std::max<size_t>(1, std::min<size_t>(4, cores / workers)));
  // The slots live until the process ends: the signal thread may read them
  // at any moment, also after the workers are done.
  InFlight *slots = new InFlight[workers];
  session.stop.publishSlots(slots, workers);
  terminal.startProgress(!options.quiet && isatty(STDERR_FILENO), jobs.size(), workers);
  std::atomic<size_t> next{0}, converted{0}, failed{0}, stopped{0}, skipped{0};
  auto work = [&](size_t worker) {
    for (;;) {
      if (interrupted) return;
      const size_t index = next.fetch_add(1);
      if (index >= jobs.size()) return;
      switch (runJob(session, jobs[index], format, worker, slots[worker])) {
        case Outcome::Converted: ++converted; break;
        case Outcome::Failed: ++failed; break;
        case Outcome::Stopped: ++stopped; break;
        case Outcome::Skipped: ++skipped; break;
      }
      terminal.fileFinished(worker);
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (std::thread &thread : threads) thread.join();
  terminal.endProgress();

  const std::string skippedText = options.noClobber ? ", " + std::to_string(skipped.load()) + " skipped" : "";
  if (interrupted) {
    terminal.say("interrupted: %zu converted, %zu failed%s, %zu not done", converted.load(), failed.load(),
        skippedText.c_str(), jobs.size() - converted.load() - failed.load() - skipped.load());
    return 128 + interrupted;
  }
  if (!options.outputDir.empty())
    terminal.say("%zu converted, %zu failed%s", converted.load(), failed.load(), skippedText.c_str());
  return failed ? kFailed : kOk;
}

}  // namespace gp4tool
