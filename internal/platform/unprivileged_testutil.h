// For tests of what file modes refuse: a check run without root's rights, so that the modes hold
// as they do for any other account (root passes them all).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace halvarine::testutil {

namespace detail {
inline void giveTree(const std::string& folder, uid_t uid, gid_t gid) {
  std::error_code ec;
  (void)::lchown(folder.c_str(), uid, gid);
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    (void)::lchown(it->path().c_str(), uid, gid);
}
}  // namespace detail

// Runs check with the rights of nobody (uid and gid 65534, no further groups): as root, in a child
// process to which the folder is handed for the time of the check; as any other account, here.
// Answers the check's text: empty when it passed, else what it found wrong.
inline std::string asUnprivileged(const std::string& folder, const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  constexpr uid_t nobody = 65534;
  detail::giveTree(folder, nobody, nobody);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string r;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
      r = "root's rights not given up";
    else
      r = check();
    (void)!::write(fds[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out = "the unprivileged check did not end normally";
  detail::giveTree(folder, 0, 0);
  return out;
}

}  // namespace halvarine::testutil
