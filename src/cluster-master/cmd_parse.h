// Splitting of one text-command line into words.
#pragma once

#include <ostream>

// Blanks inside double quotes are kept in their word; words are separated by blanks, double
// quotes, tabs, carriage returns and line feeds. Modifies buffer in place and stores at most
// limit words in words (which has room for limit + 1), then a null. Returns the word count;
// 0 for no word, and 0 after "syntax error: unterminated quoted string\n" on out when a
// double quote is left open.
int parse_cmdline(char* buffer, char** words, int limit, std::ostream& out);

// Turns the marker bytes parse_cmdline put for quoted blanks back into blanks.
void quote_fix(char* word);

// The most words a command line passes to a command.
constexpr int cmdline_word_limit = 127;

// At VERBOSE level: "mavocmd%% " and the command word, then each further word quoted.
void log_cmdline(int argc, char** argv);
