// The check before writing, over the file-system interface; see judge.h.
#include "linux/modes/judge.h"

#include <cstring>
#include <vector>

namespace {

// Whether --force= names the refusal called name.
bool Forced(const ForceFlags& force, const char* name) {
  return name != nullptr && strcmp(name, "dirty") == 0 && force.dirty;
}

}  // namespace

bool CheckBeforeWriting(const FsVolume& volume, bool writes, const ForceFlags& force,
                        const ProblemSink& report, std::string* problem, bool mounted) {
  std::vector<FsFinding> findings;
  if (!JudgeFs(volume, &findings, problem)) return false;
  const std::string check = DescribeFs(volume).checkCommand;
  for (const FsFinding& f : findings) {
    if (!writes && mounted && f.mountsMark) {
      // A mounted volume is marked so by the system that mounted it, until it is unmounted.
      report(volume.name +
             " is marked as not cleanly unmounted, as a volume is while it is mounted; a sorting "
             "run needs it unmounted first, and no check of its file system");
      continue;
    }
    if (!writes) {
      report(f.words + (f.remedy.empty()
                            ? "; a sorting run refuses it until " + check + " has been run on it"
                            : "; a sorting run refuses it: " + f.remedy));
      continue;
    }
    if (!f.blocksWriting) {
      report(f.words);
      continue;
    }
    if (Forced(force, f.force)) {
      report(f.words + "; sorted all the same, as --force=" + f.force + " asks");
      continue;
    }
    *problem = f.words + ": " + (f.remedy.empty() ? "run " + check + " on it first" : f.remedy);
    return false;
  }
  return true;
}
