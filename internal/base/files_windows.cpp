// The durable writer and the bounded reader over the Win32 file calls. Windows has no permission
// bits (a file's access is its security descriptor, which the data folder's own gives it), so perm
// is not applied here; a link at a name that must not be followed is refused by opening the name
// itself (FILE_FLAG_OPEN_REPARSE_POINT) and looking at what was opened.
#include "internal/base/files.h"

#include <windows.h>

#include <cerrno>
#include <optional>

namespace halvarine::base {

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The errno that stands for a Win32 error, so that callers tell the same cases apart on both
// targets (a missing file, a refused one, a full disk).
int errnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

int lastErrno() { return errnoOf(::GetLastError()); }

// Closes the handle on every way out; close() reports the error of an explicit close.
class ownedHandle {
 public:
  explicit ownedHandle(HANDLE h) : h_(h) {}
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  int close() {
    BOOL r = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return r ? 0 : lastErrno();
  }

 private:
  HANDLE h_;
};

// What is open: a regular file (not a folder, device, pipe or link).
bool isRegular(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool isLink(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  return ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<Error> writeAll(HANDLE h, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return Error::path("write", shown, lastErrno());
    data.remove_prefix(n);
  }
  return std::nullopt;
}

}  // namespace

Status writeDurable(std::string_view hostPath, std::string_view data, writeMode mode, mode_t /*perm*/,
                    std::string_view shownAs, leftover existing) {
  const bool move = mode != writeMode::inPlace;
  const std::string path(hostPath);
  const std::string target = move ? path + ".tmp" : path;
  const std::string shownPath = shownAs.empty() ? path : std::string(shownAs);
  const std::string shown = move ? shownPath + ".tmp" : shownPath;

  if (path.find('\0') != std::string::npos) return fail(Error::path("open", shown, EINVAL));
  const std::wstring wtarget = wide(target);
  DWORD disposition = OPEN_ALWAYS;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (existing == leftover::replace) {
    if (!::DeleteFileW(wtarget.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return fail(Error::path("remove", shown, lastErrno()));
    disposition = CREATE_NEW;
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  } else if (!move) {
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  HANDLE raw = ::CreateFileW(wtarget.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                             flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // A folder at the name: as on the other target, "is a directory".
    DWORD attrs = ::GetFileAttributesW(wtarget.c_str());
    if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return fail(Error::path("open", shown, EISDIR));
    return fail(Error::path("open", shown, errnoOf(e)));
  }
  ownedHandle h(raw);
  // In place, a link at the path is refused and left as it is.
  if (!move && isLink(h.get())) return fail(Error::path("open", shown, ELOOP));
  const bool regular = isRegular(h.get());

  std::optional<Error> err;
  // OPEN_ALWAYS keeps what a reused file held: it is emptied first.
  if (regular && (!::SetFilePointerEx(h.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get())))
    err = Error::path("write", shown, lastErrno());
  if (!err) err = writeAll(h.get(), data, shown);
  if (!err && mode == writeMode::flushedMove && !::FlushFileBuffers(h.get()))
    err = Error::path("sync", shown, lastErrno());
  if (int e = h.close(); e != 0 && !err) err = Error::path("close", shown, e);
  if (err) {
    if (move || regular) (void)::DeleteFileW(wtarget.c_str());
    return fail(*err);
  }
  if (!move) return ok();
  if (!::MoveFileExW(wtarget.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD e = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
    int code = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : errnoOf(e);
    return fail(Error::path("rename", shown + " " + shownPath, code));
  }
  return ok();
}

Result<std::string> readBounded(std::string_view hostPath, int64_t limit, std::string_view shownAs) {
  const std::string path(hostPath);
  const std::string shown = shownAs.empty() ? path : std::string(shownAs);
  if (path.find('\0') != std::string::npos) return fail(Error::path("open", shown, EINVAL));
  // Backup semantics: a folder opens too, and is refused below like anything but a file.
  HANDLE raw = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return fail(Error::path("open", shown, lastErrno()));
  ownedHandle h(raw);
  if (!isRegular(h.get())) return fail(Error::path("read", shown, EINVAL));
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && size.QuadPart <= limit)
    out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail(Error::path("read", shown, lastErrno()));
    if (n == 0) break;
    if (static_cast<int64_t>(out.size()) + n > limit) return fail(Error::path("read", shown, EFBIG));
    out.append(buf, n);
  }
  return out;
}

}  // namespace halvarine::base
