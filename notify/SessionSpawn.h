#pragma once
// Starts the notify child in someone else's desktop session, as that session's
// user: for a caller (root, a system service) that has no display of its own.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace torvane::SessionSpawn {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // every group of the account, as initgroups would set them
    std::string home;
};

// The account named, when it exists with that uid and is not root's.
std::optional<Account> account(const std::string& name, uid_t uid);

// Like NotifyCommand::spawnChild (streams on /dev/null, no descriptor but
// writeFD), and in addition: the groups, group and user of the account (in
// that order, each checked, and checked again to be irrevocable), its home
// as the working directory, and exactly the given environment. The program is
// never looked up in PATH. A failure after the fork is reported on writeFD as
// a handshake line. Returns 0 or the error number of fork.
int spawn(const std::string& executable, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, int writeFD, const Account& account, pid_t* pidOut = nullptr);

}  // namespace torvane::SessionSpawn
