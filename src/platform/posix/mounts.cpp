// Whether a volume is in use by a mounted file system: the sorter writes beneath the file
// system, so a mounted volume would be changed under the kernel's feet.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/posix/posix_layer.h"

namespace {

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// The file behind a loop device such as /dev/loop3, or "" when it is none.
std::string LoopBackingFile(const std::string& device) {
  const std::string prefix = "/dev/loop";
  if (device.compare(0, prefix.size(), prefix) != 0) return "";
  std::ifstream backing("/sys/block/loop" + device.substr(prefix.size()) + "/loop/backing_file");
  std::string file;
  std::getline(backing, file);
  return file;
}

}  // namespace

bool IsVolumeMounted(const std::string& path, const std::string& mountTable, std::string* where) {
  std::ifstream table(mountTable);
  if (!table) return false;
  const std::string volume = Canonical(path);
  struct stat volumeStat {};
  const bool volumeIsDevice = stat(path.c_str(), &volumeStat) == 0 && S_ISBLK(volumeStat.st_mode);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string source, mountPoint;
    if (!(fields >> source >> mountPoint)) continue;
    source = Unescape(source);
    bool same = Canonical(source) == volume;
    struct stat sourceStat {};
    if (!same && volumeIsDevice && stat(source.c_str(), &sourceStat) == 0 &&
        S_ISBLK(sourceStat.st_mode) && sourceStat.st_rdev == volumeStat.st_rdev)
      same = true;
    if (!same) {
      std::string backing = LoopBackingFile(Canonical(source));
      same = !backing.empty() && Canonical(backing) == volume;
    }
    if (same) {
      *where = Unescape(mountPoint);
      return true;
    }
  }
  return false;
}
