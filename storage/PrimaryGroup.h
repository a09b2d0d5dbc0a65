#pragma once

#include <sys/types.h>

// The user's primary group, from the password database, or (gid_t)-1 when it cannot be found.
// A program started through `sg` (a user newly added to the capture group) runs with that
// group as its own, which the files it creates must not carry: they are the user's alone.
gid_t PrimaryGroup();
