// The folder of the journals and its notes of unfinished runs (see folder.h).
#include "linux/journal/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "exfat/volume.h"
#include "ondisk/boot_sector.h"
#include "ondisk/bytes.h"
#include "platform/posix/posix_layer.h"

namespace {

constexpr char kFolderName[] = "orvel-sort";
constexpr char kJournalSuffix[] = ".journal";
constexpr char kNotePrefix[] = "unfinished-";
constexpr char kExfatName[] = "EXFAT   ";
constexpr char kMediumPrefix[] = "medium ";
// A note holds two paths and the medium's names; anything longer is not one of ours.
constexpr size_t kMostNoteBytes = 16384;
// "1A2B-3C4D-" and "20261222T142501Z": the parts of a journal's name before its suffix.
constexpr size_t kSerialPartBytes = 10;
constexpr size_t kTimePartBytes = 16;
constexpr int kMostSuffix = 99;

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// The user of uid, by name where the system gives one: "user nobody (65534)", else "user 65534".
std::string UserText(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  const std::string number = std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != 0)
    return std::string("user ") + found->pw_name + " (" + number + ")";
  return "user " + number;
}

// Whether the file or folder st is the user's alone, as a journal, a note and their folder must
// be for a later run to trust them: owned by the effective user, and writable by no one else.
// Else *why says which it is not ("is writable by others (mode 0777)").
bool OursAlone(const struct stat& st, std::string* why) {
  if (st.st_uid != geteuid()) {
    *why = "is owned by " + UserText(st.st_uid) + ", not by you";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = std::string("is writable by others (mode ") + mode + ")";
    return false;
  }
  return true;
}

// The folder of journals open for making and removing names in it, when it is a folder of the
// user's alone (OursAlone), not a symlink. Else -1, with *problem, which names the folder and what
// it is instead, and *remedy, what would make it so (empty when it is not the user's to change).
int OpenOurFolder(const std::string& folder, std::string* problem, std::string* remedy) {
  remedy->clear();
  struct stat st {};
  if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    *problem = folder + " is a symlink";
    return -1;
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    *problem = Errno(folder);
    if (fd >= 0) close(fd);
    return -1;
  }
  std::string why;
  if (!OursAlone(st, &why)) {
    *problem = folder + " " + why;
    if (st.st_uid == geteuid()) *remedy = "chmod 700 " + folder;
    close(fd);
    return -1;
  }
  return fd;
}

// Makes the folder at path and the folders above it that are missing, each mode 0700.
bool MakeFolders(const std::string& path, std::string* problem) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *problem = Errno(part);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *problem = Errno(path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *problem = path + " is no folder";
    return false;
  }
  return true;
}

// The folder open for the names inside it; -1 when it cannot be opened.
int OpenFolder(const std::string& folder) {
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The names in the open folder (the descriptor stays open).
std::vector<std::string> NamesIn(int folderFd) {
  std::vector<std::string> names;
  const int listFd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    close(listFd);
    return names;
  }
  while (const dirent* entry = readdir(dir)) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

bool AllOf(const std::string& text, size_t from, size_t count, const char* set) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i)
    if (strchr(set, text[i]) == nullptr || text[i] == 0) return false;
  return true;
}

// Whether name is one that NewJournalName gives: "XXXX-XXXX-YYYYMMDDTHHMMSSZ[-N].journal". Its
// sort key (the time, then the suffix) goes to *key.
bool IsJournalName(const std::string& name, std::string* key) {
  const size_t suffix = sizeof kJournalSuffix - 1;
  if (name.size() < kSerialPartBytes + kTimePartBytes + suffix ||
      name.compare(name.size() - suffix, suffix, kJournalSuffix) != 0)
    return false;
  static const char kHex[] = "0123456789ABCDEF";
  static const char kDigits[] = "0123456789";
  if (!AllOf(name, 0, 4, kHex) || name[4] != '-' || !AllOf(name, 5, 4, kHex) || name[9] != '-' ||
      !AllOf(name, 10, 8, kDigits) || name[18] != 'T' || !AllOf(name, 19, 6, kDigits) ||
      name[25] != 'Z')
    return false;
  const std::string rest = name.substr(26, name.size() - suffix - 26);
  int number = 1;
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.size() > 3 || rest[0] != '-' || rest[1] == '0' ||
        !AllOf(rest, 1, rest.size() - 1, kDigits))
      return false;
    number = atoi(rest.c_str() + 1);
  }
  char order[8];
  snprintf(order, sizeof order, "%03d", number);
  *key = name.substr(10, kTimePartBytes) + order;
  return true;
}

std::string NoteName(uint64_t id) {
  char name[32];
  snprintf(name, sizeof name, "%s%016" PRIX64, kNotePrefix, id);
  return name;
}

