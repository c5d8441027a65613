#pragma once
// The app's per-user folders hold its login: nobody but the user may read
// them, whatever the umask the app was started with.

#include <filesystem>

namespace shell::gtk {

// The umask for everything the app and its web processes create from now on:
// no access for group and others.
void keep_new_files_private();

// Makes `dir` (created when missing, with its parents) and every folder in
// it 0700 and every file 0600. Links are neither followed nor changed.
// Failures are logged; what could be repaired is.
void make_folder_private(const std::filesystem::path& dir);

}  // namespace shell::gtk
