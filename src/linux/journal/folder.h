// The folder where the Linux program keeps the journals of its sorting runs when none is named
// ($XDG_STATE_HOME/orvel-sort, else ~/.local/state/orvel-sort), and what it keeps there beside
// them: a note for each run whose journal has no end record yet, so that the next run on that
// volume finds a run that was cut off (a power cut, kill -9, a pulled card), wherever its journal
// lies. The notes are files "unfinished-ID" (ID: the journal's id in 16 hex digits) that hold the
// journal's absolute path and a line end, and, when the medium of the run's volume can be named
// (disk/medium.h), the lines "medium KIND", its value and its path (an earlier version's notes
// hold the path alone); a note is made and flushed before the run's first write, and removed
// once the end record is written or an undo has put the volume back on that medium.
//
// The journals and notes that a later run trusts must be the user's alone: the folder, and each
// journal and note in it, owned by the effective user and writable by no one else (a folder that
// others can write lets them remove the notes that guard a cut-off run, or plant a note and a
// journal whose undo would write what they chose). A folder that is not so takes no journal and no
// note and is not pruned; a journal or note there that is not so is passed by as if it were not
// there.
//
// Everything here works on names inside one open folder (openat with O_NOFOLLOW, unlinkat after a
// check that the name still is the regular file that was read), so that a symlink or a file of
// another kind in the folder is never followed, read as ours or removed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "linux/disk/medium.h"
#include "linux/journal/journal.h"

// What names a volume to its journals: the serial number of its boot sector and its size.
struct VolumeIdentity {
  bool hasSerial = false;  // sector 0 is a FAT or exFAT boot sector
  uint32_t serial = 0;
  uint64_t bytes = 0;
};

// The serial number of a first sector of sectorBytes bytes: at byte 100 of an exFAT boot sector,
// at byte 39 or 67 of a FAT16 or FAT32 one. False when the sector is none of these.
bool SerialOfSector0(const uint8_t* sector, size_t sectorBytes, uint32_t* serial);
// Whether the journal was made on the volume: the same size in the journal's sectors and, when
// both have one, the same serial number.
bool JournalNamesVolume(const JournalContents& journal, const VolumeIdentity& volume);

// The folder of the journals: $XDG_STATE_HOME/orvel-sort when XDG_STATE_HOME is an absolute path,
// else $HOME/.local/state/orvel-sort when HOME is one. With create, the folders that are missing
// are made, mode 0700. False with *problem (words that follow "the journal of this run"), and
// *folder still set when one was named.
bool FindJournalFolder(bool create, std::string* folder, std::string* problem);

// Whether folder is a folder of the user's alone, as it must be to take journals and notes: not
// a symlink, owned by the effective user and writable by no one else. False with *problem, which
// names the folder and what it is instead ("/x is writable by others (mode 0777)"), and *remedy,
// the command that would make it so ("chmod 700 /x"), empty when it is not the user's to change.
bool CheckJournalFolder(const std::string& folder, std::string* problem, std::string* remedy);
// The notes and journals (by their names) in folder that are not the user's alone, which every
// function here passes by: a line for each that says whose it is or who can write it, and that
// it is ignored.
std::vector<std::string> FilesNotOurs(const std::string& folder);

// The name of a new journal of the volume whose serial number is given, at the time now (UTC):
// "1A2B-3C4D-20261222T142501Z.journal", with "-2", "-3", ... before ".journal" when that name is
// taken in folder. Empty when a hundred are taken.
std::string NewJournalName(const std::string& folder, uint32_t serial, time_t now);

// Of the finished journals of the volume among the journals that this program named in folder,
// keeps the newest (by the time in their names), at most keep of them and at most keepBytes
// together, and removes the older ones: from the first that does not fit on, all of them. The
// newest, the journal of the volume's last run, is kept whatever its size. None is removed in a
// folder that is not the user's alone (CheckJournalFolder). Journals without an end record,
// journals of other volumes, damaged ones and every other file are left alone. The names removed
// go to *removed.
void PruneJournals(const std::string& folder, const VolumeIdentity& volume, size_t keep,
                   uint64_t keepBytes, std::vector<std::string>* removed);

// Makes the note in folder for the open journal at journalPath, whose header says id, made on
// medium (none named when its kind is empty), and flushes it and the folder. False with
// *problem, also when folder is not the user's alone.
bool NoteUnfinishedJournal(const std::string& folder, const std::string& journalPath, uint64_t id,
                           const MediumIdentity& medium, std::string* problem);
// The medium that the note in folder of the journal whose id is given names (kind empty when
// it names none); false when there is no such note.
bool FindNotedMedium(const std::string& folder, uint64_t id, MediumIdentity* medium);
// Removes the note of the journal whose id is given, if there is one; false when a note there
// could not be removed.
bool ForgetUnfinishedJournal(const std::string& folder, uint64_t id);

// For the note in folder of the journal whose id is given, made by a run that was cut off before
// its first write (a journal without a record and without its end): removes the journal when it
// lies in folder and still is the file of the user's alone that holds that id and no record
// (*journalRemoved), and then the note. False when the note could not be removed.
bool ForgetEmptyJournal(const std::string& folder, const std::string& journalPath, uint64_t id,
                        bool* journalRemoved);

// A journal that the folder of journals keeps, as JournalsOfVolume finds it.
struct KeptJournal {
  std::string path;
  std::string time;          // of its run, from its name: "2026-12-22 14:25:01 UTC"
  JournalContents contents;  // read and checked whole (ReadJournal)
};
// The journals that this program named in folder and that were made on the volume
// (JournalNamesVolume), read whole, newest first (by the time and the number in their names).
// Journals that are not the user's alone, damaged ones and every other file are passed by. False
// with *problem when folder is not the user's alone or cannot be read.
bool JournalsOfVolume(const std::string& folder, const VolumeIdentity& volume,
                      std::vector<KeptJournal>* kept, std::string* problem);

// A journal that a note in the folder names.
struct NotedJournal {
  std::string path;
  MediumIdentity medium;     // the medium that the note names; kind empty: none
  JournalContents contents;  // read and checked whole (ReadJournal)
};
// The journals without an end record that the notes in folder name and that were made on the
// volume (JournalNamesVolume). A note whose journal ended since is removed; a note whose journal
// cannot be read or is not the user's alone, or is another journal now, adds a line to *notes and
// is left alone.
std::vector<NotedJournal> FindUnfinishedJournals(const std::string& folder,
                                                 const VolumeIdentity& volume,
                                                 std::vector<std::string>* notes);