// A regular file of the user's alone (OursAlone) in the open folder, opened for reading without
// following a symlink: -1 for anything else. Its device and inode go to *st.
int OpenRegularAt(int folderFd, const std::string& name, struct stat* st) {
  const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string why;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || !OursAlone(*st, &why)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the journal in the open folder by name, whole or (quick) its header and end record
// alone (ReadJournalEnds); false when it is no sound journal of ours.
bool ReadJournalAt(int folderFd, const std::string& folder, const std::string& name, bool quick,
                   JournalContents* journal, struct stat* st) {
  const int fd = OpenRegularAt(folderFd, name, st);
  if (fd < 0) return false;
  std::string problem;
  const std::string path = folder + "/" + name;
  const std::unique_ptr<JournalFile> file = JournalFileOver(fd, path, &problem);
  return file != nullptr && (quick ? ReadJournalEnds(*file, path, journal, &problem)
                                   : ReadJournal(*file, path, journal, &problem));
}

// Removes name from the open folder when it still is the file that was read (device and inode).
bool RemoveIfSame(int folderFd, const std::string& name, const struct stat& was) {
  struct stat now {};
  if (fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
      now.st_dev != was.st_dev || now.st_ino != was.st_ino)
    return false;
  return unlinkat(folderFd, name.c_str(), 0) == 0;
}

// The text of a note: the journal's path and, when the medium can be named, the medium's kind,
// value and path on the lines below it, each line ended. A note of an earlier version holds the
// path alone.
std::string NoteText(const std::string& journalPath, const MediumIdentity& medium) {
  std::string text = journalPath + "\n";
  const auto oneLine = [](const std::string& line) {
    return line.find('\n') == std::string::npos ? line : std::string();
  };
  if (!medium.kind.empty() && oneLine(medium.value) == medium.value && !medium.value.empty())
    text += kMediumPrefix + medium.kind + "\n" + medium.value + "\n" + oneLine(medium.path) + "\n";
  return text;
}

// The path that the note in the open folder holds, and its medium (kind empty when it names
// none); empty when it is no note of ours.
std::string ReadNote(int folderFd, const std::string& name, struct stat* st,
                     MediumIdentity* medium) {
  *medium = MediumIdentity{};
  const int fd = OpenRegularAt(folderFd, name, st);
  if (fd < 0) return "";
  std::string text;
  if (st->st_size > 1 && static_cast<size_t>(st->st_size) <= kMostNoteBytes) {
    std::vector<uint8_t> bytes(static_cast<size_t>(st->st_size));
    if (ReadAt(fd, 0, bytes.data(), bytes.size())) text.assign(bytes.begin(), bytes.end());
  }
  close(fd);
  if (text.empty() || text.back() != '\n' || text[0] != '/') return "";
  if (text.find('\0') != std::string::npos) return "";
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const size_t prefix = sizeof kMediumPrefix - 1;
  if (lines.size() == 4 && lines[1].compare(0, prefix, kMediumPrefix) == 0 &&
      lines[1].size() > prefix && !lines[2].empty()) {
    medium->kind = lines[1].substr(prefix);
    medium->value = lines[2];
    medium->path = lines[3];
  } else if (lines.size() != 1) {
    return "";
  }
  return lines[0];
}

// Reads the journal at path whole, as ReadJournal does, when it is a regular file of the user's
// alone (OursAlone) and not a symlink; false with *problem.
bool ReadOwnJournal(const std::string& path, JournalContents* journal, std::string* problem) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *problem = Errno(path);
    return false;
  }
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !OursAlone(st, &why)) {
    *problem = path + " " + why;
    close(fd);
    return false;
  }
  const std::unique_ptr<JournalFile> file = JournalFileOver(fd, path, problem);
  return file != nullptr && ReadJournal(*file, path, journal, problem);
}

bool FlushFd(int fd) { return fsync(fd) == 0; }

}  // namespace

bool SerialOfSector0(const uint8_t* sector, size_t sectorBytes, uint32_t* serial) {
  if (sectorBytes < kBootSectorBytes) return false;
  if (memcmp(sector + kExfatFileSystemNameOffset, kExfatName, sizeof kExfatName - 1) == 0) {
    *serial = Get32(sector + kExfatSerialOffset);
    return true;
  }
  const BootSector boot = ClassifyBootSector(sector);
  if (!boot.IsFat()) return false;
  *serial = boot.serial;
  return true;
}

bool JournalNamesVolume(const JournalContents& journal, const VolumeIdentity& volume) {
  if (journal.sectorSize == 0 || journal.volumeSectors != volume.bytes / journal.sectorSize)
    return false;
  uint32_t serial = 0;
  if (!volume.hasSerial ||
      !SerialOfSector0(journal.sector0.data(), journal.sector0.size(), &serial))
    return true;
  return serial == volume.serial;
}

