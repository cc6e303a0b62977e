// Names in logged lines. An object's name is often a copy made for the
// line, and in a line about memory running out the copy may find none
// either: the line then says so instead of naming nothing.
#pragma once

namespace Utils {

// name, or a note that it could not be read when it is null or empty.
inline const char* loggedName(const char* name) { return name && *name ? name : "(name not read: out of memory)"; }

}  // namespace Utils
