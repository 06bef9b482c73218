// The DOS name space: DOS paths (C:\DIR\FILE.EXT, \\SERVER\VOL\DIR) onto host paths
// and back. Names match without regard to case; every host name that is not a valid
// 8.3 name also answers to a generated short alias (PROGRA~1), stable across runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

// Host path for a DOS path (absolute, or relative to the DOS current directory).
// Existing components are matched without regard to case and by short alias; a
// component that does not exist is kept as written (so a file can be created).
// Returns nullopt when the drive letter or share is not mapped, or a component
// cannot be a host name.
std::optional<std::string> ToHostPath(std::string_view dosPath);

// Length of the root of a full DOS path, its trailing backslash included: "C:\\", or
// the share a UNC path lies in, which may go deeper than \\SERVER\VOL\ when a
// network name does (\\STORE\EXPORT\HOME\); \\SERVER\VOL\ when no share is mapped.
size_t DosRootLength(std::string_view dosPath);

// DOS path for a host path: under the drive whose root holds it (longest root
// wins), else under the never-scanned letter that stands for the rest of the host.
std::string ToDosPath(std::string_view hostPath);

// Full DOS path of `dosPath` against the DOS current directory, "." and ".."
// resolved, separators made backslashes. The case is kept as given.
std::string FullDosPath(std::string_view dosPath);

// The DOS current directory (the host working directory in DOS form), no trailing
// backslash except at a drive root.
std::string CurrentDosDir();

// The program's own file as a DOS path (from /proc/self/exe).
std::string ProgramDosPath();

// The generated 8.3 short name of `longName` inside host directory `hostDir`
// (the name itself, upper-cased, when it is a valid 8.3 name).
std::string ShortName(std::string_view hostDir, std::string_view longName);

// True for a name that is its own 8.3 name (upper-cased): 1 to 8 characters, an
// optional extension of 1 to 3, only characters DOS allows in a short name.
bool IsValidShortName(std::string_view name);

// The 8.3 aliases of a directory's names, given in byte order without "." and "..";
// one alias per name, in the same order. Valid 8.3 names keep themselves (upper
// case); the others get BASE~N, numbered in the order of the long names that share
// the same base and extension, so the same listing always yields the same aliases.
std::vector<std::string> ShortNamesOf(const std::vector<std::string>& sortedNames);

// The names of a host directory without "." and "..", in byte order. False when the
// directory cannot be read.
bool ListHostDirectory(const std::string& hostDir, std::vector<std::string>* names);
// The same for a directory already open as `dirFd`, which stays open.
bool ListHostDirectory(int dirFd, std::vector<std::string>* names);

}  // namespace corvane::host
