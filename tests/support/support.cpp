// Test helpers (see support.h).
#include "support/support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/platform.h"
#include "platform/posix/faults.h"
#include "platform/posix/posix_layer.h"
#include "sorter.h"

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/orvel-XXXXXX";
  // mkdtemp replaces the X characters in the buffer it is given, so it needs writable memory with
  // a terminating zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return "/tmp";
  }
  return buffer.data();
}

void RemoveTree(const std::string& path) {
  // Leaves paths of up to five characters alone, among them an empty one and the "/tmp" that
  // MakeTempDir returns when it fails.
  if (path.size() > 5) RunCommand("rm -rf " + ShellQuote(path));
}

// Nothing can be escaped inside single quotes, so each quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int RunCommand(const std::string& command, std::string* output) {
  // The subshell makes the redirections hold for the whole command, even for a list such as "a;
  // b". With /dev/null as input, a program that asks a question gets end of file instead of
  // waiting.
  std::string full = "( " + command + " ) 2>&1 </dev/null";
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  // Reads to the end of the output before pclose waits for the command, which could otherwise
  // block on a full pipe.
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  // -1 stands for a command ended by a signal as well as for a failed popen; in the latter case
  // *output is left as it was.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MustRun(const std::string& command) {
  std::string output;
  int status = RunCommand(command, &output);
  if (status != 0)
    ADD_FAILURE() << "command failed (" << status << "): " << command << "\n" << output;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // Opened at the end, so that tellg gives the size. A file that cannot be opened gives the same
  // empty result as an empty file.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void MakeVolume(const std::string& image, int fatBits, int sizeKiB, const std::string& options) {
  // mkfs.fat -C refuses to create a file that already exists, so an earlier image has to go first.
  RunCommand("rm -f " + ShellQuote(image));
  MustRun("mkfs.fat -C -F " + std::to_string(fatBits) + " " + options + " " + ShellQuote(image) +
          " " + std::to_string(sizeKiB));
}

void MakeVolume(const std::string& image, const VolumeKind& kind, const std::string& options) {
  MakeVolume(image, kind.fatBits, kind.sizeKiB, std::string(kind.options) + " " + options);
}

int Mtools(const std::string& image, const std::string& command, const std::string& arguments,
           std::string* output) {
  std::string out;
  // The variables are set for this one command only. MTOOLS_SKIP_CHECK turns off the checks with
  // which mtools rejects unusual volumes, and MTOOLS_LOWER_CASE=0 keeps all-capital short names in
  // capitals.
  int status = RunCommand("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLS_LOWER_CASE=0 " + command +
                              " -i " + ShellQuote(image) + " " + arguments,
                          &out);
  if (output != nullptr) *output = out;
  return status;
}

void PutFile(const std::string& image, const std::string& path, const std::string& contents) {
  std::string dir = MakeTempDir();
  std::string local = dir + "/file";
  WriteBytes(local, std::vector<uint8_t>(contents.begin(), contents.end()));
  std::string out;
  // -o overwrites a file of the same name without asking; the command has no input from which to
  // answer.
  if (Mtools(image, "mcopy", "-o " + ShellQuote(local) + " " + ShellQuote("::/" + path), &out) != 0)
    ADD_FAILURE() << "mcopy to ::/" << path << " failed: " << out;
  RemoveTree(dir);
}

void PutEmptyFiles(const std::string& image, const std::string& directory,
                   const std::vector<std::string>& names) {
  std::string dir = MakeTempDir();
  std::string sources;
  // mcopy takes the target names from its sources, so each file is made locally under its final
  // name, and the order of the sources is the order of copying.
  for (const std::string& name : names) {
    WriteBytes(dir + "/" + name, {});
    sources += ShellQuote(dir + "/" + name) + " ";
  }
  std::string out;
  // The trailing slash marks the target as a directory; for the root, "::/" already ends in one.
  if (Mtools(image, "mcopy",
             sources + ShellQuote("::/" + directory + (directory.empty() ? "" : "/")), &out) != 0)
    ADD_FAILURE() << "mcopy to ::/" << directory << " failed: " << out;
  RemoveTree(dir);
}

