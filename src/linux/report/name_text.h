// Names as the Linux program shows them: UTF-8 whatever the locale, and no byte of a name that
// could move the cursor or change the terminal. Every mode shows every name through here.
#pragma once

#include <string>

// A name in UTF-8 with every character that a terminal would act on written out: a backslash as
// \\; the C0 controls, DEL and the C1 controls as \a \b \t \n \v \f \r where C has one, else as
// \xHH; the format controls of bidirectional text (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069) and a lone surrogate as \uXXXX; every other character as it is.
std::string ShownName(const std::u16string& name);
// The same for UTF-8 text (a name from the command line); a byte that is not UTF-8 as \xHH.
std::string ShownUtf8(const std::string& text);
// The same for a message that may hold names, whose backslashes (those of a short path such as
// E:\MUSIC\) stay as they are.
std::string ShownMessage(const std::string& text);
// The terminal cells that UTF-8 text takes, whatever the locale: two for a wide or full-width
// character (East Asian Width W or F: CJK, most emoji), none for a combining mark, a format
// character or a zero-width joiner, one for any other; a byte that is not UTF-8 takes one.
size_t TerminalCells(const std::string& text);
// A path quoted for the shell, in single quotes, when it holds anything but plain characters: for
// the commands that the program names (the undo of a journal).
std::string ShellWord(const std::string& text);
