#pragma once
// posix_spawn's file actions, destroyed on every way out of the spawning code.
#include <spawn.h>

namespace torvane {

class SpawnActions {
public:
    SpawnActions() : status_(posix_spawn_file_actions_init(&actions_)) {}
    ~SpawnActions() {
        if (status_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // posix_spawn_file_actions_init's result: 0, or an error number and no actions.
    int status() const { return status_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int status_;
};

}  // namespace torvane
