#include "device_name.h"

#include <cctype>
#include <climits>

namespace cgidrv {
namespace {

std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool endsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool formatByName(const std::string &name, Format &format) {
  if (name == "png") format = Format::Png;
  else if (name == "pbm") format = Format::Pbm;
  else if (name == "tiff" || name == "tif") format = Format::Tiff;
  else if (name == "pdf") format = Format::Pdf;
  else if (name == "null") format = Format::Null;
  else return false;
  return true;
}

bool formatByExtension(const std::string &path, Format &format) {
  const std::string name = lower(path);
  for (const char *extension : {".png", ".pbm", ".tiff", ".tif", ".pdf"})
    if (endsWith(name, extension)) return formatByName(extension + 1, format);
  return false;
}

// Plain decimal digits only (no sign, blank or base prefix), at most `limit`.
bool number(const std::string &text, long low, long limit, long &value) {
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= low && value <= limit;
}

bool option(const std::string &item, DeviceOptions &options) {
  const size_t equals = item.find('=');
  if (equals == std::string::npos) return false;
  const std::string key = lower(item.substr(0, equals)), text = item.substr(equals + 1);
  long value = 0;
  if (key == "dpi" && number(text, 1, 65535, value)) options.dpi = static_cast<uint32_t>(value);
  else if (key == "fd" && number(text, 0, INT_MAX, value)) options.fd = static_cast<int>(value);
  else if (key == "threads" && number(text, 1, 64, value)) options.threads = static_cast<int>(value);
  else if (key == "band" && number(text, 4096, 9999999999, value)) options.pdfBandBytes = static_cast<uint64_t>(value);
  else if (key == "partial" && (text == "keep" || text == "drop")) options.keepPartial = text == "keep";
  else return false;
  return true;
}

}  // namespace

bool parseDeviceName(const std::string &path, const std::string &name, DeviceOptions &options) {
  options = DeviceOptions();
  size_t start = 0, end = name.find(';');
  const std::string kind = lower(name.substr(0, end));
  while (end != std::string::npos) {
    start = end + 1;
    end = name.find(';', start);
    if (!option(name.substr(start, end == std::string::npos ? end : end - start), options)) return false;
  }
  return kind.empty() ? formatByExtension(path, options.format) : formatByName(kind, options.format);
}

}  // namespace cgidrv
