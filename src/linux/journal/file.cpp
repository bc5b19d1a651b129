// The journal's file on Linux: the reader's JournalFile over pread, and the new journal that the
// entry makes and hands to the seam.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "linux/journal/journal.h"
#include "platform/posix/posix_layer.h"

namespace {

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

class PosixJournalFile : public JournalFile {
 public:
  PosixJournalFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixJournalFile() override { close(fd_); }
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, uint8_t* buffer, size_t size) const override {
    return ::ReadAt(fd_, offset, buffer, size);
  }

 private:
  int fd_;
  uint64_t size_;
};

// Flushes the folder that holds path, so that the file's name in it is on stable storage too.
bool FlushFolder(const std::string& path) {
  const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::unique_ptr<JournalFile> OpenJournalFile(const std::string& path, std::string* problem) {
  // Without blocking: a FIFO or a device opened for reading could wait for a writer forever.
  // A journal is a regular file and nothing else.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = Errno(path);
    return nullptr;
  }
  return JournalFileOver(fd, path, problem);
}

std::unique_ptr<JournalFile> JournalFileOver(int fd, const std::string& path,
                                             std::string* problem) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *problem = path + " is not a journal file: a journal is a regular file";
    close(fd);
    return nullptr;
  }
  return std::make_unique<PosixJournalFile>(fd, static_cast<uint64_t>(st.st_size));
}

bool CreateJournal(const std::string& path, const std::u16string& devicePath,
                   uint64_t partitionOffset, std::string* problem) {
  // A new regular file, never a symlink followed to somewhere else.
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    *problem = Errno(path);
    return false;
  }
  if (!BeginJournal(fd, path, devicePath, partitionOffset, problem)) {
    unlink(path.c_str());
    return false;
  }
  if (!FlushFolder(path)) {
    *problem = Errno(path);
    std::string ignored;
    EndJournal(0, 0, false, &ignored);
    unlink(path.c_str());
    return false;
  }
  return true;
}
