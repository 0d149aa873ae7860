#include "writer_modules.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace cgidrv {
namespace {

// The folder the driver was loaded from; "" unless it is an absolute path,
// so that a module is never looked for in the current folder.
std::string driverFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&moduleEntry), &info) == 0 || !info.dli_fname) return "";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return "";
  return path.substr(0, slash);
}

void *load(const char *file, const char *entry) {
  const std::string folder = driverFolder();
  if (folder.empty()) return nullptr;
  // Lazy binding: the libraries a module brings have hundreds of
  // functions, of which the module calls a few.
  void *module = dlopen((folder + "/" + file).c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) return nullptr;
  void *address = dlsym(module, entry);
  if (!address) dlclose(module);
  return address;
}

}  // namespace

void *moduleEntry(const char *file, const char *entry) {
  // Several drivers may ask at once (gp4 -j N); a module that failed to load
  // is tried again next time.
  static std::mutex lock;
  static std::map<std::string, void *> loaded;
  std::lock_guard<std::mutex> hold(lock);
  void *&address = loaded[std::string(file) + ":" + entry];
  if (!address) address = load(file, entry);
  return address;
}

}  // namespace cgidrv
