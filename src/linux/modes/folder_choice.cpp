// The choice of folders: the names found on the volume, the patterns compiled, and each directory
// of a walk chosen or left out; see folder_choice.h.
#include "linux/modes/folder_choice.h"

#include <locale.h>
#include <regex.h>

#include <algorithm>

#include "fs/claims.h"
#include "linux/report/name_text.h"

// A pattern compiled by regcomp, freed with its last holder.
struct CompiledPattern {
  regex_t regex{};
  bool compiled = false;
  CompiledPattern() = default;
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;
  ~CompiledPattern() {
    if (compiled) regfree(&regex);
  }
};

FolderChooser fatFolderChooser;

namespace {

constexpr int kPatternFlags = REG_EXTENDED | REG_NOSUB;

// Runs fn with the thread's character type UTF-8 (C.UTF-8), whatever the program's locale, so
// that a pattern reads a path as characters: "." stands for one character of a name, a bracket
// for characters, not bytes. Where the system has no C.UTF-8, in the program's locale.
template <typename Fn>
int InUtf8(Fn fn) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  const locale_t before = utf8 != locale_t{} ? uselocale(utf8) : locale_t{};
  const int result = fn();
  if (before != locale_t{}) uselocale(before);
  return result;
}

// Compiles pattern into *into; false with the library's words.
bool Compile(const std::string& pattern, CompiledPattern* into, std::string* why) {
  const int code = InUtf8([&] { return regcomp(&into->regex, pattern.c_str(), kPatternFlags); });
  if (code == 0) {
    into->compiled = true;
    return true;
  }
  char words[256];
  regerror(code, &into->regex, words, sizeof words);
  *why = words;
  return false;
}

// The directory that components name from the root of volume, and the keys of the directories
// on the way there: the root's first, the directory's own last. False with the words of the
// file system's refusal.
bool FindWithKeys(FsVolume* volume, const std::vector<std::u16string>& components,
                  StartDirectory* found, std::vector<uint32_t>* keys, std::string* problem) {
  *found = StartDirectory{};
  found->place = FsRootPlace(*volume);
  keys->assign(1, FsDirectoryKey(*volume, found->place));
  for (const std::u16string& component : components) {
    FsEntry entry;
    if (!LookUpFsName(volume, found->longPath, found->place, component, &entry, problem))
      return false;
    found->longPath = FsChildPath(found->longPath, entry.name);
    found->place = entry.child;
    keys->push_back(FsDirectoryKey(*volume, found->place));
  }
  return true;
}

// A directory's path as the report shows it: "/" for the root, "/Music/Artist/" below it.
std::string ShownDirectory(const std::u16string& path) {
  return path == u"/" ? "/" : ShownName(path) + "/";
}

// The words of DIRECTORY's refusal, said of the option that names the folder.
std::string OfTheOption(const std::string& given, std::string why) {
  const std::string directory = "DIRECTORY ";
  if (why.compare(0, directory.size(), directory) == 0) why.erase(0, directory.size());
  return given + ": " + why;
}

bool Contains(const std::vector<uint32_t>& keys, uint32_t key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool CheckFolderPattern(const std::string& pattern, std::string* why) {
  CompiledPattern compiled;
  return Compile(pattern, &compiled, why);
}

bool FindFolderChoice(FsVolume* volume, const FolderChoice& choice,
                      const std::vector<std::u16string>& startComponents, FolderChooser* chooser,
                      Problem* problem) {
  *chooser = FolderChooser{};
  if (choice.named.empty() && choice.patterns.empty()) return true;
  chooser->any = true;
  StartDirectory start;
  std::vector<uint32_t> startKeys;
  std::string why;
  if (!FindWithKeys(volume, startComponents, &start, &startKeys, &why)) {
    *problem = {why, kExitDirectoryFailed, false};
    return false;
  }
  for (const NamedFolder& named : choice.named) {
    StartDirectory found;
    std::vector<uint32_t> keys;
    if (!FindWithKeys(volume, named.components, &found, &keys, &why)) {
      *problem = {OfTheOption(named.given, why), kExitDirectoryFailed, false};
      return false;
    }
    const uint32_t key = keys.back();
    switch (named.rule) {
      case FolderRule::Only:
        // The run goes through the start directory's tree alone.
        if (!Contains(keys, startKeys.back())) {
          *problem = {named.given + ": " + ShownDirectory(found.longPath) +
                          " is not inside DIRECTORY " + ShownDirectory(start.longPath) +
                          ", the tree that the run goes through",
                      kExitUsage, false};
          return false;
        }
        chooser->positive = true;
        chooser->only.insert(key);
        break;
      case FolderRule::Exclude:
        if (Contains(startKeys, key)) chooser->startExcluded = true;
        chooser->exclude.insert(key);
        break;
      case FolderRule::ExcludeOnly:
        chooser->excludeOnly.insert(key);
        break;
    }
  }
  for (const FolderPattern& pattern : choice.patterns) {
    auto compiled = std::make_shared<CompiledPattern>();
    if (!Compile(pattern.pattern, compiled.get(), &why)) {
      *problem = {(pattern.exclude ? "--exclude-match " : "--match ") + pattern.pattern +
                      ": not a regular expression: " + why,
                  kExitUsage, true};
      return false;
    }
    if (!pattern.exclude) chooser->positive = true;
    chooser->patterns.push_back(std::move(compiled));
    chooser->patternExcludes.push_back(pattern.exclude);
  }
  return true;
}

bool ChooseWalkedDirectory(FolderChooser* chooser, const FsVolume& volume,
                           const FsWalkedDirectory& directory) {
  if (chooser == nullptr || !chooser->any) return true;
  const uint32_t key = FsDirectoryKey(volume, directory.place);
  // The first directory of the walk, the start, has no parent met before it.
  bool excluded = chooser->startExcluded;
  const auto noted = chooser->belowExcluded.find(key);
  if (noted != chooser->belowExcluded.end()) {
    excluded = noted->second;
    chooser->belowExcluded.erase(noted);
  }
  excluded = excluded || chooser->exclude.count(key) > 0;
  for (size_t i = 0; i < directory.entries.size(); ++i) {
    const FsEntry& entry = directory.entries[i];
    if (entry.folder && !directory.leadsBack[i])
      chooser->belowExcluded[FsDirectoryKey(volume, entry.child)] = excluded;
  }
  if (excluded || chooser->excludeOnly.count(key) > 0) return false;
  const std::string shown = ShownDirectory(directory.path);
  bool chosen = !chooser->positive || chooser->only.count(key) > 0;
  for (size_t i = 0; i < chooser->patterns.size(); ++i) {
    const CompiledPattern& pattern = *chooser->patterns[i];
    const bool matches =
        InUtf8([&] { return regexec(&pattern.regex, shown.c_str(), 0, nullptr, 0); }) == 0;
    if (matches && chooser->patternExcludes[i]) return false;
    if (matches) chosen = true;
  }
  return chosen;
}

std::unordered_set<uint32_t> ChosenDirectoryKeys(FolderChooser* chooser, const FsVolume& volume,
                                                 const StartDirectory& start) {
  std::unordered_set<uint32_t> chosen;
  auto note = [&](const FsWalkedDirectory& directory) {
    if (ChooseWalkedDirectory(chooser, volume, directory))
      chosen.insert(FsDirectoryKey(volume, directory.place));
  };
  std::unordered_set<uint32_t> met;
  for (const uint32_t unit : FsSystemUnits(volume)) met.insert(unit);
  WalkFsTree(volume, start.longPath, start.place, met, note);
  return chosen;
}