void ReleaseDirList() {
  // The successor is read before the node that holds it is released.
  for (DirNode* node = dirListHead; node != nullptr;) {
    DirNode* next = node->next;
    Release(node->path);
    Release(node);
    node = next;
  }
  dirListHead = nullptr;
  dirListTail = nullptr;
}

namespace {

// Can be called repeatedly: released pointers are set to null, so TearDown after CloseSorter
// releases nothing twice.
void ResetSorterState() {
  if (savedBootSector != nullptr) Release(savedBootSector);
  if (clusterBuffer != nullptr) Release(clusterBuffer);
  savedBootSector = nullptr;
  clusterBuffer = nullptr;
  bootSaved = false;
  ReleaseDirList();
  volumeLayout = VolumeLayout{};
  volumePath[0] = 0;
  startDir[0] = 0;
  shortStartDir[0] = 0;
  runOutcome = RunOutcome{};
  for (uint8_t& byte : loadedBootSector) byte = 0;
  ForgetInterruption();
}

}  // namespace

void VolumeTest::SetUp() {
  dir = MakeTempDir();
  ResetFaults();
  ResetSorterState();
  ForgetVolumes();
}

void VolumeTest::TearDown() {
  ResetSorterState();
  ForgetVolumes();
  ResetFaults();
  RemoveTree(dir);
}

// The order matters: the drive is registered and volumePath set before the layout is loaded, and
// the layout then gives the sizes of the two buffers.
bool VolumeTest::OpenSorterOn(const std::string& image, std::string* report) {
  RegisterVolume(u'E', image);
  const char16_t device[] = u"\\\\.\\E:";
  // Seven units are the six characters of the device path and its terminating zero.
  for (int i = 0; i < 7; ++i) volumePath[i] = device[i];
  StartCapture();
  bool ok = LoadVolumeLayout();
  std::string text = StopCapture();
  // Handed over before the refusal returns, so a test can check what was printed about a refused
  // volume.
  if (report != nullptr) *report = text;
  if (!ok) return false;
  savedBootSector = static_cast<uint8_t*>(AllocateZeroed(volumeLayout.bytesPerSector));
  clusterBuffer =
      static_cast<uint8_t*>(AllocateZeroed(static_cast<size_t>(volumeLayout.bytesPerCluster)));
  bootSaved = false;
  return savedBootSector != nullptr && clusterBuffer != nullptr;
}

void VolumeTest::CloseSorter() {
  ResetSorterState();
  ForgetVolumes();
}

void StartCapture() {
  // Text printed earlier and still buffered would otherwise end up in the capture.
  fflush(stdout);
  ::testing::internal::CaptureStdout();
}

std::string StopCapture() {
  ConsoleFlush();
  return ::testing::internal::GetCapturedStdout();
}

void PrintTo(const VolumeKind& kind, std::ostream* os) { *os << kind.name; }

const VolumeKind kVolumeKinds[2] = {kFat16, kFat32};

// /dev/tty can be opened only by a process with a controlling terminal, so a failed open means
// there is none. The second open checks whether TIOCNOTTY really detached it.
bool LetGoOfTheTerminal() {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return true;
  ioctl(tty, TIOCNOTTY);
  close(tty);
  tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return true;
  close(tty);
  return false;
}

// --- The folder of journals of the programs that the tests run --------------------------------

