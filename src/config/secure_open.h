// Secure opening of a configuration file: open first, then check the opened
// file (regular, same file as the path, links, permissions, owner).
#pragma once

// Result of the secure file opening used for list files and the main file.
enum FileCheckStatus : int {
  FILE_CHECK_OK = 0,
  FILE_CHECK_NOT_EXIST = 1,
  FILE_CHECK_BAD_OWNER = 2,
  FILE_CHECK_OTHERS_WRITABLE = 3,
  FILE_CHECK_ACCESS_DENIED = 4,
  FILE_CHECK_SYMLINK = 5,
  FILE_CHECK_HARDLINKS = 6,
  FILE_CHECK_INVALID = 7,
  FILE_CHECK_EXISTS = 8,
  FILE_CHECK_NOT_REGULAR = 9,
  FILE_CHECK_AGAIN = 10,
  FILE_CHECK_OTHER = 11,
  FILE_CHECK_GROUP_WRITABLE = 12
};

// Relaxations of the secure opening (the regular-file and identity checks always apply).
// FILE_ALLOW_OTHERS_WRITABLE also lets through a file that a group other than
// root's, or a user or group named in an access ACL, may write.
enum : unsigned {
  FILE_ALLOW_SYMLINK = 1,
  FILE_ALLOW_HARDLINKS = 2,
  FILE_ALLOW_OTHERS_WRITABLE = 4,
  FILE_ALLOW_ANY_OWNER = 8,
  FILE_ALLOW_ALL = 15
};

// Opens path read-only for the checks above; on FILE_CHECK_OK *fd holds the
// descriptor (O_CLOEXEC), otherwise *fd is -1.
FileCheckStatus secureOpenFile(const char* path, unsigned relaxations, int* fd);