bool CheckJournalFolder(const std::string& folder, std::string* problem, std::string* remedy) {
  const int folderFd = OpenOurFolder(folder, problem, remedy);
  if (folderFd < 0) return false;
  close(folderFd);
  return true;
}

std::vector<std::string> FilesNotOurs(const std::string& folder) {
  std::vector<std::string> lines;
  const int folderFd = OpenFolder(folder);
  if (folderFd < 0) return lines;
  for (const std::string& name : NamesIn(folderFd)) {
    std::string key;
    const bool note = name.compare(0, sizeof kNotePrefix - 1, kNotePrefix) == 0;
    if (!note && !IsJournalName(name, &key)) continue;
    struct stat st {};
    std::string why;
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        !OursAlone(st, &why))
      lines.push_back(std::string(note ? "the note " : "the journal ") + name + " in " + folder +
                      " " + why + ": it is ignored");
  }
  close(folderFd);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool FindJournalFolder(bool create, std::string* folder, std::string* problem) {
  folder->clear();
  const char* state = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  if (state != nullptr && state[0] == '/') {
    *folder = std::string(state) + "/" + kFolderName;
  } else if (home != nullptr && home[0] == '/') {
    *folder = std::string(home) + "/.local/state/" + kFolderName;
  } else {
    *problem = "has no folder: neither XDG_STATE_HOME nor HOME names one";
    return false;
  }
  while (folder->size() > 1 && folder->find("//") != std::string::npos)
    folder->replace(folder->find("//"), 2, "/");
  std::string why;
  if (create ? !MakeFolders(*folder, &why) : access(folder->c_str(), F_OK) != 0) {
    *problem = create ? "cannot be kept in " + *folder + ": " + why : "has no folder yet";
    return false;
  }
  return true;
}