namespace {

std::string stateHome;  // the XDG_STATE_HOME of the test that runs now

// The names in the folder of journals of the real home, or of the XDG_STATE_HOME that the tests
// were started with: no test may leave anything there.
std::string RealStateFolder() {
  // Only an absolute XDG_STATE_HOME counts; a relative or empty one falls through to the home
  // folder.
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/orvel-sort";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/state/orvel-sort";
}

// What the folder holds, or that it is not there.
std::string ListingOf(const std::string& folder) {
  std::string listing;
  // A missing folder gives other text than an empty one, so a run that merely creates the folder
  // is noticed too.
  if (RunCommand("ls -A " + ShellQuote(folder), &listing) != 0) return "(no folder)";
  return listing;
}

// Every test gets a home and a state folder of its own in a new temporary folder, set in the
// environment that every program it runs inherits, so that the journals that sorting runs keep
// by default go there, start from nothing, and go away with the test.
class StateFolderPerTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    dir_ = MakeTempDir();
    stateHome = dir_ + "/state";
    const std::string home = dir_ + "/home";
    // Only the home is made here; the state folder does not exist yet when the test begins.
    mkdir(home.c_str(), 0700);
    setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    RemoveTree(dir_);
    stateHome.clear();
    Restore("XDG_STATE_HOME", hadState_, state_);
    Restore("HOME", hadHome_, home_);
  }

 private:
  // A variable that was not set is removed again, not left behind as an empty one.
  static void Restore(const char* name, bool had, const std::string& value) {
    if (had)
      setenv(name, value.c_str(), 1);
    else
      unsetenv(name);
  }
  // Members are initialized in the order they are declared, so the pointers come before the flags
  // and copies made from them. The copies are needed because later setenv calls may invalidate
  // what getenv returned.
  const char* startState_ = getenv("XDG_STATE_HOME");
  const char* startHome_ = getenv("HOME");
  const bool hadState_ = startState_ != nullptr, hadHome_ = startHome_ != nullptr;
  const std::string state_ = hadState_ ? startState_ : "", home_ = hadHome_ ? startHome_ : "";
  std::string dir_;
};

// Fails the test program when the real folder of journals changed while it ran.
class RealStateFolderUntouched : public ::testing::Environment {
 public:
  // before_ is listed from folder_, which therefore has to be declared first. Both are taken
  // before any test changes the environment, so TearDown compares the same real folder.
  RealStateFolderUntouched() : folder_(RealStateFolder()), before_(ListingOf(folder_)) {}
  void TearDown() override {
    EXPECT_EQ(ListingOf(folder_), before_) << "a test left files in " << folder_;
  }

 private:
  std::string folder_, before_;
};

// The initializer runs before main, so the test program needs no call of its own, and the
// environment is registered before the tests run, as GoogleTest requires. GoogleTest takes
// ownership of both objects.
const bool stateFoldersSet = [] {
  ::testing::AddGlobalTestEnvironment(new RealStateFolderUntouched);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StateFolderPerTest);
  return true;
}();

}  // namespace

std::string TestStateFolder() { return stateHome + "/orvel-sort"; }

std::vector<std::string> JournalsKept() {
  std::string listing;
  RunCommand("ls -A " + ShellQuote(TestStateFolder()) + " 2>/dev/null", &listing);
  std::vector<std::pair<std::string, std::string>> keyed;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string name = listing.substr(start, end - start);
    start = end + 1;
    const std::string suffix = ".journal";
    // 26 is the fixed part of a name: 9 characters of "1A2B-3C4D", a hyphen and 16 of the time.
    // Checking the length first also keeps the substr calls below in range.
    if (name.size() < 26 + suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // "1A2B-3C4D-20261222T142501Z[-N].journal": by the time, then by N (none is 1).
    const std::string rest = name.substr(26, name.size() - suffix.size() - 26);
    // rest is empty or like "-2"; the + 1 steps over the hyphen.
    const int number = rest.empty() ? 1 : atoi(rest.c_str() + 1);
    char order[8];
    // Padded to three digits because the keys compare as text: 2 becomes "002" and sorts before
    // "010", where "10" would come before "2".
    snprintf(order, sizeof order, "%03d", number);
    // The key begins at the time and leaves out the first ten characters, so journals of different
    // volumes sort together by age.
    keyed.push_back({name.substr(10, 16) + order, TestStateFolder() + "/" + name});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> journals;
  for (const auto& k : keyed) journals.push_back(k.second);
  return journals;
}

std::string NewestJournal() {
  const std::vector<std::string> journals = JournalsKept();
  return journals.empty() ? "" : journals.back();
}

std::string JournalLine(const std::string& journal, const std::string& volume) {
  return "The journal of this run is " + journal + "; to undo the run: orvel-sort --undo " +
         journal + " " + volume + "\n";
}
