// Env-file reader: parses key=value files in the shell-like form of
// /etc/os-release completely before anything is used, and adds their keys to
// the process environment without replacing values that are already there.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util::dotenv {

// Keys in the order of their first appearance, each with its last value.
using Entries = std::vector<std::pair<std::string, std::string>>;

// Parses the text of an env file. The format, statement by statement:
//  - "\r\n" counts as "\n". Blanks are space, tab, vertical tab, form feed
//    and a lone carriage return; a line feed is never a blank.
//  - Blank lines and lines whose first non-blank character is '#' are skipped.
//  - "export" followed by a blank is dropped before the key.
//  - The key is made of ASCII letters, digits, '_' and '.', may have blanks
//    around it and ends at '=' or ':'. The value begins at the first
//    non-blank character after that, on the same line.
//  - A value starting with ' or " runs to the next quote of the same kind
//    that is not preceded by a backslash, across line feeds if need be.
//    Single-quoted text is literal. In double quotes \n and \r become line
//    feed and carriage return, \$ a literal '$', and a backslash before any
//    other character is dropped. The next statement may follow the closing
//    quote on the same line; a '#' there starts a comment.
//  - An unquoted value runs to the end of the line; a comment starting at the
//    last '#' inside the value that has a blank before it is cut off, then
//    blanks around the value are trimmed. Other backslashes stay as written.
//  - In unquoted and double-quoted values $NAME and ${NAME} (NAME of A-Z,
//    0-9, '_') give the value of a key defined earlier in the text, or
//    nothing; the process environment is not consulted. Anything else after
//    a '$' leaves the '$' as written.
// Errors, each ending the parse with no entries:
//  - unexpected character "C" in variable name near "S": C is the first
//    character that cannot belong to the key (a blank inside the key is
//    reported as that blank; a key cut off by its line feed reports "\n"),
//    S the statement from its key to the end of its line; both quoted as
//    util::Quote writes them.
//  - unexpected end of file in variable name near "S": the text ends inside
//    a key.
//  - empty variable name near "S": nothing before the '=' or ':'.
//  - unterminated quoted value V: V is raw text from the opening quote to the
//    end of its line.
Result<Entries> Parse(std::string_view text);

// Reads and parses the file at `path`. A file that cannot be opened or read
// gives the system's error: "open PATH: reason" or "read PATH: reason".
Result<Entries> ParseFile(const std::string& path);

// Reads the file at `path` and sets each of its keys that the process
// environment does not hold yet; present values, empty ones included, stay.
// On any error nothing is set.
Status Load(const std::string& path);

}  // namespace util::dotenv
