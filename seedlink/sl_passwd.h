#pragma once
// tarvik-seedlink passwd: adds, changes and removes users in a users file.

// Runs the command on its arguments (those after "passwd"); the program's
// exit status: 0 done, 1 the file could not be read or written or the user
// is not there to remove, 2 a usage error (a bad name, list or option).
[[nodiscard]] int sl_passwd_main(int argc, char *const *argv);
