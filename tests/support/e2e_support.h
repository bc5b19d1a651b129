// Helpers of the end-to-end tests: trees of files put on a volume in a chosen order, the built
// program run without a terminal, and the console text a run is expected to print, built from
// the volume by the tests' own FAT reader.
#pragma once

#include <string>
#include <vector>

#include "support/fat_reader.h"

// One step of building a tree: make a directory, copy in files (one mcopy call, so that they
// are created in the order given), or delete a file.
struct TreeStep {
  enum Kind { MakeDir, PutFiles, DeleteFile } kind;
  std::string path;                // directory, or the file to delete, '/'-separated from the root
  std::vector<std::string> files;  // PutFiles: names inside path, created in this order
};

// Append one step to a list of steps, in the order in which the tree is to be built.
void AddDir(std::vector<TreeStep>* steps, const std::string& path);
void AddFiles(std::vector<TreeStep>* steps, const std::string& path,
              std::vector<std::string> files);
void AddDelete(std::vector<TreeStep>* steps, const std::string& path);

// The contents that PutFiles gives a file: its path and a size that varies with it, so that
// some files take more than one cluster.
std::string FileContents(const std::string& path);

// Shuffled folders with long names: "Album of the Year" holds 40 files whose entries fill eight
// clusters of 512 bytes (FAT32) or two of 2 KiB (FAT16); "Notes", "Deep" and "Deep/Inner Folder"
// a few; the root the folders and files. A run from the root writes all five.
std::vector<TreeStep> ShuffledTree();

// Carries out the steps on image, and mirrors them in the host folder hostRoot, which then holds
// what the volume's files should read back as.
void BuildTree(const std::string& image, const std::vector<TreeStep>& steps,
               const std::string& hostRoot);

// Copies every file of the volume into the host folder target (created) with mtools.
void ReadBackTree(const std::string& image, const std::string& target);
// Records a failure when the two host trees differ (diff -r).
void ExpectSameTree(const std::string& expected, const std::string& actual,
                    const std::string& what);

// Copies an image file, keeping it sparse.
void CopyImage(const std::string& from, const std::string& to);

// Runs the built program on image in the order of short names (--order short), the order that
// ExpectSortedVolume judges, starting at directory (long names separated by '/'; empty for
// the root), in a session of its own without a terminal, so that its closing key wait returns at
// once. Gives the exit status; *console gets standard output, *errors standard error.
int RunSorterProgram(const std::string& image, const std::string& directory, std::string* console,
                     std::string* errors);

// The console text of a run that sorts every directory of list (in order) with result "done":
// the banner, the layout report of the boot sector, one "DIR:" line per directory, the prompt.
std::string ExpectedConsole(const FatImage& image, const std::vector<RawDirectory>& list);

// What the Linux program writes on standard output for a sorting run in the order of short names
// over the directories of list (as before holds them, in list order), judged by the tests' own
// reader against after, the image the run left: the heading with volumeName, one line per
// directory, parents first, with its long path and what it got (left alone by the digit rule,
// already in order when not a byte changed, else sorted, with the long-name entries the run
// dropped), the lines of the folders named with a leading dot below the start (the last of
// list), which the run passes over, after the heading, and the summary of a journaled run whose
// directories make one batch.
std::string ExpectedReport(const std::string& volumeName, const FatImage& before,
                           const FatImage& after, const std::vector<RawDirectory>& list);
// What the Linux program's -v shows first for a volume of this geometry: its name and version,
// then the layout in one line ("FAT32, 512-byte sectors, 4 KiB clusters (8 sectors), FAT at
// sector 32 (1,016 sectors a copy, 2 copies), root at cluster 2").
std::string ExpectedLinuxLayout(const FatGeometry& geometry);
// One line of the Linux program's report: the path and the verdict, the blanks between them
// taken out.
std::string ReportLine(const std::string& path, const std::string& verdict);

// Moves the root directory of a FAT32 image to free clusters at the top of the volume, each
// one lower than the one before, updates both FATs and the boot sector and its backup, and
// leaves the old clusters free, holding the old entries marked deleted: a sorter that took
// cluster 2 for the root would change them or find nothing in them. False with *error when the
// image is no FAT32 volume.
bool MoveFat32Root(const std::string& image, std::string* error);

// fsck.fat -n on image; gives its exit status and *output.
int CheckVolume(const std::string& image, std::string* output);

// Re-reads a directory at the place it was read before: its first cluster, or the root region.
RawDirectory RereadDirectory(const FatImage& image, const RawDirectory& was);

// Judges a volume after a run that was to sort every directory of listed, as they were read from
// the copy beforeImage: sector 0 as it was; each listed directory on the clusters it had; one
// under the digit rule byte-identical; every other one in order (CheckSortedDirectory) with the
// same live groups; no sector changed outside the sorted directories, and at least one inside
// them; fsck.fat -n clean; and every file read back (into the host folder readBack) as the host
// folder source holds it. what names the run in the messages.
void ExpectSortedVolume(const std::string& beforeImage, const std::string& image,
                        const std::vector<RawDirectory>& listed, const std::string& source,
                        const std::string& readBack, const std::string& what);

// The writes that the Linux program makes of a directory whose bytes before the run are those of
// before and after it sorted: the runs of its sectors (of sectorSize bytes) whose bytes change,
// adjacent ones on the volume and in the directory's order as one range, in the directory's
// order.
std::vector<ByteRange> ChangedSectorRuns(const RawDirectory& before,
                                         const std::vector<uint8_t>& sorted, uint32_t sectorSize);
