// The check before writing, on every file system: what the file system's judgement found
// (JudgeFs: not cleanly unmounted, a fault of its boot region, FAT copies at odds, a failed
// medium) refuses a sorting run, unless the --force= name of the finding is given; a listing or
// a check goes on after one line for each.
#pragma once

#include <string>

#include "fs/fs.h"
#include "linux/force.h"
#include "linux/problem.h"

// Judges volume for a mode that writes (writes) or one that only reads. Each finding passed over
// goes to report; on a volume that is mounted (only a mode that reads goes on on one), a mark of
// not being cleanly unmounted is told as the mount's, with no check of the file system asked
// for. False with *problem, one line, for the first finding that refuses the run, or when the
// judgement cannot be made.
bool CheckBeforeWriting(const FsVolume& volume, bool writes, const ForceFlags& force,
                        const ProblemSink& report, std::string* problem, bool mounted = false);
