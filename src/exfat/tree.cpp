// The sorting run over an exFAT volume's directory tree.
#include "exfat/tree.h"

#include <unordered_set>

namespace {

// Walks the directory tree with a stack of its own instead of recursion. Each directory taken off
// it is loaded, checked for clusters claimed elsewhere, ordered and, in a writing run, written
// before its subdirectories are pushed. The root has to come first, because its entries lead to
// the bitmap and up-case table clusters that the later checks compare against. Trouble in a
// subdirectory's contents ends up in its report and the walk goes on, while a failed write ends
// the run.
struct Pending {
  ExfatDirectoryPlace place;
  std::u16string path;
};

}  // namespace

bool SortExfatTree(const ExfatDevice& device, const ExfatVolume& volume,
                   const ExfatTreeOptions& options, std::vector<ExfatDirectoryReport>* reports,
                   std::string* problem) {
  reports->clear();
  // A run that just checks skips this test, so it also reports on volumes that may not be written.
  if (options.write && !ExfatMayWrite(volume, options.forceDirty, problem)) return false;
  std::vector<Pending> pending{{ExfatRootPlace(volume), u""}};
  // The clusters of every directory met so far and of the bitmap and up-case table: a directory
  // that claims one of them is damaged (cross-linked), and is not written.
  std::unordered_set<uint32_t> met;
  while (!pending.empty()) {
    const Pending next = std::move(pending.back());
    pending.pop_back();
    ExfatDirectoryReport report;
    report.path = next.path;
    ExfatDirectory directory;
    const bool root = next.place.root;
    if (!LoadExfatDirectory(device, volume, next.place, &directory, &report.problem)) {
      report.clusters = directory.clusters;
      reports->push_back(std::move(report));
      if (root) {
        *problem = "the root directory cannot be read: " + reports->back().problem;
        return false;
      }
      continue;
    }
    if (root) {
      // These go into met before the root's own clusters, so that a root overlapping the bitmap or
      // up-case table is caught as well.
      for (const uint32_t cluster : ExfatSystemClusters(device, volume, directory)) {
        met.insert(cluster);
      }
    }
    bool shared = false;
    for (const uint32_t cluster : directory.clusters) {
      // A failed insert means an earlier claim: WalkChain refuses loops and a contiguous run has
      // no repeats, so a directory cannot collide with itself.
      if (met.insert(cluster).second) continue;
      report.problem = "its cluster " + std::to_string(cluster) +
                       " belongs to another directory or to the bitmap or up-case table";
      shared = true;
      break;
    }
    if (shared) {
      report.clusters = directory.clusters;
      reports->push_back(std::move(report));
      continue;
    }
    report.clusters = directory.clusters;
    ExfatOrdering ordering =
        OrderExfatDirectory(directory.bytes.data(), directory.bytes.size(), root, options.key);
    if (ordering.outcome == ExfatOrderOutcome::Error) {
      report.problem = ordering.problem;
      reports->push_back(std::move(report));
      continue;
    }
    if (ordering.outcome == ExfatOrderOutcome::Unchanged) {
      report.result = ExfatDirectoryResult::InOrder;
    } else {
      report.result = ExfatDirectoryResult::Sorted;
      if (options.write &&
          !WriteExfatDirectory(device, volume, directory, ordering.bytes, &report.problem)) {
        report.result = ExfatDirectoryResult::Error;
        *problem = "a write failed: " + report.problem;
        reports->push_back(std::move(report));
        return false;
      }
    }
    reports->push_back(std::move(report));
    // The subdirectories, in the new order; pushed last first, so that they are met in it.
    std::vector<ExfatEntrySet> sets;
    std::string ignored;
    ReadExfatEntrySets(ordering.bytes.data(), ordering.bytes.size(), root, &sets, &ignored);
    const std::vector<ExfatEntrySet> subdirectories = ExfatSubdirectories(sets);
    // With subdirectories A, B and C the stack receives C, B, A; A is taken next, and its whole
    // subtree is finished before B.
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) {
      pending.push_back({it->place, next.path + u"/" + it->name});
    }
  }
  return true;
}
