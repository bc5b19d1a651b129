// Helpers of the end-to-end tests (see e2e_support.h).
#include "support/e2e_support.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

std::string HostPath(const std::string& root, const std::string& path) {
  return path.empty() ? root : root + "/" + path;
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int RunMtoolsUtf8(const std::string& image, const std::string& command,
                  const std::string& arguments, std::string* output) {
  return RunCommand("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLS_LOWER_CASE=0 " + command + " -i " +
                        ShellQuote(image) + " " + arguments,
                    output);
}

std::string FileContents(const std::string& path) {
  uint32_t h = 2166136261u;
  for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  std::string text = "contents of " + path + "\n";
  const size_t size = 40 + (h % 9) * 1100 + (h >> 8) % 500;
  std::string out;
  while (out.size() < size) out += text;
  out.resize(size);
  return out;
}

void BuildTree(const std::string& image, const std::vector<TreeStep>& steps,
               const std::string& hostRoot) {
  for (const TreeStep& step : steps) {
    std::string out;
    const std::string host = HostPath(hostRoot, step.path);
    switch (step.kind) {
      case TreeStep::MakeDir:
        MustRun("mkdir -p " + ShellQuote(host));
        if (RunMtoolsUtf8(image, "mmd", ShellQuote("::/" + step.path), &out) != 0)
          ADD_FAILURE() << "mmd ::/" << step.path << " failed: " << out;
        break;
      case TreeStep::PutFiles: {
        MustRun("mkdir -p " + ShellQuote(host));
        std::string sources;
        for (const std::string& name : step.files) {
          const std::string file = host + "/" + name;
          const std::string contents = FileContents(step.path + "/" + name);
          WriteBytes(file, std::vector<uint8_t>(contents.begin(), contents.end()));
          sources += ShellQuote(file) + " ";
        }
        if (RunMtoolsUtf8(image, "mcopy", sources + ShellQuote("::/" + step.path + "/"), &out) != 0)
          ADD_FAILURE() << "mcopy to ::/" << step.path << " failed: " << out;
        break;
      }
      case TreeStep::DeleteFile:
        MustRun("rm " + ShellQuote(host));
        if (RunMtoolsUtf8(image, "mdel", ShellQuote("::/" + step.path), &out) != 0)
          ADD_FAILURE() << "mdel ::/" << step.path << " failed: " << out;
        break;
    }
  }
}

void ReadBackTree(const std::string& image, const std::string& target) {
  MustRun("mkdir -p " + ShellQuote(target));
  std::string out;
  if (RunMtoolsUtf8(image, "mcopy", "-s -n '::/*' " + ShellQuote(target + "/"), &out) != 0)
    ADD_FAILURE() << "mcopy -s from " << image << " failed: " << out;
}

void ExpectSameTree(const std::string& expected, const std::string& actual,
                    const std::string& what) {
  std::string out;
  if (RunCommand("diff -r " + ShellQuote(expected) + " " + ShellQuote(actual), &out) != 0)
    ADD_FAILURE() << what << ": the files read back differ from what was put on the volume:\n"
                  << out;
}

void CopyImage(const std::string& from, const std::string& to) {
  MustRun("cp --sparse=always " + ShellQuote(from) + " " + ShellQuote(to));
}

int RunSorterProgram(const std::string& image, const std::string& directory, std::string* console,
                     std::string* errors) {
  const std::string dir = MakeTempDir();
  const std::string outFile = dir + "/stdout";
  const std::string errFile = dir + "/stderr";
  std::string command = "timeout 120 setsid -w ";
  command += ShellQuote(ORVEL_BINARY);
  command += ' ';
  command += ShellQuote(image);
  if (!directory.empty()) {
    command += ' ';
    command += ShellQuote(directory);
  }
  command += " >";
  command += ShellQuote(outFile);
  command += " 2>";
  command += ShellQuote(errFile);
  command += " </dev/null";
  const int status = RunCommand(command);
  *console = ReadText(outFile);
  *errors = ReadText(errFile);
  RemoveTree(dir);
  return status;
}

std::string ExpectedConsole(const FatImage& image, const std::vector<RawDirectory>& list) {
  const FatGeometry& g = image.geometry;
  const uint32_t rootSize = g.isFat32 ? 0 : g.rootEntryCount * 32 / g.bytesPerSector;
  std::string text = "Orvel Audio file sorter v1.0\n";
  text += "Drive open OK.\n";
  text += std::string("File system: ") + (g.isFat32 ? "FAT32" : "FAT16") + "\n";
  text += "Sector size: " + std::to_string(g.bytesPerSector) + "\n";
  text += "Cluster size: " + std::to_string(g.sectorsPerCluster) + "\n";
  text += "FAT table start: " + std::to_string(g.reservedSectors) + "\n";
  text += "FAT table size: " + std::to_string(g.fatSize) + "\n";
  text += "Root dir start sector: " + std::to_string(g.rootStart) + "\n";
  text += "Root dir size: " + std::to_string(rootSize) + "\n";
  for (const RawDirectory& dir : list)
    text += "DIR: " + Cp437ToUtf8Text(dir.shortPath) + " ... done\n";
  text += "\nPress any key to continue\n";
  return text;
}

int CheckVolume(const std::string& image, std::string* output) {
  return RunCommand("fsck.fat -n " + ShellQuote(image), output);
}
