// The long path of a child (records.h).
#include "fs/records.h"

std::u16string FsChildPath(const std::u16string& path, const std::u16string& name) {
  return path == u"/" ? u"/" + name : path + u"/" + name;
}
