#include "writer_modules.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace cgidrv {
namespace {

// The folder the driver was loaded from; "" unless it is an absolute path,
// so that a module is never looked for in the current folder.
std::string driverFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&writerModule), &info) == 0 || !info.dli_fname) return "";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return "";
  return path.substr(0, slash);
}

StartWriter load(const char *file) {
  const std::string folder = driverFolder();
  if (folder.empty()) return nullptr;
  // Lazy binding: qpdf and the libraries it brings have thousands of
  // functions, of which the module calls a few.
  void *module = dlopen((folder + "/" + file).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) return nullptr;
  StartWriter start = nullptr;
  void *entry = dlsym(module, kWriterEntry);
  std::memcpy(&start, &entry, sizeof start);
  if (!start) dlclose(module);
  return start;
}

}  // namespace

StartWriter writerModule(const char *file) {
  // Several drivers may ask at once (gp4 -j N); a module that failed to load
  // is tried again next time.
  static std::mutex lock;
  static std::map<std::string, StartWriter> loaded;
  std::lock_guard<std::mutex> hold(lock);
  StartWriter &start = loaded[file];
  if (!start) start = load(file);
  return start;
}

}  // namespace cgidrv
