/*
 * Bind-mounts two temporary files over the system's user and group databases, takes both mounts
 * away on destruction, and lets the group file change while mounted.
 */
#include "support/users.hpp"

#include <sys/mount.h>

#include <stdexcept>
#include <string>

namespace quillmar::test {
namespace {

constexpr const char* PASSWD = "/etc/passwd";
constexpr const char* GROUP = "/etc/group";

void bindOver(const std::filesystem::path& file, const char* target) {
  if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error(std::string("cannot bind over ") + target);
}

}  // namespace

UserDatabase::UserDatabase(std::string_view passwd, std::string_view group) {
  if (!privateMounts())
    throw std::logic_error("the user database stand-in needs a mount namespace of its own");
  writeFile(dir.path() / "passwd", passwd);
  writeFile(dir.path() / "group", group);
  bindOver(dir.path() / "passwd", PASSWD);
  // A constructor that throws gets no destructor call, so the first mount must be undone here.
  try {
    bindOver(dir.path() / "group", GROUP);
  } catch (...) {
    ::umount2(PASSWD, MNT_DETACH);
    throw;
  }
}

UserDatabase::~UserDatabase() {
  ::umount2(GROUP, MNT_DETACH);
  ::umount2(PASSWD, MNT_DETACH);
}

// writeFile truncates in place, so the mounted inode stays and /etc/group shows the new text.
void UserDatabase::setGroups(std::string_view group) { writeFile(dir.path() / "group", group); }

}  // namespace quillmar::test
