// The files seam: every call the program makes on the operator's file system that the standard
// library cannot make portably (owner checks, locks, flushes to the disk, atomic replacement),
// declared without naming a system. One implementation file per system beside it
// (files_posix.cpp); the rest of the program includes only this header. File handles are plain
// ints owned by the caller and given back with closeFile. Safe to call from several threads
// (no shared state); concurrent writers of one private file coordinate through
// openLockedPrivateFile.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tesk {

// Opens a log file for appending: created with owner read/write only, never through a symbolic
// link, and only if it is a regular file with one name owned by this user, so a file planted
// under the predictable name in a shared directory is not written to; this user's own file that
// others may read is made private first. The error says which rule the file breaks.
Result<int> openAppendOnlyLogFile(const std::filesystem::path& path);
// Writes all bytes with one call where the system allows; appends stay whole lines. False when
// the system refused.
bool writeAll(int fd, std::string_view bytes);

// Opens a file that records what this user trusts, for reading and appending; creates it with
// owner read/write only when missing. Refused unless it is a regular file reached without a
// symbolic link, owned by this user, with a single name, and not writable by group or others,
// so another local user can neither plant it nor redirect it.
Result<int> openPrivateFile(const std::filesystem::path& path);
// The same file opened the same way, and held under an exclusive lock that other processes
// taking it wait for; the lock ends with closeFile. When another holder replaced the file while
// this one waited, the new file is the one opened and locked, so what the holder reads is current.
Result<int> openLockedPrivateFile(const std::filesystem::path& path);
// The same file opened the same way and locked at once if nobody holds it: the descriptor, or no
// value while another process (or another descriptor of this one) holds the lock. The lock ends
// with closeFile, and with the process however it ends, so a crashed holder never leaves it taken.
Result<std::optional<int>> tryLockPrivateFile(const std::filesystem::path& path);
// Cuts the file to `bytes` from its start (for a lock file that names its holder). False when the
// system refused.
bool rewriteFile(int fd, std::string_view bytes);
// Pushes what was written through `fd` to the disk before returning, so it survives the
// program's crash and the machine's. False when the system refused.
bool flushToDisk(int fd);
// The content of such a file, or nothing when it does not exist; never creates it. Refused on
// the same grounds as openPrivateFile.
Result<std::optional<std::string>> readPrivateFile(const std::filesystem::path& path);
// Replaces `path` with `bytes` whole: they go to a new owner-only file in the same directory, are
// flushed to the disk, and only then take the name. Whoever reads the name sees the old content
// or the new, never a part; a failure leaves the old file as it was and no new file behind.
Status replacePrivateFile(const std::filesystem::path& path, std::string_view bytes);
// Creates the missing directories of `dir` with owner-only access. Refused when `dir` is not a
// directory owned by this user (or the system) or may be written by others without the sticky
// bit, since anyone who can write there could swap the files inside.
Status ensurePrivateDirectory(const std::filesystem::path& dir);
// A secret this user keeps in a file (an SSH private key): read only when it is a regular file
// owned by this user that neither group nor others may read or write, as OpenSSH's client
// demands of a key; the error says which rule the file breaks.
Result<std::string> readSecretFile(const std::filesystem::path& path);
// The rest of the file from the descriptor's position.
Result<std::string> readAll(int fd);
void closeFile(int fd);

// A path named by a UTF-8 text (an argument, a setting, a page's field) and a path as such a
// text. On POSIX the bytes as they are; on Windows through the wide name, since the standard
// library would read a narrow text in the process's code page.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string utf8Path(const std::filesystem::path& path);

// The user's configuration folder, under which this program keeps a folder of its own: on POSIX
// $XDG_CONFIG_HOME, else ~/.config. Only an absolute place counts (a relative one would follow the
// working directory, which may be anyone's); empty when the environment names none.
std::filesystem::path userConfigHome();

// The user's folder for data a program keeps (records of its work): on POSIX $XDG_DATA_HOME, else
// ~/.local/share. Only an absolute place counts; empty when the environment names none.
std::filesystem::path userDataHome();

// The user's folder a place of this program's lies under unless a setting moves it.
enum class UserFolder {
  Config,  // userConfigHome
  Data,    // userDataHome
};

// An environment variable's value as UTF-8 (on Windows read through the wide environment, so no
// character is lost to the code page); empty when it is unset.
std::string environmentText(std::string_view name);
// What the operator sets to make the user's `folder` known, as the refusal below words it: on
// POSIX "HOME to your home directory".
std::string userFolderAdvice(UserFolder folder);

// A place this program keeps a file or folder of its own: the path the environment variable
// `variable` names (how the operator and the tests move it), else `within` under the user's
// `folder`. One rule for every such setting: an empty value counts as unset, and a relative path
// is refused, since it would follow the working directory, which may be anyone's; so is the
// default when the user has no such folder. `what` names the place in the refusal ("the accounts
// file"), which is of kind InvalidInput. Reads the environment on every call; any thread.
Result<std::filesystem::path> settingOrUserPath(std::string_view variable, UserFolder folder,
                                                const std::filesystem::path& within,
                                                std::string_view what);

// The file's bytes, unchanged.
Result<std::string> readWholeFile(const std::filesystem::path& path);

// What mode a replaced file gets: its own (the operator may have made it private), or exactly
// the one given (a file whose mode is a rule, such as the accounts file).
enum class ExistingMode { Keep, Reset };

// The operator's save: writes `data` to a new file beside `path`, flushes it to the disk and only
// then renames it over `path`. A failure at any point removes the new file and leaves whatever was
// at `path` untouched, so a failed save never costs the operator the file they already had. A
// symbolic link at `path` stays a link; the file it points at is the one replaced. A new file gets
// `mode` exactly (not filtered by the umask) so a file holding secrets cannot come out
// world-readable; a replaced one keeps its permission bits unless `existing` says Reset.
Status replaceFile(const std::filesystem::path& path, std::string_view data, unsigned mode,
                   ExistingMode existing = ExistingMode::Keep);

// A path is never made from a narrow text by the standard library's own conversion: on Windows
// that reads the text in the ANSI code page, so a UTF-8 name beyond ASCII (a folder chosen in a
// dialog, a key file's setting) becomes another name. The overloads below turn such a call into
// a compile error; the caller converts with pathFromUtf8.
template <class T>
concept NarrowText = std::convertible_to<const T&, std::string_view>;

template <NarrowText T>
Result<int> openAppendOnlyLogFile(const T&) = delete;
template <NarrowText T>
Result<int> openPrivateFile(const T&) = delete;
template <NarrowText T>
Result<int> openLockedPrivateFile(const T&) = delete;
template <NarrowText T>
Result<std::optional<int>> tryLockPrivateFile(const T&) = delete;
template <NarrowText T>
Result<std::optional<std::string>> readPrivateFile(const T&) = delete;
template <NarrowText T>
Status replacePrivateFile(const T&, std::string_view) = delete;
template <NarrowText T>
Status ensurePrivateDirectory(const T&) = delete;
template <NarrowText T>
Result<std::string> readSecretFile(const T&) = delete;
template <NarrowText T>
Result<std::string> readWholeFile(const T&) = delete;
template <NarrowText T>
Status replaceFile(const T&, std::string_view, unsigned,
                   ExistingMode = ExistingMode::Keep) = delete;

}  // namespace tesk
