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
                        const ProblemSink& report, std::string* problem) {
  std::vector<FsFinding> findings;
  if (!JudgeFs(volume, &findings, problem)) return false;
  const std::string check = DescribeFs(volume).checkCommand;
  for (const FsFinding& f : findings) {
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
