#pragma once

#include <string_view>

#include "support/support.hpp"

namespace quillmar::test {

// Stand-ins for the user and group databases: files bound over /etc/passwd and /etc/group in
// this test process's own mount namespace, so that it and its children see them and nothing
// else does. Needs privateMounts().
class UserDatabase {
 public:
  UserDatabase(std::string_view passwd, std::string_view group);
  ~UserDatabase();
  UserDatabase(const UserDatabase&) = delete;
  UserDatabase& operator=(const UserDatabase&) = delete;

  // Rewrites the group file in place, as an administrator's edit would.
  void setGroups(std::string_view group);

 private:
  TempDir dir;
};

}  // namespace quillmar::test
