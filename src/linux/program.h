// The Linux program: orvel-sort [OPTION]... VOLUME [DIRECTORY], and --list, --check, --undo and
// --repair-boot. The entry (src/platform/posix/main.cpp) hands it the command line.
#pragma once

// Runs the program on the command line; gives its exit status (see the usage text).
int RunLinuxProgram(int argc, char** argv);