std::string NewJournalName(const std::string& folder, uint32_t serial, time_t now) {
  struct tm utc {};
  gmtime_r(&now, &utc);
  char stem[64];
  snprintf(stem, sizeof stem, "%04X-%04X-%04d%02d%02dT%02d%02d%02dZ",
           static_cast<unsigned>(serial >> 16), static_cast<unsigned>(serial & 0xFFFF),
           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  for (int number = 1; number <= kMostSuffix; ++number) {
    const std::string name =
        stem + (number == 1 ? std::string() : "-" + std::to_string(number)) + kJournalSuffix;
    struct stat st {};
    if (lstat((folder + "/" + name).c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return "";
}

void PruneJournals(const std::string& folder, const VolumeIdentity& volume, size_t keep,
                   uint64_t keepBytes, std::vector<std::string>* removed) {
  std::string why, remedy;
  const int folderFd = OpenOurFolder(folder, &why, &remedy);
  if (folderFd < 0) return;
  struct Finished {
    std::string key, name;
    struct stat st;
  };
  std::vector<Finished> finished;
  for (const std::string& name : NamesIn(folderFd)) {
    std::string key;
    if (!IsJournalName(name, &key)) continue;
    // The header and the end record tell which journals are finished ones of the volume; the
    // ones to remove are read whole first.
    JournalContents journal;
    struct stat st {};
    if (!ReadJournalAt(folderFd, folder, name, true, &journal, &st) || !journal.ended ||
        !JournalNamesVolume(journal, volume))
      continue;
    finished.push_back({key, name, st});
  }
  std::sort(finished.begin(), finished.end(),
            [](const Finished& a, const Finished& b) { return a.key > b.key; });
  size_t kept = 0;
  uint64_t keptBytes = 0;
  bool full = false;
  for (const Finished& f : finished) {
    const auto bytes = static_cast<uint64_t>(f.st.st_size);
    full = full || (kept > 0 && (kept >= keep || bytes > keepBytes - keptBytes));
    if (!full) {
      ++kept;
      keptBytes += std::min(bytes, keepBytes);
      continue;
    }
    JournalContents journal;
    struct stat st {};
    if (ReadJournalAt(folderFd, folder, f.name, false, &journal, &st) && journal.ended &&
        st.st_dev == f.st.st_dev && st.st_ino == f.st.st_ino &&
        RemoveIfSame(folderFd, f.name, f.st))
      removed->push_back(f.name);
  }
  if (!removed->empty()) FlushFd(folderFd);
  close(folderFd);
}

bool NoteUnfinishedJournal(const std::string& folder, const std::string& journalPath, uint64_t id,
                           const MediumIdentity& medium, std::string* problem) {
  std::string remedy;
  const int folderFd = OpenOurFolder(folder, problem, &remedy);
  if (folderFd < 0) return false;
  const std::string name = NoteName(id);
  const std::string text = NoteText(journalPath, medium);
  const int fd = openat(folderFd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  bool made = fd >= 0;
  if (made) {
    made = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && FlushFd(fd);
    const int error = errno;
    close(fd);
    if (made) made = FlushFd(folderFd);
    if (!made) {
      unlinkat(folderFd, name.c_str(), 0);
      errno = error != 0 ? error : EIO;
    }
  }
  if (!made) *problem = Errno(folder + "/" + name);
  close(folderFd);
  return made;
}

bool ForgetUnfinishedJournal(const std::string& folder, uint64_t id) {
  const int folderFd = OpenFolder(folder);
  if (folderFd < 0) return errno == ENOENT;
  const std::string name = NoteName(id);
  bool forgotten = unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
  if (forgotten) FlushFd(folderFd);
  close(folderFd);
  return forgotten;
}

std::vector<NotedJournal> FindUnfinishedJournals(const std::string& folder,
                                                 const VolumeIdentity& volume,
                                                 std::vector<std::string>* notes) {
  std::vector<NotedJournal> found;
  const int folderFd = OpenFolder(folder);
  if (folderFd < 0) return found;
  for (const std::string& name : NamesIn(folderFd)) {
    if (name.compare(0, sizeof kNotePrefix - 1, kNotePrefix) != 0) continue;
    struct stat st {};
    NotedJournal noted;
    const std::string path = ReadNote(folderFd, name, &st, &noted.medium);
    if (path.empty()) continue;
    noted.path = path;
    std::string why;
    if (!ReadOwnJournal(path, &noted.contents, &why)) {
      notes->push_back("The journal " + path + " of a run that was cut off cannot be read: " + why +
                       ".");
      continue;
    }
    if (NoteName(noted.contents.id) != name) {
      notes->push_back("The journal " + path +
                       " of a run that was cut off is another journal now.");
      continue;
    }
    if (noted.contents.ended) {
      RemoveIfSame(folderFd, name, st);
      continue;
    }
    if (JournalNamesVolume(noted.contents, volume)) found.push_back(std::move(noted));
  }
  close(folderFd);
  return found;
}

bool FindNotedMedium(const std::string& folder, uint64_t id, MediumIdentity* medium) {
  *medium = MediumIdentity{};
  const int folderFd = OpenFolder(folder);
  if (folderFd < 0) return false;
  struct stat st {};
  const bool found = !ReadNote(folderFd, NoteName(id), &st, medium).empty();
  close(folderFd);
  return found;
}

bool ForgetEmptyJournal(const std::string& folder, const std::string& journalPath, uint64_t id,
                        bool* journalRemoved) {
  *journalRemoved = false;
  struct stat inFolder {
  }, named{};
  const std::string holder = FolderOf(journalPath);
  const int folderFd = OpenFolder(folder);
  if (folderFd < 0) return false;
  if (stat(holder.c_str(), &named) == 0 && fstat(folderFd, &inFolder) == 0 &&
      named.st_dev == inFolder.st_dev && named.st_ino == inFolder.st_ino) {
    const std::string name = journalPath.substr(journalPath.rfind('/') + 1);
    JournalContents journal;
    struct stat st {};
    std::string key;
    if (IsJournalName(name, &key) && ReadJournalAt(folderFd, folder, name, false, &journal, &st) &&
        journal.id == id && journal.records.empty() && !journal.ended &&
        RemoveIfSame(folderFd, name, st)) {
      *journalRemoved = true;
      FlushFd(folderFd);
    }
  }
  close(folderFd);
  return ForgetUnfinishedJournal(folder, id);
}

bool JournalsOfVolume(const std::string& folder, const VolumeIdentity& volume,
                      std::vector<KeptJournal>* kept, std::string* problem) {
  kept->clear();
  std::string remedy;
  const int folderFd = OpenOurFolder(folder, problem, &remedy);
  if (folderFd < 0) return false;
  std::vector<std::pair<std::string, KeptJournal>> keyed;
  for (const std::string& name : NamesIn(folderFd)) {
    std::string key;
    if (!IsJournalName(name, &key)) continue;
    KeptJournal journal;
    struct stat st {};
    // The header names the volume; only the journals of this one are read whole.
    if (!ReadJournalAt(folderFd, folder, name, true, &journal.contents, &st) ||
        !JournalNamesVolume(journal.contents, volume) ||
        !ReadJournalAt(folderFd, folder, name, false, &journal.contents, &st))
      continue;
    journal.path = folder + "/" + name;
    const std::string t = name.substr(kSerialPartBytes, kTimePartBytes);  // 20261222T142501Z
    journal.time = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " +
                   t.substr(9, 2) + ":" + t.substr(11, 2) + ":" + t.substr(13, 2) + " UTC";
    keyed.emplace_back(key, std::move(journal));
  }
  close(folderFd);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [key, journal] : keyed) kept->push_back(std::move(journal));
  return true;
}
